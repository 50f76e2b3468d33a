/*
 * Peers of the connection library's tests: the test daemon (tools/hostsim/authdsim.py) with a
 * certificate from a test authority, a real tinyproxy, and a connection whose line I/O runs
 * over one end of a socket pair, for the reader tests.
 *
 * The first use initialises the TLS layer for the test program.
 */
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "connect/cnx.h"
#include "tools/testsupport/loopback.h"
#include "tools/testsupport/server_process.h"
#include "tools/testsupport/test_certificate.h"

namespace CnxTest {

/* Initialises the TLS layer once; the handshake pacing is shortened for the tests. */
void InitTlsOnce();

/* The daemon's certificate (SAN IP:127.0.0.1 only) and its authority, made once. */
const GzaTest::TestCertificate &DaemonCertificate();

/* One logged event of the daemon. */
struct DaemonEvent {
   std::string event; /* "line", "pipe", "login", "handover", "echo" */
   std::string text;
   bool tls = false;
   bool scrambled = false;
   bool ok = false;
};

struct DaemonOptions {
   std::string scriptJson = "{}"; /* the daemon's script */
   bool withPipe = false;         /* also listen on a rendezvous socket */
};

class AuthdSim {
public:
   explicit AuthdSim(const DaemonOptions &options = DaemonOptions());
   int Port() const { return mProcess->Port(); }
   const std::string &PipePath() const { return mPipePath; }
   std::vector<DaemonEvent> Events() const;
   /* The texts of the "line" events, in order. */
   std::vector<std::string> Lines() const;
   void Stop() { mProcess->Stop(); }

private:
   GzaTest::TempDir mDir;
   std::string mLogPath;
   std::string mPipePath;
   std::unique_ptr<GzaTest::ServerProcess> mProcess;
};

/* /usr/sbin/tinyproxy or /usr/bin/tinyproxy, or "" when it is not installed. */
std::string TinyproxyPath();

/* tinyproxy on 127.0.0.1 with a configuration of its own; Basic authentication when user is
 * not empty. */
class Tinyproxy {
public:
   Tinyproxy(const std::string &user = "", const std::string &password = "");
   ~Tinyproxy();
   Tinyproxy(const Tinyproxy &) = delete;
   Tinyproxy &operator=(const Tinyproxy &) = delete;
   int Port() const { return mPort; }
   std::string Log() const;

private:
   /* Starts it on a newly chosen port; false when it stopped because the port was taken. */
   bool Start(const std::string &binary, const std::string &user, const std::string &password);

   GzaTest::TempDir mDir;
   int mPort = 0;
   std::unique_ptr<GzaTest::DaemonProcess> mProcess;
};

/* A connection record whose workSocket is one end of a socket pair; the test owns peer. */
struct PairedConnection {
   CnxConnection *connection = nullptr;
   int peer = -1;

   PairedConnection();
   ~PairedConnection();
   PairedConnection(const PairedConnection &) = delete;
   PairedConnection &operator=(const PairedConnection &) = delete;
   /* Writes all bytes to the peer end; closeAfter shuts the peer's sending side down. */
   void Send(const std::string &bytes, bool closeAfter = false);
};

/* Reads one line (without its line feed) from a socket, TLS or plain. */
std::string ReadLine(SSLSock *sock);

} // namespace CnxTest
