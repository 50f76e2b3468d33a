/*
 * Child processes for test peers. posix_spawn instead of fork: the test process may have
 * threads of its own (libcurl's resolver), and a forked child of a threaded process may only
 * call async-signal-safe functions until it execs. Every pipe end is close-on-exec so that a
 * server started by one test never holds the pipes of another. HoldingChild alone forks: its
 * child runs the code under test itself.
 */
#include "tools/testsupport/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace GzaTest {

namespace {

// Builds the null-terminated pointer array that exec-style calls take. The pointers lead into
// texts, which must outlive the result and stay unchanged while it is in use.
std::vector<char *> CStrings(std::vector<std::string> &texts)
{
   std::vector<char *> result;
   for (std::string &t : texts) {
      result.push_back(t.data());
   }
   result.push_back(nullptr);
   return result;
}

std::string Describe(const std::vector<std::string> &argv)
{
   std::string text;
   for (const std::string &a : argv) {
      text += (text.empty() ? "" : " ") + a;
   }
   return text;
}

/* Spawns argv with the given descriptors as its standard input, output and error (-1: keep). */
pid_t Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
            int stdinFd, int stdoutFd, int stderrFd, const std::string &stderrPath)
{
   // The spawn call takes non-const char pointers, so it gets pointers into local copies that live
   // until it has returned.
   std::vector<std::string> args = argv;
   std::vector<std::string> env;
   for (char **e = environ; *e != nullptr; e++) {
      env.emplace_back(*e);
   }
   env.insert(env.end(), extraEnv.begin(), extraEnv.end());
   std::vector<char *> cargs = CStrings(args);
   std::vector<char *> cenv = CStrings(env);

   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   // dup2 clears close-on-exec on the new descriptor, so the child keeps 0, 1 and 2 while the
   // original pipe ends close at exec.
   if (stdinFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
   }
   if (stdoutFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
   }
   // A given descriptor takes precedence over stderrPath; with neither, the child inherits the
   // standard error of the test.
   if (stderrFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
   } else if (!stderrPath.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
   }
   posix_spawnattr_t attr;
   posix_spawnattr_init(&attr);
   // Ignored signals and the signal mask survive exec. Resetting them makes SIGTERM work on the
   // child even if the test process ignores or blocks it, which the Stop methods count on before
   // they turn to SIGKILL.
   sigset_t defaults;
   sigemptyset(&defaults);
   sigaddset(&defaults, SIGPIPE);
   sigaddset(&defaults, SIGTERM);
   sigset_t none;
   sigemptyset(&none);
   posix_spawnattr_setsigdefault(&attr, &defaults);
   posix_spawnattr_setsigmask(&attr, &none);
   posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

   pid_t pid = -1;
   int rc = posix_spawnp(&pid, cargs[0], &actions, &attr, cargs.data(), cenv.data());
   posix_spawn_file_actions_destroy(&actions);
   posix_spawnattr_destroy(&attr);
   // posix_spawnp returns the error number itself and does not report through errno.
   if (rc != 0) {
      throw std::runtime_error("cannot start '" + Describe(argv) + "': " + std::strerror(rc));
   }
   return pid;
}

void MakePipe(int fds[2])
{
   if (pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
   }
}

