/*
 * Checks how descriptor text reaches the disk: through a temporary file and a rename, in place, or
 * into an area embedded in a larger file. Some tests compare only the bytes left behind; others
 * replace system calls to log their order, make them fail or skip waiting time. One forks a writer
 * and kills it, and another group lets a second process hold the file's lock. The last group
 * starts from an opened or new descriptor and checks that a refused text leaves the old file, or
 * no file at all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <csignal>

#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "aiomgr/init/aioMgrInit.h"
#include "file/fileIO.h"
#include "objlib/objLib.h"
#include "platform/platformSyscall.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/descriptor/descriptorWrite.h"
#include "base/utilMem.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodState.h"
#include "support/objLibFixture.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

// A file that is missing reads as an empty string, just like one with no bytes; tests that need to
// tell them apart call access.
std::string Read(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), {});
}

void Put(const std::string &path, const std::string &bytes)
{
   std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes without a DDB to compare. The direct flag picks the way: true rewrites the file in place,
// false goes through the temporary. A non-zero size selects an embedded area at offset.
RuveDodError Write(const std::string &path, const std::string &text, bool direct,
                   uint64_t offset = 0, uint64_t size = 0)
{
   return DescriptorWriteFromBuffer(path.c_str(), offset, size, nullptr, text.data(),
                                    text.size(), false, direct, nullptr);
}

class DescriptorWriteTest : public ::testing::Test {
protected:
   // Replaced system calls hold for the whole process, so each test has to put the standard ones
   // back for the next.
   void TearDown() override { Platform_SyscallRestoreAll(); }
   GzaTest::ScratchDir dir{"gza-descriptor-write"};
};

TEST_F(DescriptorWriteTest, InPlaceExtendsOrCutsAfterANul)
{
   const std::string path = dir.File("d.tvdk");
   // The new text is 10 bytes, so the 2-byte file has to grow and the 100-byte file has to be cut.
   for (const std::string &old : {std::string("ab"), std::string(100, 'o')}) {
      Put(path, old);
      ASSERT_EQ(Write(path, "version=1\n", true), RUVEDOD_SUCCESS);
      EXPECT_EQ(Read(path), "version=1\n");
   }
}

TEST_F(DescriptorWriteTest, EmbeddedAreaIsRewrittenWholeOrNotAtAll)
{
   const std::string path = dir.File("s.tvdk");
   // The area is bytes 16 to 23. Nine bytes do not fit and nothing may change; three bytes fit and
   // the other five become NULs, so that no old text is left behind the new and the tail keeps its
   // place.
   const std::string before = std::string(16, 'h') + std::string(8, 'a') + "tail";
   Put(path, before);
   EXPECT_EQ(Write(path, "123456789", false, 16, 8), RUVEDOD_INVAL);
   EXPECT_EQ(Read(path), before);
   ASSERT_EQ(Write(path, "abc", false, 16, 8), RUVEDOD_SUCCESS);
   EXPECT_EQ(Read(path), std::string(16, 'h') + "abc" + std::string(5, '\0') + "tail");
}

TEST_F(DescriptorWriteTest, AtomicReplacementAndLineBound)
{
   const std::string path = dir.File("a.tvdk");
   Put(path, std::string(50, 'x'));
   ASSERT_EQ(Write(path, "version=1\n", false), RUVEDOD_SUCCESS);
   EXPECT_EQ(Read(path), "version=1\n");
   EXPECT_EQ(Read(path + "~"), "");
   // The limit is on the line without its newline: 8192 characters are refused before the file is
   // touched, 8191 are accepted.
   EXPECT_EQ(Write(path, std::string(8192, 'l') + "\n", false), RUVEDOD_INVAL);
   EXPECT_EQ(Read(path), "version=1\n");
   ASSERT_EQ(Write(path, std::string(8191, 'l') + "\n", false), RUVEDOD_SUCCESS);
}

// posix_fallocate returns its error number instead of setting errno, so the replacement does the
// same.
int NoSpace(int, off_t, off_t)
{
   return ENOSPC;
}

TEST_F(DescriptorWriteTest, ReservationFailureKeepsTheOldBytes)
{
   const std::string path = dir.File("f.tvdk");
   // The new text has 18 bytes against 3, so the file must grow and the reservation is reached. It
   // comes before the first byte is written, which is why a failure there can leave the old text
   // whole.
   Put(path, "old");
   ASSERT_TRUE(Platform_SyscallReplace("posix_fallocate", NoSpace));
   EXPECT_EQ(RuveDod_ErrorCode(Write(path, "a longer new text\n", true)), RUVEDOD_NOSPACE);
   EXPECT_EQ(Read(path), "old");
}

/*
 * The bytes of every positioned write, and an ENOSPC for writes to the temporary file (the
 * one opened under a name ending in "~") while noSpaceOnTemp is set.
 */
