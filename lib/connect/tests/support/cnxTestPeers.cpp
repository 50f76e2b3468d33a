/*
 * Peers of the connection library's tests.
 */
#include "lib/connect/tests/support/cnxTestPeers.h"

#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "connect/cnxInt.h"
#include "ssl/ssl.h"
#include "ssl/sslSock.h"

extern char **environ;

namespace CnxTest {

namespace {

std::once_flag tlsOnce;
std::once_flag certOnce;
GzaTest::TempDir *certDir = nullptr;
GzaTest::TestCertificate *daemonCert = nullptr;

void
ShortSleep(uint64_t)
{
   std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void
WriteFile(const std::string &path, const std::string &text)
{
   std::ofstream out(path);
   out << text;
   if (!out) {
      throw std::runtime_error("cannot write " + path);
   }
}

/* The JSON value of a key in a one-line object: a string (unescaped) or true/false. */
std::string
JsonField(const std::string &line, const std::string &key)
{
   std::string marker = "\"" + key + "\": ";
   size_t at = line.find(marker);
   if (at == std::string::npos) {
      return "";
   }
   at += marker.size();
   if (line[at] != '"') {
      return line.compare(at, 4, "true") == 0 ? "true" : "false";
   }
   std::string value;
   for (size_t i = at + 1; i < line.size() && line[i] != '"'; i++) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
         char e = line[++i];
         if (e == 'u' && i + 4 < line.size()) {
            value += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
            i += 4;
         } else {
            value += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
         }
      } else {
         value += c;
      }
   }
   return value;
}

} // namespace

void
InitTlsOnce()
{
   std::call_once(tlsOnce, [] {
      char pattern[] = "/tmp/gza-connect-appdata-XXXXXX";
      if (mkdtemp(pattern) == nullptr) {
         throw std::runtime_error("mkdtemp failed");
      }
      setenv("GZA_COMMON_APPDATA", pattern, 1);
      SSL_InitLibrary(nullptr, nullptr, nullptr);
      SSLSock_SetHandshakePacingForTest(nullptr, ShortSleep);
   });
}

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

std::string
Upper(std::string text)
{
   std::transform(text.begin(), text.end(), text.begin(),
                  [](unsigned char c) { return static_cast<char>(toupper(c)); });
   return text;
}

AuthdSim::AuthdSim(const DaemonOptions &options)
{
   const GzaTest::TestCertificate &cert = DaemonCertificate();
   std::string script = mDir.File("script.json");
   WriteFile(script, options.scriptJson);
   mLogPath = mDir.File("authd.log");
   GzaTest::ServerProcessOptions process;
   process.argv = {"python3", GzaTest::SourcePath("tools/hostsim/authdsim.py"), "--cert",
                   cert.certFile, "--key", cert.keyFile, "--script", script, "--log", mLogPath};
   if (options.withPipe) {
      mPipePath = mDir.File("authdpipe");
      process.argv.insert(process.argv.end(), {"--pipe", mPipePath});
   }
   process.stderrPath = mDir.File("authd.stderr");
   mProcess = std::make_unique<GzaTest::ServerProcess>(process);
}

std::vector<DaemonEvent>
AuthdSim::Events() const
{
   std::vector<DaemonEvent> events;
   std::istringstream in(GzaTest::ReadFileText(mLogPath));
   std::string line;
   while (std::getline(in, line)) {
      DaemonEvent e;
      e.event = JsonField(line, "event");
      e.text = JsonField(line, "text");
      e.tls = JsonField(line, "tls") == "true";
      e.scrambled = JsonField(line, "scrambled") == "true";
      e.ok = JsonField(line, "ok") == "true";
      if (e.event == "handover") {
         e.text = JsonField(line, "service");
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

namespace {

/* A TCP socket bound to a free port of 127.0.0.1, not listening; *port is its number. */
int
BindLoopback(int *port)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof address;
   if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
       getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
      throw std::runtime_error("no free port");
   }
   *port = ntohs(address.sin_port);
   return fd;
}

bool
Contains(const std::string &text, const char *part)
{
   return text.find(part) != std::string::npos;
}

} // namespace

int
FreePort()
{
   int port = 0;
   close(BindLoopback(&port));
   return port;
}

ClosedPort::ClosedPort() : mFd(BindLoopback(&mPort)) {}

ClosedPort::~ClosedPort()
{
   close(mFd);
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
      if (Start(binary, user, password)) {
         return;
      }
   }
   throw std::runtime_error("tinyproxy did not start:\n" + Log());
}

bool
Tinyproxy::Start(const std::string &binary, const std::string &user, const std::string &password)
{
   mPort = FreePort();
   std::string conf = mDir.File("tinyproxy.conf");
   std::string text = "Port " + std::to_string(mPort) + "\nListen 127.0.0.1\nTimeout 60\n"
                      "MaxClients 16\nLogLevel Info\nLogFile \"" + mDir.File("tinyproxy.log") +
                      "\"\n";
   if (!user.empty()) {
      text += "BasicAuth " + user + " " + password + "\n";
   }
   WriteFile(conf, text);
   unlink(mDir.File("tinyproxy.log").c_str());

   std::vector<std::string> args = {binary, "-d", "-c", conf};
   std::vector<char *> argv;
   for (std::string &a : args) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
   posix_spawn_file_actions_addopen(&actions, 1, mDir.File("tinyproxy.out").c_str(),
                                    O_WRONLY | O_CREAT | O_TRUNC, 0600);
   posix_spawn_file_actions_adddup2(&actions, 1, 2);
   int rc = posix_spawn(&mPid, binary.c_str(), &actions, nullptr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   if (rc != 0) {
      mPid = -1;
      throw std::runtime_error("cannot start tinyproxy");
   }

   /*
    * Ready once its log says it listens: a connection alone could reach whoever took the
    * port. A tinyproxy that stopped could not bind it.
    */
   for (int i = 0; i < 500; i++) {
      int status;
      if (waitpid(mPid, &status, WNOHANG) == mPid) {
         mPid = -1;
         return false;
      }
      if (Contains(GzaTest::ReadFileText(mDir.File("tinyproxy.log")), "Accepting connections")) {
         return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   throw std::runtime_error("tinyproxy did not start:\n" + Log());
}

Tinyproxy::~Tinyproxy()
{
   if (mPid <= 0) {
      return;
   }
   /* tinyproxy may sleep through SIGTERM until its next connection: SIGKILL after a while. */
   kill(mPid, SIGTERM);
   int status;
   for (int i = 0; i < 100; i++) {
      if (waitpid(mPid, &status, WNOHANG) == mPid) {
         return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   kill(mPid, SIGKILL);
   waitpid(mPid, &status, 0);
}

std::string
Tinyproxy::Log() const
{
   return GzaTest::ReadFileText(mDir.File("tinyproxy.log")) +
          GzaTest::ReadFileText(mDir.File("tinyproxy.out"));
}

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
   if (peer != -1) {
      close(peer);
   }
}

void
PairedConnection::Send(const std::string &bytes, bool closeAfter)
{
   size_t done = 0;
   while (done < bytes.size()) {
      ssize_t n = send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
         throw std::runtime_error("send to the paired connection failed");
      }
      done += static_cast<size_t>(n);
   }
   if (closeAfter) {
      shutdown(peer, SHUT_WR);
   }
}

std::string
ReadLine(SSLSock *sock)
{
   std::string line;
   char c;
   while (SSLSock_Read(sock, &c, 1) == 1 && c != '\n') {
      line += c;
   }
   return line;
}

} // namespace CnxTest
