/*
 * The object back-end: both error mappings, the open rules, sequential and queued transfers,
 * closes of vanished handles, creates, the three-way clone and the allocation slots.
 */
#include "nfclib/nfcFileObjDesc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "aiomgr/init/aioMgrInit.h"
#include "base/utilMem.h"
#include "file/fileIO.h"
#include "misc/container/bitvector.h"
#include "nfclib/tests/support/nfcFileBytes.h"
#include "nfclib/tests/support/nfcLogLines.h"
#include "objlib/objLib.h"
#include "objlib/objLibRegistry.h"
#include "pendrix/captureSink.h"
#include "platform/platformError.h"
#include "tools/testsupport/scratch_dir.h"
#include "tools/testsupport/test_environment.h"
#include "user/preference.h"

namespace {

using NfcTest::Destination;
using NfcTest::Done;
using NfcTest::Logged;
using NfcTest::NfcLines;
using NfcTest::ReadAll;
using NfcTest::Source;
using NfcTest::WriteAll;
using Pendrix::Service::ScopedLogCapture;

// Going through the table of function slots, as a user of the back-end does, also checks that a
// slot is wired to the right function.
const NfcFileOps &ops = NfcFileObjDescOps;

/* An error of the kind with the detail above it, as the library carries them. */
ObjLibError
Err(uint32_t kind, uint64_t detail = 0)
{
   // The kind sits in the low 16 bits and the detail starts at bit 16, so Err(4, 2) is 0x20004.
   // The detail is already 64 bits wide, so the shift loses nothing of the small numbers used
   // here.
   return uint64_t{kind} | detail << 16;
}

uint64_t
Flags(uint32_t access, uint32_t action)
{
   // The action fills the high half and the access the low half: access 3 with action 4 gives
   // 0x400000003. The action is widened before the shift, because shifting a 32-bit value by 32 is
   // undefined.
   return uint64_t{action} << 32 | access;
}

std::string
RandomBytes(size_t size, unsigned seed)
{
   // A fixed seed gives the same bytes on every run, so a failing copy can be repeated. The char
   // cast keeps the low eight bits of each random number.
   std::string data(size, '\0');
   std::mt19937 random(seed);
   for (char &c : data) {
      c = static_cast<char>(random());
   }
   return data;
}

// Tests that open objects need both libraries running, so they use this fixture. The pure mapping
// tests below do without it. Preferences are set up once for the suite, the libraries anew for
// each test.
class NfcFileObjDescTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      /* Unlinks read a preference: a store of this program's own, holding nothing. */
      GzaTest::UseTemporaryAppData();
      // This has to follow the switch to the temporary application data, or the preferences would
      // be set up before their private location is in place.
      Preference_Init();
   }
   static void TearDownTestSuite() { Preference_Exit(); }
   void SetUp() override
   {
      // The asynchronous I/O manager comes up before the object library and goes down after it, so
      // the library has it for its whole lifetime.
      AIOMgr_Init();
      ObjLib_Init();
   }
   void TearDown() override
   {
      ObjLib_Exit();
      AIOMgr_Exit();
   }

   // Opens through the table and checks the code. The parameters are taken by value, so a
   // temporary such as Source() can be passed and its address stays good for the call. The handle
   // starts null and is returned as the call left it. A mismatch does not stop the test, so
   // callers that go on to use the handle assert that it is not null.
   void *Open(const std::string &path, NfcFileOpenParams params, NfcErrorCode expect = NFC_SUCCESS,
              uint64_t *detail = nullptr)
   {
      void *handle = nullptr;
      EXPECT_EQ(ops.Open(path.c_str(), 0, nullptr, &handle, &params, nullptr, detail), expect)
         << path;
      return handle;
   }

   GzaTest::ScratchDir dir{"gza-nfcobj"};
};

