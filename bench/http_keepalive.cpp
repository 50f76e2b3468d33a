/*
 * Requests per second over one kept-alive TLS connection: the runtime's HTTP user agent
 * (pinned thumbprint, a connection's options set once) against the same GET sent with a bare
 * libcurl easy handle that reuses its connection. The peer is a minimal in-process TLS server on
 * loopback, so that the client side dominates what is measured.
 *
 * The two sides run alternately in the same process, kRequests each a turn, kPairs pairs (the
 * first request of each side opens its connection before its turn is timed), so that a change
 * of load on the machine falls on both. Counters: the median over the pairs of "agent_rps",
 * "libcurl_rps" and "ratio_vs_libcurl" (user agent rate / libcurl rate of the same pair).
 */
#include "pendrix/crypto_thumbprint.h"
#include "pendrix/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kResponse[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

/* A TLS server that answers every request on a connection with kResponse. */
class LoopbackTlsServer {
public:
   LoopbackTlsServer()
   {
      EVP_PKEY *key = EVP_EC_gen("P-256");
      X509 *cert = X509_new();
      ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
      X509_gmtime_adj(X509_getm_notBefore(cert), 0);
      X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
      X509_set_pubkey(cert, key);
      X509_NAME *name = X509_get_subject_name(cert);
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char *>("bench"), -1, -1, 0);
      X509_set_issuer_name(cert, name);
      X509_sign(cert, key, EVP_sha256());

      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      X509_digest(cert, EVP_sha1(), md, &length);
      mThumbprint = Pendrix::Crypto::FormatThumbprint(std::vector<uint8_t>(md, md + length));

      mCtx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(mCtx, cert);
      SSL_CTX_use_PrivateKey(mCtx, key);
      X509_free(cert);
      EVP_PKEY_free(key);

      mListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (bind(mListen, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(mListen, 16) != 0 ||
          getsockname(mListen, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
         throw std::runtime_error("cannot listen on loopback");
      }
      mPort = ntohs(addr.sin_port);
      mAcceptor = std::thread([this] { AcceptLoop(); });
   }

   ~LoopbackTlsServer()
   {
      mStopping = true;
      shutdown(mListen, SHUT_RDWR);
      mAcceptor.join();
      close(mListen);
      std::lock_guard<std::mutex> guard(mLock);
      for (int fd : mConnections) {
         shutdown(fd, SHUT_RDWR);
      }
      for (std::thread &t : mWorkers) {
         t.join();
      }
      SSL_CTX_free(mCtx);
   }

   int Port() const { return mPort; }
   const std::string &Thumbprint() const { return mThumbprint; }

private:
   void AcceptLoop()
   {
      while (!mStopping) {
         int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
         if (fd < 0) {
            return;
         }
         int one = 1;
         setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
         std::lock_guard<std::mutex> guard(mLock);
         mConnections.push_back(fd);
         mWorkers.emplace_back([this, fd] { Serve(fd); });
      }
   }

   void Serve(int fd)
   {
      SSL *ssl = SSL_new(mCtx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
         std::string pending;
         char buf[4096];
         for (;;) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) {
               break;
            }
            pending.append(buf, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
               pending.erase(0, end + 4);
               SSL_write(ssl, kResponse, sizeof kResponse - 1);
            }
         }
      }
      SSL_free(ssl);
      close(fd);
   }

   SSL_CTX *mCtx = nullptr;
   int mListen = -1;
   int mPort = 0;
   std::string mThumbprint;
   std::atomic<bool> mStopping{false};
   std::thread mAcceptor;
   std::mutex mLock;
   std::vector<int> mConnections;
   std::vector<std::thread> mWorkers;
};

LoopbackTlsServer &Server()
{
   static LoopbackTlsServer server;
   return server;
}

constexpr int kPairs = 7;
constexpr int kRequests = 2000;

size_t Discard(char *, size_t size, size_t count, void *userp)
{
   static_cast<std::string *>(userp)->append(size * count, 'x');
   return size * count;
}

/* A bare libcurl handle set up once for the GET; false when a request fails. */
class BareCurl {
public:
   BareCurl()
   {
      mUrl = "https://127.0.0.1:" + std::to_string(Server().Port()) + "/bench";
      curl_easy_setopt(mCurl, CURLOPT_URL, mUrl.c_str());
      curl_easy_setopt(mCurl, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(mCurl, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(mCurl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
      curl_easy_setopt(mCurl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(mCurl, CURLOPT_WRITEFUNCTION, &Discard);
      curl_easy_setopt(mCurl, CURLOPT_WRITEDATA, &mBody);
   }
   ~BareCurl() { curl_easy_cleanup(mCurl); }
   bool Get()
   {
      mBody.clear();
      return curl_easy_perform(mCurl) == CURLE_OK && mBody.size() == 2;
   }

private:
   CURL *mCurl = curl_easy_init();
   std::string mUrl;
   std::string mBody;
};

/* The user agent with a pinned thumbprint; false when a request fails. */
class Agent {
public:
   Agent()
      : mAgent(Pendrix::Http::CreateHttpUserAgent(
           Pendrix::Http::CreateSSLConnectionSpec(
              Pendrix::Http::CreateTCPConnectionSpec("127.0.0.1", Server().Port(), false, nullptr),
              Pendrix::Ssl::CreateSSLContext(nullptr, false), "127.0.0.1", Server().Thumbprint()),
           nullptr))
   {
   }
   bool Get()
   {
      using namespace Pendrix::Http;
      char buf[16];
      Pendrix::Ref<Response> r = mAgent->Send(CreateHttpRequest(Method::Get, "/bench"));
      return r->GetStatusCode() == ResponseCode::Ok && r->GetBodyReader()->Read(buf, sizeof buf) == 2;
   }

private:
   Pendrix::Ref<Pendrix::Http::UserAgent> mAgent;
};

/* Requests per second of kRequests GETs; 0 when one failed. */
template <class Side>
double Turn(Side &side)
{
   auto start = std::chrono::steady_clock::now();
   for (int i = 0; i < kRequests; i++) {
      if (!side.Get()) {
         return 0;
      }
   }
   std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
   return kRequests / elapsed.count();
}

double Median(std::vector<double> values)
{
   std::sort(values.begin(), values.end());
   size_t n = values.size();
   return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_KeepAlivePairs(benchmark::State &state)
{
   Pendrix::Ssl::InitSSL("");
   BareCurl curl;
   Agent agent;
   if (!curl.Get() || !agent.Get()) {
      state.SkipWithError("the first request failed");
      return;
   }
   std::vector<double> curlRates, agentRates, ratios;
   for (auto _ : state) {
      for (int pair = 0; pair < kPairs; pair++) {
         /* Who goes first changes from pair to pair. */
         double c = 0, a = 0;
         if (pair % 2 == 0) {
            c = Turn(curl);
            a = Turn(agent);
         } else {
            a = Turn(agent);
            c = Turn(curl);
         }
         if (c == 0 || a == 0) {
            state.SkipWithError("a request failed");
            return;
         }
         curlRates.push_back(c);
         agentRates.push_back(a);
         ratios.push_back(a / c);
      }
   }
   state.counters["libcurl_rps"] = Median(curlRates);
   state.counters["agent_rps"] = Median(agentRates);
   state.counters["ratio_vs_libcurl"] = Median(ratios);
   state.counters["pairs"] = static_cast<double>(ratios.size());
}

BENCHMARK(BM_KeepAlivePairs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
