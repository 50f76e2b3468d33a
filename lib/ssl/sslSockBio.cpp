/*
 * The transport under a TLS connection: an OpenSSL BIO over a socket whose reads and writes go
 * through the platform's system-call table (Platform_Recv, Platform_Send).
 *
 * OpenSSL's own socket BIO would call recv and send itself: its failures would not set the
 * Win32 last error the layer reports, tests could not inject faults into it, and its sends
 * could raise SIGPIPE when a peer goes away. This one behaves like OpenSSL's otherwise: a call
 * that would block, or was interrupted, is marked for retry, and a zero-length read is the
 * peer's end of stream.
 */
#include "ssl/sslSockBio.h"

#include <cerrno>
#include <climits>
#include <mutex>

#include "platform/platformSyscall.h"
#include "ssl/sslWrapper.h"

namespace {

std::once_flag methodOnce;
BIO_METHOD *socketMethod = nullptr;

bool
ShouldRetry(int err)
{
   return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == EINPROGRESS ||
          err == EALREADY;
}

int
SocketFd(BIO *bio)
{
   return static_cast<int>(reinterpret_cast<intptr_t>(SSLWrapper::BIO_get_data(bio)));
}

int
SocketBioRead(BIO *bio, char *buffer, int length)
{
   if (buffer == nullptr || length <= 0) {
      return 0;
   }
   SSLWrapper::BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
   ssize_t n = Platform_Recv(SocketFd(bio), buffer, static_cast<size_t>(length), 0);
   if (n < 0 && ShouldRetry(errno)) {
      SSLWrapper::BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
   }
   return static_cast<int>(n);
}

int
SocketBioWrite(BIO *bio, const char *buffer, int length)
{
   if (buffer == nullptr || length <= 0) {
      return 0;
   }
   SSLWrapper::BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
   ssize_t n = Platform_Send(SocketFd(bio), buffer, static_cast<size_t>(length), 0);
   if (n < 0 && ShouldRetry(errno)) {
      SSLWrapper::BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
   }
   return static_cast<int>(n);
}

long
SocketBioCtrl(BIO *bio, int cmd, long larg, void *parg)
{
   (void)larg;
   return SSLSocketBioCtrl(cmd, parg, SocketFd(bio));
}

void
MakeMethod(void)
{
   socketMethod = SSLSocketBioMethodNew(BIO_TYPE_DESCRIPTOR, "platform socket", SocketBioRead,
                                        SocketBioWrite, SocketBioCtrl);
}

} // namespace

extern "C" BIO *
SSLSocketBioNew(int fd)
{
   std::call_once(methodOnce, MakeMethod);
   if (socketMethod == nullptr) {
      return nullptr;
   }
   BIO *bio = SSLWrapper::BIO_new(socketMethod);
   if (bio != nullptr) {
      SSLWrapper::BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
      SSLWrapper::BIO_set_init(bio, 1);
   }
   return bio;
}

extern "C" long
SSLSocketBioCtrl(int cmd, void *parg, int fd)
{
   switch (cmd) {
   case BIO_CTRL_FLUSH:
   case BIO_CTRL_PUSH:
   case BIO_CTRL_POP:
      return 1;
   case BIO_C_GET_FD:
      if (parg != nullptr) {
         *static_cast<int *>(parg) = fd;
      }
      return fd;
   default:
      return 0;
   }
}

extern "C" BIO_METHOD *
SSLSocketBioMethodNew(int typeFlags, const char *name, int (*read)(BIO *, char *, int),
                      int (*write)(BIO *, const char *, int),
                      long (*ctrl)(BIO *, int, long, void *))
{
   int type = SSLWrapper::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | typeFlags;
   BIO_METHOD *method = SSLWrapper::BIO_meth_new(type, name);

   if (method != nullptr) {
      SSLWrapper::BIO_meth_set_read(method, read);
      SSLWrapper::BIO_meth_set_write(method, write);
      SSLWrapper::BIO_meth_set_ctrl(method, ctrl);
   }
   return method;
}