struct WriteRecorder {
   std::mutex lock;
   std::vector<std::string> writes;
   // -1 matches no open file, so until a name ending in "~" is opened, no write is refused. The
   // hooks may run on a thread other than the test's, hence the atomics and the lock.
   std::atomic<int> tempFd{-1};
   std::atomic<bool> noSpaceOnTemp{false};
};
WriteRecorder gWrites;

int RecordingOpen(const char *path, int flags, mode_t mode)
{
   // Calls the standard function, not open itself, which would lead back into this hook.
   const int fd = Platform_SyscallStandard<PlatformOpenFn>("open")(path, flags, mode);
   const size_t length = strlen(path);
   // The length check keeps an empty path from being indexed at -1.
   if (fd >= 0 && length > 0 && path[length - 1] == '~') {
      gWrites.tempFd = fd;
   }
   return fd;
}

ssize_t RecordingPwritev(int fd, const struct iovec *iov, int count, off_t offset)
{
   // Fails as the system call would, with -1 and errno. It returns before the recording, so
   // refused writes do not show up in gWrites.writes.
   if (gWrites.noSpaceOnTemp && fd == gWrites.tempFd) {
      errno = ENOSPC;
      return -1;
   }
   {
      // The lock covers only the shared vector and is let go before the real write.
      std::lock_guard<std::mutex> guard(gWrites.lock);
      std::string bytes;
      for (int i = 0; i < count; i++) {
         // The pieces are joined so that a test can compare one write with one string, however the
         // caller split it.
         bytes.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
      }
      gWrites.writes.push_back(bytes);
   }
   return Platform_SyscallStandard<PlatformPwritevFn>("pwritev")(fd, iov, count, offset);
}

void RecordWrites(bool noSpaceOnTemp)
{
   // Clears what an earlier call in the same test left, so every scenario sees its own writes
   // only. The hooks go in last, when the state they read is ready.
   gWrites.writes.clear();
   gWrites.tempFd = -1;
   gWrites.noSpaceOnTemp = noSpaceOnTemp;
   ASSERT_TRUE(Platform_SyscallReplace("open", RecordingOpen));
   ASSERT_TRUE(Platform_SyscallReplace("pwritev", RecordingPwritev));
}

/* The index of the first entry from `from` on that starts with prefix; log.size() when none. */
size_t Find(const std::vector<std::string> &log, size_t from, const std::string &prefix)
{
   // Calls are chained by passing one result as the next start. A step that is not found gives
   // log.size(), and each later search then starts at the end and gives log.size() too, so one
   // check of the last index covers the whole chain.
   for (size_t i = from; i < log.size(); i++) {
      if (log[i].rfind(prefix, 0) == 0) {
         return i;
      }
   }
   return log.size();
}

