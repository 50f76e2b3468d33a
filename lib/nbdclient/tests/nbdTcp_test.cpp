/*
 * The NBD client over TCP against the test server (tools/hostsim/nbdserver.py): the bytes it
 * sends, the chunking and pipelining of its I/O, and how each failure of the server or the
 * connection ends.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "misc/container/bitvector.h"
#include "nbdclient/nbdClientInt.h"
#include "platform/platformSyscall.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/nbd_server_sim.h"

namespace {

// 1 MiB, which is 2048 sectors of 512 bytes.
constexpr size_t kDiskBytes = 1 << 20;

// The low byte of i * 7 repeats every 256 bytes, so i >> 9 is added to make neighbouring sectors
// differ. With seed 3, sector 0 starts with 3, sector 1 with 4 and sector 16 with 19, which is how
// a reply for the wrong sector shows up.
std::string
Pattern(size_t n, uint8_t seed)
{
   std::string bytes(n, '\0');
   for (size_t i = 0; i < n; i++) {
      bytes[i] = static_cast<char>((i * 7 + seed + (i >> 9)) & 0xFF);
   }
   return bytes;
}

struct Calls {
   std::vector<std::pair<uint32_t, void *>> seen;
   // The data pointer is the Calls object itself and is stored along with the code.
   static bool Record(uint32_t code, void *data)
   {
      auto *calls = static_cast<Calls *>(data);
      calls->seen.emplace_back(code, data);
      return true;
   }
   std::vector<uint32_t> Codes() const
   {
      std::vector<uint32_t> codes;
      for (const auto &c : seen) {
         codes.push_back(c.first);
      }
      return codes;
   }
};

class NbdTcp : public ::testing::Test {
protected:
   // Timeouts, replaced system calls and both recordings outlast a single test, so they are reset
   // here even when an assertion ended the test early. The context is closed first, while its
   // server still runs.
   void TearDown() override
   {
      if (mCtx != nullptr) {
         uint32_t err = 0;
         NBD_ClientClose(mCtx, &err);
      }
      Platform_SyscallLogStop();
      Platform_SyscallRestoreAll();
      NbdSocket_SetTimeoutsForTest(0, 0, 0, 0);
      GzaTest::StopLogRecording();
   }

   /* Starts the server with that script and a patterned disk, and opens it. */
   NBDErrorCode Start(const std::string &script = "{}", const std::string &suffix = "")
   {
      mServer = std::make_unique<GzaTest::NbdServerSim>(script);
      mDisk = Pattern(kDiskBytes, 3);
      mServer->WriteFile("disk", mDisk);
      uint32_t err = 0;
      // mCtx is overwritten, so a test that starts a second server has to close the first context
      // before.
      return NBD_ClientOpen(Name(suffix).c_str(), 0, 0, &mCtx, &mInfo, &err);
   }

   std::string Name(const std::string &suffix = "") const
   {
      return "disk@127.0.0.1:" + std::to_string(mServer->Port()) + suffix;
   }

   NBDErrorCode Read(uint64_t sector, std::string *out, size_t n)
   {
      // The buffer is zeroed at its full length first, so data left from an earlier read can't
      // pass for a new reply.
      out->assign(n, '\0');
      struct iovec entry = {out->data(), n};
      uint32_t err = 0;
      return NBD_ClientRead(mCtx, sector, 1, &entry, &err);
   }

   NBDErrorCode Write(uint64_t sector, const std::string &bytes)
   {
      // An iovec has only a non-const pointer, hence the cast, although a write merely reads from
      // the buffer.
      struct iovec entry = {const_cast<char *>(bytes.data()), bytes.size()};
      uint32_t err = 0;
      return NBD_ClientWrite(mCtx, sector, 1, &entry, &err);
   }

   NBDErrorCode Close()
   {
      uint32_t err = 0;
      NBDErrorCode code = NBD_ClientClose(mCtx, &err);
      // Cleared whatever the result, so that TearDown doesn't close the context again.
      mCtx = nullptr;
      return code;
   }

   std::unique_ptr<GzaTest::NbdServerSim> mServer;
   std::string mDisk;
   NBD_Context *mCtx = nullptr;
   NbdDiskInfo mInfo = {};
};

