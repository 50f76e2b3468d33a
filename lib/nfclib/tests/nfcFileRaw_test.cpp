/*
 * The raw file back-end: its FileIO mapping, the open rules and lock retries, sequential and
 * positioned transfers, the slots it does not serve, clones and the allocation answer.
 */
#include "nfclib/nfcFileRaw.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "misc/container/bitvector.h"
#include "nfclib/tests/support/nfcFileBytes.h"
#include "nfclib/tests/support/nfcLogLines.h"
#include "pendrix/captureSink.h"
#include "tools/testsupport/scratch_dir.h"
#include "tools/testsupport/server_process.h"

namespace {

using NfcTest::Destination;
using NfcTest::Done;
using NfcTest::Logged;
using NfcTest::NfcLines;
using NfcTest::ReadAll;
using NfcTest::Source;
using NfcTest::WriteAll;
using Pendrix::Service::ScopedLogCapture;

// The tests reach the back-end through its table, apart from the result mapping and the open
// hooks, which are called by name.
const NfcFileOps &ops = NfcFileRawOps;





/* Open attempts and pauses seen while it lives; the attempt answers what `answers` says. */
class ScriptedOpen {
public:
   // The hooks are plain functions without a context argument, so script and counters live in
   // statics and are reset here. Two scripts alive at once would share them, so one has to end
   // before the next starts.
   explicit ScriptedOpen(std::vector<FileIOResult> answers)
   {
      sAnswers = std::move(answers);
      sAttempts = 0;
      sPauses.clear();
      // Installing returns the hooks that were active before. The destructor puts them back, so
      // later tests open files in the normal way.
      mBefore = NfcFileRaw_SetHooks({Attempt, Pause});
   }
   ~ScriptedOpen() { NfcFileRaw_SetHooks(mBefore); }
   // A copy would restore the old hooks when it dies, while the original still counts on its own.
   ScriptedOpen(const ScriptedOpen &) = delete;
   ScriptedOpen &operator=(const ScriptedOpen &) = delete;

   static int Attempts() { return sAttempts; }
   static const std::vector<uint64_t> &Pauses() { return sPauses; }

private:
   /* Past the scripted answers the real open runs. */
   static FileIOResult Attempt(FileIODescriptor *fd, const char *path, uint32_t access,
                               FileIOAction action)
   {
      // The counter also grows for attempts past the script. With two scripted answers, indexes 0
      // and 1 are answered from the list and index 2 opens the file for real.
      size_t index = static_cast<size_t>(sAttempts++);
      if (index < sAnswers.size()) {
         // The descriptor is left untouched, so a script should hold failures only: a scripted
         // success would hand the back-end a file that was never opened.
         return sAnswers[index];
      }
      return FileIO_Open(fd, path, access, action);
   }
   // The pause is noted and returns at once, so a test of six half-second pauses does not take
   // three seconds.
   static void Pause(uint64_t us) { sPauses.push_back(us); }

   static inline std::vector<FileIOResult> sAnswers;
   static inline int sAttempts = 0;
   static inline std::vector<uint64_t> sPauses;
   NfcFileRawHooks mBefore{};
};

TEST(NfcFileRawTest, FileIOResultsMapToNfcCodes)
{
   // An existing file is NFC_WOULD_OVERWRITE here, where the object back-end says NFC_PATH_EXISTS.
   // A cancelled result has no code of its own and becomes the general file error, as does a
   // number outside the list, 0x1234.
   struct {
      FileIOResult result;
      NfcErrorCode code;
   } cases[] = {
      {FILEIO_SUCCESS, NFC_SUCCESS},         {FILEIO_CANCELLED, NFC_FILE_ERROR},
      {FILEIO_GENERIC, NFC_FILE_ERROR},      {FILEIO_EXISTS, NFC_WOULD_OVERWRITE},
      {FILEIO_LOCK, NFC_FILE_LOCKED},        {FILEIO_EOF, NFC_FILE_ERROR},
      {FILEIO_NOTFOUND, NFC_FILE_MISSING},   {FILEIO_NOPERM, NFC_NO_PERMISSION},
      {FILEIO_NAMELONG, NFC_INVALID_ARGUMENT}, {FILEIO_FBIG, NFC_FILE_ERROR},
      {FILEIO_NOSPC, NFC_NO_DISKSPACE},      {FILEIO_DQUOT, NFC_NO_DISKSPACE},
      {static_cast<FileIOResult>(0x1234), NFC_FILE_ERROR},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.result);
      EXPECT_EQ(NfcFileRaw_MapResult(c.result), c.code);
   }
}

