/*
 * The disk stream between real disks: a sparse disk of data and holes streamed handle to
 * handle, a flat destination that leaves long zero runs unwritten, a full file system, and the
 * stream buffers against the session's quota.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "nfclib/disk/nfcFileDskStream.h"
#include "nfclib/disk/nfcRuveDod.h"
#include "nfclib/nfcMem.h"
#include "nfclib/nfcSession.h"
#include "pendrix/mxuser.h"
#include "platform/platformSyscall.h"
#include "ruveDod.h"
#include "ruvedod/ops/ruveDodWrap.h"
#include "support/nfcDskFakeDisk.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

constexpr uint64_t kDiskBytes = 64ull << 20;
// 131072 sectors, which makes 64 regions of 2048.
constexpr uint64_t kSectors = kDiskBytes / 512;
constexpr size_t kChunk = 256 * 1024;
constexpr uint64_t kRegion = 2048; /* sectors of one 1 MiB region of the layout */

/* The keys the stream leaves out, which the copy therefore lacks. */
const char *const kSkipped[] = {"KMFilters", "iofilters.copy", "sidecars", "nfcSourceCID"};

/* Sector s, byte j of the data; never a zero sector. */
uint8_t
Pattern(uint64_t s, uint64_t j)
{
   // The values run from 1 to 251, so no byte is zero. The next sector is the same sequence moved
   // on by 31, so data shifted by a sector does not compare equal.
   return static_cast<uint8_t>((s * 31 + j) % 251 + 1);
}

/* The data extents of the source: 256 sectors at a shifting place in every other region,
 * and three sectors off any grain in every fifth. */
std::vector<std::pair<uint64_t, uint64_t>>
Layout()
{
   // The extents come out in ascending order and do not overlap. The large one ends at most at 6 *
   // 128 + 256 = 1024 within its region, before the small one at 1501. Region 2, for example, has
   // its data at 4096 + 256 = 4352.
   std::vector<std::pair<uint64_t, uint64_t>> extents;
   for (uint64_t r = 0; r < kSectors / kRegion; r++) {
      if (r % 2 == 0) {
         extents.emplace_back(r * kRegion + (r % 7) * 128, 256);
      }
      if (r % 5 == 0) {
         extents.emplace_back(r * kRegion + 1501, 3);
      }
   }
   return extents;
}

// Reads the whole disk database into a map, so two disks compare regardless of the order of their
// keys. DBEnum returns an array ended by a null pointer; the array, its keys and each value are
// freed here.
std::map<std::string, std::string>
Database(void *h)
{
   std::map<std::string, std::string> db;
   char **keys = nullptr;
   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.DBEnum(h, &keys));
   for (char **k = keys; k != nullptr && *k != nullptr; k++) {
      char *value = nullptr;
      EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.DBGet(h, *k, &value, nullptr));
      // A key without a value is kept with an empty string, so its presence still counts in a
      // comparison.
      db[*k] = value != nullptr ? value : "";
      Mem_Free(value);
      Mem_Free(*k);
   }
   Mem_Free(keys);
   return db;
}

/* Every Write the forwarding table passes on, and the longest zero stretch in it. */
struct WriteRecord {
   // All three fields are in sectors.
   uint64_t start;
   uint64_t count;
   uint64_t longestZeroRun;
};
std::vector<WriteRecord> gWrites;

// Counts whole zero sectors only; a sector with a single nonzero byte ends the run. Sectors of
// zero, data, zero, zero give 2.
uint64_t
LongestZeroRun(const uint8_t *bytes, uint64_t sectors)
{
   static const uint8_t zero[512] = {};
   uint64_t longest = 0, run = 0;
   for (uint64_t s = 0; s < sectors; s++) {
      run = memcmp(bytes + s * 512, zero, 512) == 0 ? run + 1 : 0;
      longest = std::max(longest, run);
   }
   return longest;
}

// The default table with its Write observed: the buffer is measured first and then passed on
// unchanged, so the disk is still really written.
RuveDodWrapTable
ForwardingTable()
{
   RuveDodWrapTable t = RuveDodWrapTableDefault;
   t.Write = [](DiskHandle disk, uint64_t start, uint64_t n, const void *buffer,
                RuveDodCallback cb, void *data) {
      gWrites.push_back({start, n, LongestZeroRun(static_cast<const uint8_t *>(buffer), n)});
      return RuveDodWrapTableDefault.Write(disk, start, n, buffer, cb, data);
   };
   return t;
}

class NfcFileDskStreamDiskTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      NfcRuveDodBindTable(nullptr);
   }
   void TearDown() override
   {
      // The system calls are restored first, so that the library shuts down with the real ones if
      // a test ended early.
      Platform_SyscallRestoreAll();
      NfcRuveDodBindTable(nullptr);
      RuveDod_Exit();
   }
   /* A new disk of size bytes made through the back-end's open, left open. */
   void *Create(const std::string &name, uint32_t conv, uint64_t size = kDiskBytes)
   {
      // The size is in bytes here. Open returns the created name in allocated memory, which is
      // freed below; the handle is the caller's to close.
      NfcFileOpenParams p = {};
      p.convFlags = conv;
      p.sizeOnCreate = size;
      void *h = nullptr;
      char *created = nullptr;
      EXPECT_EQ(NFC_SUCCESS,
                NfcFileDskOps.Open(mDir.File(name).c_str(), 0, nullptr, &h, &p, &created,
                                   nullptr));
      Mem_Free(created);
      return h;
   }
   void *OpenSource(const std::string &name)
   {
      NfcFileOpenParams p = {};
      p.readOnly = 1;
      void *h = nullptr;
      EXPECT_EQ(NFC_SUCCESS,
                NfcFileDskOps.Open(mDir.File(name).c_str(), 0, nullptr, &h, &p, nullptr,
                                   nullptr));
      return h;
   }
   /* The source of the layout, with entries the stream carries and ones it leaves out. */
   void MakeSource()
   {
      void *h = Create("src.tvdk", 0);
      // Nothing outside the extents is written, which leaves the holes of the sparse disk. Pwrite
      // takes a byte offset, hence start * 512.
      for (const auto &[start, count] : Layout()) {
         std::vector<uint8_t> data(count * 512);
         for (uint64_t i = 0; i < data.size(); i++) {
            data[i] = Pattern(start + i / 512, i % 512);
         }
         ASSERT_EQ(NFC_SUCCESS, NfcFileDskOps.Pwrite(h, data.data(),
                                                     static_cast<uint32_t>(data.size()),
                                                     start * 512, nullptr, nullptr));
      }
      for (const char *key : {"tools.note", "tools.owner"}) {
         EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.DBSet(h, key, "v", nullptr)) << key;
      }
      ASSERT_EQ(NFC_SUCCESS, NfcFileDskOps.Close(h, nullptr));
   }
   /* Streams src into dst in chunks of that size; false at the first failing call. */
   static bool Stream(void *src, void *dst, size_t chunkBytes = kChunk)
   {
      // The loop starts with the metadata chunk, as the handles come straight from Open. A Read of
      // 0 is the proper end, and a Write that takes less than the whole chunk counts as a failure.
      std::vector<uint8_t> chunk(chunkBytes);
      for (;;) {
         const int64_t n = NfcFileDskOps.Read(src, chunk.data(), chunk.size());
         if (n <= 0) {
            return n == 0;
         }
         if (NfcFileDskOps.Write(dst, chunk.data(), static_cast<uint64_t>(n), nullptr,
                                 nullptr) != n) {
            return false;
         }
      }
   }
   void ExpectSameSectors(const std::string &a, const std::string &b)
   {
      void *ha = OpenSource(a);
      void *hb = OpenSource(b);
      std::vector<uint8_t> ba(1 << 20), bb(1 << 20);
      // Compares 1 MiB at a time. The disk is a multiple of that, so the last read does not pass
      // its end.
      for (uint64_t off = 0; off < kDiskBytes; off += ba.size()) {
         ASSERT_EQ(NFC_SUCCESS, NfcFileDskOps.Pread(ha, ba.data(), ba.size(), off, nullptr,
                                                    nullptr));
         ASSERT_EQ(NFC_SUCCESS, NfcFileDskOps.Pread(hb, bb.data(), bb.size(), off, nullptr,
                                                    nullptr));
         ASSERT_TRUE(ba == bb) << "at byte " << off;
      }
      NfcFileDskOps.Close(ha, nullptr);
      NfcFileDskOps.Close(hb, nullptr);
   }
   GzaTest::ScratchDir mDir{"gza-dsk-stream"};
};

