/*
 * The delta-disk back-end on real child disks: its table, the open, the stream of allocated
 * chunks and its buffer sizes (the chunk halving and a bitmap fetched again when the chunk
 * size changes), the stream applied to a fresh child of a copy of the parent, the receiving
 * side's empty and malformed headers, and the 15-second limits on an injected clock.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/utilMem.h"
#include "nfclib/disk/nfcFileDelta.h"
#include "nfclib/disk/nfcFileDsk.h"
#include "nfclib/disk/nfcFileDskStream.h"
#include "nfclib/disk/nfcRuveDod.h"
#include "ruveDod.h"
#include "ruvedod/ops/ruveDodChild.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodWrap.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

constexpr uint64_t kSectors = 8192; /* 4 MiB, 64 grains of 128 sectors */
// Base creates its disk with this grain size, and the tests expect a child's chunk size to equal
// it. Sector 1000 therefore lies in grain 7, since 1000 / 128 is 7 and grain 7 starts at 896.
constexpr uint64_t kGrain = 128;
// A 4-byte magic, then the chunk type in byte 4 (0 for delta runs, 1 for metadata), then three
// more bytes that ChunkBuilder leaves zero.
constexpr uint64_t kChunkHdr = 8;
// Size of one run header in the stream: the magic and two 64-bit values. ParseChunk copies sizeof
// hdr bytes but advances by this constant, so the two have to stay equal.
constexpr uint64_t kRunHdr = 20;

// One decoded run. The start and count are in sectors, and data holds count * 512 bytes copied out
// of the chunk, so a run stays valid after the chunk's buffer is gone.
struct DeltaRun {
   uint64_t start;
   uint64_t count;
   std::vector<uint8_t> data;
};

/* The runs of one data chunk, checking its header and that every run lies inside it. */
std::vector<DeltaRun> ParseChunk(const uint8_t *chunk, uint64_t size)
{
   std::vector<DeltaRun> runs;
   // The checks here are EXPECT because a gtest ASSERT needs a function that returns void, and
   // this one returns the runs.
   EXPECT_GE(size, kChunkHdr);
   uint32_t magic = 0;
   memcpy(&magic, chunk, 4);
   EXPECT_EQ(0x87654321u, magic);
   EXPECT_EQ(0, chunk[4]) << "a data chunk";
   // Headers and data lie back to back with no padding, and there is no run count: the chunk's
   // size alone ends the loop. A chunk with one 32-sector run is 8 + 20 + 16384 = 16412 bytes.
   for (uint64_t at = kChunkHdr; at < size;) {
      NfcFileDeltaDiskHdr hdr;
      EXPECT_LE(at + kRunHdr, size);
      memcpy(&hdr, chunk + at, sizeof hdr);
      EXPECT_EQ(kNfcFileDeltaMagic, hdr.magic);
      at += kRunHdr;
      // The position is already past the header here, so this checks the data bytes alone against
      // the end of the chunk.
      EXPECT_LE(at + hdr.numSectors * 512, size);
      runs.push_back({hdr.startSector, hdr.numSectors,
                      std::vector<uint8_t>(chunk + at, chunk + at + hdr.numSectors * 512)});
      at += hdr.numSectors * 512;
   }
   return runs;
}

// Test data in which neighbouring sectors differ. The term i * 13 repeats every 256 bytes and
// would make all sectors alike; i / 509 shifts it. Sector 0 starts with seed and sector 1 with
// seed + 1, so a sector delivered to the wrong place shows up in a comparison.
std::vector<uint8_t> Pattern(uint64_t sectors, uint8_t seed)
{
   std::vector<uint8_t> bytes(sectors * 512);
   for (size_t i = 0; i < bytes.size(); i++) {
      bytes[i] = static_cast<uint8_t>(seed + i * 13 + i / 509);
   }
   return bytes;
}

/* A payload of delta runs as a peer would send it, after the 8-byte data chunk header. */
struct ChunkBuilder {
   // The magic 0x87654321 in little-endian order, then type 0 for a data chunk.
   std::vector<uint8_t> bytes = {0x21, 0x43, 0x65, 0x87, 0, 0, 0, 0};
   // Appends a header and then whatever data is given. The count is not compared with the size of
   // data, so a test can build a run that promises more bytes than follow. It returns the builder
   // itself so that calls can be chained.
   ChunkBuilder &Add(uint64_t start, uint64_t count, const std::vector<uint8_t> &data = {})
   {
      const NfcFileDeltaDiskHdr hdr = {kNfcFileDeltaMagic, start, count};
      const auto *p = reinterpret_cast<const uint8_t *>(&hdr);
      bytes.insert(bytes.end(), p, p + sizeof hdr);
      bytes.insert(bytes.end(), data.begin(), data.end());
      return *this;
   }
};

