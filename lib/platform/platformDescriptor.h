/*
 * Receiving a descriptor passed over a local socket (SCM_RIGHTS), with one policy.
 *
 * A message passes exactly one descriptor or none. Anything else, two or more descriptors or a
 * control message the kernel had to cut (MSG_CTRUNC), is not trusted: every descriptor that
 * did arrive is closed and none is handed on. The message's bytes are still delivered, so the
 * caller reads the reply and decides whether it needed a descriptor (an ERROR reply comes with
 * none).
 */
#pragma once

#include <cstddef>

#include <sys/types.h>

extern "C" {
/*
 * One recvmsg of at most count bytes into buf. The byte count (0 when the peer has closed, no
 * descriptor then) with *passedFd the one descriptor received, close-on-exec, or -1. On
 * failure -1 with the last error set (socket context), errno as the call left it and
 * *passedFd -1. EINTR and EAGAIN are the caller's to retry.
 */
ssize_t Platform_RecvDescriptor(int fd, void *buf, size_t count, int *passedFd);
}
