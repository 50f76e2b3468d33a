/*
 * Peers of the connection library's tests.
 */
#include "lib/connect/tests/support/cnxTestPeers.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "connect/cnxInt.h"
#include "ssl/ssl.h"
#include "ssl/sslSock.h"
#include "tools/testsupport/json_line.h"
#include "tools/testsupport/loopback.h"
#include "tools/testsupport/test_environment.h"

namespace CnxTest {

namespace {

// Builds the far ends that connection tests talk to: two child processes, the scripted daemon and
// tinyproxy, and an in-process socket pair. The two process peers keep their configuration and
// logs in a temporary directory of their own, and what the daemon saw is read back from its log
// file rather than over a channel. The once flags and pointers here hold state shared by the whole
// test program: one TLS initialisation, and one certificate that every daemon instance presents.
std::once_flag tlsOnce;
std::once_flag certOnce;
GzaTest::TempDir *certDir = nullptr;
GzaTest::TestCertificate *daemonCert = nullptr;

} // namespace

void
InitTlsOnce()
{
   std::call_once(tlsOnce, [] {
      GzaTest::UseTemporaryAppData();
      SSL_InitLibrary(nullptr, nullptr, nullptr);
   });
}

// The first caller makes the certificate and later callers get the same object. Nothing deletes it
// or its directory, so the reference stays valid until the program ends. If making it throws,
// call_once leaves the flag unset and the next call tries again.
const GzaTest::TestCertificate &
DaemonCertificate()
{
   std::call_once(certOnce, [] {
      certDir = new GzaTest::TempDir();
      daemonCert = new GzaTest::TestCertificate(
         GzaTest::MakeTestCertificate(certDir->Path(), {"IP:127.0.0.1"}, "authd"));
   });
   return *daemonCert;
}

AuthdSim::AuthdSim(const DaemonOptions &options)
{
   const GzaTest::TestCertificate &cert = DaemonCertificate();
   std::string script = mDir.File("script.json");
   GzaTest::WriteFileText(script, options.scriptJson);
   mLogPath = mDir.File("authd.log");
   GzaTest::ServerProcessOptions process;
   process.argv = {"python3", GzaTest::SourcePath("tools/hostsim/authdsim.py"), "--cert",
                   cert.certFile, "--key", cert.keyFile, "--script", script, "--log", mLogPath};
   // Without withPipe the daemon gets no --pipe argument and PipePath() stays empty.
   if (options.withPipe) {
      mPipePath = mDir.File("authdpipe");
      process.argv.insert(process.argv.end(), {"--pipe", mPipePath});
   }
   process.stderrPath = mDir.File("authd.stderr");
   mProcess = std::make_unique<GzaTest::ServerProcess>(process);
}

// Parses the whole log again on each call, so a later call also sees events logged since. A flag
// is true only when its value reads "true"; any other value counts as false.
std::vector<DaemonEvent>
AuthdSim::Events() const
{
   std::vector<DaemonEvent> events;
   for (const std::string &line : GzaTest::ReadFileLines(mLogPath)) {
      DaemonEvent e;
      e.event = GzaTest::JsonLineValue(line, "event");
      e.text = GzaTest::JsonLineValue(line, "text");
      e.tls = GzaTest::JsonLineValue(line, "tls") == "true";
      e.scrambled = GzaTest::JsonLineValue(line, "scrambled") == "true";
      e.ok = GzaTest::JsonLineValue(line, "ok") == "true";
      // A handover's text is replaced by its "service" value, so tests find the detail of every
      // event kind in one field.
      if (e.event == "handover") {
         e.text = GzaTest::JsonLineValue(line, "service");
      }
      events.push_back(e);
   }
   return events;
}

std::vector<std::string>
AuthdSim::Lines() const
{
   std::vector<std::string> lines;
   for (const DaemonEvent &e : Events()) {
      if (e.event == "line") {
         lines.push_back(e.text);
      }
   }
   return lines;
}

std::string
TinyproxyPath()
{
   for (const char *path : {"/usr/sbin/tinyproxy", "/usr/bin/tinyproxy"}) {
      if (access(path, X_OK) == 0) {
         return path;
      }
   }
   return "";
}

Tinyproxy::Tinyproxy(const std::string &user, const std::string &password)
{
   std::string binary = TinyproxyPath();
   if (binary.empty()) {
      throw std::runtime_error("tinyproxy is not installed");
   }
   /*
    * tinyproxy takes its port from the configuration, so the port is free only when chosen;
    * another program may take it before tinyproxy binds it. tinyproxy then stops at once, and
    * a new port is tried.
    */
   for (int attempt = 0; attempt < 5; attempt++) {
      // Only a tinyproxy that exited leads to another attempt; a timeout throws out of Start and
      // ends the loop at once.
      if (Start(binary, user, password)) {
         return;
      }
   }
   throw std::runtime_error("tinyproxy did not start:\n" + Log());
}

bool
Tinyproxy::Start(const std::string &binary, const std::string &user, const std::string &password)
{
   mPort = GzaTest::FreeLoopbackPort();
   std::string conf = mDir.File("tinyproxy.conf");
   std::string text = "Port " + std::to_string(mPort) + "\nListen 127.0.0.1\nTimeout 60\n"
                      "MaxClients 16\nLogLevel Info\nLogFile \"" + mDir.File("tinyproxy.log") +
                      "\"\n";
   if (!user.empty()) {
      text += "BasicAuth " + user + " " + password + "\n";
   }
   GzaTest::WriteFileText(conf, text);
   // Start may run several times in the same directory. Removing the log keeps the wait below from
   // matching text left by an earlier attempt.
   unlink(mDir.File("tinyproxy.log").c_str());

   /* tinyproxy may sleep through SIGTERM until its next connection: Stop kills it then. */
   mProcess = std::make_unique<GzaTest::DaemonProcess>(
      std::vector<std::string>{binary, "-d", "-c", conf}, mDir.File("tinyproxy.out"));

   /* A tinyproxy that stopped could not bind the port (it is reaped by the reset). */
   switch (mProcess->WaitForText(mDir.File("tinyproxy.log"), "Accepting connections",
                                 std::chrono::seconds(10))) {
   case GzaTest::DaemonWait::kReady:
      return true;
   case GzaTest::DaemonWait::kExited:
      mProcess.reset();
      return false;
   case GzaTest::DaemonWait::kTimedOut:
      break;
   }
   throw std::runtime_error("tinyproxy did not start:\n" + Log());
}

// mProcess is declared after mDir and so is destroyed first, while the directory with its
// configuration and logs still exists.
Tinyproxy::~Tinyproxy() = default;

std::string
Tinyproxy::Log() const
{
   return GzaTest::ReadFileText(mDir.File("tinyproxy.log")) +
          GzaTest::ReadFileText(mDir.File("tinyproxy.out"));
}

// fds[0] becomes the connection's socket, with the SSLSock made over the same descriptor, and
// fds[1] stays with the test as peer.
PairedConnection::PairedConnection()
{
   int fds[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
   }
   connection = Cnx_NewConnection();
   peer = fds[1];
   CnxSelectEvent(fds[0]);
   connection->workSocket = fds[0];
   connection->event = 1;
   connection->ssl = SSLSock_New(fds[0], false);
}

PairedConnection::~PairedConnection()
{
   Cnx_FreeConnection(connection);
   // A test that closes peer itself must set it to -1, or the descriptor is closed a second time
   // here.
   if (peer != -1) {
      close(peer);
   }
}

void
PairedConnection::Send(const std::string &bytes, bool closeAfter)
{
   size_t done = 0;
   while (done < bytes.size()) {
      // send may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns a
      // closed other end into an error return instead of a SIGPIPE that would kill the test
      // program.
      ssize_t n = send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
         throw std::runtime_error("send to the paired connection failed");
      }
      done += static_cast<size_t>(n);
   }
   if (closeAfter) {
      // Only the sending side ends: the reader sees end of stream after the last byte, while peer
      // can still receive.
      shutdown(peer, SHUT_WR);
   }
}

std::string
ReadLine(SSLSock *sock)
{
   std::string line;
   char c;
   // Reading one byte at a time takes nothing past the line feed. End of stream or an error also
   // ends the line, so an empty result can mean either that or an empty line; "ab\r\n" gives
   // "ab\r".
   while (SSLSock_Read(sock, &c, 1) == 1 && c != '\n') {
      line += c;
   }
   return line;
}

} // namespace CnxTest
