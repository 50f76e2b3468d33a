/*
 * The lock-file protocol: shared and exclusive locks that need nothing of the operating
 * system but directories, files and atomic renames, so that they also hold between machines
 * that share a file system.
 *
 * It is Lamport's bakery. A contender first announces that it is choosing its place in line
 * by making an entry directory "D<n>.lck" (mkdir is atomic everywhere, so n is its own),
 * writes its record into the entry file "E<n>.lck", draws its number as one more than every
 * number it sees, and publishes the record by renaming it to the member file "M<n>.lck"
 * before it takes the entry directory away. It then waits while anyone is still choosing
 * (an entry directory is there) and while any member ahead of it, by number and then by
 * name, conflicts with it (either side exclusive).
 *
 * The order of those steps is what makes it work: a member is complete on disk before its
 * entry directory goes, so a waiter that sees no entry directory sees every number that
 * could be ahead of it. A waiter knows the member it waits for by its record, not by its
 * name: a name is drawn again once its member is gone, and the later contender under it is
 * behind the waiter, not ahead. What crashed contenders leave is cleaned up by whoever comes
 * next: names that do not belong, records that do not read, members whose process is gone,
 * and entry directories that stay put for about eight seconds.
 *
 * Every file operation goes through the retrying primitives with a budget of 2000 ms: virus
 * scanners and backup agents briefly hold files on the system this was written for. Results
 * are errno values.
 */
#include "file/fileLockInt.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/hostinfoClock.h"
#include "base/log.h"
#include "base/utilMem.h"
#include "base/utilSleep.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "file/fileInt.h"
#include "misc/text/err.h"
#include "platform/platformError.h"

