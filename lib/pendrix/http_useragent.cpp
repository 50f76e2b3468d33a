/*
 * The HTTP user agent over one libcurl easy handle.
 *
 * What the connection specification fixes (URL, protocols, TLS checks, time limits, callbacks
 * and their data) is set once, when the agent is made; each Send sets only what a request
 * decides (target, method and body, headers, cookies, body limit), every one of them each time,
 * so nothing of one request leaks into the next. Setting everything afresh per request cost a
 * quarter of the rate of a kept-alive connection. The request target goes out exactly as the
 * caller wrote it (CURLOPT_REQUEST_TARGET).
 * When the TLS host differs from the TCP host, the URL names the TLS host (for the server name,
 * the certificate name check and the Host header) and CURLOPT_CONNECT_TO dials the TCP host.
 *
 * Callbacks never throw through libcurl: they record what went wrong and stop the transfer; Send
 * turns the record into the exception.
 *
 * Time limits come from the TCP connection specification: libcurl's connect time-out covers
 * the name lookup, the TCP connect and the TLS handshake; its low-speed check (less than one
 * byte a second for the stall time) covers the rest, waiting for the reply included. The
 * pre-request callback marks the moment a connection is ready, which tells the two apart.
 * The response body limit is checked as the bytes arrive (and against Content-Length before
 * any body byte), so an oversized reply is cut off, never held whole.
 */
#include "pendrix/http.h"

#include "pendrix/exception.h"
#include "pendrix/http_internal.h"
#include "pendrix/http_statusLine.h"
#include "pendrix/ssl_peercheck.h"
#include "pendrix/textCase.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace Pendrix::Http {

namespace {

struct SlistFree {
   void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

std::string Printable(std::string_view text)
{
   std::string shown;
   for (char c : text.substr(0, 120)) {
      unsigned char u = static_cast<unsigned char>(c);
      shown += (u < 0x20 || u >= 0x7f) ? '?' : c;
   }
   return shown;
}

/* What one transfer received, filled by the callbacks. */
struct Transfer {
   int statusCode = 0;
   std::string reason;
   HeaderList headers;
   std::string body;
   std::string badStatusLine;
   size_t maxBody = kMaxResponseBodyBytes;
   bool bodyTooLarge = false;
   bool sawStatusLine = false;
   bool connected = false; /* a connection was ready and the request about to go */
   const SocketCallback *socketCallback = nullptr;
   std::string socketCallbackError;
};

size_t OnHeader(char *data, size_t size, size_t count, void *userp)
{
   Transfer *t = static_cast<Transfer *>(userp);
   size_t total = size * count;
   std::string_view line(data, total);
   while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.remove_suffix(1);
   }
   try {
      if (!t->sawStatusLine || line.substr(0, 5) == "HTTP/") {
         /* Each response (an interim 1xx one too) starts with its status line. */
         if (!Internal::ParseStatusLine(line, t->statusCode, t->reason)) {
            t->badStatusLine = std::string(line);
            return 0;
         }
         t->sawStatusLine = true;
         t->headers.clear();
      } else if (!line.empty()) {
         size_t colon = line.find(':');
         if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
               value.remove_prefix(1);
            }
            std::string_view name = line.substr(0, colon);
            if (EqualsNoCase(name, "Content-Length") && t->statusCode >= 200) {
               size_t length = 0;
               auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
               if (ec == std::errc::result_out_of_range || (ec == std::errc() && length > t->maxBody)) {
                  t->bodyTooLarge = true;
                  return 0;
               }
               if (ec == std::errc()) {
                  /* One allocation of the announced size instead of doubling copies. */
                  t->body.reserve(length);
               }
            }
            t->headers.emplace_back(std::string(name), std::string(value));
         }
      }
   } catch (const std::exception &) {
      return 0;
   }
   return total;
}