// The injected clock's state, in microseconds. It is not set back between tests, so a test may
// rely on the differences between readings but not on their absolute values.
uint64_t gClockUs = 0;
uint64_t gClockStepUs = 0;
// Advances before it returns, so two successive readings lie exactly one step apart and a time
// limit can expire without any waiting.
uint64_t
SteppingClock()
{
   gClockUs += gClockStepUs;
   return gClockUs;
}

// Shared setup for tests that drive NfcFileDeltaDskOps on disk files in a scratch directory. The
// disks are prepared and read back with direct RuveDod calls, not through the table under test, so
// an error in the back-end cannot hide itself in the expected data.
class NfcFileDeltaTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      NfcRuveDodBindTable(nullptr);
   }
   // gtest runs this even after a fatal failure in the test body, so an injected clock or a
   // forwarding table does not reach the next test.
   void TearDown() override
   {
      NfcFileDskSetClockForTest(nullptr);
      NfcRuveDodBindTable(nullptr);
      RuveDod_Exit();
   }

   /* A sparse base disk holding data in its first half. */
   std::string Base(const std::string &name)
   {
      const std::string path = mDir.File(name);
      RuveDodCreateParam param = {};
      param.createType = RUVEDOD_CREATE_SPARSE_SINGLE;
      param.adapterType = RUVEDOD_ADAPTER_LSILOGIC;
      param.fileName = const_cast<char *>(path.c_str());
      // The capacity is given in sectors, not bytes.
      param.u.sparse.capacity = kSectors;
      param.u.sparse.grainSize = kGrain;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Create(&param, nullptr, nullptr)) << path;
      // The pattern fills grains 0 to 31. A child's grains 2 and 7 to 10 thus cover parent data,
      // while its grain 63 lies over a part of the parent that was never written.
      DiskWrite(path, 0, Pattern(kSectors / 2, 0x10));
      return path;
   }
   std::string Child(const std::string &parent, const std::string &name)
   {
      const std::string path = mDir.File(name);
      DiskHandle h = nullptr;
      // The parent is opened without I/O and read only, as it serves just as the argument of the
      // create call. Its handle has to stay open until RuveDod_CreateChild has returned.
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(parent.c_str(),
                                              RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY, nullptr,
                                              &h));
      RuveDodCreateParam param = {};
      param.createType = RUVEDOD_CREATE_SPARSE_SINGLE;
      param.fileName = const_cast<char *>(path.c_str());
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_CreateChild(h, &param, nullptr, nullptr)) << path;
      RuveDod_Close(h);
      return path;
   }
   // The bytes have to be a whole number of sectors: the count is size / 512, rounded down. The
   // disk is opened with its parents, so a write that covers part of a grain can be completed from
   // the chain.
   static void DiskWrite(const std::string &path, uint64_t sector,
                         const std::vector<uint8_t> &bytes)
   {
      DiskHandle h = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), RUVEDOD_OPEN_LOCK |
                                              RUVEDOD_OPEN_PARENT, nullptr, &h));
      EXPECT_EQ(RUVEDOD_SUCCESS,
                RuveDod_Write(h, sector, bytes.size() / 512, bytes.data(), nullptr, nullptr));
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   }
   /* The whole disk as its chain reads it. */
   static std::vector<uint8_t> DiskRead(const std::string &path)
   {
      // The filler 0xEE keeps a failed read from looking like a disk of zeros.
      std::vector<uint8_t> bytes(kSectors * 512, 0xEE);
      DiskHandle h = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), RUVEDOD_OPEN_LOCK |
                                              RUVEDOD_OPEN_PARENT | RUVEDOD_OPEN_RDONLY,
                                              nullptr, &h));
      if (h != nullptr) {
         EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(h, 0, kSectors, bytes.data(), nullptr, nullptr));
         RuveDod_Close(h);
      }
      return bytes;
   }
   /* A child of base with grains 2, 7 to 10 and 63 written. */
   std::string WrittenChild(const std::string &base, const std::string &name)
   {
      // Sector 256 is the start of grain 2, which is filled whole. Sectors 1000 to 1299 begin
      // inside grain 7 and end inside grain 10, and the last ten sectors lie in grain 63. The
      // partly written grains are expected in the stream as whole grains, the remainder reading as
      // the chain does.
      const std::string child = Child(base, name);
      DiskWrite(child, 256, Pattern(128, 0x31));
      DiskWrite(child, 1000, Pattern(300, 0x47));
      DiskWrite(child, kSectors - 10, Pattern(10, 0x59));
      return child;
   }
   // Calls the table's Open slot. The parameters go both ways, as the grain size comes back in p.
   // A failed open can still leave a handle in h, which the caller has to close.
   static NfcErrorCode Open(const std::string &path, NfcFileOpenParams *p, void **h,
                            uint64_t *detail = nullptr)
   {
      return NfcFileDeltaDskOps.Open(path.c_str(), 0, nullptr, h, p, nullptr, detail);
   }
   /* A delta source whose metadata chunk counts as sent: the data chunks come next. */
   static void *OpenForData(const std::string &path)
   {
      NfcFileOpenParams p = {};
      p.readOnly = 1;
      void *h = nullptr;
      EXPECT_EQ(NFC_SUCCESS, Open(path, &p, &h)) << path;
      // With this flag left at 0, the first Read would return the metadata chunk instead of delta
      // runs.
      static_cast<NfcFileDskHandle *>(h)->metadataDone = 1;
      return h;
   }
   /* Every data chunk up to the end of the disk, with a buffer size per Read (cycled). */
   static std::vector<std::vector<uint8_t>> Stream(void *h, const std::vector<uint64_t> &sizes)
   {
      // The sizes must not be empty, since the index is taken modulo their number. Changing sizes
      // between calls makes the back-end choose its chunk size again in mid-stream.
      std::vector<std::vector<uint8_t>> chunks;
      for (size_t i = 0;; i++) {
         std::vector<uint8_t> buf(sizes[i % sizes.size()]);
         const int64_t n = NfcFileDeltaDskOps.Read(h, buf.data(), buf.size());
         EXPECT_GE(n, 0);
         // Zero is the end of the disk and a negative value a failure, already reported above. The
         // count limit stops a Read that never reaches the end: 8192 sectors would fill at most
         // 8192 chunks of one sector.
         if (n <= 0 || chunks.size() > 100000) {
            break;
         }
         // The buffer is cut to the bytes returned, because ParseChunk takes the vector's size as
         // the end of the chunk.
         buf.resize(n);
         chunks.push_back(std::move(buf));
      }
      return chunks;
   }
   /* runs hold the sectors of the grains WrittenChild wrote, each once, as the disk reads. */
   static void ExpectWrittenGrainsOnce(const std::vector<DeltaRun> &runs,
                                       const std::string &child)
   {
      const std::vector<uint8_t> all = DiskRead(child);
      std::vector<bool> sent(kSectors, false);
      for (const DeltaRun &r : runs) {
         // This has to be fatal: the comparison and the loop below index all and sent by the run's
         // sectors.
         ASSERT_LE(r.start + r.count, kSectors);
         EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), all.begin() + r.start * 512))
            << r.start;
         for (uint64_t s = r.start; s < r.start + r.count; s++) {
            EXPECT_FALSE(sent[s]) << "sector " << s << " sent twice";
            sent[s] = true;
         }
      }
      for (uint64_t s = 0; s < kSectors; s++) {
         const uint64_t grain = s / kGrain;
         const bool written = grain == 2 || (grain >= 7 && grain <= 10) || grain == 63;
         // Checks both directions: a sector of a written grain that was not sent, and a sent
         // sector that belongs to the parent alone. Being fatal, it reports the first wrong sector
         // instead of thousands.
         ASSERT_EQ(written, sent[s]) << "sector " << s;
      }
   }
   // Joins the runs of several chunks in stream order, without merging neighbours. ParseChunk also
   // checks each chunk to be of the data type, so a metadata chunk must not be passed in.
   static std::vector<DeltaRun> Runs(const std::vector<std::vector<uint8_t>> &chunks)
   {
      std::vector<DeltaRun> runs;
      for (const auto &c : chunks) {
         for (DeltaRun &r : ParseChunk(c.data(), c.size())) {
            runs.push_back(std::move(r));
         }
      }
      return runs;
   }

   GzaTest::ScratchDir mDir{"gza-nfc-delta"};
};

