/*
 * AIO reads and writes of a TLS client session with 1, 8 and 32 in flight against the
 * in-process C++ AIO server, which serves a raw file in /dev/shm through the raw back-end;
 * against a plain OpenSSL SSL_write/SSL_read copy of the same bytes on a second connection,
 * whose server side reads and writes the same file. Both servers use the library's configured
 * TLS context with the same certificate, and the raw client offers only the protocol and
 * cipher that the AIO connection negotiated, so both run the same.
 *
 * Each iteration is one pair: a batch of 32 transfers of the size both ways, timed apart, the
 * side that goes first swapping with every pair; the reported time is the AIO batch's.
 * "ratio_vs_raw_tls" is the median over the pairs (at least BenchPaired::kMinPairs) of the AIO
 * rate over the raw rate. "aio_switches_per_transfer" and "raw_switches_per_transfer" are the
 * voluntary context switches of the whole process (client, server and their threads) per
 * transfer of each side. "client_quota_peak_bytes" and "server_quota_peak_bytes" are the two sessions' NFC
 * memory quota peaks.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchTls.h"
#include "bench/pairedRatio.h"
#include "file/fileIO.h"
#include "nfclib/nfcAio.h"
#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcNetTcp.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"
#include "ssl/ssl.h"
#include "ssl/sslServerCerts.h"
#include "ssl/sslSock.h"
#include "tools/hostsim/aio/aioServer.h"
#include "tools/testsupport/slots.h"

namespace {

constexpr int kBatch = 32;
constexpr uint64_t kFileBytes = 64u << 20;
char gAppData[] = "/tmp/gza-bench-nfcaio-XXXXXX";
char gRoot[] = "/dev/shm/gza-bench-nfcaio-XXXXXX";
std::string gThumbprint;
std::unique_ptr<HostSim::AioServer> gServer;
int gFileFd = -1; /* the served file, for the raw copy's server side */

void
RemoveAll(const char *path)
{
   std::error_code ignored;
   std::filesystem::remove_all(path, ignored);
}