TEST_F(DescriptorWriteTest, CallOrderOfEachWay)
{
   const std::string path = dir.File("o.tvdk");
   const std::string text = "version=1\n";

   /* Through the temporary: written and flushed before the rename, the directory after. */
   Put(path, "older text\n");
   Platform_SyscallLogStart();
   ASSERT_EQ(Write(path, text, false), RUVEDOD_SUCCESS);
   Platform_SyscallLogStop();
   std::vector<std::string> log = Platform_SyscallLog();
   // The space after "~" ends the name, so a longer path with the same beginning does not match.
   const size_t openTemp = Find(log, 0, "open " + path + "~ ");
   const size_t write = Find(log, openTemp, "pwritev ");
   ASSERT_LT(write, log.size()) << testing::PrintToString(log);
   // Takes the file number out of the entry: "pwritev " is 8 characters long, and the number runs
   // to the next space. An entry beginning "pwritev 7 " gives "7", which ties the fsync below to
   // the file that was written.
   const std::string fd = log[write].substr(8, log[write].find(' ', 8) - 8);
   const size_t flush = Find(log, write, "fsync " + fd);
   const size_t rename = Find(log, flush, "rename " + path + "~ " + path);
   // Flushing the directory is what makes the new name itself last through a crash; flushing the
   // file covers only its contents.
   const size_t openDir = Find(log, rename, "open " + dir.Path() + " ");
   const size_t flushDir = Find(log, openDir, "fsync ");
   EXPECT_LT(flushDir, log.size()) << testing::PrintToString(log);
   // The first rename in the whole log must be the one found after the flush; an earlier one would
   // give a smaller index.
   EXPECT_EQ(Find(log, 0, "rename " + path + "~ "), rename) << "no rename before the flush";

   /* In place, shorter file: reserved and flushed before the text goes over the old bytes. */
   Put(path, "ab");
   RecordWrites(false);
   Platform_SyscallLogStart();
   ASSERT_EQ(Write(path, text, true), RUVEDOD_SUCCESS);
   Platform_SyscallLogStop();
   log = Platform_SyscallLog();
   const size_t reserve = Find(log, 0, "posix_fallocate ");
   ASSERT_LT(reserve, log.size()) << testing::PrintToString(log);
   // Offset 0 and length 10, the size of the text.
   EXPECT_NE(log[reserve].find(" 0 10"), std::string::npos) << log[reserve];
   // Looks for reserve, then fsync, then write. The next check compares the first write of the
   // whole log with the first after the reservation, so none may come before it.
   EXPECT_LT(Find(log, Find(log, reserve, "fsync "), "pwritev "), log.size());
   EXPECT_EQ(Find(log, 0, "pwritev "), Find(log, reserve, "pwritev "));
   EXPECT_EQ(gWrites.writes, std::vector<std::string>{text});

   /* In place, longer file: the text and a NUL, flushed, then the cut to length. */
   Put(path, std::string(100, 'o'));
   RecordWrites(false);
   Platform_SyscallLogStart();
   ASSERT_EQ(Write(path, text, true), RUVEDOD_SUCCESS);
   Platform_SyscallLogStop();
   log = Platform_SyscallLog();
   // The NUL goes out in the same write as the text. Should the cut never happen, a reader still
   // stops at the NUL and does not take the old bytes after it for descriptor lines.
   EXPECT_EQ(gWrites.writes, std::vector<std::string>{text + std::string(1, '\0')});
   // Nested from the inside out: the first write, the fsync after it, the ftruncate after that.
   const size_t cut = Find(log, Find(log, Find(log, 0, "pwritev "), "fsync "), "ftruncate ");
   ASSERT_LT(cut, log.size()) << testing::PrintToString(log);
   EXPECT_NE(log[cut].find(" 10"), std::string::npos) << log[cut];
   // A file that is already long enough needs no reservation.
   EXPECT_EQ(Find(log, 0, "posix_fallocate "), log.size());
   EXPECT_EQ(Read(path), text);
}

int NoSpaceToReserve(int, off_t, off_t)
{
   return ENOSPC;
}

TEST_F(DescriptorWriteTest, FullDiskOnTheTemporary)
{
   const std::string path = dir.File("n.tvdk");
   const std::string text = "version=1\nCID=00000001\n";

   /* The temporary cannot be written: the text goes in place instead. */
   Put(path, "old");
   // Only writes to the temporary fail, so the fallback in place can still succeed, and it must
   // also remove the temporary.
   RecordWrites(true);
   GzaTest::StartLogRecording();
   EXPECT_EQ(Write(path, text, false), RUVEDOD_SUCCESS);
   GzaTest::StopLogRecording();
   EXPECT_EQ(Read(path), text);
   EXPECT_NE(access((path + "~").c_str(), F_OK), 0);

   /* Nor is there room to extend the file in place: a clear error, the old bytes stay. */
   Put(path, "old");
   RecordWrites(true);
   // Both ways are now closed: the temporary refuses its write, and growing from 3 to 23 bytes
   // needs the reservation. RecordWrites alone would let the fallback through.
   ASSERT_TRUE(Platform_SyscallReplace("posix_fallocate", NoSpaceToReserve));
   GzaTest::StartLogRecording();
   EXPECT_EQ(RuveDod_ErrorCode(Write(path, text, false)), RUVEDOD_NOSPACE);
   GzaTest::StopLogRecording();
   EXPECT_EQ(Read(path), "old");
   EXPECT_NE(access((path + "~").c_str(), F_OK), 0);
   size_t updateFailed = 0;
   size_t extendFailed = 0;
   for (const std::string &line : GzaTest::LoggedLines()) {
      // Each comparison adds 0 or 1, so the totals are the number of lines that hold the message.
      updateFailed += line.find("Could not update descriptor \"" + path + "\"") != std::string::npos;
      extendFailed += line.find("Could not extend descriptor \"" + path + "\"") != std::string::npos;
   }
   EXPECT_EQ(updateFailed, 1u);
   EXPECT_EQ(extendFailed, 1u);
}