// Global because the replacement for send is a plain function with no argument for a test's own
// data.
std::vector<uint8_t> gSent;

ssize_t
CapturingSend(int fd, const void *buf, size_t count, int flags)
{
   // Records the bytes offered before the real send runs, which suits requests small enough to go
   // out in one call.
   const auto *bytes = static_cast<const uint8_t *>(buf);
   gSent.insert(gSent.end(), bytes, bytes + count);
   return Platform_SyscallStandard<PlatformSendFn>("send")(fd, buf, count, flags);
}

TEST_F(NbdTcp, OpenSendsItsRequestAndReadsCapacityAndGeometry)
{
   // Drops whatever an earlier test captured. The replacement is installed before Start so that
   // the open request itself is recorded.
   gSent.clear();
   ASSERT_TRUE(Platform_SyscallReplace("send", CapturingSend));
   ASSERT_EQ(Start(R"({"chs": [2, 16, 63]})"), NBD_ERR_SUCCESS);
   // The open request has a fixed size of 280 bytes. Its length stands in bytes 12 and 13, low
   // byte first, so 280 becomes 0x18 and 0x01. The name follows at byte 24 with its terminating
   // zero, and the rest must be zero.
   std::vector<uint8_t> golden(280, 0);
   golden[12] = 280 & 0xFF;
   golden[13] = 280 >> 8;
   memcpy(golden.data() + 24, "disk", 5);
   EXPECT_EQ(gSent, golden);
   EXPECT_EQ(mInfo.capacity, kDiskBytes);
   EXPECT_EQ(mInfo.sectorSize, 512u);
   EXPECT_EQ(mInfo.capacitySectors, kDiskBytes / 512);
   EXPECT_EQ(std::vector<uint32_t>({mInfo.cylinders, mInfo.heads, mInfo.sectors}),
             std::vector<uint32_t>({2, 16, 63}));

   /* A read request: type 2, length 40, the byte offset and the count. */
   gSent.clear();
   std::string data;
   ASSERT_EQ(Read(3, &data, 512), NBD_ERR_SUCCESS);
   // Sector 3 is byte 1536, or 0x600, so of the offset that starts at byte 24 only byte 25 is set,
   // to 6. The count 512 is 0x200, which sets byte 33 to 2.
   std::vector<uint8_t> read(40, 0);
   read[0] = 2;
   read[12] = 40;
   read[25] = (3 * 512) >> 8;
   read[33] = 512 >> 8;
   EXPECT_EQ(gSent, read);
   EXPECT_EQ(data, mDisk.substr(3 * 512, 512));
}

TEST_F(NbdTcp, ReadsGoInChunksOfAtMost10240Bytes)
{
   ASSERT_EQ(Start(), NBD_ERR_SUCCESS);
   std::string data;
   // 25000 bytes from sector 8 split into 10240, 10240 and 4520, at the byte offsets 4096, 14336
   // and 24576. The last chunk is simply what remains and is no multiple of 512.
   ASSERT_EQ(Read(8, &data, 25000), NBD_ERR_SUCCESS);
   EXPECT_EQ(data, mDisk.substr(4096, 25000));
   EXPECT_EQ(mServer->Requests(),
             std::vector<std::string>({"open disk", "read 4096 10240", "read 14336 10240",
                                       "read 24576 4520"}));
}

/* The bytes sent and received so far, and how many had been received when each send began. */
struct Stream {
   size_t sent = 0, received = 0;
   std::vector<std::pair<size_t, size_t>> sendStarts; /* (sent, received) before it */
};
// Shared by the two replacements below, and reset by the test once the disk is open.
Stream gStream;

ssize_t
StreamSend(int fd, const void *buf, size_t count, int flags)
{
   // Both counters are read before the call, so the entry tells what had been received when this
   // send began.
   size_t sent = gStream.sent, received = gStream.received;
   ssize_t n = Platform_SyscallStandard<PlatformSendFn>("send")(fd, buf, count, flags);
   // Only the bytes really accepted count. A failed send leaves no entry, and a partial one moves
   // the position by just its own part.
   if (n > 0) {
      gStream.sendStarts.emplace_back(sent, received);
      gStream.sent += static_cast<size_t>(n);
   }
   return n;
}

