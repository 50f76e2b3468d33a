/*
 * Timed reads and writes over real pipes, sockets and files.
 */
#include "misc/win32/w32util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "misc/win32/w32utilInt.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

// Owns both ends of a pipe. A closed end becomes -1, so a test can close one early to act as the
// gone peer and the destructor does not close the same number twice.
struct Pipe {
   int fds[2] = {-1, -1};
   Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
   ~Pipe()
   {
      CloseRead();
      CloseWrite();
   }
   int Read() const { return fds[0]; }
   int Write() const { return fds[1]; }
   void CloseRead()
   {
      if (fds[0] >= 0) {
         close(fds[0]);
         fds[0] = -1;
      }
   }
   void CloseWrite()
   {
      if (fds[1] >= 0) {
         close(fds[1]);
         fds[1] = -1;
      }
   }
};

TEST(W32UtilReadFileTimeout, SilentPipeTimesOut)
{
   Pipe p;
   char buf[16];
   // A stale count and a cleared last error show that the 0 and the time-out come from this call.
   uint32_t done = 99;
   Platform_SetLastError(0);
   EXPECT_FALSE(W32Util_ReadFileTimeout(p.Read(), buf, sizeof buf, &done, 30));
   EXPECT_EQ(Platform_GetLastError(), W32UTIL_WAIT_TIMEOUT);
   EXPECT_EQ(done, 0u);
}

TEST(W32UtilReadFileTimeout, ReturnsWhatIsAvailable)
{
   Pipe p;
   ASSERT_EQ(write(p.Write(), "hello", 5), 5);
   char buf[16] = {};
   uint32_t done = 0;
   // Five of 16 bytes are enough: the call returns what is there and does not wait to fill the
   // buffer.
   EXPECT_TRUE(W32Util_ReadFileTimeout(p.Read(), buf, sizeof buf, &done, 1000));
   EXPECT_EQ(done, 5u);
   EXPECT_STREQ(buf, "hello");
}

/* The reader is already waiting when the peer sends: poll tells the writer it was entered. */
int gPollEntered = -1;

int
AnnouncingPoll(struct pollfd *fds, nfds_t nfds, int timeoutMs)
{
   // Announces only the first poll after being armed; a repeated one goes straight to the real
   // call.
   if (gPollEntered >= 0) {
      EXPECT_EQ(write(gPollEntered, "p", 1), 1);
      gPollEntered = -1;
   }
   return Platform_SyscallStandard<PlatformPollFn>("poll")(fds, nfds, timeoutMs);
}

TEST(W32UtilReadFileTimeout, WaitsForLateData)
{
   Pipe p;
   Pipe entered;
   // Armed before poll is replaced and the read begins, so the writer thread cannot miss the
   // announcement.
   gPollEntered = entered.Write();
   ASSERT_TRUE(Platform_SyscallReplace("poll", AnnouncingPoll));
   // Blocks until poll is entered, so "late" is never in the pipe before the reader has called
   // poll.
   std::thread writer([&] {
      char c;
      ASSERT_EQ(read(entered.Read(), &c, 1), 1);
      ASSERT_EQ(write(p.Write(), "late", 4), 4);
   });
   char buf[8] = {};
   uint32_t done = 0;
   bool ok = W32Util_ReadFileTimeout(p.Read(), buf, sizeof buf, &done, 60000);
   // Joined first, because the thread still uses both pipes and this scope's locals.
   writer.join();
   Platform_SyscallRestore("poll");
   EXPECT_TRUE(ok);
   EXPECT_EQ(std::string(buf, done), "late");
}

/* A signal that interrupts the wait does not end it. */
int
InterruptedPoll(struct pollfd *fds, nfds_t nfds, int timeoutMs)
{
   // Keeps its count between calls, so only the first poll is interrupted and the retry reaches
   // the real one.
   static int calls = 0;
   if (calls++ == 0) {
      errno = EINTR;
      return -1;
   }
   return Platform_SyscallStandard<PlatformPollFn>("poll")(fds, nfds, timeoutMs);
}

TEST(W32UtilReadFileTimeout, RestartsAfterEintr)
{
   Pipe p;
   // Already readable, so the retried poll returns at once and only the restart is under test.
   ASSERT_EQ(write(p.Write(), "x", 1), 1);
   ASSERT_TRUE(Platform_SyscallReplace("poll", InterruptedPoll));
   char buf[4];
   uint32_t done = 0;
   bool ok = W32Util_ReadFileTimeout(p.Read(), buf, sizeof buf, &done, 1000);
   Platform_SyscallRestore("poll");
   EXPECT_TRUE(ok);
   EXPECT_EQ(done, 1u);
}

TEST(W32UtilReadFileTimeout, EndOfInput)
{
   /* A pipe or socket whose writer is gone fails as a broken pipe. */
   Pipe p;
   p.CloseWrite();
   char buf[4];
   uint32_t done = 7;
   EXPECT_FALSE(W32Util_ReadFileTimeout(p.Read(), buf, sizeof buf, &done, 1000));
   EXPECT_EQ(Platform_GetLastError(), ERROR_BROKEN_PIPE);
   EXPECT_EQ(done, 0u);

   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   close(sv[1]);
   EXPECT_FALSE(W32Util_ReadFileTimeout(sv[0], buf, sizeof buf, &done, 1000));
   EXPECT_EQ(Platform_GetLastError(), ERROR_BROKEN_PIPE);
   close(sv[0]);

   /* A regular file at its end reads nothing, successfully. */
   FILE *f = tmpfile();
   ASSERT_NE(f, nullptr);
   done = 7;
   EXPECT_TRUE(W32Util_ReadFileTimeout(fileno(f), buf, sizeof buf, &done, 1000));
   EXPECT_EQ(done, 0u);
   fclose(f);
}

