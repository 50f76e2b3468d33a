/*
 * The output directory's lock file.
 */
#include "backupLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace Backup {

namespace {

const char kLockFileName[] = ".grixzyl-backup.lock";

/* The pid the holder wrote, or "" when the file holds none yet. */
std::string HolderPid(int fd)
{
   char text[32] = {};
   const ssize_t n = pread(fd, text, sizeof text - 1, 0);
   std::string pid(text, n > 0 ? static_cast<size_t>(n) : 0);
   pid.erase(pid.find_last_not_of("\n") + 1);
   return pid.find_first_not_of("0123456789") == std::string::npos ? pid : "";
}

} // namespace

OutputDirLock::~OutputDirLock()
{
   Release(false);
}

bool OutputDirLock::Acquire(const std::string &dir, std::string *error)
{
   mDir = dir;
   mPath = (std::filesystem::path(dir) / kLockFileName).string();
   mFd = open(mPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
   if (mFd < 0) {
      *error = "cannot open the lock file " + mPath + ": " + strerror(errno);
      return false;
   }
   if (flock(mFd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      const std::string pid = err == EWOULDBLOCK ? HolderPid(mFd) : "";
      close(mFd);
      mFd = -1;
      if (err != EWOULDBLOCK) {
         *error = "cannot lock " + mPath + ": " + strerror(err);
      } else {
         *error = dir + " is in use by another grixzyl-backup run" +
                  (pid.empty() ? std::string() : " (pid " + pid + ")") +
                  "; try again when it has ended";
      }
      return false;
   }
   /* Without the pid the lock still holds; a refused run only says less. */
   const std::string pid = std::to_string(getpid()) + "\n";
   const bool written = ftruncate(mFd, 0) == 0 &&
                        pwrite(mFd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
   (void)written;
   return true;
}

void OutputDirLock::Release(bool removeDir)
{
   if (mFd < 0) {
      return;
   }
   std::error_code ec;
   if (removeDir) {
      /* Only the lock file in it: the run made the directory and left nothing there. */
      bool onlyLock = true;
      for (const auto &entry : std::filesystem::directory_iterator(mDir, ec)) {
         onlyLock = onlyLock && entry.path().filename() == kLockFileName;
      }
      if (!ec && onlyLock) {
         std::filesystem::remove(mPath, ec);
         std::filesystem::remove(mDir, ec);
      }
   }
   close(mFd);
   mFd = -1;
}

} // namespace Backup
