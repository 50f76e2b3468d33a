/*
 * Test peers run as child processes, and the small process tools the tests need.
 *
 * A test server started through ServerProcess follows one contract:
 *  - it listens on loopback on a free port it picks itself, then prints one line
 *    "LISTENING <port>[ <more>]" on standard output and nothing more there;
 *  - it exits when its standard input reaches end of file (the test closed it, or the test
 *    process died), so no server outlives its test.
 * Start waits for that line (the readiness), Stop closes standard input and reaps the child,
 * with SIGTERM and then SIGKILL for a child that does not go.
 *
 * Failures raise std::runtime_error with the child's standard error attached when it was sent
 * to a file.
 */
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace GzaTest {

struct ServerProcessOptions {
   std::vector<std::string> argv;        /* argv[0] is looked up in PATH */
   std::vector<std::string> environment; /* "NAME=value" added to the test's environment */
   std::string stderrPath;               /* empty: the test's standard error */
   std::chrono::milliseconds readyTimeout{30000};
};

class ServerProcess {
public:
   /* Starts the child and waits until it is ready. */
   explicit ServerProcess(ServerProcessOptions options);
   ~ServerProcess();
   ServerProcess(const ServerProcess &) = delete;
   ServerProcess &operator=(const ServerProcess &) = delete;

   int Port() const { return mPort; }
   /* The words after the port on the readiness line. */
   const std::string &ReadyExtra() const { return mReadyExtra; }
   pid_t Pid() const { return mPid; }
   /* Ends the child and waits for it; safe to call twice. */
   void Stop();

private:
   ServerProcessOptions mOptions;
   pid_t mPid = -1;
   int mStdin = -1;
   int mPort = 0;
   std::string mReadyExtra;
};

/*
 * A child that follows no readiness contract, such as a third-party daemon: its standard input
 * is /dev/null, its standard output and error go to outputPath. The caller decides when it is
 * ready. Stop sends SIGTERM and, to a child that has not gone after two seconds, SIGKILL.
 */
enum class DaemonWait { kReady, kExited, kTimedOut };

class DaemonProcess {
public:
   DaemonProcess(const std::vector<std::string> &argv, const std::string &outputPath);
   ~DaemonProcess();
   DaemonProcess(const DaemonProcess &) = delete;
   DaemonProcess &operator=(const DaemonProcess &) = delete;

   pid_t Pid() const { return mPid; }
   /*
    * Polls until the file (the daemon's log) holds the text that says it is ready, until the
    * child has exited (a daemon that could not bind its port; it is left for Stop to reap),
    * or until the time is up. A connection alone would not do: it could reach whoever took
    * the port.
    */
   DaemonWait WaitForText(const std::string &path, const std::string &text,
                          std::chrono::milliseconds timeout) const;
   /* Ends the child and waits for it; safe to call twice. */
   void Stop();

private:
   pid_t mPid = -1;
};

/*
 * A forked child that takes something for the test (a file lock, a share mode) and keeps it
 * until Stop or the destructor kills it. Fork, not spawn: what the child holds is made by the
 * code under test in its own process. Keep hold() to calls of that code: the child of a
 * threaded process must not rely on locks other threads may have held at the fork.
 */
class HoldingChild {
public:
   /* Runs hold() in the child; Holding() tells whether it returned true. */
   explicit HoldingChild(const std::function<bool()> &hold);
   ~HoldingChild();
   HoldingChild(const HoldingChild &) = delete;
   HoldingChild &operator=(const HoldingChild &) = delete;

   bool Holding() const { return mHolding; }
   /* Kills the child and waits for it; what it held goes with it. Safe to call twice. */
   void Stop();

private:
   pid_t mPid = -1;
   bool mHolding = false;
};

struct CommandResult {
   int exitCode = -1; /* -1 when killed by a signal */
   std::string output; /* standard output and standard error together */
};

/* Runs a command to its end (no shell); raises std::runtime_error when it cannot start. */
CommandResult RunCommand(const std::vector<std::string> &argv);

/* A fresh directory under TMPDIR (or /tmp), removed with everything in it at destruction. */
class TempDir {
public:
   TempDir();
   ~TempDir();
   TempDir(const TempDir &) = delete;
   TempDir &operator=(const TempDir &) = delete;

   const std::string &Path() const { return mPath; }
   std::string File(const std::string &name) const { return mPath + "/" + name; }

private:
   std::string mPath;
};

/* The whole contents of a file; empty when it cannot be read. */
std::string ReadFileText(const std::string &path);
/* The lines of a file (a test peer's log), without their line feeds; none when it is missing. */
std::vector<std::string> ReadFileLines(const std::string &path);
/* Writes the whole file; raises std::runtime_error when it cannot. */
void WriteFileText(const std::string &path, const std::string &text);

/* The path of a file under the source tree ("tools/testsupport/https_test_server.py"). */
std::string SourcePath(const std::string &relative);

} // namespace GzaTest
