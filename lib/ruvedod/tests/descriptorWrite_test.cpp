/*
 * Checks how a disk descriptor's text reaches its file: in place, inside a fixed area of a larger
 * file, or by replacement through a temporary whose name ends in "~". The first group of tests
 * passes raw text to the buffer writer; the second opens or builds descriptor records and lets the
 * library compose the text. Both compare the file's bytes, or its presence, after each outcome, so
 * a refused write must leave the old state behind. Each test gets its own scratch directory, and
 * both fixtures restore the platform calls on teardown, so a replaced call cannot reach the next
 * test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include "aiomgr/init/aioMgrInit.h"
#include "objlib/objLib.h"
#include "platform/platformSyscall.h"
#include "ruvedod/descriptorRead.h"
#include "ruvedod/extent.h"
#include "ruvedod/descriptorWrite.h"
#include "base/utilMem.h"
#include "ruvedod/ruveDod.h"
#include "support/objLibFixture.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

// A file that cannot be opened reads as an empty string, just like an empty file, so tests that
// care about existence ask access() instead.
std::string Read(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), {});
}

// The unnamed stream closes at the end of the statement, so the bytes are in the file before the
// next call looks at it.
void Put(const std::string &path, const std::string &bytes)
{
   std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// With offset and size left at 0 the text is the whole file; the embedded test passes 16 and 8 to
// name an area. The length goes along with the pointer.
RuveDodError Write(const std::string &path, const std::string &text, bool direct,
                   uint64_t offset = 0, uint64_t size = 0)
{
   return DescriptorWriteFromBuffer(path.c_str(), offset, size, nullptr, text.data(),
                                    text.size(), false, direct, nullptr);
}

class DescriptorWriteTest : public ::testing::Test {
protected:
   void TearDown() override { Platform_SyscallRestoreAll(); }
   GzaTest::ScratchDir dir{"gza-descriptor-write"};
};

TEST_F(DescriptorWriteTest, InPlaceExtendsOrCutsAfterANul)
{
   const std::string path = dir.File("d.tvdk");
   // The new text has 10 bytes. The 2-byte file must grow to hold it and the 100-byte file must be
   // cut, with no stray NUL or old byte left after the newline.
   for (const std::string &old : {std::string("ab"), std::string(100, 'o')}) {
      Put(path, old);
      ASSERT_EQ(Write(path, "version=1\n", true), RUVEDOD_SUCCESS);
      EXPECT_EQ(Read(path), "version=1\n");
   }
}

TEST_F(DescriptorWriteTest, EmbeddedAreaIsRewrittenWholeOrNotAtAll)
{
   const std::string path = dir.File("s.tvdk");
   // Bytes 0 to 15 stand for other data, 16 to 23 are the descriptor area and "tail" starts at 24,
   // so a write that strays to either side shows up.
   const std::string before = std::string(16, 'h') + std::string(8, 'a') + "tail";
   Put(path, before);
   // Nine bytes do not fit the eight-byte area, and the text is refused rather than cut.
   EXPECT_EQ(Write(path, "123456789", false, 16, 8), RUVEDOD_INVAL);
   EXPECT_EQ(Read(path), before);
   ASSERT_EQ(Write(path, "abc", false, 16, 8), RUVEDOD_SUCCESS);
   // The three text bytes are padded with five NULs to fill the area, which wipes the old contents
   // and keeps the tail at its offset.
   EXPECT_EQ(Read(path), std::string(16, 'h') + "abc" + std::string(5, '\0') + "tail");
}

TEST_F(DescriptorWriteTest, AtomicReplacementAndLineBound)
{
   const std::string path = dir.File("a.tvdk");
   Put(path, std::string(50, 'x'));
   ASSERT_EQ(Write(path, "version=1\n", false), RUVEDOD_SUCCESS);
   EXPECT_EQ(Read(path), "version=1\n");
   EXPECT_EQ(Read(path + "~"), "");
   // The bound counts the newline: 8192 letters plus "\n" make 8193 bytes and are refused, while
   // 8191 plus "\n" make exactly 8192 and pass.
   EXPECT_EQ(Write(path, std::string(8192, 'l') + "\n", false), RUVEDOD_INVAL);
   EXPECT_EQ(Read(path), "version=1\n");
   ASSERT_EQ(Write(path, std::string(8191, 'l') + "\n", false), RUVEDOD_SUCCESS);
}

// Like the real posix_fallocate, this returns the error number instead of setting errno.
int NoSpace(int, off_t, off_t)
{
   return ENOSPC;
}

TEST_F(DescriptorWriteTest, ReservationFailureKeepsTheOldBytes)
{
   const std::string path = dir.File("f.tvdk");
   Put(path, "old");
   // The text is longer than the three old bytes, so the in-place write has to reserve room first.
   // The failure must come before any old byte is overwritten.
   ASSERT_TRUE(Platform_SyscallReplace("posix_fallocate", NoSpace));
   EXPECT_EQ(RuveDod_ErrorCode(Write(path, "a longer new text\n", true)), RUVEDOD_NOSPACE);
   EXPECT_EQ(Read(path), "old");
}

TEST_F(DescriptorWriteTest, KilledRewriteLeavesOneWholeVersion)
{
   const std::string path = dir.File("k.tvdk");
   // The two versions differ in length (3024 and 724 bytes) and in filler, so a mixed or shortened
   // file equals neither.
   const std::string texts[2] = {"version=1\nCID=00000001\n" + std::string(3000, 'a') + "\n",
                                 "version=1\nCID=00000002\n" + std::string(700, 'b') + "\n"};
   Put(path, texts[0]);
   for (int round = 0; round < 50; round++) {
      // The child rewrites the file until it is killed. It leaves by itself only when a write
      // fails, through _exit, which runs none of the exit handlers or destructors copied from the
      // parent.
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         for (unsigned i = 0;; i++) {
            const std::string &t = texts[i % 2];
            if (DescriptorWriteFromBuffer(path.c_str(), 0, 0, nullptr, t.data(), t.size(),
                                          false, false, nullptr) != RUVEDOD_SUCCESS) {
               _exit(1);
            }
         }
      }
      // The delay runs from 500 to 9499 microseconds and jumps about between rounds: 500, 8419,
      // 7338 for the first three. The kills thus land at different points of a rewrite.
      usleep(static_cast<useconds_t>(500 + (round * 7919) % 9000));
      kill(pid, SIGKILL);
      int status = 0;
      // Reaping the child before the read makes sure that no writer is still changing the file.
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // A child that ended through _exit(1) was not signalled, so a failed write is not mistaken
      // for a kill.
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed in round " << round;
      const std::string now = Read(path);
      ASSERT_TRUE(now == texts[0] || now == texts[1]) << "round " << round << ": " << now.size();
   }
   /* The next write removes a temporary left by a killed writer. */
   ASSERT_EQ(Write(path, texts[0], false), RUVEDOD_SUCCESS);
   EXPECT_EQ(Read(path), texts[0]);
   EXPECT_NE(access((path + "~").c_str(), F_OK), 0);
}

