/*
 * The shared parts of the file back-end interface: type names, closing and tearing down a
 * handle, the shared slot bodies and the error-detail packers against their decoder.
 */
#include "nfclib/nfcFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "nfclib/nfcLog.h"
#include "pendrix/captureSink.h"

namespace {

using Pendrix::Service::ScopedLogCapture;

TEST(NfcFileTest, FileTypeNamesAndUnknownValues) {
   // An unknown value still gets a text and not null, so the result can go straight into a
   // message. 0xFFFFFFFF covers the value that would turn into -1 as a signed index.
   struct {
      uint32_t type;
      const char *name;
   } cases[] = {
      {NFC_FILE_TYPE_RAW, "NFC_RAW"},
      {NFC_FILE_TYPE_DELTA_DIGEST, "NFC_DELTA_DIGEST"},
      {NFC_FILE_TYPE_OBJDESC, "NFC_OBJDESC"},
      {NFC_FILE_TYPE_OBJECT, "NFC_OBJECT"},
      {9, "UNKNOWN_FILETYPE"},
      {0xFFFFFFFFu, "UNKNOWN_FILETYPE"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.type);
      EXPECT_STREQ(Nfc_FileTypeName(c.type), c.name);
   }
}

/*
 * The packed detail goes to the client, which decodes it with Nfc_ErrToRuveDodErr: the exact
 * bits matter, and so does what survives the round trip.
 */
TEST(NfcFileTest, PackedDetailBitsAndRoundTrip) {
   // The low byte tells the kind of error: 04, 0A or 1D. For the first two kinds the value sits
   // above it, so 0x40 becomes 0x4000 + 4. In the third kind bits 16 and up stay in place and the
   // low byte moves up by 8: 0x5000A002A splits into 0x5000A and 2A, giving 5000A, 2A, 1D. Where
   // decoded differs from the value packed, the packing itself has lost or extended bits.
   struct {
      uint64_t packed;
      uint64_t expected;
      uint64_t decoded;
   } cases[] = {
      {NfcFile_PackFileIOError(0x40), 0x4004, 0x40},
      {NfcFile_PackFileIOError(0x123456), 0x12345604, 0x123456},
      /* bit 23 of the result lands on bit 31: sign-extended, and decoded with the sign byte */
      {NfcFile_PackFileIOError(0x800001), 0xFFFFFFFF80000104ull, 0xFF800001ull},
      {NfcFile_PackRuveDodError(0x1234), 0x12340A, 0x1234},
      /* e << 8 is cut to 32 bits */
      {NfcFile_PackRuveDodError(0x12345678), 0x3456780A, 0x345678},
      {NfcFile_PackObjLibError(0x5000A002Aull), 0x5000A2A1Dull, 0x5000A002Aull},
      {NfcFile_PackObjLibError(0x0Bull), 0x0B1D, 0x0B},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.packed);
      EXPECT_EQ(c.packed, c.expected);
      EXPECT_EQ(Nfc_ErrToRuveDodErr(c.packed), c.decoded);
   }
}

// The Close slot gets no client data, so the fake back-end reports through these globals. A test
// that counts calls has to reset the counter first.
int gCloseCalls;
void *gClosedHandle;

// Fails on purpose: this shows that the error reaches the caller of NfcFile_CloseHandle and that
// the handle is cleared all the same. The detail pointer is expected to be null, as that function
// passes none on.
NfcErrorCode
CountingClose(void *handle, uint64_t *errDetail)
{
   gCloseCalls++;
   gClosedHandle = handle;
   EXPECT_EQ(errDetail, nullptr);
   return NFC_FILE_ERROR;
}

/* A table as a back-end writes it: its own Close, the shared bodies everywhere they fit. */
const NfcFileOps kTestOps = {
   .Open = nullptr,
   .Close = CountingClose,
   .Read = nullptr,
   .Write = nullptr,
   .Pread = NfcFile_NotSupported,
   .Pwrite = NfcFile_NotSupported,
   .Sync = nullptr,
   .Stat = nullptr,
   .GetProgress = nullptr,
   .GetErrorText = nullptr,
   .Delete = nullptr,
   .GetFileInfo = nullptr,
   .Clone = nullptr,
   .GetNativeHandle = nullptr,
   .ErrorCodeText = nullptr,
   .GetLastNfcError = nullptr,
   .FinalizeCopiedChild = NfcFile_Succeed,
   .PrepareForBindingChange = NfcFile_Succeed,
   .Create = NfcFile_NotSupported,
   .CreateSnapshot = NfcFile_NotSupported,
   .RevertSnapshot = NfcFile_NotSupported,
   .DeleteSnapshot = NfcFile_NotSupported,
   .GetAllocatedSectorChunksInRange = NfcFile_NotSupported,
   .DBSet = NfcFile_NotSupported,
   .DBGet = NfcFile_NotSupported,
   .DBEnum = NfcFile_NotSupported,
   .DiffAllocatedChunks = nullptr,
};