namespace {

constexpr uint32_t kProgressLimitMsec = 8000;
/* The sleeps of a waiter grow with the time it has waited. */
constexpr uint64_t kShortWaitMsec = 2000;
constexpr uint64_t kLongWaitMsec = 20000;

std::atomic<uint32_t> gEntryAgeLimit{0};
/* The member of every implicit lock: nothing on disk to remove. */
char gImplicitMarker[] = "<implicit lock>";

/* The log lines of the protocol never disturb the error its caller is about to report. */
void LockLog(const char *fmt, ...) {
   PlatformErrorStateSaver keep;
   va_list args;
   va_start(args, fmt);
   LogV(fmt, args);
   va_end(args);
}

void LockWarning(const char *fmt, ...) {
   PlatformErrorStateSaver keep;
   va_list args;
   va_start(args, fmt);
   WarningV(fmt, args);
   va_end(args);
}

const char *LastErrorText() {
   return Err_ErrorString(Platform_GetLastError());
}

uint64_t NowMsec() {
   return Hostinfo_MonotonicNanos() / 1000000u;
}

std::string Join(const char *dir, const char *name) {
   std::string path = dir;
   path += '/';
   path += name;
   return path;
}

/* Removes a directory, leaving the caller's error as it was; for tidying up after failures. */
void TryRemoveDirectory(const char *path) {
   PlatformErrorStateSaver keep;
   FileRemoveDirectoryRetry(path, FILELOCK_RETRY_MSEC);
}

void TryDeleteFile(const char *path) {
   PlatformErrorStateSaver keep;
   FileDeletionRetry(path, false, FILELOCK_RETRY_MSEC);
}

/* The number callback: a contender's number is one more than the largest it sees. */
int LargestNumber(const char * /* lockDir */, FileLockRequest *request,
                  const FileLockMember *member) {
   if (member->lamportNumber > request->lamportNumber) {
      request->lamportNumber = member->lamportNumber;
   }
   return 0;
}

/* The own member, as the request describes it. */
FileLockMember OwnMember(const FileLockRequest *request, char *pidNamespace, size_t size) {
   snprintf(pidNamespace, size, "%" PRIu64, FileLockGetPidNamespace());
   FileLockMember member;
   member.hostId = request->machineId;
   member.executionId = request->executionId;
   member.lockType = request->lockType;
   member.locationChecksum = request->locationChecksum;
   member.pidNamespace = pidNamespace;
   member.memberName = request->memberName;
   member.lamportNumber = request->lamportNumber;
   return member;
}

/* Removes a name that does not belong in a lock directory. */
void DiscardInvalidName(const char *lockDir, const char *name) {
   LockLog("FILE: %s discarding %s from %s'; invalid file name.\n", "FileLockScanDirectory",
           name, lockDir);
   std::string path = Join(lockDir, name);
   PlatformErrorStateSaver keep;
   if (File_IsDirectory(path.c_str())) {
      FileRemoveDirectoryRetry(path.c_str(), FILELOCK_RETRY_MSEC);
   } else {
      FileDeletionRetry(path.c_str(), false, FILELOCK_RETRY_MSEC);
   }
}

/* Records an entry directory seen in this scan. */
void TrackEntryDirectory(FileLockRequest *request, const char *name) {
   for (FileLockEntryDirectory &entry : request->entryDirectories) {
      if (entry.name == name) {
         entry.marked = true;
         return;
      }
   }
   request->entryDirectories.push_back(FileLockEntryDirectory{name, 0, true});
}

/*
 * Whether a member read from disk must go before it reaches the callback: a dead process of
 * this host, or this very process when the lock directory has since moved. Removes it.
 */
bool DiscardStaleMember(const char *lockDir, const FileLockRequest *request, const char *name,
                        const FileLockMember *member) {
   if (!FileLockProcessIsLocal(member)) {
      return false;
   }
   std::string reason;
   if (!FileLockValidExecutionId(member->executionId)) {
      reason = std::string("invalid executionID ") + member->executionId + ".";
   } else if (strcmp(member->executionId, request->executionId) == 0 &&
              member->locationChecksum != nullptr &&
              strcmp(member->locationChecksum, request->locationChecksum) != 0) {
      reason = "lock file has been moved.";
   } else {
      return false;
   }
   LockLog("FILE: %s discarding %s from %s': %s\n", "FileLockScanDirectory", name, lockDir,
           reason.c_str());
   int err = FileLockRemoveLockingFile(lockDir, name);
   /* One that cannot be removed is still there: it goes on to the callback. */
   return err == 0 || err == ENOENT;
}

/*
 * Whether the member file of that name still holds the member that was read. Names are few
 * and drawn at random: once its holder has gone, a later contender may take the same name,
 * and that one, behind the waiter in line, waits for the waiter in turn. A record that cannot
 * be read now is taken as unchanged.
 */
bool StillTheMember(const char *lockDir, const FileLockMember *member) {
   FileLockRecord record;
   FileLockMember now;
   int err = FileLockMemberValues(lockDir, member->memberName, &record, &now);
   if (err == ENOENT) {
      return false;
   }
   return err != 0 ||
          (now.lamportNumber == member->lamportNumber &&
           strcmp(now.executionId, member->executionId) == 0 &&
           strcmp(now.hostId, member->hostId) == 0 && strcmp(now.lockType, member->lockType) == 0);
}

/* Writes the record into the entry file and publishes it as the member file. */
int FileLockCreateMemberFile(FileIODescriptor *desc, const FileLockRequest *request,
                             const char *entryFile, const char *memberFile) {
   static const char fn[] = "FileLockCreateMemberFile";
   uint64_t creationTime = 0;
   sscanf(request->executionId, "%*d-%" SCNu64, &creationTime);

   char buffer[FILELOCK_DATA_SIZE];
   if (!FileLockFormatRecord(buffer, request->machineId, request->executionId,
                             request->lamportNumber, request->lockType, creationTime,
                             request->locationChecksum, FileLockGetPidNamespace())) {
      LockWarning("FILE: %s write length issue on '%s': %I64d and %I64d\n", fn, entryFile,
                  int64_t{0}, static_cast<int64_t>(FILELOCK_DATA_SIZE));
      PlatformErrorStateSaver keep;
      FileIO_Close(desc);
      return EIO;
   }

   size_t written = 0;
   FileIOResult result = FileIO_Write(desc, buffer, sizeof buffer, &written);
   if (result != FILEIO_SUCCESS && written == 0) {
      int err = FileMapWin32Error(fn, Platform_GetLastError());
      LockWarning("FILE: %s write of '%s' failed: %s\n", fn, entryFile, LastErrorText());
      PlatformErrorStateSaver keep;
      FileIO_Close(desc);
      return err;
   }
   if (written != sizeof buffer) {
      LockWarning("FILE: %s write length issue on '%s': %I64d and %I64d\n", fn, entryFile,
                  static_cast<int64_t>(written), static_cast<int64_t>(sizeof buffer));
      PlatformErrorStateSaver keep;
      FileIO_Close(desc);
      return EIO;
   }
   if (FileIO_Close(desc) != FILEIO_SUCCESS) {
      int err = FileMapWin32Error(fn, Platform_GetLastError());
      LockWarning("FILE: %s close of '%s' failed: %s\n", fn, entryFile, LastErrorText());
      return err;
   }
   int err = File_RenameRetry(entryFile, memberFile, FILELOCK_RETRY_MSEC);
   if (err != 0) {
      LockWarning("FILE: %s FileRename of '%s' to '%s' failed: %s\n", fn, entryFile, memberFile,
                  LastErrorText());
   }
   return err;
}

} // namespace

