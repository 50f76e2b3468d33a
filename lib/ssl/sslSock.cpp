/*
 * The SSL socket: plain or TLS reads and writes over one socket, the client and server
 * handshakes, and the close.
 *
 * The verification record is attached to the connection only while a client handshake runs
 * and is detached before the connect returns, whatever the outcome, so a record never
 * outlives the caller's call. The TLS connection reads and writes through a BIO over the
 * platform's system-call table (sslSockBio.h).
 *
 * Lengths pass to TLS as int: a request above INT_MAX is served in part, as a short read or
 * write, which every caller already handles.
 */
#include "ssl/sslSock.h"

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>

#include "base/hostinfoClock.h"
#include "base/log.h"
#include "base/utilMem.h"
#include "base/utilSleep.h"
#include "misc/text/err.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "ssl/sslInt.h"
#include "ssl/sslServerCerts.h"
#include "ssl/sslSockBio.h"
#include "ssl/sslSockStaged.h"

namespace {

uint64_t
MonotonicMicros(void)
{
   return Hostinfo_MonotonicNanos() / 1000;
}

std::atomic<SSLSockClockFn> pacingClock{MonotonicMicros};
std::atomic<SSLSockSleepFn> pacingSleep{nullptr}; /* NULL: wait on the socket */

using HandshakeStepFn = int (*)(SSLSock *sock);

/*
 * The pause between two handshake steps: until the socket is ready for what TLS asked for,
 * at most one step's pace. A non-blocking socket (the daemon's, while its dialogue runs) meets
 * "would block" on nearly every handshake, as soon as the first flight is out; a fixed sleep
 * there cost a whole pace per connection, where the peer's answer takes a fraction of a
 * millisecond. A poll that fails, for anything but a signal, falls back to the plain pause, so
 * that a socket poll refuses still steps at the pace and no faster.
 */
void
WaitBetweenSteps(SSLSock *sock, SSLSockSleepFn sleep)
{
   if (sleep != nullptr) {
      sleep(SSL_HANDSHAKE_RETRY_US);
      return;
   }
   PlatformErrorStateSaver keep; /* the step's would-block stays the last error */
   short events = sock->lastSslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
   struct pollfd p = {sock->fd, events, 0};
   if (Platform_Poll(&p, 1, static_cast<int>(SSL_HANDSHAKE_RETRY_US / 1000)) < 0 &&
       errno != EINTR) {
      Util_SleepMicroseconds(SSL_HANDSHAKE_RETRY_US);
   }
}

/* Steps the handshake until it is done, fails, or keeps wanting I/O past the time-out. */
bool
RunHandshake(SSLSock *sock, HandshakeStepFn step)
{
   SSLSockClockFn clock = pacingClock.load(std::memory_order_relaxed);
   SSLSockSleepFn sleep = pacingSleep.load(std::memory_order_relaxed);
   uint64_t start = clock();
   int r = step(sock);

   while (r == 0) {
      if (clock() - start >= SSL_HANDSHAKE_TIMEOUT_US) {
         break;
      }
      WaitBetweenSteps(sock, sleep);
      r = step(sock);
   }
   return r == 1;
}

/* What one handshake call's result means for the socket: 1 done, 0 retry, -1 failed. */
int
ClassifyHandshakeStep(SSLSock *sock, int r)
{
   int e = SSLLogSSLError(sock->ssl, r);

   sock->lastSslError = e;
   if (e == SSL_ERROR_NONE) {
      sock->encrypted = 1;
      return 1;
   }
   if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      return 0;
   }
   sock->failed = 1;
   SSLLogErrorQueue(SSL_LOG_LEVEL_INFO);
   return -1;
}

int
AcceptStep(SSLSock *sock)
{
   SSLWrapper::ERR_clear_error();
   return ClassifyHandshakeStep(sock, SSLWrapper::SSL_accept(sock->ssl));
}

