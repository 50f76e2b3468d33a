/*
 * The TCP side of a daemon connection: name resolution, the connect (IPv4 addresses before
 * IPv6 ones, each family in resolver order, optionally from a bound local address, Nagle off),
 * the early TCP time-out hook and the check of the daemon's version in its greeting.
 *
 * Name resolution is the C library's resolver, which the system-call table does not cover;
 * every socket call goes through the table.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "connect/cnxInt.h"
#include "misc/text/err.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

/* Reads a decimal number without sign; false when there is no digit or it overflows. */
bool
ReadUnsigned(const char **text, unsigned *value)
{
   const char *p = *text;
   unsigned long long v = 0;
   if (!isdigit(static_cast<unsigned char>(*p))) {
      return false;
   }
   while (isdigit(static_cast<unsigned char>(*p))) {
      v = v * 10 + static_cast<unsigned>(*p - '0');
      if (v > 0xffffffffull) {
         return false;
      }
      p++;
   }
   *value = static_cast<unsigned>(v);
   *text = p;
   return true;
}

/* The version "major.minor" at the start of text; 0.0 when there is none. */
void
ParseVersion(const char *text, unsigned *major, unsigned *minor)
{
   *major = 0;
   *minor = 0;
   unsigned a;
   unsigned b;
   if (ReadUnsigned(&text, &a) && *text++ == '.' && ReadUnsigned(&text, &b)) {
      *major = a;
      *minor = b;
   }
}

/* Tries one address; the connected socket or -1. */
int
ConnectOne(const CnxAddress *address, CnxParams *params, const char *host, uint32_t port)
{
   int fd = Platform_Socket(address->family, SOCK_STREAM, IPPROTO_TCP);
   if (fd == -1) {
      Log("Cannot open TCP stream socket for address family %d: %s\n", address->family,
          Err_LastErrorString());
      return -1;
   }
   if (params->bindAddress != nullptr) {
      CnxAddress *local = nullptr;
      if (CnxResolveAddresses(address->family, params->bindAddress, nullptr, &local) != 0 ||
          local == nullptr) {
         Log("Local address lookup for %s failed: %s", params->bindAddress,
             Err_LastErrorString());
         CnxFreeAddresses(local);
         Platform_Close(fd);
         return -1;
      }
      int r = Platform_Bind(fd, static_cast<const sockaddr *>(local->address),
                            static_cast<socklen_t>(local->addressLength));
      CnxFreeAddresses(local);
      if (r != 0) {
         Log("%s: Cannot bind to local address %s: %s\n", "CnxOpenTCPSocket",
             params->bindAddress, Err_LastErrorString());
         Platform_Close(fd);
         return -1;
      }
   }
   if (Platform_Connect(fd, static_cast<const sockaddr *>(address->address),
                        static_cast<socklen_t>(address->addressLength)) != 0) {
      Log("%s: Cannot connect to server %s:%d: %s\n", "CnxOpenTCPSocket", host,
          static_cast<int>(port), Err_LastErrorString());
      Platform_Close(fd);
      return -1;
   }
   /*
    * The daemon's lines, and the NFC messages that follow on the same socket, each wait for
    * their answer: with Nagle on, the second of two small writes (a line after the TLS
    * handshake's last flight, a message header after another) stays queued until the peer's
    * delayed acknowledgement, some 40 ms on every such exchange.
    */
   int noDelay = 1;
   if (Platform_Setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0) {
      Log("%s: Cannot turn Nagle off for server %s:%d: %s\n", "CnxOpenTCPSocket", host,
          static_cast<int>(port), Err_LastErrorString());
   }
   return fd;
}

} // namespace