TEST(W32UtilReadFileTimeout, ClosedDescriptor)
{
   Pipe p;
   // The number is saved because CloseRead replaces it with -1; the calls get a descriptor that
   // was valid and is now closed. The null count pointer is allowed.
   int fd = p.Read();
   p.CloseRead();
   char buf[4];
   EXPECT_FALSE(W32Util_ReadFileTimeout(fd, buf, sizeof buf, nullptr, 1000));
   EXPECT_EQ(Platform_GetLastError(), ERROR_INVALID_HANDLE);
   EXPECT_FALSE(W32Util_WriteFileTimeout(fd, "x", 1, nullptr, 1000));
   EXPECT_EQ(Platform_GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(W32UtilWriteFileTimeout, SocketRoundTrip)
{
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   uint32_t done = 0;
   EXPECT_TRUE(W32Util_WriteFileTimeout(sv[0], "request", 7, &done, 1000));
   EXPECT_EQ(done, 7u);
   char buf[16] = {};
   EXPECT_TRUE(W32Util_ReadFileTimeout(sv[1], buf, sizeof buf, &done, 1000));
   // No NUL is sent, so the text is built from the count.
   EXPECT_EQ(std::string(buf, done), "request");
   close(sv[0]);
   close(sv[1]);
}

/*
 * A write larger than the pipe can take while nobody reads: the part that fitted is reported,
 * the call fails with the time-out, and the descriptor is blocking again afterwards.
 */
TEST(W32UtilWriteFileTimeout, FullPipeTimesOut)
{
   Pipe p;
   int capacity = fcntl(p.Write(), F_GETPIPE_SZ);
   ASSERT_GT(capacity, 0);
   // Twice the capacity cannot fit: a pipe of 65536 bytes is offered 131072, takes 65536 and then
   // times out with that count.
   std::vector<char> data(static_cast<size_t>(capacity) * 2, 'a');
   uint32_t done = 0;
   Platform_SetLastError(0);
   EXPECT_FALSE(W32Util_WriteFileTimeout(p.Write(), data.data(),
                                         static_cast<uint32_t>(data.size()), &done, 30));
   EXPECT_EQ(Platform_GetLastError(), W32UTIL_WAIT_TIMEOUT);
   EXPECT_EQ(done, static_cast<uint32_t>(capacity));
   EXPECT_EQ(fcntl(p.Write(), F_GETFL) & O_NONBLOCK, 0);
}

/* The whole write completes while a reader drains the pipe. */
TEST(W32UtilWriteFileTimeout, LargeWriteCompletesWithReader)
{
   Pipe p;
   int capacity = fcntl(p.Write(), F_GETPIPE_SZ);
   // Four times the capacity forces the write to wait for the reader: at least three capacities
   // must be drained before the last byte fits.
   std::vector<char> data(static_cast<size_t>(capacity) * 4, 'b');
   size_t received = 0;
   std::thread reader([&] {
      char buf[4096];
      ssize_t n;
      while ((n = read(p.Read(), buf, sizeof buf)) > 0) {
         received += static_cast<size_t>(n);
      }
   });
   uint32_t done = 0;
   EXPECT_TRUE(W32Util_WriteFileTimeout(p.Write(), data.data(),
                                        static_cast<uint32_t>(data.size()), &done, 60000));
   EXPECT_EQ(done, data.size());
   // Must come before the join: the reader's loop ends at end of file, which needs the write end
   // closed.
   p.CloseWrite();
   reader.join();
   // The join also makes the reader's count ready to read without a lock.
   EXPECT_EQ(received, data.size());
}

/* Without a reader the write fails instead of ending the process with SIGPIPE. */
TEST(W32UtilWriteFileTimeout, NoReaderIsBrokenPipe)
{
   Pipe p;
   p.CloseRead();
   uint32_t done = 9;
   EXPECT_FALSE(W32Util_WriteFileTimeout(p.Write(), "x", 1, &done, 1000));
   EXPECT_EQ(Platform_GetLastError(), ERROR_BROKEN_PIPE);
   EXPECT_EQ(done, 0u);
   // A pending SIGPIPE would mean the signal was only held back and could still arrive once
   // unblocked.
   sigset_t pending;
   sigemptyset(&pending);
   ASSERT_EQ(sigpending(&pending), 0);
   EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(W32UtilTimeoutIo, ZeroCountDoesNothing)
{
   Pipe p;
   uint32_t done = 5;
   // The pipe is silent and the time-out is 0, so a call that waited would fail; the null buffer
   // is fine because no byte is moved.
   EXPECT_TRUE(W32Util_ReadFileTimeout(p.Read(), nullptr, 0, &done, 0));
   EXPECT_EQ(done, 0u);
   done = 5;
   EXPECT_TRUE(W32Util_WriteFileTimeout(p.Write(), nullptr, 0, &done, 0));
   EXPECT_EQ(done, 0u);
}

} // namespace
