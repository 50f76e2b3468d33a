/*
 * Rewrites of a descriptor: a child rewriting one in a loop between two versions is killed at
 * random moments, and every time one whole version is left; the temporary is flushed before
 * it is renamed over the descriptor.
 */
#include "objlib/objDescLibInt.h"

#include "objlib/tests/support/objDescTestBackend.h"
#include "platform/platformSyscall.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace objdesctest;
using ObjDescRewrite = DescriptorTest;

// Both versions carry the same id and class, so they differ in their parameters alone.
const char kObjID[] = "dreen://obj-1";

/* Some 200 parameters; the two versions differ in every value and in length. */
Pairs Version(char which, size_t padding) {
   Pairs pairs;
   for (int i = 0; i < 200; i++) {
      char key[32];
      snprintf(key, sizeof key, "param.%03d", i);
      pairs[key] = std::string(1, which) + "-" + std::to_string(i) + "-" +
                   std::string(padding, which);
   }
   return pairs;
}

TEST_F(ObjDescRewrite, AKilledRewriterLeavesOneWholeVersion) {
   const std::string path = Path("r.tvdk");
   const Pairs a = Version('a', 40);
   // 30 bytes more in each of 200 values make this text 6000 bytes longer than the other. A
   // mixture of the two, or a cut one, equals neither.
   const Pairs b = Version('b', 70);
   const std::string textA = Composed(kObjID, OBJLIB_CLASS_OTHER, a);
   const std::string textB = Composed(kObjID, OBJLIB_CLASS_OTHER, b);
   // A failed composition gives no text, and an emptied file would then pass for a whole version
   // below.
   ASSERT_NE(textA, "");
   ASSERT_NE(textB, "");
   WriteFileText(path, textA);
   DDB *versions[2] = {DdbOf(a), DdbOf(b)};

   const unsigned seed = std::random_device{}();
   // The seed is printed with a failure, so the same moments can be drawn again.
   SCOPED_TRACE("seed " + std::to_string(seed));
   std::mt19937 rng(seed);
   std::uniform_int_distribution<useconds_t> moment(0, 20000);
   // A round starts from whatever the kill before it left, including a temporary that was not
   // renamed.
   for (int round = 0; round < 20; round++) {
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      const pid_t pid = fork();
      if (pid == 0) {
         close(ready[0]);
         for (unsigned i = 0;; i++) {
            // By now i = 0 has written the first version and i = 1 the second, so the kill falls
            // into a steady run of rewrites.
            if (i == 2) {
               (void)!write(ready[1], "r", 1);
            }
            if (ObjDescLibUpdateDescriptor(path.c_str(), kObjID, OBJLIB_CLASS_OTHER,
                                           versions[i % 2]) != 0) {
               // An exit of its own is not a death by signal, so the parent's check of the status
               // reports the failed rewrite.
               _exit(2);
            }
         }
      }
      ASSERT_GT(pid, 0);
      close(ready[1]);
      char c;
      ASSERT_EQ(read(ready[0], &c, 1), 1);
      close(ready[0]);
      usleep(moment(rng));
      // SIGKILL cannot be caught, so the child has no chance to tidy up.
      kill(pid, SIGKILL);
      int status = 0;
      // The file is read after the child is known to be gone; until then a rename could still
      // change it.
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the rewriter stopped on its own: " << status;

      const std::string left = ReadFileText(path);
      EXPECT_TRUE(left == textA || left == textB)
         << "round " << round << ": " << left.size() << " bytes";
   }

   /* Whatever temporary the last kill left, the next rewrite goes through. */
   ASSERT_EQ(ObjDescLibUpdateDescriptor(path.c_str(), kObjID, OBJLIB_CLASS_OTHER, versions[1]),
             0u);
   EXPECT_EQ(ReadFileText(path), textB);
   EXPECT_FALSE(Exists(path + "~"));
   DDB_Destroy(versions[0]);
   DDB_Destroy(versions[1]);
}

// Guards the map, since the replacement serves whichever thread opens a file while it is
// installed.
std::mutex openedLock;
std::map<std::string, int> opened;

// Notes the descriptor number of a successful open under its path. It calls the standard function,
// because going through the replaced entry would lead back here. A later open of the same path
// replaces the number.
int RecordingOpen(const char *path, int flags, mode_t mode) {
   const int fd = Platform_SyscallStandard<PlatformOpenFn>("open")(path, flags, mode);
   if (fd >= 0) {
      std::lock_guard<std::mutex> guard(openedLock);
      opened[path] = fd;
   }
   return fd;
}

TEST_F(ObjDescRewrite, TheTemporaryIsFlushedBeforeTheRename) {
   const std::string path = Path("r.tvdk");
   WriteFileText(path, Composed(kObjID, OBJLIB_CLASS_OTHER, {{"k", "v"}}));
   DDB *params = DdbOf({{"k", "w"}});
   ASSERT_TRUE(Platform_SyscallReplace("open", RecordingOpen));
   Platform_SyscallLogStart();
   const ObjLibError result =
      ObjDescLibUpdateDescriptor(path.c_str(), kObjID, OBJLIB_CLASS_OTHER, params);
   Platform_SyscallLogStop();
   // The result is kept aside and the real open put back before the first assertion, which could
   // leave the test early.
   Platform_SyscallRestore("open");
   DDB_Destroy(params);
   ASSERT_EQ(result, 0u);

   ASSERT_EQ(opened.count(path + "~"), 1u);
   // The log names fsync by descriptor number, so the number recorded for the temporary ties the
   // flush to that file.
   const std::string fsync = "fsync " + std::to_string(opened[path + "~"]);
   const std::string rename = "rename " + path + "~ " + path;
   const std::vector<std::string> calls = Platform_SyscallLog();
   // calls.size() stands for "not found", as no index can reach it.
   size_t openAt = calls.size();
   size_t fsyncAt = calls.size();
   size_t renameAt = calls.size();
   for (size_t i = 0; i < calls.size(); i++) {
      if (openAt == calls.size() && calls[i].rfind("open " + path + "~ ", 0) == 0) {
         openAt = i;
      } else if (openAt < i && fsyncAt == calls.size() && calls[i] == fsync) {
         fsyncAt = i;
      } else if (calls[i] == rename) {
         renameAt = i;
      }
   }
   ASSERT_LT(openAt, calls.size());
   ASSERT_LT(renameAt, calls.size());
   EXPECT_LT(openAt, fsyncAt);
   // This also proves that a flush was found: a missing one would have the value calls.size(),
   // which is not below renameAt.
   EXPECT_LT(fsyncAt, renameAt);
}

} // namespace
