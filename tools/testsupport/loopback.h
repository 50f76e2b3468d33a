/*
 * Plain TCP on 127.0.0.1 for tests that play a peer themselves, through the platform layer's
 * calls so that a test's injected faults see them too.
 */
#pragma once

namespace GzaTest {

/* A connected TCP socket to 127.0.0.1:port, or -1. */
int ConnectLoopback(int port);

/* A listening TCP socket on a free 127.0.0.1 port; the port is stored in *port. Raises
 * std::runtime_error when there is none. */
int ListenLoopback(int *port);

/* A port that was free on 127.0.0.1 at the time of the call. Another process may take it
 * before the caller's peer binds it: prefer a peer that binds port 0 itself. */
int FreeLoopbackPort();

/*
 * A port of 127.0.0.1 where nobody listens for as long as the object lives: it is bound but
 * not listening, so connections are refused and no other program can take it.
 */
class ClosedPort {
public:
   ClosedPort();
   ~ClosedPort();
   ClosedPort(const ClosedPort &) = delete;
   ClosedPort &operator=(const ClosedPort &) = delete;
   int Port() const { return mPort; }

private:
   int mPort = 0;
   int mFd = -1;
};

} // namespace GzaTest