TEST_F(DescriptorWriteTest, KilledRewriteLeavesOneWholeVersion)
{
   const std::string path = dir.File("k.tvdk");
   // The texts differ in number, filler and length, 3024 against 724 bytes, so a cut or mixed file
   // equals neither of them.
   const std::string texts[2] = {"version=1\nCID=00000001\n" + std::string(3000, 'a') + "\n",
                                 "version=1\nCID=00000002\n" + std::string(700, 'b') + "\n"};
   Put(path, texts[0]);
   for (int round = 0; round < 50; round++) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         // The child writes the two texts in turn until it is killed, so the signal can land at
         // any step of a rewrite.
         for (unsigned i = 0;; i++) {
            const std::string &t = texts[i % 2];
            if (DescriptorWriteFromBuffer(path.c_str(), 0, 0, nullptr, t.data(), t.size(),
                                          false, false, nullptr) != RUVEDOD_SUCCESS) {
               // Leaves without running the exit handlers and buffered output that the child
               // inherited from the test program.
               _exit(1);
            }
         }
      }
      // Spreads the kills over 500 to 9499 microseconds in a fixed pattern: round 0 waits 500,
      // round 1 8419, round 2 7338.
      usleep(static_cast<useconds_t>(500 + (round * 7919) % 9000));
      kill(pid, SIGKILL);
      int status = 0;
      // Once the child has been waited for, it can write no more, and the file can be read without
      // a race.
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // A child that ended through its own _exit(1) had a failed write and was not killed in the
      // middle of one.
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed in round " << round;
      const std::string now = Read(path);
      ASSERT_TRUE(now == texts[0] || now == texts[1]) << "round " << round << ": " << now.size();
   }
   /* The next write removes a temporary left by a killed writer. */
   ASSERT_EQ(Write(path, texts[0], false), RUVEDOD_SUCCESS);
   EXPECT_EQ(Read(path), texts[0]);
   EXPECT_NE(access((path + "~").c_str(), F_OK), 0);
}

/*
 * Another process that takes a file's lock and lets go of it when told. It is forked before
 * the test starts any thread; each command ("S<path>" shared, "X<path>" exclusive, "U" let go,
 * one line each) is answered with 'y' or 'n'. It ends when its command pipe closes.
 */
