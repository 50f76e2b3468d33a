/*
 * The signal-waiting thread and the test moments.
 */
#include "backupSignals.h"

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace Backup {

namespace {

// Goes from 0 to the first signal's number once and is not reset.
std::atomic<int> gStopSignal{0};
std::atomic<bool> gCleanStop{false};
std::mutex gSeenLock;
std::condition_variable gSeen;
bool gTerminalSaved = false;
struct termios gTerminal;

sigset_t StopSet()
{
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, SIGINT);
   sigaddset(&set, SIGTERM);
   return set;
}

/* Ends the process now: the terminal as it was, one line, the signal's status. */
[[noreturn]] void EndNow(int sig, const char *why)
{
   if (gTerminalSaved) {
      (void)tcsetattr(STDIN_FILENO, TCSANOW, &gTerminal);
   }
   const std::string line = std::string("\ngrixzyl-backup: ") + why + " (" +
                            (sig == SIGINT ? "SIGINT" : "SIGTERM") + ")\n";
   (void)!write(STDERR_FILENO, line.data(), line.size());
   // Leaves without running destructors or exit handlers, since other threads may still be at
   // work.
   _exit(StopStatus(sig));
}

void Wait()
{
   const sigset_t set = StopSet();
   for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) {
         continue;
      }
      if (!gCleanStop.load()) {
         EndNow(sig, "interrupted");
      }
      int none = 0;
      // The exchange succeeds only while no signal is stored. A second one finds the first there
      // and ends the process.
      if (!gStopSignal.compare_exchange_strong(none, sig)) {
         EndNow(sig, "interrupted again, ending at once");
      }
      // AtTestMoment checks its condition under this lock. Taking it before notifying keeps the
      // wake-up from falling between that check and its sleep.
      std::lock_guard<std::mutex> guard(gSeenLock);
      gSeen.notify_all();
   }
}

struct TestPlan {
   int sig = 0;
   TestMoment moment = TestMoment::ReadDone;
   unsigned long at = 0;
};

TestPlan ReadTestPlan()
{
   TestPlan plan;
   const char *text = getenv("GRIXZYL_BACKUP_TEST_SIGNAL");
   if (text == nullptr) {
      return plan;
   }
   const std::string spec = text;
   const size_t first = spec.find(':');
   const size_t second = spec.find(':', first + 1);
   if (first == std::string::npos || second == std::string::npos) {
      return plan;
   }
   // "INT:read:3" has its colons at 3 and 8, which gives "INT", "read" and 3. An unknown signal
   // name leaves sig at 0, which turns the plan off.
   const std::string name = spec.substr(0, first);
   const std::string where = spec.substr(first + 1, second - first - 1);
   plan.at = strtoul(spec.c_str() + second + 1, nullptr, 10);
   plan.moment = where == "disk" ? TestMoment::DiskStart : TestMoment::ReadDone;
   plan.sig = name == "INT" ? SIGINT : name == "TERM" ? SIGTERM : 0;
   return plan;
}

} // namespace

void WatchStopSignals()
{
   // Saved before the thread starts, because EndNow reads it there without a lock.
   gTerminalSaved = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &gTerminal) == 0;
   const sigset_t set = StopSet();
   // Blocked before the thread is created, so that it inherits the mask; sigwait needs its signals
   // blocked.
   pthread_sigmask(SIG_BLOCK, &set, nullptr);
   std::thread(Wait).detach();
}

void StopCleanlyFromNow()
{
   gCleanStop.store(true);
}

int StopSignal()
{
   return gStopSignal.load();
}

int StopStatus(int sig)
{
   return 128 + sig;
}

void AtTestMoment(TestMoment moment)
{
   static const TestPlan plan = ReadTestPlan();
   static std::atomic<unsigned long> counts[2];
   if (plan.sig == 0 || moment != plan.moment) {
      return;
   }
   // fetch_add gives the count before this call, so with at = 3 just the third call goes on,
   // whichever thread makes it.
   if (counts[static_cast<int>(moment)].fetch_add(1) + 1 != plan.at) {
      return;
   }
   // Sent to the process and blocked in this thread, the signal is left for the waiting thread to
   // take.
   kill(getpid(), plan.sig);
   std::unique_lock<std::mutex> hold(gSeenLock);
   // Gives up after ten seconds, so a signal that is not recorded cannot hang the run.
   gSeen.wait_for(hold, std::chrono::seconds(10), [] { return StopSignal() != 0; });
}

} // namespace Backup