class DescriptorWriteBackTest : public ObjLibFixture {
protected:
   // The base teardown has to be called by hand because this override hides it; the platform calls
   // are restored after it.
   void TearDown() override
   {
      ObjLibFixture::TearDown();
      Platform_SyscallRestoreAll();
   }
   GzaTest::ScratchDir dir{"gza-descriptor-write-back"};
};

// The single extent is of type ZERO and names no data file, so the descriptor can be opened with
// nothing beside it.
const char kText[] = "# Disk DescriptorFile\nversion=1\nCID=0000abcd\nparentCID=ffffffff\n"
                     "createType=\"custom\"\n\n# Extent description\nRW 8 ZERO\n";

TEST_F(DescriptorWriteBackTest, ChangedRecordIsWrittenUnderItsOwnLock)
{
   const std::string path = dir.File("w.tvdk");
   // The second pass also asks for the extents, so the write is tried both with a null extent and
   // with an opened one.
   for (bool withExtents : {false, true}) {
      Put(path, kText);
      Descriptor *desc = nullptr;
      Extent *first = nullptr;
      ASSERT_EQ(DescriptorOpen(path.c_str(), &desc, RUVEDOD_OPEN_LOCK, nullptr, nullptr,
                               withExtents ? &first : nullptr, nullptr),
                RUVEDOD_SUCCESS);
      EXPECT_EQ(DescriptorWrite(desc, first), RUVEDOD_SUCCESS); /* unchanged: nothing */
      EXPECT_EQ(Read(path), kText);
      // DescriptorWrite goes by the changed flag, which the test raises itself after the DDB edit;
      // a successful write clears it.
      DDB_Set(desc->ddb, "adapterType", "%s", "ide");
      desc->changed = 1;
      ASSERT_EQ(DescriptorWrite(desc, first), RUVEDOD_SUCCESS) << withExtents;
      EXPECT_FALSE(desc->changed);
      EXPECT_NE(Read(path).find("ddb.adapterType = \"ide\"\n"), std::string::npos);
      if (first != nullptr) {
         first->ops->Close(first);
      }
      DescriptorFree(desc);
   }
}

