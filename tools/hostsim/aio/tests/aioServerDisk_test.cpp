/*
 * The AIO server's disks through the disk back-end: the tables by file type, the open
 * parameters it takes from the request and the session (a failed open released with Close),
 * and a sparse disk written, read, queried and given entries over TLS by the library's AIO
 * client, then read by the disk library itself; the child of a chain served with its parent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "misc/container/bitvector.h"
#include "nfclib/disk/nfcFileDelta.h"
#include "nfclib/disk/nfcFileDsk.h"
#include "nfclib/disk/nfcRuveDod.h"
#include "file/fileIO.h"
#include "nfclib/nfcAio.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcFileObjDesc.h"
#include "nfclib/nfcFileRaw.h"
#include "nfclib/nfcFileTxt.h"
#include "nfclib/nfcSessionSetup.h"
#include "ruveDod.h"
#include "ruvedod/ops/ruveDodChild.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/ops/ruveDodWrap.h"
#include "support/aioServerPeer.h"
#include "tools/hostsim/aio/aioServerInt.h"
#include "tools/testsupport/bytesText.h"
#include "tools/testsupport/server_process.h"

namespace {

using HostSimTest::AioServerPeer;

constexpr auto kWait = std::chrono::seconds(60);
constexpr uint64_t kMiB = 1u << 20;

TEST(AioServerDisk, FileTypesGoToTheirBackEnds)
{
   HostSim::AioServerOptions options;
   const struct {
      uint32_t type;
      const NfcFileOps *ops;
   } cases[] = {
      {NFC_FILE_TYPE_RAW, &NfcFileRawOps},
      {NFC_FILE_TYPE_TEXT, &NfcFileTxtOps},
      {NFC_FILE_TYPE_DISK, &NfcFileDskOps},
      {NFC_FILE_TYPE_RDM_DISK, &NfcFileDskOps},
      {NFC_FILE_TYPE_DELTA_DISK, &NfcFileDeltaDskOps},
      {NFC_FILE_TYPE_DIGEST, nullptr},
      {NFC_FILE_TYPE_DELTA_DIGEST, nullptr},
      {NFC_FILE_TYPE_OBJDESC, &NfcFileObjDescOps},
      {NFC_FILE_TYPE_OBJECT, &NfcFileObjDescOps},
      {9, nullptr},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(HostSim::ServedFileOps(options, c.type), c.ops) << c.type;
   }
}

/* What the server handed to the disk back-end's Open and how often it called Close. */
struct OpenRecord {
   NfcFileOpenParams params{};
   uint32_t diskFlags = 0;
   bool flagsGiven = false;
   NfcErrorCode result = NFC_SUCCESS;
   bool handleSet = false;
   int closes = 0;
};
OpenRecord gRecord;

NfcErrorCode
RecordingOpen(const char *path, uint64_t reserved, const char *passphrase, void **handle,
              NfcFileOpenParams *params, char **createdPath, uint64_t *errDetail)
{
   gRecord.params = *params;
   gRecord.flagsGiven = params->openFlags != nullptr;
   gRecord.diskFlags = gRecord.flagsGiven ? *static_cast<const uint32_t *>(params->openFlags) : 0;
   gRecord.result =
      NfcFileDskOps.Open(path, reserved, passphrase, handle, params, createdPath, errDetail);
   gRecord.handleSet = *handle != nullptr;
   return gRecord.result;
}

NfcErrorCode
RecordingClose(void *handle, uint64_t *errDetail)
{
   gRecord.closes++;
   return NfcFileDskOps.Close(handle, errDetail);
}

const NfcFileOps *
RecordingDiskOps()
{
   static NfcFileOps ops = [] {
      NfcFileOps o = NfcFileDskOps;
      o.Open = RecordingOpen;
      o.Close = RecordingClose;
      return o;
   }();
   return &ops;
}

/*
 * Read-only from disk open flag 0x4, no I/O from 0x1, a secure connection exactly over TLS,
 * the session handed on, and the disk always opened with its parents; a disk that cannot be
 * opened is released through Close once and its code reaches the client.
 */
