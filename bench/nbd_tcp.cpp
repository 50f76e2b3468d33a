/*
 * 64 MiB of sequential 1 MiB NBD_ClientRead and NBD_ClientWrite calls over TCP against a
 * loopback server thread of this program that speaks the NBD wire (an in-memory disk), against
 * a plain socket loop on its own connection to the same server that sends the same requests
 * (10240-byte chunks, writes 20 deep) and reads the same replies. "ratio_vs_plain_socket" is
 * the client's rate over the loop's, fastest of alternating rounds.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nbdclient/nbdClientFS.h"

namespace {

// Measures an NBD client's sequential throughput over loopback TCP and compares it with a minimal
// socket loop. Run starts a server thread once per process, opens the client first and the plain
// loop second, and passes 1 MiB calls from either side to the same timing function. Each
// connection gets its own server thread, and these threads share the in-memory disk and outlive
// the benchmark that started them. Writes are acknowledged later than they are sent, so a write
// pass ends by collecting what is outstanding before its time is taken.
constexpr size_t kDiskBytes = 64u << 20;
constexpr size_t kCallBytes = 1u << 20;
// Largest payload of one request. A 1 MiB call becomes 103 requests: 102 full ones and a last one
// of 4096 bytes.
constexpr uint32_t kChunk = 10240;
constexpr int kInFlight = 20;
constexpr int kRounds = 10;

std::vector<uint8_t> gDisk(kDiskBytes, 0x5a);
// Zero until the server listens, then its port in host byte order; StartServer also uses it as the
// sign that it has already run.
int gPort = 0;

// Loops because recv may return fewer bytes than asked for. An error and a closed connection both
// give false, possibly with part of the buffer filled.
bool
RecvAll(int fd, void *buffer, size_t n)
{
   auto *p = static_cast<uint8_t *>(buffer);
   while (n > 0) {
      ssize_t got = recv(fd, p, n, 0);
      if (got <= 0) {
         return false;
      }
      p += got;
      n -= static_cast<size_t>(got);
   }
   return true;
}

bool
SendAll(int fd, const void *buffer, size_t n)
{
   const auto *p = static_cast<const uint8_t *>(buffer);
   while (n > 0) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
      // would end the process.
      ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
      if (sent <= 0) {
         return false;
      }
      p += sent;
      n -= static_cast<size_t>(sent);
   }
   return true;
}

// Copies the bytes out because a field inside a byte buffer need not be aligned. The value is in
// host order, which suits both ends since they run in one process.
uint32_t
U32(const uint8_t *at)
{
   uint32_t v;
   memcpy(&v, at, 4);
   return v;
}

uint64_t
U64(const uint8_t *at)
{
   uint64_t v;
   memcpy(&v, at, 8);
   return v;
}

/* One connection: the open, then reads and writes on the in-memory disk. */
void
Serve(int fd)
{
   // The open message is read in full to keep the stream aligned, but its contents are not looked
   // at.
   uint8_t open[280];
   if (RecvAll(fd, open, sizeof open)) {
      uint8_t reply[80] = {};
      uint64_t capacity = kDiskBytes;
      // The one field filled in the open reply: the disk's size in bytes, at offset 24.
      memcpy(reply + 24, &capacity, 8);
      SendAll(fd, reply, sizeof reply);
      std::vector<uint8_t> out(24 + kChunk);
      uint8_t request[40];
      while (RecvAll(fd, request, sizeof request)) {
         uint64_t offset = U64(request + 24);
         // The cap keeps a read reply within the out buffer, which has room for a 24-byte header
         // and one chunk.
         uint32_t count = std::min(U32(request + 32), kChunk);
         if (offset + count > kDiskBytes) {
            break;
         }
         memset(out.data(), 0, 24);
         // Type 3 is a write, whose payload follows the request and goes straight into the disk
         // before the reply is sent. Any other type is served as a read.
         if (U32(request) == 3) {
            if (!RecvAll(fd, gDisk.data() + offset, count) || !SendAll(fd, out.data(), 24)) {
               break;
            }
         } else {
            // The reply header tells the reader how many data bytes follow; a write's reply leaves
            // this field zero.
            memcpy(out.data() + 16, &count, 4);
            memcpy(out.data() + 24, gDisk.data() + offset, count);
            if (!SendAll(fd, out.data(), 24 + count)) {
               break;
            }
         }
      }
   }
   close(fd);
}

