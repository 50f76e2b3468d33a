/*
 * Sends SOAP requests over HTTP and settles which API version to speak with a server.
 * CreateKestuService reads the version document and stores the newest version both sides know;
 * AttemptPublicVersionDiscovery instead asks the server for its content and returns a choice
 * without storing it. Both rely on the namespace's version table running from newest to oldest.
 * Both let a time-out through to the caller and turn other Pendrix exceptions raised during the
 * exchange into a log line and a result without a version.
 */
#include "ferun/service.h"

#include "ferun/soapException.h"
#include "ferun/soapReply.h"
#include "ferun/type.h"
#include "ferun/xmlWriter.h"

namespace Ferun {

namespace {

constexpr size_t kMaxVersionDocument = 1024 * 1024;

// Builds a new request for each call on one shared user agent. The status is passed on unjudged,
// so an HTTP error is an ordinary reply that the caller must check.
class UserAgentTransport : public HttpTransport {
public:
   explicit UserAgentTransport(Pendrix::Ref<Pendrix::Http::UserAgent> userAgent)
      : mUserAgent(std::move(userAgent))
   {
   }

   HttpReply Send(Pendrix::Http::Method method, const std::string &path,
                  const Pendrix::Http::HeaderList &headers, const std::string &body) override
   {
      return SendLimited(method, path, headers, body, Pendrix::Http::kMaxResponseBodyBytes);
   }

