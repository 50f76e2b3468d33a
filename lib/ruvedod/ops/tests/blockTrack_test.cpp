/*
 * Block tracking on flat disks driven through the handle: the file a tracked disk gets, what
 * a backup reads from it after closes and flushes, writers killed mid-way, and the set-up
 * operations (suspend, stop, clones, the child check, the recorded name).
 */
#include "ruvedod/tracking/ruveDodBlockTrack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/utilMem.h"
#include "misc/container/iovector.h"
#include "platform/platformSyscall.h"
#include "ruvedod/tracking/changeTracker.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodIORecord.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/ops/ruveDodChild.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "support/ctkFile.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using RuveDodTest::CtkFile;
using RuveDodTest::CtkPython;
using RuveDodTest::DumpField;
using RuveDodTest::ReadCtk;

// Writable opens take the lock flags and no parent, tracking or I/O flags; tests add those with a
// bitwise or. kRead is built on top of this value, so a flag added here also reaches the read-only
// opens.
constexpr uint32_t kWrite = RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_NO_LOCK_RETRIES;
constexpr uint32_t kRead = kWrite | RUVEDOD_OPEN_RDONLY;

// A file that does not exist gives an empty string, because a stream that failed to open is at its
// end at once. The scenario test relies on this when it reads a tracking file before the first
// open has created it.
std::string Slurp(const std::string &path) {
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), {});
}

// The match is on the entire recorded line, including its trailing newline, so an expected text
// must end in "\n". Lines stay recorded until the list is cleared, so a test that expects the same
// kind of message twice has to clear it in between.
bool Logged(const std::string &line) {
   const std::vector<std::string> &lines = GzaTest::LoggedLines();
   return std::find(lines.begin(), lines.end(), line) != lines.end();
}

/* Waits for `count` completions of writes with callbacks. */
struct Callbacks {
   std::atomic<int> done{0};
   std::atomic<int> failed{0};
   // The object passed as `data` lives on the test's stack, so the caller must wait for all its
   // completions before the object leaves scope.
   static void Done(void *data, RuveDodError result) {
      Callbacks *c = static_cast<Callbacks *>(data);
      if (!RuveDod_IsSuccess(result)) {
         c->failed++;
      }
      // Counted last, after `failed`: once WaitFor has seen the full count, the number of failures
      // is final and can be read without further waiting.
      c->done++;
   }
   // The count is the total since the object was made, not the number of further completions.
   // RuveDodWaitIO may return before the last callback has run, so the count is tested again after
   // each wait.
   void WaitFor(DiskHandle handle, int count) {
      while (done.load() < count) {
         RuveDodWaitIO(handle);
         std::this_thread::yield();
      }
   }
};

// Atomic because writes may be issued on a thread other than the test's. TearDown clears it, so a
// test that stops early does not pass the failure on to the next one.
std::atomic<bool> gFailDataWrites{false};

/* EIO for writes of the flat file (offsets past the ctk header's page are data too). */
ssize_t FailWhileFlagged(int fd, const struct iovec *iov, int iovcnt, off_t offset) {
   // The descriptor is not looked at: while the flag is up each pwritev through the hook fails,
   // and while it is down each call is passed on unchanged. The hook can therefore stay installed
   // for a whole test and be switched around single writes.
   if (gFailDataWrites.load()) {
      errno = EIO;
      return -1;
   }
   return Platform_SyscallStandard<PlatformPwritevFn>("pwritev")(fd, iov, iovcnt, offset);
}

/*
 * The writes and flushes of files, by path: "write <path> @<offset>" and "sync <path>", in the
 * order they were made.
 */
std::mutex gFileCallsLock;
// Appends hold gFileCallsLock, but clearing and reading do not. The list may therefore be cleared
// only before the hooks are in place and read only after they are removed and the I/O has ended,
// which is the order the tests keep.
std::vector<std::string> gFileCalls;

// Asks Linux for the name behind an open descriptor. The result is the path as the kernel resolved
// it, so it equals a path from the scratch directory only if that has no symbolic link in it.
std::string PathOf(int fd) {
   char link[64];
   char target[PATH_MAX] = {};
   snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
   // readlink does not terminate what it writes, so the string is built from the returned length.
   // On failure the name becomes "?", which matches no file of a test.
   const ssize_t n = readlink(link, target, sizeof target - 1);
   return n > 0 ? std::string(target, n) : "?";
}

void RecordFileCall(const std::string &call) {
   std::lock_guard<std::mutex> guard(gFileCallsLock);
   gFileCalls.push_back(call);
}

// The call is noted before it is made, so the list shows the order in which calls were started,
// and a call that then fails is listed as well.
ssize_t RecordingPwritev(int fd, const struct iovec *iov, int iovcnt, off_t offset) {
   RecordFileCall("write " + PathOf(fd) + " @" + std::to_string(offset));
   return Platform_SyscallStandard<PlatformPwritevFn>("pwritev")(fd, iov, iovcnt, offset);
}

int RecordingFsync(int fd) {
   RecordFileCall("sync " + PathOf(fd));
   return Platform_SyscallStandard<PlatformFsyncFn>("fsync")(fd);
}

// Noted with the same word as fsync, so the order checks hold whichever of the two the library
// uses to flush a file.
int RecordingFdatasync(int fd) {
   RecordFileCall("sync " + PathOf(fd));
   return Platform_SyscallStandard<PlatformFdatasyncFn>("fdatasync")(fd);
}

/* EIO for every write of a change-tracking file. */
ssize_t FailCtkWrites(int fd, const struct iovec *iov, int iovcnt, off_t offset) {
   const std::string path = PathOf(fd);
   // The suffix has 9 characters, and the size test keeps size() - 9 from wrapping round on a
   // shorter path. "/tmp/x/base-ctk.tvdk" is refused with EIO, while "/tmp/x/base.flat" goes
   // through, so disk data can still be written when its tracking file cannot.
   if (path.size() > 9 && path.compare(path.size() - 9, 9, "-ctk.tvdk") == 0) {
      errno = EIO;
      return -1;
   }
   return Platform_SyscallStandard<PlatformPwritevFn>("pwritev")(fd, iov, iovcnt, offset);
}