ssize_t
StreamRecv(int fd, void *buf, size_t count, int flags)
{
   ssize_t n = Platform_SyscallStandard<PlatformRecvFn>("recv")(fd, buf, count, flags);
   // End of stream and errors add nothing to the count.
   if (n > 0) {
      gStream.received += static_cast<size_t>(n);
   }
   return n;
}

TEST_F(NbdTcp, TwentyWritesGoOutBeforeTheirRepliesAreRead)
{
   ASSERT_EQ(Start(), NBD_ERR_SUCCESS);
   // 21 chunks of the largest size, one more than the client sends before it waits for replies.
   std::string bytes = Pattern(21 * 10240, 9);
   // The reset and the replacements come after the open, so its request and reply aren't counted.
   gStream = Stream();
   ASSERT_TRUE(Platform_SyscallReplace("send", StreamSend));
   ASSERT_TRUE(Platform_SyscallReplace("recv", StreamRecv));
   ASSERT_EQ(Write(0, bytes), NBD_ERR_SUCCESS);
   // The standard calls are back before the checks and the close, so the counters describe the
   // write alone.
   Platform_SyscallRestoreAll();
   // A full write request is a 40-byte header followed by 10240 bytes of data, 10280 in all, so
   // the 21st begins at byte 205600.
   const size_t request = 40 + 10240;
   bool sawTwentyFirst = false;
   // Every send that starts below 205600 must find nothing received yet. The one that starts
   // exactly there must find 480 bytes, which is 20 replies of 24 bytes each. A send that starts
   // later belongs to the rest of the 21st request and isn't checked.
   for (const auto &[sent, received] : gStream.sendStarts) {
      if (sent < 20 * request) {
         EXPECT_EQ(received, 0u) << "a reply was read before the 20th request went out";
      } else if (sent == 20 * request) {
         EXPECT_EQ(received, 20u * 24) << "the 21st request went out before 20 replies";
         sawTwentyFirst = true;
      }
   }
   // Without this the loop could pass without having met the boundary at all.
   EXPECT_TRUE(sawTwentyFirst);
   EXPECT_EQ(gStream.sent, 21 * request);
   EXPECT_EQ(Close(), NBD_ERR_SUCCESS); /* reads the 21st reply */
   EXPECT_EQ(mServer->ReadFile("disk").substr(0, bytes.size()), bytes);
}

TEST_F(NbdTcp, VectorsGoThroughOneBounceBufferWithOrWithoutCallback)
{
   ASSERT_EQ(Start(), NBD_ERR_SUCCESS);
   // Neither 1000 nor 24 is a multiple of the sector size, but together they fill sectors 2 and 3
   // exactly. Only the total length of the vector has to fit.
   std::string a = Pattern(1000, 1), b = Pattern(24, 2), c = Pattern(512, 4);
   struct iovec out[] = {{a.data(), a.size()}, {b.data(), b.size()}};
   // An arbitrary value that no call below may change, checked at the end.
   uint32_t err = 0x77;
   ASSERT_EQ(NBD_ClientWrite(mCtx, 2, 2, out, &err), NBD_ERR_SUCCESS);
   Calls calls;
   struct iovec one[] = {{c.data(), c.size()}};
   // With a callback the return value is NBD_ERR_ASYNC, and the result itself goes to the
   // callback.
   ASSERT_EQ(NBD_ClientWriteAsync(mCtx, 10, 1, one, &err, Calls::Record, &calls), NBD_ERR_ASYNC);

   std::string x(512, '\0'), y(512, '\0'), z(512, '\0');
   struct iovec in[] = {{x.data(), x.size()}, {y.data(), y.size()}, {z.data(), z.size()}};
   ASSERT_EQ(NBD_ClientReadAsync(mCtx, 2, 3, in, &err, Calls::Record, &calls), NBD_ERR_ASYNC);
   // Compared without a wait, since over TCP the data are there when the call returns. The read
   // covers sectors 2 to 4: the first two hold a and b, and the third still has the original bytes
   // from offset 2048.
   EXPECT_EQ(x + y + z, a + b + mDisk.substr(2 * 512 + 1024, 512));
   std::string back(512, '\0');
   struct iovec whole[] = {{back.data(), back.size()}};
   // The asynchronous form without a callback returns the result directly, like the synchronous
   // one.
   ASSERT_EQ(NBD_ClientReadAsync(mCtx, 10, 1, whole, &err, nullptr, nullptr), NBD_ERR_SUCCESS);
   EXPECT_EQ(back, c);
   // One code each for the write and the read that had a callback. The last read had none and adds
   // nothing.
   EXPECT_EQ(calls.Codes(), std::vector<uint32_t>({0, 0}));
   EXPECT_EQ(err, 0x77u); /* the TCP transport never writes a disk-library error */
}

