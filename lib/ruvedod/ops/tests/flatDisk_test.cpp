/*
 * Flat disks through the disk handle: open, read, write, sync and close end to end, the locks
 * that other processes meet, a writer killed in the middle, and a full disk.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platformSyscall.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodSize.h"
#include "support/ioDone.h"
#include "tools/testsupport/alloc_counter.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

// Opens with these flags take the disk's locks. kRead adds only the read-only bit, so a write open
// and a read open in the tests differ in nothing else.
constexpr uint32_t kWrite = RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_NO_LOCK_RETRIES;
constexpr uint32_t kRead = kWrite | RUVEDOD_OPEN_RDONLY;

// Reads in binary mode, because the descriptor texts are compared byte for byte before and after a
// close. A file that can't be opened gives an empty string.
std::string ReadText(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

std::vector<uint8_t> Filled(size_t sectors, uint8_t seed)
{
   std::vector<uint8_t> bytes(sectors * 512);
   for (size_t i = 0; i < bytes.size(); i++) {
      // The term i * 13 alone repeats every 256 bytes, which would make all sectors alike; i / 512
      // adds the sector number. With seed 1, sector 0 starts with byte 1 and sector 1 with byte 2,
      // so data that lands one sector off fails the comparison.
      bytes[i] = static_cast<uint8_t>(seed + i * 13 + i / 512);
   }
   return bytes;
}

// Each test gets its own library start and stop and its own scratch directory, so no disk or lock
// is shared between tests.
class FlatDiskTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_EQ(RuveDod_Init(), RUVEDOD_SUCCESS); }
   void TearDown() override
   {
      // Runs also when an ASSERT has left the test early, so a replaced system call can't leak
      // into the next test. It comes before RuveDod_Exit so that the library shuts down on the
      // real calls.
      Platform_SyscallRestoreAll();
      RuveDod_Exit();
   }

   /* A disk of a flat file (and, when parentName is given, a child over it). */
   std::string Disk(const std::string &name, uint64_t sectors, uint32_t cid, uint32_t parentCID,
                    const std::string &parentName = "")
   {
      const std::string flat = mDir.File(name + ".flat");
      // The temporary stream creates or empties the file and closes it at the end of the
      // statement. truncate needs an existing file, and grows this one to its full size, reading
      // as zeros, without writing data.
      std::ofstream(flat, std::ios::binary | std::ios::trunc);
      EXPECT_EQ(0, truncate(flat.c_str(), static_cast<off_t>(sectors * 512)));
      // The two lines take 13 and 19 characters, so with the terminator 33 of the 64 bytes are
      // used.
      char ids[64];
      snprintf(ids, sizeof ids, "CID=%08x\nparentCID=%08x\n", cid, parentCID);
      const std::string path = mDir.File(name + ".tvdk");
      // The stream is closed at the end of this statement, so the descriptor is complete before
      // its path is returned. Extent and parent are named relative to the descriptor, which works
      // because all of them lie in the scratch directory.
      std::ofstream(path, std::ios::binary | std::ios::trunc)
         << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n" << ids
         << "createType=\"custom\"\n"
         << (parentName.empty() ? "" : "parentFileNameHint=\"" + parentName + ".tvdk\"\n")
         << "\n# Extent description\nRW " << sectors << " FLAT \"" << name << ".flat\" 0\n"
         << "\n# The Disk Data Base \n#DDB\n\n";
      return path;
   }

   /* The open result of another process, as its exit status. */
   int OpenInChild(const std::string &path, uint32_t flags)
   {
      // The open runs in a forked process because the tests are about locks held by another
      // process. Whatever handle the test has open stays open in the parent meanwhile, since the
      // parent only waits.
      const pid_t pid = fork();
      if (pid == 0) {
         DiskHandle handle = nullptr;
         const RuveDodError err = RuveDod_Open(path.c_str(), flags, nullptr, &handle);
         // _exit ends the copy without running gtest's or the fixture's cleanup a second time. An
         // exit status keeps only 8 bits, so only codes below 256 come back unchanged.
         _exit(static_cast<int>(RuveDod_ErrorCode(err)));
      }
      int status = 0;
      EXPECT_EQ(pid, waitpid(pid, &status, 0));
      // A child ended by a signal gives -1, which matches no exit status and so fails the caller's
      // comparison.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   }

   GzaTest::ScratchDir mDir{"ruvedod-flatdisk"};
};

