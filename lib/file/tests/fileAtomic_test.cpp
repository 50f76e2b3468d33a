/*
 * Checks the replacement of a file through an open descriptor: a temporary is made from the
 * current descriptor, filled, and then moved over the file by the update, after which the same
 * descriptor serves the new file. The tests follow that order and look at both the name on disk
 * and the descriptor, since either could be left on the wrong version. Failures are forced by
 * replacing fsync, by moving the temporary away and by blocking its name with a directory. The
 * order of flushes and rename is read from a log of system calls, and a last test kills a process
 * in the middle of its updates.
 */
#include "file/fileIO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pendrix/captureSink.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "support/fileTestSupport.h"

namespace {

using FileTest::Exists;
using FileTest::ReadFile;
using FileTest::WriteFile;

constexpr uint32_t RW = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;

class FileIOAtomic : public FileTest::FileFixture {
protected:
   void SetUp() override {
      mPath = mDir / "disk.tvdk";
      // The name under which the temporary is expected, beside the file; tests use it to plant,
      // move or look for the temporary.
      mTemp = mPath + "~";
      WriteFile(mPath, "old contents");
   }

   /* The whole contents of an open descriptor, read from offset 0. */
   static std::string Contents(FileIODescriptor *fd) {
      char buf[256];
      size_t actual = 0;
      // The vector lives until the end of the full expression, so its data stays valid during the
      // call. The result is ignored because the buffer is larger than the contents and the read
      // ends short; actual tells how much arrived.
      FileIO_Preadv(fd, std::vector<struct iovec>{{buf, sizeof buf}}.data(), 1, 0, sizeof buf,
                    &actual);
      return std::string(buf, actual);
   }

   /* Temporary, new contents, update: the calling order of the callers. */
   static bool Replace(FileIODescriptor *curr, const std::string &contents) {
      FileIODescriptor temp;
      if (FileIO_AtomicTempFile(curr, &temp) != FILEIO_SUCCESS) {
         return false;
      }
      if (FileIO_Write(&temp, contents.data(), contents.size(), nullptr) != FILEIO_SUCCESS) {
         return false;
      }
      return FileIO_AtomicUpdate(&temp, curr);
   }

