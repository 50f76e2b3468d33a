/*
 * Checks the clocks, process queries, module paths and machine identity of the host layer. The
 * interrupt-time tests put FakeClockGettime in place of clock_gettime; bootClockMode selects its
 * behaviour, and the captured log shows the verdict reached. The process tests use a real child
 * and the program's own memory map, the machine tests a made-up directory of network interfaces.
 * The clock verdict and the machine identity outlive a single call, so the fixtures reset them
 * before and after each test.
 */
#include "base/hostinfoClock.h"
#include "misc/host/hostinfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/utilMem.h"
#include "pendrix/captureSink.h"
#include "platform/platformSyscall.h"
#include "tools/testsupport/server_process.h"

namespace {

std::string
Take(char *s)
{
   std::string out = s != nullptr ? s : "(null)";
   Mem_Free(s);
   return out;
}

uint64_t
RealNanos(clockid_t clock)
{
   struct timespec ts;
   clock_gettime(clock, &ts);
   return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

TEST(HostinfoScale, TurnsTicksIntoRoundedNanoseconds)
{
   /* 10 MHz: 100 ns a tick, exactly. */
   uint64_t tenMHz = HostinfoComputeScale(10000000);
   // The scale holds a shift in its upper 32 bits and a multiplier in its lower 32. Here 100 *
   // 2^25 = 3355443200, so multiplying by it and shifting right by 25 is multiplying by 100.
   EXPECT_EQ(tenMHz >> 32, 25u);
   EXPECT_EQ(static_cast<uint32_t>(tenMHz), 3355443200u);
   EXPECT_EQ(HostinfoScaleTicks(10000000, tenMHz), 1000000000u);
   EXPECT_EQ(HostinfoScaleTicks(1, tenMHz), 100u);

   /* 1 GHz is the identity, also for counts whose product exceeds 64 bits. */
   uint64_t oneGHz = HostinfoComputeScale(1000000000);
   for (uint64_t t : {uint64_t{0}, uint64_t{1}, uint64_t{123456789012345}, uint64_t{1} << 62}) {
      EXPECT_EQ(HostinfoScaleTicks(t, oneGHz), t);
   }

   /* 3 GHz: a third of a nanosecond a tick, rounded to the nearest. */
   uint64_t threeGHz = HostinfoComputeScale(3000000000u);
   // One tick is 0.33 ns and rounds to 0; two are 0.67 ns and round to 1.
   EXPECT_EQ(HostinfoScaleTicks(1, threeGHz), 0u);
   EXPECT_EQ(HostinfoScaleTicks(2, threeGHz), 1u);
   EXPECT_EQ(HostinfoScaleTicks(3000000000u, threeGHz), 1000000000u);

   /* A shift of 0 is the plain product. */
   EXPECT_EQ(HostinfoScaleTicks(3, 7), 21u);
}

TEST(HostinfoScaleDeathTest, UnrepresentableFrequencyStops)
{
   EXPECT_DEATH(HostinfoComputeScale(0), "VERIFY");
   EXPECT_DEATH(HostinfoComputeScale(uint64_t{1} << 62), "VERIFY");
}

TEST(HostinfoClock, MonotonicNanosFollowsTheMonotonicClock)
{
   uint64_t before = RealNanos(CLOCK_MONOTONIC);
   // Taken between two direct readings of the same clock, so the comparison needs no tolerance.
   uint64_t ours = Hostinfo_MonotonicNanos();
   uint64_t after = RealNanos(CLOCK_MONOTONIC);

   EXPECT_GE(ours, before);
   EXPECT_LE(ours, after);
}

/* A boot-time clock for the interrupt-time check; the others are forwarded. */
std::atomic<int> bootClockMode{0};  // 0 real, 1 standing still, 2 running ten times too fast
// Counts boot-time readings in mode 2 only; each one moves the fake clock on by 200 ms.
std::atomic<uint64_t> bootClockCalls{0};

// Calls the standard function first, so the return code and the other clocks stay genuine, then
// overwrites the boot time if a mode is set. In mode 2 fetch_add gives the count before the call,
// so the readings are 5.0 s, 5.2 s, 5.4 s and so on, however little real time has passed.
int
FakeClockGettime(clockid_t clock, struct timespec *ts)
{
   auto standard = Platform_SyscallStandard<PlatformClockGettimeFn>("clock_gettime");
   int rc = standard(clock, ts);
   if (clock == CLOCK_BOOTTIME && bootClockMode.load() != 0) {
      uint64_t n = bootClockMode.load() == 1
                      ? 5000000000u
                      : 5000000000u + 200000000u * bootClockCalls.fetch_add(1);
      ts->tv_sec = static_cast<time_t>(n / 1000000000u);
      ts->tv_nsec = static_cast<long>(n % 1000000000u);
   }
   return rc;
}

class HostinfoInterruptTimeTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // A verdict left by an earlier test would keep the clock from being checked again.
      Hostinfo_ResetClocksForTest();
      ASSERT_TRUE(Platform_SyscallReplace("clock_gettime", FakeClockGettime));
   }
   void TearDown() override
   {
      Platform_SyscallRestore("clock_gettime");
      bootClockMode = 0;
      Hostinfo_ResetClocksForTest();
   }
};