extern "C" {

void FileLock_SetEntryAgeLimitForTest(uint32_t msec) {
   gEntryAgeLimit.store(msec);
}

uint32_t FileLockEntryAgeLimit(void) {
   uint32_t limit = gEntryAgeLimit.load();
   return limit != 0 ? limit : FILELOCK_ENTRY_AGE_LIMIT_MSEC;
}

char *FileLockImplicitMarker(void) {
   return gImplicitMarker;
}

int FileLockRemoveLockingFile(const char *lockDir, const char *fileName) {
   std::string path = Join(lockDir, fileName);
   int err = FileDeletionRetry(path.c_str(), false, FILELOCK_RETRY_MSEC);
   if (err != 0 && err != ENOENT) {
      LockWarning("FILE: %s unable to remove '%s': %s\n", "FileLockRemoveLockingFile",
                  path.c_str(), LastErrorText());
   }
   return err;
}

int FileLockCreateEntryDirectory(const char *lockDir, char **entryDirectory, char **entryFile,
                                 char **memberFile, char **memberName) {
   static const char fn[] = "FileLockCreateEntryDirectory";
   uint64_t start = NowMsec();

   for (;;) {
      /* Asked every round: the last holder may take the empty lock directory away. */
      FileAttributesRecord attributes;
      int err = FileAttributesRetry(lockDir, FILELOCK_RETRY_MSEC, &attributes);
      if (err == ENOENT) {
         err = FileCreateDirectoryRetry(lockDir, 0777, FILELOCK_RETRY_MSEC);
         if (err != 0 && err != EEXIST) {
            LockWarning("FILE: %s creation failure on '%s': %s\n", fn, lockDir, LastErrorText());
            return err;
         }
      } else if (err != 0) {
         LockWarning("FILE: %s stat failure on '%s': %s\n", fn, lockDir, LastErrorText());
         return err;
      } else if (attributes.type != FILE_TYPE_DIRECTORY) {
         LockLog("FILE: %s: '%s' exists; an old style lock file?\n", fn, lockDir);
         return EBUSY;
      }

      unsigned n = (FileSimpleRandom() >> 8) & 0xFFFF;
      char entryName[16];
      char fileName[16];
      char member[16];
      snprintf(entryName, sizeof entryName, "D%05u%s", n, ".lck");
      snprintf(fileName, sizeof fileName, "E%05u%s", n, ".lck");
      snprintf(member, sizeof member, "M%05u%s", n, ".lck");
      std::string entryPath = Join(lockDir, entryName);
      std::string memberPath = Join(lockDir, member);

      err = FileCreateDirectoryRetry(entryPath.c_str(), 0777, FILELOCK_RETRY_MSEC);
      if (err == 0) {
         /* The entry is ours; the number is free when no member carries it. */
         if (FileAttributesRetry(memberPath.c_str(), FILELOCK_RETRY_MSEC, nullptr) == ENOENT) {
            *entryDirectory = Mem_StrdupOrPanic(entryPath.c_str());
            *entryFile = Mem_StrdupOrPanic(Join(lockDir, fileName).c_str());
            *memberFile = Mem_StrdupOrPanic(memberPath.c_str());
            *memberName = Mem_StrdupOrPanic(member);
            return 0;
         }
         err = FileRemoveDirectoryRetry(entryPath.c_str(), FILELOCK_RETRY_MSEC);
         if (err != 0) {
            LockWarning("FILE: %s unable to remove '%s': %s\n", fn, entryPath.c_str(),
                        LastErrorText());
            return err;
         }
      } else if (err != EEXIST && err != ENOENT) {
         LockWarning("FILE: %s creation failure on '%s': %s\n", fn, entryPath.c_str(),
                     LastErrorText());
         return err;
      }

      if (NowMsec() - start > kProgressLimitMsec) {
         LockWarning("FILE: %s lack of progress on '%s'\n", fn, lockDir);
         return EBUSY;
      }
   }
}

int FileLockMemberValues(const char *lockDir, const char *fileName, FileLockRecord *record,
                         FileLockMember *values) {
   static const char fn[] = "FileLockMemberValues";
   std::string path = Join(lockDir, fileName);
   record->argc = 0;

   FileIODescriptor desc;
   if (FileIOCreateRetry(&desc, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_SHARE_DELETE,
                         FILEIO_ACTION_OPEN, 0444, FILELOCK_RETRY_MSEC) != FILEIO_SUCCESS) {
      int err = FileMapWin32Error(fn, Platform_GetLastError());
      if (err != ENOENT) {
         LockLog("FILE: %s open failure on '%s': %s\n", fn, path.c_str(), LastErrorText());
      }
      return err;
   }

   bool problematic = false;
   uint64_t size = 0;
   if (FileIO_GetSizes(&desc, &size, nullptr) != FILEIO_SUCCESS) {
      int err = FileMapWin32Error(fn, Platform_GetLastError());
      if (err != ENOENT) {
         LockLog("FILE: %s file size failure on '%s': %s\n", fn, path.c_str(), LastErrorText());
      }
      PlatformErrorStateSaver keep;
      FileIO_Close(&desc);
      return err;
   }
   if (size != FILELOCK_DATA_SIZE) {
      LockWarning("FILE: %s file '%s': size %I64u, required size %I64d\n", fn, path.c_str(),
                  size, static_cast<int64_t>(FILELOCK_DATA_SIZE));
      problematic = true;
   } else {
      char buffer[FILELOCK_DATA_SIZE];
      size_t actual = 0;
      FileIOResult result = FileIO_Read(&desc, buffer, sizeof buffer, &actual);
      if (result == FILEIO_EOF) {
         LockLog("FILE: %s read length issue on '%s': %I64d and %I64d\n", fn, path.c_str(),
                 static_cast<int64_t>(actual), static_cast<int64_t>(sizeof buffer));
         PlatformErrorStateSaver keep;
         FileIO_Close(&desc);
         return EIO;
      }
      if (result != FILEIO_SUCCESS) {
         int err = FileMapWin32Error(fn, Platform_GetLastError());
         LockLog("FILE: %s read failure on '%s': %s\n", fn, path.c_str(), LastErrorText());
         PlatformErrorStateSaver keep;
         FileIO_Close(&desc);
         return err;
      }
      problematic = !FileLockParseRecord(buffer, sizeof buffer, record, values);
   }
   {
      PlatformErrorStateSaver keep;
      FileIO_Close(&desc);
   }

   if (!problematic) {
      values->memberName = fileName;
      return 0;
   }
   LockLog("FILE: %s removing problematic lock file '%s'\n", fn, path.c_str());
   if (record->argc > 0) {
      LockLog("FILE: %s '%s' contents are:\n", fn, path.c_str());
      for (uint32_t i = 0; i < record->argc; i++) {
         LockLog("FILE: %s %s argv[%u]: '%s'\n", fn, path.c_str(), i, record->argv[i]);
      }
   }
   int err = FileLockRemoveLockingFile(lockDir, fileName);
   return err == 0 ? ENOENT : err;
}

int FileLockScanDirectory(const char *lockDir, FileLockRequest *request,
                          FileLockScanCallback callback, bool cleanUp) {
   char **names = nullptr;
   int count = FileListDirectoryRetry(lockDir, FILELOCK_RETRY_MSEC, &names);
   if (count < 0) {
      LockLog("FILE: %s: Could not read the directory '%s': %d\n", "FileLockScanDirectory",
              lockDir, static_cast<int>(Platform_GetLastError()));
      return FILELOCK_SCAN_FAILURE;
   }

   bool entrySeen = false;
   for (int i = 0; i < count; i++) {
      if (!FileLockValidName(names[i])) {
         DiscardInvalidName(lockDir, names[i]);
         names[i][0] = '\0';
      } else if (names[i][0] == 'D') {
         if (cleanUp) {
            TrackEntryDirectory(request, names[i]);
            entrySeen = true;
         }
         names[i][0] = '\0';
      }
   }

   /* While anyone is still choosing a number, no member's place in line is final. */
   int err = 0;
   for (int i = 0; i < count && !entrySeen; i++) {
      if (names[i][0] != 'M') {
         continue;
      }
      FileLockRecord record;
      FileLockMember member;
      char ownNamespace[24];
      if (strcmp(names[i], request->memberName) == 0) {
         member = OwnMember(request, ownNamespace, sizeof ownNamespace);
      } else {
         err = FileLockMemberValues(lockDir, names[i], &record, &member);
         if (err == ENOENT) {
            err = 0;
            continue;
         }
         if (err != 0) {
            break;
         }
         if (DiscardStaleMember(lockDir, request, names[i], &member)) {
            continue;
         }
      }
      err = callback(lockDir, request, &member);
      if (err != 0) {
         break;
      }
   }
   File_FreeNameList(names, count);
   return err;
}

/*
 * A directory listing is no snapshot: a contender that publishes its member and removes its
 * entry directory while the listing runs may show as neither. Its member stays, though, so a
 * second clean listing that starts after the first has ended sees it. The wait for possession
 * therefore ends only after two clean listings in a row.
 */
int FileLockScanner(const char *lockDir, FileLockScanCallback callback,
                    FileLockRequest *request, bool cleanUp) {
   int cleanListings = 0;
   for (;;) {
      for (FileLockEntryDirectory &entry : request->entryDirectories) {
         entry.marked = false;
      }
      int err = FileLockScanDirectory(lockDir, request, callback, cleanUp);
      if (err != 0 || !cleanUp) {
         return err;
      }

      bool seen = false;
      uint32_t ageLimit = FileLockEntryAgeLimit();
      auto &entries = request->entryDirectories;
      for (auto it = entries.begin(); it != entries.end();) {
         if (!it->marked) {
            it = entries.erase(it);  // its owner has chosen
            continue;
         }
         seen = true;
         if (it->age <= ageLimit) {
            it->age += FILELOCK_SCAN_SLEEP_MSEC;
            ++it;
            continue;
         }
         /* Nobody chooses a number for that long: its owner is gone. */
         LockLog("FILE: %s discarding %s data from '%s'.\n", "FileLockScanner", it->name.c_str(),
                 lockDir);
         std::string name = it->name;
         name[0] = 'M';
         FileLockRemoveLockingFile(lockDir, name.c_str());
         name[0] = 'E';
         FileLockRemoveLockingFile(lockDir, name.c_str());
         TryRemoveDirectory(Join(lockDir, it->name.c_str()).c_str());
         it = entries.erase(it);
      }
      if (!seen) {
         if (++cleanListings == 2) {
            return 0;
         }
         continue;
      }
      cleanListings = 0;
      Util_SleepMicroseconds(uint64_t{FILELOCK_SCAN_SLEEP_MSEC} * 1000);
   }
}

int FileLockSleeper(FileLockRequest *request) {
   if (request->msecMaxWaitTime == 0) {
      return EAGAIN;
   }
   uint64_t elapsed = NowMsec() - request->startTimeMsec;
   if (request->msecMaxWaitTime != FILELOCK_WAIT_INFINITE &&
       elapsed >= request->msecMaxWaitTime) {
      return EAGAIN;
   }
   uint32_t low;
   uint32_t high;
   if (elapsed <= kShortWaitMsec) {
      low = 50;
      high = 100;
   } else if (elapsed >= kLongWaitMsec) {
      low = 1000;
      high = 2000;
   } else {
      high = static_cast<uint32_t>(elapsed / 10);
      low = high / 2;
   }
   FileSleepRandom(low, high);
   return 0;
}

int FileLockWaitForPossession(const char *lockDir, FileLockRequest *request,
                              const FileLockMember *member) {
   static const char fn[] = "FileLockWaitForPossession";
   bool ahead = member->lamportNumber < request->lamportNumber ||
                (member->lamportNumber == request->lamportNumber &&
                 strcmp(member->memberName, request->memberName) < 0);
   if (!ahead) {
      return 0;
   }
   bool memberExclusive = strcmp(member->lockType, "X") == 0;
   if (!memberExclusive && !request->exclusivity) {
      return 0;  // readers share
   }

   std::string path = Join(lockDir, member->memberName);
   bool local = FileLockProcessIsLocal(member);
   int err;
   for (;;) {
      err = FileLockSleeper(request);
      if (err != 0) {
         break;
      }
      if (FileAttributesRetry(path.c_str(), FILELOCK_RETRY_MSEC, nullptr) == ENOENT ||
          !StillTheMember(lockDir, member)) {
         return 0;
      }
      if (local && !FileLockValidExecutionId(member->executionId)) {
         LockWarning("FILE: %s discarding file '%s'; invalid executionID.\n", fn, path.c_str());
         int removed = FileLockRemoveLockingFile(lockDir, member->memberName);
         if (removed == 0 || removed == ENOENT) {
            return 0;
         }
      }
   }

   if (err == EAGAIN && request->msecMaxWaitTime != 0) {
      if (FileLockSameHost(request->machineId, member->hostId)) {
         LockLog("FILE: %s timeout on '%s' due to a local process '%s'\n", fn, lockDir,
                 member->executionId);
      } else {
         LockLog("FILE: %s timeout on '%s' due to another machine '%s'\n", fn, lockDir,
                 member->hostId);
      }
   }
   return err;
}

char *FileLockIntrinsicPortable(const char *lockDir, bool exclusivity,
                                uint32_t msecMaxWaitTime, int *err) {
   static const char fn[] = "FileLockIntrinsicPortable";
   FileLockRequest request;
   request.machineId = FileLockGetHostId();
   request.executionId = FileLockGetExecutionId();
   request.lockType = exclusivity ? "X" : "S";
   snprintf(request.locationChecksum, sizeof request.locationChecksum, "%u",
            FileLockLocationChecksum(lockDir));
   request.memberName[0] = '\0';
   request.lamportNumber = 0;
   request.exclusivity = exclusivity;
   request.startTimeMsec = NowMsec();
   request.msecMaxWaitTime = msecMaxWaitTime;

   char *entryDirectory = nullptr;
   char *entryFile = nullptr;
   char *memberFile = nullptr;
   char *memberName = nullptr;
   *err = FileLockCreateEntryDirectory(lockDir, &entryDirectory, &entryFile, &memberFile,
                                       &memberName);
   if (*err != 0) {
      /* Readers of a place nobody may write to exclude no one, and no one excludes them. */
      if ((*err == EACCES || *err == EROFS) && !exclusivity) {
         LockWarning("FILE: %s implicit %s lock succeeded on '%s'.\n", fn, "S", lockDir);
         *err = 0;
         return FileLockImplicitMarker();
      }
      return nullptr;
   }
   snprintf(request.memberName, sizeof request.memberName, "%s", memberName);

   char *result = nullptr;
   FileIODescriptor desc;
   if (FileIOCreateRetry(&desc, entryFile, FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_SHARE_DELETE,
                         FILEIO_ACTION_CREATE_NEW, 0644, FILELOCK_RETRY_MSEC) != FILEIO_SUCCESS) {
      *err = FileMapWin32Error(fn, Platform_GetLastError());
      TryRemoveDirectory(entryDirectory);
      TryRemoveDirectory(lockDir);
      goto done;
   }

   *err = FileLockScanner(lockDir, LargestNumber, &request, false);
   if (*err != 0) {
      {
         PlatformErrorStateSaver keep;
         FileIO_Close(&desc);
      }
      TryDeleteFile(entryFile);
      TryRemoveDirectory(entryDirectory);
      TryRemoveDirectory(lockDir);
      goto done;
   }
   request.lamportNumber++;

   *err = FileLockCreateMemberFile(&desc, &request, entryFile, memberFile);
   if (*err == 0) {
      /* Only now may waiters trust what they see: the member is complete. */
      *err = FileRemoveDirectoryRetry(entryDirectory, FILELOCK_RETRY_MSEC);
      if (*err != 0) {
         LockWarning("FILE: %s unable to remove '%s': %s\n", fn, entryDirectory,
                     LastErrorText());
      }
   }
   if (*err != 0) {
      /* An entry directory left behind would stall every waiter until it aged out. */
      TryDeleteFile(entryFile);
      TryDeleteFile(memberFile);
      TryRemoveDirectory(entryDirectory);
      TryRemoveDirectory(lockDir);
      goto done;
   }

   *err = FileLockScanner(lockDir, FileLockWaitForPossession, &request, true);
   if (*err != 0) {
      {
         PlatformErrorStateSaver keep;
         FileLockRemoveLockingFile(lockDir, memberName);
      }
      TryRemoveDirectory(lockDir);
      if (*err == EAGAIN) {
         *err = 0;  // no lock, and no error: the caller reports the wait
      }
      goto done;
   }
   result = memberFile;
   memberFile = nullptr;

done:
   {
      PlatformErrorStateSaver keep;
      Mem_Free(entryDirectory);
      Mem_Free(entryFile);
      Mem_Free(memberFile);
      Mem_Free(memberName);
   }
   return result;
}

int FileUnlockIntrinsic(const char *memberFile) {
   int err = FileDeletionRetry(memberFile, false, FILELOCK_RETRY_MSEC);
   char *lockDir = nullptr;
   {
      PlatformErrorStateSaver keep;
      File_SplitDirAndName(memberFile, &lockDir, nullptr);
   }
   if (lockDir != nullptr) {
      /* It stays while other members are in it. */
      TryRemoveDirectory(lockDir);
      PlatformErrorStateSaver keep;
      Mem_Free(lockDir);
   }
   return err;
}

}
