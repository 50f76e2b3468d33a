/*
 * Grain I/O of hosted sparse extents against an in-memory mirror: random reads and writes on
 * a base disk and on a child of an in-memory parent, with and without coalescing, across
 * closes and reopens; writes that wait for grains being allocated; zero grains; the
 * stream-optimised compressed form read back with Python's zlib; and the faults of appends.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "misc/container/iovector.h"
#include "objlib/objLib.h"
#include "platform/platformSyscall.h"
#include "crypto/cryptoCipher.h"
#include "crypto/cryptoKeyedData.h"
#include "ruvedod/formats/sparse/gCache.h"
#include "ruvedod/formats/sparse/gtCache.h"
#include "ruvedod/base/ruveDod.h"
#include "ruvedod/base/ruveDodState.h"
#include "ruvedod/formats/sparse/sparse.h"
#include "support/sectorOracle.h"
#include "support/sparseDisk.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using RuveDodTest::SparseDisk;

std::vector<uint8_t> Random(std::mt19937 &gen, uint64_t sectors)
{
   std::vector<uint8_t> v(sectors * 512);
   for (size_t i = 0; i < v.size(); i += 4) {
      const uint32_t x = gen();
      std::memcpy(v.data() + i, &x, 4);
   }
   return v;
}

std::vector<uint8_t> FileBytes(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void PutFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
   std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(bytes.data()), static_cast<long>(bytes.size()));
}

uint32_t U32(const std::vector<uint8_t> &b, size_t at)
{
   uint32_t v;
   std::memcpy(&v, b.data() + at, 4);
   return v;
}

uint64_t U64(const std::vector<uint8_t> &b, size_t at)
{
   uint64_t v;
   std::memcpy(&v, b.data() + at, 8);
   return v;
}

class SparseIOTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      RuveDodLibSettings = RuveDodDefaultSettings();
      RuveDodLibSettings.checkFileSizeLimit = 0;
      /* Small tables in a small cache: loads, evictions and new tables are frequent. */
      RuveDodLibSettings.newExtentGTEsPerGT = 128;
      RuveDodLibSettings.gtCacheSizeKB = 0;
   }
   void Init() { ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init()); }
   void TearDown() override
   {
      Platform_SyscallRestoreAll();
      if (mInit) RuveDod_Exit();
      RuveDodLibSettings = RuveDodDefaultSettings();
   }
   void Start()
   {
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      mInit = true;
   }
   std::string Path(const char *name = "d.tvdk") { return mDir.File(name); }

   GzaTest::ScratchDir mDir{"gza-sparse-io"};
   bool mInit = false;
};

/* Random requests of 1 to 300 sectors, checked against a mirror, over closes and reopens. */
TEST_F(SparseIOTest, ModelAgainstMirror)
{
   struct Case {
      bool child;
      bool coalesce;
   };
   for (const Case c : {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
      SCOPED_TRACE(testing::Message() << "child " << c.child << " coalesce " << c.coalesce);
      RuveDodLibSettings.coalesceGrains = c.coalesce;
      RuveDodLibSettings.parentReadSplitSectors = 64;
      RuveDodLibSettings.maxCoalescedGrains = 8;
      Start();
      const uint64_t capacity = 16384;
      const std::string path = Path();
      std::filesystem::remove(path);
      ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(path, capacity, 16));
      std::mt19937 gen(c.child * 2 + c.coalesce + 1);
      SparseDisk disk;
      std::vector<uint8_t> mirror(capacity * 512, 0);
      if (c.child) {
         disk.parent = Random(gen, capacity);
         mirror = disk.parent;
      }
      disk.capacity = capacity;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path));
      for (int op = 0; op < 600; op++) {
         const uint64_t n = 1 + gen() % 300;
         const uint64_t s = gen() % (capacity - n + 1);
         if (gen() % 2) {
            std::vector<uint8_t> data = Random(gen, n);
            ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(s, data)) << op;
            std::memcpy(mirror.data() + s * 512, data.data(), data.size());
         } else {
            std::vector<uint8_t> out;
            ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(s, out, n)) << op;
            ASSERT_TRUE(std::equal(out.begin(), out.end(), mirror.begin() + s * 512))
               << "op " << op << " read " << s << "+" << n;
         }
         if (op % 200 == 199) {
            ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
            ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path));
         }
      }
      std::vector<uint8_t> all;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(0, all, capacity));
      EXPECT_TRUE(all == mirror);
      if (c.child) {
         EXPECT_FALSE(disk.parentReads.empty());
      }
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
      /* Closed clean: the header's uncleanShutdown byte is 0 again. */
      EXPECT_EQ(0, FileBytes(path)[72]);
      RuveDod_Exit();
      mInit = false;
   }
}

/* One whole grain of a child reads nothing from the parent; one sector reads the rest. */
TEST_F(SparseIOTest, ParentReadsAroundPartialGrains)
{
   RuveDodLibSettings.parentReadSplitSectors = 8;
   Start();
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(Path(), 4096, 16));
   SparseDisk disk;
   std::mt19937 gen(5);
   disk.parent = Random(gen, 4096);
   disk.capacity = 4096;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));

   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(32, Random(gen, 16)));
   EXPECT_TRUE(disk.parentReads.empty());

   /* Short and in the middle: one read of the whole grain, merged. */
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(100, Random(gen, 1)));
   ASSERT_EQ(1u, disk.parentReads.size());
   EXPECT_EQ((std::pair<uint64_t, uint64_t>(96, 16)), disk.parentReads[0]);

   /* Long enough to split: head and tail separately. */
   disk.parentReads.clear();
   std::vector<uint8_t> data = Random(gen, 20);
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(210, data));
   ASSERT_EQ(2u, disk.parentReads.size());
   EXPECT_EQ((std::pair<uint64_t, uint64_t>(208, 2)), disk.parentReads[0]);
   EXPECT_EQ((std::pair<uint64_t, uint64_t>(230, 10)), disk.parentReads[1]);
   std::vector<uint8_t> out;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(208, out, 32));
   EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1024, disk.parent.begin() + 208 * 512));
   EXPECT_TRUE(std::equal(out.begin() + 1024, out.begin() + 1024 + data.size(), data.begin()));
   EXPECT_TRUE(std::equal(out.begin() + 1024 + data.size(), out.end(),
                          disk.parent.begin() + 230 * 512));

   /* A failed parent read fails the write and allocates nothing. */
   const uint64_t before = std::filesystem::file_size(Path());
   disk.parentReadError = RUVEDOD_IOMGR;
   EXPECT_NE(RUVEDOD_SUCCESS, disk.Write(500, Random(gen, 1)));
   disk.parentReadError = 0;
   EXPECT_EQ(before, std::filesystem::file_size(Path()));
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(496, out, 16));
   EXPECT_TRUE(std::equal(out.begin(), out.end(), disk.parent.begin() + 496 * 512));
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
}

