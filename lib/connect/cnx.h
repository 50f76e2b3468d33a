/*
 * The connection library: how a caller reaches a service of the host's authentication daemon
 * ("tarnex-authd") and gets back a connected socket.
 *
 * A caller fills a CnxParams record (transport, login, service), hands it with a fresh
 * CnxConnection to Cnx_Connect, and on success takes the socket with Cnx_GetFd(connection,
 * true), the daemon's certificate thumbprint with Cnx_GetVerifyParam and the nonce that went
 * with the thumbprint request with Cnx_ParamsGetNonce. The socket is handed over plain and
 * blocking: the TLS session of the daemon dialogue has been shut down, and the caller starts
 * its own TLS session on it, checked against the thumbprint record.
 *
 * Transports: TCP to host:port, directly or through an HTTP proxy's CONNECT tunnel (the proxy
 * comes from the caller or from TARNEX_HTTPSPROXY), or the daemon's local rendezvous socket, a
 * Unix-domain sequenced-packet socket at a configurable path (CNX_AUTHD_PIPE_PATH by default)
 * that answers one request with a loopback port, a one-time token, a passed socket or a
 * started service.
 *
 * Security rules that hold whatever the record says:
 * - over TCP the daemon must offer TLS, and its certificate is verified (the caller's record,
 *   or a trusted chain that names the daemon's host; through a proxy it is still the daemon's
 *   host that the certificate must name);
 * - a password or a session ticket is sent only inside a TLS session;
 * - a line break in any text that goes on the wire (user, password, ticket, service name,
 *   path, host names, proxy credentials) is refused before anything is sent.
 *
 * The library keeps no global state and starts no threads. A record and a connection belong to
 * one caller at a time. Setters copy their strings (exhaustion stops the process); secrets are
 * wiped when they are dropped.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssl/sslSock.h"
#include "ssl/sslVerify.h"

/* How the caller logs in. */
enum CnxAuthType : uint32_t {
   CNX_AUTH_NONE = 0,
   CNX_AUTH_USER_PASSWORD = 1,
   CNX_AUTH_LOCAL_TOKEN = 2, /* the token that the local rendezvous hands out */
   CNX_AUTH_TICKET = 3,      /* a session ticket sent with "SESSION " */
};

enum CnxTransport : uint32_t {
   CNX_TRANSPORT_NONE = 0,
   CNX_TRANSPORT_TCP = 1,
   CNX_TRANSPORT_PIPE = 2, /* the daemon's local rendezvous socket */
};

/* Which service is asked for, and with which request. */
enum CnxServiceKind : uint32_t {
   CNX_SERVICE_NONE = 0,
   CNX_SERVICE_GLOBAL = 1,          /* "GLOBAL " name */
   CNX_SERVICE_CONNECT_NOSTART = 2, /* "CONNECT_NOSTART " path name[,id:n] */
   CNX_SERVICE_QELA = 3,            /* "CONNECT_QELA " name */
   CNX_SERVICE_PROXY = 4,           /* "SESSION " ticket, then "PROXY " name */
   CNX_SERVICE_VMAUTOMATION = 5,    /* rendezvous request "openvmautomation" only */
   CNX_SERVICE_START = 6,           /* rendezvous request "startservice" only */
};

/* Error codes of a connection (Cnx_GetError); the daemon's numbering. */
typedef uint32_t CnxError;
inline constexpr CnxError CNX_ERR_NONE = 0;
inline constexpr CnxError CNX_ERR_NO_MEMORY = 1;     /* socket wrapper not allocated */
inline constexpr CnxError CNX_ERR_TRANSPORT = 2;     /* lookup, socket, connect, rendezvous, TLS */
inline constexpr CnxError CNX_ERR_CREDENTIALS = 3;   /* missing credentials; keep-alive set-up */
inline constexpr CnxError CNX_ERR_LOGIN = 4;         /* login or service refused */
inline constexpr CnxError CNX_ERR_NO_SOCKET = 5;
inline constexpr CnxError CNX_ERR_VERSION = 6;       /* daemon version; SSL required; 500 */
inline constexpr CnxError CNX_ERR_TIMEOUT = 7;
inline constexpr CnxError CNX_ERR_NOT_FOUND = 9;     /* replies 551 and 553 */
inline constexpr CnxError CNX_ERR_CLOSED = 10;       /* closed by the peer, socket error */
inline constexpr CnxError CNX_ERR_UNEXPECTED = 11;   /* unexpected reply; refused input */
inline constexpr CnxError CNX_ERR_MALFORMED = 12;
inline constexpr CnxError CNX_ERR_CONSOLE = 13;      /* reply 552 */
inline constexpr CnxError CNX_ERR_PROXY = 14;
inline constexpr CnxError CNX_ERR_REPLY_513 = 15;
inline constexpr CnxError CNX_ERR_UNSUPPORTED = 19;  /* not supported on this platform */