extern "C" {

int
CnxResolveAddresses(int family, const char *host, const char *service, CnxAddress **list)
{
   *list = nullptr;
   struct addrinfo hints = {};
   hints.ai_family = family;
   hints.ai_socktype = SOCK_STREAM;
   hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;

   struct addrinfo *result = nullptr;
   int rc = Platform_Getaddrinfo(host, service, &hints, &result);
   if (rc != 0) {
      return rc;
   }
   PlatformErrorStateSaver saver;
   CnxAddress **tail = list;
   for (struct addrinfo *ai = result; ai != nullptr; ai = ai->ai_next) {
      auto *entry = static_cast<CnxAddress *>(Mem_CallocOrPanic(1, sizeof(CnxAddress)));
      entry->flags = ai->ai_flags;
      entry->family = ai->ai_family;
      entry->socketType = ai->ai_socktype;
      entry->protocol = ai->ai_protocol;
      entry->addressLength = ai->ai_addrlen;
      entry->canonicalName = Mem_StrdupOrPanic(ai->ai_canonname);
      entry->address = Mem_MallocOrPanic(ai->ai_addrlen);
      memcpy(entry->address, ai->ai_addr, ai->ai_addrlen);
      *tail = entry;
      tail = &entry->next;
   }
   Platform_Freeaddrinfo(result);
   return 0;
}

void
CnxFreeAddresses(CnxAddress *list)
{
   PlatformErrorStateSaver saver;
   while (list != nullptr) {
      CnxAddress *next = list->next;
      Mem_Free(list->canonicalName);
      Mem_Free(list->address);
      Mem_Free(list);
      list = next;
   }
}

CnxError
CnxSetSocketTimeouts(int, const CnxSocketTimeouts *, CnxSocketTimeouts *)
{
   return CNX_ERR_UNSUPPORTED;
}

bool
CnxOpenTCPSocket(CnxConnection *connection, CnxParams *params, const char *host, uint32_t port)
{
   char service[16];
   snprintf(service, sizeof service, "%u", port);

   CnxAddress *addresses = nullptr;
   int rc = CnxResolveAddresses(0, host, service, &addresses);
   if (rc != 0) {
      CnxSetError(connection, CNX_ERR_TRANSPORT, "Host address lookup for server %s failed: %s",
                  host, rc == EAI_SYSTEM ? Err_LastErrorString() : gai_strerror(rc));
      return false;
   }

   int fd = -1;
   const int families[] = {AF_INET, AF_INET6};
   for (int family : families) {
      for (CnxAddress *a = addresses; a != nullptr && fd == -1; a = a->next) {
         if (a->family == family) {
            fd = ConnectOne(a, params, host, port);
         }
      }
   }
   CnxFreeAddresses(addresses);
   if (fd == -1) {
      CnxSetError(connection, CNX_ERR_TRANSPORT, "Failed to connect to server %s:%d", host,
                  static_cast<int>(port));
      return false;
   }

   if (!CnxSelectEvent(fd)) {
      CnxSetError(connection, CNX_ERR_TRANSPORT, "WSAEventSelect failed: (error %d)",
                  static_cast<int>(Platform_GetLastError()));
      Platform_Close(fd);
      return false;
   }
   connection->event = 1;

   if (params->earlyTcpTimeout) {
      uint32_t ms = params->connectTimeoutMs;
      CnxSocketTimeouts wanted = {ms / 1000 > 0 ? ms / 1000 : 1, (ms % 1000) * 1000};
      CnxError r = CnxSetSocketTimeouts(fd, &wanted, &connection->savedTimeouts);
      if (r != CNX_ERR_NONE) {
         Log("%s: Couldn't set early TCP timeout connecting to server %s:%d: %d\n",
             "CnxOpenTCPSocket", host, static_cast<int>(port), static_cast<int>(r));
         connection->earlyTimeoutSet = 0;
      } else {
         connection->earlyTimeoutSet = 1;
      }
   }
   connection->workSocket = fd;
   return true;
}

bool
CnxAuthdCheckAuthdVersion(CnxConnection *connection, const char *greeting)
{
   const char *versionText = strstr(greeting, "Version ");
   versionText = versionText != nullptr ? versionText + strlen("Version ") : greeting;
   unsigned major;
   unsigned minor;
   ParseVersion(versionText, &major, &minor);

   bool prefixOk = strncmp(greeting, CNX_AUTHD_GREETING_PREFIX,
                           strlen(CNX_AUTHD_GREETING_PREFIX)) == 0;
   if (!prefixOk || major != CNX_AUTHD_VERSION_MAJOR || minor > CNX_AUTHD_VERSION_MINOR) {
      CnxSetError(connection, CNX_ERR_VERSION,
                  "tarnex-authd version (%s) does not match that of client (%u.%u)",
                  versionText, CNX_AUTHD_VERSION_MAJOR, CNX_AUTHD_VERSION_MINOR);
      return false;
   }
   CnxSetError(connection, CNX_ERR_NONE, nullptr);
   return true;
}

} // extern "C"