TEST(NfcFileRawTest, AnActionAboveFourIsRefusedWithoutTouchingTheFile)
{
   GzaTest::ScratchDir dir;
   std::string path = dir.File("never");
   // With an empty script an attempt would reach the real open and still be counted, so a count of
   // zero shows that the refusal came first.
   ScriptedOpen script({});
   // Action 5, one above the highest accepted, in the high half, and read and write access in the
   // low half.
   uint64_t flags = (uint64_t{5} << 32) | 0x3;
   NfcFileOpenParams params = Destination();
   params.openFlags = &flags;
   void *handle = nullptr;
   char *created = nullptr;
   EXPECT_EQ(ops.Open(path.c_str(), 0, nullptr, &handle, &params, &created, nullptr),
             NFC_INVALID_ARGUMENT);
   EXPECT_EQ(script.Attempts(), 0);
   EXPECT_EQ(handle, nullptr);
   EXPECT_EQ(created, nullptr);
   EXPECT_FALSE(std::ifstream(path).good());
}

TEST(NfcFileRawTest, DestinationsOverAnExistingFileNeedTheOverwriteFlag)
{
   GzaTest::ScratchDir dir;
   std::string path = dir.File("dst");
   WriteAll(path, "old contents");
   void *handle = nullptr;
   char *created = nullptr;
   uint64_t detail = 0;
   NfcFileOpenParams keep = Destination();
   // The conversion flags do not allow overwriting, so the open fails before the old contents are
   // touched, and no created path is handed out.
   EXPECT_EQ(ops.Open(path.c_str(), 0, nullptr, &handle, &keep, &created, &detail),
             NFC_WOULD_OVERWRITE);
   EXPECT_EQ(detail, NfcFile_PackFileIOError(FILEIO_EXISTS));
   EXPECT_EQ(created, nullptr);
   EXPECT_EQ(ReadAll(path), "old contents");

   NfcFileOpenParams replace = Destination(NFC_CONV_OVERWRITE, 4096);
   ASSERT_EQ(ops.Open(path.c_str(), 0, nullptr, &handle, &replace, &created, &detail),
             NFC_SUCCESS);
   EXPECT_EQ(detail, 0u);
   ASSERT_NE(created, nullptr);
   EXPECT_STREQ(created, path.c_str());
   // The path is the caller's own allocation, and it is given only after a successful open.
   Mem_Free(created);
   NfcFileInfo info{};
   EXPECT_EQ(ops.GetFileInfo(handle, &info), NFC_SUCCESS);
   EXPECT_EQ(info.u.size, 4096u); /* a destination's size is what it will be */
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);
   // The old contents are gone, and the announced 4096 bytes did not extend the file: that size
   // serves the bookkeeping and is not written to disk.
   EXPECT_EQ(ReadAll(path), "");
}