TEST_F(FlatDiskTest, ThreeExtentsThroughTheHandle)
{
   std::ofstream(mDir.File("a.flat")).close();
   std::ofstream(mDir.File("b.flat")).close();
   ASSERT_EQ(0, truncate(mDir.File("a.flat").c_str(), 100 * 512));
   // The second extent line maps 200 sectors starting at sector 8 of its file, so the file needs
   // 208. The whole disk has 100 + 200 + 50 = 350 sectors, the last 50 without a file behind them.
   ASSERT_EQ(0, truncate(mDir.File("b.flat").c_str(), 208 * 512));
   const std::string path = mDir.File("disk.tvdk");
   std::ofstream(path) << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=0000abcd\n"
                          "parentCID=ffffffff\ncreateType=\"custom\"\n\n# Extent description\n"
                          "RW 100 FLAT \"a.flat\" 0\nRW 200 FLAT \"b.flat\" 8\nRW 50 ZERO \n"
                          "\n# The Disk Data Base \n#DDB\n\n";
   DiskHandle handle = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), kWrite, nullptr, &handle));
   const std::vector<uint8_t> pattern = Filled(50, 1);
   // Sectors 80 to 129 cross the border between the first two extents: 20 go to the end of a.flat
   // and 30 to b.flat from its sector 8. The request has to be split on the way down and joined
   // again for the read.
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Write(handle, 80, 50, pattern.data(), nullptr, nullptr));
   std::vector<uint8_t> back(50 * 512);
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(handle, 80, 50, back.data(), nullptr, nullptr));
   EXPECT_EQ(pattern, back);
   // The request ends at sector 351, one past the 350 of the disk. Starting at 300 it would just
   // fit.
   EXPECT_EQ(RUVEDOD_OUTOFRANGE,
             RuveDod_ErrorCode(RuveDod_Read(handle, 301, 50, back.data(), nullptr, nullptr)));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Sync(handle, nullptr));
   // Taken while the disk is still open: the write has already replaced the content ID and added
   // the long one. The comparison after the close shows that closing changes nothing more in the
   // descriptor.
   const std::string first = ReadText(path);
   EXPECT_EQ(std::string::npos, first.find("CID=0000abcd"));
   EXPECT_NE(std::string::npos, first.find("ddb.longContentID = \""));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   EXPECT_EQ(first, ReadText(path));

   /* An open that does not renew the content ID writes data only. */
   ASSERT_EQ(RUVEDOD_SUCCESS,
             RuveDod_Open(path.c_str(), kWrite | RUVEDOD_OPEN_NOCIDUPDATE, nullptr, &handle));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Write(handle, 0, 50, pattern.data(), nullptr, nullptr));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   EXPECT_EQ(first, ReadText(path));
}

/*
 * Once the pools have seen a request of each kind, a 4 KiB request to one flat extent takes
 * nothing from the heap on its way down and back, answered in the call or through a callback
 * that runs once.
 */
TEST_F(FlatDiskTest, OneExtentRequestsAllocateNothingOnceWarm)
{
   DiskHandle handle = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(Disk("d", 64, 1, 0xffffffff).c_str(), kWrite, nullptr,
                                           &handle));
   const std::vector<uint8_t> pattern = Filled(8, 7);
   std::vector<uint8_t> back(8 * 512);
   // All requests go to sectors 16 to 23, inside the single extent. Without a callback the call
   // returns the final result; with one it returns RUVEDOD_ASYNC and the result arrives in done.
   auto issue = [&](bool read, bool withCallback, RuveDodTest::IODone *done) {
      const RuveDodCallback callback = withCallback ? RuveDodTest::RecordIODone : nullptr;
      return read ? RuveDod_Read(handle, 16, 8, back.data(), callback, done)
                  : RuveDod_Write(handle, 16, 8, pattern.data(), callback, done);
   };
   /* Warm-up; the first write also renews the content ID and rewrites the descriptor. */
   for (bool read : {false, true}) {
      for (bool withCallback : {false, true}) {
         RuveDodTest::IODone done;
         issue(read, withCallback, &done);
      }
   }
   for (bool read : {false, true}) {
      for (bool withCallback : {false, true}) {
         SCOPED_TRACE(std::string(read ? "read" : "write") +
                      (withCallback ? " with callback" : ""));
         // Clears what the warm-up or the previous round read, so that old bytes can't satisfy the
         // comparison with the pattern.
         std::fill(back.begin(), back.end(), 0);
         RuveDodTest::IODone done;
         RuveDodError result;
         uint64_t allocations;
         {
            // The counter lives only around the request. The trace text and gtest's checks may
            // allocate, so they must stay outside this block.
            GzaTest::AllocCounter counter;
            result = issue(read, withCallback, &done);
            allocations = counter.Count();
         }
         EXPECT_EQ(0u, allocations);
         if (withCallback) {
            EXPECT_EQ(RUVEDOD_ASYNC, result);
            // Nothing waits here: the callback has to have run by the time the call returns, and
            // exactly once.
            EXPECT_EQ(1, done.calls);
            result = done.error;
         }
         EXPECT_EQ(RUVEDOD_SUCCESS, result);
         if (read) {
            EXPECT_EQ(pattern, back);
         }
      }
   }
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
}