TEST(NfcFileObjDescMapping, ObjLibErrorsBecomeNfcCodes)
{
   // For kinds 1 to 4 the detail decides: kind 1 is a success with detail 0 but a refusal with
   // detail 2. Kinds 2 and 3 carry a FileIO result as their detail. From kind 5 on the kind alone
   // decides. Details and kinds without a code of their own, such as detail 6 under kind 4 or kind
   // 200, end as NFC_OBJDESC_ERROR.
   const struct {
      ObjLibError error;
      NfcErrorCode code;
   } cases[] = {
      {Err(0), NFC_SUCCESS},
      {Err(1, 0), NFC_SUCCESS},
      {Err(1, 2), NFC_NO_PERMISSION},
      {Err(1, 3), NFC_NO_PERMISSION},
      {Err(1, 11), NFC_NO_PERMISSION},
      {Err(1, 9), NFC_INVALID_REQUEST},
      {Err(1, 4), NFC_OBJDESC_ERROR},
      {Err(2, FILEIO_NOTFOUND), NFC_FILE_MISSING},
      {Err(3, FILEIO_NOSPC), NFC_NO_DISKSPACE},
      {Err(4, 2), NFC_FILE_MISSING},
      {Err(4, 3), NFC_FILE_MISSING},
      {Err(4, 5), NFC_NO_PERMISSION},
      {Err(4, 80), NFC_PATH_EXISTS},
      {Err(4, 112), NFC_NO_DISKSPACE},
      {Err(4, 160), NFC_INVALID_ARGUMENT},
      {Err(4, 6), NFC_OBJDESC_ERROR},
      {Err(5), NFC_INVALID_REQUEST},
      {Err(6), NFC_INVALID_REQUEST},
      {Err(11), NFC_INVALID_REQUEST},
      {Err(13), NFC_INVALID_REQUEST},
      {Err(25), NFC_INVALID_REQUEST},
      {Err(7), NFC_NO_PERMISSION},
      {Err(28), NFC_NO_PERMISSION},
      {Err(9), NFC_INVALID_ARGUMENT},
      {Err(12), NFC_NOT_SUPPORTED},
      {Err(14), NFC_CANCELLED},
      {Err(8), NFC_OBJDESC_ERROR},
      {Err(10), NFC_OBJDESC_ERROR},
      {Err(21), NFC_OBJDESC_ERROR},
      {Err(30), NFC_OBJDESC_ERROR},
      {Err(200), NFC_OBJDESC_ERROR},
   };
   for (const auto &c : cases) {
      // Printed in hex, a failing value splits by eye: the last four digits are the kind and those
      // before them the detail.
      EXPECT_EQ(NfcObjLibErrToNfcErr(c.error), c.code) << std::hex << c.error;
   }
}

TEST(NfcFileObjDescMapping, FileIOResultsBecomeNfcCodes)
{
   // The index is the FileIO result, so the order of the rows matters and a row put in the middle
   // would shift those after it. The last row, 12, checks that a number past the quota result
   // falls back to the general error.
   const NfcErrorCode expected[] = {
      NFC_SUCCESS,          /* 0 success */
      NFC_CANCELLED,        /* 1 cancelled */
      NFC_OBJDESC_ERROR,    /* 2 generic */
      NFC_PATH_EXISTS,      /* 3 exists */
      NFC_FILE_LOCKED,      /* 4 lock */
      NFC_INVALID_REQUEST,  /* 5 end of file */
      NFC_FILE_MISSING,     /* 6 not found */
      NFC_NO_PERMISSION,    /* 7 no permission */
      NFC_INVALID_ARGUMENT, /* 8 name too long */
      NFC_INVALID_ARGUMENT, /* 9 file too big */
      NFC_NO_DISKSPACE,     /* 10 no space */
      NFC_NO_DISKSPACE,     /* 11 quota */
      NFC_OBJDESC_ERROR,    /* 12 */
   };
   for (uint32_t r = 0; r < std::size(expected); r++) {
      EXPECT_EQ(NfcFileObjDescFileErrToNfc(r), expected[r]) << r;
      // The same result wrapped as the detail of kind 2 must map alike. For r = 10 that is
      // 0xA0002, which gives NFC_NO_DISKSPACE by both routes.
      EXPECT_EQ(NfcObjLibErrToNfcErr(Err(2, r)), expected[r]) << r;
   }
}

