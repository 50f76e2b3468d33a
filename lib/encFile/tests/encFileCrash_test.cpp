/*
 * A child that appends and commits is killed at random moments: the file reopens with a
 * committed size, at least the last one the child saw acknowledged, and every byte up to it
 * reads back. Records are whole pages, and each commit writes the data before the header.
 */
#include "encFile/encFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "crypto/cryptoCipher.h"
#include "encFile/tests/support/encFileTestSupport.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

// Kills a child process in the middle of its appends and checks what the file holds afterwards. In
// each round the parent forks Appender, which writes, commits and then reports the new size
// through a pipe; the parent kills it, drains the pipe and reopens the file. PatternAt depends on
// the position alone, so any surviving size can be checked without knowing how the writes were
// cut. Position 251 gives 1757 + 1, stored as 222.
uint8_t PatternAt(uint64_t position) {
   return static_cast<uint8_t>(position * 7 + position / 251);
}

[[noreturn]] void Appender(const std::string &path, const CryptoKey *key, int report) {
   EncFile *file = nullptr;
   if (EncFile_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_ACTION_OPEN, key) != 0) {
      // _exit skips the exit handlers and buffered output copied from the parent; codes 2, 3 and 4
      // tell which step failed.
      _exit(2);
   }
   uint64_t size = static_cast<uint64_t>(EncFile_GetSize(file));
   EncFile_Seek(file, 0, 2);
   // Seeding with the size varies the chunk lengths from round to round as the file grows.
   std::mt19937 rng(static_cast<uint32_t>(size));
   uint8_t chunk[9000];
   for (;;) {
      const size_t n = 1 + rng() % sizeof chunk;
      for (size_t i = 0; i < n; i++) {
         chunk[i] = PatternAt(size + i);
      }
      if (EncFile_Write(file, chunk, n, nullptr) != 0 || EncFile_Commit(file) != 0) {
         _exit(3);
      }
      size += n;
      // Reported only after the commit, so the parent's figure may lag behind the file but cannot
      // run ahead of it.
      if (write(report, &size, sizeof size) != sizeof size) {
         _exit(4);
      }
   }
}

TEST(EncFileCrash, KilledAppenderLeavesACommittedReadableFile) {
   GzaTest::ScratchDir dir("encfile-crash");
   const std::string path = dir.File("f.enc");
   CryptoKey *key = EncFileTest::SequenceKey("AES-256");
   EncFileTest::MakeFile(path, key, {});
   std::mt19937 rng(42);
   uint64_t acknowledged = 0;
   for (int round = 0; round < 12; round++) {
      int pipes[2];
      ASSERT_EQ(pipe(pipes), 0);
      const pid_t pid = fork();
      if (pid == 0) {
         close(pipes[0]);
         Appender(path, key, pipes[1]);
      }
      ASSERT_GT(pid, 0);
      // Without this the parent would hold a write end itself, and the read loop below would never
      // see the end of the pipe.
      close(pipes[1]);
      usleep(2000 + rng() % 30000);
      kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the appender stopped on its own: " << status;
      uint64_t value = 0;
      while (read(pipes[0], &value, sizeof value) == sizeof value) {
         // The last report counts. A child killed before its first one leaves the earlier round's
         // value, which is still a valid lower bound.
         acknowledged = value;
      }
      close(pipes[0]);

      EncFile *file = nullptr;
      ASSERT_EQ(EncFile_Open(&file, path.c_str(), 0, FILEIO_ACTION_OPEN, key), 0u) << round;
      const int64_t size = EncFile_GetSize(file);
      ASSERT_GE(size, static_cast<int64_t>(acknowledged)) << round;
      uint32_t last = 0;
      const std::vector<uint8_t> data = EncFileTest::ReadAll(file, &last);
      EXPECT_EQ(last, FILEIO_EOF) << round;
      ASSERT_EQ(data.size(), static_cast<size_t>(size)) << round;
      for (size_t i = 0; i < data.size(); i++) {
         ASSERT_EQ(data[i], PatternAt(i)) << "round " << round << " byte " << i;
      }
      EncFile_Close(file);
   }
   EXPECT_GT(acknowledged, 0u);
   CryptoKey_Free(key);
}

} // namespace