TEST_F(DescriptorWriteBackTest, RefusedCompositionLeavesTheFileAsItWas)
{
   const std::string path = dir.File("r.tvdk");
   std::string noType = kText;
   // sizeof counts the literal's closing NUL, so 1 is taken off to erase just the 20 characters of
   // the line.
   noType.erase(noType.find("createType"), sizeof "createType=\"custom\"\n" - 1);
   // The first value holds a line break, so written as it is it would add an extent line to the
   // descriptor. The second case has a harmless value but no createType line.
   struct Case {
      std::string text;
      const char *value;
   } cases[] = {
      {kText, "x\nRW 8 FLAT \"/etc/passwd\" 0"},
      {noType, "ide"},
   };
   for (const Case &c : cases) {
      Put(path, c.text);
      Descriptor *desc = nullptr;
      ASSERT_EQ(DescriptorOpen(path.c_str(), &desc, 0, nullptr, nullptr, nullptr, nullptr),
                RUVEDOD_SUCCESS);
      DDB_Set(desc->ddb, "adapterType", "%s", c.value);
      desc->changed = 1;
      EXPECT_EQ(DescriptorWrite(desc, nullptr), RUVEDOD_INVAL) << c.value;
      // The flag stays up after a refusal, so the edit still counts as unwritten.
      EXPECT_TRUE(desc->changed);
      EXPECT_EQ(Read(path), c.text);
      EXPECT_NE(access((path + "~").c_str(), F_OK), 0);
      DescriptorFree(desc);
   }
}

TEST_F(DescriptorWriteBackTest, NewFileOrNothing)
{
   const std::string from = dir.File("w.tvdk");
   Put(from, kText);
   Descriptor *desc = nullptr;
   ASSERT_EQ(DescriptorOpen(from.c_str(), &desc, 0, nullptr, nullptr, nullptr, nullptr),
             RUVEDOD_SUCCESS);
   const std::string good = dir.File("new.tvdk");
   // The record holds an allocated path, so the old string is freed and an allocated copy takes
   // its place before the record is written under the new name.
   Mem_Free(desc->path);
   desc->path = Mem_StrdupOrPanic(good.c_str());
   ASSERT_EQ(DescriptorWriteNew(desc), RUVEDOD_SUCCESS);
   EXPECT_NE(Read(good).find("RW 8 ZERO"), std::string::npos);
   const std::string bad = dir.File("bad.tvdk");
   Mem_Free(desc->path);
   desc->path = Mem_StrdupOrPanic(bad.c_str());
   DDB_Set(desc->ddb, "x", "%s", "a\nRW 8 FLAT \"/etc/passwd\" 0");
   EXPECT_EQ(DescriptorWriteNew(desc), RUVEDOD_INVAL);
   EXPECT_NE(access(bad.c_str(), F_OK), 0);
   DescriptorFree(desc);
}

TEST_F(DescriptorWriteBackTest, CreationWritesTheCreationFormOrLeavesNoFile)
{
   const std::string path = dir.File("c.tvdk");
   ExtentCreateParam zero = {};
   zero.type = EXTENT_TYPE_ZERO;
   zero.length = 8;
   RuveDodCreateParam param = {};
   param.fileName = const_cast<char *>(path.c_str());
   param.createType = RUVEDOD_CREATE_CUSTOM;
   param.u.custom.descriptorCreateType = RUVEDOD_CREATE_CUSTOM;
   // Starting from true shows that the refused call itself sets the flag to false.
   bool created = true;
   // No extents have been given yet, so the creation is refused before a file appears.
   EXPECT_EQ(DescriptorCreate(&param, nullptr, nullptr, nullptr, false, &created),
             RUVEDOD_INVAL);
   EXPECT_FALSE(created);
   EXPECT_NE(access(path.c_str(), F_OK), 0);
   param.u.custom.numExtents = 1;
   param.u.custom.extents = &zero;
   /* A create type without a name would write a createType line that does not read back. */
   param.u.custom.descriptorCreateType = RUVEDOD_CREATE_NONE;
   EXPECT_EQ(DescriptorCreate(&param, nullptr, nullptr, nullptr, false, &created),
             RUVEDOD_INVAL);
   EXPECT_FALSE(created);
   EXPECT_NE(access(path.c_str(), F_OK), 0);
   param.u.custom.descriptorCreateType = RUVEDOD_CREATE_CUSTOM;
   ASSERT_EQ(DescriptorCreate(&param, nullptr, nullptr, nullptr, false, &created),
             RUVEDOD_SUCCESS);
   EXPECT_TRUE(created);
   // rfind with position 0 can match only at the start. The created heading says "Descriptor file"
   // in two words, unlike the one in kText.
   EXPECT_EQ(Read(path).rfind("# Disk Descriptor file", 0), 0u) << Read(path);
   EXPECT_NE(Read(path).find(" 8 ZERO"), std::string::npos) << Read(path);
}

} // namespace