TEST_F(NfcFileDskStreamDiskTest, ASparseDiskStreamsHandleToHandle)
{
   MakeSource();
   void *src = OpenSource("src.tvdk");
   const uint32_t cid = static_cast<NfcFileDskHandle *>(src)->info->cid;
   // An unknown content id on both sides would make the later comparison meaningless.
   ASSERT_NE(kNfcFileDskNone, cid);
   void *dst = Create("dst.tvdk", 0);
   ASSERT_TRUE(Stream(src, dst));
   // The last data ends at sector 128000, so reaching 131072 shows that the hole at the end is
   // streamed as well.
   EXPECT_EQ(kSectors, static_cast<NfcFileDskHandle *>(dst)->curSector);
   std::map<std::string, std::string> want = Database(src);
   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Close(dst, nullptr));
   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Close(src, nullptr));

   ExpectSameSectors("src.tvdk", "dst.tvdk");
   // The copy is opened again so that the content id and the entries are those stored on disk, not
   // those held by the handle that received them.
   void *copy = OpenSource("dst.tvdk");
   EXPECT_EQ(cid, static_cast<NfcFileDskHandle *>(copy)->info->cid);
   std::map<std::string, std::string> got = Database(copy);
   NfcFileDskOps.Close(copy, nullptr);
   for (const char *key : kSkipped) {
      EXPECT_EQ(0u, got.count(key)) << key;
      // The skipped keys are taken out of the expectation, after which the two databases have to
      // match exactly.
      want.erase(key);
   }
   EXPECT_EQ("v", got["tools.note"]);
   EXPECT_EQ(want, got);
}

TEST_F(NfcFileDskStreamDiskTest, AFlatDestinationLeavesLongZeroRunsUnwritten)
{
   MakeSource();
   static const RuveDodWrapTable table = ForwardingTable();
   // Bound after the source is made, so that only the writes of the streaming part are recorded.
   NfcRuveDodBindTable(&table);
   gWrites.clear();
   void *src = OpenSource("src.tvdk");
   void *dst = Create("flat.tvdk", NFC_CONV_FLAT | NFC_CONV_MONOLITHIC);
   /* Chunks that hold a whole buffer of sectors: received runs then fill the buffer alone. */
   ASSERT_TRUE(Stream(src, dst, 4 * kChunk));
   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Close(dst, nullptr));
   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Close(src, nullptr));
   NfcRuveDodBindTable(nullptr);

   uint64_t written = 0;
   for (const WriteRecord &w : gWrites) {
      // A run of 64 zero sectors is long enough to be left out; shorter ones may be written along
      // with the data around them.
      EXPECT_LT(w.longestZeroRun, 64u) << w.count << " sectors at " << w.start;
      written += w.count;
   }
   uint64_t data = 0;
   for (const auto &extent : Layout()) {
      data += extent.second;
   }
   // Every data sector has to be written, 32 * 256 + 13 * 3 = 8231 in all. The upper bound allows
   // each write up to 63 zero sectors at either end.
   EXPECT_GE(written, data);
   EXPECT_LT(written, data + gWrites.size() * 2 * 63);
   ExpectSameSectors("src.tvdk", "flat.tvdk");
}

// Fails as a full file system does, with -1 and ENOSPC in errno. The vectored twin below is needed
// because the disk library may write through either call.
ssize_t
NoSpacePwrite(int, const void *, size_t, off_t)
{
   errno = ENOSPC;
   return -1;
}

ssize_t
NoSpacePwritev(int, const struct iovec *, int, off_t)
{
   errno = ENOSPC;
   return -1;
}

TEST_F(NfcFileDskStreamDiskTest, AFullFileSystemEndsTheWrite)
{
   // The disk is created before the system calls are replaced, so its creation still succeeds.
   void *dst = Create("full.tvdk", 0, 1 << 20);
   std::vector<uint8_t> chunk = {0x21, 0x43, 0x65, 0x87, 0, 0, 0, 0,
                                 0x78, 0x56, 0x34, 0x12, 0x00, 0x82, 0, 0}; /* 512 data */
   // The 512 sectors are 256 KiB, the amount the quota test sees reserved per stream buffer. The
   // filler is nonzero, so the data cannot be passed over as a zero run.
   chunk.resize(chunk.size() + 512 * 512, 0x6B);
   ASSERT_TRUE(Platform_SyscallReplace("pwrite", NoSpacePwrite));
   ASSERT_TRUE(Platform_SyscallReplace("pwritev", NoSpacePwritev));
   EXPECT_EQ(-1, NfcFileDskOps.Write(dst, chunk.data(), chunk.size(), nullptr, nullptr));
   // Restored before Close, which may still have to write.
   Platform_SyscallRestoreAll();
   EXPECT_EQ(NFC_NO_DISKSPACE, NfcFileDskOps.GetLastNfcError(dst));
   // Pins the numeric value too, so that renumbering the error codes is noticed.
   EXPECT_EQ(14, NfcFileDskOps.GetLastNfcError(dst));
   NfcFileDskOps.Close(dst, nullptr);
}

