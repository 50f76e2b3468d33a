/*
 * Eight threads ask for the same user's temporary directory twenty times each, and all of them
 * must end with one identical path below a private TMPDIR. Each thread writes only its own slot of
 * the answers, so joining the threads is the only synchronisation.
 */
#include "file/fileTemp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/utilMem.h"
#include "tools/testsupport/server_process.h"

namespace {

TEST(SafeTmpDirConcurrency, ThreadsGetEqualCopiesOfOneDirectory)
{
   GzaTest::TempDir dir;
   const char *saved = getenv("TMPDIR");
   std::string savedTmp = saved != nullptr ? saved : "";
   setenv("TMPDIR", dir.Path().c_str(), 1);
   File_ResetSafeTmpDirForTest();

   const int threadCount = 8;
   std::vector<std::string> answers(threadCount);
   std::vector<std::thread> threads;
   for (int i = 0; i < threadCount; i++) {
      threads.emplace_back([&answers, i] {
         for (int round = 0; round < 20; round++) {
            char *path = File_GetSafeTmpDir(true);
            std::string text = path != nullptr ? path : "NULL";
            Mem_Free(path);
            // Round 0 has nothing to compare with; from round 1 a different path leaves a marked
            // text in the slot, which fails the checks after the join.
            if (round > 0 && text != answers[i]) {
               answers[i] = "changed: " + text;
               return;
            }
            answers[i] = text;
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   for (const std::string &a : answers) {
      EXPECT_EQ(a, answers[0]);
   }
   EXPECT_EQ(answers[0].rfind(dir.Path() + "/tarnex-", 0), 0u) << answers[0];

   if (saved != nullptr) {
      setenv("TMPDIR", savedTmp.c_str(), 1);
   } else {
      unsetenv("TMPDIR");
   }
   File_ResetSafeTmpDirForTest();
}

} // namespace