// The hooks stay until Platform_SyscallRestoreAll, so what lies between the two calls is what gets
// recorded. A failed ASSERT in here ends this helper alone; the calling test is marked as failed
// but runs on.
void StartRecordingFileCalls() {
   gFileCalls.clear();
   ASSERT_TRUE(Platform_SyscallReplace("pwritev", RecordingPwritev));
   ASSERT_TRUE(Platform_SyscallReplace("fsync", RecordingFsync));
   ASSERT_TRUE(Platform_SyscallReplace("fdatasync", RecordingFdatasync));
}

/* The recorded calls on one file, without its path: "write @<offset>" and "sync". */
std::vector<std::string> CallsOn(const std::string &path, std::vector<size_t> *at = nullptr) {
   std::vector<std::string> calls;
   for (size_t i = 0; i < gFileCalls.size(); i++) {
      const std::string &c = gFileCalls[i];
      // An entry is split at its first two blanks, so paths must not contain any. "write
      // /t/base.flat @65536" has the path between the blanks and comes back as "write @65536";
      // "sync /t/base.flat" has no second blank, so the path runs to the end and the result is
      // "sync".
      const size_t space = c.find(' ');
      const size_t end = c.find(' ', space + 1);
      if (c.substr(space + 1, end == std::string::npos ? end : end - space - 1) == path) {
         calls.push_back(c.substr(0, space) + (end == std::string::npos ? "" : c.substr(end)));
         if (at != nullptr) {
            // Positions are indexes into the common list, parallel to the returned calls. They let
            // a test compare the order of calls on two different files, which the filtered lists
            // alone no longer show.
            at->push_back(i);
         }
      }
   }
   return calls;
}

void StoreResult(void *data, RuveDodError err) {
   *static_cast<RuveDodError *>(data) = err;
}

// Each test gets its own scratch directory and an initialised library. The helpers build
// descriptors by hand rather than through the library, so the tests control exactly what the
// descriptor says about tracking.
class BlockTrackTest : public ::testing::Test {
protected:
   // Recording starts after the library is up, so the recorded lines come from the test's own
   // operations.
   void SetUp() override {
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      GzaTest::StartLogRecording();
   }
   // Runs even when an ASSERT ended the test early, so the replaced system calls and the failure
   // flag are undone here as well as in the tests. The standard calls are back in place before the
   // library shuts down.
   void TearDown() override {
      GzaTest::StopLogRecording();
      Platform_SyscallRestoreAll();
      gFailDataWrites = false;
      RuveDod_Exit();
   }
   /* A flat disk of `sectors`, tracked by "<name>-ctk.tvdk" when asked. */
   std::string Disk(const std::string &name, uint64_t sectors, bool tracked = true,
                    const std::string &createType = "custom") {
      const std::string flat = dir.File(name + ".flat");
      // The flat file is created empty and then extended, so it reads as zeros and takes hardly
      // any real space on a file system with sparse files: 2097152 sectors are 1 GiB in size.
      std::ofstream(flat, std::ios::binary | std::ios::trunc).close();
      std::filesystem::resize_file(flat, sectors * 512);
      const std::string path = dir.File(name + ".tvdk");
      // The stream is a temporary and is closed at the end of the statement, so the descriptor is
      // complete on return. Tracking is merely recorded in it by name: no tracking file is made
      // here, and the first tracked open creates it.
      std::ofstream(path, std::ios::binary | std::ios::trunc)
         << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=0000abcd\n"
            "parentCID=ffffffff\ncreateType=\"" << createType << "\"\n\n# Extent description\n"
         << "RW " << sectors << " FLAT \"" << name << ".flat\" 0\n"
         << (tracked ? "\n# Change Tracking File\nchangeTrackPath=\"" + name + "-ctk.tvdk\"\n"
                     : "")
         << "\n# The Disk Data Base \n#DDB\n\n";
      return path;
   }
   // A failed open is reported but does not stop the test, and the handle returned is then
   // whatever the open left, normally null. Tests that go on to use the handle's fields assert
   // that it is not null.
   DiskHandle Open(const std::string &path, uint32_t flags = kWrite) {
      DiskHandle h = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), flags, nullptr, &h)) << path;
      return h;
   }
   // With no callback the write completes before the call returns, which is why plain success is
   // expected here and RUVEDOD_ASYNC in the callback test.
   void Write(DiskHandle h, uint64_t sector, uint64_t count) {
      std::vector<uint8_t> data(count * 512, 0x5A);
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Write(h, sector, count, data.data(), nullptr, nullptr));
   }
   /* A sparse child of a disk, carrying its tracking over as a snapshot does. */
   std::string Child(const std::string &parent, const std::string &name) {
      // The parent is opened read-only and without I/O, since creating a child needs no data from
      // it. It is closed again before the child is used, so later opens of the chain do not meet
      // this handle's lock.
      DiskHandle p = Open(parent, RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY);
      const std::string path = dir.File(name + ".tvdk");
      // Zeroed first, so the fields not set below have a defined value. The cast is needed because
      // the name field is not const; `path` outlives the call.
      RuveDodCreateParam param = {};
      param.createType = RUVEDOD_CREATE_SPARSE_SINGLE;
      param.fileName = const_cast<char *>(path.c_str());
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_CreateChild(p, &param, nullptr, nullptr));
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(p));
      return path;
   }
   /* A tracked base with a clean tracking file, and a child with a write in it: its path. */
   std::string BaseAndWrittenChild() {
      const std::string base = Disk("base", 8192);
      DiskHandle h = Open(base);
      // Opening and closing without a write is enough to create the tracking file and leave it
      // clean. The child made next then carries over a valid file.
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
      const std::string child = Child(base, "child");
      h = Open(child);
      // Sectors 300 to 319 go into the child's own file, so the base's flat file still holds its
      // old contents until a combine copies them down.
      Write(h, 300, 20);
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
      return child;
   }
   /* Folds the top link of an open disk (and the links below it, numLinks in all) into the
    * lowest of them. */
   RuveDodError CombineIntoParent(DiskHandle h, uint32_t numLinks = 2) {
      // RUVEDOD_ASYNC stands for "not finished yet" and StoreResult overwrites it with the real
      // outcome. Both `result` and `args` live in this frame, so the function must not return
      // while a started combine can still call back.
      RuveDodError result = RUVEDOD_ASYNC;
      DiskChainCombineArgs args{};
      args.numLinks = numLinks;
      args.doneFn = StoreResult;
      args.doneData = &result;
      DiskChain *chain = h->chain;
      const RuveDodError started = chain->ops->Combine(chain, &args);
      // A combine that was refused at the start is reported at once. Waiting for its callback
      // instead could loop forever.
      if (!RuveDod_IsSuccess(started)) {
         return started;
      }
      while (result == RUVEDOD_ASYNC) {
         chain->ops->WaitForIO(chain);
      }
      return result;
   }
   GzaTest::ScratchDir dir{"ruvedod-blocktrack"};
};