TEST_F(NfcFileObjDescTest, OpenFlagsDecideCreationAndOverwrite)
{
   const std::string path = dir.File("object");
   const uint64_t openOnly = Flags(FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, 0);
   NfcFileOpenParams params = Destination();
   // The parameters hold a pointer to the flags, so the variable must outlive the opens that use
   // it. When set, the flags decide creation and overwrite in place of the conversion flags.
   params.openFlags = &openOnly;
   uint64_t detail = 0;
   EXPECT_EQ(Open(path, params, NFC_FILE_MISSING, &detail), nullptr);
   // The low byte of a detail tells which family of errors it belongs to, and the underlying error
   // is packed above it. The mask leaves that upper part out of the check.
   EXPECT_EQ(detail & 0xFF, uint64_t{NFC_OBJECT_ERROR});

   WriteAll(path, "keep these bytes");
   void *handle = Open(path, params); /* access 3, action 0: neither creates nor truncates */
   ASSERT_NE(handle, nullptr);
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);
   EXPECT_EQ(ReadAll(path), "keep these bytes");

   const uint64_t truncate = Flags(FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, 4);
   params.openFlags = &truncate;
   handle = Open(path, params); /* action 4 creates with overwrite */
   ASSERT_NE(handle, nullptr);
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);
   // Nothing was written through the handle, so the empty file shows that the open itself
   // truncated it.
   EXPECT_EQ(ReadAll(path), "");

   /* Without open flags a destination is created new: an existing one needs the overwrite flag. */
   WriteAll(path, "old");
   EXPECT_EQ(Open(path, Destination(), NFC_PATH_EXISTS), nullptr);
   handle = Open(path, Destination(NFC_CONV_OVERWRITE));
   ASSERT_NE(handle, nullptr);
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);
   EXPECT_EQ(ReadAll(path), "");

   // A source open does not create what it cannot find.
   EXPECT_EQ(Open(dir.File("missing"), Source(), NFC_FILE_MISSING), nullptr);
}

TEST_F(NfcFileObjDescTest, SequentialCopyReportsProgressAndEndsAtTheSize)
{
   // With the 30000-byte buffer below, this size makes three full reads and one of 10000 bytes, so
   // the copy covers both a full and a clipped read.
   const std::string data = RandomBytes(100000, 3);
   const std::string source = dir.File("source");
   const std::string target = dir.File("target");
   WriteAll(source, data);

   void *in = Open(source, Source());
   char *created = nullptr;
   void *out = nullptr;
   // The final size is handed over in advance. The destination measures its progress against it,
   // since a new file has no size of its own to count towards.
   NfcFileOpenParams destination = Destination(0, data.size());
   // The fixture's helper passes no place for the created path, so this open calls the slot
   // directly.
   ASSERT_EQ(ops.Open(target.c_str(), 0, nullptr, &out, &destination, &created, nullptr),
             NFC_SUCCESS);
   ASSERT_NE(in, nullptr);
   ASSERT_NE(created, nullptr);
   EXPECT_EQ(std::string(created), target);
   // The created path is an allocation handed to the caller, who has to free it.
   Mem_Free(created);

   uint64_t size = 0;
   uint64_t second = 0;
   // Stat gives two sizes, and for a plain file both equal its length. GetFileInfo must report the
   // same pair.
   EXPECT_EQ(ops.Stat(in, &size, &second, nullptr), NFC_SUCCESS);
   EXPECT_EQ(size, data.size());
   EXPECT_EQ(second, data.size());
   NfcFileInfo info{};
   EXPECT_EQ(ops.GetFileInfo(in, &info), NFC_SUCCESS);
   EXPECT_EQ(info.u.objectSize[0], data.size());
   EXPECT_EQ(info.u.objectSize[1], data.size());
   EXPECT_EQ(ops.GetProgress(in), 0u);

   std::vector<char> buffer(30000);
   int64_t got;
   // Both the end (0) and a failure (-1) leave this loop, which is why the last value is checked
   // after it.
   while ((got = ops.Read(in, buffer.data(), buffer.size())) > 0) {
      EXPECT_EQ(ops.Write(out, buffer.data(), static_cast<uint64_t>(got), nullptr, nullptr), got);
   }
   EXPECT_EQ(got, 0); /* the last read was clipped to the 10000 bytes left, then 0 at the end */
   // Progress is a percentage of bytes moved. The final read of 0 bytes does not disturb it, and
   // both sides stand at 100000 of 100000.
   EXPECT_EQ(ops.GetProgress(in), 100u);
   EXPECT_EQ(ops.GetProgress(out), 100u);
   EXPECT_EQ(ops.Sync(out, nullptr), NFC_SUCCESS);
   EXPECT_EQ(ops.Close(in, nullptr), NFC_SUCCESS);
   EXPECT_EQ(ops.Close(out, nullptr), NFC_SUCCESS);
   EXPECT_EQ(ReadAll(target), data);
}