   std::string mPath;
   std::string mTemp;
};

TEST_F(FileIOAtomic, ReplacesTheContentsAndKeepsTheLock) {
   // Longer than the new contents, so any remainder of it would show up in the comparison below.
   WriteFile(mTemp, "stale temporary of an earlier run");
   FileIODescriptor curr;
   ASSERT_EQ(FileIO_Open(&curr, mPath.c_str(), RW | FILEIO_OPEN_LOCKED, FILEIO_ACTION_OPEN),
             FILEIO_SUCCESS);
   // Kept to show that the replacement carries over the very same lock token instead of taking a
   // new one.
   FileLockToken *token = curr.lockToken;
   ASSERT_NE(token, nullptr);

   ASSERT_TRUE(Replace(&curr, "new contents"));
   EXPECT_EQ(errno, 0);
   EXPECT_EQ(ReadFile(mPath), "new contents");
   EXPECT_FALSE(Exists(mTemp));
   EXPECT_TRUE(FileIO_IsValid(&curr));
   EXPECT_EQ(Contents(&curr), "new contents");
   EXPECT_EQ(curr.lockToken, token);
   EXPECT_STREQ(curr.fileName, mPath.c_str());
   EXPECT_EQ(FileIO_GetAccessFlags(&curr), RW | FILEIO_OPEN_LOCK_ADVISORY);

   /* The reopened descriptor writes to the new file. */
   EXPECT_EQ(FileIO_Pwrite(&curr, "N", 1, 0), FILEIO_SUCCESS);
   // Had the descriptor stayed on the replaced file, the name would still show a small "n".
   EXPECT_EQ(ReadFile(mPath), "New contents");

   FileIODescriptor ex;
   ASSERT_EQ(FileIO_AtomicTempFile(&curr, &ex), FILEIO_SUCCESS);
   ASSERT_EQ(FileIO_Write(&ex, "third", 5, nullptr), FILEIO_SUCCESS);
   EXPECT_EQ(FileIO_AtomicUpdateEx(&ex, &curr), 1);
   EXPECT_EQ(Contents(&curr), "third");
   FileIO_Close(&curr);
}

TEST_F(FileIOAtomic, TheTemporaryIsFlushedBeforeTheRenameAndTheDirectoryAfter) {
   FileIODescriptor curr;
   ASSERT_EQ(FileIO_Open(&curr, mPath.c_str(), RW, FILEIO_ACTION_OPEN), FILEIO_SUCCESS);
   FileIODescriptor temp;
   ASSERT_EQ(FileIO_AtomicTempFile(&curr, &temp), FILEIO_SUCCESS);
   ASSERT_EQ(FileIO_Write(&temp, "new", 3, nullptr), FILEIO_SUCCESS);
   // Noted before the update, which uses up the temporary's descriptor.
   std::string tempSync = "fsync " + std::to_string(temp.handle);

   Platform_SyscallLogStart();
   ASSERT_TRUE(FileIO_AtomicUpdate(&temp, &curr));
   Platform_SyscallLogStop();
   std::vector<std::string> log = Platform_SyscallLog();

   // Gives the index of the first entry at or after from that starts with prefix, or log.size()
   // when there is none, so an index below the size means found.
   auto find = [&log](size_t from, const std::string &prefix) {
      for (size_t i = from; i < log.size(); i++) {
         if (log[i].rfind(prefix, 0) == 0) {
            return i;
         }
      }
      return log.size();
   };
   size_t flushTemp = find(0, tempSync);
   size_t rename = find(0, "rename " + mTemp + " " + mPath);
   // Each search starts where the previous one ended, so the temporary's own fsync cannot pass for
   // that of the directory.
   size_t openDir = find(rename, "open " + mDir.Path() + " ");
   size_t flushDir = find(openDir, "fsync ");
   ASSERT_LT(flushTemp, log.size()) << testing::PrintToString(log);
   EXPECT_LT(flushTemp, rename);
   ASSERT_LT(rename, log.size());
   EXPECT_LT(rename, openDir);
   EXPECT_LT(flushDir, log.size()) << testing::PrintToString(log);
   FileIO_Close(&curr);
}

// A global, because the replacement must have the signature of fsync and cannot be handed the
// error to report.
int gFsyncErrno = 0;
int FailingFsync(int) {
   errno = gFsyncErrno;
   return -1;
}

TEST_F(FileIOAtomic, ATemporaryThatCannotBeFlushedIsNeverRenamed) {
   FileIODescriptor curr;
   ASSERT_EQ(FileIO_Open(&curr, mPath.c_str(), RW, FILEIO_ACTION_OPEN), FILEIO_SUCCESS);
   FileIODescriptor temp;
   ASSERT_EQ(FileIO_AtomicTempFile(&curr, &temp), FILEIO_SUCCESS);
   ASSERT_EQ(FileIO_Write(&temp, "new", 3, nullptr), FILEIO_SUCCESS);

   gFsyncErrno = EIO;
   ASSERT_TRUE(Platform_SyscallReplace("fsync", FailingFsync));
   EXPECT_FALSE(FileIO_AtomicUpdate(&temp, &curr));
   EXPECT_EQ(errno, EIO);
   Platform_SyscallRestoreAll();
   EXPECT_EQ(ReadFile(mPath), "old contents");
   EXPECT_EQ(Contents(&curr), "old contents");
   // A failed update uses up the temporary's descriptor as well, while curr stays open on the old
   // file.
   EXPECT_FALSE(FileIO_IsValid(&temp));
   FileIO_Close(&curr);
}

TEST_F(FileIOAtomic, AFailedRenameLeavesTheFileAndTheDescriptor) {
   FileIODescriptor curr;
   ASSERT_EQ(FileIO_Open(&curr, mPath.c_str(), RW, FILEIO_ACTION_OPEN), FILEIO_SUCCESS);
   FileIODescriptor temp;
   ASSERT_EQ(FileIO_AtomicTempFile(&curr, &temp), FILEIO_SUCCESS);
   ASSERT_EQ(FileIO_Write(&temp, "new", 3, nullptr), FILEIO_SUCCESS);

   /* Take the temporary's name away: the rename has nothing to move. */
   ASSERT_EQ(rename(mTemp.c_str(), (mDir / "elsewhere").c_str()), 0);
   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_EQ(FileIO_AtomicUpdateEx(&temp, &curr), 0);
   EXPECT_EQ(errno, ENOENT);
   EXPECT_EQ(ReadFile(mPath), "old contents");
   EXPECT_TRUE(FileIO_IsValid(&curr));
   EXPECT_EQ(Contents(&curr), "old contents");
   FileIO_Close(&curr);
}

TEST_F(FileIOAtomic, TemporaryCreationFailures) {
   FileIODescriptor curr;
   ASSERT_EQ(FileIO_Open(&curr, mPath.c_str(), RW, FILEIO_ACTION_OPEN), FILEIO_SUCCESS);
   /* A directory in the temporary's place cannot be removed as a file or created over. */
   ASSERT_EQ(mkdir(mTemp.c_str(), 0755), 0);
   Pendrix::Service::ScopedLogCapture capture;
   FileIODescriptor temp;
   EXPECT_EQ(FileIO_AtomicTempFile(&curr, &temp), FILEIO_EXISTS);
   EXPECT_FALSE(FileIO_IsValid(&temp));
   std::vector<std::string> lines = capture->GetLines();
   ASSERT_FALSE(lines.empty());
   // Only the start of the last line is compared; whatever follows the number is left open.
   EXPECT_EQ(lines.back().rfind("FileIO_AtomicTempFile: Failed to create temporary file, The file "
                                "already exists (3). errno: 80",
                                0),
             0u)
      << lines.back();
   FileIO_Close(&curr);
}

/*
 * A child replaces the file over and over, each time with one letter repeated over the whole
 * size, and is killed at some moment. What is left under the name is one whole version.
 */
TEST_F(FileIOAtomic, AKilledUpdaterLeavesOneWholeVersion) {
   constexpr size_t kSize = 256 * 1024;
   WriteFile(mPath, std::string(kSize, 'A'));
   for (int round = 0; round < 4; round++) {
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      // A round may leave a temporary behind when its child is killed, so the next child also has
      // to cope with a stale one.
      pid_t pid = fork();
      if (pid == 0) {
         close(ready[0]);
         FileIODescriptor curr;
         if (FileIO_Open(&curr, mPath.c_str(), RW, FILEIO_ACTION_OPEN) != FILEIO_SUCCESS) {
            // The child leaves with _exit, so it never returns into the test framework or runs the
            // parent's cleanup.
            _exit(1);
         }
         std::string contents(kSize, 'A');
         for (unsigned i = 0;; i++) {
            // Three whole replacements are done by now, so the parent's kill falls among running
            // updates and not in the start-up.
            if (i == 3) {
               (void)!write(ready[1], "r", 1);
            }
            // The letters run from 'A' for 0 to 'Z' for 25 and start again at 26.
            std::fill(contents.begin(), contents.end(), static_cast<char>('A' + i % 26));
            FileIODescriptor temp;
            if (FileIO_AtomicTempFile(&curr, &temp) != FILEIO_SUCCESS ||
                FileIO_Write(&temp, contents.data(), contents.size(), nullptr) !=
                   FILEIO_SUCCESS ||
                !FileIO_AtomicUpdate(&temp, &curr)) {
               _exit(2);
            }
         }
      }
      ASSERT_GT(pid, 0);
      // With the parent's write end closed, a child that dies early makes the read return 0
      // instead of blocking forever.
      close(ready[1]);
      char c;
      ASSERT_EQ(read(ready[0], &c, 1), 1);
      close(ready[0]);
      // The waits are 1000, 4700, 8400 and 12100 microseconds, to hit different moments of an
      // update.
      usleep(static_cast<useconds_t>(1000 + round * 3700));
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      // An exit with 1 or 2 means that an open or a replacement failed, which would make the round
      // prove nothing.
      ASSERT_TRUE(WIFSIGNALED(status)) << "the updater stopped on its own: " << status;

      std::string left = ReadFile(mPath);
      ASSERT_EQ(left.size(), kSize);
      // Which letter is left depends on timing, so it is taken from the first byte; a mixture of
      // two versions would give a lower count.
      EXPECT_EQ(std::count(left.begin(), left.end(), left[0]), static_cast<long>(kSize))
         << "round " << round;
   }
}

} // namespace
