/*
 * The silent peer of silent_listener.h: poll(2) on the listening socket and a stop pipe.
 */
#include "tools/testsupport/silent_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace GzaTest {

// Listens on a free loopback port and lets one thread accept connections, whose descriptors stay
// open and unused in mClients. The mutex guards that list, and each addition wakes
// WaitForConnections. Destruction closes the stop pipe's write end, joins the thread, then closes
// the remaining descriptors.
SilentListener::SilentListener()
{
   mListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (mListen < 0) {
      throw std::runtime_error("silent listener: socket: " + std::string(strerror(errno)));
   }
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof addr;
   // The port is still zero here, so bind picks a free one and getsockname reports which.
   if (bind(mListen, reinterpret_cast<sockaddr *>(&addr), length) != 0 || listen(mListen, 16) != 0 ||
       getsockname(mListen, reinterpret_cast<sockaddr *>(&addr), &length) != 0 ||
       pipe2(mStopPipe, O_CLOEXEC) != 0) {
      // Taken before close, which may overwrite errno.
      std::string error = strerror(errno);
      close(mListen);
      throw std::runtime_error("silent listener: cannot listen: " + error);
   }
   mPort = ntohs(addr.sin_port);
   mAcceptor = std::thread([this] { AcceptLoop(); });
}

SilentListener::~SilentListener()
{
   close(mStopPipe[1]);
   mAcceptor.join();
   // No lock is needed: the only thread that adds clients has been joined.
   for (int client : mClients) {
      close(client);
   }
   close(mStopPipe[0]);
   close(mListen);
}

bool SilentListener::WaitForConnections(int count, std::chrono::milliseconds wait)
{
   std::unique_lock<std::mutex> lock(mMutex);
   // Earlier connections count too, so a total already reached returns at once.
   return mAccepted.wait_for(lock, wait,
                             [&] { return static_cast<int>(mClients.size()) >= count; });
}

void SilentListener::AcceptLoop()
{
   for (;;) {
      pollfd fds[2] = {{mListen, POLLIN, 0}, {mStopPipe[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
         if (errno == EINTR) {
            continue;
         }
         return;
      }
      // Nothing is ever written to the pipe; closing its write end raises POLLHUP, which poll
      // reports unrequested.
      if (fds[1].revents != 0) {
         return;
      }
      int client = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
         continue;
      }
      std::lock_guard<std::mutex> guard(mMutex);
      mClients.push_back(client);
      mAccepted.notify_all();
   }
}

} // namespace GzaTest
