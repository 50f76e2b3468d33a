/*
 * TCP transport operations.
 */
#include "nfclib/nfcNetTcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "base/hostinfoClock.h"
#include "base/log.h"
#include "misc/text/err.h"
#include "nfclib/nfcClientParams.h"
#include "nfclib/nfcLog.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "ssl/sslSock.h"
#include "string/str.h"

namespace {

// Carries a session's bytes over an IPv4 TCP socket, plain or under TLS, behind the table
// nfcNetTcpOps. A handle has two roles: a listener keeps its socket in fd, a connection keeps its
// own in sock, and NfcNetTcpAccept turns the first into the second in place. Reads and writes wait
// with poll where they have to, and hand over to separate duplex routines once sock is in
// full-duplex mode. Error texts are kept on the handle, so it outlives a failed connect or listen
// and the caller must close it.
constexpr uint32_t kWsaHostNotFound = 11003;
// Limits how long the wait for a client goes without a look at terminate and the deadline.
constexpr int kAcceptPollMs = 50;
/* One TLS record call moves at most this much; longer transfers loop. */
constexpr size_t kMaxChunk = 0x40000000u;

// fd starts at -1 because calloc leaves 0, a valid descriptor that NfcNetTcpClose would then
// close.
NfcNetHandle *
AllocHandle(const char *tag)
{
   NfcNetHandle *handle = static_cast<NfcNetHandle *>(calloc(1, sizeof(NfcNetHandle)));
   if (handle == nullptr) {
      NfcLogError("%s: calloc failed\n", tag);
      return nullptr;
   }
   handle->fd = -1;
   return handle;
}

// Callers use this before closing the failed socket. It always gives NFC_NETWORK_ERROR, so its
// result can be returned as it is.
NfcErrorCode
SetErrorFromLastError(NfcNetHandle *handle)
{
   return NfcNetTcpSetError(handle, Err_ErrorString(Platform_GetLastError()));
}

/* Closes a socket without letting the close hide the error of the failed step. */
void
CloseKeepingError(int fd)
{
   uint32_t saved = Platform_GetLastError();
   (void)Platform_Close(fd);
   Platform_SetLastError(saved);
}

// Lets the kernel notice a dead peer on an idle connection. For 60000 ms the first probe goes out
// after 60 idle seconds and later ones follow every second. The chain stops at the first option
// that fails, so the last error is that option's.
bool
SetKeepAlive(int fd)
{
   NfcNetKeepAlive keepAlive = NfcNetTcpKeepAliveFor(NFC_READ_TIMEOUT_MS);
   int on = 1;
   /* The socket options count in whole seconds; the interval is rounded up to one. */
   int idle = static_cast<int>(keepAlive.timeMs / 1000);
   // Plain division would turn 600 ms into 0, which the option refuses; (600 + 999) / 1000 gives
   // 1, and 1200 ms gives 2.
   int interval = static_cast<int>((keepAlive.intervalMs + 999) / 1000);
   return Platform_Setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
          Platform_Setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
          Platform_Setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
}

// Uses the first IPv4 answer. Every failure, an empty name included, sets the last error, because
// the caller builds its error text from it.
bool
ResolveIpv4(const char *host, uint16_t port, sockaddr_in *address)
{
   addrinfo hints{};
   // Restricting the lookup to IPv4 ensures that the answer has the size of sockaddr_in, on which
   // the copy below relies.
   hints.ai_family = AF_INET;
   hints.ai_socktype = SOCK_STREAM;
   addrinfo *answer = nullptr;
   if (host == nullptr || host[0] == '\0' ||
       Platform_Getaddrinfo(host, nullptr, &hints, &answer) != 0 || answer == nullptr) {
      Platform_SetLastError(kWsaHostNotFound);
      return false;
   }
   memcpy(address, answer->ai_addr, sizeof *address);
   // The lookup names no service, so the answer carries no port; it is added in network byte
   // order.
   address->sin_port = htons(port);
   Platform_Freeaddrinfo(answer);
   return true;
}

} // namespace

// The address of this table also marks a session as TCP: NfcNet_SetFullDuplex compares
// session->ops with it, so a copy of the table would not be recognised.
extern "C" const NfcNetOps nfcNetTcpOps = {
   .netCreateListener = NfcNetTcpCreateListener,
   .netAccept = NfcNetTcpAccept,
   .netConnect = NfcNetTcpConnect,
   .netWrite = NfcNetTcpWrite,
   .netRead = NfcNetTcpRead,
   .netClose = NfcNetTcpClose,
   .netGetErrorText = NfcNetTcpGetErrorText,
   .netGetSocketFd = NfcNetTcpGetSockFd,
   .netSetOption = NfcNetTcpSetOption,
   .netGetPending = NfcNetTcpGetPending,
};

