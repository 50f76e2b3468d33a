/*
 * SOAP services and API version selection.
 *
 * A ServiceUserAgent is an HTTP user agent and the path of one SOAP endpoint on it ("/sdk").
 * CreateKestuService makes the service of a namespace on it and selects the API version to
 * speak: it fetches the endpoint's version document ("<path>/<namespace's document>"), which
 * lists the version the server implements and the prior versions it still accepts, and selects
 * the newest of those that the type library knows. When the server has no such document, or
 * lists no version the library knows, the service comes back without a selected version;
 * AttemptPublicVersionDiscovery then asks the server itself: it retrieves the service content
 * of the endpoint's ServiceInstance, a call every version answers, and takes the API version
 * of its about-information (the library's version of that text, or the newest it knows below
 * it). A caller that still has no version uses its own fallback.
 * Either step tries the next way only after an answer of the server (an error status, a
 * document or reply it cannot use, a refused connection): a request that ran into its connect
 * or stall time-out raises its Pendrix::Http::TimeoutException, because a server that did not
 * answer once would only make every further step wait the same limit again.
 *
 * Server calls: CreateKestuService makes one HTTP GET; AttemptPublicVersionDiscovery one SOAP
 * call.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ferun/namespace.h"
#include "pendrix/http.h"
#include "pendrix/logger.h"
#include "pendrix/object.h"

namespace Ferun {

struct HttpReply {
   int status = 0;
   std::string reason;
   Pendrix::Http::HeaderList headers;
   std::string body;
};

/*
 * What the runtime needs of HTTP: one request, its whole reply. Implemented over the core
 * runtime's user agent; tests put a fake behind it.
 */
class HttpTransport : public Pendrix::ObjectImpl {
public:
   virtual HttpReply Send(Pendrix::Http::Method method, const std::string &path,
                          const Pendrix::Http::HeaderList &headers, const std::string &body) = 0;
   /*
    * The same with the largest reply body the caller reads. The user agent's transport stops
    * the transfer as soon as more arrives; this default sends as Send does, and the reply's
    * reader checks the size.
    */
   virtual HttpReply SendLimited(Pendrix::Http::Method method, const std::string &path,
                                 const Pendrix::Http::HeaderList &headers, const std::string &body,
                                 size_t maxReplyBytes)
   {
      (void)maxReplyBytes;
      return Send(method, path, headers, body);
   }
};

Pendrix::Ref<HttpTransport> MakeHttpTransport(Pendrix::Ref<Pendrix::Http::UserAgent> userAgent);

class ServiceUserAgent : public Pendrix::ObjectImpl {
public:
   ServiceUserAgent(Pendrix::Ref<Pendrix::Http::UserAgent> userAgent, std::string path);
   ServiceUserAgent(Pendrix::Ref<HttpTransport> transport, std::string path);

   const std::string &GetPath() const { return mPath; }
   const Pendrix::Ref<HttpTransport> &GetTransport() const { return mTransport; }
   /* The user agent given at construction; null when made on a transport. */
   const Pendrix::Ref<Pendrix::Http::UserAgent> &GetUserAgent() const { return mUserAgent; }

private:
   Pendrix::Ref<Pendrix::Http::UserAgent> mUserAgent;
   Pendrix::Ref<HttpTransport> mTransport;
   std::string mPath;
};

/* A selected version, or none (version null, selected false). */
struct VersionSelection {
   const PublicVersion *version = nullptr;
   bool selected = false;
};

class KestuService : public Pendrix::ObjectImpl {
public:
   KestuService(const NamespaceId &ns, Pendrix::Ref<ServiceUserAgent> userAgent,
                Pendrix::Ref<Pendrix::Service::Logger> logger);

   const NamespaceId &GetNamespace() const { return *mNs; }
   const Pendrix::Ref<ServiceUserAgent> &GetServiceUserAgent() const { return mUserAgent; }
   const Pendrix::Ref<Pendrix::Service::Logger> &GetLogger() const { return mLogger; }

   const VersionSelection &GetSelection() const { return mSelection; }
   const PublicVersion *GetVersion() const { return mSelection.version; }
   bool IsVersionSelected() const { return mSelection.selected && mSelection.version != nullptr; }
   void SetSelection(VersionSelection selection) { mSelection = selection; }
   void SetVersion(const PublicVersion &version) { mSelection = {&version, true}; }

   /* The versions the server announced in its version document (empty when none). */
   const std::vector<std::string> &GetAnnouncedVersions() const { return mAnnounced; }
   void SetAnnouncedVersions(std::vector<std::string> v) { mAnnounced = std::move(v); }

private:
   const NamespaceId *mNs;
   Pendrix::Ref<ServiceUserAgent> mUserAgent;
   Pendrix::Ref<Pendrix::Service::Logger> mLogger;
   VersionSelection mSelection;
   std::vector<std::string> mAnnounced;
};

/* See the file comment. The logger may be null. Transport failures are logged, not raised. */
Pendrix::Ref<KestuService> CreateKestuService(const NamespaceId &ns,
                                              const Pendrix::Ref<ServiceUserAgent> &userAgent,
                                              const Pendrix::Ref<Pendrix::Service::Logger> &logger);

/* See the file comment. Failures give no selection (they are logged, not raised). */
VersionSelection AttemptPublicVersionDiscovery(const Pendrix::Ref<KestuService> &service);

/*
 * The library version for the versions a server announces: the newest the library knows that
 * is among them; null when none is.
 */
const PublicVersion *SelectAnnouncedVersion(const NamespaceId &ns,
                                            const std::vector<std::string> &announced);

/* Parses a version document for namespace uri; raises SoapException when unreadable. */
std::vector<std::string> ParseVersionDocument(const std::string &text, std::string_view uri);

/* The text of a SOAPAction header for a version: "\"urn:zyl/8.0.0.1\"". */
std::string SoapActionFor(const PublicVersion &version);

} // namespace Ferun