/* An open of a locked file: NFC_FILE_LOCKED with its detail after six attempts and six pauses. */
void
ExpectLockedAfterSixAttempts(const std::string &path, NfcFileOpenParams params,
                             const ScriptedOpen &script)
{
   // The handle starts null and must stay so, since a failed open gives the caller nothing to
   // close.
   void *handle = nullptr;
   uint64_t detail = 0;
   EXPECT_EQ(ops.Open(path.c_str(), 0, nullptr, &handle, &params, nullptr, &detail),
             NFC_FILE_LOCKED);
   EXPECT_EQ(script.Attempts(), 6);
   // Round brackets make six elements of 500000 microseconds; braces would make a list of the two
   // numbers. Six entries for six attempts mean that the last failure is followed by a pause as
   // well.
   EXPECT_EQ(script.Pauses(), std::vector<uint64_t>(6, 500000));
   EXPECT_EQ(detail, NfcFile_PackFileIOError(FILEIO_LOCK));
   EXPECT_EQ(handle, nullptr);
}

TEST(NfcFileRawTest, ALockedFileIsTriedSixTimesWithAPauseAfterEach)
{
   GzaTest::ScratchDir dir;
   std::string path = dir.File("locked");
   WriteAll(path, "data");
   ScopedLogCapture capture;
   NfcLines lines(NFC_LOG_INFO);
   // The script covers exactly the permitted attempts. A seventh would reach the real open, find
   // an ordinary file and succeed, so an extra retry could not go unnoticed.
   ScriptedOpen script(std::vector<FileIOResult>(6, FILEIO_LOCK));
   ExpectLockedAfterSixAttempts(path, Source(), script);
   // The logged number counts down the tries left, the current one included: 6 on the first
   // failure and 1 on the last.
   for (int left = 6; left >= 1; left--) {
      EXPECT_TRUE(Logged(capture, "NfcFileRawOpen: File is locked retrying. numOfRetries:" +
                                     std::to_string(left) + " at lib/nfclib/nfcFileRaw"));
   }
   EXPECT_TRUE(Logged(capture, "NfcFileRawOpen: Failed to open path '" + path + "'"));
}

/* The same with a real holder: another process keeps the file's FileIO lock. */
TEST(NfcFileRawTest, AFileLockedByAnotherProcessIsFileLockedAfterSixAttempts)
{
   GzaTest::ScratchDir dir;
   std::string path = dir.File("held");
   WriteAll(path, "data");
   // The descriptor is not closed on purpose: the lock is held through it for as long as the child
   // runs.
   GzaTest::HoldingChild holder([&] {
      FileIODescriptor fd;
      FileIO_Invalidate(&fd);
      return FileIO_Open(&fd, path.c_str(),
                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_LOCKED,
                         FILEIO_ACTION_OPEN) == FILEIO_SUCCESS;
   });
   // Without a holder the open below would succeed, so the test stops here if the child did not
   // get its lock.
   ASSERT_TRUE(holder.Holding());
   ScopedLogCapture capture;
   ScriptedOpen script({}); /* every attempt is the real open; the pauses are only counted */
   NfcFileOpenParams params = Source();
   params.convFlags = NFC_CONV_LOCK_SOURCE; /* the source is opened with the lock bit */
   ExpectLockedAfterSixAttempts(path, params, script);
}

TEST(NfcFileRawTest, ALockReleasedBetweenAttemptsOpensAndAnotherFailureEndsAtOnce)
{
   GzaTest::ScratchDir dir;
   std::string path = dir.File("src");
   WriteAll(path, "0123456789");
   NfcFileOpenParams params = Source();
   void *handle = nullptr;
   {
      // Two scripted lock failures and then the real open make three attempts. A pause follows a
      // failure by lock and not the success, hence two. The block ends the script before the next
      // one starts.
      ScriptedOpen script({FILEIO_LOCK, FILEIO_LOCK});
      ASSERT_EQ(ops.Open(path.c_str(), 0, nullptr, &handle, &params, nullptr, nullptr),
                NFC_SUCCESS);
      EXPECT_EQ(script.Attempts(), 3);
      EXPECT_EQ(script.Pauses().size(), 2u);
   }
   uint64_t size = 0;
   uint64_t second = 0;
   // The handle from the third attempt is a working one, with both sizes taken from the ten-byte
   // file.
   EXPECT_EQ(ops.Stat(handle, &size, &second, nullptr), NFC_SUCCESS);
   EXPECT_EQ(size, 10u);
   EXPECT_EQ(second, 10u);
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);

   // Only a lock is worth waiting for. The second answer is another failure, so it ends the open
   // at once and adds no pause.
   ScriptedOpen script({FILEIO_LOCK, FILEIO_NOPERM});
   EXPECT_EQ(ops.Open(path.c_str(), 0, nullptr, &handle, &params, nullptr, nullptr),
             NFC_NO_PERMISSION);
   EXPECT_EQ(script.Attempts(), 2);
   EXPECT_EQ(script.Pauses().size(), 1u);
}