TEST_F(BlockTrackTest, ATrackedDiskGetsItsFileAndStampsItsWrites)
{
   const std::string disk = Disk("disk", 2097152);
   const std::string ctk = dir.File("disk-ctk.tvdk");
   DiskHandle h = Open(disk);
   ASSERT_NE(nullptr, h);
   EXPECT_TRUE(Logged("RUVEDOD-LIB_BLOCKTRACK   : Resuming from change tracking info file " + ctk +
                      ".\n"));
   ASSERT_TRUE(std::filesystem::exists(ctk));
   // 129 sectors cover sectors 0 to 128. With blocks of 128 sectors that is all of block 0 and the
   // first sector of block 1, so a write that touches a block by one sector has to stamp it too.
   Write(h, 0, 129);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));

   const std::string dump = CtkPython("dump '" + ctk + "'");
   // The size follows from the geometry: 2097152 sectors in blocks of 128 give 16384 blocks, whose
   // four-byte entries take 65536 bytes, with 512 more in front of them.
   EXPECT_EQ("66048", DumpField(dump, "size"));
   EXPECT_EQ("a2 72 19 f6 01 00 00 00 00 00 00 00 00 02 00 00 00 00 20 00 00 00 00 00",
             DumpField(dump, "head"));
   EXPECT_EQ("128", DumpField(dump, "bs"));
   EXPECT_EQ("16384", DumpField(dump, "nb"));
   EXPECT_EQ("1", DumpField(dump, "flags"));
   EXPECT_EQ("52", DumpField(dump, "uuid0"));
   const std::string last = DumpField(dump, "last");
   // The body lists the stamped blocks, and there are exactly two, both with the same epoch
   // because one write stamped them.
   EXPECT_EQ("0:" + last + ",1:" + last, DumpField(dump, "body"));

   h = Open(disk);
   // Sector 640 is the first of block 5. The new session must stamp it with a higher epoch than
   // the first session used, while block 0 keeps its old stamp; otherwise the two sessions'
   // changes could not be told apart.
   Write(h, 5 * 128, 1);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   const CtkFile f = ReadCtk(ctk);
   EXPECT_GT(f.Entry(5), f.Entry(0));
   EXPECT_EQ(std::to_string(f.Entry(0)), last);
}

/*
 * A backup's view: a block is changed since a point P (a header epoch read after a close or
 * a forced tick, under one UUID) when its entry is above P's epoch. After each step every
 * block holding a sector written after an earlier P must be changed since it.
 */
TEST_F(BlockTrackTest, EveryBlockWrittenAfterAPointIsReported)
{
   // Each scenario is a list of these steps, run in order on a disk of its own. A tick and a close
   // each take a point, and all earlier points are checked at that moment.
   enum Step { sOpen, sOpenReadOnly, sWrite, sWriteAsync, sWriteMany, sFailingWrite, sTick,
               sClose };
   const struct {
      const char *name;
      std::vector<Step> steps;
   } scenarios[] = {
      {"write and close", {sOpen, sWrite, sClose}},
      {"reopen, write, tick, write", {sOpen, sWrite, sClose, sOpen, sWrite, sTick, sWrite, sClose}},
      {"tick with nothing written", {sOpen, sWrite, sClose, sOpen, sTick, sWrite, sClose}},
      {"callbacks and long vectors", {sOpen, sWriteAsync, sWriteMany, sClose, sOpen, sWriteMany,
                                      sTick, sWriteAsync, sClose}},
      {"failed writes", {sOpen, sWrite, sClose, sOpen, sWrite, sFailingWrite, sWrite, sClose}},
      {"read-only reopen", {sOpen, sWrite, sClose, sOpenReadOnly, sClose, sOpen, sWrite, sClose}},
   };
   const uint64_t sectors = 262144;
   // Installed once for all scenarios; it passes writes through until a failing step raises the
   // flag.
   ASSERT_TRUE(Platform_SyscallReplace("pwritev", FailWhileFlagged));
   const char *names[] = {"s0", "s1", "s2", "s3", "s4", "s5"};
   // Names are taken by position, so a scenario added without a name must not compile.
   static_assert(std::size(names) == std::size(scenarios));
   int index = 0;
   for (const auto &scenario : scenarios) {
      const std::string name = names[index++];
      const std::string disk = Disk(name, sectors);
      const std::string ctk = dir.File(name + "-ctk.tvdk");
      // The index has already moved on, so the seeds run from 36 to 41. They are fixed, so a
      // failure comes back with the same sectors on the next run.
      std::mt19937_64 rng(35 + index);
      // What a backup would remember (an epoch and its UUID), together with the sectors written
      // since, which the tracking file has to report for it.
      struct Point {
         uint32_t epoch;
         std::string uuid;
         std::vector<uint64_t> sectors;
      };
      std::vector<Point> points;
      DiskHandle h = nullptr;
      bool readOnly = false;
      std::string before;
      // A write counts for all points taken before it, however old. It adds the first and last
      // sector of the range, since the two may lie in different blocks.
      auto written = [&](uint64_t first, uint64_t count) {
         for (Point &p : points) {
            p.sectors.push_back(first);
            p.sectors.push_back(first + count - 1);
         }
      };
      // Checks the older points against the file as it is now, then adds the present state as a
      // new point with nothing written since. The UUID must not have changed, as epochs are
      // comparable only under one UUID.
      auto takePoint = [&]() {
         const CtkFile f = ReadCtk(ctk);
         for (const Point &p : points) {
            ASSERT_EQ(p.uuid, f.Uuid()) << scenario.name;
            for (uint64_t s : p.sectors) {
               // Strictly above: a block stamped with the point's own epoch counts as unchanged.
               // If a point has epoch 6, a later write must stamp at least 7, so the tracker has
               // to move on to a new epoch once one has been made visible in the header.
               ASSERT_GT(f.Entry(s / f.BlockSize()), p.epoch)
                  << scenario.name << ": sector " << s << " since " << p.epoch;
            }
         }
         points.push_back({f.Epoch(), f.Uuid(), {}});
      };
      auto randomRange = [&](uint64_t *first, uint64_t *count) {
         *count = 1 + rng() % 200;
         *first = rng() % (sectors - *count);
      };
      for (Step step : scenario.steps) {
         uint64_t first = 0;
         uint64_t count = 0;
         switch (step) {
         case sOpen:
         case sOpenReadOnly:
            readOnly = step == sOpenReadOnly;
            // Read before the open, so that the close step can show that a read-only session left
            // the file's bytes as they were.
            before = Slurp(ctk);
            h = Open(disk, readOnly ? kRead : kWrite);
            ASSERT_NE(nullptr, h) << scenario.name;
            break;
         case sWrite:
            randomRange(&first, &count);
            Write(h, first, count);
            written(first, count);
            break;
         // A write that reports an error may still have changed part of the disk, so its sectors
         // are expected to be reported just like those of a successful one.
         case sFailingWrite: {
            randomRange(&first, &count);
            std::vector<uint8_t> data(count * 512);
            gFailDataWrites = true;
            EXPECT_FALSE(RuveDod_IsSuccess(
               RuveDod_Write(h, first, count, data.data(), nullptr, nullptr)));
            gFailDataWrites = false;
            written(first, count);
            break;
         }
         case sWriteAsync: {
            Callbacks callbacks;
            // All eight buffers exist before the first write is issued and stay until the wait
            // below is over, because the writes may still be reading from them after the calls
            // return.
            std::vector<std::vector<uint8_t>> buffers(8);
            for (auto &buffer : buffers) {
               randomRange(&first, &count);
               buffer.assign(count * 512, 1);
               const RuveDodError err = RuveDod_Write(h, first, count, buffer.data(),
                                                      Callbacks::Done, &callbacks);
               EXPECT_EQ(RUVEDOD_ASYNC, err);
               written(first, count);
            }
            // Must come before the end of this block: the callbacks hold a pointer to `callbacks`,
            // and the next step may close the handle or take a point, which expects these writes
            // to have been stamped.
            callbacks.WaitFor(h, 8);
            EXPECT_EQ(0, callbacks.failed.load());
            break;
         }
         case sWriteMany: {
            const uint32_t entries = 200;
            std::vector<uint8_t> data(entries * 512, 2);
            // One contiguous write of 200 sectors given as 200 separate pieces of 512 bytes,
            // 102400 bytes in all, so the tracked write path is exercised with a long vector.
            // Clearing `read` makes it a write.
            IOVector *iov = IOV_Alloc(entries);
            first = rng() % (sectors - entries);
            iov->startSector = first;
            iov->numSectors = entries;
            iov->numBytes = entries * 512;
            iov->read = 0;
            for (uint32_t i = 0; i < entries; i++) {
               iov->entries[i] = {data.data() + 512 * i, 512};
            }
            EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodRWv(h, iov, nullptr, nullptr));
            // With no callback the write is finished here, so the vector and its data can be
            // released.
            IOV_Free(iov);
            written(first, entries);
            break;
         }
         case sTick:
            // The tick is forced so that the current epoch is written to the file while the disk
            // stays open. Only then does reading the file give a point that later writes in the
            // same session must rise above.
            ASSERT_EQ(CTK_OK, ChangeTracker_Tick(static_cast<ChangeTracker *>(h->changeTracker),
                                                 true));
            takePoint();
            break;
         case sClose:
            ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
            h = nullptr;
            if (readOnly) {
               EXPECT_EQ(before, Slurp(ctk)) << scenario.name << ": a read-only open writes nothing";
            }
            // Also done after a read-only session. That point has the same epoch as the one before
            // it, and the next writable session must stamp above both.
            takePoint();
            break;
         }
      }
   }
}