TEST(AioServerDisk, OpenParametersComeFromTheRequestAndTheSession)
{
   for (bool tls : {false, true}) {
      SCOPED_TRACE(tls ? "tls" : "plain");
      AioServerPeer peer(tls, nullptr, RecordingDiskOps());
      HostSimTest::MakeDisk(peer.Root() + "/d.tvdk", 2, 4 * kMiB);
      NfcSession *session = peer.Connect();
      ASSERT_NE(session, nullptr);
      ASSERT_EQ(NfcAio_OpenSession(session, nullptr), NFC_SUCCESS);
      const struct {
         uint32_t flags;
         uint8_t readOnly;
         uint8_t noIO;
         uint32_t diskFlags;
      } cases[] = {
         {0, 0, 0, RUVEDOD_OPEN_PARENT | RUVEDOD_OPEN_LOCK},
         {RUVEDOD_OPEN_RDONLY, 1, 0, RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_PARENT | RUVEDOD_OPEN_LOCK},
         {RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY, 1, 1,
          RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_PARENT},
         {RUVEDOD_OPEN_NOCIDUPDATE, 0, 0,
          RUVEDOD_OPEN_NOCIDUPDATE | RUVEDOD_OPEN_PARENT | RUVEDOD_OPEN_LOCK},
      };
      for (const auto &c : cases) {
         SCOPED_TRACE(c.flags);
         gRecord = OpenRecord{};
         NfcAioDiskOpenResult disk{};
         ASSERT_EQ(NfcAio_OpenFile(session, "d.tvdk", c.flags, &disk, nullptr, nullptr, nullptr),
                   NFC_SUCCESS);
         EXPECT_EQ(gRecord.params.readOnly, c.readOnly);
         EXPECT_EQ(gRecord.params.noIO, c.noIO);
         EXPECT_EQ(gRecord.params.secureConnection, tls ? 1 : 0);
         EXPECT_NE(gRecord.params.session, nullptr);
         EXPECT_EQ(gRecord.params.sizeOnCreate, 0u);
         ASSERT_TRUE(gRecord.flagsGiven);
         EXPECT_EQ(gRecord.diskFlags, c.diskFlags);
         EXPECT_EQ(disk.fileFlags, c.readOnly != 0 ? 0x4u : 0u);
         EXPECT_EQ(disk.capacity, 4 * kMiB);
         EXPECT_EQ(NfcAio_CloseFile(disk.file, nullptr, nullptr, nullptr), NFC_SUCCESS);
         EXPECT_EQ(gRecord.closes, 1);
      }
      gRecord = OpenRecord{};
      NfcAioDiskOpenResult missing{};
      EXPECT_EQ(NfcAio_OpenFile(session, "none.tvdk", 0, &missing, nullptr, nullptr, nullptr),
                NFC_FILE_MISSING);
      EXPECT_TRUE(gRecord.handleSet);
      EXPECT_EQ(gRecord.closes, 1);
      EXPECT_EQ(NfcAio_CloseSession(session), NFC_SUCCESS);
      Nfc_CloseSession(session);
      std::vector<HostSim::AioSessionReport> reports = peer.Server().WaitForSessions(1, kWait);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].reservedAfterCleanup, reports[0].reservedAtOpen);
   }
}

/* A disk that says it is encrypted opens over TLS, or without I/O, and nowhere else. */
TEST(AioServerDisk, EncryptedDiskNeedsTlsOrNoIO)
{
   static const RuveDodWrapTable table = [] {
      RuveDodWrapTable t = RuveDodWrapTableDefault;
      t.GetEncryptionKey = [](DiskHandle, char **keySafe, uint32_t *keyId) {
         *keySafe = Mem_StrdupOrPanic("keysafe");
         *keyId = 1;
         return RuveDodError{RUVEDOD_SUCCESS};
      };
      return t;
   }();
   const struct {
      bool tls;
      uint32_t flags;
      NfcErrorCode want;
   } cases[] = {
      {false, 0, NFC_NOT_SUPPORTED},
      {false, RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY, NFC_SUCCESS},
      {true, 0, NFC_SUCCESS},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << c.tls << " " << c.flags);
      AioServerPeer peer(c.tls);
      HostSimTest::MakeDisk(peer.Root() + "/enc.tvdk", 2, kMiB);
      NfcRuveDodBindTable(&table);
      NfcSession *session = peer.Connect();
      ASSERT_NE(session, nullptr);
      ASSERT_EQ(NfcAio_OpenSession(session, nullptr), NFC_SUCCESS);
      NfcAioDiskOpenResult disk{};
      EXPECT_EQ(NfcAio_OpenFile(session, "enc.tvdk", c.flags, &disk, nullptr, nullptr, nullptr),
                c.want);
      EXPECT_EQ(NfcAio_CloseSession(session), NFC_SUCCESS);
      Nfc_CloseSession(session);
      ASSERT_EQ(peer.Server().WaitForSessions(1, kWait).size(), 1u);
      NfcRuveDodBindTable(nullptr);
   }
}