   HttpReply SendLimited(Pendrix::Http::Method method, const std::string &path,
                         const Pendrix::Http::HeaderList &headers, const std::string &body,
                         size_t maxReplyBytes) override
   {
      Pendrix::Ref<Pendrix::Http::Request> request = Pendrix::Http::CreateHttpRequest(method, path);
      request->SetMaxResponseBodySize(maxReplyBytes);
      for (const auto &[name, value] : headers) {
         request->AddHeader(name, value);
      }
      if (!body.empty()) {
         // Write takes a 32-bit length, so a larger body is refused before the cast could change
         // its size.
         if (body.size() > static_cast<size_t>(INT32_MAX)) {
            throw SoapException("A request of " + std::to_string(body.size()) +
                                " bytes is too large to send.");
         }
         request->Write(body.data(), static_cast<int32_t>(body.size()));
      }
      Pendrix::Ref<Pendrix::Http::Response> response = mUserAgent->Send(request);
      HttpReply reply;
      reply.status = response->GetStatusCode();
      reply.reason = response->GetReason();
      reply.headers = response->GetHeaders();
      /* The body moves on: a reply of hundreds of megabytes is held once, not copied. */
      reply.body = response->GetBodyReader()->TakeRest();
      return reply;
   }

private:
   Pendrix::Ref<Pendrix::Http::UserAgent> mUserAgent;
};

void LogAt(const Pendrix::Ref<Pendrix::Service::Logger> &logger, int32_t level,
           const std::string &text)
{
   if (logger) {
      // The text is an argument and not the format, so a percent sign in a server's words is not
      // taken for a placeholder.
      logger->Log(level, "%1", text);
   }
}

// Looks at direct children only and returns the first of that name, or null.
XmlNode *Child(XmlNode *node, std::string_view name)
{
   for (XmlNode *c = Detail::FirstElement(node); c != nullptr; c = Detail::NextElement(c)) {
      if (Detail::Name(c) == name) {
         return c;
      }
   }
   return nullptr;
}

} // namespace

Pendrix::Ref<HttpTransport> MakeHttpTransport(Pendrix::Ref<Pendrix::Http::UserAgent> userAgent)
{
   if (!userAgent) {
      throw Pendrix::Exception("A SOAP service needs an HTTP user agent.");
   }
   return Pendrix::Ref<HttpTransport>(new UserAgentTransport(std::move(userAgent)));
}

// mUserAgent is declared before mTransport, so its copy is taken before the parameter is moved
// away. Swapping the two members would leave mUserAgent null. A null agent is refused by
// MakeHttpTransport.
ServiceUserAgent::ServiceUserAgent(Pendrix::Ref<Pendrix::Http::UserAgent> userAgent,
                                   std::string path)
   : mUserAgent(userAgent), mTransport(MakeHttpTransport(std::move(userAgent))),
     mPath(std::move(path))
{
}

ServiceUserAgent::ServiceUserAgent(Pendrix::Ref<HttpTransport> transport, std::string path)
   : mTransport(std::move(transport)), mPath(std::move(path))
{
   if (!mTransport) {
      throw Pendrix::Exception("A SOAP service needs an HTTP transport.");
   }
}

// The namespace is kept by address and must outlive the service. No version is selected yet.
KestuService::KestuService(const NamespaceId &ns, Pendrix::Ref<ServiceUserAgent> userAgent,
                           Pendrix::Ref<Pendrix::Service::Logger> logger)
   : mNs(&ns), mUserAgent(std::move(userAgent)), mLogger(std::move(logger))
{
}

std::string SoapActionFor(const PublicVersion &version)
{
   return std::string("\"") + version.ns->uri + "/" + version.version + "\"";
}

// Collects the current version first and then the prior ones, for each namespace element whose
// name equals the uri. An empty list means the document was readable but did not mention that
// namespace with a version.
std::vector<std::string> ParseVersionDocument(const std::string &text, std::string_view uri)
{
   XmlDocument doc = XmlDocument::Parse(text, kMaxVersionDocument, "The version document");
   XmlNode *root = doc.Root();
   if (Detail::Name(root) != "namespaces") {
      throw SoapException("The version document's root is " + std::string(Detail::Name(root)) +
                          ", not namespaces.");
   }
   std::vector<std::string> versions;
   for (XmlNode *ns = Detail::FirstElement(root); ns != nullptr; ns = Detail::NextElement(ns)) {
      XmlNode *name = Child(ns, "name");
      // Elements for other namespaces are passed over, since one document may describe several.
      if (Detail::Name(ns) != "namespace" || name == nullptr || Detail::NodeText(name) != uri) {
         continue;
      }
      if (XmlNode *version = Child(ns, "version")) {
         versions.push_back(Detail::NodeText(version));
      }
      if (XmlNode *prior = Child(ns, "priorVersions")) {
         for (XmlNode *v = Detail::FirstElement(prior); v != nullptr; v = Detail::NextElement(v)) {
            if (Detail::Name(v) == "version") {
               versions.push_back(Detail::NodeText(v));
            }
         }
      }
   }
   return versions;
}

const PublicVersion *SelectAnnouncedVersion(const NamespaceId &ns,
                                            const std::vector<std::string> &announced)
{
   for (size_t i = 0; i < ns.versionCount; i++) {
      for (const std::string &a : announced) {
         if (a == ns.versions[i].version) {
            return &ns.versions[i];
         }
      }
   }
   return nullptr;
}

Pendrix::Ref<KestuService> CreateKestuService(const NamespaceId &ns,
                                              const Pendrix::Ref<ServiceUserAgent> &userAgent,
                                              const Pendrix::Ref<Pendrix::Service::Logger> &logger)
{
   if (!userAgent) {
      throw Pendrix::Exception("A SOAP service needs a service user agent.");
   }
   // Made before any request, so every handled failure below can still return a usable service
   // without a version.
   Pendrix::Ref<KestuService> service(new KestuService(ns, userAgent, logger));
   std::string path = userAgent->GetPath();
   // Both "/sdk" and "/sdk/" lead to the same document path.
   if (path.empty() || path.back() != '/') {
      path += '/';
   }
   path += ns.versionDocument;
   try {
      HttpReply reply = userAgent->GetTransport()->SendLimited(Pendrix::Http::Method::Get, path, {},
                                                               {}, kMaxVersionDocument);
      if (reply.status != 200) {
         LogAt(logger, Pendrix::Service::kLogVerbose,
               "No version document at " + path + " (HTTP " + std::to_string(reply.status) +
                  ").");
         return service;
      }
      std::vector<std::string> announced = ParseVersionDocument(reply.body, ns.uri);
      // Stored before the selection, so a caller can see what the server offered even when the
      // library knows none of it.
      service->SetAnnouncedVersions(announced);
      if (const PublicVersion *v = SelectAnnouncedVersion(ns, announced)) {
         service->SetVersion(*v);
         LogAt(logger, Pendrix::Service::kLogVerbose,
               std::string("Selected API version ") + v->version + " for " + ns.uri + ".");
      } else {
         LogAt(logger, Pendrix::Service::kLogInfo,
               "The server announces no API version of " + std::string(ns.uri) +
                  " that this library knows.");
      }
   } catch (const Pendrix::Http::TimeoutException &) {
      throw;
   } catch (const Pendrix::Exception &e) {
      LogAt(logger, Pendrix::Service::kLogInfo,
            "Cannot read the version document " + path + ": " + e.what());
   }
   return service;
}

// Returns the choice and leaves the service unchanged; the caller applies it with SetSelection. A
// null service gives no selection.
VersionSelection AttemptPublicVersionDiscovery(const Pendrix::Ref<KestuService> &service)
{
   if (!service) {
      return {};
   }
   const NamespaceId &ns = service->GetNamespace();
   const Pendrix::Ref<ServiceUserAgent> &ua = service->GetServiceUserAgent();
   // The envelope is written by hand because a regular call would need the version that is being
   // sought.
   XmlWriter w;
   w.Raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
   w.Raw("<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>");
   w.StartTag("RetrieveServiceContent");
   w.Attribute("xmlns", ns.uri);
   w.EndStart();
   w.Raw("<_this type=\"ServiceInstance\">ServiceInstance</_this>");
   w.EndTag("RetrieveServiceContent");
   w.Raw("</soapenv:Body></soapenv:Envelope>");
   try {
      /* No SOAPAction: the call must reach a server whose versions are not yet known. */
      HttpReply reply = ua->GetTransport()->SendLimited(
         Pendrix::Http::Method::Post, ua->GetPath(),
         {{"Content-Type", "text/xml; charset=utf-8"}}, w.Str(), kDefaultMaxReplySize);
      // SOAP 1.1 sends faults with HTTP 500, so such a reply still carries a body worth parsing.
      if (reply.status != 200 && reply.status != 500) {
         LogAt(service->GetLogger(), Pendrix::Service::kLogInfo,
               "Version discovery: HTTP " + std::to_string(reply.status) + ".");
         return {};
      }
      SoapReply soap = SoapReply::Parse(reply.body, GetTypes(ns));
      XmlNode *content = soap.ReturnValue(soap.ExpectResponse("RetrieveServiceContent"));
      // Each step tolerates a missing parent, so any gap on the way to apiVersion ends in the same
      // log line.
      XmlNode *about = content ? Child(content, "about") : nullptr;
      XmlNode *apiVersion = about ? Child(about, "apiVersion") : nullptr;
      if (apiVersion == nullptr) {
         LogAt(service->GetLogger(), Pendrix::Service::kLogInfo,
               "Version discovery: the server reports no API version.");
         return {};
      }
      std::string text = Detail::NodeText(apiVersion);
      const PublicVersion *best = nullptr;
      // An exact text match is tried over the whole table first.
      for (size_t i = 0; i < ns.versionCount && best == nullptr; i++) {
         if (text == ns.versions[i].version) {
            best = &ns.versions[i];
         }
      }
      for (size_t i = 0; i < ns.versionCount && best == nullptr; i++) {
         if (CompareVersionTexts(ns.versions[i].version, text) <= 0) {
            best = &ns.versions[i];
         }
      }
      if (best == nullptr) {
         LogAt(service->GetLogger(), Pendrix::Service::kLogInfo,
               "Version discovery: the server's API version " + text +
                  " is older than every version this library knows.");
         return {};
      }
      LogAt(service->GetLogger(), Pendrix::Service::kLogVerbose,
            "Version discovery: server API version " + text + ", using " + best->version + ".");
      return {best, true};
   } catch (const Pendrix::Http::TimeoutException &) {
      throw;
   } catch (const Pendrix::Exception &e) {
      LogAt(service->GetLogger(), Pendrix::Service::kLogInfo,
            std::string("Version discovery failed: ") + e.what());
      return {};
   }
}

} // namespace Ferun