TEST_F(NbdTcp, OpenFailuresEndInTheirCode)
{
   GzaTest::StartLogRecording();
   NBD_Context *ctx = nullptr;
   NbdDiskInfo info;
   uint32_t err = 0;
   EXPECT_EQ(NBD_ClientOpen("disk@127.0.0.1:1", 1, 0, &ctx, &info, &err), NBD_ERR_INVALID_INPUT);
   // Compares the whole log, so it has to come before the other opens can add lines.
   EXPECT_EQ(GzaTest::LoggedLines(),
             std::vector<std::string>{"Do not support NBD readonly flag any more\n"});
   // The top-level domain invalid is reserved and never resolves, so the lookup fails on any
   // network.
   EXPECT_EQ(NBD_ClientOpen("disk@no-such-host.invalid:902", 0, 0, &ctx, &info, &err),
             NBD_ERR_HOSTNAME_LOOKUP);
   // This name lacks the port.
   EXPECT_EQ(NBD_ClientOpen("disk@127.0.0.1", 0, 0, &ctx, &info, &err), NBD_ERR_MALFORMED_NAME);
   EXPECT_EQ(NBD_ClientOpen("authd://disk@127.0.0.1:1", 0, 0, &ctx, &info, &err),
             NBD_ERR_NOT_IMPLEMENTED);

   /* A bound socket that does not listen: its port refuses every connection. */
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   // The port stays 0, so the system picks a free one at bind, and getsockname then tells which.
   struct sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
   socklen_t length = sizeof address;
   getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length);
   std::string closed = "disk@127.0.0.1:" + std::to_string(ntohs(address.sin_port));
   EXPECT_EQ(NBD_ClientOpen(closed.c_str(), 0, 0, &ctx, &info, &err), NBD_ERR_NETWORK_CONNECT);
   // Closed only after the attempt, because until then the bound socket keeps another process from
   // taking the port and accepting the connection.
   close(fd);

   EXPECT_EQ(Start(R"({"open_status": 4})"), NBD_ERR_HANDSHAKE);
   GzaTest::StopLogRecording();
   EXPECT_EQ(GzaTest::LoggedLinesStartingWith("Open failed with return status ").at(0),
             "Open failed with return status 4\n");
   // This server goes on running and has a disk named other but none named missing, so the next
   // open reaches it and fails on the name.
   mServer->WriteFile("other", "");
   ctx = nullptr;
   EXPECT_EQ(NBD_ClientOpen(("missing@127.0.0.1:" + std::to_string(mServer->Port())).c_str(), 0,
                            0, &ctx, &info, &err),
             NBD_ERR_HANDSHAKE);
   EXPECT_EQ(ctx, nullptr);
}