// Whether tracking is active, and under which name, is answered from what the disk records and not
// from the handle's tracker, so an open that declines tracking still reports it. Without a record,
// or without a handle, the answers are false and null.
TEST_F(BlockTrackTest, OpensWithoutATrackerStillCountAsTracked)
{
   const std::string disk = Disk("disk", 4096);
   DiskHandle h = Open(disk, kWrite | RUVEDOD_OPEN_NOCHANGETRACK);
   ASSERT_NE(nullptr, h);
   EXPECT_EQ(nullptr, h->changeTracker);
   EXPECT_FALSE(std::filesystem::exists(dir.File("disk-ctk.tvdk")));
   EXPECT_TRUE(RuveDod_BlockTrackIsActive(h));
   char *name = RuveDod_BlockTrackFileName(h);
   EXPECT_STREQ(dir.File("disk-ctk.tvdk").c_str(), name);
   // The returned name is allocated for the caller, who has to free it.
   Mem_Free(name);
   /* Suspending a handle without a tracker succeeds and changes nothing. */
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodBlockTrackStop(h, RUVEDOD_BLOCKTRACK_SUSPEND));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));

   const std::string plain = Disk("plain", 4096, false);
   h = Open(plain);
   EXPECT_FALSE(RuveDod_BlockTrackIsActive(h));
   EXPECT_EQ(nullptr, RuveDod_BlockTrackFileName(h));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodBlockTrackStop(h, RUVEDOD_BLOCKTRACK_STOP));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   EXPECT_FALSE(RuveDod_BlockTrackIsActive(nullptr));
   EXPECT_EQ(nullptr, RuveDod_BlockTrackFileName(nullptr));
}

// The descriptor records a bare file name, which must be resolved against the descriptor's
// directory. Both opens use relative paths, one with no directory part at all and one with a
// subdirectory.
TEST_F(BlockTrackTest, TheFileIsFoundBesideTheDiskByBareOrRelativeName)
{
   Disk("disk", 4096);
   std::filesystem::create_directory(dir.File("sub"));
   const std::string flat = dir.File("sub/inner.flat");
   std::ofstream(flat).close();
   std::filesystem::resize_file(flat, 4096 * 512);
   std::ofstream(dir.File("sub/inner.tvdk"))
      << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=0000abcd\nparentCID=ffffffff\n"
         "createType=\"custom\"\n\n# Extent description\nRW 4096 FLAT \"inner.flat\" 0\n\n"
         "# Change Tracking File\nchangeTrackPath=\"inner-ctk.tvdk\"\n";
   const std::filesystem::path cwd = std::filesystem::current_path();
   // The working directory belongs to the whole process, so it is changed for the two opens alone
   // and put back before the first check.
   std::filesystem::current_path(dir.Path());
   DiskHandle bare = Open("disk.tvdk");
   DiskHandle relative = Open("sub/inner.tvdk");
   std::filesystem::current_path(cwd);
   EXPECT_TRUE(std::filesystem::exists(dir.File("disk-ctk.tvdk")));
   EXPECT_TRUE(std::filesystem::exists(dir.File("sub/inner-ctk.tvdk")));
   // This is where the file would land if the recorded name were taken relative to the working
   // directory instead of the disk.
   EXPECT_FALSE(std::filesystem::exists(dir.File("inner-ctk.tvdk")));
   RuveDod_Close(bare);
   RuveDod_Close(relative);
}