TEST(NfcFileTest, SharedBodiesAnswerWithoutALogLine) {
   ScopedLogCapture capture;
   // Changing the level writes a line of its own. The capture must therefore exist before this
   // call for the count of two at the end to be right.
   int32_t previous = Nfc_SetLogLevel(NFC_LOG_TRIVIA);
   // A marker value. The shared bodies serve slots with different parameter lists and do not touch
   // output parameters, so after NFC_NOT_SUPPORTED a caller finds in them what it had put there.
   uint64_t detail = 99;
   char *value = nullptr;
   EXPECT_EQ(kTestOps.CreateSnapshot(nullptr, "s", &detail), NFC_NOT_SUPPORTED);
   EXPECT_EQ(kTestOps.DBGet(nullptr, "k", &value, &detail), NFC_NOT_SUPPORTED);
   EXPECT_EQ(kTestOps.Pread(nullptr, nullptr, 1, 0, nullptr, nullptr), NFC_NOT_SUPPORTED);
   EXPECT_EQ(kTestOps.FinalizeCopiedChild(nullptr, nullptr, nullptr, &detail), NFC_SUCCESS);
   Nfc_SetLogLevel(previous);
   EXPECT_EQ(detail, 99u);
   EXPECT_EQ(value, nullptr);
   ASSERT_EQ(capture->GetLines().size(), 2u); /* the two level lines only */
}

TEST(NfcFileTest, CloseOnceThenDestroyFreesAndZeroes) {
   ScopedLogCapture capture;
   int32_t previous = Nfc_SetLogLevel(NFC_LOG_VERBOSE);
   gCloseCalls = 0;
   int backend = 0;
   NfcFileHandle file = {};
   file.backendHandle = &backend;
   file.ops = &kTestOps;
   // The two buffers and two paths belong to the handle and are freed with it, so they have to
   // come from the Mem_ allocator and not from static storage.
   file.buffer = Mem_MallocOrPanic(16);
   file.buffer2 = Mem_MallocOrPanic(16);
   file.parentPath = Mem_StrdupOrPanic("/vol/parent.tvdk");
   file.devicePath = Mem_StrdupOrPanic("/dev/sdb");

   // The first close passes on the back-end's error but clears backendHandle anyway. The second
   // finds null and succeeds without a call, so the back-end is not closed twice.
   EXPECT_EQ(NfcFile_CloseHandle(&file), NFC_FILE_ERROR);
   EXPECT_EQ(file.backendHandle, nullptr);
   EXPECT_EQ(NfcFile_CloseHandle(&file), NFC_SUCCESS);
   EXPECT_EQ(gCloseCalls, 1);
   EXPECT_EQ(gClosedHandle, &backend);

   NfcFile_DestroyHandle(&file);
   Nfc_SetLogLevel(previous);
   const NfcFileHandle zero = {};
   // The whole structure is compared byte by byte: no freed pointer may be left that a later
   // teardown could free again.
   EXPECT_EQ(memcmp(&file, &zero, sizeof file), 0);
   std::vector<std::string> lines = capture->GetLines();
   ASSERT_EQ(lines.size(), 5u);
   EXPECT_EQ(lines[1], "[NFC VERBOSE]NfcFile_DestroyHandle: free parent path /vol/parent.tvdk");
   EXPECT_EQ(lines[2], "[NFC VERBOSE]NfcFile_DestroyHandle: free device path /dev/sdb");
   EXPECT_EQ(lines[3], "[NFC VERBOSE]NfcFile_DestroyHandle: returns");
}


TEST(NfcFileTest, PercentIsCappedAndSafeForHugeSizes)
{
   // A size of 0 counts as complete, whatever was moved. In the last two cases moved * 100 does
   // not fit in 64 bits. One byte short of UINT64_MAX must still be 99, where a double would round
   // to 100, and UINT64_MAX / 2 is just under half, so 49.
   struct {
      uint64_t moved;
      uint64_t size;
      uint32_t percent;
   } cases[] = {{0, 0, 100}, {7, 0, 100}, {0, 10, 0}, {5, 10, 50}, {10, 10, 100},
                {11, 10, 100}, {UINT64_MAX - 1, UINT64_MAX, 99}, {UINT64_MAX / 2, UINT64_MAX, 49}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.moved);
      EXPECT_EQ(NfcFile_Percent(c.moved, c.size), c.percent);
   }
}

} // namespace
