/*
 * The loopback forwarder of tcp_forwarder.h: poll(2) on the listening socket, the relayed
 * pair and a stop pipe, so that the destructor wakes every thread by closing one descriptor.
 */
#include "tools/testsupport/tcp_forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace GzaTest {

namespace {

// Relays TCP connections between a local listening socket and a port on 127.0.0.1. The acceptor
// thread counts each connection and starts a Relay thread, which opens its own connection to the
// target and moves bytes with Pump until one side ends or the forwarder stops. The threads share
// the stop pipe, and the mutex guards the list of relay threads. Destruction joins the acceptor
// before the relays, so the list can no longer grow.
int ConnectTarget(int port)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return -1;
   }
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_port = htons(static_cast<uint16_t>(port));
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

/* Copies what is readable from one side to the other; false at the end or on error. */
bool Pump(int from, int to)
{
   char buffer[16384];
   ssize_t n = recv(from, buffer, sizeof buffer, 0);
   // Zero is the peer's orderly end of stream, and it ends the relay just as an error does.
   if (n <= 0) {
      return false;
   }
   // send may accept only part of the data: if 16384 bytes were read and the first call takes
   // 10000, the next starts at offset 10000 with 6384 left.
   for (ssize_t sent = 0; sent < n;) {
      // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by default
      // kills the whole test process.
      ssize_t w = send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
      if (w <= 0) {
         return false;
      }
      sent += w;
   }
   return true;
}

} // namespace

TcpForwarder::TcpForwarder(const std::string &listenAddress, int targetPort) : mTargetPort(targetPort)
{
   bool v6 = listenAddress.find(':') != std::string::npos;
   mListen = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (mListen < 0) {
      throw std::runtime_error("forwarder: socket: " + std::string(strerror(errno)));
   }
   sockaddr_storage storage{};
   socklen_t length = 0;
   if (v6) {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
      a->sin6_family = AF_INET6;
      if (inet_pton(AF_INET6, listenAddress.c_str(), &a->sin6_addr) != 1) {
         throw std::runtime_error("forwarder: bad address " + listenAddress);
      }
      length = sizeof *a;
   } else {
      auto *a = reinterpret_cast<sockaddr_in *>(&storage);
      a->sin_family = AF_INET;
      if (inet_pton(AF_INET, listenAddress.c_str(), &a->sin_addr) != 1) {
         throw std::runtime_error("forwarder: bad address " + listenAddress);
      }
      length = sizeof *a;
   }
   // The zeroed storage leaves the port at 0, so the system chooses one; getsockname then
   // overwrites storage with the real port.
   if (bind(mListen, reinterpret_cast<sockaddr *>(&storage), length) != 0 || listen(mListen, 16) != 0 ||
       getsockname(mListen, reinterpret_cast<sockaddr *>(&storage), &length) != 0 ||
       pipe2(mStopPipe, O_CLOEXEC) != 0) {
      std::string error = strerror(errno);
      close(mListen);
      throw std::runtime_error("forwarder: cannot listen on " + listenAddress + ": " + error);
   }
   mPort = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
   mAcceptor = std::thread([this] { AcceptLoop(); });
}

TcpForwarder::~TcpForwarder()
{
   close(mStopPipe[1]); /* every poll sees the pipe's end */
   mAcceptor.join();
   std::vector<std::thread> relays;
   {
      // The threads are moved out under the lock and joined without it.
      std::lock_guard<std::mutex> guard(mMutex);
      relays.swap(mRelays);
   }
   for (std::thread &t : relays) {
      t.join();
   }
   // The read end stays open until the joins are done, because the threads poll it to learn of the
   // stop.
   close(mStopPipe[0]);
   close(mListen);
}

void TcpForwarder::AcceptLoop()
{
   for (;;) {
      pollfd fds[2] = {{mListen, POLLIN, 0}, {mStopPipe[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
         if (errno == EINTR) {
            continue;
         }
         return;
      }
      if (fds[1].revents != 0) {
         return;
      }
      int client = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
         continue;
      }
      std::lock_guard<std::mutex> guard(mMutex);
      // Although atomic, the counter changes under the mutex, so a waiter cannot test the old
      // value and then miss the notification.
      mAccepted++;
      mAcceptedChanged.notify_all();
      // The relay thread gets its own copy of the descriptor and is the one that closes it.
      mRelays.emplace_back([this, client] { Relay(client); });
   }
}

bool TcpForwarder::WaitForAccepted(int count, std::chrono::milliseconds wait)
{
   std::unique_lock<std::mutex> lock(mMutex);
   return mAcceptedChanged.wait_for(lock, wait, [&] { return mAccepted.load() >= count; });
}

void TcpForwarder::Relay(int client)
{
   if (mTargetPort == kSilent) {
      pollfd stop = {mStopPipe[0], POLLIN, 0};
      while (poll(&stop, 1, -1) < 0 && errno == EINTR) {
      }
      close(client);
      return;
   }
   int server = ConnectTarget(mTargetPort);
   // When the target refuses, the client is simply closed; it has already been counted as
   // accepted.
   if (server >= 0) {
      for (;;) {
         pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {mStopPipe[0], POLLIN, 0}};
         if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
               continue;
            }
            break;
         }
         if (fds[2].revents != 0) {
            break;
         }
         // Hangup and error bits count as well as POLLIN, so that recv inside Pump meets the
         // condition and ends the loop.
         if (fds[0].revents != 0 && !Pump(client, server)) {
            break;
         }
         if (fds[1].revents != 0 && !Pump(server, client)) {
            break;
         }
      }
      close(server);
   }
   close(client);
}

} // namespace GzaTest
