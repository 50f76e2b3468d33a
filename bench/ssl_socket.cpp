/*
 * Bulk transfer through the SSL socket (SSLSock over OpenSSL loaded at run time, peer pinned by
 * thumbprint) against the same transfer written with OpenSSL's own SSL_write/SSL_read loop on
 * a plain socket BIO. The peer is an in-process TLS 1.2 sink on loopback that reads each block
 * and answers one byte, so that every iteration includes the delivery of its block.
 *
 * Both clients negotiate the same cipher (the sink offers only ECDHE-ECDSA-AES128-GCM-SHA256).
 * Counters: bytes per second for each client alone, and on BM_SSLSockVsOpenSSL, which runs both
 * in turn, "ratio_vs_openssl" (the SSL socket's rate / the OpenSSL loop's) and
 * "cpu_ratio_vs_openssl" (the same for the client thread's CPU time per byte, which shows the
 * client's own cost even while the sink bounds the rate).
 */
#include "ssl/ssl.h"
#include "ssl/sslSock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBlockSize = 8 << 20;  /* bytes per iteration */
constexpr size_t kWriteSize = 64 << 10; /* bytes per write call */
const char kCipher[] = "ECDHE-ECDSA-AES128-GCM-SHA256";

int
ConnectTo(int port)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_port = htons(static_cast<uint16_t>(port));
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot connect to the sink");
   }
   return fd;
}