class LockHolder {
public:
   // Starts the child with one pipe for each direction. Each side closes the ends it does not use.
   // This is needed in the child above all: with its own copy of the writing end open, it would
   // never see the command pipe close and Serve would not return.
   LockHolder()
   {
      int commands[2];
      int answers[2];
      if (pipe(commands) != 0 || pipe(answers) != 0) {
         ADD_FAILURE() << "pipe: " << errno;
         return;
      }
      mPid = fork();
      if (mPid == 0) {
         close(commands[1]);
         close(answers[0]);
         Serve(commands[0], answers[1]);
         _exit(0);
      }
      close(commands[0]);
      close(answers[1]);
      mCommands = commands[1];
      mAnswers = answers[0];
   }
   ~LockHolder()
   {
      // The pipes close before the wait. The child leaves Serve at the end of its input, so
      // waiting first would block for ever.
      close(mCommands);
      close(mAnswers);
      int status = 0;
      waitpid(mPid, &status, 0);
   }
   bool Hold(const std::string &path, bool shared)
   {
      return Ask((shared ? "S" : "X") + path);
   }
   bool Release() { return Ask("U"); }

private:
   // Blocks until the child has answered, so when Hold returns true the lock is already taken, and
   // when Release returns true it is gone.
   bool Ask(const std::string &command)
   {
      const std::string line = command + "\n";
      char answer = 0;
      return write(mCommands, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
             read(mAnswers, &answer, 1) == 1 && answer == 'y';
   }
   static void Serve(int in, int out)
   {
      FileIODescriptor fd;
      // Marks the descriptor as not open, so the check after the loop closes only what a command
      // opened.
      FileIO_Invalidate(&fd);
      std::string line;
      char c = 0;
      // Reads byte by byte and acts at each newline, so a command may arrive in pieces. Only one
      // file is held at a time: a second open would overwrite fd, and so a Release has to come
      // between two Holds.
      while (read(in, &c, 1) == 1) {
         if (c != '\n') {
            line.push_back(c);
            continue;
         }
         bool ok;
         if (line == "U") {
            ok = FileIO_Close(&fd) == FILEIO_SUCCESS;
            FileIO_Invalidate(&fd);
         } else {
            // Write access is what makes the lock exclusive; with read access alone it can be
            // shared.
            const uint32_t access = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCKED |
                                    (line[0] == 'X' ? FILEIO_OPEN_ACCESS_WRITE : 0u);
            // The path starts after the command letter.
            ok = FileIO_Open(&fd, line.c_str() + 1, access, FILEIO_ACTION_OPEN) ==
                 FILEIO_SUCCESS;
         }
         const char answer = ok ? 'y' : 'n';
         if (write(out, &answer, 1) != 1) {
            break;
         }
         line.clear();
      }
      if (FileIO_IsValid(&fd)) {
         FileIO_Close(&fd);
      }
   }
   pid_t mPid = -1;
   int mCommands = -1;
   int mAnswers = -1;
};

/*
 * A monotonic clock that sleeps take forward at once, so the lock waits of the test cost no
 * time. Each sleep of the test's thread is kept with the number of "is locked" lines logged
 * before it.
 */
struct VirtualTime {
   std::atomic<uint64_t> skippedNanos{0};
   std::thread::id thread;
   std::mutex lock;
   std::vector<std::pair<uint64_t, size_t>> sleeps; /* microseconds, lines before */
};
VirtualTime gTime;

size_t CountLogged(const std::string &part)
{
   size_t count = 0;
   for (const std::string &line : GzaTest::LoggedLines()) {
      count += line.find(part) != std::string::npos ? 1 : 0;
   }
   return count;
}

int VirtualClock(clockid_t clock, struct timespec *ts)
{
   // Adds the skipped time to the real monotonic clock and leaves the other clocks alone. Real 5.9
   // s plus 0.3 s skipped is 6200000000 ns, which splits into 6 s and 200000000 ns, so tv_nsec
   // stays below one second.
   const int result = Platform_SyscallStandard<PlatformClockGettimeFn>("clock_gettime")(clock, ts);
   if (result == 0 && clock == CLOCK_MONOTONIC) {
      const uint64_t nanos = static_cast<uint64_t>(ts->tv_sec) * 1000000000u +
                             static_cast<uint64_t>(ts->tv_nsec) + gTime.skippedNanos;
      ts->tv_sec = static_cast<time_t>(nanos / 1000000000u);
      ts->tv_nsec = static_cast<long>(nanos % 1000000000u);
   }
   return result;
}

// Returns at once and moves the clock on by the requested time, so code that measures its wait
// sees it as done.
int VirtualSleep(const struct timespec *duration, struct timespec *)
{
   const uint64_t nanos = static_cast<uint64_t>(duration->tv_sec) * 1000000000u +
                          static_cast<uint64_t>(duration->tv_nsec);
   // Sleeps of other threads also advance the clock but are not recorded, since the tests judge
   // only the waits of the thread that writes.
   if (std::this_thread::get_id() == gTime.thread) {
      const size_t lines = CountLogged("Descriptor file is locked");
      std::lock_guard<std::mutex> guard(gTime.lock);
      gTime.sleeps.emplace_back(nanos / 1000, lines);
   }
   gTime.skippedNanos += nanos;
   return 0;
}

class DescriptorLockRetryTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The fork has to come before AIOMgr_Init: a forked child gets only the calling thread, and
      // a lock held by any other would stay locked in it.
      holder = std::make_unique<LockHolder>();
      AIOMgr_Init();
      ObjLib_Init();
      // The retry count is a setting of the whole library; TearDown puts it back so that later
      // tests do not run with this one's value.
      savedRetries = RuveDodLibSettings.lockRetryCount;
      gTime.thread = std::this_thread::get_id();
      gTime.sleeps.clear();
      ASSERT_TRUE(Platform_SyscallReplace("clock_gettime", VirtualClock));
      ASSERT_TRUE(Platform_SyscallReplace("nanosleep", VirtualSleep));
      GzaTest::StartLogRecording();
   }
   void TearDown() override
   {
      GzaTest::StopLogRecording();
      Platform_SyscallRestoreAll();
      RuveDodLibSettings.lockRetryCount = savedRetries;
      ObjLib_Exit();
      AIOMgr_Exit();
      holder.reset();
   }
   /* The DDB that the text reads to. */
   static DDB *DdbOf(const std::string &text)
   {
      // Runs the text through the descriptor parser, so the DDB is built as it would be from a
      // file. The parsed DDB is then taken out and an empty one put in its place for
      // DescriptorFree, which leaves the result to the caller to destroy.
      Descriptor *desc = DescriptorAlloc("/d/x.tvdk");
      DescriptorBufferSource source = {text.data(), text.size(), 0};
      EXPECT_EQ(DescriptorOpenGetLine(DescriptorBufferGetLine, &source, desc, RUVEDOD_OPEN_NOIO,
                                      nullptr, nullptr, nullptr),
                RUVEDOD_SUCCESS);
      DDB *ddb = desc->ddb;
      desc->ddb = DDB_Create();
      DescriptorFree(desc);
      return ddb;
   }
   /* The sleep that followed each "is locked" line. */
   static std::vector<uint64_t> RetrySleeps()
   {
      // A sleep counts when more lines had been logged before it than before the last one counted.
      // Sleeps of (10, 0), (300000, 1), (50, 1), (300000, 2) give 300000 twice: the first has no
      // line before it and the third no new one.
      std::vector<uint64_t> after;
      size_t seen = 0;
      for (const auto &[micros, lines] : gTime.sleeps) {
         if (lines > seen) {
            after.push_back(micros);
            seen = lines;
         }
      }
      return after;
   }

   std::unique_ptr<LockHolder> holder;
   uint32_t savedRetries = 0;
   GzaTest::ScratchDir dir{"gza-descriptor-lock"};
};