// Compares the two tables slot by slot as raw pointers, so a slot that is shared or overridden by
// mistake is found without naming each member.
TEST_F(NfcFileDeltaTest, TableSharesTheDiskSlotsButFive)
{
   constexpr size_t kSlots = sizeof(NfcFileOps) / sizeof(void *);
   // A slot added to the table stops the build here, which makes whoever adds it revisit the index
   // list below.
   static_assert(kSlots == 27, "27 slots");
   void *delta[kSlots];
   void *disk[kSlots];
   memcpy(delta, &NfcFileDeltaDskOps, sizeof delta);
   memcpy(disk, &NfcFileDskOps, sizeof disk);
   // These are positions in the struct, so inserting or moving a member shifts them. The other 22
   // slots have to be the disk back-end's own functions.
   const std::set<size_t> own = {0, 2, 3, 12, 16}; /* Open, Read, Write, Clone, Finalize */
   for (size_t i = 0; i < kSlots; i++) {
      EXPECT_NE(nullptr, delta[i]) << i;
      if (own.count(i) != 0) {
         EXPECT_NE(disk[i], delta[i]) << i;
      } else {
         EXPECT_EQ(disk[i], delta[i]) << i;
      }
   }
}

TEST_F(NfcFileDeltaTest, ChildStreamsExactlyItsWrittenChunks)
{
   const std::string base = Base("base.tvdk");
   const std::string child = WrittenChild(base, "child.tvdk");
   void *h = OpenForData(child);
   const auto *dsk = static_cast<NfcFileDskHandle *>(h);
   EXPECT_EQ(kGrain, dsk->info->chunkSize);
   EXPECT_NE(kNfcFileDskNone, dsk->info->parentCid);

   /* One Read holds them all: a run is cut only when the buffer is full. */
   const auto chunks = Stream(h, {1024 * 1024});
   EXPECT_EQ(1u, chunks.size());
   const std::vector<DeltaRun> runs = Runs(chunks);
   // Grains 7 to 10 are adjacent and come as one run of 4 * 128 = 512 sectors from 896. The small
   // write at the end of the disk comes as the whole grain from sector 8064.
   const std::vector<std::pair<uint64_t, uint64_t>> want = {
      {256, 128}, {896, 512}, {kSectors - 128, 128}};
   ASSERT_EQ(want.size(), runs.size());
   const std::vector<uint8_t> all = DiskRead(child);
   for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(want[i].first, runs[i].start) << i;
      EXPECT_EQ(want[i].second, runs[i].count) << i;
      EXPECT_TRUE(std::equal(runs[i].data.begin(), runs[i].data.end(),
                             all.begin() + runs[i].start * 512))
         << i;
   }
   EXPECT_EQ(kSectors, dsk->curSector);
   std::vector<uint8_t> buf(1024);
   EXPECT_EQ(0, NfcFileDeltaDskOps.Read(h, buf.data(), buf.size())) << "the end stays the end";
   EXPECT_EQ(NFC_SUCCESS, NfcFileDeltaDskOps.Close(h, nullptr));

   /* A fresh child has no chunk of its own: the first data Read is the end. */
   h = OpenForData(Child(base, "empty.tvdk"));
   // An empty result shows that the parent's data, present in grains 0 to 31, is not offered as
   // the child's.
   EXPECT_TRUE(Stream(h, {256 * 1024}).empty());
   NfcFileDeltaDskOps.Close(h, nullptr);
}