/* A TLS 1.2 server that reads kBlockSize bytes at a time and answers each block with a byte. */
class TlsSink {
public:
   TlsSink()
   {
      EVP_PKEY *key = EVP_EC_gen("P-256");
      X509 *cert = X509_new();
      X509_set_version(cert, X509_VERSION_3);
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
      for (unsigned int i = 0; i < length; i++) {
         char pair[4];
         snprintf(pair, sizeof pair, i + 1 < length ? "%02X:" : "%02X", md[i]);
         mThumbprint += pair;
      }

      mCtx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_set_max_proto_version(mCtx, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(mCtx, kCipher);
      SSL_CTX_set_read_ahead(mCtx, 1);
      SSL_CTX_use_certificate(mCtx, cert);
      SSL_CTX_use_PrivateKey(mCtx, key);
      X509_free(cert);
      EVP_PKEY_free(key);

      mListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (bind(mListen, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(mListen, 4) != 0 ||
          getsockname(mListen, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
         throw std::runtime_error("cannot listen on loopback");
      }
      mPort = ntohs(addr.sin_port);
   }

   ~TlsSink() { SSL_CTX_free(mCtx); close(mListen); }

   int Port() const { return mPort; }
   const std::string &Thumbprint() const { return mThumbprint; }

   /* Serves one connection on a thread of its own until the client closes it. */
   std::thread ServeOne()
   {
      return std::thread([this] {
         int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
         SSL *ssl = SSL_new(mCtx);
         SSL_set_fd(ssl, fd);
         if (SSL_accept(ssl) == 1) {
            std::vector<char> buffer(1 << 16);
            size_t received = 0;
            for (;;) {
               int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
               if (n <= 0) {
                  break;
               }
               received += static_cast<size_t>(n);
               if (received >= kBlockSize) {
                  received -= kBlockSize;
                  SSL_write(ssl, "k", 1);
               }
            }
         }
         SSL_free(ssl);
         close(fd);
      });
   }

private:
   SSL_CTX *mCtx = nullptr;
   int mListen = -1;
   int mPort = 0;
   std::string mThumbprint;
};

TlsSink &
Sink()
{
   static TlsSink sink;
   return sink;
}

double
ThreadCpuSeconds()
{
   timespec ts;
   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
   return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const std::vector<char> &
Payload()
{
   static const std::vector<char> payload(kWriteSize, 'x');
   return payload;
}

/* The reference: OpenSSL's own client on a plain socket BIO. */
class OpenSSLClient {
public:
   OpenSSLClient() : mServer(Sink().ServeOne())
   {
      mFd = ConnectTo(Sink().Port());
      mCtx = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_max_proto_version(mCtx, TLS1_2_VERSION);
      mSsl = SSL_new(mCtx);
      SSL_set_fd(mSsl, mFd);
      mConnected = SSL_connect(mSsl) == 1;
   }
   ~OpenSSLClient()
   {
      SSL_free(mSsl);
      SSL_CTX_free(mCtx);
      shutdown(mFd, SHUT_RDWR);
      close(mFd);
      mServer.join();
   }
   bool Connected() const { return mConnected; }
   void SendBlock()
   {
      for (size_t sent = 0; sent < kBlockSize; sent += kWriteSize) {
         SSL_write(mSsl, Payload().data(), static_cast<int>(kWriteSize));
      }
      char ack;
      SSL_read(mSsl, &ack, 1);
   }

private:
   std::thread mServer;
   int mFd = -1;
   SSL_CTX *mCtx = nullptr;
   SSL *mSsl = nullptr;
   bool mConnected = false;
};

/*
 * The layer's initialisation, with the machine-wide data directory (which it fixes the server
 * certificate paths in) moved to a temporary directory instead of the system's.
 */
char benchAppData[] = "/tmp/gza-bench-ssl-XXXXXX";

void
RemoveBenchAppData()
{
   std::error_code ignored;
   std::filesystem::remove_all(benchAppData, ignored);
}

void
InitTls()
{
   if (getenv("GZA_COMMON_APPDATA") == nullptr && mkdtemp(benchAppData) != nullptr) {
      setenv("GZA_COMMON_APPDATA", benchAppData, 1);
      std::atexit(RemoveBenchAppData);
   }
   SSL_InitLibrary(nullptr, nullptr, nullptr);
}

/* The SSL socket, pinned to the sink's thumbprint. */
class SSLSockClient {
public:
   SSLSockClient() : mServer(Sink().ServeOne())
   {
      InitTls();
      mSock = SSLSock_New(ConnectTo(Sink().Port()), true);
      SSLVerifyParam record;
      memset(&record, 0, sizeof record);
      snprintf(record.expectedThumbprint, sizeof record.expectedThumbprint, "%s",
               Sink().Thumbprint().c_str());
      mConnected = SSL_ConnectAndVerify(mSock, &record);
   }
   ~SSLSockClient()
   {
      shutdown(mSock->fd, SHUT_RDWR);
      SSLSock_Close(mSock);
      mServer.join();
   }
   bool Connected() const { return mConnected; }
   void SendBlock()
   {
      for (size_t sent = 0; sent < kBlockSize; sent += kWriteSize) {
         SSLSock_Write(mSock, Payload().data(), static_cast<uint32_t>(kWriteSize));
      }
      char ack;
      SSLSock_Read(mSock, &ack, 1);
   }

private:
   std::thread mServer;
   SSLSock *mSock = nullptr;
   bool mConnected = false;
};

template <typename Client>
void
BM_Transfer(benchmark::State &state)
{
   Client client;
   if (!client.Connected()) {
      state.SkipWithError("handshake failed");
      return;
   }
   for (auto _ : state) {
      client.SendBlock();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockSize));
}

/*
 * Both clients in turn within every iteration, so that both see the same load on the machine;
 * the ratios compare their summed times.
 */
void
BM_SSLSockVsOpenSSL(benchmark::State &state)
{
   OpenSSLClient reference;
   SSLSockClient ours;
   if (!reference.Connected() || !ours.Connected()) {
      state.SkipWithError("handshake failed");
      return;
   }
   double referenceWall = 0;
   double referenceCpu = 0;
   double oursWall = 0;
   double oursCpu = 0;
   for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      double c0 = ThreadCpuSeconds();
      reference.SendBlock();
      auto t1 = std::chrono::steady_clock::now();
      double c1 = ThreadCpuSeconds();
      ours.SendBlock();
      auto t2 = std::chrono::steady_clock::now();
      double c2 = ThreadCpuSeconds();
      referenceWall += std::chrono::duration<double>(t1 - t0).count();
      oursWall += std::chrono::duration<double>(t2 - t1).count();
      referenceCpu += c1 - c0;
      oursCpu += c2 - c1;
   }
   state.SetBytesProcessed(static_cast<int64_t>(2 * state.iterations() * kBlockSize));
   state.counters["ratio_vs_openssl"] = referenceWall / oursWall;
   state.counters["cpu_ratio_vs_openssl"] = referenceCpu / oursCpu;
}

} // namespace

BENCHMARK_TEMPLATE(BM_Transfer, OpenSSLClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Transfer, SSLSockClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SSLSockVsOpenSSL)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