TEST_F(BlockTrackTest, StopDeletesTheFileAndTheDescriptorsSection)
{
   /* The recorded name makes the next open track the disk. */
   const std::string disk = Disk("disk", 4096, false);
   DiskHandle h = Open(disk, kWrite | RUVEDOD_OPEN_NOCIDUPDATE);
   // Setting the name changes the descriptor alone. The handle that is already open does not start
   // tracking, so the test closes it and opens the disk again.
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_BlockTrackSetFileName(h));
   EXPECT_EQ(nullptr, h->changeTracker);
   RuveDod_Close(h);
   const std::string tracked = Slurp(disk);
   const std::string section = "\n# Change Tracking File\nchangeTrackPath=\"disk-ctk.tvdk\"\n";
   ASSERT_NE(std::string::npos, tracked.find(section));

   h = Open(disk, kWrite | RUVEDOD_OPEN_NOCIDUPDATE);
   ASSERT_NE(nullptr, h->changeTracker);
   ASSERT_TRUE(std::filesystem::exists(dir.File("disk-ctk.tvdk")));
   // Stopping has three effects, checked in turn: the handle loses its tracker, the file is
   // deleted, and the descriptor's section goes. The disk stays open and usable for the close that
   // follows.
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDodBlockTrackStop(h, RUVEDOD_BLOCKTRACK_STOP));
   EXPECT_EQ(nullptr, h->changeTracker);
   EXPECT_FALSE(std::filesystem::exists(dir.File("disk-ctk.tvdk")));
   EXPECT_TRUE(Logged("RUVEDOD-CTK   : Unlinking change tracking info " + dir.File("disk-ctk.tvdk") +
                      ".\n"));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   /* A change-tracking section needs descriptor version 3; without it the text is version 1. */
   std::string expected = tracked;
   // The expected text is derived from the tracked descriptor, so a stop that altered anything
   // besides the section and the version would show up. The replaced piece, "version=3" and its
   // newline, is 10 characters long.
   expected.erase(expected.find(section), section.size());
   ASSERT_NE(std::string::npos, expected.find("version=3\n"));
   expected.replace(expected.find("version=3\n"), 10, "version=1\n");
   EXPECT_EQ(expected, Slurp(disk)) << "the same text without its section";

   h = Open(disk);
   // With the section gone, a normal open must neither attach a tracker nor create the file again.
   EXPECT_EQ(nullptr, h->changeTracker);
   EXPECT_FALSE(RuveDod_BlockTrackIsActive(h));
   RuveDod_Close(h);
   EXPECT_FALSE(std::filesystem::exists(dir.File("disk-ctk.tvdk")));
}

TEST_F(BlockTrackTest, AChildTypeWithoutTrackingIsRefusedForATrackedParent)
{
   const std::string disk = Disk("disk", 4096);
   DiskHandle h = Open(disk, RUVEDOD_OPEN_NOIO);
   RuveDodCreateParam param = {};
   param.createType = 4; /* legacySparse: no change tracking */
   // The refusal depends on parent and child type together: type 4 fails under a tracked parent
   // but passes under an untracked one, and type 2 passes under the tracked one.
   EXPECT_EQ(RUVEDOD_INVAL, RuveDodBlockTrackPreChildCreate(h, &param));
   EXPECT_TRUE(Logged("RUVEDOD-LIB_BLOCKTRACK   : Change tracking not supported for disk type 4\n"));
   param.createType = 2;
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodBlockTrackPreChildCreate(h, &param));
   RuveDod_Close(h);
   h = Open(Disk("plain", 4096, false), RUVEDOD_OPEN_NOIO);
   param.createType = 4;
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodBlockTrackPreChildCreate(h, &param));
   RuveDod_Close(h);
}

TEST_F(BlockTrackTest, ClonesCarryTrackingOver)
{
   const std::string source = Disk("src", 4096);
   const std::string dest = Disk("dst", 4096, false);
   DiskHandle src = Open(source);
   // Stamps the source's tracking data before the clone, so that the comparison below covers more
   // than an untouched file.
   Write(src, 100, 10);
   DiskHandle dst = Open(dest);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDodBlockTrackPostChildCreate(src, dest.c_str(), dst));
   ASSERT_NE(nullptr, dst->changeTracker);
   // Compared while both disks are still open, because closing a tracked disk writes its file
   // again and the two could then differ.
   EXPECT_EQ(Slurp(dir.File("src-ctk.tvdk")), Slurp(dir.File("dst-ctk.tvdk")));
   RuveDod_Close(dst);
   EXPECT_NE(std::string::npos, Slurp(dest).find("changeTrackPath=\"dst-ctk.tvdk\""));
   RuveDod_Close(src);

   /* The clone of a raw-device mapping replaces the destination's file. */
   const std::string rdm = Disk("rdm", 4096, false);
   // The destination file already exists with unusable content, so the clone has to overwrite it
   // rather than refuse or try to read it.
   std::ofstream(dir.File("rdm-ctk.tvdk")) << "old bytes";
   DiskHandle h = Open(rdm);
   ASSERT_EQ(RUVEDOD_SUCCESS,
             RuveDod_BlockTrackRdmClone(dir.File("src-ctk.tvdk").c_str(), h));
   EXPECT_NE(nullptr, h->changeTracker);
   RuveDod_Close(h);
   // By now the copy has been through a session of its own, so the UUID is compared and not the
   // bytes. A shared UUID is what lets change ids taken from the source be looked up in the copy.
   EXPECT_EQ(ReadCtk(dir.File("src-ctk.tvdk")).Uuid(), ReadCtk(dir.File("rdm-ctk.tvdk")).Uuid());
   EXPECT_NE(std::string::npos, Slurp(rdm).find("changeTrackPath=\"rdm-ctk.tvdk\""));

   /* A descriptor that cannot take the name fails the clone. */
   h = Open(rdm, kRead);
   EXPECT_EQ(RUVEDOD_RDONLY, RuveDod_ErrorCode(RuveDod_BlockTrackRdmClone(
                                dir.File("src-ctk.tvdk").c_str(), h)));
   RuveDod_Close(h);
   // A missing source file is an error in its own right. The handle is opened inside the call and
   // kept in `h`, so that it can be closed afterwards.
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_BlockTrackRdmClone(dir.File("none-ctk.tvdk").c_str(),
                                                       h = Open(rdm)));
   RuveDod_Close(h);
}