// Covers the smallest useful buffer and the halving above it, all on one handle, so later reads
// also show that the position carries over when the chunk size changes.
TEST_F(NfcFileDeltaTest, BufferSizesHalveTheChunk)
{
   const std::string base = Base("base.tvdk");
   const std::string child = WrittenChild(base, "child.tvdk");
   void *h = OpenForData(child);
   /* 20000 payload bytes: 128 sectors halve to 32 (16384 bytes and a header fit). */
   std::vector<uint8_t> buf(kChunkHdr + 20000);
   const int64_t n = NfcFileDeltaDskOps.Read(h, buf.data(), buf.size());
   // A chunk of 64 sectors needs 20 + 32768 bytes and does not fit in 20000; one of 32 needs 16404
   // and does. The 3596 bytes left over cannot take another run of that size.
   ASSERT_EQ(int64_t(kChunkHdr + kRunHdr + 32 * 512), n);
   std::vector<DeltaRun> runs = ParseChunk(buf.data(), n);
   ASSERT_EQ(1u, runs.size());
   EXPECT_EQ(256u, runs[0].start);
   EXPECT_EQ(32u, runs[0].count);

   /* 531 payload bytes cannot hold a sector and its header; 532 hold one. */
   buf.assign(kChunkHdr + 532, 0);
   // The read is one byte short of 20 + 512 payload bytes.
   EXPECT_EQ(-1, NfcFileDeltaDskOps.Read(h, buf.data(), buf.size() - 1));
   EXPECT_EQ(uint32_t{RUVEDOD_INVAL}, static_cast<NfcFileDskHandle *>(h)->lastError);
   // The position is still 256 + 32 = 288, so the caller can repeat the Read with a larger buffer
   // and lose nothing, as the next call does.
   EXPECT_EQ(288u, static_cast<NfcFileDskHandle *>(h)->curSector) << "nothing consumed";
   ASSERT_EQ(int64_t(buf.size()), NfcFileDeltaDskOps.Read(h, buf.data(), buf.size()));
   runs = ParseChunk(buf.data(), buf.size());
   ASSERT_EQ(1u, runs.size());
   EXPECT_EQ(288u, runs[0].start);
   EXPECT_EQ(1u, runs[0].count);
   NfcFileDeltaDskOps.Close(h, nullptr);
}

