/*
 * The small-file reader's limit and errors, and which step of the atomic writer failed and what
 * it leaves behind.
 */
#include "file/small/fileSmall.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

#include <dirent.h>

#include "base/utilMem.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "tools/testsupport/server_process.h"

namespace {

// A missing file reads as an empty string, so comparing with the expected text also proves that
// the file exists.
std::string Read(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), {});
}

// Skipping names that start with a dot leaves out "." and "..". Temporaries are still counted,
// since their names begin with that of the target, "f".
size_t EntriesIn(const std::string &dir)
{
   size_t count = 0;
   DIR *d = opendir(dir.c_str());
   for (struct dirent *e; (e = readdir(d)) != nullptr;) {
      count += e->d_name[0] != '.';
   }
   closedir(d);
   return count;
}

class FileSmallTest : public ::testing::Test {
protected:
   // Runs even when an ASSERT leaves a test early, so a replaced system call cannot leak into the
   // next test.
   void TearDown() override { Platform_SyscallRestoreAll(); }

   GzaTest::TempDir dir;
   // Built from dir, so it has to be declared after it: members are initialised in declaration
   // order.
   std::string path = dir.File("f");
};

TEST_F(FileSmallTest, ReadsUpToTheLimitWithATerminatingNulAndReportsOpenErrors)
{
   std::ofstream(path, std::ios::binary) << std::string(10000, 'x');
   struct {
      size_t limit;
      size_t expected;
   } cases[] = {{0, 0}, {1, 1}, {4096, 4096}, {9999, 9999}, {10000, 10000}, {1 << 20, 10000}};
   // For the 10000-byte file, 4096 fills the first buffer exactly, 9999 cuts off one byte after
   // the buffer has grown, and the last limit is ended by end of file.
   for (const auto &c : cases) {
      uint8_t *data = nullptr;
      size_t length = 99;
      ASSERT_EQ(File_ReadSmall(path.c_str(), c.limit, &data, &length), 0u) << c.limit;
      EXPECT_EQ(length, c.expected) << c.limit;
      EXPECT_EQ(data[length], 0) << c.limit;
      Mem_Free(data);
   }

   // Junk values show that the outputs are reset on failure; the pointer is never followed.
   uint8_t *data = reinterpret_cast<uint8_t *>(1);
   size_t length = 99;
   bool openFailed = false;
   EXPECT_EQ(File_ReadSmallOpen(dir.File("absent").c_str(), 10, &data, &length, &openFailed),
             ERROR_FILE_NOT_FOUND);
   EXPECT_TRUE(openFailed);
   EXPECT_EQ(data, nullptr);
   EXPECT_EQ(length, 0u);
   /* A directory opens but does not read. */
   EXPECT_EQ(File_ReadSmallOpen(dir.Path().c_str(), 10, &data, &length, &openFailed),
             ERROR_ACCESS_DENIED);
   EXPECT_FALSE(openFailed);
}

TEST_F(FileSmallTest, AWholeFileReadFailsBeyondTheLimitInsteadOfCutting)
{
   std::ofstream(path, std::ios::binary) << std::string(10000, 'x');
   struct {
      size_t limit;
      uint32_t error;
   } cases[] = {{0, ERROR_FILE_TOO_LARGE}, {9999, ERROR_FILE_TOO_LARGE}, {10000, 0},
                {SIZE_MAX - 1, 0}};
   // A limit of 0 fails because one byte is still read to see whether the file is empty. SIZE_MAX
   // - 1 is the limit that is not raised by one, and must still work.
   for (const auto &c : cases) {
      uint8_t *data = reinterpret_cast<uint8_t *>(1);
      size_t length = 99;
      // A successful read is expected to leave the last error alone, so it needs a known value to
      // start from.
      Platform_SetLastError(0);
      ASSERT_EQ(File_ReadSmallWhole(path.c_str(), c.limit, &data, &length), c.error) << c.limit;
      EXPECT_EQ(Platform_GetLastError(), c.error) << c.limit;
      EXPECT_EQ(length, c.error == 0 ? 10000u : 0u) << c.limit;
      EXPECT_EQ(data == nullptr, c.error != 0) << c.limit;
      Mem_Free(data);
   }

   uint8_t *data = nullptr;
   size_t length = 0;
   EXPECT_EQ(File_ReadSmallWhole(dir.File("absent").c_str(), 10, &data, &length),
             ERROR_FILE_NOT_FOUND);
   EXPECT_EQ(Platform_GetLastError(), ERROR_FILE_NOT_FOUND);
   EXPECT_EQ(File_ReadSmallWhole(dir.Path().c_str(), 10, &data, &length), ERROR_ACCESS_DENIED);
   EXPECT_EQ(Platform_GetLastError(), ERROR_ACCESS_DENIED);
}