TEST_F(HostinfoInterruptTimeTest, UsableClockCountsBootTime)
{
   Pendrix::Service::ScopedLogCapture capture;
   uint64_t a = HostinfoGetInterruptTime();
   uint64_t boot = RealNanos(CLOCK_BOOTTIME) / 1000;

   // Both values are microseconds. Ours was read first, so it cannot be larger; the next line
   // allows one second between the readings.
   EXPECT_LE(a, boot);
   EXPECT_GT(a + 1000000, boot);
   EXPECT_TRUE(capture->GetLines().empty());
}

TEST_F(HostinfoInterruptTimeTest, CheckOfASoundClockDoesNotSleep)
{
   Platform_SyscallLogStart();
   HostinfoGetInterruptTime();
   Platform_SyscallLogStop();
   for (const std::string &call : Platform_SyscallLog()) {
      EXPECT_NE(call.rfind("nanosleep", 0), 0u) << call;
   }
}

TEST_F(HostinfoInterruptTimeTest, ClockThatStandsStillFallsBackToTicks)
{
   bootClockMode = 1;
   Pendrix::Service::ScopedLogCapture capture;

   uint64_t a = HostinfoGetInterruptTime();
   EXPECT_EQ(capture->GetLines(),
             std::vector<std::string>{"HostinfoGetInterruptTime() doesn't advance: it1 5000000, "
                                      "it2 5000000"});
   EXPECT_EQ(a % 1000, 0u);  // whole milliseconds
   EXPECT_NEAR(static_cast<double>(a), RealNanos(CLOCK_MONOTONIC) / 1000.0, 2000.0);

   /* The verdict stands for the process: no second check, no second line. */
   HostinfoGetInterruptTime();
   EXPECT_EQ(capture->GetLines().size(), 1u);
}

TEST_F(HostinfoInterruptTimeTest, ClockThatRunsAwayFallsBackToTicks)
{
   bootClockMode = 2;
   // The expected log line has the first reading at exactly 5 s, which needs a count of zero.
   bootClockCalls = 0;
   Pendrix::Service::ScopedLogCapture capture;

   uint64_t a = HostinfoGetInterruptTime();
   std::vector<std::string> lines = capture->GetLines();
   ASSERT_EQ(lines.size(), 1u);
   // Only this beginning is fixed by the fake clock: 5.0 s and 5.2 s in microseconds.
   EXPECT_EQ(lines[0].rfind("HostinfoGetInterruptTime() advances too fast: it1 5000000, it2 "
                            "5200000, st1 ", 0),
             0u)
      << lines[0];
   EXPECT_EQ(a % 1000, 0u);
}

TEST(HostinfoProcess, ExistenceFollowsTheProcessUntilItEnds)
{
   EXPECT_EQ(Hostinfo_QueryProcessExistence(getpid()), HOSTINFO_PROCESS_QUERY_ALIVE);
   EXPECT_EQ(Hostinfo_QueryProcessExistence(0), HOSTINFO_PROCESS_QUERY_DEAD);
   EXPECT_EQ(Hostinfo_QueryProcessExistence(-3), HOSTINFO_PROCESS_QUERY_DEAD);
   // Above the largest process id Linux hands out (2^22), so /proc has no such entry.
   EXPECT_EQ(Hostinfo_QueryProcessExistence(0x7ffffffe), HOSTINFO_PROCESS_QUERY_DEAD);

   // The child blocks on this pipe until the parent closes the write end, so the test decides when
   // it ends.
   int go[2];
   ASSERT_EQ(pipe(go), 0);
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      char c;
      // Otherwise the child would hold a write end itself, and its read would never see the end of
      // input.
      close(go[1]);
      (void)!read(go[0], &c, 1);
      // Skips the exit handlers and the buffered output inherited from the test program.
      _exit(0);
   }
   close(go[0]);
   EXPECT_EQ(Hostinfo_QueryProcessExistence(child), HOSTINFO_PROCESS_QUERY_ALIVE);

   /* Ended but not yet reaped: it exists no more. */
   close(go[1]);
   siginfo_t info;
   // WNOWAIT waits for the end but leaves the child a zombie: /proc still lists it, with state Z.
   ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
   EXPECT_EQ(Hostinfo_QueryProcessExistence(child), HOSTINFO_PROCESS_QUERY_DEAD);
   ASSERT_EQ(waitpid(child, nullptr, 0), child);
   EXPECT_EQ(Hostinfo_QueryProcessExistence(child), HOSTINFO_PROCESS_QUERY_DEAD);
}

// Never called: only its address matters, as one inside the executable's own mapping.
int
FunctionOfThisProgram(void)
{
   return 7;
}