TEST_F(NfcFileObjDescTest, FailedSequentialIoKeepsTheErrorForTheHandle)
{
   const std::string path = dir.File("ro");
   WriteAll(path, "0123456789");
   void *handle = Open(path, Source());
   ASSERT_NE(handle, nullptr);
   int64_t code = 0;
   // A null handle gets a fixed text instead of being looked into.
   EXPECT_STREQ(ops.GetErrorText(nullptr, &code), "File not open");

   ScopedLogCapture capture;
   NfcLines lines;
   char byte = 'x';
   // Sequential calls return a byte count, so a failure can be told only as -1. The reason stays
   // with the handle and is fetched by the calls below.
   EXPECT_EQ(ops.Write(handle, &byte, 1, nullptr, nullptr), -1); /* opened read-only */
   EXPECT_TRUE(Logged(capture, "NfcFileObjDescWrite: Failed to write object '" + path +
                                  "' @0, 1 bytes: "));
   // Which code the refusal maps to is left open here. What counts is that the handle no longer
   // reports success.
   EXPECT_NE(ops.GetLastNfcError(handle), NFC_SUCCESS);
   const char *text = ops.GetErrorText(handle, &code);
   EXPECT_NE(code, 0);
   // Number and text must describe the same failure, so the stored number is turned into text
   // again and compared.
   EXPECT_STREQ(text, ops.ErrorCodeText(static_cast<uint64_t>(code)));
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);
}

TEST_F(NfcFileObjDescTest, QueuedIoWithACallbackAnswersAsyncAndCompletesOnce)
{
   const std::string path = dir.File("queued");
   WriteAll(path, "0123456789");
   // Action 0 opens the existing file without truncating it, so the ten digits are still there to
   // read.
   const uint64_t readWrite = Flags(FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, 0);
   NfcFileOpenParams params = Destination();
   params.openFlags = &readWrite;
   void *handle = Open(path, params);
   ASSERT_NE(handle, nullptr);

   char buffer[4] = {};
   Done read;
   // Four bytes from offset 3 of "0123456789" are "3456". The buffer and the record must stay
   // alive until the callback has run.
   EXPECT_EQ(ops.Pread(handle, buffer, 4, 3, Done::Record, &read), NFC_ASYNC);
   // The native handle is the library's 32-bit object number carried in a pointer, so it is cast
   // to an integer first and then narrowed. The wait makes sure the callback has run before the
   // record is checked.
   ObjLib_Wait(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ops.GetNativeHandle(handle))),
               0, 0);
   EXPECT_EQ(read.calls, 1);
   EXPECT_EQ(read.code, uint32_t{NFC_SUCCESS});
   EXPECT_EQ(read.detail, 0u);
   EXPECT_EQ(std::string(buffer, 4), "3456");

   Done written;
   EXPECT_EQ(ops.Pwrite(handle, "ab", 2, 8, Done::Record, &written), NFC_ASYNC);
   // No wait is needed here: the callback has already run when the call returns, although the
   // answer is still NFC_ASYNC. A caller must therefore be ready for its callback before it issues
   // the request.
   EXPECT_EQ(written.calls, 1);
   EXPECT_EQ(written.code, uint32_t{NFC_SUCCESS});

   /* Without a callback the request completes inside the call. */
   EXPECT_EQ(ops.Pread(handle, buffer, 2, 8, nullptr, nullptr), NFC_SUCCESS);
   EXPECT_EQ(std::string(buffer, 2), "ab");

   ScopedLogCapture capture;
   NfcLines lines;
   Done past;
   // Only one byte lies at offset 9 of a 10-byte file, so four cannot be served. The call still
   // answers NFC_ASYNC and the failure arrives through the callback alone. A short read counts as
   // an error, not as a partial success.
   EXPECT_EQ(ops.Pread(handle, buffer, 4, 9, Done::Record, &past), NFC_ASYNC);
   EXPECT_EQ(past.calls, 1);
   EXPECT_EQ(past.code, uint32_t{NFC_INVALID_REQUEST}); /* read past the end */
   EXPECT_EQ(past.detail & 0xFF, uint64_t{NFC_OBJECT_ERROR});
   EXPECT_TRUE(Logged(capture, "NfcFileObjDescIOCompl: Failed to read object @9, 4 bytes: "));
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);
   EXPECT_EQ(ReadAll(path), "01234567ab");
}

