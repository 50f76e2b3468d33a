/*
 * HTTP user agents of the runtime, over libcurl with OpenSSL.
 *
 * A user agent sends requests to the peer of its connection specification and keeps its
 * connection alive between them: one libcurl handle per user agent, whose connection cache
 * reuses the open connection (and its verified TLS session) for the next request. Cookies come
 * from and go back to the agent's cookie store.
 *
 * Verification follows http_spec.h. TLS sessions are not resumed across connections, so that
 * every new connection goes through a full handshake with its own peer check. Environment
 * proxies are not used and redirects are not followed: a request reaches exactly the peer the
 * connection specification names.
 *
 * Threads: Send may be called from any thread; calls on one user agent are serialised (one
 * handle, one connection at a time). Use one user agent per thread for parallel requests; a
 * cookie store and a connection specification may be shared between them.
 */
#pragma once

#include "pendrix/cookie.h"
#include "pendrix/http_request.h"
#include "pendrix/http_spec.h"
#include "pendrix/object.h"
#include "pendrix/url.h"

namespace Pendrix::Http {

class UserAgent : public ObjectImpl {
public:
   /*
    * Sends the request and returns the response, whatever its status code. A failure to connect,
    * a refused peer, a response cut short or one without a valid status line raises
    * Pendrix::Exception.
    */
   virtual Ref<Response> Send(const Ref<Request> &request) = 0;

   virtual const Ref<ConnectionSpec> &GetConnectionSpec() const = 0;
   virtual const Ref<CookieStore> &GetCookieStore() const = 0;
};

/*
 * A user agent over a connection specification and a cookie store (null: a new empty store). A null
 * connection specification raises Pendrix::Exception.
 */
Ref<UserAgent> CreateHttpUserAgent(Ref<ConnectionSpec> spec, Ref<CookieStore> cookies);

} // namespace Pendrix::Http
