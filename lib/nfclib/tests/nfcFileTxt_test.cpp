/*
 * The text file back-end: line ends read and written, sizes by stream position, clones with and
 * without Windows line ends, a flush that fails, and the slots it does not serve.
 */
#include "nfclib/nfcFileTxt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "misc/container/bitvector.h"
#include "nfclib/tests/support/nfcFileBytes.h"
#include "nfclib/tests/support/nfcLogLines.h"
#include "pendrix/captureSink.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using NfcTest::Destination;
using NfcTest::Logged;
using NfcTest::NfcLines;
using NfcTest::ReadAll;
using NfcTest::Source;
using NfcTest::WriteAll;
using Pendrix::Service::ScopedLogCapture;

// The slots are called through the operation table, the way a user of the back-end reaches them,
// so a slot wired to the wrong function shows up here too.
const NfcFileOps &ops = NfcFileTxtOps;



/* What bytes.replace gives. */
std::string
Replace(std::string text, const std::string &from, const std::string &to)
{
   // The search resumes behind the inserted text. With "\n" to "\r\n" the LF just put in would
   // otherwise be found again and the loop would not end. An empty from is not allowed for the
   // same reason: it matches at each position and the text grows forever.
   for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
      at += to.size();
   }
   return text;
}



/* Every line a source of these bytes yields through Read, in order. */
std::vector<std::string>
Lines(const std::string &bytes)
{
   GzaTest::ScratchDir dir;
   std::string path = dir.File("src");
   WriteAll(path, bytes);
   NfcFileOpenParams params = Source();
   void *handle = nullptr;
   // EXPECT and not ASSERT, because a gtest ASSERT can return only from a void function and this
   // one yields a vector.
   EXPECT_EQ(ops.Open(path.c_str(), 0, nullptr, &handle, &params, nullptr, nullptr),
             NFC_SUCCESS);
   std::vector<std::string> lines;
   // The sources given here have lines far below 64 bytes. A line that did not fit would make Read
   // return -1 and end the loop below.
   std::vector<char> buffer(64);
   // Both 0 (end of file) and -1 (failure) stop the loop, so a failed read shows up as lines
   // missing from the result. The length of a line comes from the return value and includes its
   // LF.
   for (int64_t got; (got = ops.Read(handle, buffer.data(), buffer.size())) > 0;) {
      lines.emplace_back(buffer.data(), static_cast<size_t>(got));
   }
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);
   return lines;
}

TEST(NfcFileTxtTest, EveryLineEndReadsAsOneLF)
{
   using L = std::vector<std::string>;
   // A last line without an end still gets an LF, as in "a\rb" and "last", while an end at the
   // very end of the file starts no further line, so "a\r" is one line. In "a\n\r\nb" the LF
   // closes "a" and the CR LF closes an empty line. An empty source yields no line at all, not an
   // empty one.
   struct {
      const char *bytes;
      L lines;
   } cases[] = {
      {"a\nb\n", L{"a\n", "b\n"}},
      {"a\rb", L{"a\n", "b\n"}},
      {"a\r\nb\r\n", L{"a\n", "b\n"}}, /* CR LF is one end, not two */
      {"a\r\rb", L{"a\n", "\n", "b\n"}},
      {"a\n\r\nb", L{"a\n", "\n", "b\n"}},
      {"last", L{"last\n"}},
      {"a\r", L{"a\n"}},
      {"", L{}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.bytes);
      EXPECT_EQ(Lines(c.bytes), c.lines);
   }
}