/* Gives the connection its transport; false after the warning. */
bool
AttachSocket(SSLSock *sock)
{
   BIO *bio = SSLSocketBioNew(sock->fd);

   if (bio == nullptr) {
      SSLLogErrorQueue(SSL_LOG_LEVEL_WARNING);
      Warning("Error setting fd for SSL connection\n");
      return false;
   }
   SSLWrapper::SSL_set_bio(sock->ssl, bio, bio);
   return true;
}

int
ClampLength(uint32_t length)
{
   return length > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

/* The result of a TLS read or write: -1 unless SSL_get_error says none. */
int64_t
TlsTransferResult(SSLSock *sock, int r)
{
   int e = SSLLogSSLError(sock->ssl, r);

   sock->lastSslError = e;
   return e != SSL_ERROR_NONE ? -1 : r;
}

/*
 * What a full-duplex socket adds: the lock of its TLS connection, the staged transport that
 * keeps the socket's system calls out of that lock, the plaintext a write handed to TLS whose
 * records have not all left yet, and what TLS holds decrypted for the reader.
 */
struct SSLSockDuplex {
   std::mutex tlsLock;
   SSLSockStaged *staged = nullptr;
   uint32_t acceptedUnsent = 0; /* writer only */
   std::atomic<int64_t> readPending{0};
};

/* Plaintext one full-duplex write takes before it sends: a few records per system call. */
constexpr uint32_t kDuplexWriteBatch = 65536;

SSLSockDuplex *
DuplexOf(const SSLSock *sock)
{
   return static_cast<SSLSockDuplex *>(sock->duplex);
}

/* One full-duplex SSL_read or SSL_write and its SSL_get_error, under the TLS lock. */
template <typename Call>
int64_t
DuplexTransfer(SSLSock *sock, int32_t *sslError, Call call)
{
   std::lock_guard<std::mutex> hold(DuplexOf(sock)->tlsLock);
   SSLWrapper::ERR_clear_error();
   int r = call();
   int e = SSLLogSSLError(sock->ssl, r);
   *sslError = e;
   return e != SSL_ERROR_NONE ? -1 : r;
}

/*
 * Reader: decrypts under the TLS lock what the inbound buffer holds, filling it from the socket
 * without the lock whenever TLS wants more. What TLS wrote while reading (an alert) is sent at
 * once; should the socket be full then, the next write or the close sends it.
 */
int64_t
DuplexRead(SSLSock *sock, void *buffer, uint32_t length)
{
   SSLSockDuplex *d = DuplexOf(sock);
   for (;;) {
      bool wrote = false;
      int64_t r = DuplexTransfer(sock, &sock->readSslError, [&] {
         uint64_t before = SSLSockStagedWritten(d->staged);
         int got = SSLWrapper::SSL_read(sock->ssl, buffer, ClampLength(length));
         wrote = SSLSockStagedWritten(d->staged) != before;
         d->readPending.store(SSLWrapper::SSL_pending(sock->ssl), std::memory_order_relaxed);
         return got;
      });
      if (wrote) {
         PlatformErrorStateSaver keep;
         (void)SSLSockStagedFlush(d->staged);
      }
      if (r >= 0 || sock->readSslError != SSL_ERROR_WANT_READ) {
         return r;
      }
      if (SSLSockStagedFill(d->staged) == 0) {
         return -1; /* WANT_READ stands: the caller waits for the socket */
      }
   }
}

/* Writer: a stalled send leaves the write unfinished, waiting for the socket (or failed). */
int64_t
DuplexSendStalled(SSLSock *sock, int flushed)
{
   sock->writeSslError = flushed == 0 ? SSL_ERROR_WANT_WRITE : SSL_ERROR_SYSCALL;
   if (flushed == 0) {
      Platform_SetLastError(WSAEWOULDBLOCK);
   }
   return -1;
}

/*
 * Writer: hands up to kDuplexWriteBatch bytes to TLS in one hold of the TLS lock (a reader that
 * waits for it then sleeps once, not once a record), then sends the records without it. Bytes TLS has taken count as written only once their records
 * are out: a send that would block answers "would block", and the retry (the same bytes, as for
 * any TLS write) finishes the send and reports them.
 */
int64_t
DuplexWrite(SSLSock *sock, const void *buffer, uint32_t length)
{
   SSLSockDuplex *d = DuplexOf(sock);
   if (d->acceptedUnsent > 0) {
      int flushed = SSLSockStagedFlush(d->staged);
      if (flushed <= 0) {
         return DuplexSendStalled(sock, flushed);
      }
      sock->writeSslError = SSL_ERROR_NONE;
      int64_t done = d->acceptedUnsent;
      d->acceptedUnsent = 0;
      return done;
   }
   const auto *bytes = static_cast<const uint8_t *>(buffer);
   uint32_t batch = length < kDuplexWriteBatch ? length : kDuplexWriteBatch;
   uint32_t taken = 0;
   /* A failure after some records is the next call's to report: these are written. */
   int64_t r = DuplexTransfer(sock, &sock->writeSslError, [&] {
      int last = 0;
      while (taken < batch) {
         last = SSLWrapper::SSL_write(sock->ssl, bytes + taken, static_cast<int>(batch - taken));
         if (last <= 0) {
            break;
         }
         taken += static_cast<uint32_t>(last);
      }
      return taken > 0 ? static_cast<int>(taken) : last;
   });
   int flushed;
   {
      PlatformErrorStateSaver keep; /* a failed TLS call's last error is the one to report */
      flushed = SSLSockStagedFlush(d->staged);
   }
   if (taken == 0) {
      return r; /* -1: TLS took nothing (what it wrote of an alert has been sent) */
   }
   if (flushed <= 0) {
      d->acceptedUnsent = taken;
      return DuplexSendStalled(sock, flushed);
   }
   sock->writeSslError = SSL_ERROR_NONE;
   return taken;
}

bool
ConnectWith(SSLSock *sock, SSLVerifyParam *record, const char *serverName, SSL_CTX *ctx)
{
   if (!SSLSockSetupClient(sock, record, serverName, ctx)) {
      return false;
   }
   bool connected = RunHandshake(sock, SSLSockHandshakeStep);
   if (!connected) {
      SSLLogErrorQueue(SSL_LOG_LEVEL_WARNING);
      Warning("SSL: connect failed (%d)\n", sock->lastSslError);
      sock->failed = 1;
   }
   SSLDetachVerifyParam(sock->ssl);
   return connected;
}

} // namespace