TEST(NfcFileRawTest, AMissingSourceIsFileMissing)
{
   GzaTest::ScratchDir dir;
   NfcFileOpenParams params = Source();
   void *handle = nullptr;
   uint64_t detail = 0;
   EXPECT_EQ(ops.Open(dir.File("absent").c_str(), 0, nullptr, &handle, &params, nullptr,
                      &detail),
             NFC_FILE_MISSING);
   // The FileIO result is taken back out of the packed detail, so the caller can still learn the
   // precise cause.
   EXPECT_EQ(Nfc_ErrToRuveDodErr(detail), uint64_t{FILEIO_NOTFOUND});
}

TEST(NfcFileRawTest, SequentialReadsStopAtTheEndAndCountProgress)
{
   GzaTest::ScratchDir dir;
   std::string path = dir.File("src");
   // With 200 bytes the percentages are easy to follow: 60 read are 30 percent, and 160 are 80.
   std::string bytes(200, 'x');
   WriteAll(path, bytes);
   NfcFileOpenParams params = Source();
   void *handle = nullptr;
   ASSERT_EQ(ops.Open(path.c_str(), 0, nullptr, &handle, &params, nullptr, nullptr),
             NFC_SUCCESS);
   std::vector<char> buffer(100);
   EXPECT_EQ(ops.GetProgress(handle), 0u);
   EXPECT_EQ(ops.Read(handle, buffer.data(), 60), 60);
   EXPECT_EQ(ops.Read(handle, buffer.data(), 100), 100);
   EXPECT_EQ(ops.GetProgress(handle), 80u);
   /* 40 bytes before the end. */
   EXPECT_EQ(ops.Read(handle, buffer.data(), 100), 40);
   // A further read at the end gives 0 and not -1, so a loop that reads until nothing comes ends
   // normally.
   EXPECT_EQ(ops.Read(handle, buffer.data(), 100), 0);
   EXPECT_EQ(ops.GetProgress(handle), 80u); /* the short read is not counted */
   // The short read leaves an end-of-file result on the handle, although its return value was a
   // plain count. After a sequential read the return value tells whether it failed, not this
   // stored code.
   EXPECT_EQ(ops.GetLastNfcError(handle), NFC_FILE_ERROR);
   int64_t last = -1;
   EXPECT_STRNE(ops.GetErrorText(handle, &last), "");
   EXPECT_EQ(last, int64_t{FILEIO_EOF});
   // The handle itself serves as the native one, unlike the object back-end, which gives out its
   // library's number.
   EXPECT_EQ(ops.GetNativeHandle(handle), handle);
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);
}