// The idle time is the read time-out in whole seconds and the probe interval a hundredth of it:
// 60000 gives 60000 and 600 ms. Anything below 1000, 0 included, counts as 120 seconds and gives
// 120000 and 1200 ms.
extern "C" NfcNetKeepAlive
NfcNetTcpKeepAliveFor(uint32_t readTimeoutMs)
{
   uint32_t seconds = readTimeoutMs / 1000;
   if (seconds == 0) {
      seconds = 120;
   }
   return NfcNetKeepAlive{seconds * 1000, seconds * 10};
}

extern "C" NfcErrorCode
NfcNetTcpSetError(NfcNetHandle *handle, const char *text)
{
   const char *shown = text != nullptr ? text : "";
   if (handle != nullptr) {
      // NfcNetTcpGetErrorText prefers a direction's text, so an older one must go or it would hide
      // this one.
      NfcNetTcpForgetDirectionError(handle);
      (void)Str_FormatTruncating(handle->errorText, sizeof handle->errorText, "%s", shown);
   }
   NfcLogError("%s: %s", "NfcNetTcpSetError", shown);
   return NFC_NETWORK_ERROR;
}

// The handle comes back through out even on failure, holding the error text, and the caller closes
// it in both cases; it is NULL only when memory ran out.
extern "C" NfcErrorCode
NfcNetTcpConnect(NfcClientParams *params, NfcNetHandle **out)
{
   static const char tag[] = "NfcNetTcpConnect";
   NfcNetHandle *handle = AllocHandle(tag);
   *out = handle;
   if (handle == nullptr) {
      return NFC_NO_MEMORY;
   }
   int fd = Platform_Socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      NfcLogError("%s: socket() failed\n", tag);
      return SetErrorFromLastError(handle);
   }
   if (!SetKeepAlive(fd)) {
      NfcLogError("%s: Failed to set keepalive options.\n", tag);
      NfcErrorCode result = SetErrorFromLastError(handle);
      CloseKeepingError(fd);
      return result;
   }
   sockaddr_in address{};
   if (!ResolveIpv4(params->host, params->port, &address)) {
      NfcLogError("%s: gethostbyname failed\n", tag);
      NfcErrorCode result = SetErrorFromLastError(handle);
      CloseKeepingError(fd);
      return result;
   }
   if (Platform_Connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      NfcLogError("%s: connect failed\n", tag);
      NfcErrorCode result = SetErrorFromLastError(handle);
      CloseKeepingError(fd);
      return result;
   }
   // Up to here each failure path closes fd itself. From now on sock owns it, and handle->fd stays
   // -1 so that the socket is not closed twice.
   handle->sock = SSLSock_New(fd, true);
   return NFC_SUCCESS;
}