TEST(NfcFileTxtTest, ReadsTrackStatusProgressAndTooLongLines)
{
   GzaTest::ScratchDir dir;
   std::string path = dir.File("src");
   WriteAll(path, "abcdefgh\nxy\n");
   NfcFileOpenParams params = Source();
   params.sizeOnCreate = 999; /* a source measures its own size */
   void *handle = nullptr;
   ASSERT_EQ(ops.Open(path.c_str(), 0, nullptr, &handle, &params, nullptr, nullptr),
             NFC_SUCCESS);
   NfcFileInfo info{};
   EXPECT_EQ(ops.GetFileInfo(handle, &info), NFC_SUCCESS);
   // "abcdefgh\n" is 9 bytes and "xy\n" is 3, so 12, and not the 999 from the request.
   EXPECT_EQ(info.u.size, 12u);
   EXPECT_EQ(ops.GetProgress(handle), 0u);

   ScopedLogCapture capture;
   NfcLines lines;
   char buffer[16];
   /* 8 bytes with 9 bytes of room: a line of size - 1 bytes does not fit. */
   EXPECT_EQ(ops.Read(handle, buffer, 9), -1);
   EXPECT_TRUE(Logged(capture, "NfcFileTxtRead: line too long (not a text file?)!"));
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);

   // Opened afresh so that the next read starts at the first byte, however much the refused read
   // consumed.
   ASSERT_EQ(ops.Open(path.c_str(), 0, nullptr, &handle, &params, nullptr, nullptr),
             NFC_SUCCESS);
   // Ten is the smallest size that takes this line: 8 bytes of text, the LF and one byte to spare.
   // The result, 9, counts the LF.
   EXPECT_EQ(ops.Read(handle, buffer, 10), 9);
   EXPECT_EQ(std::string(buffer, 9), "abcdefgh\n");
   // Starts at -1 so that a slot which forgot to store the status would be noticed.
   int64_t status = -1;
   EXPECT_STREQ(ops.GetErrorText(handle, &status), "Success");
   EXPECT_EQ(status, int64_t{NFC_FILE_TXT_LINE});
   // 8 * 100 / 12 is 66.7, cut to 66. Progress counts the text without its line end; with the LF
   // it would be 9 of 12, or 75.
   EXPECT_EQ(ops.GetProgress(handle), 66u); /* 8 of 12 */
   uint64_t size = 0;
   uint64_t second = 0;
   EXPECT_EQ(ops.Stat(handle, &size, &second, nullptr), NFC_SUCCESS);
   EXPECT_EQ(size, 12u);
   EXPECT_EQ(second, 12u);
   /* Stat puts the position back. */
   EXPECT_EQ(ops.Read(handle, buffer, 16), 3);
   EXPECT_EQ(std::string(buffer, 3), "xy\n");
   // The end of the file is 0 and has its own status text, so a caller can tell it from the -1 of
   // a failed read.
   EXPECT_EQ(ops.Read(handle, buffer, 16), 0);
   EXPECT_STREQ(ops.GetErrorText(handle, &status), "End of file");
   // This slot gives the same general error even though nothing but the end of the file was met;
   // the finer answer is the status from GetErrorText.
   EXPECT_EQ(ops.GetLastNfcError(handle), NFC_FILE_ERROR);
   EXPECT_NE(ops.GetNativeHandle(handle), nullptr);
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);
   EXPECT_STREQ(ops.ErrorCodeText(NFC_FILE_TXT_ERROR), "Generic file IO error");
}

TEST(NfcFileTxtTest, WritesEndEachLineAsChosen)
{
   struct {
      uint32_t convFlags;
      // The same four writes produce both texts; just the stored line ends differ. Three lines are
      // stored, since the write of length 0 adds none.
      const char *stored;
   } cases[] = {{0, "a\n\nbc\n"}, {NFC_CONV_WINDOWS_EOL, "a\r\n\r\nbc\r\n"}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.convFlags);
      GzaTest::ScratchDir dir;
      std::string path = dir.File("dst");
      NfcFileOpenParams params = Destination(c.convFlags);
      void *handle = nullptr;
      char *created = nullptr;
      ASSERT_EQ(ops.Open(path.c_str(), 0, nullptr, &handle, &params, &created, nullptr),
                NFC_SUCCESS);
      ASSERT_NE(created, nullptr);
      EXPECT_STREQ(created, path.c_str());
      // The path handed back through created belongs to the caller, who releases it with Mem_Free.
      Mem_Free(created);
      // The result counts the bytes taken from the buffer, not those stored: with Windows line
      // ends this call returns 2 although "a\r\n" puts 3 bytes in the file. The last byte of a
      // write stands for the line end and is replaced by the chosen one, which is why the X
      // further down does not reach the file.
      EXPECT_EQ(ops.Write(handle, "a\n", 2, nullptr, nullptr), 2);
      EXPECT_EQ(ops.Write(handle, "", 0, nullptr, nullptr), 0);   /* nothing */
      EXPECT_EQ(ops.Write(handle, "\n", 1, nullptr, nullptr), 1);  /* an empty line */
      EXPECT_EQ(ops.Write(handle, "bcX", 3, nullptr, nullptr), 3); /* its last byte is its end */
      EXPECT_EQ(ops.Sync(handle, nullptr), NFC_SUCCESS);
      EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);
      // Read back after Close, when nothing is left in the stream's buffer.
      EXPECT_EQ(ReadAll(path), c.stored);
   }
}