TEST(NfcFileRawTest, PositionedTransfersCallTheirCallbackOnceBeforeReturning)
{
   GzaTest::ScratchDir dir;
   std::string path = dir.File("dst");
   NfcFileOpenParams params = Destination();
   void *handle = nullptr;
   ASSERT_EQ(ops.Open(path.c_str(), 0, nullptr, &handle, &params, nullptr, nullptr),
             NFC_SUCCESS);
   Done wrote;
   // The callback has run by the time the call returns, and the answer is NFC_SUCCESS, not
   // NFC_ASYNC. The result thus comes by two routes, and a caller should act on one of them.
   EXPECT_EQ(ops.Pwrite(handle, "abcdef", 6, 10, Done::Record, &wrote), NFC_SUCCESS);
   EXPECT_EQ(wrote.calls, 1);
   EXPECT_EQ(wrote.code, uint32_t{NFC_SUCCESS});
   EXPECT_EQ(wrote.detail, 0u);
   // Offsets 0 and 1 are filled after 10 to 15, which leaves a gap of eight bytes that were not
   // written. Positioned writes need no order.
   EXPECT_EQ(ops.Pwrite(handle, "xy", 2, 0, nullptr, nullptr), NFC_SUCCESS);

   char back[6] = {};
   Done read;
   EXPECT_EQ(ops.Pread(handle, back, 6, 10, Done::Record, &read), NFC_SUCCESS);
   EXPECT_EQ(read.calls, 1);
   EXPECT_EQ(std::string(back, 6), "abcdef");
   /* Beyond the end: a failure, answered once through the callback and once returned. */
   Done past;
   // The file is 16 bytes long at this point, so offset 100 has nothing to read.
   NfcErrorCode err = ops.Pread(handle, back, 6, 100, Done::Record, &past);
   EXPECT_NE(err, NFC_SUCCESS);
   EXPECT_EQ(past.calls, 1);
   EXPECT_EQ(past.code, uint32_t{err});
   // The low byte marks the detail as belonging to the file family, whatever code the result was
   // mapped to.
   EXPECT_EQ(past.detail & 0xFFu, uint64_t{NFC_FILE_ERROR});
   EXPECT_EQ(ops.Sync(handle, nullptr), NFC_SUCCESS);
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);
   // Two bytes, a gap that reads as eight zeros, and six bytes add up to 16.
   EXPECT_EQ(ReadAll(path), std::string("xy", 2) + std::string(8, '\0') + "abcdef");

   /* A read-only file refuses the write, through the callback too. */
   NfcFileOpenParams source = Source();
   ASSERT_EQ(ops.Open(path.c_str(), 0, nullptr, &handle, &source, nullptr, nullptr),
             NFC_SUCCESS);
   Done refused;
   // The file was opened for reading, so the operating system refuses the write. The exact code is
   // left open, but the callback and the return value must agree on it.
   err = ops.Pwrite(handle, "z", 1, 0, Done::Record, &refused);
   EXPECT_NE(err, NFC_SUCCESS);
   EXPECT_EQ(refused.calls, 1);
   EXPECT_EQ(refused.code, uint32_t{err});
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);
}

TEST(NfcFileRawTest, AWriteToAFullDeviceIsNoDiskSpaceWithItsFileIOResult)
{
   ScopedLogCapture capture;
   NfcLines lines;
   // The high half is zero, which is the plain open action. Without these flags a destination is
   // created new, and that would fail on a device that already exists.
   uint64_t flags = uint64_t{FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE};
   NfcFileOpenParams params = Destination();
   params.openFlags = &flags;
   void *handle = nullptr;
   // On Linux this device accepts an open but fails writes for lack of space, which gives a full
   // disk without filling one.
   ASSERT_EQ(ops.Open("/dev/full", 0, nullptr, &handle, &params, nullptr, nullptr),
             NFC_SUCCESS);
   Done done;
   std::vector<char> data(4096, 'f');
   EXPECT_EQ(ops.Pwrite(handle, data.data(), 4096, 0, Done::Record, &done), NFC_NO_DISKSPACE);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.code, uint32_t{NFC_NO_DISKSPACE});
   EXPECT_EQ(done.detail & 0xFFu, uint64_t{NFC_FILE_ERROR});
   // Code and detail say different things: the code is the mapped NFC_NO_DISKSPACE, while the
   // detail is marked as a file error and keeps the FileIO result above that mark.
   EXPECT_EQ(Nfc_ErrToRuveDodErr(done.detail), uint64_t{FILEIO_NOSPC});
   EXPECT_EQ(ops.GetLastNfcError(handle), NFC_NO_DISKSPACE);
   EXPECT_TRUE(Logged(capture, "NfcFileRawPwrite: Failed to write 4096 bytes at offset 0 from "
                               "file '/dev/full'"));
   // The sequential write has no room for a code in its answer, so the same condition shows as -1.
   EXPECT_EQ(ops.Write(handle, data.data(), 4096, nullptr, nullptr), -1);
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);
}