TEST_F(NfcFileDeltaTest, MixedBufferSizesStreamTheSameDisk)
{
   /*
    * Each change of buffer size changes the chunk size in the middle of the bitmap; the
    * stream must still cover every written chunk once, with the right bytes.
    */
   const std::string base = Base("base.tvdk");
   const std::string child = WrittenChild(base, "child.tvdk");
   void *h = OpenForData(child);
   // Going by payload size alone, chunks of 32, 128, 1 and 128 sectors fit these buffers in turn,
   // so the size goes both down and up while a grain may be half sent.
   const std::vector<DeltaRun> runs = Runs(Stream(h, {20008, 256 * 1024 + 8, 540, 70000}));
   NfcFileDeltaDskOps.Close(h, nullptr);
   ExpectWrittenGrainsOnce(runs, child);
}

// The full round trip: source handle to chunks, chunks to target handle, then a comparison of both
// disks through their chains. The target's parent is a separate file with the same contents, as on
// a receiving host.
TEST_F(NfcFileDeltaTest, StreamAppliedToAFreshChildOfACopyMakesTheSameDisk)
{
   const std::string base = Base("base.tvdk");
   const std::string child = WrittenChild(base, "child.tvdk");
   const std::string copy = mDir.File("copy.tvdk");
   std::filesystem::copy_file(base, copy);
   const std::string target = Child(copy, "target.tvdk");
   // The disks have to differ beforehand, or the final comparison would hold even if the stream
   // carried nothing.
   ASSERT_NE(DiskRead(child), DiskRead(target));

   {
      NfcFileOpenParams p = {};
      p.deltaOpenFlag = 1; /* the disk database is the whole chain's */
      void *h = nullptr;
      ASSERT_EQ(NFC_SUCCESS, Open(child, &p, &h));
      EXPECT_EQ(NFC_SUCCESS, NfcFileDeltaDskOps.DBSet(h, "tools.note", "seven", nullptr));
      NfcFileDeltaDskOps.Close(h, nullptr);
   }
   NfcFileOpenParams sp = {};
   sp.readOnly = 1;
   void *src = nullptr;
   // OpenForData is not used here, so the metadata chunk is part of the stream and carries the
   // database entry set above.
   ASSERT_EQ(NFC_SUCCESS, Open(child, &sp, &src));
   /* The first chunk is the disk back-end's metadata chunk, the rest the delta runs. */
   const auto chunks = Stream(src, {256 * 1024 + 8, 20008});
   NfcFileDeltaDskOps.Close(src, nullptr);
   ASSERT_GE(chunks.size(), 2u);
   EXPECT_EQ(1, chunks[0][4]);
   // The type-0 check inside ParseChunk makes this also a test that no second metadata chunk
   // follows.
   EXPECT_FALSE(Runs({chunks.begin() + 1, chunks.end()}).empty()) << "data chunks follow";

   NfcFileOpenParams p = {};
   p.deltaOpenFlag = 1;
   void *dst = nullptr;
   ASSERT_EQ(NFC_SUCCESS, Open(target, &p, &dst));
   for (const auto &c : chunks) {
      // Chunks are written with the boundaries they were read with: a Write takes one whole chunk,
      // starting at its header, and returns the size it was given.
      ASSERT_EQ(int64_t(c.size()),
                NfcFileDeltaDskOps.Write(dst, c.data(), c.size(), nullptr, nullptr));
   }
   char *value = nullptr;
   EXPECT_EQ(NFC_SUCCESS, NfcFileDeltaDskOps.DBGet(dst, "tools.note", &value, nullptr));
   EXPECT_STREQ("seven", value);
   // DBGet hands over an allocated string that the caller frees.
   Mem_Free(value);
   // DiskRead opens the target by itself with a lock, so the writing handle is closed first.
   EXPECT_EQ(NFC_SUCCESS, NfcFileDeltaDskOps.Close(dst, nullptr));
   EXPECT_EQ(DiskRead(child), DiskRead(target));
}