TEST_F(NbdTcp, AFailedWriteReplyFailsTheNextReadAndEveryLaterCall)
{
   // Both rounds expect the same course of errors. It shows in the return values without callbacks
   // and in the recorded codes with them.
   for (bool callbacks : {false, true}) {
      SCOPED_TRACE(callbacks ? "callbacks" : "synchronous");
      ASSERT_EQ(Start(R"({"faults": [{"on": "write", "nth": 1, "kind": "error"}]})"),
                NBD_ERR_SUCCESS);
      std::string bytes(512, 'w'), data(512, '\0');
      struct iovec out = {bytes.data(), bytes.size()}, in = {data.data(), data.size()};
      uint32_t err = 0;
      Calls calls;
      auto read = [&] {
         return callbacks ? NBD_ClientReadAsync(mCtx, 0, 1, &in, &err, Calls::Record, &calls)
                          : NBD_ClientRead(mCtx, 0, 1, &in, &err);
      };
      auto write = [&] {
         return callbacks ? NBD_ClientWriteAsync(mCtx, 0, 1, &out, &err, Calls::Record, &calls)
                          : NBD_ClientWrite(mCtx, 0, 1, &out, &err);
      };
      NBDErrorCode expectedReturn = callbacks ? NBD_ERR_ASYNC : NBD_ERR_SUCCESS;
      EXPECT_EQ(write(), expectedReturn); /* its reply is not read yet */
      // The elements of a braced list are evaluated from left to right, so the two reads and the
      // write run in this order.
      std::vector<uint32_t> results = {read(), read(), write()};
      if (callbacks) {
         EXPECT_EQ(results, std::vector<uint32_t>(3, NBD_ERR_ASYNC));
         // The write reports 0, because its reply is still unread. The first read meets that reply
         // and gets the server's error, 11, and from then on each call gets 17. The return values
         // above are all NBD_ERR_ASYNC and tell nothing of this.
         EXPECT_EQ(calls.Codes(), std::vector<uint32_t>({0, 11, 17, 17}));
      } else {
         EXPECT_EQ(results, std::vector<uint32_t>({11, 17, 17}));
      }
      EXPECT_EQ(NBD_ClientSync(mCtx, &err, nullptr, nullptr), NBD_ERR_WRITE_FAILED);
      EXPECT_EQ(Close(), NBD_ERR_WRITE_FAILED);
   }
}

TEST_F(NbdTcp, AFailedLastWriteSurfacesAtSyncOrElseAtClose)
{
   // The write of 10752 bytes goes out as requests of 10240 and 512 bytes, and the second one is
   // made to fail. Write still returns success, as the failing reply hasn't been read.
   const char *script = R"({"faults": [{"on": "write", "nth": 2, "kind": "error"}]})";
   ASSERT_EQ(Start(script), NBD_ERR_SUCCESS);
   ASSERT_EQ(Write(0, std::string(10240 + 512, 's')), NBD_ERR_SUCCESS);
   uint32_t err = 0;
   // The call that reads the failing reply gets the server's error. The connection then counts as
   // failed, so the close reports NBD_ERR_WRITE_FAILED.
   EXPECT_EQ(NBD_ClientSync(mCtx, &err, nullptr, nullptr), NBD_ERR_DEVICE_SERVER);
   EXPECT_EQ(Close(), NBD_ERR_WRITE_FAILED);

   ASSERT_EQ(Start(script), NBD_ERR_SUCCESS);
   ASSERT_EQ(Write(0, std::string(10240 + 512, 's')), NBD_ERR_SUCCESS);
   // No sync came before, so here the close is the first to read the reply and reports the
   // server's own error.
   EXPECT_EQ(Close(), NBD_ERR_DEVICE_SERVER);

   /* With nothing outstanding a sync succeeds, to the callback when one is given. */
   ASSERT_EQ(Start(), NBD_ERR_SUCCESS);
   Calls calls;
   // The callback has run by the time the call returns, so its code is checked without a wait.
   EXPECT_EQ(NBD_ClientSync(mCtx, &err, Calls::Record, &calls), NBD_ERR_ASYNC);
   EXPECT_EQ(calls.Codes(), std::vector<uint32_t>{0});
   EXPECT_EQ(NBD_ClientWaitAll(mCtx, &err), NBD_ERR_SUCCESS);
}