TEST(NfcFileRawTest, SlotsItDoesNotServe)
{
   ScopedLogCapture capture;
   NfcLines lines(NFC_LOG_WARNING);
   // Its address serves as a handle that is not null. That works only for slots that do not look
   // into the handle, so it must not be passed to a transfer or a close.
   int dummy = 0;
   EXPECT_EQ(ops.CreateSnapshot(&dummy, "s", nullptr), NFC_NOT_SUPPORTED);
   EXPECT_EQ(ops.RevertSnapshot(&dummy, "s", nullptr), NFC_NOT_SUPPORTED);
   EXPECT_EQ(ops.DeleteSnapshot(&dummy, "s", nullptr), NFC_NOT_SUPPORTED);
   uint64_t numBits = 0;
   BitVector *bits = nullptr;
   EXPECT_EQ(ops.GetAllocatedSectorChunksInRange(&dummy, 0, 0, 512, 0, 0, 0, &numBits, &bits,
                                                 nullptr),
             NFC_NOT_SUPPORTED);
   EXPECT_EQ(bits, nullptr);
   EXPECT_TRUE(Logged(capture, "NfcFileRawCreateSnapshot: Snapshot is not supported"));
   EXPECT_TRUE(Logged(capture, "NfcFileRawRevertSnapshot: Snapshot revert not supported"));
   EXPECT_TRUE(Logged(capture, "NfcFileRawDeleteSnapshot: Snapshot delete not supported"));
   EXPECT_TRUE(Logged(capture, "NfcFileRawGetAllocatedSectorChunksInRange: Get allocated "
                               "chunks not supported"));
   // The slot refuses before it needs a path, so empty parameters are enough.
   NfcFileCreateParams create{};
   EXPECT_EQ(ops.Create(&create, nullptr), NFC_NOT_SUPPORTED);
   EXPECT_EQ(ops.DBSet(&dummy, "k", "v", nullptr), NFC_NOT_SUPPORTED);
   char *value = nullptr;
   EXPECT_EQ(ops.DBGet(&dummy, "k", &value, nullptr), NFC_NOT_SUPPORTED);
   char **keys = nullptr;
   EXPECT_EQ(ops.DBEnum(&dummy, &keys), NFC_NOT_SUPPORTED);
   // These two succeed as steps with nothing to do, so shared code can call them for a raw file
   // without a special case.
   EXPECT_EQ(ops.FinalizeCopiedChild(&dummy, nullptr, nullptr, nullptr), NFC_SUCCESS);
   EXPECT_EQ(ops.PrepareForBindingChange("p", 0, nullptr, nullptr), NFC_SUCCESS);

   /* Null handles answer without a crash. */
   EXPECT_STREQ(ops.GetErrorText(nullptr, nullptr), "File not open");
   EXPECT_EQ(ops.Close(nullptr, nullptr), NFC_SUCCESS);
   // Closing nothing is fine, but syncing nothing is an error: a caller that asks for its data to
   // reach the disk must learn that it did not.
   EXPECT_EQ(ops.Sync(nullptr, nullptr), NFC_INVALID_ARGUMENT);
   EXPECT_TRUE(Logged(capture, "NfcFileRawSync: File sync failed because handle was invalid."));
   // Without a handle the progress counts as complete.
   EXPECT_EQ(ops.GetProgress(nullptr), 100u);
   EXPECT_EQ(ops.Read(nullptr, &dummy, 1), -1);
   EXPECT_STREQ(ops.ErrorCodeText(FILEIO_NOSPC), FileIO_MsgError(FILEIO_NOSPC));
}