/* Default path of the daemon's local rendezvous socket. */
inline constexpr char CNX_AUTHD_PIPE_PATH[] = "/run/tarnex/tarnex-authdpipe";
/* The environment variable that names a proxy when the caller names none. */
inline constexpr char CNX_PROXY_ENV[] = "TARNEX_HTTPSPROXY";
inline constexpr uint32_t CNX_DEFAULT_CONNECT_TIMEOUT_MS = 10000;
inline constexpr uint32_t CNX_PROXY_KIND_HTTP_CONNECT = 1;
inline constexpr uint32_t CNX_PROXY_AUTH_NONE = 0;
inline constexpr uint32_t CNX_PROXY_AUTH_BASIC = 1;
inline constexpr size_t CNX_LOCAL_TOKEN_SIZE = 32;
inline constexpr size_t CNX_RECEIVE_BUFFER_SIZE = 1024;

/* Socket time-outs as the early TCP time-out hook takes and saves them. */
struct CnxSocketTimeouts {
   uint32_t seconds;
   uint32_t microseconds;
};

struct CnxParams {
   uint32_t authType;          /* CnxAuthType */
   char *user;
   char *password;             /* never NULL once a user is set; wiped on free */
   uint8_t scramblePassword;   /* send "XPAS " with the scrambled password */
   uint32_t transport;         /* CnxTransport */
   char *host;                 /* TCP: the daemon host */
   uint32_t port;
   SSLVerifyParam *verifyParam; /* borrowed; NULL: a trusted chain naming the host */
   char *nonce;                /* sent with the thumbprint request; NULL until then */
   uint8_t proxyOn;
   char *proxyHost;
   uint32_t proxyPort;
   char *proxyUser;            /* NULL: no proxy authorisation */
   char *proxyPassword;        /* wiped on free */
   uint32_t proxyKind;         /* CNX_PROXY_KIND_HTTP_CONNECT */
   uint32_t proxyAuth;         /* CNX_PROXY_AUTH_* */
   char *noProxy;              /* comma-separated host-name suffixes that bypass the proxy */
   char *bindAddress;          /* local address of the TCP socket; NULL: any */
   uint32_t serviceKind;       /* CnxServiceKind */
   char *configPath;           /* kinds 2 and 5 */
   char *serviceName;
   uint8_t bannerUnsupported;  /* the daemon refused "BANNER ": later connects skip it */
   char *ticket;               /* "SESSION " ticket; wiped on free */
   uint32_t automationArg;     /* kind 5 */
   char *startServiceTag;      /* kind 6 */
   uint32_t vmId;              /* kind 2: ",id:" and the id when not 0 */
   uint32_t connectTimeoutMs;  /* greeting time-out; 10000 by default */
   uint8_t earlyTcpTimeout;
   char *pipePath;             /* rendezvous socket path; NULL: CNX_AUTHD_PIPE_PATH */
};