const char kHeld[] = "# Disk DescriptorFile\nversion=1\nCID=00000001\nparentCID=ffffffff\n"
                     "createType=\"custom\"\n\n# Extent description\nRW 8 ZERO \n\n"
                     "# The Disk Data Base \n#DDB\n\nddb.adapterType = \"ide\"\n";

TEST_F(DescriptorLockRetryTest, RetriesWhileAnotherProcessHoldsTheLock)
{
   const std::string path = dir.File("l.tvdk");
   const std::string text = std::string(kHeld) + "ddb.uuid = \"new\"\n";
   const RuveDodError locked = RuveDod_MakeErrorFromFileIO(FILEIO_LOCK);
   // Two retries log "1/2" and then "0/2", each followed by a wait of 300000 microseconds. With no
   // retries the write fails at once, with no line and no wait.
   struct Case {
      uint32_t retries;
      size_t lines;
   } cases[] = {{2, 2}, {0, 0}};
   for (const Case &c : cases) {
      Put(path, kHeld);
      // The file is written before the lock is taken, and the exclusive lock also keeps readers
      // out.
      ASSERT_TRUE(holder->Hold(path, false));
      RuveDodLibSettings.lockRetryCount = c.retries;
      // The counts below are per case, so each case starts a recording and a sleep list of its
      // own.
      GzaTest::StartLogRecording();
      gTime.sleeps.clear();
      EXPECT_EQ(Write(path, text, false), locked) << c.retries;
      EXPECT_EQ(CountLogged("Descriptor file is locked"), c.lines);
      if (c.retries == 2) {
         EXPECT_EQ(CountLogged("Descriptor file is locked (retries left 1/2)."), 1u);
         EXPECT_EQ(CountLogged("Descriptor file is locked (retries left 0/2)."), 1u);
      }
      EXPECT_EQ(RetrySleeps(), std::vector<uint64_t>(c.lines, 300000));
      // The final error is reported once, however many retries came before it.
      EXPECT_EQ(CountLogged("Couldn't open descriptor file for writing"), 1u);
      EXPECT_EQ(Read(path), kHeld);
      ASSERT_TRUE(holder->Release());
   }
   /* The lock gone, the same write goes through. */
   EXPECT_EQ(Write(path, text, false), RUVEDOD_SUCCESS);
   EXPECT_EQ(Read(path), text);
}