/* Waits for the child up to the time given; true when it was reaped. */
bool Reap(pid_t pid, std::chrono::milliseconds patience, int *status)
{
   // The steady clock keeps the limit unaffected by changes of the system time. waitpid runs
   // before the deadline check, so even a patience of 0 gets one try.
   auto deadline = std::chrono::steady_clock::now() + patience;
   for (;;) {
      pid_t r = waitpid(pid, status, WNOHANG);
      // An error other than EINTR means that there is no such child left to wait for, so it counts
      // as reaped; *status is then not filled in.
      if (r == pid || (r < 0 && errno != EINTR)) {
         return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
}

} // namespace

// Starts the server with a pipe on its standard input and another on its standard output, then
// waits for one line, "LISTENING <port>", with optional text after it. The input pipe stays open
// as the server's sign to keep running; Stop closes it.
ServerProcess::ServerProcess(ServerProcessOptions options) : mOptions(std::move(options))
{
   int in[2];
   int out[2];
   MakePipe(in);
   try {
      MakePipe(out);
   } catch (...) {
      close(in[0]);
      close(in[1]);
      throw;
   }
   try {
      mPid = Spawn(mOptions.argv, mOptions.environment, in[0], out[1], -1, mOptions.stderrPath);
   } catch (...) {
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      throw;
   }
   // The parent must drop its copies of the child's ends. With out[1] still open here, a server
   // that died early would never show up as end of file on out[0].
   close(in[0]);
   close(out[1]);
   mStdin = in[1];

   std::string line;
   bool ready = false;
   std::string failure;
   auto deadline = std::chrono::steady_clock::now() + mOptions.readyTimeout;
   while (!ready && failure.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
         deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
         failure = "not ready in time";
         break;
      }
      // Polling and then reading a single byte keeps the deadline in force even when the server
      // prints half a line and stalls; waiting for a whole line in read could block forever.
      pollfd p{out[0], POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      // A poll that timed out goes back to the top, where the deadline check sets the failure.
      if (n <= 0) {
         continue;
      }
      char c;
      ssize_t got = read(out[0], &c, 1);
      if (got <= 0) {
         failure = "exited before it was ready";
      } else if (c == '\n') {
         ready = true;
      } else {
         line += c;
      }
   }
   close(out[0]);
   if (ready) {
      // "LISTENING 4711 ipv6" gives mPort 4711 and mReadyExtra "ipv6"; with nothing after the
      // port, mReadyExtra stays empty.
      std::istringstream words(line);
      std::string word;
      words >> word >> mPort;
      if (word != "LISTENING" || mPort <= 0 || mPort > 65535) {
         failure = "printed '" + line + "' instead of LISTENING <port>";
      } else {
         std::getline(words >> std::ws, mReadyExtra);
      }
   }
   if (!failure.empty()) {
      // The destructor does not run when a constructor throws, so the child is stopped here. Doing
      // so first also lets its standard error file fill up before it is read into the message.
      Stop();
      std::string message = "test server '" + Describe(mOptions.argv) + "' " + failure;
      if (!mOptions.stderrPath.empty()) {
         message += "; its standard error:\n" + ReadFileText(mOptions.stderrPath);
      }
      throw std::runtime_error(message);
   }
}

ServerProcess::~ServerProcess()
{
   Stop();
}

// Asks in three steps: end of file on standard input, SIGTERM after 3 seconds, SIGKILL after 3
// more. Calling it again does nothing, since both members are reset to -1.
void ServerProcess::Stop()
{
   if (mStdin >= 0) {
      close(mStdin);
      mStdin = -1;
   }
   if (mPid <= 0) {
      return;
   }
   int status = 0;
   if (!Reap(mPid, std::chrono::milliseconds(3000), &status)) {
      kill(mPid, SIGTERM);
      if (!Reap(mPid, std::chrono::milliseconds(3000), &status)) {
         kill(mPid, SIGKILL);
         waitpid(mPid, &status, 0);
      }
   }
   // After the reap the system may give this number to another process, so it must not be
   // signalled again.
   mPid = -1;
}

DaemonProcess::DaemonProcess(const std::vector<std::string> &argv, const std::string &outputPath)
{
   int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
   int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   try {
      if (devNull < 0 || out < 0) {
         throw std::runtime_error("cannot open the descriptors of '" + Describe(argv) + "'");
      }
      // Standard output and standard error share one descriptor and so one file offset, which
      // keeps them from overwriting each other.
      mPid = Spawn(argv, {}, devNull, out, out, {});
   } catch (...) {
      close(devNull);
      close(out);
      throw;
   }
   close(devNull);
   close(out);
}

DaemonProcess::~DaemonProcess()
{
   Stop();
}

DaemonWait DaemonProcess::WaitForText(const std::string &path, const std::string &text,
                                      std::chrono::milliseconds timeout) const
{
   const auto end = std::chrono::steady_clock::now() + timeout;
   for (;;) {
      // WNOWAIT leaves an exited child unreaped, so its pid stays reserved until Stop collects it.
      // With WNOHANG, waitid also returns 0 when nothing has exited; the zeroed si_pid tells that
      // case apart.
      siginfo_t info = {};
      if (waitid(P_PID, static_cast<id_t>(mPid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == mPid) {
         return DaemonWait::kExited;
      }
      // The exit check comes first, so a daemon that wrote the text and had already exited is
      // reported as kExited.
      if (ReadFileText(path).find(text) != std::string::npos) {
         return DaemonWait::kReady;
      }
      if (std::chrono::steady_clock::now() > end) {
         return DaemonWait::kTimedOut;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
}

void DaemonProcess::Stop()
{
   if (mPid <= 0) {
      return;
   }
   int status = 0;
   // There is no input pipe to close as in ServerProcess, so SIGTERM is the first request.
   kill(mPid, SIGTERM);
   if (!Reap(mPid, std::chrono::milliseconds(2000), &status)) {
      kill(mPid, SIGKILL);
      waitpid(mPid, &status, 0);
   }
   mPid = -1;
}

CommandResult RunCommand(const std::vector<std::string> &argv)
{
   int out[2];
   MakePipe(out);
   int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
   pid_t pid;
   try {
      pid = Spawn(argv, {}, devNull, out[1], out[1], {});
   } catch (...) {
      close(out[0]);
      close(out[1]);
      close(devNull);
      throw;
   }
   // Without this close the read loop would never see end of file, because the parent itself would
   // still hold a write end.
   close(out[1]);
   close(devNull);
   CommandResult result;
   char buf[4096];
   // The output is drained before the wait: a command that fills the pipe would otherwise block in
   // write while the parent waits for its exit.
   for (;;) {
      ssize_t got = read(out[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) {
         continue;
      }
      if (got <= 0) {
         break;
      }
      result.output.append(buf, static_cast<size_t>(got));
   }
   close(out[0]);
   int status = 0;
   while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   // -1 stands for a command that did not exit normally, for instance one ended by a signal.
   result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   return result;
}

TempDir::TempDir()
{
   const char *base = std::getenv("TMPDIR");
   std::string pattern = std::string(base && *base ? base : "/tmp") + "/gza-test-XXXXXX";
   if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
   }
   mPath = pattern;
}

TempDir::~TempDir()
{
   std::error_code ignored;
   // The overload with an error code reports a failed removal there instead of throwing
   // filesystem_error out of the destructor.
   std::filesystem::remove_all(mPath, ignored);
}

// A file that is missing or cannot be opened gives "", so callers can poll a log before its writer
// has created it.
std::string ReadFileText(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream text;
   text << in.rdbuf();
   return text.str();
}

std::vector<std::string> ReadFileLines(const std::string &path)
{
   std::vector<std::string> lines;
   std::istringstream in(ReadFileText(path));
   std::string line;
   // A last line without its newline is returned too, so a log read while it is being written can
   // end in a partial record.
   while (std::getline(in, line)) {
      lines.push_back(line);
   }
   return lines;
}

void WriteFileText(const std::string &path, const std::string &text)
{
   // Opening truncates, so an existing file is replaced, not appended to.
   std::ofstream out(path, std::ios::binary);
   out << text;
   if (!out) {
      throw std::runtime_error("cannot write " + path);
   }
}

std::string SourcePath(const std::string &relative)
{
   return std::string(GZA_SOURCE_DIR) + "/" + relative;
}

// Forks a child that runs hold and then stays alive with whatever it acquired. The constructor
// blocks until the child has answered with one byte, so mHolding is settled when it returns.
HoldingChild::HoldingChild(const std::function<bool()> &hold)
{
   int fds[2];
   if (pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("HoldingChild: pipe failed");
   }
   mPid = fork();
   if (mPid < 0) {
      close(fds[0]);
      close(fds[1]);
      throw std::runtime_error("HoldingChild: fork failed");
   }
   if (mPid == 0) {
      close(fds[0]);
      char answer = hold() ? 'y' : 'n';
      (void)!write(fds[1], &answer, 1);
      // The child must never return from here, or it would go on running the caller's test code as
      // a second process.
      for (;;) {
         pause();
      }
   }
   close(fds[1]);
   char answer = 0;
   ssize_t n;
   while ((n = read(fds[0], &answer, 1)) < 0 && errno == EINTR) {
   }
   close(fds[0]);
   // A child that dies before it answers closes the last write end, so read returns 0 and mHolding
   // is false.
   mHolding = n == 1 && answer == 'y';
}

HoldingChild::~HoldingChild()
{
   Stop();
}

void
HoldingChild::Stop()
{
   if (mPid <= 0) {
      return;
   }
   // SIGKILL ends the child without running its destructors or exit handlers; what it held is left
   // to the kernel to release.
   kill(mPid, SIGKILL);
   int status = 0;
   while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
   }
   mPid = -1;
}

} // namespace GzaTest