/* A write into grains another write is allocating waits and is replayed on the new grain. */
TEST_F(SparseIOTest, WriteIntoGrainsBeingAllocatedWaits)
{
   Start();
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(Path(), 4096, 16));
   SparseDisk disk;
   std::mt19937 gen(8);
   disk.parent = Random(gen, 4096);
   disk.capacity = 4096;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
   disk.deferParentReads = true;
   std::vector<uint8_t> a = Random(gen, 1), b = Random(gen, 2);
   Log_SetChannel(SPARSE_LOG_CHANNEL, true);
   GzaTest::StartLogRecording();
   auto first = disk.Start(false, 100, a.data(), 1);
   auto second = disk.Start(false, 104, b.data(), 2);
   EXPECT_EQ(0, first->calls);
   EXPECT_EQ(0, second->calls);
   EXPECT_EQ(1u, disk.parentReads.size());
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-SPARSE:### adding a waiter for grains at: 96 16").size());
   disk.CompleteParentReads();
   GzaTest::StopLogRecording();
   Log_SetChannel(SPARSE_LOG_CHANNEL, false);
   EXPECT_EQ(1, first->calls);
   EXPECT_EQ(1, second->calls);
   EXPECT_EQ(RUVEDOD_SUCCESS, first->error);
   EXPECT_EQ(RUVEDOD_SUCCESS, second->error);
   /* The replay found the grain allocated: no second parent read, one grain appended. */
   EXPECT_EQ(1u, disk.parentReads.size());
   std::vector<uint8_t> expect(disk.parent.begin() + 96 * 512, disk.parent.begin() + 112 * 512);
   std::memcpy(expect.data() + 4 * 512, a.data(), 512);
   std::memcpy(expect.data() + 8 * 512, b.data(), 1024);
   disk.deferParentReads = false;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
   std::vector<uint8_t> out;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(96, out, 16));
   EXPECT_TRUE(out == expect);
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
}

/* Flag 0x4 (set by hand: create never sets it) lets zeros be marked instead of written. */
TEST_F(SparseIOTest, ZeroWritesMarkGrainsUnderMagicGTEFlag)
{
   Start();
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(Path(), 4096, 16));
   std::vector<uint8_t> file = FileBytes(Path());
   EXPECT_EQ(0u, U32(file, 8) & 0x4);
   const uint32_t flags = U32(file, 8) | 0x4;
   const uint32_t version = 2;
   std::memcpy(file.data() + 8, &flags, 4);
   std::memcpy(file.data() + 4, &version, 4);
   PutFile(Path(), file);

   SparseDisk disk;
   std::mt19937 gen(9);
   disk.parent = Random(gen, 4096);
   disk.capacity = 4096;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
   const uint64_t size = std::filesystem::file_size(Path());
   uint8_t *zeros = const_cast<uint8_t *>(RuveDodZeroBuffer);
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.IO(false, 32, zeros, 32));
   EXPECT_EQ(size, std::filesystem::file_size(Path()));
   std::vector<uint8_t> out;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(32, out, 32));
   EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
   /* Zeros into part of a grain keep the parent's other sectors: a real grain is written. */
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.IO(false, 70, zeros, 1));
   EXPECT_EQ(size + 16 * 512, std::filesystem::file_size(Path()));
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(64, out, 16));
   EXPECT_TRUE(std::equal(out.begin(), out.begin() + 6 * 512, disk.parent.begin() + 64 * 512));
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
   /* The marks are on disk: GTE 1 for grains 2 and 3. */
   file = FileBytes(Path());
   const uint64_t gd = U64(file, 56);
   const uint32_t gt0 = U32(file, gd * 512);
   EXPECT_EQ(1u, U32(file, gt0 * 512 + 2 * 4));
   EXPECT_EQ(1u, U32(file, gt0 * 512 + 3 * 4));
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(32, out, 32));
   EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
}

/* Runs a Python script with the file's path as sys.argv[1]; its exit status. */
int Python(const std::string &script, const std::string &path)
{
   const std::string command = "python3 - " + path;
   FILE *python = popen(command.c_str(), "w");
   if (python == nullptr) return -1;
   fputs(script.c_str(), python);
   return pclose(python);
}

/* The stream-optimised deflate form as an outside reader sees it, and its rewrite rules. */
TEST_F(SparseIOTest, StreamOptimisedDeflateExtent)
{
   RuveDodLibSettings.newExtentGTEsPerGT = 512;
   Start();
   const uint64_t grain = 128;
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(Path(), 64 * grain, grain, 1, true));
   SparseDisk disk;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
   std::mt19937 gen(10);
   std::vector<std::vector<uint8_t>> grains(64);
   auto compressible = [&](uint64_t sectors) {
      std::vector<uint8_t> v(sectors * 512);
      for (auto &b : v) b = static_cast<uint8_t>('a' + gen() % 8);
      return v;
   };
   for (int g : {3, 1, 7, 10}) {
      grains[g] = compressible(grain);
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(g * grain, grains[g])) << g;
   }
   /* A partial write into a new grain: the rest of the grain is zeros. */
   std::vector<uint8_t> part = compressible(3);
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(20 * grain + 5, part));
   grains[20].assign(grain * 512, 0);
   std::memcpy(grains[20].data() + 5 * 512, part.data(), part.size());
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
   for (int g = 0; g < 64; g++) {
      if (!grains[g].empty()) {
         std::ofstream(Path() + "." + std::to_string(g), std::ios::binary)
            .write(reinterpret_cast<const char *>(grains[g].data()),
                   static_cast<long>(grains[g].size()));
      }
   }
   const std::string check = R"(
