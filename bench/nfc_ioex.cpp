/*
 * NFC_FSSRVR_IO_EX reads and writes (no compression) of a TLS client session, peer pinned by
 * its SHA-1 thumbprint, against a plain OpenSSL SSL_read/SSL_write copy of the same bytes. Both
 * run on loopback against in-process responders sharing one server context, so both negotiate
 * the same protocol and cipher. Each iteration does one IO_EX and one raw copy of the same size, timed
 * apart; the reported time is the IO_EX's, and "ratio_vs_raw_tls" is the IO_EX rate over the
 * raw rate.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchTls.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcMsg.h"
#include "nfclib/nfcNetSession.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"
#include "ssl/ssl.h"
#include "ssl/sslVerify.h"
#include "tools/hostsim/aio/aioServer.h"

namespace {

// 1 GiB. Both request sizes divide it evenly, so the wrapping offset in the benchmark loop never
// yields a request that runs past the end.
constexpr uint64_t kDiskBytes = 1u << 30;
// A writable array because mkdtemp replaces the X's in place; the exit handler later reads the
// finished name from here.
char gAppData[] = "/tmp/gza-bench-nfcioex-XXXXXX";
SSL_CTX *gServerCtx = nullptr;
std::string gThumbprint;

// Runs its body once per process: the benchmark function is entered again for each argument pair,
// and a non-null gServerCtx marks the work as done.
void
Init()
{
   if (gServerCtx != nullptr) {
      return;
   }
   // A directory the caller has already chosen is left alone and not removed at exit. The
   // error_code overload keeps a failed removal from throwing inside the exit handler.
   if (getenv("GZA_COMMON_APPDATA") == nullptr && mkdtemp(gAppData) != nullptr) {
      setenv("GZA_COMMON_APPDATA", gAppData, 1);
      std::atexit([] {
         std::error_code ignored;
         std::filesystem::remove_all(gAppData, ignored);
      });
   }
   SSL_InitLibrary(nullptr, nullptr, nullptr);
   Nfc_InitLibrary(256u << 20, 256u << 20);

   BenchTls::SelfSigned made = BenchTls::MakeSelfSigned("bench");
   gThumbprint = made.sha1Thumbprint;
   X509 *cert = made.cert;
   EVP_PKEY *key = made.key;

   /* One protocol and cipher, so that both clients negotiate the same. */
   gServerCtx = SSL_CTX_new(TLS_server_method());
   // The cap matters because SSL_CTX_set_cipher_list does not govern TLS 1.3 suites, so without it
   // the next line would not fix the cipher. That suite signs with ECDSA and therefore needs a
   // certificate with an EC key.
   SSL_CTX_set_max_proto_version(gServerCtx, TLS1_2_VERSION);
   SSL_CTX_set_cipher_list(gServerCtx, "ECDHE-ECDSA-AES128-GCM-SHA256");
   SSL_CTX_use_certificate(gServerCtx, cert);
   SSL_CTX_use_PrivateKey(gServerCtx, key);
   // The context holds its own references to both, so the local ones are dropped here.
   X509_free(cert);
   EVP_PKEY_free(key);
}

using BenchTls::ReadAll;
using BenchTls::SocketPair;
using BenchTls::WriteAll;

/* Accepts TLS on fd and runs serve(ssl) until it returns. */
std::thread
ServeTls(int fd, void (*serve)(SSL *))
{
   // The thread owns fd and captures by value, since ServeTls returns before it finishes.
   // SSL_set_fd leaves the descriptor open on SSL_free, hence the separate close, which also runs
   // after a failed handshake so that the client sees the connection end.
   return std::thread([fd, serve] {
      SSL *ssl = SSL_new(gServerCtx);
      SSL_set_fd(ssl, fd);
      SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
      if (SSL_accept(ssl) == 1) {
         serve(ssl);
      }
      SSL_free(ssl);
      close(fd);
   });
}