// Sends everything or fails, and a failure does not tell how much had already gone, so the caller
// cannot continue the stream.
extern "C" NfcErrorCode
NfcNetTcpWrite(NfcNetHandle *handle, const void *buffer, size_t length)
{
   static const char tag[] = "NfcNetTcpWrite";
   if (handle->sock->fullDuplex) {
      return NfcNetTcpDuplexWrite(handle, buffer, length);
   }
   // The time-out becomes a number of idle poll slices. One shorter than a slice gives 0 + 1 = 1,
   // so the second idle slice ends the write. Idle slices add up over the whole call, also when
   // data moves in between.
   uint32_t allowedTimeouts = handle->writeTimeoutMs != 0
                                 ? handle->writeTimeoutMs / NFC_NET_WRITE_POLL_MS + 1
                                 : NFC_NET_WRITE_DEFAULT_TIMEOUTS;
   uint32_t timeouts = 0;
   const uint8_t *next = static_cast<const uint8_t *>(buffer);
   size_t left = length;
   while (left > 0) {
      pollfd pfd{handle->sock->fd, POLLOUT, 0};
      int ready = Platform_Poll(&pfd, 1, static_cast<int>(NFC_NET_WRITE_POLL_MS));
      if (ready > 0) {
         // The cap keeps the count within uint32_t; a 3 GiB buffer takes at least three rounds.
         uint32_t chunk = static_cast<uint32_t>(left < kMaxChunk ? left : kMaxChunk);
         int64_t written = SSLSock_Write(handle->sock, next, chunk);
         if (written < 0) {
            uint32_t error = Platform_GetLastError();
            if (error == WSAEINTR) {
               continue;
            }
            if (error != WSAEWOULDBLOCK) {
               (void)NfcNetTcpSetDirectionError(handle, true, Err_ErrorString(error),
                                                NFC_NETWORK_ERROR);
               NfcLogError("%s: bWritten: %d. Errno: %d.\n", tag, static_cast<int>(written),
                           static_cast<int>(error));
               return NFC_NETWORK_ERROR;
            }
            // The socket took nothing although poll reported it ready, so next and left stay as
            // they are and the loop polls again.
            written = 0;
         }
         next += written;
         left -= static_cast<size_t>(written);
      } else if (ready == 0) {
         timeouts++;
         NfcLogVerbose("%s: timed out waiting for socket to be ready (%d)\n", tag,
                       static_cast<int>(timeouts));
         if (timeouts > allowedTimeouts) {
            Log("%s: timed out waiting for socket to be ready (%d)\n", tag,
                static_cast<int>(timeouts));
            (void)NfcNetTcpSetDirectionError(
               handle, true, "Timed out waiting for the peer to take data", NFC_TIMEOUT);
            return NFC_TIMEOUT;
         }
      } else if (Platform_GetLastError() != WSAEINTR) {
         uint32_t error = Platform_GetLastError();
         (void)NfcNetTcpSetDirectionError(handle, true, Err_ErrorString(error),
                                          NFC_NETWORK_ERROR);
         NfcLogError("%s: numFdsReady: %d, errno: %d.\n", tag, ready, static_cast<int>(error));
         // This differs from the code for a failed write above, but NfcNet_Send turns both into
         // NFC_NETWORK_ERROR.
         return NFC_SESSION_ERROR;
      }
   }
   return NFC_SUCCESS;
}

// Fills exactly length bytes, or fails with *received telling how many arrived, which lets
// NfcNet_Recv continue after a time-out. Outside duplex mode timeoutMs limits each wait, not the
// call: a peer that sends a little every 50 seconds keeps a 60000 ms read going.
extern "C" NfcErrorCode
NfcNetTcpRead(NfcNetHandle *handle, void *buffer, size_t length, uint32_t timeoutMs,
              size_t *received)
{
   static const char tag[] = "NfcNetTcpRead";
   if (handle->sock->fullDuplex) {
      return NfcNetTcpDuplexRead(handle, buffer, length, timeoutMs, received);
   }
   *received = 0;
   uint8_t *next = static_cast<uint8_t *>(buffer);
   while (*received < length) {
      // The TLS layer may hold decrypted bytes that an earlier read left behind. They no longer
      // make the socket readable, so polling first could time out with data at hand.
      int64_t pending = SSLSock_Pending(handle->sock);
      if (pending <= 0) {
         pollfd pfd{handle->sock->fd, POLLRDNORM | POLLRDBAND, 0};
         // poll takes a negative time-out as no limit, which is what 0 means to the caller; passed
         // on as 0 it would return at once.
         int ready = Platform_Poll(&pfd, 1, timeoutMs == 0 ? -1 : static_cast<int>(timeoutMs));
         if (ready == 0) {
            (void)NfcNetTcpSetDirectionError(handle, false,
                                             "Timed out waiting for data from the peer",
                                             NFC_TIMEOUT);
            return NFC_TIMEOUT;
         }
         if (ready < 0) {
            uint32_t error = Platform_GetLastError();
            if (error == WSAEINTR) {
               continue;
            }
            (void)NfcNetTcpSetDirectionError(handle, false, Err_ErrorString(error),
                                             NFC_NETWORK_ERROR);
            NfcLogError("%s: pending: %d, numFdsReady: %d, errno: %d.\n", tag,
                        static_cast<int>(pending), ready, static_cast<int>(error));
            return NFC_SESSION_ERROR;
         }
      }
      size_t left = length - *received;
      uint32_t chunk = static_cast<uint32_t>(left < kMaxChunk ? left : kMaxChunk);
      int64_t got = SSLSock_Read(handle->sock, next, chunk);
      // The loop runs only while bytes are still owed, so even an orderly close by the peer is an
      // error here.
      if (got == 0) {
         (void)NfcNetTcpSetDirectionError(handle, false, "Unexpected EOF", NFC_SESSION_ERROR);
         NfcLogError("%s: EOF should not be reached\n", tag);
         return NFC_SESSION_ERROR;
      }
      if (got < 0) {
         uint32_t error = Platform_GetLastError();
         // A readable socket may hold just part of a TLS record, which yields no data yet; the
         // loop waits for the rest.
         if (error == WSAEINTR || error == WSAEWOULDBLOCK) {
            continue;
         }
         (void)NfcNetTcpSetDirectionError(handle, false, Err_ErrorString(error),
                                          NFC_NETWORK_ERROR);
         NfcLogError("%s: bRead: %d. errno: %d.\n", tag, static_cast<int>(got),
                     static_cast<int>(error));
         return NFC_SESSION_ERROR;
      }
      next += got;
      *received += static_cast<size_t>(got);
   }
   return NFC_SUCCESS;
}

