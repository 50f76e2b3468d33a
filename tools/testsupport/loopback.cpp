/*
 * Plain TCP on 127.0.0.1: see loopback.h.
 */
#include "tools/testsupport/loopback.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>

#include "platform/platformSyscall.h"

namespace GzaTest {

namespace {

sockaddr_in LoopbackAddress(int port)
{
   sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_port = htons(static_cast<uint16_t>(port));
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   return address;
}

} // namespace

int ConnectLoopback(int port)
{
   int fd = Platform_Socket(AF_INET, SOCK_STREAM, 0);
   if (fd < 0) {
      return -1;
   }
   sockaddr_in address = LoopbackAddress(port);
   // The caller owns the returned descriptor; a failed connect closes it here, so -1 leaves
   // nothing open.
   if (Platform_Connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      Platform_Close(fd);
      return -1;
   }
   return fd;
}

namespace {

/* A TCP socket bound to a free port of 127.0.0.1, listening when asked; *port is its number. */
int BindLoopback(int *port, bool listen)
{
   int fd = Platform_Socket(AF_INET, SOCK_STREAM, 0);
   // Port 0 lets the kernel pick a free port, and getsockname then writes the chosen one back into
   // address. The conditions run in this order: a failed step skips the rest, and a descriptor
   // already open is closed before the throw.
   sockaddr_in address = LoopbackAddress(0);
   socklen_t length = sizeof address;
   if (fd < 0 || Platform_Bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
       (listen && Platform_Listen(fd, 4) != 0) ||
       Platform_Getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
      if (fd >= 0) {
         Platform_Close(fd);
      }
      throw std::runtime_error("cannot bind a loopback port");
   }
   *port = ntohs(address.sin_port);
   return fd;
}

} // namespace

int ListenLoopback(int *port)
{
   return BindLoopback(port, true);
}

// mPort is declared before mFd, so its initial 0 is set before BindLoopback stores the port
// through the pointer; in the opposite order the 0 would overwrite it.
ClosedPort::ClosedPort() : mFd(BindLoopback(&mPort, false)) {}

ClosedPort::~ClosedPort()
{
   Platform_Close(mFd);
}

int FreeLoopbackPort()
{
   int port = 0;
   Platform_Close(ListenLoopback(&port));
   return port;
}

} // namespace GzaTest