/*
 * A 64 MiB sparse disk given 32 MiB of a pattern in every other mebibyte over TLS with 16
 * writes in flight: it reads back, the holes read as zeros, the chunk query names exactly the
 * mebibytes written, disk-database entries are set, got and listed, and after the session the
 * disk library reads the pattern from the disk.
 */
TEST(AioServerDisk, SparseDiskOverTls)
{
   constexpr int kChunks = 32;
   constexpr int kInFlight = 16;
   std::vector<uint8_t> pattern = GzaTest::SeededRandomBytes(kChunks * kMiB, 44);
   AioServerPeer peer(true);
   const std::string path = peer.Root() + "/sparse.tvdk";
   HostSimTest::MakeDisk(path, 2, 2 * kChunks * kMiB);
   NfcSession *session = peer.Connect();
   ASSERT_NE(session, nullptr);
   NfcAioSessionParams params{0, 256 * 1024, 8, 0};
   ASSERT_EQ(NfcAio_OpenSession(session, &params), NFC_SUCCESS);
   NfcAioDiskOpenResult disk{};
   ASSERT_EQ(NfcAio_OpenFile(session, "sparse.tvdk", 0, &disk, nullptr, nullptr, nullptr),
             NFC_SUCCESS);
   EXPECT_EQ(disk.capacity, 2 * kChunks * kMiB);
   EXPECT_EQ(disk.fileFlags, 0u);

   std::vector<uint8_t> back(pattern.size());
   std::vector<uint64_t> offsets;
   for (int i = 0; i < kChunks; i++) {
      offsets.push_back(2 * kMiB * i);
   }
   for (bool read : {false, true}) {
      EXPECT_EQ(HostSimTest::TransferPieces(disk.file, read, read ? back.data() : pattern.data(),
                                            kMiB, offsets, kInFlight),
                0);
   }
   EXPECT_TRUE(back == pattern);
   std::vector<uint8_t> hole(kMiB, 0xA5);
   ASSERT_EQ(NfcAio_AIO(disk.file, NFC_AIO_IO_READ, 0, 5 * kMiB, kMiB, hole.data(), nullptr,
                        nullptr, nullptr, nullptr, nullptr, nullptr),
             NFC_SUCCESS);
   EXPECT_TRUE(hole == std::vector<uint8_t>(kMiB, 0));

   NfcAioChunkResult chunks{0, 2 * kChunks, BitVector_Alloc(2 * kChunks)};
   ASSERT_NE(chunks.bits, nullptr);
   ASSERT_EQ(NfcAio_GetAllocatedSectorChunksInRange(disk.file, 0, 0, kMiB, 0, &chunks, nullptr,
                                                    nullptr, nullptr),
             NFC_SUCCESS);
   EXPECT_EQ(chunks.numChunks, 2u * kChunks);
   std::string bits;
   for (uint64_t i = 0; i < 2 * kChunks; i++) {
      bits += ((chunks.bits->words[i / 32] >> (i % 32)) & 1) != 0 ? '1' : '0';
   }
   std::string expected;
   for (int i = 0; i < kChunks; i++) {
      expected += "10";
   }
   EXPECT_EQ(bits, expected);
   Mem_Free(chunks.bits);

   ASSERT_EQ(NfcAio_DDBSet(disk.file, "gza.served", "over tls", nullptr, nullptr, nullptr),
             NFC_SUCCESS);
   char *value = nullptr;
   ASSERT_EQ(NfcAio_DDBGet(disk.file, "gza.served", &value, nullptr, nullptr, nullptr),
             NFC_SUCCESS);
   EXPECT_STREQ(value, "over tls");
   free(value);
   NfcAioDdbKeys keys{};
   ASSERT_EQ(NfcAio_DDBEnum(disk.file, &keys, nullptr, nullptr, nullptr), NFC_SUCCESS);
   std::vector<std::string> names(keys.keys, keys.keys + keys.count);
   NfcAio_FreeDdbKeys(&keys);
   EXPECT_NE(std::find(names.begin(), names.end(), "gza.served"), names.end());
   EXPECT_NE(std::find(names.begin(), names.end(), "geometry.cylinders"), names.end());

   EXPECT_EQ(NfcAio_CloseFile(disk.file, nullptr, nullptr, nullptr), NFC_SUCCESS);
   EXPECT_EQ(NfcAio_CloseSession(session), NFC_SUCCESS);
   Nfc_CloseSession(session);
   ASSERT_EQ(peer.Server().WaitForSessions(1, kWait).size(), 1u);

   ASSERT_EQ(RuveDod_Init(), RUVEDOD_SUCCESS);
   DiskHandle handle = nullptr;
   ASSERT_EQ(RuveDod_Open(path.c_str(), RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_LOCK, nullptr, &handle),
             RUVEDOD_SUCCESS);
   std::vector<uint8_t> onDisk(kMiB);
   bool same = true;
   for (int i = 0; i < kChunks && same; i++) {
      ASSERT_EQ(RuveDod_Read(handle, 2 * kMiB * i / 512, kMiB / 512, onDisk.data(), nullptr,
                             nullptr),
                RUVEDOD_SUCCESS);
      same = memcmp(onDisk.data(), pattern.data() + kMiB * i, kMiB) == 0;
   }
   EXPECT_TRUE(same);
   char *entry = nullptr;
   EXPECT_EQ(RuveDod_DBGet(handle, "gza.served", &entry), RUVEDOD_SUCCESS);
   EXPECT_STREQ(entry, "over tls");
   free(entry);
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
   RuveDod_Exit();
}