// Serves listeners and connections alike, as either socket may be absent. The error text goes with
// the handle and must be read before.
extern "C" NfcErrorCode
NfcNetTcpClose(NfcNetHandle *handle)
{
   if (handle == nullptr) {
      return NFC_SUCCESS;
   }
   if (handle->sock != nullptr) {
      (void)SSLSock_Close(handle->sock);
   }
   if (handle->fd >= 0) {
      (void)Platform_Close(handle->fd);
   }
   memset(handle, 0, sizeof *handle);
   free(handle);
   return NFC_SUCCESS;
}

// The text may lie inside the handle, so it is valid only until the next error or the close.
extern "C" const char *
NfcNetTcpGetErrorText(NfcNetHandle *handle)
{
   if (handle == nullptr) {
      return "Socket not open";
   }
   const char *duplexText = NfcNetTcpDuplexErrorText(handle);
   return duplexText != nullptr ? duplexText : handle->errorText;
}

// A handle that is still listening has no sock and gives -1; its own descriptor is not reported.
extern "C" int
NfcNetTcpGetSockFd(NfcNetHandle *handle)
{
   if (handle == nullptr || handle->sock == nullptr) {
      NfcLogError("%s: handle null \n", "NfcNetTcpGetSockFd");
      return -1;
   }
   return handle->sock->fd;
}

// The value is in milliseconds and is read at the start of each non-duplex write. 0 restores the
// default number of idle slices.
extern "C" void
NfcNetTcpSetOption(NfcNetHandle *handle, uint32_t writeTimeoutMs)
{
   if (handle != nullptr) {
      handle->writeTimeoutMs = writeTimeoutMs;
   }
}

// Under TLS only data that is already decrypted counts, so 0 does not rule out encrypted bytes
// waiting in the socket. A plain socket is asked for the kernel's count.
extern "C" NfcErrorCode
NfcNetTcpGetPending(NfcNetHandle *handle, uint32_t *bytes)
{
   if (handle->encrypted) {
      int64_t pending = SSLSock_Pending(handle->sock);
      *bytes = pending > 0 ? static_cast<uint32_t>(pending) : 0;
      return NFC_SUCCESS;
   }
   int available = 0;
   if (Platform_Ioctl(handle->sock->fd, FIONREAD, &available) != 0) {
      // SetErrorFromLastError reads the platform's last error, so the errno of the ioctl is
      // carried over first.
      Platform_SetLastErrorFromErrnoIn(PLATFORM_ERRCTX_SOCKET);
      NfcLogError("%s: Failed to retrieve the number of available bytes\n",
                  "NfcNetTcpGetPending");
      return SetErrorFromLastError(handle);
   }
   *bytes = static_cast<uint32_t>(available);
   return NFC_SUCCESS;
}