TEST(NfcFileTxtTest, AFailedFlushIsAFileError)
{
   ScopedLogCapture capture;
   NfcLines lines;
   NfcFileOpenParams params = Destination();
   void *handle = nullptr;
   // On Linux this device can be opened for writing, but data that reaches it fails with "no space
   // left". Five bytes stay in the stream's buffer, so Write still succeeds and the failure comes
   // out at the flush. A caller that needs to know its data arrived must therefore look at the
   // result of Sync.
   ASSERT_EQ(ops.Open("/dev/full", 0, nullptr, &handle, &params, nullptr, nullptr),
             NFC_SUCCESS);
   EXPECT_EQ(ops.Write(handle, "line\n", 5, nullptr, nullptr), 5); /* buffered */
   EXPECT_EQ(ops.Sync(handle, nullptr), NFC_FILE_ERROR);
   EXPECT_TRUE(Logged(capture, "NfcFileTxtSync: Failed to flush text file '/dev/full'"));
   // Called to release the handle; the result is not part of what is checked here.
   ops.Close(handle, nullptr);
}

TEST(NfcFileTxtTest, AFailedOpenLeavesAHandleThatCloseReleases)
{
   GzaTest::ScratchDir dir;
   ScopedLogCapture capture;
   NfcLines lines;
   NfcFileOpenParams params = Source();
   void *handle = nullptr;
   std::string path = dir.File("absent");
   // Even when the open fails a handle is stored, which keeps the error for later questions. The
   // caller has to close it, or it leaks.
   EXPECT_EQ(ops.Open(path.c_str(), 0, nullptr, &handle, &params, nullptr, nullptr),
             NFC_FILE_ERROR);
   ASSERT_NE(handle, nullptr);
   EXPECT_TRUE(Logged(capture, "NfcFileTxtOpen: failed to open: " + path + ". Error: "));
   EXPECT_EQ(ops.GetNativeHandle(handle), nullptr);
   char buffer[8];
   // With no stream behind the handle a read answers -1 instead of touching a null stream.
   EXPECT_EQ(ops.Read(handle, buffer, 8), -1);
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);

   /* An open mode from the request is used as it is. */
   WriteAll(path, "x\n");
   // In stdio "r+" needs a file that already exists, hence the write just before. The message
   // checked below proves that this mode was taken over from the request.
   params.openFlags = "r+";
   ASSERT_EQ(ops.Open(path.c_str(), 0, nullptr, &handle, &params, nullptr, nullptr),
             NFC_SUCCESS);
   EXPECT_TRUE(Logged(capture, "with openFlags r+"));
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);
   EXPECT_EQ(ops.Delete(path.c_str(), nullptr), NFC_SUCCESS);
   // The first call removed the file, so the second has nothing to delete and reports that as a
   // file error.
   EXPECT_EQ(ops.Delete(path.c_str(), nullptr), NFC_FILE_ERROR);
   EXPECT_TRUE(Logged(capture, "NfcFileTxtDelete: Failed to delete text file '" + path + "'"));
}

// A progress callback: true lets the clone go on, false cancels it. The size is tested after the
// push, so the first call returns true (1 < 2) and the second returns false (2 < 2).
bool
Count(void *clientData, int percent)
{
   auto *seen = static_cast<std::vector<int> *>(clientData);
   seen->push_back(percent);
   return seen->size() < 2;
}

