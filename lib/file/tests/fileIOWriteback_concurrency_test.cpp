/*
 * Four threads write 1 MiB pieces through one shared descriptor while system calls are logged;
 * once all have been joined, the sync_file_range lines are checked for their number, their length
 * and the pieces they cover.
 */
#include "file/fileIOWriteback.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "file/fileIO.h"
#include "platform/platformSyscall.h"
#include "support/fileTestSupport.h"

namespace {

constexpr uint64_t MiB = 1u << 20;

using FileIOWritebackConcurrency = FileTest::FileFixture;

/*
 * Threads writing one descriptor share its count: every 8 MiB that any of them wrote give one
 * hint, and every piece lies in the range of a hint, however the writes interleaved.
 */
TEST_F(FileIOWritebackConcurrency, ThreadsOfOneDescriptorShareTheCount) {
   constexpr int kThreads = 4;
   constexpr uint64_t kPiecesEach = 8;
   FileIODescriptor fd{FILEIO_INVALID_HANDLE, 0, nullptr, nullptr};
   std::string path = mDir / "dest";
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_ACTION_OPEN_CREATE),
             FILEIO_SUCCESS);

   Platform_SyscallLogStart();
   std::vector<std::thread> threads;
   // One slot for each thread, so the threads need no lock to count their failures.
   std::vector<int> failures(kThreads, 0);
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&fd, &failures, t] {
         std::vector<char> piece(MiB, static_cast<char>('a' + t));
         for (uint64_t i = 0; i < kPiecesEach; i++) {
            /* Interleaved: thread t writes pieces t, t + 4, t + 8 ... */
            uint64_t index = i * kThreads + static_cast<uint64_t>(t);
            failures[t] += FileIO_Pwrite(&fd, piece.data(), MiB, index * MiB) != FILEIO_SUCCESS;
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   Platform_SyscallLogStop();
   EXPECT_EQ(failures, std::vector<int>(kThreads, 0));

   std::vector<bool> covered(kThreads * kPiecesEach, false);
   int hints = 0;
   for (const std::string &line : Platform_SyscallLog()) {
      long long from = 0;
      long long length = 0;
      // The descriptor number is skipped and not counted, so 2 means that both offset and length
      // were read; lines of other calls fail to match.
      if (std::sscanf(line.c_str(), "sync_file_range %*d %lld %lld", &from, &length) != 2) {
         continue;
      }
      hints++;
      // Pieces from several threads may lie apart, so a range can be longer than the 8 MiB that
      // led to it.
      EXPECT_GE(length, static_cast<long long>(8 * MiB)) << line;
      for (uint64_t p = 0; p < covered.size(); p++) {
         // A piece counts only when it lies wholly inside one hint.
         if (static_cast<long long>(p * MiB) >= from &&
             static_cast<long long>((p + 1) * MiB) <= from + length) {
            covered[p] = true;
         }
      }
   }
   // 4 threads times 8 MiB make 32 MiB, and so 32 / 8 = 4 hints; that this equals the number of
   // threads follows from kPiecesEach being 8.
   EXPECT_EQ(hints, kThreads);
   EXPECT_EQ(covered, std::vector<bool>(covered.size(), true));
   EXPECT_EQ(FileIO_Close(&fd), FILEIO_SUCCESS);
}

} // namespace