size_t OnBody(char *data, size_t size, size_t count, void *userp)
{
   Transfer *t = static_cast<Transfer *>(userp);
   size_t total = size * count;
   if (total > t->maxBody - t->body.size()) {
      t->bodyTooLarge = true;
      return 0;
   }
   try {
      t->body.append(data, total);
   } catch (const std::exception &) {
      t->bodyTooLarge = true;
      return 0;
   }
   return total;
}

int OnReady(void *clientp, char *, char *, int, int)
{
   static_cast<Transfer *>(clientp)->connected = true;
   return CURL_PREREQFUNC_OK;
}

/* libcurl counts the stall time in whole seconds; a part of one counts as one. */
long StallSeconds(const Timeouts &timeouts)
{
   return static_cast<long>((timeouts.stall.count() + 999) / 1000);
}

/* "30 s", or "1500 ms" when the time is no whole number of seconds. */
std::string FormatDuration(std::chrono::milliseconds time)
{
   long long ms = time.count();
   return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

/* The time a request really took, to the tenth of a second: "30.0 s". */
std::string FormatWaited(std::chrono::steady_clock::duration time)
{
   long long tenths = std::chrono::duration_cast<std::chrono::milliseconds>(time).count() / 100;
   return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

int OnSocket(void *clientp, curl_socket_t fd, curlsocktype)
{
   Transfer *t = static_cast<Transfer *>(clientp);
   try {
      (*t->socketCallback)(fd);
   } catch (const std::exception &e) {
      t->socketCallbackError = e.what();
      return CURL_SOCKOPT_ERROR;
   } catch (...) {
      t->socketCallbackError = "unknown exception";
      return CURL_SOCKOPT_ERROR;
   }
   return CURL_SOCKOPT_OK;
}

/* A plain-words lead for the libcurl codes a caller is likely to meet. */
const char *Describe(CURLcode code)
{
   switch (code) {
   case CURLE_COULDNT_RESOLVE_HOST:
      return "cannot resolve the host";
   case CURLE_COULDNT_CONNECT:
      return "cannot connect";
   case CURLE_OPERATION_TIMEDOUT:
      return "timed out";
   case CURLE_PEER_FAILED_VERIFICATION:
      return "TLS peer failed verification";
   case CURLE_SSL_CONNECT_ERROR:
      return "TLS handshake failed";
   case CURLE_PARTIAL_FILE:
      return "response cut short";
   case CURLE_RECV_ERROR:
      return "connection failed while receiving the response";
   case CURLE_SEND_ERROR:
      return "connection failed while sending the request";
   case CURLE_GOT_NOTHING:
      return "server closed the connection without a response";
   case CURLE_WEIRD_SERVER_REPLY:
   case CURLE_UNSUPPORTED_PROTOCOL:
      return "malformed response (no valid HTTP status line)";
   default:
      return "request failed";
   }
}

class CurlUserAgent : public UserAgent {
public:
   CurlUserAgent(Ref<ConnectionSpec> spec, Ref<CookieStore> cookies);
   ~CurlUserAgent() override;

   Ref<Response> Send(const Ref<Request> &request) override;
   const Ref<ConnectionSpec> &GetConnectionSpec() const override { return mSpec; }
   const Ref<CookieStore> &GetCookieStore() const override { return mCookies; }

private:
   template <class T>
   void Set(CURLoption option, T value);
   void SetConnectionOptions();
   void SetTls(const SSLConnectionSpec &ssl);
   void SetRequestOptions(const Request &request, SlistPtr &headers);
   std::string BaseUrl() const;

   Ref<ConnectionSpec> mSpec;
   const TCPConnectionSpec *mTcp;       /* the TCP part of mSpec */
   const SSLConnectionSpec *mSsl;       /* null for plain TCP */
   Ref<CookieStore> mCookies;
   std::mutex mLock;                    /* one transfer at a time on mCurl */
   CURL *mCurl;
   char mErrorBuffer[CURL_ERROR_SIZE];
   Ssl::Internal::PeerCheck mPeerCheck; /* read by OpenSSL contexts of live connections */
   Transfer mTransfer;                  /* the callbacks' record of the transfer under way */
   SlistPtr mConnectTo;
   std::string mWhere;                  /* "https://host:port", for messages */
   std::string mVia;                    /* " (dialled host)" when the TCP host differs */
};

CurlUserAgent::CurlUserAgent(Ref<ConnectionSpec> spec, Ref<CookieStore> cookies)
   : mSpec(std::move(spec)), mTcp(nullptr), mSsl(nullptr), mCookies(std::move(cookies)),
     mCurl(nullptr), mErrorBuffer{}
{
   mSsl = dynamic_cast<const SSLConnectionSpec *>(mSpec.get());
   mTcp = mSsl ? mSsl->GetTcpSpec().get() : dynamic_cast<const TCPConnectionSpec *>(mSpec.get());
   if (mTcp == nullptr) {
      throw Exception("HTTP user agent: unknown kind of connection specification");
   }
   if (mSsl) {
      mPeerCheck.context = mSsl->GetContext().get();
      mPeerCheck.expected = mSsl->GetThumbprint();
      std::string sslHost = BracketHostForURL(mSsl->GetSslHost());
      std::string tcpHost = BracketHostForURL(mTcp->GetHost());
      if (!EqualsNoCase(sslHost, tcpHost)) {
         std::string port = std::to_string(mTcp->GetPort());
         mConnectTo.reset(curl_slist_append(nullptr,
                                            (sslHost + ":" + port + ":" + tcpHost + ":" + port).c_str()));
         if (!mConnectTo) {
            throw std::bad_alloc();
         }
         mVia = " (dialled " + tcpHost + ")";
      }
   }
   mWhere = BaseUrl();
   mWhere.pop_back();
   mCurl = curl_easy_init();
   if (mCurl == nullptr) {
      throw Exception("HTTP user agent: cannot make a libcurl handle");
   }
   try {
      SetConnectionOptions();
   } catch (...) {
      curl_easy_cleanup(mCurl);
      throw;
   }
}

CurlUserAgent::~CurlUserAgent()
{
   curl_easy_cleanup(mCurl);
}

/* The options that stay for the agent's life: they follow from its connection settings alone. */
void CurlUserAgent::SetConnectionOptions()
{
   const Timeouts &timeouts = mTcp->GetTimeouts();
   Set(CURLOPT_URL, BaseUrl().c_str());
   Set(CURLOPT_PROTOCOLS_STR, mSsl ? "https" : "http");
   Set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
   Set(CURLOPT_PROXY, "");
   Set(CURLOPT_FOLLOWLOCATION, 0L);
   Set(CURLOPT_NOSIGNAL, 1L);
   Set(CURLOPT_ERRORBUFFER, static_cast<void *>(mErrorBuffer));
   Set(CURLOPT_HEADERFUNCTION, &OnHeader);
   Set(CURLOPT_HEADERDATA, static_cast<void *>(&mTransfer));
   Set(CURLOPT_WRITEFUNCTION, &OnBody);
   Set(CURLOPT_WRITEDATA, static_cast<void *>(&mTransfer));
   Set(CURLOPT_TCP_KEEPALIVE, mTcp->GetTcpKeepAlive() ? 1L : 0L);
   Set(CURLOPT_PREREQFUNCTION, &OnReady);
   Set(CURLOPT_PREREQDATA, static_cast<void *>(&mTransfer));
   Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
   Set(CURLOPT_LOW_SPEED_LIMIT, 1L);
   Set(CURLOPT_LOW_SPEED_TIME, StallSeconds(timeouts));
   if (mTcp->GetSocketCallback()) {
      Set(CURLOPT_SOCKOPTFUNCTION, &OnSocket);
      Set(CURLOPT_SOCKOPTDATA, static_cast<void *>(&mTransfer));
   }
   if (mSsl) {
      SetTls(*mSsl);
   }
}

std::string CurlUserAgent::BaseUrl() const
{
   const std::string &host = mSsl ? mSsl->GetSslHost() : mTcp->GetHost();
   return std::string(mSsl ? "https://" : "http://") + BracketHostForURL(host) + ":" +
          std::to_string(mTcp->GetPort()) + "/";
}

/*
 * Options are checked: a libcurl that cannot honour one (no OpenSSL back-end for the context
 * callback, say) must fail the request, never send it with weaker checks.
 */
template <class T>
void CurlUserAgent::Set(CURLoption option, T value)
{
   CURLcode rc = curl_easy_setopt(mCurl, option, value);
   if (rc != CURLE_OK) {
      throw Exception("HTTP user agent: cannot set libcurl option " + std::to_string(option) +
                      ": " + curl_easy_strerror(rc));
   }
}

void CurlUserAgent::SetTls(const SSLConnectionSpec &ssl)
{
   Set(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
   /* Every new connection gets a full handshake, and with it our peer check. */
   Set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
   Set(CURLOPT_SSL_CTX_FUNCTION, &Ssl::Internal::ConfigureSslCtx);
   Set(CURLOPT_SSL_CTX_DATA, static_cast<void *>(&mPeerCheck));
   if (ssl.GetThumbprint()) {
      /* The pin replaces chain and name checks; see ssl_peercheck.cpp. */
      Set(CURLOPT_SSL_VERIFYPEER, 0L);
      Set(CURLOPT_SSL_VERIFYHOST, 0L);
   } else {
      Set(CURLOPT_SSL_VERIFYPEER, 1L);
      Set(CURLOPT_SSL_VERIFYHOST, 2L);
      /* libcurl does not read SSL_CERT_FILE itself; the file then is the whole trust store. */
      const char *caFile = std::getenv("SSL_CERT_FILE");
      if (caFile != nullptr && *caFile != '\0') {
         Set(CURLOPT_CAINFO, caFile);
         Set(CURLOPT_CAPATH, static_cast<char *>(nullptr));
      }
   }
   if (mConnectTo) {
      Set(CURLOPT_CONNECT_TO, static_cast<void *>(mConnectTo.get()));
   }
}

/*
 * The options a request decides, each set every time (to nothing where this request has none)
 * so that none of the previous request's stays. headers keeps the header list alive for the
 * transfer.
 */
void CurlUserAgent::SetRequestOptions(const Request &request, SlistPtr &headers)
{
   Set(CURLOPT_REQUEST_TARGET, request.GetPath().c_str());
   Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(mTransfer.maxBody));

   const std::string &body = request.GetBody();
   bool hasContentType = false;
   auto addHeader = [&](const std::string &line) {
      curl_slist *next = curl_slist_append(headers.get(), line.c_str());
      if (next == nullptr) {
         throw std::bad_alloc();
      }
      headers.release();
      headers.reset(next);
   };
   for (const auto &[name, value] : request.GetHeaders()) {
      hasContentType = hasContentType || EqualsNoCase(name, "Content-Type");
      addHeader(value.empty() ? name + ";" : name + ": " + value);
   }
   /* Servers that never answer "100 Continue" would stall every larger upload for a second. */
   addHeader("Expect:");
   switch (request.GetMethod()) {
   case Method::Get:
      Set(CURLOPT_CUSTOMREQUEST, static_cast<char *>(nullptr));
      Set(CURLOPT_HTTPGET, 1L);
      break;
   case Method::Put:
   case Method::Post:
      Set(CURLOPT_CUSTOMREQUEST, request.GetMethod() == Method::Put ? "PUT"
                                                                     : static_cast<char *>(nullptr));
      Set(CURLOPT_POST, 1L);
      Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      Set(CURLOPT_POSTFIELDS, body.data());
      if (!hasContentType) {
         addHeader("Content-Type:"); /* no form type made up by libcurl */
      }
      break;
   }
   Set(CURLOPT_HTTPHEADER, static_cast<void *>(headers.get()));
   std::string cookieHeader = mCookies->GetCookieHeader(request.GetPath());
   Set(CURLOPT_COOKIE, cookieHeader.empty() ? static_cast<char *>(nullptr) : cookieHeader.c_str());
}

Ref<Response> CurlUserAgent::Send(const Ref<Request> &request)
{
   if (!request) {
      throw Exception("HTTP user agent: no request");
   }
   const char *method = MethodName(request->GetMethod());
   std::string what = std::string(method) + " " + mWhere + Printable(request->GetPath()) + mVia;
   if (mSsl && !mSsl->GetContext()) {
      throw Exception("HTTP " + what + " refused: the TLS connection has no TLS context");
   }

   std::lock_guard<std::mutex> guard(mLock);
   mTransfer = Transfer();
   Transfer &transfer = mTransfer;
   transfer.maxBody = request->GetMaxResponseBodySize();
   transfer.socketCallback = &mTcp->GetSocketCallback();
   const Timeouts &timeouts = mTcp->GetTimeouts();
   mErrorBuffer[0] = '\0';
   mPeerCheck.ResetResults();
   SlistPtr headers;
   SetRequestOptions(*request, headers);

   const auto start = std::chrono::steady_clock::now();
   CURLcode rc = curl_easy_perform(mCurl);
   if (rc != CURLE_OK) {
      std::string detail = std::string(curl_easy_strerror(rc));
      if (mErrorBuffer[0] != '\0') {
         detail += ": " + std::string(mErrorBuffer);
      }
      if (mPeerCheck.refused) {
         throw Exception("HTTP " + what + " refused: the TLS peer presented a certificate with " +
                         "thumbprint " + mPeerCheck.presented + ", expected " +
                         Crypto::FormatThumbprint(mPeerCheck.expected->bytes));
      }
      if (!mPeerCheck.failure.empty()) {
         throw Exception("HTTP " + what + " failed: " + mPeerCheck.failure);
      }
      if (!transfer.badStatusLine.empty()) {
         throw Exception("HTTP " + what + " failed: malformed status line '" +
                         Printable(transfer.badStatusLine) + "'");
      }
      if (transfer.bodyTooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
         throw Exception("HTTP " + what + " failed: response body larger than " +
                         std::to_string(transfer.maxBody) + " bytes");
      }
      if (rc == CURLE_OPERATION_TIMEDOUT) {
         std::string waited = "; waited " + FormatWaited(std::chrono::steady_clock::now() - start);
         if (!transfer.connected) {
            throw TimeoutException("HTTP " + what + " failed: timed out connecting: no " +
                                   "connection within the connect time-out of " +
                                   FormatDuration(timeouts.connect) + " (TLS handshake included" +
                                   waited + ")");
         }
         throw TimeoutException("HTTP " + what + " failed: timed out: the server sent less " +
                                "than one byte a second for the stall time-out of " +
                                FormatDuration(std::chrono::seconds(StallSeconds(timeouts))) +
                                " (" + waited.substr(2) + ")");
      }
      if (!transfer.socketCallbackError.empty()) {
         throw Exception("HTTP " + what + " failed: socket callback: " +
                         transfer.socketCallbackError);
      }
      throw Exception("HTTP " + what + " failed: " + Describe(rc) + " (" + detail + ")");
   }
   if (!transfer.sawStatusLine) {
      throw Exception("HTTP " + what + " failed: malformed response (no status line)");
   }
   for (const auto &[name, value] : transfer.headers) {
      if (EqualsNoCase(name, "Set-Cookie")) {
         mCookies->AddFromSetCookie(value, request->GetPath());
      }
   }
   return MakeRef<Response>(transfer.statusCode, std::move(transfer.reason),
                            std::move(transfer.headers), std::move(transfer.body));
}

} // namespace

Ref<UserAgent> CreateHttpUserAgent(Ref<ConnectionSpec> spec, Ref<CookieStore> cookies)
{
   if (!spec) {
      throw Exception("HTTP user agent: no connection specification");
   }
   Internal::EnsureHttpGlobals();
   if (!cookies) {
      cookies = MakeRef<CookieStore>();
   }
   return MakeRef<CurlUserAgent>(std::move(spec), std::move(cookies));
}

} // namespace Pendrix::Http