import os, struct, sys, zlib
path = sys.argv[1]
data = open(path, 'rb').read()
assert len(data) % 512 == 0
assert data[-512:] == bytes(512), 'no end-of-stream sector'
magic, version, flags, capacity, grain = struct.unpack_from('<IIIQQ', data, 0)
assert magic == 0x5456444B and flags & 0x30000 == 0x30000, hex(flags)
gtes, = struct.unpack_from('<I', data, 44)
gd, = struct.unpack_from('<Q', data, 56)
found = 0
for k in range((capacity + grain * gtes - 1) // (grain * gtes)):
    gt, = struct.unpack_from('<I', data, gd * 512 + 4 * k)
    for i in range(gtes):
        gte, = struct.unpack_from('<I', data, gt * 512 + 4 * i)
        if gte <= 1:
            continue
        g = k * gtes + i
        lba, size = struct.unpack_from('<QI', data, gte * 512)
        assert lba == g * grain, (g, lba)
        assert (12 + size + 511) // 512 <= grain + 1
        assert zlib.decompress(data[gte * 512 + 12: gte * 512 + 12 + size]) == open(path + '.' + str(g), 'rb').read(), g
        found += 1
assert found == 5, found
)";
   EXPECT_EQ(0, Python(check, Path()));

   /* Rewriting the last record with data that compress no larger keeps the length. */
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
   const uint64_t length = std::filesystem::file_size(Path());
   std::vector<uint8_t> zeros(512, 0);
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(20 * grain + 5, zeros));
   EXPECT_EQ(RUVEDOD_RDONLY, RuveDod_ErrorCode(disk.Write(3 * grain, zeros)));
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
   EXPECT_EQ(length, std::filesystem::file_size(Path()));
   std::memset(grains[20].data() + 5 * 512, 0, 512);
   auto readsBack = [&](const std::string &path, std::vector<int> which) {
      SparseDisk d;
      ASSERT_EQ(RUVEDOD_SUCCESS, d.Open(path));
      for (int g : which) {
         std::vector<uint8_t> out;
         ASSERT_EQ(RUVEDOD_SUCCESS, d.Read(g * grain, out, grain));
         EXPECT_TRUE(out == grains[g]) << g;
      }
      ASSERT_EQ(RUVEDOD_SUCCESS, d.Close());
   };
   readsBack(Path(), {1, 3, 7, 10, 20});

   /* A header whose gdOffset is all ones: the valid one is the footer, before the marker. */
   const std::vector<uint8_t> closed = FileBytes(Path());
   std::vector<uint8_t> footed(closed.begin(), closed.end() - 512);
   footed.insert(footed.end(), closed.begin(), closed.begin() + 512);
   footed.insert(footed.end(), 512, 0);
   const uint64_t none = ~0ull;
   std::memcpy(footed.data() + 56, &none, 8);
   PutFile(Path("footer.tvdk"), footed);
   readsBack(Path("footer.tvdk"), {1, 3, 7, 10, 20});

   /* A copy cut after its last record (the writer died before close): a new grain goes
    * behind that record, and every earlier one still reads back. */
   PutFile(Path("cut.tvdk"), std::vector<uint8_t>(closed.begin(), closed.end() - 512));
   {
      SparseDisk d;
      ASSERT_EQ(RUVEDOD_SUCCESS, d.Open(Path("cut.tvdk")));
      grains[30] = compressible(grain);
      ASSERT_EQ(RUVEDOD_SUCCESS, d.Write(30 * grain, grains[30]));
      ASSERT_EQ(RUVEDOD_SUCCESS, d.Close());
   }
   readsBack(Path("cut.tvdk"), {1, 3, 7, 10, 20, 30});
   const std::vector<uint8_t> cut = FileBytes(Path("cut.tvdk"));
   EXPECT_TRUE(std::all_of(cut.end() - 512, cut.end(), [](uint8_t b) { return b == 0; }));
}

/* Deferred tables are written by the flush, redundant ones first, in writes of at most 128
 * sectors: 32 four-sector tables, or 4 of 32 sectors. */
TEST_F(SparseIOTest, FlushWritesContiguousDirtyTablesInBatches)
{
   struct Case {
      uint32_t entries;
      uint64_t tables;
      std::vector<int> batches;
   };
   for (const Case &c : {Case{512, 40, {32, 8}}, Case{4096, 10, {4, 4, 2}}}) {
      SCOPED_TRACE(c.entries);
      RuveDodLibSettings.newExtentGTEsPerGT = c.entries;
      RuveDodLibSettings.gtWritePolicy = 1;
      RuveDodLibSettings.rgtWritePolicy = 1;
      RuveDodLibSettings.gtCacheSizeKB = 1024;
      Start();
      const uint64_t grain = 8, coverage = grain * c.entries, gtBytes = c.entries * 4;
      std::filesystem::remove(Path());
      ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(Path(), c.tables * coverage, grain));
      SparseDisk disk;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
      std::mt19937 gen(11);
      std::vector<std::vector<uint8_t>> data(c.tables);
      for (uint64_t k = 0; k < c.tables; k++) {
         data[k] = Random(gen, grain);
         ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(k * coverage, data[k]));
      }
      SparseExtent *sparse = SparseExtentOf(disk.extent);
      EXPECT_EQ(c.tables, sparse->grainMD->dirtyGTs.count);
      EXPECT_EQ(c.tables, sparse->grainMD->dirtyRGTs.count);
      const uint64_t rgd = sparse->header->rgdOffset, gd = sparse->header->gdOffset;
      Platform_SyscallLogStart();
      ASSERT_EQ(RUVEDOD_SUCCESS, SparseExtentFlushTableChanges(sparse, true));
      Platform_SyscallLogStop();
      std::vector<std::pair<int, uint64_t>> writes;  /* (tables, offset) */
      for (const std::string &call : Platform_SyscallLog()) {
         int fd, n;
         long long off;
         if (std::sscanf(call.c_str(), "pwritev %d %dv@%lld", &fd, &n, &off) == 3) {
            writes.emplace_back(n, static_cast<uint64_t>(off));
         } else if (std::sscanf(call.c_str(), "pwrite %d %d@%lld", &fd, &n, &off) == 3) {
            writes.emplace_back(n / static_cast<int>(gtBytes), static_cast<uint64_t>(off));
         }
      }
      /* The redundant tables, then the primary ones, back to back behind each directory. */
      const uint64_t gdSectors = (c.tables * 4 + 511) / 512, gtSectors = gtBytes / 512;
      std::vector<std::pair<int, uint64_t>> expect;
      for (uint64_t block : {rgd, gd}) {
         uint64_t at = block + gdSectors;
         for (int n : c.batches) {
            expect.emplace_back(n, at * 512);
            at += n * gtSectors;
         }
      }
      EXPECT_EQ(expect, writes);
      EXPECT_EQ(0u, sparse->grainMD->dirtyGTs.count);
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
      RuveDodLibSettings.gtWritePolicy = 0;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
      for (uint64_t k = 0; k < c.tables; k++) {
         std::vector<uint8_t> out;
         ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(k * coverage, out, grain));
         EXPECT_TRUE(out == data[k]) << k;
      }
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
      RuveDod_Exit();
      mInit = false;
   }
}