TEST_F(NbdTcp, ReadRepliesThatCannotBeTrustedEndInTheirCode)
{
   struct Case {
      const char *fault;
      // The result of the read that meets the fault, and of the read after it. The second tells
      // whether the connection could still be used.
      NBDErrorCode first, next;
   };
   // After a plain error or a zero reply the stream is still in step, and the next read succeeds.
   // After a reply with too many bytes or a cut connection the position in the stream is lost, so
   // later reads must fail.
   const Case cases[] = {
      {R"("kind": "error", "code": 7)", NBD_ERR_DEVICE_SERVER, NBD_ERR_SUCCESS},
      {R"("kind": "overlong", "extra": 3)", NBD_ERR_INSUFFICIENT_RESOURCES, NBD_ERR_WRITE_FAILED},
      {R"("kind": "zero")", NBD_ERR_DEVICE_SERVER, NBD_ERR_SUCCESS},
      {R"("kind": "short_close", "bytes": 10)", NBD_ERR_SOCKET_IO, NBD_ERR_SOCKET_IO},
      {R"("kind": "drop")", NBD_ERR_SOCKET_IO, NBD_ERR_SOCKET_IO},
      /* Whether an error reply's announced data follow is not known: nothing is read after. */
      {R"("kind": "error", "length": 4096)", NBD_ERR_DEVICE_SERVER, NBD_ERR_WRITE_FAILED},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.fault);
      // The case's text is put inside the braces of a single fault, which gives for example
      // {"faults": [{"on": "read", "nth": 1, "kind": "zero"}]}.
      ASSERT_EQ(Start(std::string(R"({"faults": [{"on": "read", "nth": 1, )") + c.fault + "}]}"),
                NBD_ERR_SUCCESS);
      std::string data;
      EXPECT_EQ(Read(0, &data, 4096), c.first);
      EXPECT_EQ(Read(0, &data, 4096), c.next);
      // The result differs between cases and isn't compared. The call is needed so that the next
      // Start doesn't overwrite an open context.
      Close();
   }
}

// The read starts at sector 2040, 4096 bytes before the end of the disk, and asks for 8192, so its
// second half lies past the capacity. The refusal also fails the connection, which is why an
// ordinary read of sector 0 fails afterwards.
TEST_F(NbdTcp, AReplyWithDataPastTheCapacityIsRefused)
{
   ASSERT_EQ(Start(), NBD_ERR_SUCCESS);
   std::string data;
   /* The server answers the whole count, padding past the end of its file with zeros. */
   EXPECT_EQ(Read((kDiskBytes - 4096) / 512, &data, 8192), NBD_ERR_INSUFFICIENT_RESOURCES);
   EXPECT_EQ(Read(0, &data, 512), NBD_ERR_WRITE_FAILED);
}

/* Whether the call log since it started holds a socket transfer or wait. */
bool
TouchedTheSocket()
{
   // rfind with position 0 tests whether the entry begins with the name. The space at the end of
   // each name keeps send from matching longer names such as sendto.
   for (const std::string &call : Platform_SyscallLog()) {
      for (const char *name : {"send ", "recv ", "poll "}) {
         if (call.rfind(name, 0) == 0) {
            return true;
         }
      }
   }
   return false;
}

/*
 * A peer that answers late, drips its reply or stalls part-way through it: the exchange ends
 * within its time-out, the connection is failed, and no later call takes what the peer sends
 * afterwards for its own reply (the wire has no handle to tell them apart). Later calls answer
 * at once, without a wait on the socket.
 */
