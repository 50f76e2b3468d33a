/*
 * The steps of the connect sequence, shared between the modules of the connection library
 * and visible to its tests.
 *
 * Layers, lowest first:
 *   cnxLineIo        error recording, CR LF line reading and writing with time-outs
 *   authdConnection  name resolution, TCP connect, the daemon version check
 *   cnxProxy         the no-proxy list, the HTTP status line, the CONNECT tunnel
 *   cnxPipe          the local rendezvous socket
 *   authdReply       request lines, the numbered replies, capabilities, the scrambler
 *   authdProtocol    login, service request, banner and thumbprint exchange
 *   cnxConnect       the whole sequence and the hand-over
 *
 * Every step that fails closes workSocket, the wrapper and the event itself and leaves an
 * error code and (mostly) a text in the connection.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "connect/cnx.h"

/* Sizes of the line buffers. */
inline constexpr size_t CNX_LINE_SIZE = 1024;        /* daemon replies, request lines */
inline constexpr size_t CNX_REQUEST_SIZE = 1016;     /* formatted request before CR LF */
inline constexpr size_t CNX_PROXY_LINE_SIZE = 4096;  /* proxy replies */
inline constexpr uint32_t CNX_REPLY_TIMEOUT_MS = 600000;
inline constexpr uint32_t CNX_PIPE_TIMEOUT_MS = 90000;

/* The client version that the daemon's greeting must match (major 1, minor 0 to 10). */
inline constexpr unsigned CNX_AUTHD_VERSION_MAJOR = 1;
inline constexpr unsigned CNX_AUTHD_VERSION_MINOR = 10;
inline constexpr char CNX_AUTHD_GREETING_PREFIX[] = "220 Tarnex Authentication Daemon Version ";

/* Bits of CnxConnection.displayProtocols. */
inline constexpr uint32_t CNX_DISPLAY_IPC = 0x1;
inline constexpr uint32_t CNX_DISPLAY_VNC = 0x2;

/* One address of a name resolution. */
struct CnxAddress {
   int32_t flags;
   int32_t family;
   int32_t socketType;
   int32_t protocol;
   uint64_t addressLength;
   char *canonicalName;   /* may be NULL */
   void *address;         /* copy of the socket address */
   CnxAddress *next;
};

extern "C" {

/* Errors (cnxLineIo). */
void CnxSetError(CnxConnection *connection, CnxError code, const char *format, ...);
void CnxSetErrorV(CnxConnection *connection, CnxError code, const char *format, va_list args);
/* Frees the wrapper, undoes the event, closes workSocket; (code, text) when text is given. */
bool CnxCloseAndSetError(CnxConnection *connection, CnxError code, const char *text);

/* Line I/O (cnxLineIo). */
bool CnxReadLine(CnxConnection *connection, char *buffer, size_t size, uint32_t timeoutMs);
bool CnxWriteLine(CnxConnection *connection, char *buffer, size_t size);
/* Makes the socket non-blocking for the waits of the line I/O; false with errno set. */
bool CnxSelectEvent(int fd);
/* Puts the socket back into blocking mode. */
void CnxUnselectEvent(int fd);
/* The reply and rendezvous time-outs in force (CNX_REPLY_TIMEOUT_MS, CNX_PIPE_TIMEOUT_MS). */
uint32_t CnxReplyTimeoutMs(void);
uint32_t CnxPipeTimeoutMs(void);
/* Test hook: replaces both time-outs; 0 puts the standard one back. */
void Cnx_SetTimeoutsForTest(uint32_t replyTimeoutMs, uint32_t pipeTimeoutMs);

/* TCP (authdConnection). */
int CnxResolveAddresses(int family, const char *host, const char *service, CnxAddress **list);
void CnxFreeAddresses(CnxAddress *list);
bool CnxOpenTCPSocket(CnxConnection *connection, CnxParams *params, const char *host,
                      uint32_t port);
/* The early TCP time-out hook: 19 (not supported) on this platform. */
CnxError CnxSetSocketTimeouts(int fd, const CnxSocketTimeouts *wanted, CnxSocketTimeouts *saved);
bool CnxAuthdCheckAuthdVersion(CnxConnection *connection, const char *greeting);

/* Proxy (cnxProxy). */
bool EnumStrings(CnxParams *params);
int CnxParseHttpStatusLine(const char *line, char **version, int *code, char **reason,
                           char **errorText);
bool CnxAuthdConnectProxy(CnxParams *params, CnxConnection *connection);

/* Local rendezvous (cnxPipe). */
bool CnxAuthdConnectPipe(CnxParams *params, CnxConnection *connection);

/* Request lines and replies (authdReply). */
bool CnxAuthdProtoSendLine(CnxConnection *connection, const char *format, ...);
int CnxAuthdProtoReadResponse2(CnxConnection *connection, char *out, size_t size,
                               uint32_t timeoutMs);
void CnxAuthdStripReplyCodes(char *text);
bool CnxAuthdGreetingHasSSL(const char *text);
uint32_t CnxParsePlixDisplayProtocol(const char *text);
/* New scrambled text (release with free), or NULL when memory is short. */
char *CnxAuthdScramblePassword(const char *password, const char *key);

/* Steps (authdProtocol). */
bool CnxAuthdProtoAuthenticate(CnxParams *params, CnxConnection *connection);
bool CnxAuthdProtoConnect(CnxParams *params, CnxConnection *connection);
bool CnxAuthdProtoSecureConnect(CnxParams *params, CnxConnection *connection, bool secure);

/* Sequence (cnxConnect). */
bool CnxAuthdConnect(CnxParams *params, CnxConnection *connection);
/* Hand-over (closeSocket false) or tear-down (true) of workSocket, wrapper and event. */
void CnxDetachSocket(CnxConnection *connection, bool closeSocket);
/* False, with error 11 and a text, when a text meant for the wire holds CR or LF. */
bool CnxCheckParams(CnxParams *params, CnxConnection *connection);
}