// Sends one acceptable chunk, then a series of refused ones on the same handle, and ends by
// comparing the whole disk, so a refused chunk that had written something would be noticed.
TEST_F(NfcFileDeltaTest, ReceivingSkipsEmptyHeadersAndRefusesMalformedChunks)
{
   const std::string base = Base("base.tvdk");
   const std::string target = Child(base, "target.tvdk");
   const std::vector<uint8_t> before = DiskRead(target);
   const std::vector<uint8_t> data = Pattern(2, 0x77);

   NfcFileOpenParams p = {};
   void *h = nullptr;
   ASSERT_EQ(NFC_SUCCESS, Open(target, &p, &h));
   // Empty headers stand before and after the real run, to show that they neither write nor end
   // the chunk.
   const std::vector<uint8_t> good = ChunkBuilder().Add(100, 0).Add(5000, 2, data).Add(7, 0).bytes;
   EXPECT_EQ(int64_t(good.size()),
             NfcFileDeltaDskOps.Write(h, good.data(), good.size(), nullptr, nullptr));
   // A header with count 0 still moves the position, even backwards: from the run at 5000 to
   // sector 7.
   EXPECT_EQ(7u, static_cast<NfcFileDskHandle *>(h)->curSector) << "the last header's sector";

   std::vector<uint8_t> cut = ChunkBuilder().Add(6000, 2, data).bytes;
   // The header promises 1024 bytes and 1023 follow.
   cut.pop_back();
   std::vector<uint8_t> tail = ChunkBuilder().Add(6000, 0).bytes;
   tail.resize(tail.size() - 1);
   // Two cases aim at 64-bit arithmetic. A count of 2^62 times 512 is 2^71, which wraps to 0 and
   // would seem to need no data. A start of UINT64_MAX plus 1 wraps to 0 and would seem to lie
   // inside the disk.
   const std::vector<uint8_t> cases[] = {
      cut,                                           /* the data reaches past the chunk */
      tail,                                          /* a header cut short */
      ChunkBuilder().Add(6000, uint64_t{1} << 62).bytes, /* a count whose bytes overflow */
      {0x21, 0x43, 0x65},                            /* no chunk header */
      ChunkBuilder().Add(kSectors - 1, 2, data).bytes, /* past the capacity */
      ChunkBuilder().Add(UINT64_MAX, 1, Pattern(1, 1)).bytes,
   };
   for (const auto &c : cases) {
      EXPECT_EQ(-1, NfcFileDeltaDskOps.Write(h, c.data(), c.size(), nullptr, nullptr))
         << c.size();
      EXPECT_EQ(NFC_RUVEDOD_ERROR, NfcFileDeltaDskOps.GetLastNfcError(h));
   }
   EXPECT_EQ(NFC_SUCCESS, NfcFileDeltaDskOps.Close(h, nullptr));

   /* A write the disk refuses fails with the disk's error. */
   p.readOnly = 1;
   ASSERT_EQ(NFC_SUCCESS, Open(target, &p, &h));
   const std::vector<uint8_t> other = ChunkBuilder().Add(6000, 1, Pattern(1, 3)).bytes;
   EXPECT_EQ(-1, NfcFileDeltaDskOps.Write(h, other.data(), other.size(), nullptr, nullptr));
   const uint32_t refused = static_cast<NfcFileDskHandle *>(h)->lastError;
   EXPECT_NE(uint32_t{RUVEDOD_SUCCESS}, refused);
   // INVAL is what the back-end sets when it rejects a request itself, as the short-buffer read
   // shows. Another value means that the well-formed chunk got as far as the disk, which refused
   // it.
   EXPECT_NE(uint32_t{RUVEDOD_INVAL}, refused);
   NfcFileDeltaDskOps.Close(h, nullptr);

   // The expected disk is the earlier one with just the two sectors at 5000 replaced.
   std::vector<uint8_t> want = before;
   std::copy(data.begin(), data.end(), want.begin() + 5000 * 512);
   EXPECT_EQ(want, DiskRead(target));
}

TEST_F(NfcFileDeltaTest, AHandleWhoseOpenFailedRefusesTheStream)
{
   NfcFileOpenParams p = {};
   p.readOnly = 1;
   void *h = nullptr;
   EXPECT_EQ(NFC_FILE_MISSING, Open(mDir.File("none.tvdk"), &p, &h));
   // A failed Open still returns a handle, which keeps the error and has to be closed.
   ASSERT_NE(nullptr, h);
   std::vector<uint8_t> buf(4096);
   EXPECT_EQ(-1, NfcFileDeltaDskOps.Read(h, buf.data(), buf.size()));
   // The first Read was refused while metadata was due. Setting the flag leads the second one to
   // the data path, which has to refuse as well.
   static_cast<NfcFileDskHandle *>(h)->metadataDone = 1;
   EXPECT_EQ(-1, NfcFileDeltaDskOps.Read(h, buf.data(), buf.size()));
   // The chunk is well formed, so the refusal can only come from the state of the handle.
   const std::vector<uint8_t> chunk = ChunkBuilder().Add(0, 1, Pattern(1, 2)).bytes;
   EXPECT_EQ(-1, NfcFileDeltaDskOps.Write(h, chunk.data(), chunk.size(), nullptr, nullptr));
   EXPECT_EQ(uint32_t{RUVEDOD_INVAL}, static_cast<NfcFileDskHandle *>(h)->lastError);
   EXPECT_EQ(NFC_SUCCESS, NfcFileDeltaDskOps.Close(h, nullptr));
}

// What RecordProgress counts and what it answers; a false answer tells the write to stop.
struct Progress {
   int calls = 0;
   bool answer = true;
};

bool
RecordProgress(void *data, int)
{
   auto *p = static_cast<Progress *>(data);
   p->calls++;
   return p->answer;
}

