/*
 * Answers the session's questions about the server through free functions that take a connection;
 * the SessionHandle members at the end only forward to them. The CEIP question runs as a chain:
 * look up the endpoint, fetch its document with GetResponse, read the flag with ReadCeipState, and
 * a failure in either of the last two counts as disabled. The about query instead throws when it
 * has no answer, and the push query returns null. Records are heap structures holding their own
 * copies of the texts. The request limits are the one piece of changeable state shared between
 * calls, and they have their own mutex.
 */
#include "access/serverQueries.h"

#include <curl/curl.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "access/sessionHandle.h"
#include "access/zylAccessException.h"
#include "base/utilMem.h"
#include "kltSdkClient/lookupService.h"
#include "kltSdkClient/util/serverInfo.h"
#include "zyl/zylTypes.h"

using Pendrix::Ref;
using Pendrix::Service::kLogInfo;
using Pendrix::Service::kLogNotice;
using Pendrix::Service::kLogTrivia;
using Pendrix::Service::kLogVerbose;
using Pendrix::Service::kLogWarning;

namespace GrixZylAccess {

namespace {

constexpr char kProduct[] = "com.tarnex.ph";
constexpr char kServiceType[] = "phservice";
constexpr char kCeipEndpointType[] = "com.tarnex.ph.ceip.api.state";
constexpr char kPushEndpointType[] = "telemetry.send";

/* A state document is a few bytes; anything far larger is not one. */
constexpr size_t kMaxResponseBytes = 1 << 20;

/*
 * A state document nests two levels. The JSON parser recurses once per level, so a deep
 * document from a hostile server would exhaust the caller's stack; it is refused first.
 */
constexpr int kMaxJsonNesting = 64;

std::mutex gLimitsLock;
CeipRequestLimits gLimits;

// Hands out a copy, so a request works with one consistent pair of time-outs and the mutex is not
// held during the transfer.
CeipRequestLimits CurrentLimits()
{
   std::lock_guard<std::mutex> guard(gLimitsLock);
   return gLimits;
}

// Throws instead of returning null, so the caller may dereference the result without a test.
Ref<Zyl::AboutInfo> GetAboutInfo(KltSdkClient::RpcConnection &connection)
{
   static const char kMethod[] = "`anonymous-namespace'::GetAboutInfo";
   const Ref<Pendrix::Service::Logger> &logger = connection.GetLogger();
   Ref<Zyl::ServiceContent> content = connection.GetServiceInstance()->RetrieveServiceContent();
   if (!content) {
      logger->Log(kLogWarning, "%1: Cannot get content.\n", kMethod);
      throw ZylAccessException(YOX_E_NOT_FOUND, "Cannot get content.");
   }
   Ref<Zyl::AboutInfo> about = content->GetAbout();
   if (!about) {
      logger->Log(kLogWarning, "%1: Cannot get about.\n", kMethod);
      throw ZylAccessException(YOX_E_NOT_FOUND, "Cannot get about.");
   }
   logger->Log(kLogTrivia, "Get AboutInfo completed.\n");
   return about;
}

/* Releases a lookup client on every way out of a scope. */
class LookupClientHolder {
public:
   // The client stays null when the connection has no lookup service, so users of the holder test
   // get() before calling through it.
   explicit LookupClientHolder(KltSdkClient::RpcConnection &connection)
   {
      connection.GetLookupServiceStub(mClient);
   }
   ~LookupClientHolder() { KltSdkClient::LookupClient::Release(mClient); }
   LookupClientHolder(const LookupClientHolder &) = delete;
   LookupClientHolder &operator=(const LookupClientHolder &) = delete;

