/*
 * Who holds a lock: the identities of this host and process that go into a member record,
 * and the question whether the process behind another record still runs.
 *
 * Traps of the platform that shape this file:
 * - A process id names a process only inside its pid namespace. Two containers on one
 *   machine share the host id (the same firmware UUID) but not their process ids, so a
 *   record carries the inode of the writer's pid namespace, and a record written in another
 *   namespace is never judged from here: its process may be alive and simply invisible.
 * - Linux keeps a process's start in clock ticks since boot; its creation time is that plus
 *   the boot time, which the kernel derives from the wall clock. A step of the wall clock
 *   moves the boot time by whole seconds under every later reading, while two distinct
 *   processes almost never started a whole number of seconds apart to the tick; such a
 *   difference is therefore not taken as proof that the id was reused.
 * - fork() copies the cached identities into the child, which is another process: the
 *   per-process ones are forgotten in the child.
 */
#include "file/fileHooks.h"
#include "file/fileLockInt.h"
#include "file/small/fileSmall.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utilMem.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

constexpr uint64_t kEpochDifference = 116444736000000000ull;  // 1601 to 1970 in 100 ns
constexpr uint64_t kUnitsPerSecond = 10000000ull;
constexpr size_t kMaxStatBytes = 16u << 20;
constexpr uint64_t kNamespaceUnknown = ~uint64_t{0};

std::atomic<char *> gHostId{nullptr};
std::atomic<char *> gMachineId{nullptr};
std::atomic<char *> gExecutionId{nullptr};
std::atomic<uint64_t> gPidNamespace{kNamespaceUnknown};
std::once_flag gForkHandlerOnce;

/* Publishes fresh unless another thread was first; the text that stands. */
const char *Publish(std::atomic<char *> *cache, char *fresh) {
   char *expected = nullptr;
   if (cache->compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
      return fresh;
   }
   Mem_Free(fresh);
   return expected;
}

/* In the child of a fork, only the calling thread exists: nobody reads these. */
void ForgetProcessIdentity() {
   Mem_Free(gExecutionId.exchange(nullptr));
   gPidNamespace.store(kNamespaceUnknown);
}

void WatchForks() {
   std::call_once(gForkHandlerOnce,
                  [] { pthread_atfork(nullptr, nullptr, ForgetProcessIdentity); });
}

/* The boot time in seconds since 1970, from the kernel's statistics. */
bool BootTime(uint64_t *seconds) {
   uint8_t *data;
   size_t length;
   if (File_ReadSmall("/proc/stat", kMaxStatBytes, &data, &length) != 0) {
      return false;
   }
   const char *text = reinterpret_cast<const char *>(data);
   const char *line = strncmp(text, "btime ", 6) == 0 ? text : strstr(text, "\nbtime ");
   bool found = line != nullptr &&
                sscanf(line + (line == text ? 6 : 7), "%" SCNu64, seconds) == 1;
   Mem_Free(data);
   return found;
}

/* The start of the process in clock ticks since boot (field 22 of its stat file). */
bool StartTicks(int pid, uint64_t *ticks) {
   char path[64];
   snprintf(path, sizeof path, "/proc/%d/stat", pid);
   uint8_t *data;
   size_t length;
   if (File_ReadSmall(path, 4096, &data, &length) != 0) {
      return false;
   }
   /* "pid (command) S ppid ...": the command may hold anything, so count after its ")". */
   const char *close = strrchr(reinterpret_cast<const char *>(data), ')');
   bool found = false;
   if (close != nullptr) {
      const char *p = close + 1;
      for (int field = 3; field < 22 && p != nullptr; field++) {
         p = strchr(p + 1, ' ');
      }
      found = p != nullptr && sscanf(p, " %" SCNu64, ticks) == 1;
   }
   Mem_Free(data);
   return found;
}

bool NamespacesAgree(const char *memberNamespace) {
   if (memberNamespace == nullptr) {
      return true;  // written without one: the same terms as before namespaces were recorded
   }
   uint64_t own = FileLockGetPidNamespace();
   uint64_t theirs;
   return own != 0 && sscanf(memberNamespace, "%" SCNu64, &theirs) == 1 && theirs == own;
}

} // namespace