TEST(NfcFileTxtTest, ClonesConvertLineEndsAsBytesReplaceDoes)
{
   std::string unix;
   // The number of x runs from 0 to 96 and starts over, so line ends fall at many different
   // offsets. The whole text is 287724 bytes, too much for one small buffer.
   for (int i = 0; i < 5000; i++) {
      unix += "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'x') + "\n";
   }
   struct {
      const char *name;
      std::string source;
      uint32_t convFlags;
      std::string expected;
   } cases[] = {
      {"unix to unix", unix, 0, unix},
      {"unix to windows", unix, NFC_CONV_WINDOWS_EOL, Replace(unix, "\n", "\r\n")},
      {"windows to unix", Replace(unix, "\n", "\r\n"), 0, unix},
      {"windows to windows", Replace(unix, "\n", "\r\n"), NFC_CONV_WINDOWS_EOL,
       Replace(unix, "\n", "\r\n")},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      GzaTest::ScratchDir dir;
      std::string src = dir.File("src");
      std::string dst = dir.File("dst");
      WriteAll(src, c.source);
      NfcFileOpenParams params = Source();
      void *handle = nullptr;
      ASSERT_EQ(ops.Open(src.c_str(), 0, nullptr, &handle, &params, nullptr, nullptr),
                NFC_SUCCESS);
      // The line ends of the copy are chosen by the destination's parameters; the source is opened
      // the same way in all four cases.
      NfcFileOpenParams destination = Destination(c.convFlags);
      EXPECT_EQ(ops.Clone(handle, dst.c_str(), &destination, nullptr, nullptr, nullptr),
                NFC_SUCCESS);
      // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of more than 280000
      // bytes.
      EXPECT_TRUE(ReadAll(dst) == c.expected);
      EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);
   }
}

TEST(NfcFileTxtTest, ACloneEndsOnATooLongLineACancelAndAMissingDestinationFolder)
{
   GzaTest::ScratchDir dir;
   std::string src = dir.File("src");
   // 0x3ffff is 262143 letters, one below 256 KiB, and that is already too long for the read
   // inside Clone. The short line in front shows what happens to lines copied before the failure.
   WriteAll(src, "short\n" + std::string(0x3ffff, 'l') + "\n");
   NfcFileOpenParams params = Source();
   void *handle = nullptr;
   ASSERT_EQ(ops.Open(src.c_str(), 0, nullptr, &handle, &params, nullptr, nullptr),
             NFC_SUCCESS);
   ScopedLogCapture capture;
   NfcLines lines;
   NfcFileOpenParams destination = Destination();
   std::string dst = dir.File("dst");
   EXPECT_EQ(ops.Clone(handle, dst.c_str(), &destination, nullptr, nullptr, nullptr),
             NFC_FILE_ERROR);
   EXPECT_TRUE(Logged(capture, "NfcFileTxtClone: read failed"));
   EXPECT_EQ(ReadAll(dst), "short\n"); /* closed, so what was written is there */
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);

   WriteAll(src, "1\n2\n3\n");
   ASSERT_EQ(ops.Open(src.c_str(), 0, nullptr, &handle, &params, nullptr, nullptr),
             NFC_SUCCESS);
   std::vector<int> seen;
   // The callback runs after a line is written: two calls, two lines stored, and the third line is
   // left out. The destination held "short\n" from the clone before, and none of it remains, so an
   // existing file is overwritten from its start.
   EXPECT_EQ(ops.Clone(handle, dst.c_str(), &destination, Count, &seen, nullptr),
             NFC_CANCELLED);
   EXPECT_EQ(seen.size(), 2u);
   EXPECT_EQ(ReadAll(dst), "1\n2\n");
   // Clone does not create missing folders. The source handle stays open after a failed or
   // cancelled clone, and closing it remains the caller's task.
   EXPECT_EQ(ops.Clone(handle, dir.File("no/such/dst").c_str(), &destination, nullptr, nullptr,
                       nullptr),
             NFC_FILE_ERROR);
   EXPECT_TRUE(Logged(capture, "NfcFileTxtClone: Failed to open dst file "));
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);
}

