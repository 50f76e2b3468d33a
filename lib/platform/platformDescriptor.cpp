/*
 * The control buffer has room for several descriptors, so that a message with more than one
 * is seen whole and refused, rather than cut to one that would look acceptable. A peer that
 * sends more than fit still gets MSG_CTRUNC, and the kernel installs the ones that fitted:
 * those are closed here too.
 */
#include "platform/platformDescriptor.h"

#include <cstring>

#include <sys/socket.h>
#include <sys/uio.h>

#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

constexpr size_t kRoomForDescriptors = 8;

} // namespace

extern "C" ssize_t Platform_RecvDescriptor(int fd, void *buf, size_t count, int *passedFd) {
   *passedFd = -1;
   alignas(struct cmsghdr) char control[CMSG_SPACE(kRoomForDescriptors * sizeof(int))];
   struct iovec iov = {buf, count};
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control;
   msg.msg_controllen = sizeof control;

   ssize_t n = Platform_Recvmsg(fd, &msg, 0);
   if (n < 0) {
      return n;
   }

   int received[kRoomForDescriptors];
   size_t numReceived = 0;
   for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
         continue;
      }
      size_t inThis = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < inThis && numReceived < kRoomForDescriptors; i++) {
         memcpy(&received[numReceived++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      }
   }
   if (numReceived == 1 && (msg.msg_flags & MSG_CTRUNC) == 0 && n > 0) {
      *passedFd = received[0];
      return n;
   }
   PlatformErrorStateSaver saved;
   for (size_t i = 0; i < numReceived; i++) {
      Platform_Close(received[i]);
   }
   return n;
}