extern "C" {

const char *FileLockGetMachineId(void) {
   const char *id = gMachineId.load(std::memory_order_acquire);
   if (id == nullptr) {
      PlatformErrorStateSaver keep;
      uint32_t hostNameHash = 0;
      uint64_t hardwareId = 0;
      FileGetHostHooks()->machineId(&hostNameHash, &hardwareId);
      id = Publish(&gMachineId, FileLockEncodeMachineId(hostNameHash, hardwareId));
   }
   return id;
}

const char *FileLockGetHostId(void) {
   const char *id = gHostId.load(std::memory_order_acquire);
   if (id == nullptr) {
      PlatformErrorStateSaver keep;
      uint32_t hostNameHash = 0;
      uint64_t hardwareId = 0;
      const FileHostHooks *host = FileGetHostHooks();
      host->machineId(&hostNameHash, &hardwareId);
      char *uuid = host->hostUuid();
      id = Publish(&gHostId, FileLockComputeHostId(uuid, hostNameHash, hardwareId));
      Mem_Free(uuid);
   }
   return id;
}

const char *FileLockGetExecutionId(void) {
   WatchForks();
   const char *id = gExecutionId.load(std::memory_order_acquire);
   if (id == nullptr) {
      PlatformErrorStateSaver keep;
      int pid = static_cast<int>(Platform_Getpid());
      uint64_t creationTime = 0;
      if (!FileLockGetProcessCreationTime(pid, &creationTime)) {
         creationTime = 0;
      }
      char *exePath = FileGetHostHooks()->modulePath(0);
      id = Publish(&gExecutionId, FileLockComposeExecutionId(pid, creationTime, exePath));
      Mem_Free(exePath);
   }
   return id;
}

uint64_t FileLockGetPidNamespace(void) {
   WatchForks();
   uint64_t inode = gPidNamespace.load(std::memory_order_acquire);
   if (inode == kNamespaceUnknown) {
      PlatformErrorStateSaver keep;
      struct stat st;
      uint64_t fresh = Platform_Stat("/proc/self/ns/pid", &st) == 0
                          ? static_cast<uint64_t>(st.st_ino)
                          : 0;
      uint64_t expected = kNamespaceUnknown;
      inode = gPidNamespace.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)
                 ? fresh
                 : expected;
   }
   return inode;
}

bool FileLockGetProcessCreationTime(int pid, uint64_t *creationTime) {
   PlatformErrorStateSaver keep;
   uint64_t ticks;
   uint64_t bootSeconds;
   long ticksPerSecond = Platform_Sysconf(_SC_CLK_TCK);
   if (pid <= 0 || ticksPerSecond <= 0 || !StartTicks(pid, &ticks) || !BootTime(&bootSeconds)) {
      return false;
   }
   uint64_t hz = static_cast<uint64_t>(ticksPerSecond);
   *creationTime = kEpochDifference + bootSeconds * kUnitsPerSecond +
                   (ticks / hz) * kUnitsPerSecond + (ticks % hz) * kUnitsPerSecond / hz;
   return true;
}

bool FileLockSameHost(const char *hostA, const char *hostB) {
   return FileLockHostIdsMatch(hostA, hostB, FileLockGetMachineId());
}

bool FileLockValidExecutionId(const char *executionId) {
   int pid;
   uint64_t recorded = 0;
   int fields = sscanf(executionId, "%d-%" SCNu64, &pid, &recorded);
   if (fields < 1) {
      return true;  // nothing to check it by
   }
   switch (FileGetHostHooks()->processExistence(pid)) {
   case FILE_PROCESS_DEAD:
      return false;
   case FILE_PROCESS_ALIVE:
      break;
   default:
      return true;
   }
   /* A writer that could not read its own creation time recorded 0: nothing to compare. */
   uint64_t current;
   if (fields < 2 || recorded == 0 || !FileLockGetProcessCreationTime(pid, &current)) {
      return true;
   }
   uint64_t difference = current > recorded ? current - recorded : recorded - current;
   return difference % kUnitsPerSecond == 0;
}

void FileLock_ResetIdentityForTest(void) {
   Mem_Free(gHostId.exchange(nullptr));
   Mem_Free(gMachineId.exchange(nullptr));
   ForgetProcessIdentity();
}

bool FileLockProcessIsLocal(const FileLockMember *member) {
   return FileLockSameHost(FileLockGetHostId(), member->hostId) &&
          NamespacesAgree(member->pidNamespace);
}

}
