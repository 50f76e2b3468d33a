/*
 * Drives Platform_RecvDescriptor over a Unix-domain socket pair: SendWith puts five bytes and a
 * chosen number of descriptors on one end, and the function under test reads them from the other.
 * Leaks are found by counting the entries of /proc/self/fd before and after the receive, so a
 * descriptor that arrived but was not handed on must have been closed again. The fixture owns both
 * socket ends and one /dev/null descriptor that serves as the thing being passed. One test swaps
 * the recvmsg entry of the system-call table to force a truncated control message.
 */
#include "platform/platformDescriptor.h"

#include "platform/platformError.h"
#include "platform/platformSyscall.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The result includes the descriptor that the directory walk itself holds open, so only the
// difference between two calls has a meaning.
size_t OpenDescriptors() {
   size_t count = 0;
   for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)entry;
      count++;
   }
   return count;
}

/* Sends "hello" with the given descriptors attached (none for an empty list). */
void SendWith(int sock, const std::vector<int> &fds) {
   char data[] = "hello";
   struct iovec iov = {data, 5};
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   // CMSG_SPACE counts the header and the padding as well, so the buffer is not empty even for no
   // descriptors; it is attached to the message only when there is something to send.
   std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
   if (!fds.empty()) {
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      // CMSG_LEN leaves out the trailing padding that CMSG_SPACE includes. The kernel derives the
      // number of descriptors from this length, so the padded size could be read as extra
      // descriptors.
      c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
      memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
   }
   // A failed ASSERT leaves only this helper; the calling test goes on.
   ASSERT_EQ(sendmsg(sock, &msg, 0), 5);
}

class PlatformDescriptorTest : public ::testing::Test {
protected:
   void SetUp() override {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, mPair), 0);
      mFile = open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(mFile, 0);
   }
   void TearDown() override {
      close(mPair[0]);
      if (mPair[1] >= 0) {
         close(mPair[1]);
      }
      close(mFile);
   }

   int mPair[2] = {-1, -1};
   int mFile = -1;
};

/*
 * Exactly one descriptor is handed on; none, several, and more than the control buffer holds
 * (the kernel cuts the control message and sets MSG_CTRUNC) are refused with every descriptor
 * that arrived closed. The bytes arrive in every case.
 */
TEST_F(PlatformDescriptorTest, OnlyASingleDescriptorIsAccepted) {
   for (size_t count : {0u, 1u, 2u, 9u, 40u}) {
      SCOPED_TRACE(count);
      std::vector<int> fds(count, mFile);
      SendWith(mPair[1], fds);
      // Taken after the send: descriptors in flight are not in this process's table and show up
      // only once they are received.
      size_t before = OpenDescriptors();

      char buf[16] = {};
      // Neither a valid descriptor nor the -1 for "none", so a function that forgot to write its
      // output would be noticed.
      int passed = -2;
      ASSERT_EQ(Platform_RecvDescriptor(mPair[0], buf, sizeof buf, &passed), 5);
      EXPECT_STREQ(buf, "hello");
      if (count != 1) {
         EXPECT_EQ(passed, -1);
         EXPECT_EQ(OpenDescriptors(), before);
         continue;
      }
      ASSERT_GE(passed, 0);
      EXPECT_EQ(OpenDescriptors(), before + 1);
      EXPECT_NE(fcntl(passed, F_GETFD) & FD_CLOEXEC, 0);
      struct stat sent;
      struct stat got;
      ASSERT_EQ(fstat(mFile, &sent), 0);
      ASSERT_EQ(fstat(passed, &got), 0);
      // The received number differs from mFile, but it refers to the same file, so the inode
      // agrees.
      EXPECT_EQ(got.st_ino, sent.st_ino);
      close(passed);
   }
}

/* The kernel also cuts a control message for reasons of its own (a security label first). */
ssize_t TruncatingRecvmsg(int fd, struct msghdr *msg, int flags) {
   ssize_t n = Platform_SyscallStandard<PlatformRecvmsgFn>("recvmsg")(fd, msg, flags);
   // The single descriptor did arrive whole, so a refusal can only come from this flag and not
   // from the count.
   msg->msg_flags |= MSG_CTRUNC;
   return n;
}

TEST_F(PlatformDescriptorTest, ATruncatedControlMessageIsRefused) {
   SendWith(mPair[1], {mFile});
   size_t before = OpenDescriptors();
   ASSERT_TRUE(Platform_SyscallReplace("recvmsg", TruncatingRecvmsg));
   char buf[16] = {};
   int passed = -2;
   EXPECT_EQ(Platform_RecvDescriptor(mPair[0], buf, sizeof buf, &passed), 5);
   // The fixture does not restore the table, so the replacement has to be undone here before other
   // tests receive messages.
   Platform_SyscallRestoreAll();
   EXPECT_EQ(passed, -1);
   EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(PlatformDescriptorTest, FailureAndClosedPeerPassNothing) {
   int passed = -2;
   char buf[4];
   // /dev/null is open but is no socket, so the receive fails with ENOTSOCK.
   EXPECT_EQ(Platform_RecvDescriptor(mFile, buf, sizeof buf, &passed), -1);
   EXPECT_EQ(passed, -1);
   EXPECT_EQ(Platform_GetLastError(), WSAENOTSOCK);

   close(mPair[1]);
   // Tells TearDown that this end is gone; otherwise it would close the same number twice.
   mPair[1] = -1;
   passed = -2;
   // Zero is the end of the stream, not an error, and the output is still reset from -2 to -1.
   EXPECT_EQ(Platform_RecvDescriptor(mPair[0], buf, sizeof buf, &passed), 0);
   EXPECT_EQ(passed, -1);
}

} // namespace