void
Init()
{
   if (gServer != nullptr) {
      return;
   }
   if (mkdtemp(gAppData) == nullptr || mkdtemp(gRoot) == nullptr) {
      throw std::runtime_error("cannot make the benchmark's directories");
   }
   setenv("GZA_COMMON_APPDATA", gAppData, 1);
   std::atexit([] {
      gServer.reset();
      RemoveAll(gAppData);
      RemoveAll(gRoot);
   });
   /* The server certificate where every server session of the library looks for it. */
   std::string dir = std::string(gAppData) + "/Tarnex";
   mkdir(dir.c_str(), 0700);
   dir += "/SSL";
   mkdir(dir.c_str(), 0700);
   BenchTls::SelfSigned made = BenchTls::MakeSelfSigned("bench");
   gThumbprint = made.sha1Thumbprint;
   FILE *certFile = fopen((dir + "/rui.crt").c_str(), "w");
   FILE *keyFile = fopen((dir + "/rui.key").c_str(), "w");
   if (certFile == nullptr || keyFile == nullptr || PEM_write_X509(certFile, made.cert) != 1 ||
       PEM_write_PrivateKey(keyFile, made.key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      throw std::runtime_error("cannot write the server certificate");
   }
   fclose(certFile);
   fclose(keyFile);
   X509_free(made.cert);
   EVP_PKEY_free(made.key);

   SSL_InitLibrary(nullptr, nullptr, nullptr);
   Nfc_InitLibrary(256u << 20, 256u << 20);
   std::string path = std::string(gRoot) + "/data.bin";
   gFileFd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
   if (gFileFd < 0 || ftruncate(gFileFd, static_cast<off_t>(kFileBytes)) != 0) {
      throw std::runtime_error("cannot make the served file");
   }
   HostSim::AioServerOptions options;
   options.root = gRoot;
   options.workers = 2;
   gServer = std::make_unique<HostSim::AioServer>(options);
}

/* The raw copy's server side: u32 is-write, u32 length, u32 count, u64 offset; then count
 * transfers of length bytes to or from the file, a write batch answered with one byte. */
void
ServeRaw(SSL *ssl)
{
   std::vector<uint8_t> data;
   uint8_t request[20];
   while (BenchTls::ReadAll(ssl, request, sizeof request)) {
      uint32_t isWrite = NfcAioGet32(request, 0);
      uint32_t length = NfcAioGet32(request, 4);
      uint32_t count = NfcAioGet32(request, 8);
      uint64_t offset = NfcAioGet64(request, 12);
      data.resize(length);
      for (uint32_t i = 0; i < count; i++) {
         off_t at = static_cast<off_t>(offset + uint64_t{length} * i);
         bool ok = isWrite != 0
                      ? BenchTls::ReadAll(ssl, data.data(), length) &&
                           pwrite(gFileFd, data.data(), length, at) == ssize_t(length)
                      : pread(gFileFd, data.data(), length, at) == ssize_t(length) &&
                           BenchTls::WriteAll(ssl, data.data(), length);
         if (!ok) {
            return;
         }
      }
      if (isWrite != 0 && !BenchTls::WriteAll(ssl, "k", 1)) {
         return;
      }
   }
}

/*
 * Voluntary context switches of every thread of the process so far: its waits, one for each
 * wake-up. Involuntary ones count what other jobs on the machine take and are left out.
 */
long
ContextSwitches()
{
   rusage usage{};
   (void)getrusage(RUSAGE_SELF, &usage);
   return usage.ru_nvcsw;
}

void
Done(uint32_t result, void *arg, void *)
{
   static_cast<GzaTest::Slots *>(arg)->Give(result == NFC_SUCCESS);
}

/* One batch of AIO transfers with inFlight at most in flight; false on a failure. */
bool
AioBatch(NfcAioFile *file, bool isWrite, uint32_t length, int inFlight, uint64_t offset,
         std::vector<uint8_t> *buffers)
{
   GzaTest::Slots slots(inFlight);
   for (int i = 0; i < kBatch; i++) {
      slots.Take();
      uint8_t *buffer = buffers->data() + size_t{length} * (i % inFlight);
      if (NfcAio_AIO(file, isWrite ? 0 : NFC_AIO_IO_READ, 0, offset + uint64_t{length} * i,
                     length, buffer, nullptr, nullptr, Done, &slots, nullptr,
                     nullptr) != NFC_ASYNC) {
         slots.Give(false);
      }
   }
   for (int i = 0; i < inFlight; i++) {
      slots.Take();
   }
   return !slots.Failed();
}

bool
RawBatch(SSL *ssl, bool isWrite, uint32_t length, uint64_t offset, std::vector<uint8_t> *data)
{
   uint8_t request[20];
   NfcAioPut32(request, 0, isWrite ? 1 : 0);
   NfcAioPut32(request, 4, length);
   NfcAioPut32(request, 8, kBatch);
   NfcAioPut64(request, 12, offset);
   if (!BenchTls::WriteAll(ssl, request, sizeof request)) {
      return false;
   }
   for (int i = 0; i < kBatch; i++) {
      bool ok = isWrite ? BenchTls::WriteAll(ssl, data->data(), length)
                        : BenchTls::ReadAll(ssl, data->data(), length);
      if (!ok) {
         return false;
      }
   }
   char ack = 0;
   return !isWrite || BenchTls::ReadAll(ssl, &ack, 1);
}

void
BM_NfcAioVsRawTls(benchmark::State &state)
{
   Init();
   const bool isWrite = state.range(0) != 0;
   const auto length = static_cast<uint32_t>(state.range(1));
   const int inFlight = static_cast<int>(state.range(2));

   NfcSession *session = HostSim::ConnectAioClient(gServer->Port(), true, gThumbprint);
   /* 256 KiB chunks, and enough buffers on the server for 64 of them in flight. */
   NfcAioSessionParams params{0, 256u << 10, 64, 0};
   NfcAioFile *file = nullptr;
   if (session != nullptr && NfcAio_OpenSession(session, &params) == NFC_SUCCESS) {
      file = HostSim::OpenRawFile(session, "data.bin", FILEIO_ACTION_OPEN);
   }
   SSL *aioSsl = session != nullptr && session->net != nullptr && session->net->sock != nullptr
                    ? session->net->sock->ssl
                    : nullptr;

   /* The raw copy: the same server context and certificate, the AIO connection's cipher. */
   int rawFds[2];
   BenchTls::SocketPair(rawFds);
   SSL_CTX *serverCtx = SSL_NewConfiguredCtx();
   bool ready = file != nullptr && aioSsl != nullptr && SSL_LoadServerCertsIntoCtx(serverCtx);
   std::thread rawPeer([&] {
      SSL *ssl = SSL_new(serverCtx);
      SSL_set_fd(ssl, rawFds[1]);
      SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
      if (SSL_accept(ssl) == 1) {
         ServeRaw(ssl);
      }
      SSL_free(ssl);
      close(rawFds[1]);
   });
   SSL_CTX *clientCtx = SSL_CTX_new(TLS_client_method());
   if (aioSsl != nullptr) {
      SSL_CTX_set_min_proto_version(clientCtx, SSL_version(aioSsl));
      SSL_CTX_set_max_proto_version(clientCtx, SSL_version(aioSsl));
      SSL_CTX_set_cipher_list(clientCtx, SSL_get_cipher_name(aioSsl));
      SSL_CTX_set_ciphersuites(clientCtx, SSL_get_cipher_name(aioSsl));
   }
   SSL *raw = SSL_new(clientCtx);
   SSL_set_fd(raw, rawFds[0]);
   SSL_set_mode(raw, SSL_MODE_AUTO_RETRY);
   ready = ready && SSL_connect(raw) == 1 &&
           std::string(SSL_get_cipher_name(raw)) == SSL_get_cipher_name(aioSsl) &&
           SSL_version(raw) == SSL_version(aioSsl);
   if (!ready) {
      state.SkipWithError("set-up failed");
   }

   std::vector<uint8_t> buffers(size_t{length} * inFlight, 0x5a);
   uint64_t offset = 0;
   const uint64_t batchBytes = uint64_t{length} * kBatch;
   /* One side's batch: its seconds and the process's context switches, or false on a failure. */
   struct Side {
      double seconds = 0;
      long switches = 0;
   };
   Side aioTotal;
   Side rawTotal;
   auto runSide = [&](bool aio, Side *side) {
      long before = ContextSwitches();
      auto t0 = std::chrono::steady_clock::now();
      bool ok = aio ? AioBatch(file, isWrite, length, inFlight, offset, &buffers)
                    : RawBatch(raw, isWrite, length, offset, &buffers);
      side->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      side->switches = ContextSwitches() - before;
      if (!ok) {
         state.SkipWithError(aio ? "AIO transfer failed" : "raw TLS copy failed");
      }
      return ok;
   };
   std::vector<double> ratios;
   /* One pair, the AIO side first on even pairs; false on a failure. */
   auto runPair = [&](Side *aio) {
      Side other;
      bool aioFirst = ratios.size() % 2 == 0;
      bool ok = aioFirst ? runSide(true, aio) && runSide(false, &other)
                         : runSide(false, &other) && runSide(true, aio);
      if (ok) {
         ratios.push_back(other.seconds / aio->seconds);
         aioTotal.switches += aio->switches;
         rawTotal.switches += other.switches;
         offset = (offset + batchBytes) % kFileBytes;
      }
      return ok;
   };
   while (ready && state.KeepRunningBatch(1)) {
      Side aio;
      if (!runPair(&aio)) {
         break;
      }
      state.SetIterationTime(aio.seconds);
   }
   /* Pairs beyond the timed iterations, so that the median has enough of them. */
   while (ready && !ratios.empty() && ratios.size() < static_cast<size_t>(BenchPaired::kMinPairs)) {
      Side aio;
      if (!runPair(&aio)) {
         break;
      }
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batchBytes));
   if (!ratios.empty()) {
      const double transfers = static_cast<double>(ratios.size()) * kBatch;
      state.counters["ratio_vs_raw_tls"] = BenchPaired::Median(ratios);
      state.counters["aio_switches_per_transfer"] = aioTotal.switches / transfers;
      state.counters["raw_switches_per_transfer"] = rawTotal.switches / transfers;
   }
   if (session != nullptr) {
      state.counters["client_quota_peak_bytes"] =
         static_cast<double>(session->peakBytes.load());
   }

   SSL_shutdown(raw);
   SSL_free(raw);
   SSL_CTX_free(clientCtx);
   shutdown(rawFds[0], SHUT_RDWR);
   close(rawFds[0]);
   rawPeer.join();
   SSL_FreeCtx(serverCtx);
   size_t before = gServer->WaitForSessions(0, std::chrono::milliseconds(0)).size();
   if (session != nullptr) {
      (void)NfcAio_CloseSession(session);
      Nfc_CloseSession(session);
      std::vector<HostSim::AioSessionReport> reports =
         gServer->WaitForSessions(before + 1, std::chrono::seconds(30));
      if (reports.size() > before) {
         state.counters["server_quota_peak_bytes"] =
            static_cast<double>(reports.back().peakBytes);
      }
   }
}

BENCHMARK(BM_NfcAioVsRawTls)
   ->ArgNames({"write", "bytes", "inflight"})
   ->ArgsProduct({{0, 1}, {64 << 10, 1 << 20}, {1, 8, 32}})
   ->UseManualTime()
   ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