   KltSdkClient::LookupClient *get() const { return mClient; }

private:
   KltSdkClient::LookupClient *mClient = nullptr;
};

// Carries the reason for a refused write out of the callback: libcurl reports only a general write
// error, and tooLarge lets GetResponse log the real cause.
struct ResponseSink {
   std::string *text;
   bool tooLarge = false;
};

// libcurl may call this several times for one body, each time with the next piece; returning a
// count other than the one offered makes it abort the transfer.
size_t AppendBody(char *data, size_t size, size_t count, void *user)
{
   auto *sink = static_cast<ResponseSink *>(user);
   size_t bytes = size * count;
   // The test comes before the append, so the text does not grow past 1,048,576 bytes: with
   // 1,048,000 held, a piece of 1,000 is refused whole. Text already in the caller's string counts
   // too, because the body is appended to it.
   if (sink->text->size() + bytes > kMaxResponseBytes) {
      sink->tooLarge = true;
      return 0; /* ends the transfer with a write error */
   }
   sink->text->append(data, bytes);
   return bytes;
}

/* True when arrays and objects of the document nest deeper than the limit. */
bool NestsDeeperThan(const std::string &document, int limit)
{
   // A flat scan with a counter, so its own stack use does not depend on the document.
   // {"value":{"ceip_enabled":true}} reaches depth 2; with a limit of 64 the 65th open bracket
   // ends the scan.
   int depth = 0;
   bool inString = false;
   bool escaped = false;
   for (char c : document) {
      if (inString) {
         // Brackets inside strings must not count, so the end of a string has to be found exactly.
         // In "a\"[" the escaped quote keeps the string open and the bracket is ignored; after a
         // doubled backslash the next quote does close it.
         if (escaped) {
            escaped = false;
         } else if (c == '\\') {
            escaped = true;
         } else if (c == '"') {
            inString = false;
         }
      } else if (c == '"') {
         inString = true;
      } else if (c == '[' || c == '{') {
         if (++depth > limit) {
            return true;
         }
      } else if (c == ']' || c == '}') {
         depth--;
      }
   }
   return false;
}

} // namespace

// Returning the old pair lets a caller put it back afterwards. A request that has already taken
// its copy keeps its old time-outs.
CeipRequestLimits SetCeipRequestLimits(const CeipRequestLimits &limits)
{
   std::lock_guard<std::mutex> guard(gLimitsLock);
   CeipRequestLimits old = gLimits;
   gLimits = limits;
   return old;
}

AboutInfo *GetKLTAboutInfo(KltSdkClient::RpcConnection &connection)
{
   static const char kMethod[] = "GrixZylAccess::SessionHandle::GetKLTAboutInfo";
   // Fetched before the server kind is tested, so a server without content or about-information
   // gives the not-found error even when it is a single host.
   Ref<Zyl::AboutInfo> about = GetAboutInfo(connection);
   if (!YoxRuveDodCommon::IsManagementServer(connection)) {
      connection.GetLogger()->Log(kLogWarning, "%1: %2 is not a Morhallen.\n ", kMethod,
                                  about->GetApiType());
      throw ZylAccessException(YOX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT, "Not a Morhallen");
   }
   // Allocated only after the checks that throw, so a refusal leaves no half-built record behind.
   auto *record = static_cast<AboutInfo *>(Mem_CallocOrPanic(1, sizeof(AboutInfo)));
   record->productName = Mem_StrdupOrPanic(about->GetName().c_str());
   record->productVersion = Mem_StrdupOrPanic(about->GetVersion().c_str());
   // A missing instance id becomes an empty heap text, not null, so the field can be read and
   // freed like the other two.
   record->instanceId = Mem_StrdupOrPanic(about->GetInstanceUuid().value_or("").c_str());
   connection.GetLogger()->Log(kLogTrivia, "Get KLT AboutInfo completed.\n");
   return record;
}

// Success means only that the transfer completed. No option turns an HTTP error status into a
// failure, so the body of an error page also returns true and is left for ReadCeipState to judge.
bool GetResponse(const std::string &url, std::string &response,
                 const Ref<Pendrix::Service::Logger> &logger)
{
   static const char kMethod[] = "`anonymous-namespace'::GetResponse";
   CURL *curl = curl_easy_init();
   if (curl == nullptr) {
      logger->Log(kLogNotice, "%1: Failed to initialize curl, treat CEIP as disabled.\n ",
                  kMethod);
      return false;
   }
   CeipRequestLimits limits = CurrentLimits();
   ResponseSink sink{&response};
   curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
   /* The URL is the server's word: speak nothing but HTTPS and follow no redirect. */
   curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
   curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
   curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
   curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
   // The value 2 makes libcurl require that the certificate names the host in the URL, in addition
   // to the chain check above.
   curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
   /* libcurl does not read SSL_CERT_FILE itself; the process's trust store is that file. */
   if (const char *caFile = std::getenv("SSL_CERT_FILE"); caFile != nullptr && *caFile != '\0') {
      curl_easy_setopt(curl, CURLOPT_CAINFO, caFile);
   }
   // The total time includes connecting, so by default a connection that takes 9 seconds leaves 21
   // for the rest. libcurl takes a total of 0 as no limit at all.
   curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
   curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits.totalTimeoutMs);
   // Keeps libcurl from using signals for its time-outs, which would disturb other threads of the
   // process.
   curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
   curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
   curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
   CURLcode code = curl_easy_perform(curl);
   bool ok = code == CURLE_OK;
   if (!ok) {
      logger->Log(kLogNotice, "%1: Failed to execute CURL command, treat CEIP as disabled: %2.\n ",
                  kMethod, sink.tooLarge ? "the reply is too large" : curl_easy_strerror(code));
   }
   curl_easy_cleanup(curl);
   return ok;
}

