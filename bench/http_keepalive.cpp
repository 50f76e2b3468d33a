/*
 * Requests per second over one kept-alive TLS connection: the runtime's HTTP user agent
 * (pinned thumbprint, options set afresh per request) against the same GET sent with a bare
 * libcurl easy handle that reuses its connection. The peer is a minimal in-process TLS server on
 * loopback, so that the client side dominates what is measured.
 *
 * Counters: "rps" for each, and "ratio_vs_libcurl" (user agent rate / libcurl rate) on the user
 * agent's benchmark, which runs after the libcurl one.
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

double gLibcurlRate = 0;

/* Requests per second of the loop that started at start. */
double Rate(const benchmark::State &state, std::chrono::steady_clock::time_point start)
{
   std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
   return elapsed.count() > 0 ? double(state.iterations()) / elapsed.count() : 0;
}

size_t Discard(char *, size_t size, size_t count, void *userp)
{
   static_cast<std::string *>(userp)->append(size * count, 'x');
   return size * count;
}

void BM_Libcurl(benchmark::State &state)
{
   Pendrix::Ssl::InitSSL("");
   CURL *curl = curl_easy_init();
   std::string url = "https://127.0.0.1:" + std::to_string(Server().Port()) + "/bench";
   std::string body;
   curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
   curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
   curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
   curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
   curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
   curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
   curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
   auto start = std::chrono::steady_clock::now();
   for (auto _ : state) {
      body.clear();
      if (curl_easy_perform(curl) != CURLE_OK || body.size() != 2) {
         state.SkipWithError("libcurl request failed");
         break;
      }
   }
   gLibcurlRate = Rate(state, start);
   curl_easy_cleanup(curl);
   state.counters["rps"] = gLibcurlRate;
}

void BM_PendrixUserAgent(benchmark::State &state)
{
   using namespace Pendrix;
   Ref<Http::UserAgent> agent = Http::CreateHttpUserAgent(
      Http::CreateSSLConnectionSpec(
         Http::CreateTCPConnectionSpec("127.0.0.1", Server().Port(), false, nullptr),
         Ssl::CreateSSLContext(nullptr, false), "127.0.0.1", Server().Thumbprint()),
      nullptr);
   char buf[16];
   auto start = std::chrono::steady_clock::now();
   for (auto _ : state) {
      Ref<Http::Response> r = agent->Send(Http::CreateHttpRequest(Http::Method::Get, "/bench"));
      if (r->GetStatusCode() != Http::ResponseCode::Ok || r->GetBodyReader()->Read(buf, sizeof buf) != 2) {
         state.SkipWithError("user agent request failed");
         break;
      }
   }
   double rate = Rate(state, start);
   state.counters["rps"] = rate;
   if (gLibcurlRate > 0) {
      state.counters["ratio_vs_libcurl"] = rate / gLibcurlRate;
   }
}

BENCHMARK(BM_Libcurl)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PendrixUserAgent)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