/* The NFC responder: set-up messages, one disk open, IO_EX reads and writes. */
void
ServeNfc(SSL *ssl)
{
   // Shared by all messages: resizing to the same length costs nothing, so a run of equal requests
   // does not allocate.
   std::vector<uint8_t> data;
   NfcMsg msg;
   NfcMsg reply;
   while (ReadAll(ssl, msg.bytes, NFC_MSG_SIZE)) {
      NfcMsgFssrvrOpen open{};
      NfcMsgIoEx io{};
      if (HostSim::BuildSetupReply(&msg, &reply)) {
         if (!WriteAll(ssl, reply.bytes, NFC_MSG_SIZE)) {
            return;
         }
         continue;
      }
      switch (NfcMsg_GetType(&msg)) {
      // Gets no reply, but its payload has to be drained or the next ReadAll would start in the
      // middle of it.
      case NFC_CONNECTION_DATA:
         data.resize(HostSim::ConnectionDataBytes(&msg));
         if (!ReadAll(ssl, data.data(), data.size())) {
            return;
         }
         continue;
      case NFC_FSSRVR_OPEN: {
         NfcMsg_ParseFssrvrOpen(&msg, &open);
         // The name is read to keep the stream in step and then ignored; whatever is opened has
         // the same geometry.
         data.resize(open.nameLength);
         if (!ReadAll(ssl, data.data(), data.size())) {
            return;
         }
         NfcMsgDiskGeo geo{kDiskBytes / 512, 0, 0, 255, 63};
         // Rounds down: 2097152 sectors / 16065 = 130 cylinders.
         geo.cylinders = static_cast<uint32_t>(geo.capacity / (255 * 63));
         NfcMsg_BuildDiskGeo(&reply, &geo);
         break;
      }
      case NFC_FSSRVR_IO_EX:
         NfcMsg_ParseIoEx(&msg, &io);
         data.resize(io.wireLength);
         NfcInitMsg(&reply, NFC_FSSRVR_IO_EX);
         // A write's payload is consumed before the common reply at the bottom of the loop
         // acknowledges it.
         if (io.isWrite) {
            if (!ReadAll(ssl, data.data(), data.size())) {
               return;
            }
         } else {
            // A read's reply and its header go out together, followed by the payload, which is
            // whatever the buffer holds because no disk contents are kept. The continue avoids
            // sending the reply a second time.
            uint8_t head[NFC_MSG_SIZE + NFC_IO_READ_HEADER_SIZE];
            NfcIoReadHeader header{0, io.wireLength};
            memcpy(head, reply.bytes, NFC_MSG_SIZE);
            NfcIoReadHeader_Build(head + NFC_MSG_SIZE, &header);
            if (!WriteAll(ssl, head, sizeof head) || !WriteAll(ssl, data.data(), data.size())) {
               return;
            }
            continue;
         }
         break;
      default:
         return; /* NFC_SESSION_COMPLETE or anything unexpected ends the session */
      }
      if (!WriteAll(ssl, reply.bytes, NFC_MSG_SIZE)) {
         return;
      }
   }
}

/* The raw responder: u32 is-write, u32 length; a write's bytes get one byte back. */
void
ServeRaw(SSL *ssl)
{
   std::vector<uint8_t> data;
   uint32_t request[2];
   // The two words travel in host byte order, which works because both ends live in one process.
   while (ReadAll(ssl, request, sizeof request)) {
      data.resize(request[1]);
      // The one-byte answer makes a timed raw write last until the server has taken all the bytes,
      // as the IO_EX reply does for the other side.
      bool ok = request[0] != 0 ? ReadAll(ssl, data.data(), data.size()) && WriteAll(ssl, "k", 1)
                                : WriteAll(ssl, data.data(), data.size());
      if (!ok) {
         return;
      }
   }
}