TEST(NfcFileRawTest, DeleteRemovesAFileAndReportsAMissingOne)
{
   GzaTest::ScratchDir dir;
   std::string path = dir.File("gone");
   WriteAll(path, "x");
   EXPECT_EQ(ops.Delete(path.c_str(), nullptr), NFC_SUCCESS);
   EXPECT_FALSE(std::ifstream(path).good());
   ScopedLogCapture capture;
   NfcLines lines;
   // A missing file is reported as the general file error, not as NFC_FILE_MISSING, so callers
   // cannot tell the cause from this code. The object back-end does make that difference.
   EXPECT_EQ(ops.Delete(path.c_str(), nullptr), NFC_FILE_ERROR);
   EXPECT_TRUE(Logged(capture, "NfcFileRawDelete: Failed to delete binary file '" + path + "'"));
}

TEST(NfcFileRawTest, AllocatedChunksCoverTheTailAndEveryBitIsSet)
{
   // The number of bits is the length divided by the chunk, rounded up: 513 over 512 gives 2, and
   // 10 over 4 gives 3. A length of zero still yields a map, one without bits. Chunks as small as
   // 4 are accepted.
   struct {
      uint64_t length;
      uint64_t chunk;
      uint64_t bits;
   } cases[] = {{0, 512, 0}, {512, 512, 1}, {513, 512, 2}, {10, 4, 3}, {8, 4, 2}, {3, 4, 1}};
   int dummy = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.length);
      BitVector *bits = nullptr;
      // The answer comes from the length and chunk alone, without looking at the file, which is
      // why the dummy handle will do here.
      ASSERT_EQ(ops.DiffAllocatedChunks(&dummy, nullptr, 0, c.length, c.chunk, &bits, nullptr),
                NFC_SUCCESS);
      ASSERT_NE(bits, nullptr);
      EXPECT_EQ(bits->numBits, c.bits);
      // As many bits set as there are bits: a raw file reports its whole range as allocated.
      EXPECT_EQ(BitVector_PopCount(bits), c.bits);
      // The map is a single allocation that passes to the caller.
      Mem_Free(bits);
   }
   ScopedLogCapture capture;
   NfcLines lines;
   BitVector *bits = nullptr;
   EXPECT_EQ(ops.DiffAllocatedChunks(&dummy, "parent", 0, 10, 4, &bits, nullptr),
             NFC_INVALID_ARGUMENT);
   EXPECT_TRUE(Logged(capture,
                      "NfcFileRawDiffAllocatedChunks: Non-null parent path not supported"));
   // A chunk of zero cannot divide the range, so it is refused, and no map is handed out.
   EXPECT_EQ(ops.DiffAllocatedChunks(&dummy, nullptr, 0, 10, 0, &bits, nullptr),
             NFC_INVALID_ARGUMENT);
   EXPECT_EQ(bits, nullptr);
}

struct Progress {
   std::vector<int> seen;
   // The default is never reached in practice, so a clone runs to its end unless a test lowers it.
   size_t stopAfter = SIZE_MAX;
};

bool
Report(void *clientData, int percent)
{
   auto *progress = static_cast<Progress *>(clientData);
   progress->seen.push_back(percent);
   // The percentage is stored before the check, so with stopAfter at 1 the first call is recorded
   // and already answers false.
   return progress->seen.size() < progress->stopAfter;
}