TEST_F(BlockTrackTest, AKilledWriterLeavesTheFileUnclean)
{
   enum Moment { kBeforeFlush, kAfterForcedFlush };
   for (Moment moment : {kBeforeFlush, kAfterForcedFlush}) {
      const std::string disk = Disk("crash", 4096);
      const std::string ctk = dir.File("crash-ctk.tvdk");
      // Both rounds use the same disk name, and Disk rewrites the descriptor and the flat file but
      // not the tracking file, so the last round's file has to go first.
      std::filesystem::remove(ctk);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      // The child process reports through its exit status and leaves by _exit or a signal, so it
      // never runs the test framework's or the fixture's clean-up, which belong to the parent.
      if (child == 0) {
         DiskHandle h = nullptr;
         std::vector<uint8_t> data(8 * 512, 1);
         if (RuveDod_Open(disk.c_str(), kWrite, nullptr, &h) != RUVEDOD_SUCCESS ||
             RuveDod_Write(h, 0, 8, data.data(), nullptr, nullptr) != RUVEDOD_SUCCESS) {
            _exit(2);
         }
         if (moment == kAfterForcedFlush) {
            // After the forced flush the file on disk is up to date, but the session is still
            // open. It must nevertheless read as unclean, since the write that follows is not yet
            // covered by that flush.
            ChangeTracker_Tick(static_cast<ChangeTracker *>(h->changeTracker), true);
            RuveDod_Write(h, 100, 8, data.data(), nullptr, nullptr);
         }
         // SIGKILL cannot be caught, so no close or exit handler can tidy the tracking file. Had
         // the open or the write failed, the process would have ended with status 2 and the signal
         // check in the parent would fail.
         raise(SIGKILL);
         _exit(3);
      }
      int status = 0;
      ASSERT_EQ(child, waitpid(child, &status, 0));
      ASSERT_TRUE(WIFSIGNALED(status)) << moment;
      const CtkFile crashed = ReadCtk(ctk);
      EXPECT_FALSE(crashed.Clean()) << moment;
      // The log is cleared before each of the two opens, so that a message can only come from the
      // open under test.
      GzaTest::LoggedLines().clear();
      DiskHandle h = Open(disk, kRead);
      EXPECT_TRUE(Logged("RUVEDOD-CTK   : Change tracking info is unclean. Queries will fail.\n"));
      RuveDod_Close(h);
      GzaTest::LoggedLines().clear();
      // The read-only open could merely warn. A writable one starts over: a new UUID, so that old
      // change ids are no longer recognised, and a body of zeros, as no block has been stamped
      // under the new UUID.
      h = Open(disk);
      EXPECT_TRUE(Logged("RUVEDOD-CTK   : Change tracking invalid; reinitializing.\n"));
      RuveDod_Close(h);
      EXPECT_NE(crashed.Uuid(), ReadCtk(ctk).Uuid()) << moment;
      EXPECT_TRUE(ReadCtk(ctk).BodyIsZero()) << moment;
   }
}

} // namespace

namespace {

/*
 * A consolidation: a tracked base, a child carrying its tracking, writes in the child, the
 * child folded into the base. An incremental backup of the base since its last change id
 * must then see every block the combine changed in it.
 */
TEST_F(BlockTrackTest, ACombineKeepsItsDestinationsTrackingTrue)
{
   const uint64_t sectors = 65536;
   const std::string base = Disk("base", sectors);
   const std::string baseFlat = dir.File("base.flat");
   const std::string baseCtk = dir.File("base-ctk.tvdk");
   DiskHandle h = Open(base);
   Write(h, 0, 8);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   // The base's state before the child exists stands for the last backup. Its epoch and UUID are
   // what the incremental query will be made with.
   const CtkFile point = ReadCtk(baseCtk);
   ASSERT_TRUE(point.Clean());

   const std::string child = Child(base, "child");
   std::mt19937_64 rng(55);
   std::vector<std::pair<uint64_t, uint64_t>> written;
   h = Open(child);
   for (int i = 0; i < 12; i++) {
      const uint64_t count = 1 + rng() % 300;
      const uint64_t first = rng() % (sectors - count);
      Write(h, first, count);
      written.emplace_back(first, count);
   }
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));

   h = Open(child, kWrite | RUVEDOD_OPEN_PARENT | RUVEDOD_OPEN_MULTIWRITER);
   ASSERT_NE(nullptr, h);
   // Recording begins after the open and ends before the close, so the calls examined below belong
   // to the combine itself.
   StartRecordingFileCalls();
   ASSERT_EQ(RUVEDOD_SUCCESS, CombineIntoParent(h));
   Platform_SyscallRestoreAll();
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));

   const CtkFile after = ReadCtk(baseCtk);
   ASSERT_EQ(point.Uuid(), after.Uuid()) << "the base's change id stays usable";
   EXPECT_TRUE(after.Clean());
   for (const auto &[first, count] : written) {
      for (uint64_t s : {first, first + count - 1}) {
         // The blocks were written through the child, not the base, so the base's file can only
         // know about them if the combine stamps each block as it copies it down.
         EXPECT_GT(after.Entry(s / after.BlockSize()), point.Epoch()) << "sector " << s;
      }
   }

   /*
    * Crash order: the tracking file is unclean on disk before the first combined write reaches
    * the base, and its clean header is written only after the base's data was flushed.
    */
   std::vector<size_t> ctkAt;
   std::vector<size_t> flatAt;
   const std::vector<std::string> ctkCalls = CallsOn(baseCtk, &ctkAt);
   const std::vector<std::string> flatCalls = CallsOn(baseFlat, &flatAt);
   ASSERT_FALSE(flatCalls.empty());
   // The last call on the base's data must be a flush, or the check that the clean header comes
   // after it would not prove that the data was on disk.
   ASSERT_EQ("sync", flatCalls.back());
   const auto firstSync = std::find(ctkCalls.begin(), ctkCalls.end(), "sync");
   ASSERT_NE(ctkCalls.end(), firstSync);
   // `ctkAt` runs parallel to `ctkCalls`, so the position of the first sync gives its place in the
   // common order. It must precede the first call of any kind on the base's data.
   EXPECT_LT(ctkAt[firstSync - ctkCalls.begin()], flatAt.front());
   ASSERT_GE(ctkCalls.size(), 2u);
   EXPECT_EQ((std::vector<std::string>{"write @0", "sync"}),
             std::vector<std::string>(ctkCalls.end() - 2, ctkCalls.end()));
   // The second to last call on the tracking file is the header write, with its sync after it. It
   // has to follow the final flush of the data: a crash in between then leaves an unclean file,
   // not a clean one that misses changes.
   EXPECT_GT(ctkAt[ctkAt.size() - 2], flatAt.back());
}