TEST_F(NbdTcp, ALateDrippingOrStalledPeerEndsTheCallWithinItsTimeOut)
{
   constexpr uint32_t kTimeoutMs = 300;
   // Slack for a busy machine: each exchange must end within 2300 ms, although its time-out is 300
   // ms.
   constexpr auto kMargin = std::chrono::milliseconds(2000);
   struct Case {
      const char *fault;
      bool onWrite;
      // The code for every call after the failed one, including the close.
      NBDErrorCode later;
      useconds_t settleUs; /* until the late reply has surely come */
   };
   // The late reply comes after 450 ms, past the 300 ms limit, and the pause of 300 ms after the
   // failed read lets it arrive. The drips pause only 5 or 30 ms, so a limit that started anew
   // with every piece would not end them in time. The stalls stop at 10 bytes, inside the 24-byte
   // reply header, and at 524, after 500 bytes of data.
   const Case cases[] = {
      {R"("on": "read", "kind": "late", "delay_ms": 450)", false, NBD_ERR_SOCKET_IO, 300000},
      {R"("on": "read", "kind": "drip", "interval_ms": 5)", false, NBD_ERR_SOCKET_IO, 0},
      {R"("on": "read", "kind": "stall", "bytes": 10)", false, NBD_ERR_SOCKET_IO, 0},
      {R"("on": "read", "kind": "stall", "bytes": 524)", false, NBD_ERR_SOCKET_IO, 0},
      {R"("on": "write", "kind": "drip", "interval_ms": 30)", true, NBD_ERR_WRITE_FAILED, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.fault);
      ASSERT_EQ(Start(std::string(R"({"faults": [{"nth": 1, )") + c.fault + "}]}"),
                NBD_ERR_SUCCESS);
      // The limits stay in force for the following cases until TearDown resets them.
      NbdSocket_SetTimeoutsForTest(kTimeoutMs, 100, kTimeoutMs, 100);
      std::string data;
      auto start = std::chrono::steady_clock::now();
      if (c.onWrite) {
         // The write returns before its reply is read, so the time-out shows only in the sync that
         // waits for it.
         ASSERT_EQ(Write(0, std::string(512, 'w')), NBD_ERR_SUCCESS);
         uint32_t err = 0;
         EXPECT_EQ(NBD_ClientSync(mCtx, &err, nullptr, nullptr), NBD_ERR_SOCKET_IO);
      } else {
         EXPECT_EQ(Read(0, &data, 4096), NBD_ERR_SOCKET_IO);
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start,
                std::chrono::milliseconds(kTimeoutMs) + kMargin);
      /* What the peer sends from now on must not be taken for any of the replies below. */
      usleep(c.settleUs);

      // Started after the failed exchange and the pause, so the log holds only what the later
      // calls do.
      Platform_SyscallLogStart();
      // These sectors start with the pattern bytes 19, 35, 51 and 67, so data meant for another
      // request can be told from the right data.
      for (uint64_t sector : {16, 32, 48, 64}) {
         NBDErrorCode code = Read(sector, &data, 4096);
         EXPECT_EQ(code, c.later) << "sector " << sector;
         if (code == NBD_ERR_SUCCESS) {
            EXPECT_TRUE(data == mDisk.substr(sector * 512, 4096))
               << "sector " << sector << " returned another request's data";
         }
      }
      EXPECT_EQ(Write(8, std::string(512, 'x')), c.later);
      // Stopped before the close, whose own use of the socket is not part of the check.
      Platform_SyscallLogStop();
      EXPECT_FALSE(TouchedTheSocket());
      EXPECT_EQ(Close(), c.later);
   }
}

TEST_F(NbdTcp, AReadWithACallbackDeliversTheServersError)
{
   ASSERT_EQ(Start(R"({"faults": [{"on": "read", "nth": 1, "kind": "error"}]})"),
             NBD_ERR_SUCCESS);
   std::string a(512, '\0'), b(512, '\0');
   struct iovec in[] = {{a.data(), a.size()}, {b.data(), b.size()}};
   uint32_t err = 0;
   Calls calls;
   // The call itself returns NBD_ERR_ASYNC even though the server refused the read. The error goes
   // to the callback, once for the whole vector of two buffers.
   EXPECT_EQ(NBD_ClientReadAsync(mCtx, 0, 2, in, &err, Calls::Record, &calls), NBD_ERR_ASYNC);
   EXPECT_EQ(calls.Codes(), std::vector<uint32_t>{NBD_ERR_DEVICE_SERVER});
}