// This and the next two functions replace system calls: they do nothing but set errno and fail, as
// the real calls would.
ssize_t FailingWrite(int, const void *, size_t)
{
   errno = ENOSPC;
   return -1;
}

int FailingFsync(int)
{
   errno = EIO;
   return -1;
}

int FailingRename(const char *, const char *)
{
   errno = EACCES;
   return -1;
}

TEST_F(FileSmallTest, AFailedStepKeepsTheOldFileAndSaysWhichStepFailed)
{
   std::ofstream(path, std::ios::binary) << "old";
   struct {
      const char *call;
      // A function pointer, so that each replacement is installed only when its case runs and the
      // three failures never overlap.
      bool (*install)();
      FileSmallWriteStep step;
   } cases[] = {
      {"write", [] { return Platform_SyscallReplace("write", FailingWrite); },
       FILE_SMALL_WRITE_TEMPORARY},
      {"fsync", [] { return Platform_SyscallReplace("fsync", FailingFsync); },
       FILE_SMALL_WRITE_TEMPORARY},
      {"rename", [] { return Platform_SyscallReplace("rename", FailingRename); },
       FILE_SMALL_WRITE_RENAME},
   };
   for (const auto &c : cases) {
      ASSERT_TRUE(c.install()) << c.call;
      FileSmallWriteStep failed = FILE_SMALL_WRITE_DONE;
      EXPECT_NE(File_WriteSmallAtomic(path.c_str(), nullptr, "new", 3, &failed), 0u) << c.call;
      EXPECT_EQ(failed, c.step) << c.call;
      // Restored before the checks and before the next case, so that a single call fails at a
      // time.
      Platform_SyscallRestoreAll();
      EXPECT_EQ(Read(path), "old") << c.call;
      EXPECT_EQ(EntriesIn(dir.Path()), 1u) << c.call << ": a generated temporary is removed";
   }

   /* A named temporary that could not be renamed is the caller's. */
   ASSERT_TRUE(Platform_SyscallReplace("rename", FailingRename));
   std::string temporary = path + ".new";
   FileSmallWriteStep failed = FILE_SMALL_WRITE_DONE;
   EXPECT_NE(File_WriteSmallAtomic(path.c_str(), temporary.c_str(), "new", 3, &failed), 0u);
   EXPECT_EQ(failed, FILE_SMALL_WRITE_RENAME);
   EXPECT_EQ(Read(temporary), "new");
   Platform_SyscallRestoreAll();

   // The temporary left by the failed rename is reused here: it is truncated, filled again and
   // moved over the file, which leaves one entry in the directory.
   EXPECT_EQ(File_WriteSmallAtomic(path.c_str(), temporary.c_str(), "newer", 5, &failed), 0u);
   EXPECT_EQ(failed, FILE_SMALL_WRITE_DONE);
   EXPECT_EQ(Read(path), "newer");
   EXPECT_EQ(EntriesIn(dir.Path()), 1u);
}

} // namespace