void
BM_NfcIoExVsRawTls(benchmark::State &state)
{
   Init();
   const bool isWrite = state.range(0) != 0;
   const auto length = static_cast<uint32_t>(state.range(1));

   int nfcFds[2];
   int rawFds[2];
   SocketPair(nfcFds);
   SocketPair(rawFds);
   // Both responders must be running before the set-up below, whose handshakes block this thread
   // until the peer answers.
   std::thread nfcPeer = ServeTls(nfcFds[1], ServeNfc);
   std::thread rawPeer = ServeTls(rawFds[1], ServeRaw);

   SSLVerifyParam record = {};
   snprintf(record.expectedThumbprint, sizeof record.expectedThumbprint, "%s",
            gThumbprint.c_str());
   NfcSession *session = nullptr;
   NfcDiskGeometry geometry{};
   uint32_t subError = 0;
   // Each step needs the session state left by the one before, so the chain stops at the first
   // failure.
   bool ready =
      NfcNetMakeSessionFromFd(&session, true, false, nfcFds[0], nullptr, nullptr, nullptr,
                              &record) == NFC_SUCCESS &&
      HostSim::ClientFirstExchange(session, "bench", "ioex") &&
      NfcFssrvr_OpenDisk(session, "bench.img", 0, &geometry, &subError) == NFC_SUCCESS;

   // Sets no version or cipher of its own; the shared server context decides both.
   SSL_CTX *clientCtx = SSL_CTX_new(TLS_client_method());
   SSL *raw = SSL_new(clientCtx);
   SSL_set_fd(raw, rawFds[0]);
   SSL_set_mode(raw, SSL_MODE_AUTO_RETRY);
   ready = ready && SSL_connect(raw) == 1;

   std::vector<uint8_t> buffer(length, 0x5a);
   double nfcSeconds = 0;
   double rawSeconds = 0;
   uint64_t offset = 0;
   // No early return: the loop is skipped, but the clean-up below still has to run so that the
   // threads are joined.
   if (!ready) {
      state.SkipWithError("set-up failed");
   }
   while (ready && state.KeepRunningBatch(1)) {
      auto t0 = std::chrono::steady_clock::now();
      if (NfcFssrvr_IOEx(session, isWrite ? NFC_IO_WRITE : NFC_IO_READ, 0, 0, offset, length,
                         buffer.data(), nullptr, &subError) != NFC_SUCCESS) {
         state.SkipWithError("IO_EX failed");
         break;
      }
      // Ends the IO_EX interval and starts the raw one, so building the small request counts
      // towards the raw side.
      auto t1 = std::chrono::steady_clock::now();
      const uint32_t request[2] = {isWrite ? 1u : 0u, length};
      char ack = 0;
      bool ok = WriteAll(raw, request, sizeof request) &&
                (isWrite ? WriteAll(raw, buffer.data(), length) && ReadAll(raw, &ack, 1)
                         : ReadAll(raw, buffer.data(), length));
      auto t2 = std::chrono::steady_clock::now();
      if (!ok) {
         state.SkipWithError("raw TLS copy failed");
         break;
      }
      double nfc = std::chrono::duration<double>(t1 - t0).count();
      nfcSeconds += nfc;
      rawSeconds += std::chrono::duration<double>(t2 - t1).count();
      state.SetIterationTime(nfc);
      // With 1 MiB requests the offset is back at 0 after 1024 iterations.
      offset = (offset + length) % kDiskBytes;
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
   if (nfcSeconds > 0) {
      // Both sides move the same bytes, so the rate ratio is the inverse time ratio: 80 us raw
      // against 100 us IO_EX gives 0.8.
      state.counters["ratio_vs_raw_tls"] = rawSeconds / nfcSeconds;
   }

   // The client ends are closed before the joins because the responders sit in a blocking read
   // until their connection ends.
   SSL_shutdown(raw);
   SSL_free(raw);
   SSL_CTX_free(clientCtx);
   shutdown(rawFds[0], SHUT_RDWR);
   close(rawFds[0]);
   if (session != nullptr) {
      Nfc_CloseSessionEx(session, false);
   }
   rawPeer.join();
   nfcPeer.join();
}

// Four runs: reads and writes, each with 65536 and 1048576 bytes. Manual time makes the library
// use the IO_EX seconds passed to SetIterationTime, leaving out the raw copy.
BENCHMARK(BM_NfcIoExVsRawTls)
   ->ArgNames({"write", "bytes"})
   ->ArgsProduct({{0, 1}, {64 << 10, 1 << 20}})
   ->UseManualTime()
   ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