TEST_F(NfcFileObjDescTest, CloseOfAVanishedHandleSucceeds)
{
   const std::string path = dir.File("gone");
   WriteAll(path, "x");
   void *handle = Open(path, Source());
   ASSERT_NE(handle, nullptr);
   uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ops.GetNativeHandle(handle)));
   // Closing the object behind the back-end's back leaves the handle with a number the library no
   // longer knows.
   ASSERT_EQ(ObjLib_Close(&id), 0u);
   // Starting at 1 shows that the call itself writes the zero.
   uint64_t detail = 1;
   EXPECT_EQ(ops.Close(handle, &detail), NFC_SUCCESS); /* the library answers kind 9 */
   EXPECT_EQ(detail, 0u);
   EXPECT_EQ(ops.Close(nullptr, nullptr), NFC_SUCCESS);
}

TEST_F(NfcFileObjDescTest, CreateTakesTheAllocationTypesItKnows)
{
   ScopedLogCapture capture;
   NfcLines lines;
   // Each accepted type goes through the same cycle: a first create, a refused second one, one
   // allowed by the overwrite field, and a delete.
   for (uint32_t allocation : {1u, 3u, 4u, 5u}) {
      const std::string path = dir.File("created" + std::to_string(allocation));
      NfcFileCreateParams create{};
      create.path = path.c_str();
      create.allocation = allocation;
      uint64_t detail = 1;
      EXPECT_EQ(ops.Create(&create, &detail), NFC_SUCCESS) << allocation;
      EXPECT_EQ(detail, 0u);
      // The parameters were zeroed, so overwrite is still off, and the file left by the first
      // create blocks this one.
      EXPECT_EQ(ops.Create(&create, nullptr), NFC_PATH_EXISTS) << allocation;
      create.overwrite = 1;
      EXPECT_EQ(ops.Create(&create, nullptr), NFC_SUCCESS) << allocation;
      EXPECT_EQ(ops.Delete(path.c_str(), nullptr), NFC_SUCCESS);
   }
   // The loop has already deleted this file, so a second delete finds nothing.
   EXPECT_EQ(ops.Delete(dir.File("created1").c_str(), nullptr), NFC_FILE_MISSING);

   const std::string path = dir.File("bad");
   NfcFileCreateParams create{};
   create.path = path.c_str();
   create.allocation = 2;
   uint64_t detail = 0;
   EXPECT_EQ(ops.Create(&create, &detail), NFC_INVALID_ARGUMENT);
   // The detail has the form of a library error of kind 9, the kind that the mapping turns into
   // this same code.
   EXPECT_EQ(detail, NfcFile_PackObjLibError(Err(9)));
   EXPECT_TRUE(Logged(capture, "NfcFileObjDescCreate: Invalid allocation type specified (2)"));
}