/*
 * A backup's query of the blocks changed since a change id (a UUID and an epoch read from a
 * file's header): unknown when the file cannot vouch for the id (another UUID, or unclean),
 * else every block stamped above the epoch.
 */
std::optional<std::set<uint64_t>> ChangedSince(const CtkFile &f, const std::string &uuid,
                                               uint32_t epoch) {
   // No value means "unknown", and a backup has to read the whole disk. That differs from an empty
   // set, which claims that nothing changed.
   if (f.Uuid() != uuid || !f.Clean()) {
      return std::nullopt;
   }
   std::set<uint64_t> blocks;
   for (uint64_t b = 0; b < f.NumBlocks(); b++) {
      if (f.Entry(b) > epoch) {
         blocks.insert(b);
      }
   }
   return blocks;
}

/*
 * A child's tracking file is a clone of its base's, with the base's UUID, and its epochs run
 * ahead of the base's while the base is a read-only parent. A change id taken from the child
 * must still be answered truly by the base once the child is combined into it: every block
 * written after the id is reported, or the base says that the changes are unknown. With a
 * grandchild whose tracking was re-created (another UUID), the id's epoch is known only from
 * the middle link's file; when that cannot be read, the base can vouch for no old id.
 */
TEST_F(BlockTrackTest, AChildsChangeIdStaysTrueOnTheBaseItIsCombinedInto)
{
   const uint64_t sectors = 65536;
   // The prefixes keep the files of the cases apart in the one scratch directory. `vouches` says
   // whether the base should still be able to answer for the id after the combine.
   const struct {
      const char *name;
      const char *prefix;
      bool retrackedGrandchild;
      bool damagedChildFile;   /* its epoch cannot be read at the combine */
      bool vouches;
   } cases[] = {
      {"child into base", "a", false, false, true},
      {"child and re-tracked grandchild into base", "b", true, false, true},
      {"damaged child file", "c", true, true, false},
   };
   for (const auto &c : cases) {
      const std::string p = c.prefix;
      const std::string base = Disk(p + "base", sectors);
      const std::string baseCtk = dir.File(p + "base-ctk.tvdk");
      DiskHandle h = Open(base);
      Write(h, 0, 8);
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));

      std::mt19937_64 rng(57);
      std::vector<uint64_t> writtenAfterId;
      // Four random writes. Those made after the id was taken have their first and last sectors
      // kept, as these are the ones the base must report.
      auto writeSome = [&](DiskHandle disk, bool afterId) {
         for (int i = 0; i < 4; i++) {
            const uint64_t count = 1 + rng() % 300;
            const uint64_t first = rng() % (sectors - count);
            Write(disk, first, count);
            if (afterId) {
               writtenAfterId.push_back(first);
               writtenAfterId.push_back(first + count - 1);
            }
         }
      };
      const std::string child = Child(base, p + "child");
      h = Open(child);
      // Each forced tick after new writes moves the child's epoch on, while the base's file stays
      // where it was.
      for (int flush = 0; flush < 4; flush++) {
         writeSome(h, false);
         ASSERT_EQ(CTK_OK, ChangeTracker_Tick(static_cast<ChangeTracker *>(h->changeTracker),
                                              true));
      }
      const CtkFile id = ReadCtk(dir.File(p + "child-ctk.tvdk"));
      ASSERT_EQ(ReadCtk(baseCtk).Uuid(), id.Uuid()) << c.name;
      // This gap is what makes the case hard. If the base stood at 3 and the id at 7, stamping
      // combined blocks with the base's next epoch, 4, would hide them from a query for changes
      // above 7; the base has to go beyond the child's epoch first.
      ASSERT_GT(id.Epoch(), ReadCtk(baseCtk).Epoch() + 2) << c.name << ": the child ran ahead";
      writeSome(h, true);
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));

      std::string top = child;
      uint32_t links = 2;
      if (c.retrackedGrandchild) {
         top = Child(child, p + "grandchild");
         // Without its carried-over file, the next open creates a fresh one with its own UUID, so
         // the top link's epochs say nothing about ids taken from the child.
         std::filesystem::remove(dir.File(p + "grandchild-ctk.tvdk"));
         h = Open(top);
         writeSome(h, true);
         ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
         ASSERT_NE(id.Uuid(), ReadCtk(dir.File(p + "grandchild-ctk.tvdk")).Uuid()) << c.name;
         links = 3;
      }
      // Done once all handles are closed, so no later close can repair the file. The combine
      // itself must still succeed; what changes is the answer afterwards.
      if (c.damagedChildFile) {
         std::ofstream(dir.File(p + "child-ctk.tvdk"), std::ios::trunc) << "damaged";
      }
      h = Open(top, kWrite | RUVEDOD_OPEN_PARENT | RUVEDOD_OPEN_MULTIWRITER);
      ASSERT_NE(nullptr, h) << c.name;
      ASSERT_EQ(RUVEDOD_SUCCESS, CombineIntoParent(h, links)) << c.name;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));

      const CtkFile after = ReadCtk(baseCtk);
      const std::optional<std::set<uint64_t>> changed = ChangedSince(after, id.Uuid(), id.Epoch());
      ASSERT_EQ(c.vouches, changed.has_value()) << c.name;
      // Giving up the old id is a truthful answer in the damaged case, so there are no blocks left
      // to check.
      if (!changed.has_value()) {
         continue;
      }
      std::vector<uint64_t> missed;
      for (uint64_t s : writtenAfterId) {
         if (changed->count(s / after.BlockSize()) == 0) {
            missed.push_back(s);
         }
      }
      EXPECT_EQ(std::vector<uint64_t>{}, missed) << c.name << ": sectors written after the id";
   }
}