TEST_F(NbdTcp, ASilentServerEndsInASocketErrorAfterTheReadTimeOut)
{
   ASSERT_EQ(Start(R"({"faults": [{"on": "read", "nth": 1, "kind": "silent"}]})"),
             NBD_ERR_SUCCESS);
   // Shortens the time-out for reads to 300 ms, set after the open so that only the read below is
   // under it.
   NbdSocket_SetTimeoutsForTest(300, 100, 0, 0);
   GzaTest::StartLogRecording();
   std::string data;
   EXPECT_EQ(Read(0, &data, 512), NBD_ERR_SOCKET_IO);
   GzaTest::StopLogRecording();
   EXPECT_EQ(GzaTest::LoggedLinesStartingWith("NbdSocketRead: ").at(0),
             "NbdSocketRead: timed out waiting for socket to be ready\n");
}

TEST_F(NbdTcp, TheDiskDatabaseAndChunkQueriesAreNotImplemented)
{
   ASSERT_EQ(Start(), NBD_ERR_SUCCESS);
   GzaTest::StartLogRecording();
   char *value = nullptr;
   char **keys = nullptr;
   BitVector *bitmap = BitVector_Alloc(8);
   uint32_t err = 0;
   EXPECT_EQ(NBD_ClientDDBGet(mCtx, "k", &value), NBD_ERR_RUVEDOD);
   EXPECT_EQ(NBD_ClientDDBSet(mCtx, "k", "v"), NBD_ERR_RUVEDOD);
   EXPECT_EQ(NBD_ClientDDBEnum(mCtx, &keys), NBD_ERR_RUVEDOD);
   EXPECT_EQ(NBD_ClientGetAllocatedSectorChunks(mCtx, 128, 0, 1024, 0, bitmap, &err, nullptr,
                                                nullptr),
             NBD_ERR_RUVEDOD);
   Mem_Free(bitmap);
   GzaTest::StopLogRecording();
   // The whole log is compared, so the four calls must log these lines in this order and nothing
   // else.
   EXPECT_EQ(GzaTest::LoggedLines(),
             std::vector<std::string>({"Calling unimplemented function : NBDDDBGet \n",
                                       "Calling unimplemented function : NBDDDBSet \n",
                                       "Calling unimplemented function : NBDDDBEnum \n",
                                       "Calling unimplemented function : "
                                       "NBDGetAllocatedSectorChunks \n"}));
   EXPECT_FALSE(mCtx->isAio(mCtx));
   // A null context is answered with an error code and is not dereferenced.
   EXPECT_EQ(NBD_ClientSync(nullptr, &err, nullptr, nullptr), NBD_ERR_INVALID_INPUT);
   EXPECT_EQ(NBD_ClientWaitAll(nullptr, &err), NBD_ERR_INVALID_INPUT);
}

TEST_F(NbdTcp, NoLogLineShowsThePasswordOrTicket)
{
   for (const char *suffix : {"?u/secret", "!TICKET"}) {
      // The recording spans the open and the close, so lines written by either are searched.
      GzaTest::StartLogRecording();
      ASSERT_EQ(Start("{}", suffix), NBD_ERR_SUCCESS);
      Close();
      GzaTest::StopLogRecording();
      // Without this flag an empty log would pass the search. It demands the line that shows the
      // disk name and address, where the credentials would otherwise appear.
      bool opened = false;
      for (const std::string &line : GzaTest::LoggedLines()) {
         EXPECT_EQ(line.find("secret"), std::string::npos) << line;
         EXPECT_EQ(line.find("TICKET"), std::string::npos) << line;
         opened = opened || line.rfind("Opening file disk (disk@127.0.0.1:", 0) == 0;
      }
      EXPECT_TRUE(opened);
   }
}

TEST(NbdErrorText, CodesHaveTheirNames)
{
   EXPECT_STREQ(NBD_Err2String(1), "@&!*@*@(msg.nbd.NBD_ERR_GENERIC)NBD_ERR_GENERIC");
   EXPECT_STREQ(NBD_Err2String(21), "@&!*@*@(msg.nbd.NBD_ERR_SERVER_SHUTDOWN)NBD_ERR_SERVER_SHUTDOWN");
   // Code 22 lies past the last named code tested here and gets a fixed text instead of a null
   // pointer.
   EXPECT_STREQ(NBD_Err2String(22), "@&!*@*@(msg.nbd.invalid)invalid NBD error code");
}

} // namespace