/* Turning redundancy off zeroes every redundant table; turning it on copies every table. */
TEST_F(SparseIOTest, RedundancyFollowsTheSettingAtOpen)
{
   RuveDodLibSettings.newExtentGTEsPerGT = 512;
   Start();
   const uint64_t grain = 8, coverage = grain * 512, tables = 4;
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(Path(), tables * coverage, grain));
   SparseDisk disk;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
   std::mt19937 gen(12);
   for (uint64_t k = 0; k < tables; k++) {
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(k * coverage + 8 * k, Random(gen, grain)));
   }
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
   auto tablesOf = [&](bool redundant) {
      const std::vector<uint8_t> f = FileBytes(Path());
      const uint64_t start = U64(f, redundant ? 48 : 56) + 1;
      return std::vector<uint8_t>(f.begin() + start * 512,
                                  f.begin() + (start + tables * 4) * 512);
   };
   const std::vector<uint8_t> primary = tablesOf(false);
   EXPECT_EQ(primary, tablesOf(true));
   EXPECT_EQ(0x2u, U32(FileBytes(Path()), 8) & 0x2);

   RuveDodLibSettings.redundantMetadata = 0;
   RuveDod_Exit();
   Start();
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
   EXPECT_EQ(0u, U32(FileBytes(Path()), 8) & 0x2);
   EXPECT_EQ(std::vector<uint8_t>(primary.size(), 0), tablesOf(true));
   EXPECT_EQ(primary, tablesOf(false));

   RuveDodLibSettings.redundantMetadata = 1;
   RuveDod_Exit();
   Start();
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
   EXPECT_EQ(0x2u, U32(FileBytes(Path()), 8) & 0x2);
   EXPECT_EQ(primary, tablesOf(true));
}

/* Faults of the file's writes at or past a byte offset. */
std::atomic<long long> gFaultFrom{-1};
std::atomic<int> gFaultErrno{0};  /* 0: a short write of half the bytes */

ssize_t FaultyPwritev(int fd, const struct iovec *iov, int count, off_t offset)
{
   auto standard = Platform_SyscallStandard<PlatformPwritevFn>("pwritev");
   if (gFaultFrom < 0 || offset < gFaultFrom) {
      return standard(fd, iov, count, offset);
   }
   if (gFaultErrno != 0) {
      errno = gFaultErrno;
      return -1;
   }
   return Platform_SyscallStandard<PlatformPwriteFn>("pwrite")(fd, iov[0].iov_base,
                                                               iov[0].iov_len / 2, offset);
}

ssize_t FaultyPwrite(int fd, const void *buffer, size_t count, off_t offset)
{
   struct iovec v = {const_cast<void *>(buffer), count};
   return FaultyPwritev(fd, &v, 1, offset);
}

/* A failed append or table flush is a clear error; what was written before reads back. */
TEST_F(SparseIOTest, FailedWritesLeaveEarlierDataIntact)
{
   Start();
   std::mt19937 gen(13);
   for (int fault : {0, ENOSPC}) {
      SCOPED_TRACE(fault);
      std::filesystem::remove(Path());
      ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(Path(), 4096, 16));
      SparseDisk disk;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
      const std::vector<uint8_t> first = Random(gen, 16);
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(0, first));
      gFaultFrom = static_cast<long long>(std::filesystem::file_size(Path()));
      gFaultErrno = fault;
      Platform_SyscallReplace("pwritev", FaultyPwritev);
      Platform_SyscallReplace("pwrite", FaultyPwrite);
      /* A grain append (two grains) fails. */
      EXPECT_NE(RUVEDOD_SUCCESS, RuveDod_ErrorCode(disk.Write(32, Random(gen, 32))));
      Platform_SyscallRestoreAll();
      gFaultFrom = -1;
      std::vector<uint8_t> out;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(0, out, 16));
      EXPECT_TRUE(out == first);
      /* Nothing names the failed grains: they read as zeros, before and after a reopen. */
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(32, out, 32));
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
      RuveDodCheckSummary summary;
      ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::CheckAndRepair(Path(), &summary));
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(0, out, 48));
      EXPECT_TRUE(std::equal(first.begin(), first.end(), out.begin()));
      EXPECT_TRUE(std::all_of(out.begin() + 16 * 512, out.end(), [](uint8_t b) { return b == 0; }));
      /* A later append works again. */
      const std::vector<uint8_t> later = Random(gen, 16);
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(64, later));
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(64, out, 16));
      EXPECT_TRUE(out == later);
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
   }
}

/* Deferred tables whose flush fails at close: the close fails, the extent stays unclean. */
TEST_F(SparseIOTest, FailedCloseFlushLeavesTheExtentUnclean)
{
   RuveDodLibSettings.gtWritePolicy = 1;
   RuveDodLibSettings.rgtWritePolicy = 1;
   Start();
   for (int fault : {0, ENOSPC}) {
      SCOPED_TRACE(fault);
      std::filesystem::remove(Path());
      ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(Path(), 4096, 16));
      SparseDisk disk;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
      std::mt19937 gen(14);
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(0, Random(gen, 16)));
      /* Every write from here on fails: the tables lie before the data. */
      gFaultFrom = 512;
      gFaultErrno = fault;
      Platform_SyscallReplace("pwritev", FaultyPwritev);
      Platform_SyscallReplace("pwrite", FaultyPwrite);
      EXPECT_NE(RUVEDOD_SUCCESS, RuveDod_ErrorCode(disk.Close()));
      Platform_SyscallRestoreAll();
      gFaultFrom = -1;
      EXPECT_EQ(1, FileBytes(Path())[72]);
   }
}

std::vector<uint8_t> Piece(uint64_t i)
{
   std::mt19937 gen(static_cast<uint32_t>(1000 + i));
   return Random(gen, 128);
}

/* A disk of one hosted sparse extent: its text descriptor, naming the extent file beside it. */
std::string SparseDiskDescriptor(const GzaTest::ScratchDir &dir, uint64_t sectors)
{
   const std::string path = dir.File("disk.tvdk");
   std::ofstream(path, std::ios::binary | std::ios::trunc)
      << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=1234abcd\n"
      << "parentCID=ffffffff\ncreateType=\"custom\"\n\n# Extent description\nRW " << sectors
      << " SPARSE \"disk-s.tvdk\"\n\n# The Disk Data Base \n#DDB\n\n";
   return path;
}

