/*
 * Full-duplex reads and writes of a TLS socket: the receive thread of an AIO session reads
 * while its send thread writes. The socket's lock is held only inside the TLS calls
 * (SSLSock_Read and SSLSock_Write); every wait here is a poll without it.
 *
 * A failed read or write keeps its text in the field of its direction and names it to the
 * failing thread alone, so a reader and a writer that fail at once never write one text.
 */
#include <poll.h>

#include "base/hostinfoClock.h"
#include "misc/text/err.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcNetTcp.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "ssl/sslSock.h"
#include "string/str.h"

namespace {

constexpr size_t kMaxChunk = 0x40000000u;

/* Each thread's last failure: which handle, and the direction's text. */
thread_local const NfcNetHandle *tFailedHandle = nullptr;
thread_local const char *tFailedText = nullptr;

NfcErrorCode
Fail(NfcNetHandle *handle, char *field, const char *text, NfcErrorCode code)
{
   (void)Str_FormatTruncating(field, NFC_NET_ERROR_TEXT_SIZE, "%s", text);
   tFailedHandle = handle;
   tFailedText = field;
   NfcLogError("%s: %s", "NfcNetTcpSetError", text);
   return code;
}

uint64_t
ElapsedMs(uint64_t startNs)
{
   return (Hostinfo_MonotonicNanos() - startNs) / 1000000;
}

/* Polls for events for at most one slice, or less when limitMs (0: none) is nearly used. */
int
PollSlice(int fd, short events, uint64_t startNs, uint64_t limitMs)
{
   uint64_t slice = NFC_NET_DUPLEX_POLL_SLICE_MS;
   if (limitMs != 0) {
      uint64_t elapsed = ElapsedMs(startNs);
      uint64_t left = elapsed < limitMs ? limitMs - elapsed : 0;
      slice = left < slice ? left : slice;
   }
   pollfd pfd{fd, events, 0};
   int ready = Platform_Poll(&pfd, 1, static_cast<int>(slice));
   if (ready < 0 && Platform_GetLastError() == WSAEINTR) {
      return 0;
   }
   return ready;
}

} // namespace

extern "C" const char *
NfcNetTcpDuplexErrorText(const NfcNetHandle *handle)
{
   return tFailedHandle == handle ? tFailedText : nullptr;
}

extern "C" NfcErrorCode
NfcNetTcpSetDirectionError(NfcNetHandle *handle, bool write, const char *text,
                           NfcErrorCode code)
{
   return Fail(handle, write ? handle->writeErrorText : handle->readErrorText, text, code);
}

extern "C" void
NfcNetTcpForgetDirectionError(const NfcNetHandle *handle)
{
   if (tFailedHandle == handle) {
      tFailedHandle = nullptr;
      tFailedText = nullptr;
   }
}

extern "C" NfcErrorCode
NfcNetTcpDuplexRead(NfcNetHandle *handle, void *buffer, size_t length, uint32_t timeoutMs,
                    size_t *received)
{
   SSLSock *sock = handle->sock;
   uint8_t *next = static_cast<uint8_t *>(buffer);
   uint64_t start = Hostinfo_MonotonicNanos();
   *received = 0;
   while (*received < length) {
      size_t left = length - *received;
      uint32_t chunk = static_cast<uint32_t>(left < kMaxChunk ? left : kMaxChunk);
      int64_t got = SSLSock_Read(sock, next, chunk);
      if (got > 0) {
         next += got;
         *received += static_cast<size_t>(got);
         start = Hostinfo_MonotonicNanos();
         continue;
      }
      /* Only what TLS reports as a wait is retried; the last error code may be stale. */
      short events = SSLSock_WaitEvents(sock, false);
      if (got == 0 || events == 0) {
         return Fail(handle, handle->readErrorText, got == 0 ? "Unexpected EOF" : "TLS read failed",
                     NFC_SESSION_ERROR);
      }
      if (timeoutMs != 0 && ElapsedMs(start) >= timeoutMs) {
         return Fail(handle, handle->readErrorText, "Timed out waiting for data from the peer",
                     NFC_TIMEOUT);
      }
      if (PollSlice(sock->fd, events, start, timeoutMs) < 0) {
         return Fail(handle, handle->readErrorText, Err_ErrorString(Platform_GetLastError()),
                     NFC_SESSION_ERROR);
      }
   }
   return NFC_SUCCESS;
}

extern "C" NfcErrorCode
NfcNetTcpDuplexWrite(NfcNetHandle *handle, const void *buffer, size_t length)
{
   SSLSock *sock = handle->sock;
   uint64_t limitMs = handle->writeTimeoutMs != 0
                         ? handle->writeTimeoutMs
                         : uint64_t{NFC_NET_WRITE_POLL_MS} * NFC_NET_WRITE_DEFAULT_TIMEOUTS;
   const uint8_t *next = static_cast<const uint8_t *>(buffer);
   size_t left = length;
   uint64_t start = Hostinfo_MonotonicNanos();
   while (left > 0) {
      /* After a would-block the same bytes and length go again. */
      uint32_t chunk = static_cast<uint32_t>(left < kMaxChunk ? left : kMaxChunk);
      int64_t written = SSLSock_Write(sock, next, chunk);
      if (written > 0) {
         next += written;
         left -= static_cast<size_t>(written);
         start = Hostinfo_MonotonicNanos();
         continue;
      }
      short events = SSLSock_WaitEvents(sock, true);
      if (events == 0) {
         return Fail(handle, handle->writeErrorText, "TLS write failed", NFC_NETWORK_ERROR);
      }
      if (ElapsedMs(start) >= limitMs) {
         return Fail(handle, handle->writeErrorText, "Timed out waiting for the peer to take data",
                     NFC_TIMEOUT);
      }
      if (PollSlice(sock->fd, events, start, limitMs) < 0) {
         return Fail(handle, handle->writeErrorText, Err_ErrorString(Platform_GetLastError()),
                     NFC_NETWORK_ERROR);
      }
   }
   return NFC_SUCCESS;
}
