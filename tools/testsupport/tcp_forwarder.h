/*
 * A loopback TCP forwarder for tests: listens on one local address (for example "::1") on a
 * free port and relays every connection, byte for byte in both directions, to a port on
 * 127.0.0.1. It lets a test reach an IPv4-only test server through an IPv6 literal; TLS and
 * everything else pass through untouched. With the target port kSilent it is a peer that never
 * answers: every connection is accepted and held, neither read nor written, until the
 * forwarder ends (a TLS handshake that never gets a reply).
 *
 * One thread accepts, one thread relays each connection; the destructor closes everything and
 * joins them. Failures to set up raise std::runtime_error.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace GzaTest {

class TcpForwarder {
public:
   static constexpr int kSilent = 0;

   TcpForwarder(const std::string &listenAddress, int targetPort);
   ~TcpForwarder();
   TcpForwarder(const TcpForwarder &) = delete;
   TcpForwarder &operator=(const TcpForwarder &) = delete;

   int Port() const { return mPort; }
   /* Connections accepted so far. */
   int Accepted() const { return mAccepted.load(); }
   /* Waits until count connections were accepted in all; false when the wait ran out first. */
   bool WaitForAccepted(int count, std::chrono::milliseconds wait);

private:
   void AcceptLoop();
   void Relay(int client);

   int mListen = -1;
   int mStopPipe[2] = {-1, -1};
   int mPort = 0;
   int mTargetPort;
   std::atomic<int> mAccepted{0};
   std::thread mAcceptor;
   std::mutex mMutex;
   std::condition_variable mAcceptedChanged;
   std::vector<std::thread> mRelays;
};

} // namespace GzaTest
