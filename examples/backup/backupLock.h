/*
 * One run per output directory: an exclusive flock on the file ".grixzyl-backup.lock" in it,
 * taken before any state is read and held until the process ends. The holder writes its pid
 * into the file, so a refused run can say who holds the directory.
 *
 * flock belongs to the open file, so one lock serves every thread of the run; the kernel drops
 * it when the process ends, however it ends, and a stale lock file is harmless.
 */
#pragma once

#include <string>

namespace Backup {

class OutputDirLock {
public:
   OutputDirLock() = default;
   ~OutputDirLock();
   OutputDirLock(const OutputDirLock &) = delete;
   OutputDirLock &operator=(const OutputDirLock &) = delete;

   /* Takes the lock of dir without waiting; false with a message in *error. */
   bool Acquire(const std::string &dir, std::string *error);
   /* Lets the lock go and, when nothing else is in dir, removes dir too (removeDir). */
   void Release(bool removeDir);

private:
   int mFd = -1;
   std::string mDir;
   std::string mPath;
};

} // namespace Backup