struct CnxConnection {
   int32_t socket;             /* handed over after a successful connect; -1 none */
   int32_t workSocket;         /* while the connect runs; -1 none */
   CnxError errorCode;
   char *errorText;
   uint32_t displayProtocols;  /* bit 0 IPC, bit 1 VNC */
   SSLVerifyParam *serverThumbprint; /* expectedThumbprint holds the daemon's; NULL none */
   SSLSock *ssl;               /* line I/O on workSocket while the connect runs */
   uint8_t sslOn;              /* the greeting (or banner) offered SSL */
   char *hostName;             /* after a successful TCP connect */
   char *nonce;                /* Cnx_SetNonce */
   uint8_t earlyTimeoutSet;
   CnxSocketTimeouts savedTimeouts;
   uint8_t event;              /* workSocket is non-blocking and waited on with poll */
   char localToken[CNX_LOCAL_TOKEN_SIZE]; /* from "TLOCALCONNECT", sent with "TOKENKEY " */
   uint8_t serviceStarted;     /* "startservice" was answered "OK" */
   /* Reply bytes received and not yet part of a line read (the line reader's). */
   char received[CNX_RECEIVE_BUFFER_SIZE];
   uint32_t receivedStart;
   uint32_t receivedEnd;
};

extern "C" {

/* Parameter record. */
CnxParams *Cnx_NewParams(void);
void Cnx_FreeParams(CnxParams *params);
void Cnx_SetRemoteParams(CnxParams *params, const char *host, uint32_t port,
                         SSLVerifyParam *verifyParam, const char *user, const char *password,
                         const char *proxySpec);
void Cnx_SetProxyParams(CnxParams *params, uint32_t proxyKind, const char *host, uint32_t port,
                        const char *user, const char *password, const char *noProxy);
/* host[:port] (port 80 by default) or "http://[user[:password]@]host[:port]"; false, with
 * the proxy cleared, when the URL cannot be parsed. */
bool CnxSetProxyFromString(CnxParams *params, const char *text);
void Cnx_SetBindAddress(CnxParams *params, const char *address);
void Cnx_SetGlobalService(CnxParams *params, const char *name);
void Cnx_SetQelaService(CnxParams *params, const char *name);
void Cnx_SetProxyService(CnxParams *params, const char *name, const char *ticket);
void Cnx_SetConnectTimeout(CnxParams *params, uint32_t ms);
void Cnx_EnableEarlyTCPTimeout(CnxParams *params);
/* The nonce of the last thumbprint request (TCP transport), owned by the record, or NULL. */
const char *Cnx_ParamsGetNonce(CnxParams *params);

/* Local rendezvous transport (path NULL: CNX_AUTHD_PIPE_PATH), its token login and services. */
void Cnx_SetLocalParams(CnxParams *params, const char *pipePath);
void Cnx_SetLocalTokenAuth(CnxParams *params);
void Cnx_SetConnectNoStartService(CnxParams *params, const char *configPath, const char *name,
                                  uint32_t vmId);
void Cnx_SetVmAutomationService(CnxParams *params, const char *configPath, uint32_t arg);
void Cnx_SetStartService(CnxParams *params, const char *tag);

/* Connection. */
CnxConnection *Cnx_NewConnection(void);
void Cnx_FreeConnection(CnxConnection *connection);
/* The socket (-1 none); take gives it up to the caller, who then closes it. */
int32_t Cnx_GetFd(CnxConnection *connection, bool take);
/* The code; *textOut (when given) gets NULL or a new copy of the text (release: Mem_Free). */
CnxError Cnx_GetError(CnxConnection *connection, char **textOut);
/* The connection's own text (may be NULL); "NULL connection handle" for NULL. */
const char *Cnx_GetErrorText(CnxConnection *connection);
/* False when no thumbprint was learnt; else true and the whole record copied into *out. */
bool Cnx_GetVerifyParam(CnxConnection *connection, SSLVerifyParam *out);
const char *Cnx_GetHostName(CnxConnection *connection);
bool Cnx_SetNonce(CnxConnection *connection, const char *nonce);
/* The stored nonce, or "". */
const char *Cnx_GetNonce(CnxConnection *connection);
/* TCP keep-alive on the handed-over socket; 0, or 3 with "Failed to set keepalive options.
 * Error: %d". A count of 0 keeps the system's number of probes. */
CnxError Cnx_SetTCPTimeouts(CnxConnection *connection, uint32_t idleSeconds,
                            uint32_t intervalSeconds, uint32_t count);

/*
 * Opens the transport, reads the greeting, starts TLS, logs in, asks for the service and hands
 * the socket over. False leaves the code and text in the connection and no socket open.
 */
bool Cnx_Connect(CnxParams *params, CnxConnection *connection);
}