/* A sparse parent of 8 MiB with data at its start, and a child of it. */
void
MakeChain(const std::string &parent, const std::string &child, const std::vector<uint8_t> &data)
{
   HostSimTest::MakeDisk(parent, 2, 8 * kMiB);
   ASSERT_EQ(RuveDod_Init(), RUVEDOD_SUCCESS);
   DiskHandle handle = nullptr;
   ASSERT_EQ(RuveDod_Open(parent.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &handle), RUVEDOD_SUCCESS);
   EXPECT_EQ(RuveDod_Write(handle, 0, data.size() / 512, data.data(), nullptr, nullptr),
             RUVEDOD_SUCCESS);
   RuveDodCreateParam param;
   EXPECT_EQ(RuveDodChildCreateParamFromParent(handle, child.c_str(), &param), RUVEDOD_SUCCESS);
   EXPECT_EQ(RuveDod_CreateChild(handle, &param, nullptr, nullptr), RUVEDOD_SUCCESS);
   Mem_Free(param.fileName);
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
   RuveDod_Exit();
}

/*
 * The kinds the library's client does not take a reply of (it answers NFC_INVALID_REQUEST to
 * a served open of them) still reach their back-ends: a delta disk, a raw-device-mapping
 * disk's table and an object descriptor open; a missing file brings the back-end's own code.
 * The session's clean-up closes what the client left open.
 */