extern "C" {

SSLSock *
SSLSock_New(int fd, bool closeFdOnFree)
{
   auto *sock = static_cast<SSLSock *>(Mem_CallocOrPanic(1, sizeof(SSLSock)));

   sock->fd = fd;
   sock->closeFdOnFree = closeFdOnFree ? 1 : 0;
   return sock;
}

int
SSLLogSSLError(SSL *ssl, int ret)
{
   int e = SSLWrapper::SSL_get_error(ssl, ret);

   switch (e) {
   case SSL_ERROR_SSL:
      Warning("SSL: Unknown SSL Error\n");
      SSLLogErrorQueue(SSL_LOG_LEVEL_INFO);
      break;
   case SSL_ERROR_WANT_READ:
   case SSL_ERROR_WANT_WRITE:
      Platform_SetLastError(WSAEWOULDBLOCK);
      break;
   case SSL_ERROR_SYSCALL:
      SSLLogErrorQueue(SSL_LOG_LEVEL_INFO);
      if (ret != 0) {
         Log("SSL: syscall error %d: %s\n", static_cast<int>(Platform_GetLastError()),
             Err_LastErrorString());
      } else {
         Log("SSL: EOF in violation of protocol\n");
      }
      break;
   default:
      break;
   }
   return e;
}

bool
SSLSockSetupClient(SSLSock *sock, SSLVerifyParam *record, const char *serverName, SSL_CTX *ctx)
{
   VERIFY_BUG(SSL_IsInitialized(), SSL_NOT_INITIALIZED_BUG);

   sock->ssl = SSLWrapper::SSL_new(ctx);
   if (sock->ssl == nullptr) {
      SSLLogErrorQueue(SSL_LOG_LEVEL_WARNING);
      Warning("Error creating sslCnx from ctx\n");
      sock->failed = 1;
      return false;
   }
   SSLWrapper::SSL_set_connect_state(sock->ssl);

   if (serverName != nullptr &&
       SSLWrapper::SSL_ctrl(sock->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                            const_cast<char *>(serverName)) != 1) {
      SSLLogErrorQueue(SSL_LOG_LEVEL_WARNING);
      Warning("Cannot set SNI hostame \"%s\"\n", serverName);
      sock->failed = 1;
      return false;
   }
   if (record != nullptr) {
      SSLApplyVerifyParam(sock->ssl, record);
   }
   if (!AttachSocket(sock)) {
      sock->failed = 1;
      SSLDetachVerifyParam(sock->ssl);
      return false;
   }
   return true;
}

int
SSLSockHandshakeStep(SSLSock *sock)
{
   SSLWrapper::ERR_clear_error();
   int step = ClassifyHandshakeStep(sock, SSLWrapper::SSL_connect(sock->ssl));
   if (step == 1) {
      SSLDetachVerifyParam(sock->ssl);
   }
   return step;
}

bool
SSL_Connect(SSLSock *sock)
{
   Warning("SSL_Connect: SECURITY WARNING: Should use SSL_ConnectAndVerify instead\n");
   return ConnectWith(sock, nullptr, nullptr, SSL_DefaultContext());
}

bool
SSL_ConnectAndVerify(SSLSock *sock, SSLVerifyParam *record)
{
   return ConnectWith(sock, record, nullptr, SSL_DefaultContext());
}

bool
SSL_ConnectAndVerifyUsingCtx(SSLSock *sock, SSLVerifyParam *record, const char *serverName,
                             SSL_CTX *ctx)
{
   return ConnectWith(sock, record, serverName, ctx);
}

bool
SSLSock_Accept(SSLSock *sock, SSL_CTX *ctx)
{
   if (ctx == SSL_DefaultContext() && !SSL_LoadServerCertsIntoCtx(ctx) &&
       SSL_SERVER_CERTS_REQUIRED) {
      sock->failed = 1;
      return false;
   }
   sock->ssl = SSLWrapper::SSL_new(ctx);
   if (sock->ssl == nullptr) {
      SSLLogErrorQueue(SSL_LOG_LEVEL_WARNING);
      Warning("Error Creating SSL connection structure\n");
      sock->failed = 1;
      return false;
   }
   SSLWrapper::SSL_set_accept_state(sock->ssl);
   if (!AttachSocket(sock)) {
      sock->failed = 1;
      return false;
   }
   if (!RunHandshake(sock, AcceptStep)) {
      SSLLogErrorQueue(SSL_LOG_LEVEL_WARNING);
      Warning("SSL: accept failed (%d)\n", sock->lastSslError);
      sock->encrypted = 0;
      sock->failed = 1;
      return false;
   }
   return true;
}

int64_t
SSLSock_Read(SSLSock *sock, void *buffer, uint32_t length)
{
   if (sock->failed) {
      Platform_SetLastError(WSAEACCES);
      return -1;
   }
   if (!sock->encrypted) {
      return Platform_Recv(sock->fd, buffer, length, 0);
   }
   if (length == 0) {
      return 0;
   }
   if (sock->fullDuplex) {
      return DuplexRead(sock, buffer, length);
   }
   SSLWrapper::ERR_clear_error();
   return TlsTransferResult(sock, SSLWrapper::SSL_read(sock->ssl, buffer, ClampLength(length)));
}

int64_t
SSLSock_Write(SSLSock *sock, const void *buffer, uint32_t length)
{
   if (sock->failed) {
      Platform_SetLastError(WSAEACCES);
      return -1;
   }
   if (!sock->encrypted) {
      return Platform_Send(sock->fd, buffer, length, 0);
   }
   if (length == 0) {
      return 0;
   }
   if (sock->fullDuplex) {
      return DuplexWrite(sock, buffer, length);
   }
   SSLWrapper::ERR_clear_error();
   return TlsTransferResult(sock, SSLWrapper::SSL_write(sock->ssl, buffer, ClampLength(length)));
}

int64_t
SSLSock_Pending(SSLSock *sock)
{
   if (!sock->encrypted || sock->ssl == nullptr) {
      return 0;
   }
   if (sock->fullDuplex) {
      /* Only the reader's SSL_read changes it, and it keeps the count as it leaves. */
      return DuplexOf(sock)->readPending.load(std::memory_order_relaxed);
   }
   return SSLWrapper::SSL_pending(sock->ssl);
}

bool
SSLSock_SetFullDuplex(SSLSock *sock)
{
   if (!sock->encrypted || sock->fullDuplex) {
      return true;
   }
   int flags = Platform_Fcntl(sock->fd, F_GETFL, 0);
   if (flags < 0 || Platform_Fcntl(sock->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      Warning("SSL: cannot make the socket non-blocking\n");
      return false;
   }
   BIO *bio = nullptr;
   SSLSockStaged *staged = SSLSockStagedNew(sock->fd, &bio);
   if (staged == nullptr) {
      Warning("SSL: cannot stage the socket's transport\n");
      return false;
   }
   SSLWrapper::SSL_ctrl(sock->ssl, SSL_CTRL_MODE,
                        SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
                        nullptr);
   /* The socket BIO goes: it buffers nothing, and TLS keeps what it has read ahead. */
   SSLWrapper::SSL_set_bio(sock->ssl, bio, bio);
   auto *duplex = new SSLSockDuplex;
   duplex->staged = staged;
   duplex->readPending.store(SSLWrapper::SSL_pending(sock->ssl), std::memory_order_relaxed);
   sock->duplex = duplex;
   sock->fullDuplex = 1;
   return true;
}

short
SSLSock_WaitEvents(const SSLSock *sock, bool forWrite)
{
   int32_t e = forWrite ? sock->writeSslError : sock->readSslError;
   if (e == SSL_ERROR_WANT_WRITE) {
      return POLLOUT;
   }
   if (e == SSL_ERROR_WANT_READ) {
      return POLLIN;
   }
   return 0;
}

int
SSLSock_Close(SSLSock *sock)
{
   int result = 0;

   SSLSockDuplex *duplex = DuplexOf(sock);
   if (sock->encrypted) {
      SSLWrapper::SSL_shutdown(sock->ssl);
   }
   if (duplex != nullptr) {
      (void)SSLSockStagedFlush(duplex->staged); /* what the shutdown wrote, and any rest */
   }
   if (sock->ssl != nullptr) {
      SSLWrapper::SSL_free(sock->ssl);
   }
   if (sock->closeFdOnFree) {
      result = Platform_Close(sock->fd);
   }
   if (duplex != nullptr) {
      SSLSockStagedFree(duplex->staged);
      delete duplex;
   }
   Mem_Free(sock);
   return result;
}

void
SSLSock_SetHandshakePacingForTest(SSLSockClockFn clock, SSLSockSleepFn sleep)
{
   pacingClock.store(clock != nullptr ? clock : MonotonicMicros, std::memory_order_relaxed);
   pacingSleep.store(sleep, std::memory_order_relaxed);
}

} // extern "C"