// Expects a document such as {"value":{"ceip_enabled":true}}. A false result can mean disabled or
// unreadable; only the log tells them apart.
bool ReadCeipState(const std::string &document, const Ref<Pendrix::Service::Logger> &logger,
                   const char *method)
{
   if (NestsDeeperThan(document, kMaxJsonNesting)) {
      logger->Log(kLogNotice,
                  "%1: Failed to convert passed string to Json object: nested deeper than %2 "
                  "levels.\n",
                  method, kMaxJsonNesting);
      return false;
   }
   boost::property_tree::ptree tree;
   try {
      std::istringstream in(document);
      boost::property_tree::read_json(in, tree);
   } catch (const boost::property_tree::json_parser_error &e) {
      logger->Log(kLogNotice, "%1: Failed to convert passed string to Json object: %2.\n",
                  method, e.message());
      return false;
   }
   try {
      // The property tree stores values as text, so a quoted "true" reads the same as a bare one.
      // A missing key or a text that is no boolean throws and ends in the handler below.
      return tree.get_child("value").get<bool>("ceip_enabled");
   } catch (...) {
      logger->Log(kLogNotice, "%1: Failed to get Json object: unexpected exception.\n", method);
      return false;
   }
}

bool IsCeipEnabled(KltSdkClient::RpcConnection &connection)
{
   static const char kMethod[] = "GrixZylAccess::SessionHandle::IsCeipEnabled";
   const Ref<Pendrix::Service::Logger> &logger = connection.GetLogger();
   logger->Log(kLogVerbose, "%1: Start to get ceip.\n ", kMethod);
   LookupClientHolder client(connection);
   if (client.get() == nullptr) {
      logger->Log(kLogNotice, "%1: No CCS service found, treat CEIP as disabled.\n ", kMethod);
      return false;
   }
   std::string url;
   std::string thumbprint;
   // Only the URL is used from here on; GetResponse checks the peer by its certificate, not by
   // this thumbprint. An empty URL is the sign that no endpoint was found.
   client.get()->GetEndpoint(kProduct, kServiceType, kCeipEndpointType, url, thumbprint);
   if (url.empty()) {
      logger->Log(kLogNotice, "%1: Could not get CCS endpoint URL, treat CEIP as disabled.\n ",
                  kMethod);
      return false;
   }
   std::string response;
   if (!GetResponse(url, response, logger)) {
      return false;
   }
   bool enabled = ReadCeipState(response, logger, kMethod);
   logger->Log(kLogVerbose, "%1: CEIP is %2.\n ", kMethod, enabled ? "enabled" : "disabled");
   return enabled;
}

PushEndpoint *GetOzuPushEndpointUrl(KltSdkClient::RpcConnection &connection)
{
   static const char kMethod[] = "GrixZylAccess::SessionHandle::GetOzuPushEndpointUrl";
   LookupClientHolder client(connection);
   if (client.get() == nullptr) {
      connection.GetLogger()->Log(kLogVerbose, "%1: No lookup service found.\n ", kMethod);
      return nullptr;
   }
   std::string url;
   std::string thumbprint;
   client.get()->GetEndpoint(kProduct, kServiceType, kPushEndpointType, url, thumbprint);
   if (url.empty()) {
      return nullptr;
   }
   auto *record = static_cast<PushEndpoint *>(Mem_CallocOrPanic(1, sizeof(PushEndpoint)));
   record->url = Mem_StrdupOrPanic(url.c_str());
   // The thumbprint is null when the lookup gave none, while the URL is set in every record
   // returned, so readers must test the former.
   record->sslThumbprint = thumbprint.empty() ? nullptr : Mem_StrdupOrPanic(thumbprint.c_str());
   return record;
}

AboutInfo *SessionHandle::GetKLTAboutInfo()
{
   // The namespace qualifier is needed: inside the member, the bare name would find the member
   // itself, which takes no argument. The two forwarders below do the same.
   return GrixZylAccess::GetKLTAboutInfo(*mConnection);
}

bool SessionHandle::IsCeipEnabled()
{
   return GrixZylAccess::IsCeipEnabled(*mConnection);
}

PushEndpoint *SessionHandle::GetOzuPushEndpointUrl()
{
   return GrixZylAccess::GetOzuPushEndpointUrl(*mConnection);
}

} // namespace GrixZylAccess