TEST_F(NfcFileDeltaTest, TimeLimitsSendAnEmptyHeaderAndAskForProgress)
{
   const std::string base = Base("base.tvdk");
   const std::string child = WrittenChild(base, "child.tvdk");
   // The step of 16 seconds exceeds the 15-second limit, so any two readings of the clock are
   // already too far apart.
   gClockStepUs = 16ull * 1000 * 1000; /* every reading of the clock is past the last deadline */
   NfcFileDskSetClockForTest(SteppingClock);

   void *h = OpenForData(child);
   std::vector<uint8_t> buf(256 * 1024);
   // A Read that runs out of time returns 28 bytes, a chunk header and one empty run. It must not
   // return 0, which would mean the end of the disk.
   ASSERT_EQ(int64_t(kChunkHdr + kRunHdr), NfcFileDeltaDskOps.Read(h, buf.data(), buf.size()));
   const std::vector<DeltaRun> runs = ParseChunk(buf.data(), kChunkHdr + kRunHdr);
   ASSERT_EQ(1u, runs.size());
   EXPECT_EQ(0u, runs[0].start);
   EXPECT_EQ(0u, runs[0].count);
   NfcFileDeltaDskOps.Close(h, nullptr);

   NfcFileOpenParams p = {};
   ASSERT_EQ(NFC_SUCCESS, Open(Child(base, "target.tvdk"), &p, &h));
   const std::vector<uint8_t> data = Pattern(1, 0x12);
   const std::vector<uint8_t> chunk = ChunkBuilder().Add(10, 1, data).Add(20, 1, data).bytes;
   Progress going;
   EXPECT_EQ(int64_t(chunk.size()),
             NfcFileDeltaDskOps.Write(h, chunk.data(), chunk.size(), RecordProgress, &going));
   // The chunk holds two runs and the clock has expired at both, hence two calls.
   EXPECT_EQ(2, going.calls);
   // No calls so far, and false as the answer.
   Progress stop{0, false};
   EXPECT_EQ(-1, NfcFileDeltaDskOps.Write(h, chunk.data(), chunk.size(), RecordProgress, &stop));
   EXPECT_EQ(1, stop.calls) << "the first false answer ends the write";
   NfcFileDeltaDskOps.Close(h, nullptr);
}

/* A forwarding table whose parent-id and chunk-size answers a test chooses. */
RuveDodError gParentResult = RUVEDOD_SUCCESS;
// Success passes the call on to the default table; another value is returned as it is, without
// asking the disk.
RuveDodError gChunkResult = RUVEDOD_SUCCESS;
// The flags of the opens made through the forwarding table, in call order. The test clears it for
// each case and looks at the first entry.
std::vector<uint32_t> gOpenFlags;

// Starts from the default table and replaces four entries. The lambdas become plain function
// pointers and so cannot capture, which is why their settings are globals.
RuveDodWrapTable
ForwardingTable()
{
   RuveDodWrapTable t = RuveDodWrapTableDefault;
   t.Open = [](const char *path, uint32_t flags, void *params, DiskHandle *out) {
      gOpenFlags.push_back(flags);
      return RuveDodWrapTableDefault.Open(path, flags, params, out);
   };
   t.GetParentContentID = [](DiskHandle handle, uint32_t *cid) {
      return gParentResult == RUVEDOD_SUCCESS
                ? RuveDodWrapTableDefault.GetParentContentID(handle, cid)
                : gParentResult;
   };
   t.GetSectorChunkSize = [](DiskHandle handle, uint32_t offset, uint32_t links,
                             uint64_t *chunk) {
      return gChunkResult == RUVEDOD_SUCCESS
                ? RuveDodWrapTableDefault.GetSectorChunkSize(handle, offset, links, chunk)
                : gChunkResult;
   };
   // The answer 64 differs on purpose from the real grain of 128, so the test can tell which query
   // filled which field.
   t.IsSparse = [](DiskHandle, uint8_t *isSparse, uint64_t *, uint64_t *grain) -> RuveDodError {
      *isSparse = 1; /* as a space-efficient sparse disk answers */
      *grain = 64;
      return RUVEDOD_SUCCESS;
   };
   return t;
}