/* Each open that meets a lock waits for it a few seconds, so the cases that fail are few. */
TEST_F(FlatDiskTest, LocksBetweenProcesses)
{
   // Both children carry parentCID 1, the CID of base, so they are valid children of the same
   // parent.
   const std::string base = Disk("base", 64, 1, 0xFFFFFFFF);
   const std::string one = Disk("one", 64, 2, 1, "base");
   const std::string two = Disk("two", 64, 3, 1, "base");
   DiskHandle handle = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(base.c_str(), kWrite, nullptr, &handle));
   /* The file library's lock error, "Failed to lock the file". */
   EXPECT_EQ(RUVEDOD_FILEIO, OpenInChild(base, kWrite));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));

   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(base.c_str(), kRead, nullptr, &handle));
   EXPECT_EQ(RUVEDOD_SUCCESS, OpenInChild(base, kRead));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));

   /* Two children share their parent, which each opens read-only. */
   ASSERT_EQ(RUVEDOD_SUCCESS,
             RuveDod_Open(one.c_str(), kWrite | RUVEDOD_OPEN_PARENT, nullptr, &handle));
   EXPECT_EQ(RUVEDOD_SUCCESS, OpenInChild(two, kWrite | RUVEDOD_OPEN_PARENT));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));

   /* A child that holds its first parent for writing keeps the other child out. */
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(one.c_str(),
                                           kWrite | RUVEDOD_OPEN_PARENT | RUVEDOD_OPEN_LOCKFORNS,
                                           nullptr, &handle));
   // Nobody else has the files of this child open; the conflict is over base, so the error speaks
   // of the parent and not of a plain file error.
   EXPECT_EQ(RUVEDOD_OPENPARENT, OpenInChild(two, kWrite | RUVEDOD_OPEN_PARENT));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
}

TEST_F(FlatDiskTest, AcknowledgedWritesSurviveAKilledWriter)
{
   // The disk has 64 pieces of 128 sectors, 8192 sectors or 4 MiB. A child process writes them
   // round and round and reports each finished piece through a pipe until it is killed.
   constexpr uint64_t kPiece = 128; /* 64 KiB */
   constexpr int kPieces = 64;
   const std::string path = Disk("crash", kPiece * kPieces, 5, 0xFFFFFFFF);
   int acks[2];
   ASSERT_EQ(0, pipe(acks));
   const pid_t pid = fork();
   if (pid == 0) {
      close(acks[0]);
      DiskHandle handle = nullptr;
      if (RuveDod_Open(path.c_str(), kWrite, nullptr, &handle) != RUVEDOD_SUCCESS) {
         _exit(1);
      }
      for (int round = 0;; round++) {
         const int i = round % kPieces;
         // The content depends only on the piece number, so a later round writes the same bytes
         // again. A kill in the middle of such a rewrite therefore leaves the expected data in
         // place.
         const std::vector<uint8_t> data = Filled(kPiece, static_cast<uint8_t>(i));
         // The number is sent only after the write has returned success; this order is what makes
         // it an acknowledgement.
         if (RuveDod_Write(handle, i * kPiece, kPiece, data.data(), nullptr, nullptr) !=
                RUVEDOD_SUCCESS ||
             write(acks[1], &i, sizeof i) != sizeof i) {
            _exit(2);
         }
      }
   }
   // With its own copy of the write end closed, the parent reads end of file if the writer dies
   // early, instead of blocking forever.
   close(acks[1]);
   std::vector<bool> acknowledged(kPieces);
   // 96 acknowledgements are one full round of 64 and half of the next. Every piece has then been
   // acknowledged once, and the kill falls into the rewriting.
   for (int count = 0; count < kPieces * 3 / 2; count++) {
      int i = 0;
      ASSERT_EQ(static_cast<ssize_t>(sizeof i), read(acks[0], &i, sizeof i));
      acknowledged[i] = true;
   }
   // SIGKILL can't be caught, so the writer gets no chance to sync or close the disk.
   kill(pid, SIGKILL);
   int status = 0;
   // Waiting for the end of the writer comes before the open below, so that no live process still
   // holds the disk.
   ASSERT_EQ(pid, waitpid(pid, &status, 0));
   // Fails when the writer ended by itself, with status 1 for a failed open or 2 for a failed
   // write.
   EXPECT_TRUE(WIFSIGNALED(status));
   close(acks[0]);

   DiskHandle handle = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), kWrite, nullptr, &handle));
   for (int i = 0; i < kPieces; i++) {
      std::vector<uint8_t> back(kPiece * 512);
      ASSERT_EQ(RUVEDOD_SUCCESS,
                RuveDod_Read(handle, i * kPiece, kPiece, back.data(), nullptr, nullptr));
      EXPECT_EQ(Filled(kPiece, static_cast<uint8_t>(i)), back) << i;
   }
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
}

