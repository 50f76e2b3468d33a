/*
 * The cookie store of an HTTP client: the cookies of one server, sent with every request whose
 * path they cover and updated from the server's Set-Cookie replies.
 *
 * Text form, as made by ToString and read by CreateCookieStore: cookies separated by "; ", each
 * "name=value" optionally followed by ";$Path=" and its path, for example
 *     tarnex_soap_session="52a1...";$Path=/
 * A "$Version", "$Domain" or "$Port" attribute in the text is accepted and ignored. A request
 * carries the covered cookies as "name=value" pairs joined by "; " in its Cookie header.
 *
 * Names are HTTP tokens; values hold no control character (CR and LF among them) and no ";".
 * Domains are not tracked: a store belongs to the connections of one server. Expiry dates in the
 * future are not kept either: every cookie lives as long as its store, or until the server
 * expires it (Max-Age of 0 or less, or an Expires date in the past).
 *
 * All operations lock the store; one store may be shared by user agents on several threads.
 */
#pragma once

#include "pendrix/object.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Pendrix::Http {

struct Cookie {
   std::string name;
   std::string value;
   std::string path; /* empty: no path given, the cookie goes with every request */

   bool operator==(const Cookie &other) const = default;
};

class CookieStore : public ObjectImpl {
public:
   CookieStore() = default;

   /* The text form (see above); empty for an empty store. */
   std::string ToString() const;

   /* Adds or replaces the cookie of that name and path; refuses bad names, values, paths. */
   void SetCookie(const std::string &name, const std::string &value, const std::string &path);

   std::vector<Cookie> GetCookies() const;

   /* The Cookie header value for a request path (query allowed); empty when none applies. */
   std::string GetCookieHeader(std::string_view requestPath) const;

   /*
    * Takes in one Set-Cookie header value received for requestPath. A malformed header is
    * ignored (false): a server's bad cookie must not fail the request that carried it.
    */
   bool AddFromSetCookie(std::string_view headerValue, std::string_view requestPath);

private:
   void Store(Cookie cookie);
   void Remove(const std::string &name, const std::string &path);

   mutable std::mutex mLock;
   std::vector<Cookie> mCookies; /* in the order they were first set */
};

/* A store from cookie text (empty text: empty store); raises Pendrix::Exception on bad text. */
Ref<CookieStore> CreateCookieStore(const std::string &text);

} // namespace Pendrix::Http