/*
 * A child writes 64 KiB pieces through the disk handle and reports each completed one on a
 * pipe; it is killed with SIGKILL after some. The disk then opens through RuveDod_Open and
 * every reported piece reads back: with write-through tables, and with deferred tables when
 * the child syncs the disk before it reports.
 */
TEST_F(SparseIOTest, AcknowledgedWritesSurviveAKilledProcess)
{
   constexpr uint32_t kOpen = RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_NO_LOCK_RETRIES;
   for (bool deferred : {false, true}) {
      SCOPED_TRACE(deferred);
      RuveDodLibSettings.gtWritePolicy = deferred ? 1 : 0;
      RuveDodLibSettings.rgtWritePolicy = deferred ? 1 : 0;
      Start();
      const uint64_t sectors = 1 << 16;
      const std::string descriptor = SparseDiskDescriptor(mDir, sectors);
      std::filesystem::remove(mDir.File("disk-s.tvdk"));
      ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(mDir.File("disk-s.tvdk"), sectors, 128));
      int fds[2];
      ASSERT_EQ(0, pipe(fds));
      pid_t pid = fork();
      if (pid == 0) {
         close(fds[0]);
         DiskHandle handle = nullptr;
         if (RuveDod_Open(descriptor.c_str(), kOpen, nullptr, &handle) != RUVEDOD_SUCCESS) {
            _exit(2);
         }
         for (uint64_t i = 0;; i++) {
            const std::vector<uint8_t> piece = Piece(i);
            if (RuveDod_Write(handle, ((i * 37) % 512) * 128, 128, piece.data(), nullptr,
                              nullptr) != RUVEDOD_SUCCESS) {
               _exit(3);
            }
            if (deferred && RuveDod_Sync(handle, nullptr) != RUVEDOD_SUCCESS) _exit(4);
            if (write(fds[1], &i, sizeof i) != sizeof i) _exit(5);
            if (i == 400) pause();
         }
      }
      close(fds[1]);
      uint64_t acked = 0, i = 0;
      while (acked < 60 && read(fds[0], &i, sizeof i) == sizeof i) acked = i + 1;
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      close(fds[0]);
      ASSERT_EQ(60u, acked) << "child status " << status;
      ASSERT_TRUE(WIFSIGNALED(status));

      /*
       * The killed writer left the header unclean: the open repairs the disk first, which it
       * does without the force flag only when the repair loses nothing.
       */
      DiskHandle handle = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(descriptor.c_str(), kOpen | RUVEDOD_OPEN_CHECK_REPAIR,
                                              nullptr, &handle));
      for (uint64_t j = 0; j < acked; j++) {
         std::vector<uint8_t> out(128 * 512);
         ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(handle, ((j * 37) % 512) * 128, 128,
                                                 out.data(), nullptr, nullptr));
         EXPECT_TRUE(out == Piece(j)) << j;
      }
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
      RuveDod_Exit();
      mInit = false;
   }
}

long StatusKb(const char *field)
{
   std::ifstream in("/proc/self/status");
   std::string line;
   const std::string key = std::string(field) + ":";
   while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
   }
   return -1;
}