/* A copy of pieces and odd tail: the native clone and the data mover decline, the slow copy runs. */
TEST_F(NfcFileObjDescTest, CloneFallsBackToTheSlowCopy)
{
   // Three pieces of 0x40000 bytes and a tail of 777 make 787209 bytes, so the slow copy takes
   // four steps and reports progress four times.
   const std::string data = RandomBytes(3 * 0x40000 + 777, 5);
   const std::string source = dir.File("clone-source");
   const std::string target = dir.File("clone-target");
   WriteAll(source, data);
   void *in = Open(source, Source());
   ASSERT_NE(in, nullptr);

   ScopedLogCapture capture;
   NfcLines lines(NFC_LOG_VERBOSE);
   struct Seen {
      std::vector<int> percents;
   } seen;
   NfcFileOpenParams destination = Destination(0, data.size());
   // A lambda without captures can be passed as a plain function pointer, so the list of
   // percentages travels through the client data argument.
   EXPECT_EQ(ops.Clone(in, target.c_str(), &destination,
                       [](void *data, int percent) {
                          static_cast<Seen *>(data)->percents.push_back(percent);
                          return true;
                       },
                       &seen, nullptr),
             NFC_SUCCESS);
   // cmp exits with 0 only when the files are identical. The quotes keep a path with spaces in one
   // piece for the shell.
   EXPECT_EQ(std::system(("cmp -s '" + source + "' '" + target + "'").c_str()), 0);
   EXPECT_EQ(seen.percents.size(), 4u);
   EXPECT_EQ(seen.percents.back(), 100);
   // The two log lines follow the order of the attempts: native clone, then data mover, then the
   // slow copy, whose success is what the caller sees.
   EXPECT_TRUE(Logged(capture, "NfcFileObjDescClone: Failed to natively clone '" + source + "'"));
   EXPECT_TRUE(Logged(capture, "NfcFileObjDescClone: Failed to copy data using data mover, "
                               "fallback to slow copy '" + target + "'"));
   EXPECT_EQ(ops.Close(in, nullptr), NFC_SUCCESS);

   /* A false progress answer cancels the slow copy. */
   void *again = Open(source, Source());
   // The first clone left its target behind, so the second needs the overwrite flag to get as far
   // as its progress call.
   NfcFileOpenParams overwrite = Destination(NFC_CONV_OVERWRITE, data.size());
   EXPECT_EQ(ops.Clone(again, target.c_str(), &overwrite,
                       [](void *, int) { return false; }, nullptr, nullptr),
             NFC_CANCELLED);
   EXPECT_EQ(ops.Close(again, nullptr), NFC_SUCCESS);
}

/*
 * A source that reads as a descriptor of a plain file: the file back-end has no clone, so the
 * native attempt fails as an invalid request, quietly, and the copy goes on.
 */
TEST_F(NfcFileObjDescTest, AnInvalidRequestFromTheNativeCloneIsQuiet)
{
   const std::string object = dir.File("object");
   WriteAll(object, "contents");
   const std::string source = dir.File("descriptor");
   WriteAll(source, "version = \"1\"\nobjectID = \"" + object + "\"\n");
   const std::string target = dir.File("copy");
   void *in = Open(source, Source());
   ASSERT_NE(in, nullptr);
   ScopedLogCapture capture;
   NfcLines lines;
   NfcFileOpenParams destination = Destination();
   // The progress callback is optional: with null the copy runs to its end unasked.
   EXPECT_EQ(ops.Clone(in, target.c_str(), &destination, nullptr, nullptr, nullptr),
             NFC_SUCCESS);
   EXPECT_FALSE(Logged(capture, "Failed to natively clone"));
   EXPECT_TRUE(Logged(capture, "Failed to copy data using data mover"));
   // The copy is compared with the descriptor file itself, so what was copied is the descriptor's
   // text and not the contents of the object it names.
   EXPECT_EQ(std::system(("cmp -s '" + source + "' '" + target + "'").c_str()), 0);
   EXPECT_EQ(ops.Close(in, nullptr), NFC_SUCCESS);
}

