/*
 * The staged transport of a full-duplex TLS socket (sslSockStaged.h).
 *
 * Inbound: one buffer of SSL_STAGED_INBOUND_SIZE bytes, [begin, end) not yet read by TLS. The
 * filler (the socket's reader) receives into [end, size) without any lock and then publishes
 * the new end; TLS only ever reads below end, so the two never touch the same bytes. The filler
 * alone moves the unread rest to the front, under the buffer's lock.
 *
 * Outbound: TLS appends its records to "filling" under the buffer's lock; a flusher swaps it
 * with the empty "sending" one and sends that without the buffer's lock, under the flush lock,
 * so that two flushers never send parts of the stream out of order.
 *
 * The end of the stream and a failed receive are kept and given to TLS once it has read every
 * byte before them, as a socket would.
 */
#include "ssl/sslSockStaged.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "ssl/sslSockBio.h"
#include "ssl/sslWrapper.h"

struct SSLSockStaged {
   int fd;
   std::mutex inLock;
   std::vector<uint8_t> in;
   size_t inBegin = 0;
   size_t inEnd = 0;
   bool inEof = false;
   uint32_t inError = 0; /* the Win32 error of a failed receive; 0: none */
   std::mutex outLock;
   std::vector<uint8_t> filling;
   uint64_t written = 0;
   std::mutex flushLock;
   std::vector<uint8_t> sending; /* under flushLock */
   size_t sent = 0;
};

namespace {

std::once_flag methodOnce;
BIO_METHOD *stagedMethod = nullptr;

SSLSockStaged *
StagedOf(BIO *bio)
{
   return static_cast<SSLSockStaged *>(SSLWrapper::BIO_get_data(bio));
}

int
StagedRead(BIO *bio, char *buffer, int length)
{
   if (buffer == nullptr || length <= 0) {
      return 0;
   }
   SSLSockStaged *s = StagedOf(bio);
   SSLWrapper::BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
   std::lock_guard<std::mutex> hold(s->inLock);
   size_t have = s->inEnd - s->inBegin;
   if (have == 0) {
      if (s->inEof) {
         return 0;
      }
      if (s->inError != 0) {
         Platform_SetLastError(s->inError);
         return -1;
      }
      SSLWrapper::BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
      return -1;
   }
   size_t n = have < static_cast<size_t>(length) ? have : static_cast<size_t>(length);
   memcpy(buffer, s->in.data() + s->inBegin, n);
   s->inBegin += n;
   return static_cast<int>(n);
}

int
StagedWrite(BIO *bio, const char *buffer, int length)
{
   if (buffer == nullptr || length <= 0) {
      return 0;
   }
   SSLSockStaged *s = StagedOf(bio);
   SSLWrapper::BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
   std::lock_guard<std::mutex> hold(s->outLock);
   s->filling.insert(s->filling.end(), buffer, buffer + length);
   s->written += static_cast<uint64_t>(length);
   return length;
}

long
StagedCtrl(BIO *bio, int cmd, long larg, void *parg)
{
   (void)larg;
   return SSLSocketBioCtrl(cmd, parg, StagedOf(bio)->fd);
}

void
MakeMethod(void)
{
   stagedMethod = SSLSocketBioMethodNew(0, "staged socket", StagedRead, StagedWrite, StagedCtrl);
}

bool
WouldBlock(int err)
{
   return err == EAGAIN || err == EWOULDBLOCK;
}

} // namespace

extern "C" {

SSLSockStaged *
SSLSockStagedNew(int fd, BIO **bio)
{
   std::call_once(methodOnce, MakeMethod);
   *bio = nullptr;
   if (stagedMethod == nullptr) {
      return nullptr;
   }
   BIO *made = SSLWrapper::BIO_new(stagedMethod);
   if (made == nullptr) {
      return nullptr;
   }
   auto *staged = new SSLSockStaged;
   staged->fd = fd;
   staged->in.resize(SSL_STAGED_INBOUND_SIZE);
   SSLWrapper::BIO_set_data(made, staged);
   SSLWrapper::BIO_set_init(made, 1);
   *bio = made;
   return staged;
}

void
SSLSockStagedFree(SSLSockStaged *staged)
{
   delete staged;
}

int
SSLSockStagedFill(SSLSockStaged *s)
{
   size_t end;
   {
      std::lock_guard<std::mutex> hold(s->inLock);
      if (s->inEof || s->inError != 0) {
         return 1;
      }
      size_t unread = s->inEnd - s->inBegin;
      if (s->inBegin > 0) {
         memmove(s->in.data(), s->in.data() + s->inBegin, unread);
         s->inBegin = 0;
         s->inEnd = unread;
      }
      end = s->inEnd;
   }
   if (end == s->in.size()) {
      return 1; /* TLS has more than a record to read before it needs the socket again */
   }
   ssize_t n = Platform_Recv(s->fd, s->in.data() + end, s->in.size() - end, 0);
   int err = errno;
   std::lock_guard<std::mutex> hold(s->inLock);
   if (n > 0) {
      s->inEnd += static_cast<size_t>(n);
      return 1;
   }
   if (n == 0) {
      s->inEof = true;
      return 1;
   }
   if (WouldBlock(err)) {
      return 0;
   }
   if (err != EINTR) {
      s->inError = Platform_GetLastError();
   }
   return 1;
}

int
SSLSockStagedFlush(SSLSockStaged *s)
{
   std::lock_guard<std::mutex> flushing(s->flushLock);
   for (;;) {
      if (s->sent == s->sending.size()) {
         s->sending.clear();
         s->sent = 0;
         std::lock_guard<std::mutex> hold(s->outLock);
         s->sending.swap(s->filling);
         if (s->sending.empty()) {
            return 1;
         }
      }
      ssize_t n = Platform_Send(s->fd, s->sending.data() + s->sent, s->sending.size() - s->sent,
                                0);
      if (n > 0) {
         s->sent += static_cast<size_t>(n);
         continue;
      }
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0 && WouldBlock(errno)) {
         return 0;
      }
      return -1;
   }
}

uint64_t
SSLSockStagedWritten(const SSLSockStaged *staged)
{
   return staged->written;
}

} // extern "C"