TEST(HostinfoProcess, ModulePathsNameTheMappedFiles)
{
   char exe[4096];
   // readlink writes no terminating zero, so one byte is kept free for it.
   ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
   ASSERT_GT(n, 0);
   exe[n] = '\0';

   EXPECT_EQ(Take(Hostinfo_GetModulePath(0)), exe);
   EXPECT_EQ(Take(Hostinfo_GetModulePath(1)), exe);
   EXPECT_EQ(Take(Hostinfo_GetModulePathOfAddress(reinterpret_cast<const void *>(
                &FunctionOfThisProgram))),
             exe);

   std::string libc = Take(Hostinfo_GetModulePathOfAddress(reinterpret_cast<const void *>(&getpid)));
   EXPECT_EQ(libc[0], '/');
   EXPECT_NE(libc.find("libc"), std::string::npos) << libc;

   int onTheStack = 0;
   // The stack's mapping names no file, and address zero lies in no mapping: two different ways to
   // NULL.
   EXPECT_EQ(Hostinfo_GetModulePathOfAddress(&onTheStack), nullptr);
   EXPECT_EQ(Hostinfo_GetModulePathOfAddress(nullptr), nullptr);

   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_EQ(Hostinfo_GetModulePath(2), nullptr);
   EXPECT_EQ(capture->GetLines(),
             std::vector<std::string>{"Hostinfo_GetModulePath: invalid privilege parameter"});
}

/* A directory of network interfaces in the kernel's layout. */
class HostinfoMachineTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      netDir = dir.File("net");
      mkdir(netDir.c_str(), 0755);
      setenv(HOSTINFO_NET_CLASS_DIR_ENV, netDir.c_str(), 1);
      Hostinfo_ResetMachineIDForTest();
   }
   void TearDown() override
   {
      unsetenv(HOSTINFO_NET_CLASS_DIR_ENV);
      Hostinfo_ResetMachineIDForTest();
   }

   // Writes the files of one interface. It may be called again for the same name: mkdir then fails
   // unnoticed and the files are overwritten, which is how a test changes an address.
   void Interface(const std::string &name, int index, const char *flags, int addrLen,
                  const std::string &address, const std::string &alias = "")
   {
      std::string d = netDir + "/" + name;
      mkdir(d.c_str(), 0755);
      std::ofstream(d + "/ifindex") << index << "\n";
      std::ofstream(d + "/flags") << flags << "\n";
      std::ofstream(d + "/addr_len") << addrLen << "\n";
      std::ofstream(d + "/address") << address << "\n";
      std::ofstream(d + "/ifalias") << alias << (alias.empty() ? "" : "\n");
   }

   GzaTest::TempDir dir;
   std::string netDir;
};

TEST_F(HostinfoMachineTest, HardwareIdIsTheFirstRealAdapter)
{
   // Starts at 1, so that a zero afterwards must have been written by the call.
   uint64_t id = 1;
   EXPECT_EQ(ObtainHardwareID(&id), 0);
   EXPECT_EQ(id, 0u);  // no interface

   Interface("lo", 1, "0x9", 6, "00:00:00:00:00:00");
   Interface("tun0", 2, "0x1091", 0, "");
   Interface("vmnet1", 3, "0x1003", 6, "00:50:56:c0:00:01", "Tarnex Virtual Ethernet Adapter");
   // Made before eth0 but with a higher index, and it must not win. The three interfaces above
   // have lower indexes than eth0 and must be passed over.
   Interface("eth1", 5, "0x1003", 6, "02:00:00:00:00:05");
   Interface("eth0", 4, "0x1003", 6, "02:11:22:33:44:55", "uplink");
   EXPECT_EQ(ObtainHardwareID(&id), 0);
   EXPECT_EQ(id, 0x554433221102u);

   unsetenv(HOSTINFO_NET_CLASS_DIR_ENV);
   setenv(HOSTINFO_NET_CLASS_DIR_ENV, dir.File("missing").c_str(), 1);
   id = 1;
   EXPECT_EQ(ObtainHardwareID(&id), 0);
   EXPECT_EQ(id, 0u);
}

TEST_F(HostinfoMachineTest, MachineIdHashesTheHostNameAndIsComputedOnce)
{
   Interface("eth0", 2, "0x1003", 6, "02:11:22:33:44:55");
   std::string name = Take(Hostinfo_HostName());
   ASSERT_NE(name, "(null)");
   // The expected hash, worked out independently: start at 5381, then multiply by 33 and add each
   // byte, modulo 2^32. A host named "a" would give 5381 * 33 + 97 = 177670. The bytes are
   // unsigned, so values above 127 do not count as negative.
   uint32_t expected = 5381;
   for (unsigned char c : name) {
      expected = expected * 33 + c;
   }

   uint32_t hash = 0;
   uint64_t id = 0;
   Hostinfo_MachineID(&hash, &id);
   EXPECT_EQ(hash, expected);
   EXPECT_EQ(id, 0x554433221102u);

   /* Cached: a changed interface is not seen again. */
   Interface("eth0", 2, "0x1003", 6, "02:99:99:99:99:99");
   // Either output may be NULL when the caller wants only the other.
   Hostinfo_MachineID(nullptr, &id);
   EXPECT_EQ(id, 0x554433221102u);
   Hostinfo_MachineID(&hash, nullptr);
   EXPECT_EQ(hash, expected);
}

} // namespace