TEST_F(NfcFileObjDescTest, UnservedSlotsAndAllocationQueries)
{
   const std::string path = dir.File("alloc");
   // 8192 bytes are exactly two chunks of 4096, the number the clipping check further down relies
   // on.
   WriteAll(path, std::string(8192, 'a'));
   void *handle = Open(path, Source());
   ASSERT_NE(handle, nullptr);
   EXPECT_EQ(ops.CreateSnapshot(handle, "s", nullptr), NFC_NOT_SUPPORTED);
   EXPECT_EQ(ops.RevertSnapshot(handle, "s", nullptr), NFC_NOT_SUPPORTED);
   EXPECT_EQ(ops.DeleteSnapshot(handle, "s", nullptr), NFC_NOT_SUPPORTED);
   EXPECT_EQ(ops.DBSet(handle, "k", "v", nullptr), NFC_NOT_SUPPORTED);
   // These two slots have nothing to do here and answer success even with null arguments, unlike
   // the unsupported ones above.
   EXPECT_EQ(ops.FinalizeCopiedChild(handle, nullptr, nullptr, nullptr), NFC_SUCCESS);
   EXPECT_EQ(ops.PrepareForBindingChange(path.c_str(), 0, nullptr, nullptr), NFC_SUCCESS);

   BitVector *bits = nullptr;
   const struct {
      uint64_t numBits, chunk, offset;
   } bad[] = {{0, 4096, 0}, {2, 3000, 0}, {2, 4096, 100}, {2, 0, 0}, {2, 4096, 8192}};
   for (const auto &c : bad) {
      // The count is both input and output, so each case gets its own copy.
      uint64_t numBits = c.numBits;
      EXPECT_EQ(ops.GetAllocatedSectorChunksInRange(handle, 0, 0, c.chunk, c.offset, 0, 0,
                                                    &numBits, &bits, nullptr),
                NFC_INVALID_ARGUMENT);
   }
   // In turn: a start at the object's end, an empty range, a chunk of 1000 bytes, an offset off
   // the chunk grid, and a length that is not a whole number of chunks.
   const struct {
      uint64_t offset, length, chunk;
   } badDiff[] = {{8192, 4096, 4096}, {0, 0, 4096}, {0, 4096, 1000}, {100, 4096, 4096},
                  {0, 100, 4096}};
   for (const auto &c : badDiff) {
      EXPECT_EQ(ops.DiffAllocatedChunks(handle, nullptr, c.offset, c.length, c.chunk, &bits,
                                        nullptr),
                NFC_INVALID_ARGUMENT);
   }
   /*
    * The file back-end keeps no allocation map and no diff: both answer unsupported. A count
    * past the object's end is cut to the object before any bitmap is made for it.
    */
   uint64_t numBits = uint64_t{1} << 40;
   uint64_t detail = 0;
   EXPECT_EQ(ops.GetAllocatedSectorChunksInRange(handle, 0, 0, 4096, 0, 0, 0, &numBits, &bits,
                                                 &detail),
             NFC_INVALID_REQUEST);
   EXPECT_EQ(bits, nullptr);
   // 8192 / 4096 = 2. The clipped count is written back even though the query then fails.
   EXPECT_EQ(numBits, 2u);
   EXPECT_EQ(detail, NfcFile_PackObjLibError(Err(11)));
   // A length past the end is not a bad argument: 16384 on an 8192-byte object passes the checks
   // and fails later as an unsupported request.
   EXPECT_EQ(ops.DiffAllocatedChunks(handle, path.c_str(), 0, 16384, 4096, &bits, nullptr),
             NFC_INVALID_REQUEST);
   EXPECT_EQ(bits, nullptr);
   EXPECT_EQ(ops.Close(handle, nullptr), NFC_SUCCESS);
}

} // namespace