TEST(AioServerDisk, KindsTheClientTakesNoReplyOfAreServed)
{
   AioServerPeer peer(false);
   ASSERT_NO_FATAL_FAILURE(MakeChain(peer.Root() + "/p.tvdk", peer.Root() + "/c.tvdk",
                                     std::vector<uint8_t>(kMiB, 1)));
   GzaTest::WriteFileText(peer.Root() + "/plain.obj", "object");
   NfcSession *session = peer.Connect();
   ASSERT_NE(session, nullptr);
   ASSERT_EQ(NfcAio_OpenSession(session, nullptr), NFC_SUCCESS);
   const struct {
      uint32_t type;
      const char *name;
      uint32_t flags;
      NfcErrorCode want;
   } cases[] = {
      {NFC_FILE_TYPE_DELTA_DISK, "c.tvdk", RUVEDOD_OPEN_RDONLY, NFC_INVALID_REQUEST},
      {NFC_FILE_TYPE_DELTA_DISK, "none.tvdk", RUVEDOD_OPEN_RDONLY, NFC_FILE_MISSING},
      {NFC_FILE_TYPE_RDM_DISK, "p.tvdk", RUVEDOD_OPEN_RDONLY, NFC_INVALID_REQUEST},
      {NFC_FILE_TYPE_OBJDESC, "plain.obj", FILEIO_OPEN_ACCESS_READ, NFC_INVALID_REQUEST},
      {NFC_FILE_TYPE_OBJDESC, "none.obj", FILEIO_OPEN_ACCESS_READ, NFC_FILE_MISSING},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << c.type << " " << c.name);
      NfcAioObjectOpenResult result{};
      EXPECT_EQ(HostSim::OpenTypedFile(session, c.name, c.type, c.flags, 0, &result), c.want);
   }
   EXPECT_EQ(NfcAio_CloseSession(session), NFC_SUCCESS);
   Nfc_CloseSession(session);
   std::vector<HostSim::AioSessionReport> reports = peer.Server().WaitForSessions(1, kWait);
   ASSERT_EQ(reports.size(), 1u);
   EXPECT_EQ(reports[0].reservedAfterCleanup, reports[0].reservedAtOpen);
}

/*
 * The child of a chain of two links is served with its parent under it: the parent's data
 * reads through the child, a write lands in the child alone, and the chunk query of the whole
 * chain names both.
 */
TEST(AioServerDisk, ChainChildOpensWithItsParent)
{
   AioServerPeer peer(false);
   const std::string parent = peer.Root() + "/base.tvdk";
   std::vector<uint8_t> base(kMiB, 0x5B);
   std::vector<uint8_t> top(kMiB, 0xC7);
   ASSERT_NO_FATAL_FAILURE(MakeChain(parent, peer.Root() + "/child.tvdk", base));
   DiskHandle handle = nullptr;

   NfcSession *session = peer.Connect();
   ASSERT_NE(session, nullptr);
   ASSERT_EQ(NfcAio_OpenSession(session, nullptr), NFC_SUCCESS);
   NfcAioDiskOpenResult disk{};
   ASSERT_EQ(NfcAio_OpenFile(session, "child.tvdk", 0, &disk, nullptr, nullptr, nullptr),
             NFC_SUCCESS);
   EXPECT_EQ(disk.capacity, 8 * kMiB);
   ASSERT_EQ(NfcAio_AIO(disk.file, 0, 0, 4 * kMiB, kMiB, top.data(), nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr),
             NFC_SUCCESS);
   std::vector<uint8_t> back(kMiB);
   for (const auto &[offset, want] : {std::pair{uint64_t{0}, &base}, std::pair{4 * kMiB, &top}}) {
      ASSERT_EQ(NfcAio_AIO(disk.file, NFC_AIO_IO_READ, 0, offset, kMiB, back.data(), nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr),
                NFC_SUCCESS);
      EXPECT_TRUE(back == *want) << offset;
   }
   NfcAioChunkResult chunks{0, 8, BitVector_Alloc(8)};
   ASSERT_EQ(NfcAio_GetAllocatedSectorChunksInRange(disk.file, 0, 0, kMiB, 0, &chunks, nullptr,
                                                    nullptr, nullptr),
             NFC_SUCCESS);
   EXPECT_EQ(chunks.bits->words[0] & 0xFFu, 0x11u);
   Mem_Free(chunks.bits);
   EXPECT_EQ(NfcAio_CloseSession(session), NFC_SUCCESS);
   Nfc_CloseSession(session);

   /* The parent still holds only its own data. */
   ASSERT_EQ(RuveDod_Init(), RUVEDOD_SUCCESS);
   ASSERT_EQ(RuveDod_Open(parent.c_str(), RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_LOCK, nullptr,
                          &handle),
             RUVEDOD_SUCCESS);
   ASSERT_EQ(RuveDod_Read(handle, 4 * kMiB / 512, kMiB / 512, back.data(), nullptr, nullptr),
             RUVEDOD_SUCCESS);
   EXPECT_TRUE(back == std::vector<uint8_t>(kMiB, 0));
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
   RuveDod_Exit();
}

} // namespace