/* In a child: the peak RSS growth (KiB) of opening a disk and touching 1024 tables twice. */
long TouchTables(const std::string &path, uint64_t capacity)
{
   int fds[2];
   if (pipe(fds) != 0) return -1;
   pid_t pid = fork();
   if (pid == 0) {
      close(fds[0]);
      long growth = -1;
      if (SparseDisk::Create(path, capacity, 128) == RUVEDOD_SUCCESS) {
         const long before = StatusKb("VmHWM");
         SparseDisk disk;
         std::vector<uint8_t> piece(64 * 1024, 0x6B), out;
         bool ok = disk.Open(path) == RUVEDOD_SUCCESS;
         const uint64_t coverage = 128 * 512;
         for (int pass = 0; ok && pass < 3; pass++) {
            for (uint64_t k = 0; ok && k < 1024; k++) {
               ok = pass == 0 ? disk.Write(k * coverage, piece) == RUVEDOD_SUCCESS
                              : disk.Read(k * coverage, out, 128) == RUVEDOD_SUCCESS &&
                                   out == piece;
            }
         }
         ok = ok && disk.Close() == RUVEDOD_SUCCESS;
         if (ok) growth = StatusKb("VmHWM") - before;
      }
      ssize_t n = write(fds[1], &growth, sizeof growth);
      _exit(n == sizeof growth ? 0 : 1);
   }
   close(fds[1]);
   long growth = -1;
   if (pid < 0 || read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
   close(fds[0]);
   if (pid > 0) waitpid(pid, nullptr, 0);
   return growth;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SPARSE_MEMORY_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SPARSE_MEMORY_TEST_SANITIZED 1
#endif
#endif

/* Memory follows the table cache, not the disk: 1 TiB costs what 64 GiB costs. */
TEST_F(SparseIOTest, MemoryStaysWithinTheTableCache)
{
   RuveDodLibSettings.newExtentGTEsPerGT = 512;
   Start();
   const long large = TouchTables(Path("large.tvdk"), 1ull << 31);
   const long small = TouchTables(Path("small.tvdk"), 1ull << 27);
   ASSERT_GE(large, 0);
   ASSERT_GE(small, 0);
   const long cacheKb = RuveDodLibSettings.gtCacheSizeKB;
   /* The grain directory of 1 TiB is 128 KiB (and as much again for its redundant copy). */
   /* A sanitizer's own memory hides the cache's: only the comparison holds under one. */
#ifndef SPARSE_MEMORY_TEST_SANITIZED
   EXPECT_LT(large, cacheKb + 8 * 1024) << "1 TiB: " << large << " KiB";
#else
   (void)cacheKb;
#endif
   EXPECT_LT(std::labs(large - small), 4 * 1024) << large << " vs " << small;
}

/* Directory entries that point at metadata or past the file are refused at open. */
TEST_F(SparseIOTest, DirectoryEntriesAreCheckedAgainstTheFile)
{
   Start();
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(Path(), 4096, 16, 0, false, 20));
   const std::vector<uint8_t> good = FileBytes(Path());
   const uint64_t gd = U64(good, 56), rgd = U64(good, 48);
   struct Case {
      const char *what;
      size_t at;
      uint64_t value;
      int width;
      RuveDodError expect;
   };
   const Case cases[] = {
      {"GT on the descriptor", gd * 512, 5, 4, RUVEDOD_NEEDSREPAIR},
      {"GT on the redundant directory", gd * 512, rgd, 4, RUVEDOD_NEEDSREPAIR},
      {"GT on the directory", gd * 512 + 4, gd, 4, RUVEDOD_NEEDSREPAIR},
      {"GT past the end", gd * 512 + 4, good.size() / 512, 4, RUVEDOD_NEEDSREPAIR},
      {"no redundant directory", 48, 0, 8, RUVEDOD_INVALIDDISK},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<uint8_t> bad = good;
      std::memcpy(bad.data() + c.at, &c.value, c.width);
      PutFile(Path(), bad);
      SparseDisk disk;
      EXPECT_EQ(c.expect, RuveDod_ErrorCode(disk.Open(Path())));
      EXPECT_EQ(bad, FileBytes(Path()));
   }
}

/* A grain entry that points at the file's own records is a damaged table even in a cleanly
 * closed extent: reads and writes of it fail as needing repair and the file stays as it
 * was, while the other grains still read; the repair then drops the entry. */
TEST_F(SparseIOTest, GrainsOnTheExtentsOwnRecordsAreRefused)
{
   Start();
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(Path(), 4096, 16, 0, false, 20));
   std::mt19937 gen(7);
   const std::vector<uint8_t> data = Random(gen, 48);
   {
      SparseDisk disk;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(0, data));
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
   }
   const std::vector<uint8_t> good = FileBytes(Path());
   ASSERT_EQ(0, good[72]);  /* closed clean */
   const uint64_t gd = U64(good, 56), rgd = U64(good, 48), overhead = U64(good, 64);
   const uint64_t gt = U32(good, gd * 512);
   const size_t gte1 = gt * 512 + 4;  /* the entry of grain 1 (sectors 16-31) */
   struct Case {
      const char *what;
      uint32_t sector;
   };
   const Case cases[] = {
      {"the descriptor", 2},  /* 0 and 1 are the unallocated and zero-grain entries */
      {"the redundant directory", static_cast<uint32_t>(rgd)},
      {"the directory", static_cast<uint32_t>(gd)},
      {"a grain table", static_cast<uint32_t>(gt)},
      {"the last sector of the head", static_cast<uint32_t>(overhead - 1)},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<uint8_t> bad = good;
      std::memcpy(bad.data() + gte1, &c.sector, 4);
      PutFile(Path(), bad);
      SparseDisk disk;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
      std::vector<uint8_t> out;
      EXPECT_EQ(RUVEDOD_NEEDSREPAIR, RuveDod_ErrorCode(disk.Read(16, out, 16)));
      EXPECT_EQ(RUVEDOD_NEEDSREPAIR, RuveDod_ErrorCode(disk.Read(8, out, 32)));
      EXPECT_EQ(RUVEDOD_NEEDSREPAIR,
                RuveDod_ErrorCode(disk.Write(20, std::vector<uint8_t>(4 * 512, 0x5A))));
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(32, out, 16));
      EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 32 * 512));
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
      EXPECT_EQ(0, std::memcmp(bad.data() + 512, FileBytes(Path()).data() + 512,
                               overhead * 512 - 512));
   }
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::CheckAndRepair(Path()));
   SparseDisk disk;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
   std::vector<uint8_t> out;
   EXPECT_EQ(RUVEDOD_SUCCESS, disk.Read(0, out, 48));
   EXPECT_TRUE(std::equal(out.begin(), out.begin() + 16 * 512, data.begin()));
   EXPECT_TRUE(std::equal(out.begin() + 32 * 512, out.end(), data.begin() + 32 * 512));
   EXPECT_EQ(RUVEDOD_SUCCESS, disk.Close());
}

/* Byte ranges that are not whole sectors go through a bounce buffer and keep their
 * neighbours. */
TEST_F(SparseIOTest, UnalignedTableIOKeepsNeighbouringBytes)
{
   Start();
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(Path(), 4096, 16));
   SparseDisk disk;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
   SparseExtent *sparse = SparseExtentOf(disk.extent);
   const uint64_t at = std::filesystem::file_size(Path()) - 1024;
   std::vector<uint8_t> pattern(1024);
   for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseExtentSyncIO(sparse, false, at, pattern.data(), 1024));
   char odd[100];
   std::memset(odd, 0xAB, sizeof odd);
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseExtentSyncIO(sparse, false, at + 512, odd + 1, 99));
   std::vector<uint8_t> back(1024);
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseExtentSyncIO(sparse, true, at, back.data() + 1, 1023));
   std::vector<uint8_t> expect = pattern;
   std::memset(expect.data() + 512, 0xAB, 99);
   EXPECT_TRUE(std::equal(expect.begin(), expect.begin() + 1023, back.begin() + 1));
   const uint32_t handle = sparse->handle;
   sparse->handle = 0;
   EXPECT_EQ(RUVEDOD_INVAL, SparseExtentSyncIO(sparse, true, 0, back.data(), 512));
   /* Grain I/O without a handle is the object library's closed-handle error. */
   std::vector<uint8_t> out;
   const RuveDodError closed =
      disk.extent->ops->DoRWv(disk.extent, &disk.chain, nullptr, nullptr, 0);
   EXPECT_NE(RUVEDOD_SUCCESS, RuveDod_ErrorCode(closed));
   EXPECT_NE(RUVEDOD_ASYNC, closed);
   sparse->handle = handle;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
}

/* A legacy extent with tables made on first use: the first write appends a zeroed table,
 * points the directory at it and then writes the grain. */
TEST_F(SparseIOTest, FirstWriteIntoAnEmptyDirectoryEntryCreatesTheTable)
{
   Start();
   const std::string path = Path("legacy.tvdk");
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::CreateLegacy(path, 4096 * 4, 16));
   const std::vector<uint8_t> created = FileBytes(path);
   const uint32_t root = U32(created, 20);
   EXPECT_EQ(0u, U32(created, root * 512 + 4));
   const uint64_t before = created.size();

   SparseDisk disk;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path));
   std::mt19937 gen(15);
   const std::vector<uint8_t> data = Random(gen, 3);
   /* Into GT 1 (512 entries of 16 sectors: sectors 8192 to 16383). */
   Log_SetChannel(SPARSE_LOG_CHANNEL, true);
   GzaTest::StartLogRecording();
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(8192 + 20, data));
   GzaTest::StopLogRecording();
   Log_SetChannel(SPARSE_LOG_CHANNEL, false);
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith("RUVEDOD-SPARSE: Creating GT #1.").size());
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
   const std::vector<uint8_t> after = FileBytes(path);
   const uint32_t gt1 = U32(after, root * 512 + 4);
   EXPECT_EQ((before + 511) / 512, gt1);
   /* The table (4 sectors) and then one grain. */
   EXPECT_EQ(gt1 * 512 + 2048 + 16 * 512, after.size());
   EXPECT_EQ(gt1 + 4, U32(after, gt1 * 512 + 1 * 4));
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path));
   std::vector<uint8_t> out;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(8192 + 16, out, 16));
   EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 4 * 512, [](uint8_t b) { return b == 0; }));
   EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + 4 * 512));
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
}

