/*
 * A hostile loopback peer for tests: listens on 127.0.0.1 on a free port, accepts every
 * connection and then neither reads nor sends a byte until it is destroyed. A client meets a
 * completed TCP connect and then silence: a TLS handshake that never gets an answer.
 *
 * One thread accepts; the destructor wakes it through a pipe, joins it and closes every
 * connection. Failures to set up raise std::runtime_error.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace GzaTest {

class SilentListener {
public:
   SilentListener();
   ~SilentListener();
   SilentListener(const SilentListener &) = delete;
   SilentListener &operator=(const SilentListener &) = delete;

   int Port() const { return mPort; }
   /* Waits until count connections were accepted in all; false when the wait ran out first. */
   bool WaitForConnections(int count, std::chrono::milliseconds wait);

private:
   void AcceptLoop();

   int mListen = -1;
   int mStopPipe[2] = {-1, -1};
   int mPort = 0;
   std::thread mAcceptor;
   std::mutex mMutex;
   std::condition_variable mAccepted;
   std::vector<int> mClients;
};

} // namespace GzaTest