// Has the signature of pwritev and fails the way the real call does on a full file system, with
// errno set and nothing written.
ssize_t NoSpace(int, const struct iovec *, int, off_t)
{
   errno = ENOSPC;
   return -1;
}

TEST_F(FlatDiskTest, FullDiskGivesNoSpaceAndKeepsEarlierData)
{
   const std::string path = Disk("full", 64, 5, 0xFFFFFFFF);
   DiskHandle handle = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), kWrite, nullptr, &handle));
   const std::vector<uint8_t> before = Filled(8, 3);
   // This first write also renews the content ID, so it is done before pwritev is replaced. The
   // failing request below then concerns data only.
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Write(handle, 0, 8, before.data(), nullptr, nullptr));
   ASSERT_TRUE(Platform_SyscallReplace("pwritev", NoSpace));
   const std::vector<uint8_t> later = Filled(16, 9);
   // Covers sectors 4 to 19 and so overlaps the last four of the earlier write. Those must still
   // hold the old data after the failure.
   const RuveDodError err = RuveDod_Write(handle, 4, 16, later.data(), nullptr, nullptr);
   EXPECT_EQ(RUVEDOD_NOSPACE, RuveDod_ErrorCode(err));
   // Pins the number as well as the name, so that a renumbering of the error codes is noticed.
   EXPECT_EQ(13u, RuveDod_ErrorCode(err));
   Platform_SyscallRestoreAll();
   std::vector<uint8_t> back(8 * 512);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(handle, 0, 8, back.data(), nullptr, nullptr));
   EXPECT_EQ(before, back);
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
}

/* Extent sizes beyond the largest disk are refused at open, alone or added up, whatever the
 * low bits of their byte count; the largest itself opens. */
TEST_F(FlatDiskTest, ExtentsBeyondTheLargestDiskAreRefused)
{
   // The backing file stays empty in all cases. An empty file is accepted for an extent of any
   // allowed length, so only the limit on the disk size decides.
   std::ofstream(mDir.File("h.flat")).close();
   const uint64_t largest = RUVEDOD_MAX_CAPACITY_SECTORS;
   struct Case {
      std::vector<uint64_t> extents;
      RuveDodError expected;
   };
   // In 64 bits, 2^60 sectors times 512 wraps to 0 bytes and UINT64_MAX sectors to 2^64 - 512, so
   // a check made on the product could miss the first. In the fourth case each extent is within
   // the limit and only the sum exceeds it.
   const Case cases[] = {
      {{UINT64_MAX}, RUVEDOD_INVALIDDISK},
      {{uint64_t{1} << 60}, RUVEDOD_INVALIDDISK},
      {{largest + 1}, RUVEDOD_INVALIDDISK},
      {{largest / 2 + 1, largest / 2 + 1}, RUVEDOD_INVALIDDISK},
      {{largest}, RUVEDOD_SUCCESS},
   };
   for (const Case &c : cases) {
      std::string lines;
      for (uint64_t sectors : c.extents) {
         lines += "RW " + std::to_string(sectors) + " FLAT \"h.flat\" 0\n";
      }
      const std::string path = mDir.File("h.tvdk");
      std::ofstream(path, std::ios::binary | std::ios::trunc)
         << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
         << "parentCID=ffffffff\ncreateType=\"custom\"\n\n# Extent description\n" << lines
         << "\n# The Disk Data Base \n#DDB\n\n";
      DiskHandle handle = nullptr;
      EXPECT_EQ(c.expected, RuveDod_ErrorCode(RuveDod_Open(path.c_str(), kRead, nullptr, &handle)))
         << lines;
      // The refused cases have no handle to close; only the largest disk gets here with one.
      if (handle != nullptr) {
         EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
      }
   }
}

} // namespace