/* Internal copies write whole grains of a child without reading its parent. */
TEST_F(SparseIOTest, InternalCopyWritesNeverReadTheParent)
{
   Start();
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(Path(), 4096, 16));
   SparseDisk disk;
   std::mt19937 gen(16);
   disk.parent = Random(gen, 4096);
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
   std::vector<uint8_t> data = Random(gen, 32);
   IOVector iov;
   struct iovec entry;
   IOV_InitSingle(&iov, &entry, 64, 32, 512, data.data(), 0);
   RuveDodIOCompletion completion = {iov.numBytes, RUVEDOD_SUCCESS, nullptr, nullptr, 0, 0, 0};
   DiskChain *copy = reinterpret_cast<DiskChain *>(static_cast<uintptr_t>(0xDEADBEEF));
   ASSERT_EQ(RUVEDOD_ASYNC, disk.extent->ops->DoRWv(disk.extent, copy, &iov, &completion, 0));
   EXPECT_EQ(0u, completion.bytesRemaining);
   EXPECT_EQ(RUVEDOD_SUCCESS, completion.error);
   EXPECT_TRUE(disk.parentReads.empty());
   std::vector<uint8_t> out;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(64, out, 32));
   EXPECT_TRUE(out == data);
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
}

/* Hint 1 defers table writes; Poll writes them under policy 2; hint 0 writes through again. */
TEST_F(SparseIOTest, PerformanceHintsAndPoll)
{
   RuveDodLibSettings.gtWritePolicyHint1 = 2;
   RuveDodLibSettings.rgtWritePolicyHint1 = 1;
   Start();
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(Path(), 4096, 16));
   SparseDisk disk;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
   SparseExtent *sparse = SparseExtentOf(disk.extent);
   std::mt19937 gen(17);
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.extent->ops->SetPerformanceHint(disk.extent, 1));
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(0, Random(gen, 16)));
   EXPECT_EQ(1u, sparse->grainMD->dirtyGTs.count);
   EXPECT_EQ(1u, sparse->grainMD->dirtyRGTs.count);
   disk.extent->ops->Poll(disk.extent);
   EXPECT_EQ(0u, sparse->grainMD->dirtyGTs.count);
   EXPECT_EQ(0u, sparse->grainMD->dirtyRGTs.count);
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(16, Random(gen, 16)));
   EXPECT_EQ(1u, sparse->grainMD->dirtyGTs.count);
   /* Back to hint 0: the pending table is written and later ones go straight through. */
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.extent->ops->SetPerformanceHint(disk.extent, 0));
   EXPECT_EQ(0u, sparse->grainMD->dirtyGTs.count);
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(32, Random(gen, 16)));
   EXPECT_EQ(0u, sparse->grainMD->dirtyGTs.count);
   EXPECT_EQ(0, disk.extent->ops->WaitForIO(disk.extent));
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
}

/* A deflate failure fails the write with 0xA0001 and appends nothing; the process goes on. */
TEST_F(SparseIOTest, DeflateFailureFailsTheWriteOnly)
{
   Start();
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(Path(), 1024, 128, 1, false));
   SparseDisk disk;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
   const uint64_t size = std::filesystem::file_size(Path());
   std::mt19937 gen(18);
   RuveDodLibSettings.deflateLevel = 42;
   EXPECT_EQ(0xA0001u, disk.Write(128, Random(gen, 128)));
   EXPECT_EQ(size, std::filesystem::file_size(Path()));
   RuveDodLibSettings.deflateLevel = 6;
   const std::vector<uint8_t> data = Random(gen, 128);
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(128, data));
   std::vector<uint8_t> out;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(128, out, 128));
   EXPECT_TRUE(out == data);
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
}

/* Under a deferring policy more than 100 dirty tables are flushed without waiting for Poll. */
TEST_F(SparseIOTest, MoreThanAHundredDirtyTablesAreFlushed)
{
   RuveDodLibSettings.gtWritePolicy = 2;
   RuveDodLibSettings.rgtWritePolicy = 2;
   RuveDodLibSettings.gtCacheSizeKB = 1024;
   Start();
   const uint64_t grain = 16, coverage = grain * 128, tables = 110;
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(Path(), tables * coverage, grain));
   SparseDisk disk;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
   SparseExtent *sparse = SparseExtentOf(disk.extent);
   std::mt19937 gen(19);
   uint32_t most = 0;
   for (uint64_t k = 0; k < tables; k++) {
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(k * coverage, Random(gen, 1)));
      most = std::max(most, sparse->grainMD->dirtyGTs.count);
   }
   EXPECT_EQ(101u, most);
   EXPECT_EQ(tables - 101, sparse->grainMD->dirtyGTs.count);
   EXPECT_EQ(tables - 101, sparse->grainMD->dirtyRGTs.count);
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
}

/* A read across grains that lie back to back is one merged run; out of order it is split. */
TEST_F(SparseIOTest, RunsMergeAcrossContiguousGrainsAndSplitElsewhere)
{
   Start();
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(Path(), 4096, 16));
   SparseDisk disk;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
   std::mt19937 gen(20);
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(0, Random(gen, 48)));
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(64, Random(gen, 16)));
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(48, Random(gen, 16)));
   std::vector<uint8_t> out(80 * 512);
   auto merged = disk.Start(true, 0, out.data(), 48);
   EXPECT_EQ(1, merged->calls);
   EXPECT_EQ(1, merged->completion.merged);
   EXPECT_EQ(0, merged->completion.split);
   auto split = disk.Start(true, 40, out.data(), 40);
   EXPECT_EQ(1, split->calls);
   EXPECT_EQ(1, split->completion.split);
   /* An empty request completes too. */
   EXPECT_EQ(RUVEDOD_SUCCESS, disk.IO(true, 8, out.data(), 0));
   EXPECT_EQ(RUVEDOD_SUCCESS, disk.IO(false, 8, out.data(), 0));
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
}