TEST(NfcFileRawTest, CloneCopiesEveryByteWithRisingProgress)
{
   GzaTest::ScratchDir dir;
   std::string src = dir.File("src");
   std::string dst = dir.File("dst");
   // 10 MiB are 40 blocks of 256 KiB, the number of progress calls expected below.
   std::string bytes(10 * 1024 * 1024, '\0');
   std::mt19937_64 random(7);
   for (char &b : bytes) {
      b = static_cast<char>(random());
   }
   WriteAll(src, bytes);
   NfcFileOpenParams params = Source();
   void *handle = nullptr;
   ASSERT_EQ(ops.Open(src.c_str(), 0, nullptr, &handle, &params, nullptr, nullptr),
             NFC_SUCCESS);
   NfcFileOpenParams destination = Destination();
   Progress progress;
   uint64_t detail = 1;
   ASSERT_EQ(ops.Clone(handle, dst.c_str(), &destination, Report, &progress, &detail),
             NFC_SUCCESS);
   EXPECT_EQ(detail, 0u);
   // Comparing inside EXPECT_TRUE keeps a failure from printing both 10 MiB strings.
   EXPECT_TRUE(ReadAll(dst) == bytes);
   ASSERT_EQ(progress.seen.size(), 40u); /* one per 256 KiB block */
   for (size_t i = 1; i < progress.seen.size(); i++) {
      // Percentages are whole numbers, so the check allows equal neighbours and rules out only a
      // step back.
      EXPECT_GE(progress.seen[i], progress.seen[i - 1]);
   }
   EXPECT_EQ(progress.seen.back(), 100);

   /* An existing destination without the overwrite flag is not touched. */
   EXPECT_EQ(ops.Clone(handle, dst.c_str(), &destination, Report, &progress, &detail),
             NFC_WOULD_OVERWRITE);
   // The refusal comes from opening the destination, and its FileIO result is passed on in the
   // clone's detail.
   EXPECT_EQ(Nfc_ErrToRuveDodErr(detail), uint64_t{FILEIO_EXISTS});
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);
}

TEST(NfcFileRawTest, ACancelledOrFailingCloneEndsAndClosesItsDestination)
{
   GzaTest::ScratchDir dir;
   std::string src = dir.File("src");
   // Three blocks leave two uncopied when the first progress call says stop.
   WriteAll(src, std::string(0x40000 * 3, 'c'));
   NfcFileOpenParams params = Source();
   void *handle = nullptr;
   ASSERT_EQ(ops.Open(src.c_str(), 0, nullptr, &handle, &params, nullptr, nullptr),
             NFC_SUCCESS);
   Progress progress;
   progress.stopAfter = 1;
   NfcFileOpenParams destination = Destination();
   std::string dst = dir.File("dst");
   EXPECT_EQ(ops.Clone(handle, dst.c_str(), &destination, Report, &progress, nullptr),
             NFC_CANCELLED);
   EXPECT_EQ(progress.seen.size(), 1u);
   // Progress is reported after a block is written, so exactly one block of 0x40000 bytes is
   // there. The partial file stays on disk, and removing it is up to the caller.
   EXPECT_EQ(ReadAll(dst).size(), 0x40000u);

   /* A full device: the write fails and the detail is the destination's result. */
   ScopedLogCapture capture;
   NfcLines lines;
   // Action 0 again, since the device exists and cannot be created new.
   uint64_t flags = uint64_t{FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE};
   NfcFileOpenParams full = Destination();
   full.openFlags = &flags;
   uint64_t detail = 0;
   // A clone gives the general file error even for a full disk, where a positioned write gives
   // NFC_NO_DISKSPACE. The cause has to be read from the detail.
   EXPECT_EQ(ops.Clone(handle, "/dev/full", &full, nullptr, nullptr, &detail), NFC_FILE_ERROR);
   EXPECT_EQ(Nfc_ErrToRuveDodErr(detail), uint64_t{FILEIO_NOSPC});
   // The -1 in the message is the answer of the failed write and not a count of bytes.
   EXPECT_TRUE(Logged(capture, "NfcFileRawClone: Failed after writing -1 bytes of total "));
   // Neither the cancelled nor the failed clone closes the source, which stays with the caller.
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);
}

} // namespace