TEST_F(NfcFileDeltaTest, OpenFlagsAndItsQueries)
{
   const std::string base = Base("base.tvdk");
   const std::string child = WrittenChild(base, "child.tvdk");
   // The table is static because it stays bound until TearDown, which runs after the locals of
   // this body are gone.
   static const RuveDodWrapTable table = ForwardingTable();
   NfcRuveDodBindTable(&table);
   // Each row gives the open's inputs, the two forced answers, then the expected flags and
   // results. The flags start from 0x20C; deltaOpenFlag adds 0x02 and noIO adds 0x01.
   const struct {
      uint8_t deltaOpenFlag;
      uint8_t noIO;
      RuveDodError parent;
      RuveDodError chunk;
      uint32_t flags;
      NfcErrorCode want;
      uint64_t chunkSize;
      uint32_t grain;
   } cases[] = {
      {0, 0, RUVEDOD_SUCCESS, RUVEDOD_SUCCESS, 0x20C, NFC_SUCCESS, kGrain, 64},
      {1, 0, RUVEDOD_SUCCESS, RUVEDOD_SUCCESS, 0x20E, NFC_SUCCESS, kGrain, 64},
      /* Without I/O neither query is made. */
      {0, 1, RUVEDOD_INVALIDDISK, RUVEDOD_INVALIDDISK, 0x20D, NFC_SUCCESS, 0, 99},
      {0, 0, RUVEDOD_INVALIDDISK, RUVEDOD_SUCCESS, 0x20C, NFC_NOT_VDISK, 0, 99},
      /* An unknown chunk size still opens, with grain 0; its data cannot be read. */
      {0, 0, RUVEDOD_SUCCESS, RUVEDOD_NOTSUPPORTED, 0x20C, NFC_SUCCESS, 0, 0},
   };
   for (const auto &c : cases) {
      gParentResult = c.parent;
      gChunkResult = c.chunk;
      gOpenFlags.clear();
      NfcFileOpenParams p = {};
      p.readOnly = 1;
      p.deltaOpenFlag = c.deltaOpenFlag;
      p.noIO = c.noIO;
      // The marker 99 shows whether Open wrote the field: it survives the open without I/O, while
      // the others that succeed replace it with 64 or 0.
      p.grainSize = 99;
      void *h = nullptr;
      uint64_t detail = 0;
      EXPECT_EQ(c.want, Open(child, &p, &h, &detail)) << int(c.deltaOpenFlag) << int(c.noIO);
      ASSERT_FALSE(gOpenFlags.empty());
      // The buffered flag is masked out, so the result does not depend on whether the open uses
      // it.
      EXPECT_EQ(c.flags, gOpenFlags[0] & ~uint32_t{RUVEDOD_OPEN_BUFFERED});
      const auto *dsk = static_cast<NfcFileDskHandle *>(h);
      if (c.want != NFC_SUCCESS) {
         EXPECT_EQ(NfcFile_PackRuveDodError(c.parent), detail);
      } else {
         EXPECT_EQ(c.chunkSize, dsk->info->chunkSize);
         EXPECT_EQ(c.grain, p.grainSize);
      }
      // Picks the last row alone: the open succeeded with I/O but found no chunk size. The row
      // without I/O also has size 0 and is left out.
      if (c.want == NFC_SUCCESS && !c.noIO && c.chunkSize == 0) {
         static_cast<NfcFileDskHandle *>(h)->metadataDone = 1;
         std::vector<uint8_t> buf(4096);
         EXPECT_EQ(-1, NfcFileDeltaDskOps.Read(h, buf.data(), buf.size()));
      }
      EXPECT_EQ(NFC_SUCCESS, NfcFileDeltaDskOps.Close(h, nullptr));
   }
   // The next test that binds this table would otherwise inherit the last row's error.
   gParentResult = RUVEDOD_SUCCESS;
   gChunkResult = RUVEDOD_SUCCESS;
}

TEST_F(NfcFileDeltaTest, CloneChildAndFinalizeMapTheirFailures)
{
   const std::string base = Base("base.tvdk");
   const std::string child = WrittenChild(base, "child.tvdk");
   NfcFileOpenParams p = {};
   p.readOnly = 1;
   void *h = nullptr;
   ASSERT_EQ(NFC_SUCCESS, Open(child, &p, &h));
   /* A hosted child clone is not served: only the cluster file system makes one. */
   NfcFileOpenParams dst = {};
   uint64_t detail = 0;
   EXPECT_EQ(NFC_NOT_SUPPORTED,
             NfcFileDeltaDskOps.Clone(h, mDir.File("clone.tvdk").c_str(), &dst, nullptr,
                                      nullptr, &detail));
   EXPECT_EQ(NfcFile_PackRuveDodError(RUVEDOD_NOTSUPPORTED), detail);
   // The refusal must come before a file is created.
   EXPECT_FALSE(std::filesystem::exists(mDir.File("clone.tvdk")));
   // A nonzero start makes the success branch show that the call really sets detail to 0.
   detail = 1;
   const NfcErrorCode code = NfcFileDeltaDskOps.FinalizeCopiedChild(h, nullptr, nullptr, &detail);
   // Either outcome is accepted. What is checked is that the returned code, the handle's last
   // error and the packed detail agree with one another.
   if (code == NFC_SUCCESS) {
      EXPECT_EQ(0u, detail);
   } else {
      EXPECT_EQ(NfcFileDskErrToNfcErr(static_cast<NfcFileDskHandle *>(h)->lastError), code);
      EXPECT_EQ(NfcFile_PackRuveDodError(static_cast<NfcFileDskHandle *>(h)->lastError), detail);
   }
   NfcFileDeltaDskOps.Close(h, nullptr);
}

} // namespace