// Listens on every local IPv4 address. With port 0 the kernel picks a free port. As in
// NfcNetTcpConnect, the handle is returned on failure too.
extern "C" NfcErrorCode
NfcNetTcpCreateListener(NfcClientParams *params, NfcNetHandle **out)
{
   static const char tag[] = "NfcNetTcpCreateListener";
   NfcNetHandle *handle = AllocHandle(tag);
   *out = handle;
   if (handle == nullptr) {
      return NFC_NO_MEMORY;
   }
   int fd = Platform_Socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      NfcLogError("%s: socked failed\n", tag);
      return SetErrorFromLastError(handle);
   }
   int on = 1;
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_ANY);
   address.sin_port = htons(params->port);
   socklen_t addressLength = sizeof address;
   // The steps below run in order and stop at the first failure, which leaves a single exit to
   // record the error and close the socket.
   const char *failure = nullptr;
   if (Platform_Setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      failure = "NfcNetTcpCreateListener: setsockopt() so_reuseaddr failed\n";
   } else if (Platform_Bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      failure = "%s: bind failed\n";
   } else if (Platform_Getsockname(fd, reinterpret_cast<sockaddr *>(&address), &addressLength) !=
              0) {
      failure = "%s: getsockname failed\n";
   } else if (Platform_Listen(fd, 0) != 0) {
      failure = "%s: listed failed\n";
   }
   if (failure != nullptr) {
      NfcLogError(failure, tag);
      NfcErrorCode result = SetErrorFromLastError(handle);
      CloseKeepingError(fd);
      return result;
   }
   // getsockname has replaced the requested address with the bound one, so a caller that asked for
   // port 0 learns the real port here.
   params->port = ntohs(address.sin_port);
   NfcLogVerbose("Bound to port %d\n", static_cast<int>(params->port));
   // Stored only once the socket listens; after a failure fd stays -1 and the close leaves the
   // already closed descriptor alone.
   handle->fd = fd;
   return NFC_SUCCESS;
}

// Waits for one client. A client that is ready is accepted before terminate or the deadline is
// looked at. timeoutSec 0 sets no deadline and a NULL terminate allows no cancelling. *socket is
// written only on success and then belongs to the caller.
extern "C" NfcErrorCode
NfcNetTcpWaitForAccept(NfcNetHandle *listener, int *socket, const volatile bool *terminate,
                       uint32_t timeoutSec)
{
   static const char tag[] = "NfcNetTcpWaitForAccept";
   uint64_t start = Hostinfo_MonotonicNanos();
   for (;;) {
      pollfd pfd{listener->fd, POLLIN, 0};
      int ready = Platform_Poll(&pfd, 1, kAcceptPollMs);
      if (ready > 0) {
         NfcLogVerbose("%s: ready to accept!\n", tag);
         int fd = Platform_Accept(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
         if (fd < 0) {
            NfcLogError("%s: accept failed\n", tag);
            return SetErrorFromLastError(listener);
         }
         int on = 1;
         if (Platform_Setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
            NfcLogError("%s: setsockopt failed\n", tag);
            NfcErrorCode result = SetErrorFromLastError(listener);
            CloseKeepingError(fd);
            return result;
         }
         (void)Platform_Close(listener->fd);
         // A listener serves a single client. Its descriptor number may soon be reused, so it is
         // forgotten here to keep NfcNetTcpClose from closing something else.
         listener->fd = -1;
         *socket = fd;
         return NFC_SUCCESS;
      }
      // An interrupted poll is no failure; it goes on to the checks below like an idle slice.
      if (ready < 0 && Platform_GetLastError() != WSAEINTR) {
         NfcLogError("%s: Poll failed. %d\n", tag, static_cast<int>(Platform_GetLastError()));
         return SetErrorFromLastError(listener);
      }
      if (terminate != nullptr && *terminate) {
         NfcLogError("%s: termination requsted\n", tag);
         return NFC_CANCELLED;
      }
      // The widening matters: in 32 bits 5 * 1000000000 would already overflow. The deadline is
      // tested after a poll, so it can end about 50 ms late.
      if (timeoutSec != 0 &&
          Hostinfo_MonotonicNanos() - start > static_cast<uint64_t>(timeoutSec) * 1000000000u) {
         Warning("Timeout waiting for accept\n");
         return NfcNetTcpSetError(listener, "Timeout waiting for accept");
      }
   }
}

extern "C" NfcErrorCode
NfcNetTcpAccept(NfcClientParams *params, NfcNetHandle *listener, const volatile bool *terminate,
                uint32_t timeoutSec)
{
   (void)params;
   int fd = -1;
   NfcErrorCode result = NfcNetTcpWaitForAccept(listener, &fd, terminate, timeoutSec);
   if (result != NFC_SUCCESS) {
      return result;
   }
   // The listening descriptor is already closed and fd is -1, so the same handle now carries only
   // the client's connection. After a failed wait sock is still NULL and the caller closes the
   // handle as a listener.
   listener->sock = SSLSock_New(fd, true);
   return NFC_SUCCESS;
}
