/*
 * The C++ AIO server against the library's AIO client: the session set up with the client's
 * parameters (a refused buffer set ends the connection), opens by file type, and 64 MiB
 * written and read back over TLS within the server's buffer set.
 */
#include <gtest/gtest.h>

#include <vector>

#include "file/fileIO.h"
#include "nfclib/nfcAio.h"
#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcCompress.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcMem.h"
#include "nfclib/nfcSessionSetup.h"
#include "nfclib/nfcState.h"
#include "support/aioServerPeer.h"
#include "tools/testsupport/bytesText.h"

namespace {

using HostSimTest::AioServerPeer;

constexpr auto kWait = std::chrono::seconds(60);

/* A refused buffer set: the client's open fails with the server's code and the connection
 * closes; the server kept nothing. */
TEST(AioServerSession, RefusedBufferSetEndsTheConnection)
{
   AioServerPeer peer(false);
   NfcSession *session = peer.Connect();
   ASSERT_NE(session, nullptr);
   NfcAioSessionParams params{0, 4194305, 1, 0};
   EXPECT_EQ(NfcAio_OpenSession(session, &params), NFC_NO_MEMORY);
   Nfc_CloseSession(session);
   std::vector<HostSim::AioSessionReport> reports = peer.Server().WaitForSessions(1, kWait);
   ASSERT_EQ(reports.size(), 1u);
   EXPECT_FALSE(reports[0].aioOpened);
   EXPECT_EQ(reports[0].initResult, NFC_NO_MEMORY);
}

/*
 * Raw files are served by the raw back-end and disks by the disk one (the reply's geometry
 * from the disk's entries), types the server does not serve are refused; failures keep the
 * session going. (The client takes no text-file open reply.)
 */
TEST(AioServerSession, OpenByFileType)
{
   AioServerPeer peer(false);
   HostSimTest::MakeDisk(peer.Root() + "/disk.tvdk", 3, uint64_t{3} * 512 * 255 * 63);
   HostSimTest::SetDiskEntries(peer.Root() + "/disk.tvdk", {{"geometry.cylinders", "3"},
                                                            {"geometry.heads", "255"},
                                                            {"geometry.sectors", "63"}});
   NfcSession *session = peer.Connect();
   ASSERT_NE(session, nullptr);
   ASSERT_EQ(NfcAio_OpenSession(session, nullptr), NFC_SUCCESS);

   NfcAioDiskOpenResult disk{};
   ASSERT_EQ(NfcAio_OpenFile(session, "disk.tvdk", 0, &disk, nullptr, nullptr, nullptr),
             NFC_SUCCESS);
   EXPECT_EQ(disk.capacity, 3u * 512 * 255 * 63);
   EXPECT_EQ(disk.sectorSize, 512u);
   EXPECT_EQ(disk.cylinders, 3u);
   EXPECT_EQ(disk.heads, 255u);
   EXPECT_EQ(disk.sectors, 63u);

   struct Case {
      const char *name;
      uint32_t type;
      uint32_t access;
      uint32_t action;
      NfcErrorCode result;
      uint64_t flags; /* +20 of the reply */
      uint64_t size;  /* +28 */
   } const cases[] = {
      {"new.bin", NFC_FILE_TYPE_RAW, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
       FILEIO_ACTION_OPEN_CREATE, NFC_SUCCESS, 0x2, 0},
      {"missing.bin", NFC_FILE_TYPE_RAW, FILEIO_OPEN_ACCESS_READ, FILEIO_ACTION_OPEN,
       NFC_FILE_MISSING, 0, 0},
      {"disk.tvdk", NFC_FILE_TYPE_DIGEST, 0, 0, NFC_NOT_SUPPORTED, 0, 0},
      /* The text back-end's failed open leaves a handle that the server releases. */
      {"missing.txt", NFC_FILE_TYPE_TEXT, FILEIO_OPEN_ACCESS_READ, 0, NFC_FILE_ERROR, 0, 0},
      {"../escape", NFC_FILE_TYPE_RAW, FILEIO_OPEN_ACCESS_READ, 0, NFC_INVALID_ARGUMENT, 0, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      NfcAioRawOpenResult result{};
      EXPECT_EQ(HostSim::OpenTypedFile(session, c.name, c.type, c.access, c.action, &result),
                c.result);
      if (c.result == NFC_SUCCESS) {
         EXPECT_EQ(result.value1, c.flags);
         EXPECT_EQ(result.value2, c.size);
      }
   }
   EXPECT_TRUE(GzaTest::ReadFileText(peer.Root() + "/new.bin").empty());
   EXPECT_EQ(NfcAio_CloseSession(session), NFC_SUCCESS);
   Nfc_CloseSession(session);
   std::vector<HostSim::AioSessionReport> reports = peer.Server().WaitForSessions(1, kWait);
   ASSERT_EQ(reports.size(), 1u);
   EXPECT_TRUE(reports[0].closedByClient);
   EXPECT_EQ(reports[0].stateAfterCleanup, static_cast<uint32_t>(NFC_IDLE));
   EXPECT_EQ(reports[0].reservedAfterCleanup, reports[0].reservedAtOpen);
}

/* Compressed data is refused, both ways, and the session goes on with plain data. */
TEST(AioServerSession, CompressedDataIsRefused)
{
   AioServerPeer peer(false);
   NfcSession *session = peer.Connect();
   ASSERT_NE(session, nullptr);
   ASSERT_EQ(NfcAio_OpenSession(session, nullptr), NFC_SUCCESS);
   NfcAioFile *file = HostSim::OpenRawFile(session, "c.bin", FILEIO_ACTION_OPEN_CREATE);
   ASSERT_NE(file, nullptr);
   std::vector<uint8_t> zeros(200000, 0); /* shrinks, so it goes out compressed */
   EXPECT_EQ(NfcAio_AIO(file, 0, NFC_COMPRESSION_ZLIB, 0, static_cast<uint32_t>(zeros.size()),
                        zeros.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
             NFC_NOT_SUPPORTED);
   EXPECT_EQ(NfcAio_AIO(file, NFC_AIO_IO_READ, NFC_COMPRESSION_ZLIB, 0, 4096, zeros.data(),
                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
             NFC_NOT_SUPPORTED);
   char text[] = "plain";
   EXPECT_EQ(NfcAio_AIO(file, 0, 0, 0, sizeof text - 1, text, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr),
             NFC_SUCCESS);
   EXPECT_EQ(NfcAio_CloseSession(session), NFC_SUCCESS);
   Nfc_CloseSession(session);
   EXPECT_EQ(GzaTest::ReadFileText(peer.Root() + "/c.bin"), "plain");
}

/* The program: ready line, service (a raw file and a disk), and its end when standard input
 * closes. */
TEST(AioServerProgram, ServesUnderTheStartUpContract)
{
   GzaTest::TempDir root;
   HostSimTest::MakeDisk(root.File("p.tvdk"), 2, 1u << 20);
   GzaTest::ServerProcessOptions options;
   options.argv = {std::string(GZA_BINARY_DIR) + "/tools/hostsim/nfc_aio_server", "--root",
                   root.Path(), "--plain"};
   GzaTest::ServerProcess server(options);
   NfcSession *session = HostSim::ConnectAioClient(server.Port(), false, "");
   ASSERT_NE(session, nullptr);
   ASSERT_EQ(NfcAio_OpenSession(session, nullptr), NFC_SUCCESS);
   NfcAioFile *file = HostSim::OpenRawFile(session, "p.bin", FILEIO_ACTION_OPEN_CREATE);
   ASSERT_NE(file, nullptr);
   char text[] = "written by the client";
   EXPECT_EQ(NfcAio_AIO(file, 0, 0, 0, sizeof text - 1, text, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr),
             NFC_SUCCESS);
   NfcAioDiskOpenResult disk{};
   EXPECT_EQ(NfcAio_OpenFile(session, "p.tvdk", 0, &disk, nullptr, nullptr, nullptr),
             NFC_SUCCESS);
   EXPECT_EQ(disk.capacity, 1u << 20);
   EXPECT_EQ(NfcAio_CloseSession(session), NFC_SUCCESS);
   Nfc_CloseSession(session);
   EXPECT_EQ(GzaTest::ReadFileText(root.File("p.bin")), "written by the client");
   server.Stop();
}

/*
 * 64 MiB of random bytes written with 16 in flight into a raw file over TLS and read back: the
 * file on disk and the bytes read equal them, and with 4 buffers of 64 KiB the server session's
 * quota never grows beyond its buffer set and reusable buffers, whatever the file's size.
 */
TEST(AioServerTransfer, SixtyFourMebibytesOverTls)
{
   constexpr uint32_t kChunk = 1u << 20;
   constexpr int kChunks = 64;
   constexpr int kInFlight = 16;
   uint64_t memStart = NfcMemGetInUse();
   std::vector<uint8_t> bytes = GzaTest::SeededRandomBytes(size_t{kChunk} * kChunks, 64);
   {
      AioServerPeer peer(true);
      NfcSession *session = peer.Connect();
      ASSERT_NE(session, nullptr);
      NfcAioSessionParams params{0, 65536, 4, 0};
      ASSERT_EQ(NfcAio_OpenSession(session, &params), NFC_SUCCESS);
      NfcAioFile *file = HostSim::OpenRawFile(session, "big.bin", FILEIO_ACTION_OPEN_CREATE);
      ASSERT_NE(file, nullptr);

      std::vector<uint8_t> back(bytes.size());
      std::vector<uint64_t> offsets;
      for (int i = 0; i < kChunks; i++) {
         offsets.push_back(uint64_t{kChunk} * i);
      }
      for (bool read : {false, true}) {
         EXPECT_EQ(HostSimTest::TransferPieces(file, read, read ? back.data() : bytes.data(),
                                               kChunk, offsets, kInFlight),
                   0);
      }
      EXPECT_TRUE(back == bytes);
      EXPECT_EQ(NfcAio_CloseSession(session), NFC_SUCCESS);
      Nfc_CloseSession(session);

      std::vector<HostSim::AioSessionReport> reports = peer.Server().WaitForSessions(1, kWait);
      ASSERT_EQ(reports.size(), 1u);
      const HostSim::AioSessionReport &r = reports[0];
      EXPECT_EQ(r.bufferCount, 4u);
      EXPECT_EQ(r.bufferSize, 65536u);
      EXPECT_LE(r.peakInFlight, 4u);
      /* The set's buffers (each with room for a reply header), the read-ahead buffer and the
       * session's small records; nothing that grows with the bytes moved. */
      uint64_t bound = r.reservedAtOpen + 4 * (65536 + 4096) + 65536 + 16384;
      EXPECT_LE(r.peakBytes, bound);
      RecordProperty("server_quota_peak_bytes", std::to_string(r.peakBytes));
      EXPECT_EQ(r.reservedAfterCleanup, r.reservedAtOpen);
      EXPECT_EQ(r.stateAfterCleanup, static_cast<uint32_t>(NFC_IDLE));
      std::string onDisk = GzaTest::ReadFileText(peer.Root() + "/big.bin");
      EXPECT_TRUE(onDisk.size() == bytes.size() &&
                  memcmp(onDisk.data(), bytes.data(), bytes.size()) == 0);
   }
   EXPECT_EQ(NfcMemGetInUse(), memStart);
}

} // namespace