TEST(NfcFileTxtTest, SlotsItDoesNotServeAndTheAllocationAnswer)
{
   ScopedLogCapture capture;
   NfcLines lines;
   // Its address stands in for a handle. The slots called with it must answer without looking into
   // the handle, since there is just an int behind it.
   int dummy = 0;
   int calls = 0;
   // Counts completions. A refused transfer must not call it: the return value is the whole
   // answer, and a caller waiting for a completion as well would wait forever.
   auto done = [](void *clientData, uint32_t, uint64_t) { ++*static_cast<int *>(clientData); };
   char buffer[4];
   EXPECT_EQ(ops.Pread(&dummy, buffer, 4, 0, done, &calls), NFC_NOT_SUPPORTED);
   EXPECT_EQ(ops.Pwrite(&dummy, buffer, 4, 0, done, &calls), NFC_NOT_SUPPORTED);
   EXPECT_EQ(calls, 0);
   EXPECT_EQ(ops.CreateSnapshot(&dummy, "s", nullptr), NFC_NOT_SUPPORTED);
   EXPECT_EQ(ops.RevertSnapshot(&dummy, "s", nullptr), NFC_NOT_SUPPORTED);
   EXPECT_EQ(ops.DeleteSnapshot(&dummy, "s", nullptr), NFC_NOT_SUPPORTED);
   // Snapshot requests are refused silently, unlike the chunk query below, which leaves a line in
   // the log.
   EXPECT_FALSE(Logged(capture, "Snapshot"));
   uint64_t numBits = 0;
   BitVector *bits = nullptr;
   EXPECT_EQ(ops.GetAllocatedSectorChunksInRange(&dummy, 0, 0, 512, 0, 0, 0, &numBits, &bits,
                                                 nullptr),
             NFC_NOT_SUPPORTED);
   EXPECT_TRUE(Logged(capture, "NfcFileTxtGetAllocatedSectorChunksInRange: Get allocated "
                               "chunks (not supported)"));
   NfcFileCreateParams create{};
   EXPECT_EQ(ops.Create(&create, nullptr), NFC_NOT_SUPPORTED);
   EXPECT_EQ(ops.DBSet(&dummy, "k", "v", nullptr), NFC_NOT_SUPPORTED);
   // These two have nothing to do for a text file and report success, so a caller that runs them
   // as a routine step is not stopped.
   EXPECT_EQ(ops.FinalizeCopiedChild(&dummy, nullptr, nullptr, nullptr), NFC_SUCCESS);
   EXPECT_EQ(ops.PrepareForBindingChange("p", 0, nullptr, nullptr), NFC_SUCCESS);
   EXPECT_STREQ(ops.GetErrorText(nullptr, nullptr), "File not open");
   EXPECT_EQ(ops.Close(nullptr, nullptr), NFC_SUCCESS);

   /* A tail shorter than a chunk counts. */
   ASSERT_EQ(ops.DiffAllocatedChunks(&dummy, nullptr, 0, 1000, 512, &bits, nullptr),
             NFC_SUCCESS);
   // 1000 sectors are one chunk of 512 and a rest of 488, so two bits. Without a parent to compare
   // with, each chunk counts as different and both bits are set.
   EXPECT_EQ(bits->numBits, 2u);
   EXPECT_EQ(BitVector_PopCount(bits), 2u);
   Mem_Free(bits);
   // The bit vector belonged to the caller and is gone. Cleared here so that the last check can
   // show that neither of the refused calls stored anything.
   bits = nullptr;
   EXPECT_EQ(ops.DiffAllocatedChunks(&dummy, "parent", 0, 1000, 512, &bits, nullptr),
             NFC_INVALID_ARGUMENT);
   EXPECT_TRUE(Logged(capture,
                      "NfcFileTxtDiffAllocatedChunks: Non-null parent path not supported"));
   // A chunk of 0 sectors would give no chunk count, so it is refused like the parent path.
   EXPECT_EQ(ops.DiffAllocatedChunks(&dummy, nullptr, 0, 1000, 0, &bits, nullptr),
             NFC_INVALID_ARGUMENT);
   EXPECT_EQ(bits, nullptr);
}

} // namespace
