/*
 * The AIO server's listener: a free port of 127.0.0.1, one thread per connection. Stopping
 * shuts the listening socket (which ends the blocked accept) and every connection still
 * served, then waits for their threads.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

#include "platform/platformSyscall.h"
#include "ruveDod.h"
#include "tools/hostsim/aio/aioServer.h"

namespace HostSim {

// Binds a loopback socket and hands it to an accept thread, which starts a thread for each client;
// that thread stores a report when its connection ends, and WaitForSessions waits for those
// reports. While the accept loop runs, mLock covers the stopping flag, the open descriptors and
// the reports. The destructor sets the flag under that lock and joins the accept thread before the
// connection threads, so the thread list no longer grows while it is walked.
AioServer::AioServer(AioServerOptions options) : mOptions(std::move(options))
{
   mListener = Platform_Socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof address;
   auto *sa = reinterpret_cast<sockaddr *>(&address);
   if (mListener < 0 || Platform_Bind(mListener, sa, sizeof address) != 0 ||
       Platform_Listen(mListener, 16) != 0 ||
       Platform_Getsockname(mListener, sa, &length) != 0) {
      if (mListener >= 0) {
         Platform_Close(mListener);
      }
      throw std::runtime_error("the AIO server cannot listen on 127.0.0.1");
   }
   // The socket was bound with port 0, so the number the kernel picked is known only from
   // getsockname.
   mPort = ntohs(address.sin_port);
   /* The disk back-ends need the disk library (and the object library it sets up). */
   (void)RuveDod_Init();
   mAcceptThread = std::thread(&AioServer::AcceptLoop, this);
}

AioServer::~AioServer()
{
   {
      std::lock_guard<std::mutex> hold(mLock);
      mStopping = true;
      (void)Platform_Shutdown(mListener, SHUT_RDWR);
      for (int fd : mOpenFds) {
         (void)Platform_Shutdown(fd, SHUT_RDWR);
      }
   }
   mAcceptThread.join();
   Platform_Close(mListener);
   for (std::thread &connection : mConnections) {
      connection.join();
   }
   RuveDod_Exit();
}

void
AioServer::AcceptLoop()
{
   for (;;) {
      pollfd ready = {mListener, POLLIN, 0};
      if (Platform_Poll(&ready, 1, 100) < 0) {
         return;
      }
      std::lock_guard<std::mutex> hold(mLock);
      if (mStopping) {
         return;
      }
      if ((ready.revents & POLLIN) == 0) {
         continue;
      }
      int fd = Platform_Accept(mListener, nullptr, nullptr, 0);
      if (fd < 0) {
         continue;
      }
      // The stop check and this entry share one hold of mLock: the destructor either finds the
      // descriptor here, or the loop returns without accepting.
      mOpenFds.push_back(fd);
      mConnections.emplace_back([this, fd] {
         AioSessionReport report = ServeAioConnection(fd, mOptions, [this, fd] {
            std::lock_guard<std::mutex> hold(mLock);
            std::erase(mOpenFds, fd);
         });
         std::lock_guard<std::mutex> hold(mLock);
         mReports.push_back(report);
         mCond.notify_all();
      });
   }
}

std::vector<AioSessionReport>
AioServer::WaitForSessions(size_t count, std::chrono::milliseconds timeout)
{
   std::unique_lock<std::mutex> hold(mLock);
   // On a timeout the reports so far are returned, possibly fewer than count.
   mCond.wait_for(hold, timeout, [&] { return mReports.size() >= count; });
   return mReports;
}

} // namespace HostSim
