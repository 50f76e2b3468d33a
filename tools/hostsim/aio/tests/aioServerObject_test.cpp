/*
 * Objects served by the AIO server through the object back-end: created, written and read
 * over TLS with writes in flight, then opened again read-only with their size in the reply.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "file/fileIO.h"
#include "nfclib/nfcAio.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcSessionSetup.h"
#include "support/aioServerPeer.h"
#include "tools/testsupport/bytesText.h"

namespace {

// Sixteen pieces of 256 KiB make an object of 4 MiB (4194304 bytes), small enough for the 32-bit
// length of the single read below.
constexpr uint32_t kPiece = 256 * 1024;
constexpr int kPieces = 16;

// Fixes the file type to the object kind and hands back the result code unchanged, so callers can
// check for failures as well as successes.
NfcErrorCode
OpenObject(NfcSession *session, const char *name, uint32_t access, uint32_t action,
           NfcAioObjectOpenResult *result)
{
   return HostSim::OpenTypedFile(session, name, NFC_FILE_TYPE_OBJECT, access, action, result);
}

TEST(AioServerObject, WrittenAndReadThroughTheObjectBackEnd)
{
   std::vector<uint8_t> bytes = GzaTest::SeededRandomBytes(size_t{kPiece} * kPieces, 8);
   HostSimTest::AioServerPeer peer(true);
   NfcSession *session = peer.Connect();
   ASSERT_NE(session, nullptr);
   ASSERT_EQ(NfcAio_OpenSession(session, nullptr), NFC_SUCCESS);

   NfcAioObjectOpenResult object{};
   ASSERT_EQ(OpenObject(session, "o.obj", FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                        FILEIO_ACTION_OPEN_CREATE, &object),
             NFC_SUCCESS);
   // This open asked for write access, so the reply carries 0x2; the read-only open further down
   // expects 0.
   EXPECT_EQ(object.value, 0x2u);
   std::vector<uint64_t> offsets;
   for (int i = 0; i < kPieces; i++) {
      offsets.push_back(uint64_t{kPiece} * i);
   }
   // Up to 8 writes are in flight at offsets 0, 262144 and so on to 3932160; a return of 0 means
   // no piece failed.
   EXPECT_EQ(HostSimTest::TransferPieces(object.file, false, bytes.data(), kPiece, offsets, 8), 0);
   std::vector<uint8_t> back(bytes.size());
   // Without a callback the call waits and returns NFC_SUCCESS, not NFC_ASYNC. One request covers
   // all 16 pieces, so a misplaced piece shows up in the comparison.
   ASSERT_EQ(NfcAio_AIO(object.file, NFC_AIO_IO_READ, 0, 0, static_cast<uint32_t>(back.size()),
                        back.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
             NFC_SUCCESS);
   EXPECT_TRUE(back == bytes);
   EXPECT_EQ(NfcAio_CloseFile(object.file, nullptr, nullptr, nullptr), NFC_SUCCESS);

   /* Read-only: flag 0x2 clear, the size twice from Stat, then the bytes. */
   NfcAioObjectOpenResult again{};
   ASSERT_EQ(OpenObject(session, "o.obj", FILEIO_OPEN_ACCESS_READ, FILEIO_ACTION_OPEN, &again),
             NFC_SUCCESS);
   EXPECT_EQ(again.value, 0u);
   uint64_t sizes[2] = {};
   // The first 16 bytes of the id hold two 64-bit sizes, both 4194304 here; copying them out
   // avoids any alignment assumption.
   memcpy(sizes, again.id, sizeof sizes);
   EXPECT_EQ(sizes[0], bytes.size());
   EXPECT_EQ(sizes[1], bytes.size());
   std::vector<uint8_t> tail(kPiece);
   // Reads the last piece, from 4194304 - 262144 = 3932160 up to the exact end of the object.
   ASSERT_EQ(NfcAio_AIO(again.file, NFC_AIO_IO_READ, 0, bytes.size() - kPiece, kPiece,
                        tail.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
             NFC_SUCCESS);
   EXPECT_EQ(memcmp(tail.data(), bytes.data() + bytes.size() - kPiece, kPiece), 0);
   NfcAioObjectOpenResult missing{};
   EXPECT_EQ(OpenObject(session, "none.obj", FILEIO_OPEN_ACCESS_READ, FILEIO_ACTION_OPEN,
                        &missing),
             NFC_FILE_MISSING);
   // The read-only file is still open at this point; only the session is closed.
   EXPECT_EQ(NfcAio_CloseSession(session), NFC_SUCCESS);
   Nfc_CloseSession(session);
   // Reads the file directly from the server's root, bypassing the protocol. The size is compared
   // first so that memcmp cannot run past a shorter file.
   std::string onDisk = GzaTest::ReadFileText(peer.Root() + "/o.obj");
   EXPECT_TRUE(onDisk.size() == bytes.size() &&
               memcmp(onDisk.data(), bytes.data(), bytes.size()) == 0);
}

} // namespace