void
StartServer()
{
   if (gPort != 0) {
      return;
   }
   int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof addr;
   auto *sa = reinterpret_cast<sockaddr *>(&addr);
   // The address still has port 0, so the kernel picks a free one and getsockname reads it back.
   if (bind(listener, sa, len) != 0 || listen(listener, 4) != 0 ||
       getsockname(listener, sa, &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
   }
   gPort = ntohs(addr.sin_port);
   std::thread([listener] {
      for (;;) {
         int fd = accept(listener, nullptr, nullptr);
         if (fd < 0) {
            return;
         }
         int one = 1;
         // Without this, Nagle's algorithm could hold back the small replies and the benchmark
         // would measure that delay.
         setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
         // A thread per connection lets the client and the plain loop stay open side by side.
         std::thread(Serve, fd).detach();
      }
   }).detach();
}

/* The reference: the same requests and replies over a plain socket. */
class PlainLoop {
public:
   // Needs StartServer to have set gPort. Throws if the connection or the open exchange fails.
   PlainLoop()
   {
      mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(gPort));
      int one = 1;
      setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      uint8_t open[280] = {};
      uint8_t reply[80];
      // The message's length, low byte first: 280 is 0x118, so the bytes are 0x18 and 0x01.
      open[12] = 280 & 0xFF;
      open[13] = 280 >> 8;
      memcpy(open + 24, "disk", 5);
      if (connect(mFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
          !SendAll(mFd, open, sizeof open) || !RecvAll(mFd, reply, sizeof reply)) {
         throw std::runtime_error("plain loop cannot open");
      }
   }
   ~PlainLoop() { close(mFd); }

   // Sends one request and waits for its data before the next, so reads are never pipelined. No
   // write replies may be outstanding here, as they would be taken for the read's reply; call
   // Finish first.
   void Read(uint64_t offset, uint8_t *buffer, size_t n)
   {
      while (n > 0) {
         uint32_t count = static_cast<uint32_t>(std::min<size_t>(n, kChunk));
         uint8_t request[40] = {2};
         request[12] = 40;
         memcpy(request + 24, &offset, 8);
         memcpy(request + 32, &count, 4);
         uint8_t reply[24];
         if (!SendAll(mFd, request, sizeof request) || !RecvAll(mFd, reply, sizeof reply) ||
             !RecvAll(mFd, buffer, U32(reply + 16))) {
            throw std::runtime_error("plain read failed");
         }
         offset += count;
         buffer += count;
         n -= count;
      }
   }

   // May return with replies still unread, and the count carries over into the next call. From
   // zero, a 1 MiB call sends 103 chunks, drains after every 20 and leaves 3 outstanding. The
   // caller ends a series of writes with Finish.
   void Write(uint64_t offset, const uint8_t *buffer, size_t n)
   {
      std::vector<uint8_t> message(40 + kChunk);
      while (n > 0) {
         uint32_t count = static_cast<uint32_t>(std::min<size_t>(n, kChunk));
         memset(message.data(), 0, 40);
         message[0] = 3;
         message[12] = 40;
         memcpy(message.data() + 24, &offset, 8);
         memcpy(message.data() + 32, &count, 4);
         // Header and payload share one buffer so that they go out in a single send.
         memcpy(message.data() + 40, buffer, count);
         if (!SendAll(mFd, message.data(), 40 + count)) {
            throw std::runtime_error("plain write failed");
         }
         // A full window is drained completely, not by one reply, so the depth falls from 20 to 0
         // and builds up again.
         if (++mOutstanding == kInFlight) {
            Finish();
         }
         offset += count;
         buffer += count;
         n -= count;
      }
   }

   /* Reads the replies of the writes still outstanding. */
   void Finish()
   {
      // Replies are counted off, not examined; a full 64 MiB pass of 6592 writes leaves 12 for the
      // last call.
      for (; mOutstanding > 0; --mOutstanding) {
         uint8_t reply[24];
         if (!RecvAll(mFd, reply, sizeof reply)) {
            throw std::runtime_error("plain write reply failed");
         }
      }
   }

private:
   int mFd = -1;
   int mOutstanding = 0;
};

/* 64 MiB of 1 MiB calls; seconds. */
template <typename Call>
double
Pass(Call call)
{
   auto start = std::chrono::steady_clock::now();
   for (size_t offset = 0; offset < kDiskBytes; offset += kCallBytes) {
      call(offset);
   }
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void
Run(benchmark::State &state, bool isRead)
{
   StartServer();
   std::string name = "disk@127.0.0.1:" + std::to_string(gPort);
   NBD_Context *ctx = nullptr;
   NbdDiskInfo info;
   uint32_t err = 0;
   if (NBD_ClientOpen(name.c_str(), 0, 0, &ctx, &info, &err) != NBD_ERR_SUCCESS) {
      state.SkipWithError("open failed");
      return;
   }
   PlainLoop plain;
   std::vector<uint8_t> buffer(kCallBytes, 0xa5);
   auto own = [&](size_t offset) {
      struct iovec entry = {buffer.data(), buffer.size()};
      // The client addresses 512-byte sectors: the call at byte 1048576 starts at sector 2048.
      NBDErrorCode code = isRead ? NBD_ClientRead(ctx, offset / 512, 1, &entry, &err)
                                 : NBD_ClientWrite(ctx, offset / 512, 1, &entry, &err);
      bool last = offset + kCallBytes == kDiskBytes;
      // The sync falls inside the timed pass, matching the Finish that ends the plain loop's
      // writes.
      if (code == NBD_ERR_SUCCESS && !isRead && last) {
         code = NBD_ClientSync(ctx, &err, nullptr, nullptr);
      }
      if (code != NBD_ERR_SUCCESS) {
         throw std::runtime_error("client call failed");
      }
   };
   auto reference = [&](size_t offset) {
      if (isRead) {
         plain.Read(offset, buffer.data(), buffer.size());
      } else {
         plain.Write(offset, buffer.data(), buffer.size());
         if (offset + kCallBytes == kDiskBytes) {
            plain.Finish();
         }
      }
   };
   for (auto _ : state) {
      Pass(own);
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskBytes));

   // Starting values in seconds, far above what a pass takes, so the first round replaces them.
   double bestOwn = 1e9, bestReference = 1e9;
   for (int round = 0; round < kRounds; round++) {
      // The order swaps each round, so both sides go first five times and a drift in machine speed
      // does not favour one of them.
      if (round % 2 == 0) {
         bestReference = std::min(bestReference, Pass(reference));
      }
      bestOwn = std::min(bestOwn, Pass(own));
      if (round % 2 == 1) {
         bestReference = std::min(bestReference, Pass(reference));
      }
   }
   // Both sides move the same bytes, so the inverse ratio of times is the ratio of rates: 0.050 s
   // for the loop against 0.040 s for the client gives 1.25.
   state.counters["ratio_vs_plain_socket"] = bestReference / bestOwn;
   NBD_ClientClose(ctx, &err);
}

void
BM_NbdRead(benchmark::State &state)
{
   Run(state, true);
}

void
BM_NbdWrite(benchmark::State &state)
{
   Run(state, false);
}

} // namespace

// Three fixed iterations are enough for the reported time, since the ratio comes from the separate
// rounds in Run.
BENCHMARK(BM_NbdRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NbdWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