/* A combine through an open without tracking cannot mark anything: the base's file is then
 * left unclean, and its old change id answers that the changes are unknown. */
TEST_F(BlockTrackTest, AnUntrackedCombineLeavesTheDestinationsFileUnclean)
{
   const std::string base = dir.File("base.tvdk");
   const std::string child = BaseAndWrittenChild();
   DiskHandle h = nullptr;
   const CtkFile before = ReadCtk(dir.File("base-ctk.tvdk"));
   ASSERT_TRUE(before.Clean());

   h = Open(child, kWrite | RUVEDOD_OPEN_PARENT | RUVEDOD_OPEN_MULTIWRITER |
                      RUVEDOD_OPEN_NOCHANGETRACK);
   ASSERT_EQ(RUVEDOD_SUCCESS, CombineIntoParent(h));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   // Read before the next open of the base, because a writable tracked open would reinitialise the
   // file and hide the mark.
   EXPECT_FALSE(ReadCtk(dir.File("base-ctk.tvdk")).Clean());
   h = Open(base);
   RuveDod_Close(h);
   // The tracked open found the file unclean and started it anew, so an id from before the combine
   // is no longer recognised.
   EXPECT_NE(before.Uuid(), ReadCtk(dir.File("base-ctk.tvdk")).Uuid());
}

/*
 * An open that bypasses tracking (as a remote file-copy client may ask) never leaves the file
 * vouching for the disk: reads change nothing, and before its first write reaches the disk
 * the file is marked unclean and synced, once, so the next tracked open starts a new epoch.
 */
TEST_F(BlockTrackTest, WritesThatBypassTrackingMarkTheFileUncleanFirst)
{
   const std::string disk = Disk("disk", 8192);
   const std::string ctk = dir.File("disk-ctk.tvdk");
   DiskHandle h = Open(disk);
   Write(h, 0, 8);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   const std::string clean = Slurp(ctk);
   const CtkFile before = ReadCtk(ctk);
   ASSERT_TRUE(before.Clean());

   // The open is writable, yet it must not touch the tracking file by itself: the mark is due at
   // the first write, not at the open.
   h = Open(disk, kWrite | RUVEDOD_OPEN_NOCHANGETRACK);
   std::vector<uint8_t> buffer(64 * 512);
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(h, 0, 64, buffer.data(), nullptr, nullptr));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   EXPECT_EQ(clean, Slurp(ctk)) << "reads leave the file as it was";

   h = Open(disk, kWrite | RUVEDOD_OPEN_NOCHANGETRACK);
   StartRecordingFileCalls();
   Write(h, 1000, 16);
   // A second write in the same session, to show that the mark is made once: two writes reach the
   // flat file below, but the tracking file sees a single write and sync.
   Write(h, 4000, 16);
   Platform_SyscallRestoreAll();
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   std::vector<size_t> ctkAt;
   std::vector<size_t> flatAt;
   EXPECT_EQ((std::vector<std::string>{"write @32", "sync"}), CallsOn(ctk, &ctkAt));
   ASSERT_EQ(2u, CallsOn(dir.File("disk.flat"), &flatAt).size());
   ASSERT_EQ(2u, ctkAt.size());
   // The second entry is the sync, not the write: the mark must be flushed before the first data
   // write starts, or a crash could leave changed data under a file that still looks clean.
   EXPECT_LT(ctkAt[1], flatAt[0]);
   const CtkFile after = ReadCtk(ctk);
   EXPECT_FALSE(after.Clean());
   EXPECT_EQ(before.Uuid(), after.Uuid()) << "only the clean mark changed";

   GzaTest::LoggedLines().clear();
   h = Open(disk);
   EXPECT_TRUE(Logged("RUVEDOD-CTK   : Change tracking invalid; reinitializing.\n"));
   RuveDod_Close(h);
   EXPECT_NE(before.Uuid(), ReadCtk(ctk).Uuid());
}

} // namespace

namespace {

/* When the tracking file cannot be made to stop vouching for the disk, the write is refused
 * before it reaches the disk: an untracked write, and a combine into a tracked base. */
TEST_F(BlockTrackTest, AFileThatCannotBeMarkedRefusesTheWrite)
{
   const std::string base = dir.File("base.tvdk");
   const std::string child = BaseAndWrittenChild();
   DiskHandle h = nullptr;
   const std::string flat = Slurp(dir.File("base.flat"));

   // Both ways into the combine are tried on the same chain: with a tracker, and without one. The
   // first refusal must leave the chain intact, or the second round could not open it.
   for (uint32_t flags : {0u, static_cast<uint32_t>(RUVEDOD_OPEN_NOCHANGETRACK)}) {
      h = Open(child, kWrite | RUVEDOD_OPEN_PARENT | RUVEDOD_OPEN_MULTIWRITER | flags);
      // Installed after the open, so the failure meets the combine's attempt to mark the base's
      // file and not the set-up of the handle.
      ASSERT_TRUE(Platform_SyscallReplace("pwritev", FailCtkWrites));
      EXPECT_EQ(RUVEDOD_CHANGETRACK, RuveDod_ErrorCode(CombineIntoParent(h))) << flags;
      // A refused combine must not stay attached to the chain, or the close that follows would
      // find one in progress.
      EXPECT_EQ(nullptr, h->chain->combine);
      // Restored before the close, which may itself need to write a tracking file.
      Platform_SyscallRestoreAll();
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
      EXPECT_EQ(flat, Slurp(dir.File("base.flat"))) << flags;
   }

   h = Open(base, kWrite | RUVEDOD_OPEN_NOCHANGETRACK);
   ASSERT_TRUE(Platform_SyscallReplace("pwritev", FailCtkWrites));
   std::vector<uint8_t> data(8 * 512, 0x77);
   EXPECT_EQ(RUVEDOD_CHANGETRACK,
             RuveDod_ErrorCode(RuveDod_Write(h, 0, 8, data.data(), nullptr, nullptr)));
   Platform_SyscallRestoreAll();
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   EXPECT_EQ(flat, Slurp(dir.File("base.flat")));
   // The mark never reached the file, so it still claims to be clean, and that is correct because
   // the refused write and combines left the base's data unchanged.
   EXPECT_TRUE(ReadCtk(dir.File("base-ctk.tvdk")).Clean()) << "the disk is still as it says";
}

} // namespace