// Runs the stream on a fake disk with a session attached, so that the counters for stream memory
// can be compared exactly.
class NfcFileDskStreamQuotaTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The counter is shared by the whole process; a reservation left from an earlier test would
      // distort the sums below.
      ASSERT_EQ(0u, NfcMemGetStreamInUse());
      NfcAllocSession(&mSession);
      NfcDskTest::Bind(&mDisk);
   }
   void TearDown() override
   {
      NfcDskTest::Unbind();
      // The limits are process-wide as well and would otherwise stay lowered for later tests.
      NfcMemSetLimits(NFC_DEFAULT_MEM_MAX, NFC_DEFAULT_STREAM_MEM_MAX);
      MXUser_DestroyRWLock(mSession->lastErrorLock);
      MXUser_DestroyRWLock(mSession->aioContextLock);
      Mem_Free(mSession);
   }
   /* A source of data past its metadata, streaming for mSession. */
   NfcFileDskHandle *Stream()
   {
      NfcFileDskHandle *h = mDisk.Open(1024, 0);
      // Nonzero contents make the first Read find data, which is when a buffer is needed. The
      // session has to be set before that Read, so that the buffer is charged to it.
      std::fill(mDisk.sectors.begin(), mDisk.sectors.end(), 0x5A);
      h->session = mSession;
      h->metadataDone = 1;
      return h;
   }
   NfcDskTest::FakeDisk mDisk;
   NfcSession *mSession = nullptr;
};

TEST_F(NfcFileDskStreamQuotaTest, EachStreamingHandleHoldsOneBufferUntilClose)
{
   std::vector<uint8_t> chunk(kChunk);
   // Room for exactly two buffers of 256 KiB.
   NfcMemSetLimits(NFC_DEFAULT_MEM_MAX, 512 * 1024);
   NfcFileDskHandle *a = Stream();
   NfcFileDskHandle *b = Stream();
   NfcFileDskHandle *c = Stream();
   EXPECT_EQ(0u, mSession->reservedStreamBytes.load()) << "nothing before the first data";
   EXPECT_GT(NfcFileDskOps.Read(a, chunk.data(), chunk.size()), 0);
   EXPECT_EQ(256u * 1024, mSession->reservedStreamBytes.load());
   // A second Read on the same handle uses the buffer it already has; the total of 512 KiB below
   // comes from a and b together.
   EXPECT_GT(NfcFileDskOps.Read(a, chunk.data(), chunk.size()), 0);
   EXPECT_GT(NfcFileDskOps.Read(b, chunk.data(), chunk.size()), 0);
   EXPECT_EQ(512u * 1024, mSession->reservedStreamBytes.load());
   /* The third finds the cap reached: it fails and holds nothing. */
   EXPECT_EQ(-1, NfcFileDskOps.Read(c, chunk.data(), chunk.size()));
   EXPECT_EQ(24u, c->lastError);
   EXPECT_EQ(nullptr, c->streamBuf);
   // The process-wide count and the session's agree, so the refused request was taken back from
   // both.
   EXPECT_EQ(512u * 1024, NfcMemGetStreamInUse());
   EXPECT_EQ(512u * 1024, mSession->reservedStreamBytes.load());
   NfcDskTest::Close(a);
   EXPECT_EQ(256u * 1024, mSession->reservedStreamBytes.load());
   NfcDskTest::Close(b);
   // This handle never got a buffer, so closing it must not lower the counters a second time.
   NfcDskTest::Close(c);
   EXPECT_EQ(0u, mSession->reservedStreamBytes.load());
   EXPECT_EQ(0u, NfcMemGetStreamInUse());
   EXPECT_EQ(0u, NfcMemGetInUse());
}

} // namespace