TEST_F(DescriptorLockRetryTest, ComparingWriteEndsWhenTheFileHoldsItsDdb)
{
   const std::string path = dir.File("c.tvdk");
   const std::string text = std::string(kHeld) + "ddb.uuid = \"new\"\n";
   RuveDodLibSettings.lockRetryCount = 2;
   // With the first DDB the file already holds what it should, so the write ends after one locked
   // line with success, although its text was never stored. The second has ddb.uuid, which the
   // file lacks, so both retries are used up and the lock error comes back.
   struct Case {
      std::string ddbText;
      RuveDodError expected;
      size_t lockedLines;
      size_t upToDate;
   } cases[] = {
      {kHeld, RUVEDOD_SUCCESS, 1, 1},
      {text, RuveDod_MakeErrorFromFileIO(FILEIO_LOCK), 2, 0},
   };
   for (const Case &c : cases) {
      Put(path, kHeld);
      /* Shared: the comparing read may open the file, the write may not. */
      ASSERT_TRUE(holder->Hold(path, true));
      DDB *compare = DdbOf(c.ddbText);
      GzaTest::StartLogRecording();
      EXPECT_EQ(DescriptorWriteFromBuffer(path.c_str(), 0, 0, compare, text.data(), text.size(),
                                          false, false, nullptr),
                c.expected);
      // The write only compares with this DDB; it still belongs to the test afterwards.
      DDB_Destroy(compare);
      EXPECT_EQ(CountLogged("Descriptor file is locked"), c.lockedLines);
      EXPECT_EQ(CountLogged("up-to-date. Skip updating it again"), c.upToDate);
      EXPECT_EQ(CountLogged("Failed to read the descriptor"), 0u);
      // Holds for both cases: neither success through comparison nor failure touches the file.
      EXPECT_EQ(Read(path), kHeld);
      ASSERT_TRUE(holder->Release());
   }
}

class DescriptorWriteBackTest : public ObjLibFixture {
protected:
   void TearDown() override
   {
      ObjLibFixture::TearDown();
      Platform_SyscallRestoreAll();
   }
   GzaTest::ScratchDir dir{"gza-descriptor-write-back"};
};

const char kText[] = "# Disk DescriptorFile\nversion=1\nCID=0000abcd\nparentCID=ffffffff\n"
                     "createType=\"custom\"\n\n# Extent description\nRW 8 ZERO\n";

TEST_F(DescriptorWriteBackTest, ChangedRecordIsWrittenUnderItsOwnLock)
{
   const std::string path = dir.File("w.tvdk");
   // Without an extent pointer the open gives only the record, and first stays null when it is
   // passed to DescriptorWrite; both forms must write.
   for (bool withExtents : {false, true}) {
      Put(path, kText);
      Descriptor *desc = nullptr;
      Extent *first = nullptr;
      ASSERT_EQ(DescriptorOpen(path.c_str(), &desc, RUVEDOD_OPEN_LOCK, nullptr, nullptr,
                               withExtents ? &first : nullptr, nullptr),
                RUVEDOD_SUCCESS);
      EXPECT_EQ(DescriptorWrite(desc, first), RUVEDOD_SUCCESS); /* unchanged: nothing */
      EXPECT_EQ(Read(path), kText);
      DDB_Set(desc->ddb, "adapterType", "%s", "ide");
      // DescriptorWrite goes by this flag, as the call before shows, so the test sets it along
      // with the key.
      desc->changed = 1;
      // The lock taken by the open is still held here and must not stop the descriptor's own
      // write.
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
   // sizeof counts the closing NUL, hence the - 1; the 20 bytes of the line go, newline included.
   noType.erase(noType.find("createType"), sizeof "createType=\"custom\"\n" - 1);
   // In the first case a value with a line break would add a second extent line to the text. In
   // the second the value is fine, but the record has no create type to write.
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
      // The change is still waiting to be written, so a failed write must not clear the flag.
      EXPECT_TRUE(desc->changed);
      EXPECT_EQ(Read(path), c.text);
      EXPECT_NE(access((path + "~").c_str(), F_OK), 0);
      DescriptorFree(desc);
   }
}