ssize_t HeaderFailsPwrite(int fd, const void *buffer, size_t count, off_t offset)
{
   if (offset == 0) {
      errno = EIO;
      return -1;
   }
   return Platform_SyscallStandard<PlatformPwriteFn>("pwrite")(fd, buffer, count, offset);
}

ssize_t HeaderFailsPwritev(int fd, const struct iovec *iov, int count, off_t offset)
{
   if (offset == 0) {
      errno = EIO;
      return -1;
   }
   return Platform_SyscallStandard<PlatformPwritevFn>("pwritev")(fd, iov, count, offset);
}

/* When the header cannot be marked unclean, the write that needed it fails and no table
 * changes under the clean header; zeros into a zero-marking extent included. */
TEST_F(SparseIOTest, FailedUncleanMarkFailsTheWrite)
{
   Start();
   for (bool magic : {false, true}) {
      SCOPED_TRACE(magic);
      std::filesystem::remove(Path());
      ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(Path(), 4096, 16));
      if (magic) {
         std::vector<uint8_t> file = FileBytes(Path());
         const uint32_t flags = U32(file, 8) | 0x4, version = 2;
         std::memcpy(file.data() + 8, &flags, 4);
         std::memcpy(file.data() + 4, &version, 4);
         PutFile(Path(), file);
      }
      SparseDisk disk;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path()));
      std::mt19937 gen(21);
      const std::vector<uint8_t> data = Random(gen, 16);
      Platform_SyscallReplace("pwrite", HeaderFailsPwrite);
      Platform_SyscallReplace("pwritev", HeaderFailsPwritev);
      uint8_t *zeros = const_cast<uint8_t *>(RuveDodZeroBuffer);
      const RuveDodError failed = magic ? disk.IO(false, 16, zeros, 16) : disk.Write(16, data);
      Platform_SyscallRestoreAll();
      EXPECT_NE(RUVEDOD_SUCCESS, RuveDod_ErrorCode(failed));
      const std::vector<uint8_t> file = FileBytes(Path());
      EXPECT_EQ(0, file[72]);
      const uint32_t gt0 = U32(file, U64(file, 56) * 512);
      EXPECT_EQ(0u, U32(file, gt0 * 512 + 4));
      /* In memory too: the grain is still unallocated, and a later write works. */
      std::vector<uint8_t> out;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(16, out, 16));
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(16, data));
      EXPECT_EQ(1, FileBytes(Path())[72]);
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(16, out, 16));
      EXPECT_TRUE(out == data);
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
   }
}

/* The 4096-entry legacy variant allocates tables and grains at freeSector and extends its
 * file in steps of 32768 sectors. */
TEST_F(SparseIOTest, BigLegacyVariantAllocatesFromFreeSector)
{
   Start();
   const std::string path = Path("big.tvdk");
   const uint64_t capacity = 1 << 24, grain = 8;
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::CreateLegacy(path, capacity, grain));
   const std::vector<uint8_t> created = FileBytes(path);
   const uint32_t free0 = U32(created, 28);
   SparseDisk disk;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path, 0, "nativeDelta"));
   std::mt19937 gen(22);
   const std::vector<uint8_t> a = Random(gen, grain), b = Random(gen, 3);
   /* GT 1 covers sectors 32768 to 65535 (4096 entries of 8 sectors). */
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(32768, a));
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(100, b));
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
   const std::vector<uint8_t> after = FileBytes(path);
   /* Two tables of 32 sectors and two grains, taken one after the other from freeSector. */
   EXPECT_EQ(free0 + 2 * 32 + 2 * grain, U32(after, 28));
   const uint32_t root = U32(after, 20);
   EXPECT_EQ(free0, U32(after, root * 512 + 4));
   EXPECT_EQ(free0 + 32, U32(after, free0 * 512));
   EXPECT_EQ(0u, (after.size() / 512 - created.size() / 512) % 32768);
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path, 0, "nativeDelta"));
   std::vector<uint8_t> out;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(32768, out, grain));
   EXPECT_TRUE(out == a);
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(100, out, 3));
   EXPECT_TRUE(out == b);
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
}

/* Grains of an encrypted extent hold each disk sector enciphered at its own number. */
TEST_F(SparseIOTest, EncryptedGrainsDecryptAtTheirDiskSectors)
{
   Start();
   const CryptoCipher *cipher = nullptr;
   ASSERT_EQ(CryptoCipher_FromName("XTS-AES-256", &cipher), 0);
   std::vector<uint8_t> keyBytes(64), iv(16, 0x44);
   for (size_t i = 0; i < keyBytes.size(); i++) keyBytes[i] = static_cast<uint8_t>(i * 3 + 1);
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoKey_Create(cipher, keyBytes.data(), keyBytes.size(), &key), 0);
   CryptoKeyedData *data = CryptoKeyedData_New(key, iv.data(), iv.size());
   CryptoKey_Free(key);
   std::mt19937 gen(9);
   const std::vector<uint8_t> pattern = Random(gen, 16);

   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(Path(), 4096, 16));
   const uint64_t before = std::filesystem::file_size(Path());
   {
      SparseDisk disk;
      disk.capacity = 4096;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path(), 0, "", data));
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(48, pattern));
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
   }
   std::ifstream in(Path(), std::ios::binary);
   std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
   ASSERT_GE(file.size(), before + pattern.size());
   /* The one new grain is appended where the file ended. */
   const std::vector<uint8_t> grain(file.begin() + static_cast<long>(before),
                                    file.begin() + static_cast<long>(before + pattern.size()));
   EXPECT_EQ(RuveDodTest::SectorOracle(mDir.Path(), "decrypt", "XTS-AES-256", keyBytes, iv, grain,
                                       48),
             pattern);
   {
      SparseDisk disk;
      disk.capacity = 4096;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(Path(), 0, "", data));
      std::vector<uint8_t> back;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(48, back, 16));
      EXPECT_EQ(back, pattern);
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
   }

   /* A stream-optimised, compressed and encrypted extent reads back what was written. */
   const std::string stream = Path("s.tvdk");
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(stream, 4096, 16, 1, true));
   {
      SparseDisk disk;
      disk.capacity = 4096;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(stream, 0, "", data));
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(32, pattern));
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
   }
   {
      SparseDisk disk;
      disk.capacity = 4096;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(stream, RUVEDOD_OPEN_RDONLY, "", data));
      std::vector<uint8_t> back;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(32, back, 16));
      EXPECT_EQ(back, pattern);
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
   }
   CryptoKeyedData_Release(data);
}

} // namespace