/* Written at version 6, a key that the reader refuses would leave a disk that cannot open. */
TEST_F(DescriptorWriteBackTest, SectorSizedRecordWithARefusedKeyIsNotWritten)
{
   const std::string path = dir.File("s.tvdk");
   const std::string text = std::string(kText) + "\nddb.logicalSectorSize = \"4096\"\n";
   // The last name shows that keys below iofilters are refused too, not just the exact name.
   for (const char *refused : {"sidecars", "iofilters", "iofilters.copy"}) {
      Put(path, text);
      Descriptor *desc = nullptr;
      ASSERT_EQ(DescriptorOpen(path.c_str(), &desc, 0, nullptr, nullptr, nullptr, nullptr),
                RUVEDOD_SUCCESS);
      DDB_Set(desc->ddb, refused, "%s", "x");
      desc->changed = 1;
      EXPECT_EQ(DescriptorWrite(desc, nullptr), RUVEDOD_INVAL) << refused;
      DescriptorFree(desc);
      EXPECT_EQ(Read(path), text) << refused;
      // The file must still open after the refusal, which is the point of refusing. The pointer is
      // cleared first because it refers to a freed descriptor.
      desc = nullptr;
      EXPECT_EQ(DescriptorOpen(path.c_str(), &desc, 0, nullptr, nullptr, nullptr, nullptr),
                RUVEDOD_SUCCESS)
         << refused;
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
   // The descriptor owns its path, so the old string is freed and a heap copy takes its place.
   // DescriptorWriteNew creates the file under this name.
   Mem_Free(desc->path);
   desc->path = Mem_StrdupOrPanic(good.c_str());
   ASSERT_EQ(DescriptorWriteNew(desc), RUVEDOD_SUCCESS);
   EXPECT_NE(Read(good).find("RW 8 ZERO"), std::string::npos);
   const std::string bad = dir.File("bad.tvdk");
   Mem_Free(desc->path);
   desc->path = Mem_StrdupOrPanic(bad.c_str());
   // The line break in the value would make an extent line of its own. The text is refused, and no
   // file may be left under the new name.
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
   // Starts as true, so the check after the first refusal shows that the call itself clears it.
   bool created = true;
   // The zeroed parameters name no extents, which is enough to refuse the creation.
   EXPECT_EQ(DescriptorCreate(&param, nullptr, nullptr, nullptr, nullptr, false, &created),
             RUVEDOD_INVAL);
   EXPECT_FALSE(created);
   EXPECT_NE(access(path.c_str(), F_OK), 0);
   param.u.custom.numExtents = 1;
   param.u.custom.extents = &zero;
   /* A create type without a name would write a createType line that does not read back. */
   param.u.custom.descriptorCreateType = RUVEDOD_CREATE_NONE;
   EXPECT_EQ(DescriptorCreate(&param, nullptr, nullptr, nullptr, nullptr, false, &created),
             RUVEDOD_INVAL);
   EXPECT_FALSE(created);
   EXPECT_NE(access(path.c_str(), F_OK), 0);
   param.u.custom.descriptorCreateType = RUVEDOD_CREATE_CUSTOM;
   ASSERT_EQ(DescriptorCreate(&param, nullptr, nullptr, nullptr, nullptr, false, &created),
             RUVEDOD_SUCCESS);
   EXPECT_TRUE(created);
   // The creation form opens with "Descriptor file" in two words, unlike the "DescriptorFile" of
   // kText, so this tells which of the two was written.
   EXPECT_EQ(Read(path).rfind("# Disk Descriptor file", 0), 0u) << Read(path);
   EXPECT_NE(Read(path).find(" 8 ZERO"), std::string::npos) << Read(path);
}

} // namespace
