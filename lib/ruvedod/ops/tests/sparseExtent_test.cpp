/*
 * Hosted sparse extents: the file a create writes (checked byte by byte with Python's struct),
 * the header rules of open, the legacy format and its records, stream-optimised ends, the
 * order of close, and the small slots of the table.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "aiomgr/init/aioMgrInit.h"
#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/bitvector.h"
#include "misc/container/iovector.h"
#include "objlib/objLib.h"
#include "platform/platformSyscall.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/formats/sparse/gtCache.h"
#include "ruvedod/base/legacyDiskInfo.h"
#include "ruvedod/base/ruveDodSize.h"
#include "ruvedod/base/ruveDodState.h"
#include "ruvedod/formats/sparse/sparse.h"
#include "support/ioDone.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

constexpr uint32_t kRdOnly = SPARSE_OPEN_RDONLY;

// A file that cannot be opened gives an empty vector, not an error, so a test that indexes the
// result relies on the file having been created first. The bytes come from the file system and not
// from an open extent, which is how the tests tell what has reached the disk from what is still in
// memory.
std::vector<uint8_t> ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The file is truncated first, so a shorter image really shortens it; the cut-header tests need
// that. The stream is a temporary destroyed at the end of the statement, so the bytes are flushed
// and the file closed before a following open looks at it.
void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
   std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(bytes.data()), static_cast<long>(bytes.size()));
}

// The header is copied out with memcpy, so changes to the result do not touch the bytes until
// PutHeader stores them. The sector counts 512-byte units, so sector 4 starts at byte 2048.
// Nothing checks the bounds: the vector must reach past the header.
SparseExtentHeader HeaderAt(const std::vector<uint8_t> &bytes, size_t sector = 0)
{
   SparseExtentHeader header;
   memcpy(&header, bytes.data() + sector * 512, sizeof header);
   return header;
}

// Overwrites bytes in place and never grows the vector; a caller that wants a header behind the
// present end resizes first, as the footer test does.
void PutHeader(std::vector<uint8_t> *bytes, const SparseExtentHeader &header, size_t sector = 0)
{
   memcpy(bytes->data() + sector * 512, &header, sizeof header);
}

/* Runs a Python script with the file as sys.argv[1]; it fails the test by exiting non-zero. */
void Python(const std::string &script, const std::string &path)
{
   // The dash makes the interpreter read its program from standard input, which leaves the path as
   // sys.argv[1].
   const std::string command = "python3 - " + path;
   FILE *python = popen(command.c_str(), "w");
   ASSERT_NE(python, nullptr);
   fputs(script.c_str(), python);
   // pclose waits for the interpreter and returns its status, so a failed Python assert, which
   // exits non-zero, becomes a test failure here. The fatal assertion leaves this helper but not
   // the test that called it, which goes on with its next step.
   ASSERT_EQ(0, pclose(python)) << script;
}

class SparseExtentTest : public ::testing::Test {
protected:
   // The settings are global to the process, so they are saved before they are changed. Tests rely
   // on the values set here: with 512 entries a table and a grain of 128 sectors, one table maps
   // 65536 sectors, and redundant metadata puts a second directory with its tables in front of the
   // primary one.
   void SetUp() override
   {
      AIOMgr_Init();
      ObjLib_Init();
      mSaved = RuveDodLibSettings;
      RuveDodLibSettings.newExtentGTEsPerGT = 512;
      RuveDodLibSettings.redundantMetadata = 1;
      RuveDodLibSettings.alwaysFullCheck = 0;
   }
   // Also runs after a fatal assertion has left a test halfway, so log recording, replaced system
   // calls and settings are undone here as well as in the tests. The calls are restored before the
   // libraries shut down, and the libraries exit in the reverse of the order they were started in.
   void TearDown() override
   {
      GzaTest::StopLogRecording();
      Platform_SyscallRestoreAll();
      RuveDodLibSettings = mSaved;
      ObjLib_Exit();
      AIOMgr_Exit();
   }

   ExtentCreateParam NewParam(const std::string &name, uint64_t capacity, uint64_t grain = 128)
   {
      // The parameters hold a bare pointer to the name, so the fixture keeps the string alive. A
      // later push_back may move the strings, so a parameter block is to be used before the next
      // one is made, or its backingFile set again.
      mNames.push_back(mDir.File(name));
      ExtentCreateParam p = {};
      p.backingFile = const_cast<char *>(mNames.back().c_str());
      p.length = capacity;
      p.create = 1;
      p.type = EXTENT_TYPE_SPARSE;
      p.grainSize = grain;
      p.sparseLegacyType = RUVEDOD_SPARSE_NEW;
      return p;
   }

   ExtentCreateParam LegacyParam(const std::string &name, uint64_t capacity, bool root = true)
   {
      ExtentCreateParam p = NewParam(name, capacity);
      p.sparseLegacyType = RUVEDOD_SPARSE_LEGACY;
      // One record is shared by the whole fixture and the parameters point to it, so a second call
      // changes what an earlier legacy parameter block refers to. It is cleared first so that a
      // root made after a child carries no parent name.
      mMagic = {};
      mMagic.isRoot = root ? 1 : 0;
      mMagic.driveType = const_cast<char *>("ide");
      mMagic.generation = 7;
      mMagic.diskNum = 2;
      mMagic.numDisks = 5;
      mMagic.totalCapacity = static_cast<uint32_t>(capacity);
      if (!root) {
         mMagic.child.parentGeneration = 3;
         strcpy(mMagic.child.parentFileName, "parent.cow");
      }
      p.legacyMagic = &mMagic;
      return p;
   }

   // Takes the parameters by value, so a caller can change its own block and use it again. The
   // checks run before the create, as two separate steps; tests that want a create the checks
   // would refuse call SparseExtentCreate directly. Failures are non-fatal here and show up again
   // when the file is opened or read.
   std::string Create(ExtentCreateParam p)
   {
      EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentCheckCreateParams(&p));
      EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentCreate(&p, nullptr, 0, nullptr, 0));
      return p.backingFile;
   }

   // The line is the extent part of a descriptor line and must bring its own double quotes. The
   // directory is what a relative name is joined with; without one it is the scratch directory, so
   // a bare name finds a file made by NewParam.
   RuveDodError Open(const std::string &line, uint32_t flags, Extent **out,
                     const char *dir = nullptr)
   {
      ExtentOpenParams params = {flags, EXTENT_ACCESS_RW, 0, 0, EXTENT_TYPE_SPARSE};
      return SparseExtentOpen(&params, line.c_str(), dir != nullptr ? dir : mDir.Path().c_str(),
                              16, nullptr, out);
   }

   // Returns null when the open failed, after recording the failure, so callers assert on the
   // pointer before they use it. The caller owns the extent and has to close it with
   // SparseExtentClose.
   SparseExtent *OpenOk(const std::string &path, uint32_t flags = 0)
   {
      Extent *extent = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS, Open("\"" + path + "\"", flags, &extent));
      return extent != nullptr ? SparseExtentOf(extent) : nullptr;
   }

   /* Opens a copy of a created file whose bytes `patch` changed; the open's result. */
   RuveDodError OpenPatched(const std::string &path,
                            const std::function<void(std::vector<uint8_t> *)> &patch,
                            uint32_t flags = 0)
   {
      std::vector<uint8_t> bytes = ReadFile(path);
      patch(&bytes);
      // The changed bytes replace the file at the path, so changes add up from call to call unless
      // the patch begins by putting saved bytes back.
      WriteFile(path, bytes);
      Extent *extent = nullptr;
      RuveDodError result = Open("\"" + path + "\"", flags, &extent);
      // An extent that did open is closed at once. After a writable open that close can write to
      // the file, for example a corrected header, so the file may differ from what the patch
      // produced.
      if (extent != nullptr) {
         EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(extent));
      }
      return result;
   }

   /* One request through DoRWv of a disk without parent; the completion's result. */
   RuveDodError Transfer(SparseExtent *sparse, uint64_t sector, std::vector<uint8_t> *buffer,
                         bool read)
   {
      IOVector iov;
      struct iovec entry;
      // The length is passed in whole sectors, so the buffer must be a multiple of 512 bytes;
      // 65536 bytes become 128 sectors.
      IOV_InitSingle(&iov, &entry, sector, buffer->size() / 512, 512, buffer->data(),
                     read ? 1 : 0);
      RuveDodTest::IODone done;
      RuveDodIOCompletion completion = {iov.numBytes, RUVEDOD_SUCCESS, RuveDodTest::RecordIODone,
                                        &done, 0, 0, 0};
      RuveDodError queued = SparseExtentDoRWv(&sparse->head, nullptr, &iov, &completion, 0);
      // A result other than RUVEDOD_ASYNC is taken as final, and the completion is then not looked
      // at. With RUVEDOD_ASYNC the outcome arrives through the callback.
      if (queued != RUVEDOD_ASYNC) {
         return queued;
      }
      // The vector, its entry and the completion record live on this stack, so the function must
      // not return while the request is in flight. After the wait the callback must have run
      // exactly once.
      SparseExtentWaitForIO(&sparse->head);
      EXPECT_EQ(1, done.calls);
      return done.error;
   }

   /* Writes one grain of `grain` sectors filled with `fill` at each grain index, in order. */
   void WriteGrains(SparseExtent *sparse, const std::vector<uint64_t> &grains, uint64_t grain)
   {
      for (uint64_t g : grains) {
         // The fill is the index plus one, so grain 0 is not written as zeros and each neighbour
         // differs: grain 3 holds bytes of 4, and grain 600 holds 601 cut to eight bits, which is
         // 89. Index 255 would give zeros.
         std::vector<uint8_t> data(grain * 512, static_cast<uint8_t>(g + 1));
         ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(sparse, g * grain, &data, false)) << g;
      }
   }

   GzaTest::ScratchDir mDir;
   std::vector<std::string> mNames;
   RuveDodLegacyMagic mMagic = {};
   RuveDodSettings mSaved;
};

TEST(SparseFormatTest, VersionFollowsTheFlags)
{
   // The highest need decides. A bit in the upper half, 0x10000 or 0x20000, asks for version 3
   // whatever the low bits are; otherwise bit 0x4 asks for version 2; the rest stay at version 1.
   const struct {
      uint32_t flags;
      uint32_t version;
   } cases[] = {{0x10001, 3}, {0x20003, 3}, {0x7, 2}, {0x3, 1}, {0x1, 1}};
   for (const auto &c : cases) {
      EXPECT_EQ(c.version, SparseUtil_VersionForFlags(c.flags)) << std::hex << c.flags;
   }
}

TEST(SparseFormatTest, LegacyCapacityAndConsistency)
{
   LegacySparseHeader h = {};
   h.flags = LEGACYFLAG_ROOT;
   h.u.root.cylinders = 1024;
   h.u.root.heads = 16;
   h.u.root.sectors = 63;
   // A plain root takes its capacity from the geometry: 1024 * 16 * 63 = 1032192 sectors. The next
   // case multiplies three 32-bit maxima, which needs about 96 bits, so the product has to be
   // capped before it overflows.
   EXPECT_EQ(1032192u, SparseUtil_LegacyCapacity(&h, 0));
   h.u.root.cylinders = 0xFFFFFFFF;
   h.u.root.heads = 0xFFFFFFFF;
   h.u.root.sectors = 0xFFFFFFFF;
   EXPECT_EQ(UINT64_MAX, SparseUtil_LegacyCapacity(&h, 0)) << "saturates, never wraps";

   h = {};
   h.numSectors = 5000;
   EXPECT_EQ(5000u, SparseUtil_LegacyCapacity(&h, 0));
   // With BIG the capacity is what is left behind the start sector, limited by singleCOWDiskSize.
   // From 0 that is 9000 cut to 4000, from 8000 it is 9000 - 8000 = 1000, and a start of 10000
   // lies past the end and gives 0 rather than a wrapped difference.
   h.flags = LEGACYFLAG_BIG;
   h.totalCapacity = 9000;
   h.singleCOWDiskSize = 4000;
   EXPECT_EQ(4000u, SparseUtil_LegacyCapacity(&h, 0));
   EXPECT_EQ(1000u, SparseUtil_LegacyCapacity(&h, 8000)) << "max(numSectors, total) - start";
   EXPECT_EQ(0u, SparseUtil_LegacyCapacity(&h, 10000));
   h.flags |= LEGACYFLAG_ROOT;
   h.totalCapacity = 3000;
   // The total is 3000 while numSectors is still 5000. Taking the larger of the two, as for a
   // child, would give 3000 here instead of 3000 - 2000 = 1000.
   EXPECT_EQ(1000u, SparseUtil_LegacyCapacity(&h, 2000)) << "a BIG root ignores numSectors";

   h = {};
   h.generation = 4;
   h.savedGeneration = 4;
   // The result says whether the header changed, so asking for the state it already has returns
   // false. Marking it inconsistent sets the flag and moves savedGeneration from 4 to 5, one ahead
   // of the generation; marking it consistent takes both back.
   EXPECT_FALSE(SparseUtil_LegacyMarkConsistency(&h, false));
   EXPECT_TRUE(SparseUtil_LegacyMarkConsistency(&h, true));
   EXPECT_EQ(LEGACYFLAG_INCONSISTENT, h.flags);
   EXPECT_EQ(5u, h.savedGeneration);
   EXPECT_FALSE(SparseUtil_LegacyMarkConsistency(&h, true));
   EXPECT_TRUE(SparseUtil_LegacyMarkConsistency(&h, false));
   EXPECT_EQ(0u, h.flags);
   EXPECT_EQ(4u, h.savedGeneration);
   EXPECT_TRUE(SparseUtil_LegacyIsConsistent(&h));
}

TEST_F(SparseExtentTest, CreateParamsAreRefusedOutsideTheFormat)
{
   RuveDodLegacyMagic magic = {};
   const struct {
      const char *what;
      std::function<void(ExtentCreateParam *)> change;
   } cases[] = {
      {"grain 4", [](ExtentCreateParam *p) { p->grainSize = 4; }},
      {"grain 24", [](ExtentCreateParam *p) { p->grainSize = 24; }},
      {"grain 0", [](ExtentCreateParam *p) { p->grainSize = 0; }},
      {"kind 3", [](ExtentCreateParam *p) { p->sparseLegacyType = 3; }},
      {"new kind with legacy values", [&](ExtentCreateParam *p) { p->legacyMagic = &magic; }},
      {"legacy kind without them",
       [](ExtentCreateParam *p) { p->sparseLegacyType = RUVEDOD_SPARSE_LEGACY; }},
      {"legacy kind with a descriptor",
       [&](ExtentCreateParam *p) {
          p->sparseLegacyType = RUVEDOD_SPARSE_LEGACY;
          p->legacyMagic = &magic;
          p->embeddedDescSize = 20;
       }},
      {"new kind with tables made on use", [](ExtentCreateParam *p) { p->dynamicAllocGT = 1; }},
   };
   // Each case starts from parameters that are otherwise good and changes them in one respect, so
   // the refusal can be put down to that change. A grain of 24 is a multiple of 8 but no power of
   // two, and is refused like 4 and 0.
   for (const auto &c : cases) {
      ExtentCreateParam p = NewParam("x.tvdk", 4096);
      c.change(&p);
      EXPECT_EQ(RUVEDOD_INVAL, SparseExtentCheckCreateParams(&p)) << c.what;
   }

   /* The largest capacity whose overhead still fits the 32-bit entries, and one more. */
   ExtentCreateParam p = NewParam("x.tvdk", 0);
   SparseLayout layout;
   uint64_t length = 0xFFFFFFFF;
   // The overhead depends on the length and the length on the overhead, so the pair is found by
   // repetition: compute the overhead, take what remains of 0xFFFFFFFF as the length, and compute
   // again. The assertion after the loop proves that eight rounds were enough for the sum to
   // settle exactly on the limit.
   for (int i = 0; i < 8; i++) {
      p.length = length;
      SparseUtil_ComputeLayout(&p, 512, &layout);
      length = 0xFFFFFFFF - layout.overhead;
   }
   p.length = length;
   SparseUtil_ComputeLayout(&p, 512, &layout);
   ASSERT_EQ(0xFFFFFFFFu, layout.overhead + length);
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentCheckCreateParams(&p));
   p.length = length + 1;
   SparseUtil_ComputeLayout(&p, 512, &layout);
   // The extra sector must not change the overhead, or the sum would miss the limit by more than
   // one. This makes sure that the refusal below is tested at the very first value past the limit.
   ASSERT_EQ(0x100000000u, layout.overhead + p.length);
   EXPECT_EQ(RUVEDOD_INVAL, SparseExtentCheckCreateParams(&p));
}

TEST_F(SparseExtentTest, CreateWritesTheLayoutOfTheFormat)
{
   ExtentCreateParam p = NewParam("base.tvdk", 4194304);
   p.embeddedDescSize = 20;
   const std::string path = Create(p);
   // A capacity of 4194304 needs 4194304 / 65536 = 64 tables of 4 sectors, 256 in all. The header
   // takes sector 0, the descriptor 1 to 20, the redundant directory 21 and its tables 22 to 277;
   // the directory is at 278 and its tables run from 279 to 534. The end, 535, rounds up to the
   // grain at 640, or 327680 bytes. Only 64 slots name tables, but the sequence continues through
   // all 128 slots of the directory sector.
   Python(R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
assert len(d) == 327680, len(d)
magic, version, flags, capacity, grain, descOff, descSize, gtes, rgd, gd, overhead = \
    struct.unpack_from('<4sIIQQQQIQQQ', d, 0)
assert magic == b'KDVT' and version == 1 and flags == 0x3, (magic, version, flags)
assert (capacity, grain, descOff, descSize, gtes) == (4194304, 128, 1, 20, 512)
assert (rgd, gd, overhead) == (21, 278, 640), (rgd, gd, overhead)
assert d[72] == 0 and d[73:77] == b'\n \r\n'
assert struct.unpack_from('<H', d, 77)[0] == 0 and d[79:512] == bytes(433)
assert d[512:21 * 512] == bytes(20 * 512)
for j in range(128):
    assert struct.unpack_from('<I', d, 21 * 512 + 4 * j)[0] == 22 + 4 * j, j
    assert struct.unpack_from('<I', d, 278 * 512 + 4 * j)[0] == 279 + 4 * j, j
assert d[22 * 512:278 * 512] == bytes(256 * 512) and d[279 * 512:] == bytes(361 * 512)
)",
          path);

   SparseExtent *sparse = OpenOk(path);
   ASSERT_NE(nullptr, sparse);
   EXPECT_EQ(640u, sparse->endSector);
   EXPECT_EQ(4194304u, sparse->head.params.numSectors);
   EXPECT_NE(nullptr, sparse->header);
   EXPECT_EQ(nullptr, sparse->legacyHeader);
   uint64_t offset = 0;
   uint64_t size = 0;
   uint64_t capacity = 0;
   EXPECT_TRUE(SparseExtentGetDescriptorInfo(sparse->handle, 0, &offset, &size, &capacity));
   EXPECT_EQ(512u, offset);
   EXPECT_EQ(20u * 512, size);
   EXPECT_EQ(4194304u, capacity);
   EXPECT_FALSE(SparseExtentIsLegacySparse(sparse->handle, nullptr, nullptr));
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
   EXPECT_EQ(327680u, ReadFile(path).size()) << "a close without changes leaves the file";

   /* One sector written at sector 0 takes the first grain behind the overhead. */
   sparse = OpenOk(path);
   ASSERT_NE(nullptr, sparse);
   std::vector<uint8_t> sector(512, 0xAB);
   ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(sparse, 0, &sector, false));
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
   // The single sector costs a whole grain: the file grows from 640 to 768 sectors, or 393216
   // bytes, and the other 127 sectors must be zeros. Entry 0 is checked in both sets of tables, as
   // the redundant copy has to follow the primary one.
   Python(R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
assert len(d) == 393216, len(d)
assert struct.unpack_from('<I', d, 279 * 512)[0] == 640
assert struct.unpack_from('<I', d, 22 * 512)[0] == 640
assert d[72] == 0
assert d[640 * 512:641 * 512] == b'\xab' * 512 and d[641 * 512:] == bytes(127 * 512)
)",
          path);
   sparse = OpenOk(path, kRdOnly);
   ASSERT_NE(nullptr, sparse);
   // The buffer starts out as 0xFF, so the zeros found behind the first sector must have come from
   // the read and not from a buffer nobody filled.
   std::vector<uint8_t> grain(128 * 512, 0xFF);
   ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(sparse, 0, &grain, true));
   EXPECT_EQ(std::vector<uint8_t>(512, 0xAB), std::vector<uint8_t>(grain.begin(), grain.begin() + 512));
   EXPECT_EQ(std::vector<uint8_t>(127 * 512, 0), std::vector<uint8_t>(grain.begin() + 512, grain.end()));
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
}

/* A directory of more than one write's worth of sectors continues its sequence throughout. */
TEST_F(SparseExtentTest, LargeDirectoryKeepsItsSequence)
{
   // A grain of 8 lets one table map 4096 sectors, so this capacity needs 16385 tables. Their
   // entries take 65540 bytes, 4 more than 128 sectors hold, so the directory needs a 129th
   // sector. The script checks all 129 * 128 slots, which catches a sequence that starts again or
   // stops at the 128-sector mark.
   const std::string path = Create(NewParam("large.tvdk", 16385ull * 4096, 8));
   Python(R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
rgd, gd, overhead = struct.unpack_from('<QQQ', d, 48)
assert rgd == 1 and gd == 1 + 129 + 16385 * 4, (rgd, gd)
assert overhead == (gd + 129 + 16385 * 4 + 7) // 8 * 8 and len(d) == overhead * 512
for start in (rgd, gd):
    slots = struct.unpack_from('<%dI' % (129 * 128), d, start * 512)
    assert slots == tuple(start + 129 + 4 * j for j in range(129 * 128)), start
)",
          path);
}

TEST_F(SparseExtentTest, StreamOptimisedCreateEndsInTheMarker)
{
   ExtentCreateParam p = NewParam("stream.tvdk", 65536);
   p.streamOptimized = 1;
   p.compressAlgorithm = SPARSE_COMPRESSALGORITHM_DEFLATE;
   const std::string path = Create(p);
   std::vector<uint8_t> bytes = ReadFile(path);
   SparseExtentHeader h = HeaderAt(bytes);
   EXPECT_EQ(0x30001u, h.flags) << "compression keeps no redundant tables";
   EXPECT_EQ(3u, h.version);
   EXPECT_EQ(0u, h.rgdOffset);
   EXPECT_EQ(1u, h.gdOffset);
   EXPECT_EQ(1u, uint32_t{h.compressionAlgorithm});
   // The file is the overhead plus one zero sector, the end marker. Without redundant tables the
   // directory moves up to sector 1.
   ASSERT_EQ((h.overhead + 1) * 512, bytes.size());
   EXPECT_EQ(std::vector<uint8_t>(512, 0), std::vector<uint8_t>(bytes.end() - 512, bytes.end()));

   SparseExtent *sparse = OpenOk(path);
   ASSERT_NE(nullptr, sparse);
   EXPECT_EQ(h.overhead, sparse->endSector) << "the marker is not data";
   EXPECT_EQ(0, sparse->eosMarkerDue);
   EXPECT_NE(nullptr, sparse->compression);
   ExtentSizeInfo sizeInfo = {};
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentGetSizeInfo(&sparse->head, &sizeInfo));
   // The reported size leaves the marker out, in line with endSector above.
   EXPECT_EQ(bytes.size() - 512, sizeInfo.bytes[0]);
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));

   // The create is called without the parameter check, so it is the create itself that must refuse
   // the algorithm.
   p.compressAlgorithm = 2;
   p.backingFile = const_cast<char *>(mNames.back().c_str());
   GzaTest::StartLogRecording();
   EXPECT_EQ(RUVEDOD_CMPUNSUP, SparseExtentCreate(&p, nullptr, 0, nullptr, 0));
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-SPARSE: Unsupported compression algorithm 2.\n").size());
   // The name is that of the good file created above, so a create that fails also takes away what
   // was there under its name.
   EXPECT_FALSE(ObjLib_Exists(path.c_str())) << "a failed create leaves no file";
}

/* A stream-optimised file whose header names its footer, as a streaming writer leaves it. */
TEST_F(SparseExtentTest, StreamOptimisedHeaderIsReadFromTheFooter)
{
   ExtentCreateParam p = NewParam("footer.tvdk", 65536);
   p.streamOptimized = 1;
   p.compressAlgorithm = SPARSE_COMPRESSALGORITHM_DEFLATE;
   const std::string path = Create(p);
   const std::vector<uint8_t> created = ReadFile(path);
   const SparseExtentHeader real = HeaderAt(created);
   // Builds a file whose first header sends the reader to the footer, and puts the given directory
   // offset into the footer. It starts from the created bytes each time, so an earlier variant
   // leaves no trace.
   auto withFooter = [&](uint64_t footerGD) {
      std::vector<uint8_t> bytes = created;
      SparseExtentHeader first = real;
      first.gdOffset = SPARSE_GD_AT_END;
      PutHeader(&bytes, first);
      /* The footer takes the place of the last sector, and a zero sector ends the file. */
      SparseExtentHeader footer = real;
      footer.gdOffset = footerGD;
      bytes.resize(bytes.size() + 512, 0);
      // The created file has N sectors, the last one zero. After growing to N + 1, index size /
      // 512 - 2 is N - 1, the old marker's place, so the footer lands there and the new last
      // sector is the zero marker.
      PutHeader(&bytes, footer, bytes.size() / 512 - 2);
      WriteFile(path, bytes);
      return bytes.size();
   };
   const size_t length = withFooter(real.gdOffset);
   SparseExtent *sparse = OpenOk(path, kRdOnly);
   ASSERT_NE(nullptr, sparse);
   // The header held in memory is the footer's: it carries the real directory offset and not the
   // at-end value of the first sector. The end sector leaves out the marker alone, so the footer
   // still counts as part of the file.
   EXPECT_EQ(real.gdOffset, sparse->header->gdOffset);
   EXPECT_EQ(length / 512 - 1, sparse->endSector);
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));

   // A footer that points to the end again leads nowhere. It is refused as unreadable rather than
   // followed a second time.
   withFooter(SPARSE_GD_AT_END);
   Extent *extent = nullptr;
   GzaTest::StartLogRecording();
   EXPECT_EQ(RUVEDOD_INVALIDDISK, Open("\"" + path + "\"", kRdOnly, &extent));
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith("RUVEDOD-SPARSE: \"" + path +
                                                  "\" : failed to open (15): Unable to read "
                                                  "footer.\n")
                    .size());
   // An offset of 0 in the footer asks for repair, while the same value in an ordinary first
   // header is refused as an invalid disk in DamagedHeaderFieldsAreRefused. The two paths report
   // differently.
   withFooter(0);
   EXPECT_EQ(RUVEDOD_NEEDSREPAIR, Open("\"" + path + "\"", kRdOnly, &extent));
   EXPECT_EQ(nullptr, extent);

   /* The footer meets the header's rules: here a grain size of 0. */
   std::vector<uint8_t> bytes = ReadFile(path);
   SparseExtentHeader footer = HeaderAt(bytes, bytes.size() / 512 - 2);
   // The file on disk still has the footer offset of 0 from the call before. It is put right
   // first, so that the grain size is the one thing wrong; the version case below restores the
   // grain size for the same reason.
   footer.gdOffset = real.gdOffset;
   footer.grainSize = 0;
   PutHeader(&bytes, footer, bytes.size() / 512 - 2);
   WriteFile(path, bytes);
   EXPECT_EQ(RUVEDOD_NEEDSREPAIR, Open("\"" + path + "\"", kRdOnly, &extent));
   footer.grainSize = real.grainSize;
   footer.version = 4;
   PutHeader(&bytes, footer, bytes.size() / 512 - 2);
   WriteFile(path, bytes);
   EXPECT_EQ(RUVEDOD_UNSUPPORTEDDISKVERSION, Open("\"" + path + "\"", kRdOnly, &extent));
   EXPECT_EQ(nullptr, extent);
}

/*
 * A writer killed before its close leaves the last record's tail in the file's last sector:
 * the next append goes behind it, and a writable close puts the marker there.
 */
TEST_F(SparseExtentTest, StreamWithoutItsMarkerKeepsItsLastSector)
{
   ExtentCreateParam p = NewParam("cut.tvdk", 65536);
   p.streamOptimized = 1;
   p.compressAlgorithm = SPARSE_COMPRESSALGORITHM_DEFLATE;
   const std::string path = Create(p);
   std::vector<uint8_t> bytes = ReadFile(path);
   // The last sector is no longer all zeros, so the open cannot take it for a marker. It counts
   // the sector as data, which puts endSector at the full file length, and notes that a marker is
   // due; the close then adds 512 zero bytes although nothing was written in between.
   std::fill(bytes.end() - 512, bytes.end(), 0xA5);
   WriteFile(path, bytes);

   SparseExtent *sparse = OpenOk(path);
   ASSERT_NE(nullptr, sparse);
   EXPECT_EQ(bytes.size() / 512, sparse->endSector);
   EXPECT_EQ(1, sparse->eosMarkerDue);
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
   std::vector<uint8_t> closed = ReadFile(path);
   ASSERT_EQ(bytes.size() + 512, closed.size());
   EXPECT_EQ(0xA5, closed[bytes.size() - 1]) << "the record's tail is kept";
   EXPECT_EQ(std::vector<uint8_t>(512, 0), std::vector<uint8_t>(closed.end() - 512, closed.end()));
}

// These replacements fail the way the real calls do, returning -1 with errno set, so the error
// travels the normal path up through the I/O layers. Platform_SyscallReplace installs them by
// name, and Platform_SyscallRestoreAll takes them out again.
ssize_t FailingPread(int, void *, size_t, off_t)
{
   errno = EIO;
   return -1;
}

ssize_t FailingPreadv(int, const struct iovec *, int, off_t)
{
   errno = EIO;
   return -1;
}

ssize_t FailingPwrite(int, const void *, size_t, off_t)
{
   errno = ENOSPC;
   return -1;
}

ssize_t FailingPwritev(int, const struct iovec *, int, off_t)
{
   errno = ENOSPC;
   return -1;
}

/* The header is marked clean only once what it vouches for is on disk. */
TEST_F(SparseExtentTest, CloseCleansTheHeaderOnlyAfterTheMarkerIsWritten)
{
   /* The unclean header is opened as it stands, without the repair it would need. */
   RuveDodLibSettings.sparseCheckerDisabled = 1;
   ExtentCreateParam p = NewParam("unclean.tvdk", 65536);
   p.streamOptimized = 1;
   const std::string path = Create(p);
   std::vector<uint8_t> bytes = ReadFile(path);
   SparseExtentHeader h = HeaderAt(bytes);
   h.uncleanShutdown = 1;
   PutHeader(&bytes, h);
   // Spoiling the marker gives the close something to write before it may clean the header. With
   // an intact marker there would be no marker write to fail.
   std::fill(bytes.end() - 512, bytes.end(), 0x11);
   WriteFile(path, bytes);

   SparseExtent *sparse = OpenOk(path);
   ASSERT_NE(nullptr, sparse);
   // Both the plain and the vectored call are replaced, so the write fails whichever of them the
   // I/O layer picks. The logged line then shows that it was the marker the close stopped at.
   ASSERT_TRUE(Platform_SyscallReplace("pwrite", FailingPwrite));
   ASSERT_TRUE(Platform_SyscallReplace("pwritev", FailingPwritev));
   GzaTest::StartLogRecording();
   EXPECT_NE(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
   Platform_SyscallRestoreAll();
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith("RUVEDOD-SPARSE: Failed to write EOS marker: ")
                    .size());
   EXPECT_EQ(1, HeaderAt(ReadFile(path)).uncleanShutdown);

   // The failed close added nothing, so the marker is still due when the file is opened again.
   // This close writes it and then cleans the header; the file ends up exactly one sector longer
   // than the prepared one.
   sparse = OpenOk(path);
   ASSERT_NE(nullptr, sparse);
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
   const std::vector<uint8_t> closed = ReadFile(path);
   EXPECT_EQ(0, HeaderAt(closed).uncleanShutdown);
   EXPECT_EQ(bytes.size() + 512, closed.size());
}

// Follows the directory to the entry in the file itself, without the open extent's tables in
// memory. It looks at directory slot 0 only, so the index must stay below the entries of one
// table: with 512 entries and a grain of 8, that covers the first 4096 sectors.
uint32_t GTEOnDisk(const std::string &path, uint32_t i)
{
   const std::vector<uint8_t> bytes = ReadFile(path);
   const SparseExtentHeader h = HeaderAt(bytes);
   uint32_t gt = 0;
   memcpy(&gt, bytes.data() + h.gdOffset * 512, 4);
   uint32_t gte = 0;
   memcpy(&gte, bytes.data() + uint64_t{gt} * 512 + i * 4, 4);
   return gte;
}

/*
 * Under a deferring policy an acknowledged grain's table entry is still in memory: a sync puts
 * it on disk, and a close whose table flush fails leaves the header unclean.
 */
TEST_F(SparseExtentTest, SyncAndCloseFlushDeferredTables)
{
   /* The unclean header is opened as it stands, without the repair it would need. */
   RuveDodLibSettings.sparseCheckerDisabled = 1;
   // With both policies at 1, the primary and the redundant tables are held back. That is why
   // entry 3 is still 0 on disk below although the write of grain 3 has already reported success.
   RuveDodLibSettings.gtWritePolicy = 1;
   RuveDodLibSettings.rgtWritePolicy = 1;
   const std::string path = Create(NewParam("deferred.tvdk", 65536, 8));
   SparseExtent *sparse = OpenOk(path);
   ASSERT_NE(nullptr, sparse);
   WriteGrains(sparse, {3}, 8);
   EXPECT_EQ(0u, GTEOnDisk(path, 3));
   EXPECT_EQ(1, HeaderAt(ReadFile(path)).uncleanShutdown) << "marked before the first change";
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentSync(&sparse->head));
   const uint32_t gte = GTEOnDisk(path, 3);
   // An entry above 1 is a sector number, so the grain is now allocated on disk. The value is kept
   // to check at the end that neither the failed close nor the reopening changed it.
   EXPECT_GT(gte, 1u);

   WriteGrains(sparse, {4}, 8);
   // The writes are broken after grain 4 has been acknowledged, so what fails is the flush of its
   // table entry at the close. The entry stays 0 on disk and that grain is lost, while grain 3,
   // synced before, must survive.
   ASSERT_TRUE(Platform_SyscallReplace("pwrite", FailingPwrite));
   ASSERT_TRUE(Platform_SyscallReplace("pwritev", FailingPwritev));
   EXPECT_NE(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
   Platform_SyscallRestoreAll();
   EXPECT_EQ(1, HeaderAt(ReadFile(path)).uncleanShutdown);
   EXPECT_EQ(0u, GTEOnDisk(path, 4));

   GzaTest::StartLogRecording();
   sparse = OpenOk(path);
   ASSERT_NE(nullptr, sparse);
   // The unclean byte left by the failed close makes this open choose the full check over the
   // quick one. The count is taken before the close, which would log a check of its own.
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-SPARSE: SparseExtentCheckInternal: full SparseChecker_Check")
                    .size());
   std::vector<uint8_t> grain(8 * 512, 0);
   ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(sparse, 3 * 8, &grain, true));
   EXPECT_EQ(std::vector<uint8_t>(8 * 512, 4), grain) << "the synced grain reads back";
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
   EXPECT_EQ(0, HeaderAt(ReadFile(path)).uncleanShutdown);
   EXPECT_EQ(gte, GTEOnDisk(path, 3));
}

TEST_F(SparseExtentTest, UnbufferedOpenFallsBackToTheDefaultManager)
{
   const std::string path = Create(NewParam("unbuffered.tvdk", 4096));
   // No manager has this name, so the unbuffered open cannot succeed and the code must try again
   // with the default one. The caller sees a normal success; only the log tells of the detour.
   // TearDown puts the setting back.
   RuveDodLibSettings.unbufferedAioMgrName = "NoSuchManager";
   GzaTest::StartLogRecording();
   SparseExtent *sparse = OpenOk(path, kRdOnly | SPARSE_OPEN_UNBUFFERED);
   ASSERT_NE(nullptr, sparse);
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-SPARSE: Opening unbuffered failed; trying Simple.\n").size());
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
}

// The byte offset at which the replaced pwritev fails. No write starts at -1, so that value lets
// them all through.
std::atomic<off_t> gFailAt{-1};

// Fails a vectored write that starts exactly at the chosen offset and passes the others to the
// standard call. A write that merely covers the offset is not caught, so a test must name the
// first byte of a region.
ssize_t PwritevFailingAt(int fd, const struct iovec *iov, int count, off_t offset)
{
   if (offset == gFailAt.load()) {
      errno = ENOSPC;
      return -1;
   }
   return Platform_SyscallStandard<PlatformPwritevFn>("pwritev")(fd, iov, count, offset);
}

/* A create that fails on the way removes its file and names the region it failed on. */
TEST_F(SparseExtentTest, FailedCreateRemovesItsFile)
{
   // The offsets belong to the layout checked in CreateWritesTheLayoutOfTheFormat: header at
   // sector 0, redundant directory at 21, primary directory at 278, end of the overhead at 640.
   // The log calls the first directory in the file primary. Growing the file is a write that
   // starts at its last byte, 640 * 512 - 1. A change of the layout has to be carried over to
   // these numbers.
   const struct {
      off_t at;
      const char *line;
   } cases[] = {
      {0, "Failed to create sparse header: "},
      {21 * 512, "Failed to create primary GD: "},
      {278 * 512, "Failed to create secondary GD: "},
      {640 * 512 - 1, "Failed to grow file: "},
   };
   ASSERT_TRUE(Platform_SyscallReplace("pwritev", PwritevFailingAt));
   for (const auto &c : cases) {
      ExtentCreateParam p = NewParam("failed.tvdk", 4194304);
      p.embeddedDescSize = 20;
      gFailAt = c.at;
      GzaTest::StartLogRecording();
      EXPECT_NE(RUVEDOD_SUCCESS, SparseExtentCreate(&p, nullptr, 0, nullptr, 0)) << c.line;
      EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(c.line).size()) << c.line;
      EXPECT_FALSE(ObjLib_Exists(p.backingFile)) << c.line;
   }
   gFailAt = -1;
}

TEST_F(SparseExtentTest, LegacyOpenMarksConsistency)
{
   const std::string path = Create(LegacyParam("marked.cow", 65536));
   std::vector<uint8_t> bytes = ReadFile(path);
   LegacySparseHeader h;
   memcpy(&h, bytes.data(), sizeof h);
   // Flag and number go together: the state of an inconsistent extent is the flag plus a
   // savedGeneration one ahead of the generation, as LegacyCapacityAndConsistency shows. Both are
   // set here so that the header looks like one left by an interrupted writer.
   h.flags |= LEGACYFLAG_INCONSISTENT;
   h.savedGeneration = h.generation + 1;
   memcpy(bytes.data(), &h, sizeof h);
   WriteFile(path, bytes);
   SparseExtent *sparse = OpenOk(path, kRdOnly);
   ASSERT_NE(nullptr, sparse);
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
   memcpy(&h, ReadFile(path).data(), sizeof h);
   EXPECT_NE(0u, h.flags & LEGACYFLAG_INCONSISTENT) << "a read-only open changes nothing";

   sparse = OpenOk(path);
   ASSERT_NE(nullptr, sparse);
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
   memcpy(&h, ReadFile(path).data(), sizeof h);
   EXPECT_EQ(0u, h.flags & LEGACYFLAG_INCONSISTENT) << "a sound extent is marked consistent";
   EXPECT_EQ(h.generation, h.savedGeneration);
}

// Gives the same answer for any path and any query. The size in bits counts the sign, so 33 bits
// leave 2^32 bytes.
long ThirtyThreeBitFiles(const char *, int)
{
   return 33; /* files up to 4 GiB */
}

/* A writable open needs room for the largest file the extent can grow to. */
TEST_F(SparseExtentTest, OpenRefusesWhatTheFileSystemCannotHold)
{
   RuveDodLibSettings.checkFileSizeLimit = 1;
   // The capacity is 16 * 2^20 sectors of 512 bytes, or 8 GiB, twice what the replaced limit
   // allows. The new file itself holds just its overhead, so the refusal is about what it could
   // grow to. The create runs before the limit is put in place and is not affected by it.
   const std::string path = Create(NewParam("huge.tvdk", 16ull << 20));
   ASSERT_TRUE(Platform_SyscallReplace("pathconf", ThirtyThreeBitFiles));
   GzaTest::StartLogRecording();
   Extent *extent = nullptr;
   const RuveDodError refused = Open("\"" + path + "\"", 0, &extent);
   EXPECT_EQ(RUVEDOD_FILEIO, RuveDod_ErrorCode(refused));
   EXPECT_EQ(RuveDod_MakeError(RUVEDOD_FILEIO, 9), refused);
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-SPARSE: \"" + path + "\" : failed to open (" +
                    std::to_string(refused) +
                    "): Underlying file system does not support files that large.\n")
                    .size());
   SparseExtent *sparse = OpenOk(path, kRdOnly);
   ASSERT_NE(nullptr, sparse) << "read-only, the file stays as large as it is";
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
   // The limit of the file system is still the small one; switching the setting off is what lets
   // the same writable open through.
   RuveDodLibSettings.checkFileSizeLimit = 0;
   sparse = OpenOk(path);
   ASSERT_NE(nullptr, sparse);
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
}

TEST_F(SparseExtentTest, FileSystemLimitsCountTheOverhead)
{
   ExtentCreateParam p = NewParam("limits.tvdk", 4194304);
   p.embeddedDescSize = 20;
   RuveDodFsUsage *list = nullptr;
   uint8_t fits = 0;
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseExtentCheckFileSystemLimits(&p, &list, &fits));
   EXPECT_EQ(1, fits);
   ASSERT_NE(nullptr, list);
   // The amount is in sectors and equals the overhead that a create with the same parameters
   // writes. No grain is counted, as none is allocated until data is written. The list belongs to
   // the caller and is freed by its own function.
   EXPECT_EQ(640u, list->amount);
   RuveDodFreeFileSystemList(list);
}

TEST_F(SparseExtentTest, HeaderVersionsAndFlags)
{
   const std::string path = Create(NewParam("flags.tvdk", 65536));
   const std::vector<uint8_t> created = ReadFile(path);
   auto setHeader = [&](uint32_t version, uint32_t flags) {
      // The inner function runs after setHeader has returned, so it must hold copies of version
      // and flags; references to them would dangle. It starts from the created bytes, so an
      // earlier case, or the header written back by a close, has no effect on the next one.
      return [=](std::vector<uint8_t> *bytes) {
         *bytes = created;
         SparseExtentHeader h = HeaderAt(*bytes);
         h.version = version;
         h.flags = flags;
         PutHeader(bytes, h);
      };
   };
   GzaTest::StartLogRecording();
   // Version 2 knows no incompatible flags, so 0x10000 is dropped and 0x10007 becomes 0x7. In
   // version 3 the bits 0x10000 and 0x20000 are accepted, while 0x40000 is refused below as
   // unknown.
   EXPECT_EQ(RUVEDOD_SUCCESS, OpenPatched(path, setHeader(2, 0x10007)));
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-SPARSE: Dropping incompatible flags from disk whose version "
                    "pre-dates incompatible flags.\n")
                    .size());
   EXPECT_EQ(0x7u, HeaderAt(ReadFile(path)).flags) << "written back at the writable close";
   /* Accepted by the format; the checker's finding on the empty compression is not the point. */
   RuveDodLibSettings.sparseCheckerDisabled = 1;
   EXPECT_EQ(RUVEDOD_SUCCESS, OpenPatched(path, setHeader(3, 0x30003)));
   RuveDodLibSettings.sparseCheckerDisabled = 0;

   const struct {
      uint32_t version;
      uint32_t flags;
      RuveDodError error;
      const char *reason;
   } refused[] = {
      {3, 0x40003, RUVEDOD_UNSUPPORTEDFEATURE, "Unsupported incompatible flags."},
      {4, 0x3, RUVEDOD_UNSUPPORTEDDISKVERSION, "Unsupported file header version."},
   };
   for (const auto &c : refused) {
      GzaTest::StartLogRecording();
      EXPECT_EQ(c.error, OpenPatched(path, setHeader(c.version, c.flags), kRdOnly)) << c.reason;
      const std::string line = "RUVEDOD-SPARSE: \"" + path + "\" : failed to open (" +
                               std::to_string(c.error) + "): " + c.reason + "\n";
      EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(line).size()) << line;
   }
}

/*
 * Fields that size allocations and reads are checked against the file before they are used,
 * also on a read-only open that skips the consistency check.
 */
TEST_F(SparseExtentTest, DamagedHeaderFieldsAreRefused)
{
   const std::string path = Create(NewParam("damaged.tvdk", 65536));
   const std::vector<uint8_t> created = ReadFile(path);
   // The file is 128 sectors long: redundant directory at 1, directory at 6, one table of 4
   // sectors behind each, rounded up to the grain. A directory at 1000 is therefore past its end.
   // A bad grain size is reported as needing repair and the other fields as an invalid disk. The
   // 2^31 entries of 4 bytes come to 2^33 bytes, which would wrap to 0 in 32 bits.
   const struct {
      const char *what;
      std::function<void(SparseExtentHeader *)> change;
      RuveDodError error;
   } cases[] = {
      {"grain 4", [](SparseExtentHeader *h) { h->grainSize = 4; }, RUVEDOD_NEEDSREPAIR},
      {"grain 24", [](SparseExtentHeader *h) { h->grainSize = 24; }, RUVEDOD_NEEDSREPAIR},
      {"grain 2^40", [](SparseExtentHeader *h) { h->grainSize = 1ull << 40; },
       RUVEDOD_NEEDSREPAIR},
      {"no entries", [](SparseExtentHeader *h) { h->numGTEsPerGT = 0; }, RUVEDOD_INVALIDDISK},
      {"3 entries", [](SparseExtentHeader *h) { h->numGTEsPerGT = 3; }, RUVEDOD_INVALIDDISK},
      {"huge tables", [](SparseExtentHeader *h) { h->numGTEsPerGT = 1u << 31; },
       RUVEDOD_INVALIDDISK},
      {"capacity past 32 bits", [](SparseExtentHeader *h) { h->capacity = 1ull << 32; },
       RUVEDOD_INVALIDDISK},
      {"GD past the end", [](SparseExtentHeader *h) { h->gdOffset = 1000; },
       RUVEDOD_INVALIDDISK},
      {"GD over the header", [](SparseExtentHeader *h) { h->gdOffset = 0; },
       RUVEDOD_INVALIDDISK},
      {"redundant GD at 0", [](SparseExtentHeader *h) { h->rgdOffset = 0; },
       RUVEDOD_INVALIDDISK},
      {"redundant GD on the GD", [](SparseExtentHeader *h) { h->rgdOffset = h->gdOffset; },
       RUVEDOD_INVALIDDISK},
      {"descriptor past the end", [](SparseExtentHeader *h) {
          h->descriptorOffset = 1;
          // The size is in sectors. In bytes it would be 2^69, which wraps to 0 in 64 bits, so a
          // bound checked after multiplying by 512 would let it pass.
          h->descriptorSize = 1ull << 60;
       }, RUVEDOD_INVALIDDISK},
      {"GD in the descriptor", [](SparseExtentHeader *h) {
          h->descriptorOffset = 1;
          // The directory is at sector 6, so a descriptor of 6 sectors from sector 1 covers 1 to 6
          // and overlaps it by one sector. One sector less would end just in front of it.
          h->descriptorSize = h->gdOffset;
       }, RUVEDOD_INVALIDDISK},
   };
   for (const auto &c : cases) {
      for (uint32_t flags : {0u, kRdOnly}) {
         EXPECT_EQ(c.error, OpenPatched(path, [&](std::vector<uint8_t> *bytes) {
                      *bytes = created;
                      SparseExtentHeader h = HeaderAt(*bytes);
                      c.change(&h);
                      PutHeader(bytes, h);
                   }, flags)) << c.what << " flags " << flags;
      }
   }
   // 300 bytes hold the magic number but not a whole header sector, so the refusal comes from the
   // length. The next file is long enough but has no magic number.
   WriteFile(path, std::vector<uint8_t>(created.begin(), created.begin() + 300));
   Extent *extent = nullptr;
   EXPECT_EQ(RUVEDOD_INVALIDDISK, Open("\"" + path + "\"", 0, &extent)) << "a cut header";
   WriteFile(path, std::vector<uint8_t>(4096, 0x5A));
   EXPECT_EQ(RUVEDOD_INVALIDDISK, Open("\"" + path + "\"", 0, &extent)) << "no magic";
   EXPECT_EQ(nullptr, extent);
}

TEST_F(SparseExtentTest, ExtentLineNeedsTwoQuotes)
{
   const struct {
      const char *line;
      const char *reason;
   } cases[] = {
      {"base.tvdk", "Failed to parse first quote in extent line."},
      {"\"base.tvdk", "Failed to parse last quote in extent line."},
   };
   for (const auto &c : cases) {
      GzaTest::StartLogRecording();
      // The pointer starts out non-null to show that a failed open clears it, even when it fails
      // as early as parsing the line. The log puts quotes of its own around the line, so the
      // second case shows two in front of the name.
      Extent *extent = reinterpret_cast<Extent *>(1);
      EXPECT_EQ(RUVEDOD_INVALIDDISK, Open(c.line, 0, &extent));
      EXPECT_EQ(nullptr, extent);
      const std::string line = std::string("RUVEDOD-SPARSE: \"") + c.line +
                               "\" : failed to parse (15): " + c.reason + "\n";
      EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(line).size()) << line;
   }
   GzaTest::StartLogRecording();
   Extent *extent = nullptr;
   EXPECT_NE(RUVEDOD_SUCCESS, Open("\"missing.tvdk\"", 0, &extent));
   EXPECT_EQ(nullptr, extent);
   // The error number of a missing file is not fixed here, so the text before it and the text
   // behind it are matched separately.
   const auto lines = GzaTest::LoggedLinesStartingWith("RUVEDOD-SPARSE: \"" +
                                                       mDir.File("missing.tvdk") +
                                                       "\" : failed to open (");
   ASSERT_EQ(1u, lines.size());
   EXPECT_NE(std::string::npos, lines[0].find("): ObjLib_Open failed\n"));
}

TEST_F(SparseExtentTest, NamesAreRelativeToTheDescriptor)
{
   const std::string path = Create(NewParam("named.tvdk", 4096));
   Extent *extent = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("\"named.tvdk\"", kRdOnly, &extent));
   SparseExtent *sparse = SparseExtentOf(extent);
   EXPECT_EQ(path, sparse->fileName) << "joined with '/'";
   // The name comes back with its quotes and relative to the descriptor's directory, as it would
   // stand in an extent line. The string is allocated for the caller, who frees it with Mem_Free.
   char *name = SparseExtentComposeFileName(extent);
   EXPECT_STREQ("\"named.tvdk\"", name);
   Mem_Free(name);
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(extent));

   // An absolute name is used as it stands, and the directory passed with it does not matter for
   // finding the file. As the file lies outside that directory, the composed name keeps the full
   // path.
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("\"" + path + "\"", kRdOnly, &extent, "/elsewhere"));
   name = SparseExtentComposeFileName(extent);
   EXPECT_EQ("\"" + path + "\"", std::string(name));
   Mem_Free(name);
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(extent));

   ExtentCreateParam p = NewParam("line.tvdk", 4096);
   char *line = nullptr;
   // The file of this line was never created: the line is composed from the parameters alone. With
   // the file's own directory the name is shortened; with another one the full path stays in.
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseExtentComposeExtentLine(&p, mDir.Path().c_str(), &line));
   EXPECT_STREQ("SPARSE \"line.tvdk\"\n", line);
   Mem_Free(line);
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseExtentComposeExtentLine(&p, "/other", &line));
   EXPECT_EQ("SPARSE \"" + mDir.File("line.tvdk") + "\"\n", std::string(line));
   Mem_Free(line);
}

TEST_F(SparseExtentTest, CheckRunsAsTheHeaderAsks)
{
   /* Which check runs is the subject; an unclean header's findings would refuse the open. */
   RuveDodLibSettings.sparseCheckerDisabled = 1;
   const std::string path = Create(NewParam("check.tvdk", 4096));
   const std::string timing = "RUVEDOD-SPARSE: SparseExtentCheckInternal: ";
   const struct {
      uint8_t unclean;
      uint32_t flags;
      size_t checks;
      const char *kind;
   } cases[] = {
      {0, kRdOnly, 0, ""},              /* a clean read-only open checks nothing */
      {1, kRdOnly, 1, "full Sparse"},   /* an unclean one runs the full check */
      {0, 0, 2, "quick Sparse"},        /* writable: quick at open and at close */
   };
   // The cases share one file, and the patch sets the unclean byte for each of them, so the 1 from
   // the second case does not carry over into the third. In the writable case OpenPatched does
   // both the open and the close, which accounts for its two checks.
   for (const auto &c : cases) {
      GzaTest::StartLogRecording();
      EXPECT_EQ(RUVEDOD_SUCCESS, OpenPatched(path, [&](std::vector<uint8_t> *bytes) {
                   SparseExtentHeader h = HeaderAt(*bytes);
                   h.uncleanShutdown = c.unclean;
                   PutHeader(bytes, h);
                }, c.flags));
      GzaTest::StopLogRecording();
      const auto lines = GzaTest::LoggedLinesStartingWith(timing);
      ASSERT_EQ(c.checks, lines.size()) << int(c.unclean) << " " << c.flags;
      if (c.checks != 0) {
         // A position of 0 means that the line begins with this text. The kind ends in the first
         // half of the checker's name, so "quick Sparse" and the rest join to "quick
         // SparseChecker_Check took ".
         EXPECT_EQ(0u, lines[0].find(timing + c.kind + "Checker_Check took ")) << lines[0];
      }
   }
}

TEST_F(SparseExtentTest, LegacyCreateOpenAndRecords)
{
   ExtentCreateParam p = LegacyParam("root.cow", 65536);
   const std::string path = Create(p);
   std::vector<uint8_t> bytes = ReadFile(path);
   // The legacy header takes 4 sectors, so the directory is at sector 4. One table covers 65536
   // sectors and lies in sectors 5 to 8, which makes 9 the first free sector and also the length
   // of the file. The generation of 7 is stored twice, at 1060 and at 1636, the second being the
   // saved copy.
   Python(R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
magic, version, flags, sectors, grain, root, entries, free, c, h, s = \
    struct.unpack_from('<4sIIIIIIIIII', d, 0)
assert magic == b'COWD' and version == 3 and flags == 0x1B, (magic, version, hex(flags))
assert (sectors, grain, root, entries) == (65536, 128, 4, 1), (sectors, grain, root, entries)
assert free == 9 and len(d) == free * 512, (free, len(d))
assert (c, h, s) == (65536, 1, 1)
assert struct.unpack_from('<I', d, 1060)[0] == 7 and struct.unpack_from('<I', d, 1636)[0] == 7
assert d[1640:1648] == b'ide' + bytes(5)
assert struct.unpack_from('<IIIIIIIIIII', d, 1648) == (2, 5, 0, 0, 0, 65536, 0, 0x3FF800, 2, 0, 0)
assert struct.unpack_from('<I', d, 2048)[0] == 5, 'GT 0 behind the GD sector'
)",
          path);

   uint32_t diskNum = 0;
   uint32_t numDisks = 0;
   SparseExtent *sparse = OpenOk(path);
   ASSERT_NE(nullptr, sparse);
   EXPECT_NE(nullptr, sparse->legacyHeader);
   EXPECT_TRUE(SparseExtentIsLegacySparse(sparse->handle, &diskNum, &numDisks));
   EXPECT_EQ(2u, diskNum);
   EXPECT_EQ(5u, numDisks);
   EXPECT_FALSE(SparseExtentGetDescriptorInfo(sparse->handle, 0, nullptr, nullptr, nullptr));
   // The record is a translation of the legacy header: numDisks 5 becomes the number of members,
   // diskNum 2 the member index, generation 7 the content ID, and the drive type "ide" adapter 1.
   LegacyDiskInfo info = {};
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseExtentGetLegacyInfo(&sparse->head, &info));
   EXPECT_EQ(5u, info.numMembers);
   EXPECT_EQ(2u, info.memberIndex);
   EXPECT_EQ(0x3FF800u, info.sectorsPerMember);
   EXPECT_EQ(7u, info.cid);
   EXPECT_EQ(1u, info.adapterId);
   EXPECT_EQ(0, info.hasParent);

   // The way back is checked on disk after the close: content ID 9 becomes the generation, and
   // adapter 3 becomes the drive type "scsi". The legacy header cannot tell SCSI adapters apart,
   // so the choice of lsilogic is just logged.
   info.cid = 9;
   info.adapterId = 3;
   info.geometry = {1024, 16, 63};
   GzaTest::StartLogRecording();
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentSetLegacyInfo(&sparse->head, &info));
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-SPARSE: Using an lsilogic adapter with a legacy disk.\n").size());
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
   bytes = ReadFile(path);
   LegacySparseHeader stored;
   memcpy(&stored, bytes.data(), sizeof stored);
   EXPECT_STREQ("scsi", stored.driveType);
   EXPECT_EQ(9u, stored.generation);
   EXPECT_EQ(9u, stored.savedGeneration) << "it followed the generation";
   EXPECT_EQ(1024u, stored.totalCylinders) << "a BIG root keeps its geometry in the totals";
   EXPECT_EQ(bytes.size() / 512, stored.freeSector) << "refreshed with the end sector";

   /* A child reports its parent, and a non-BIG root its own geometry and their product. */
   sparse = OpenOk(Create(LegacyParam("child.cow", 65536, false)), kRdOnly);
   ASSERT_NE(nullptr, sparse);
   info = {};
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseExtentGetLegacyInfo(&sparse->head, &info));
   EXPECT_EQ(1, info.hasParent);
   EXPECT_EQ(3u, info.parent.parentCID);
   EXPECT_STREQ("parent.cow", info.parent.parentFileName);
   EXPECT_EQ(65536u, info.capacity);
   Mem_Free(info.parent.parentFileName);
   // The header is changed in memory on a read-only extent to get a root without BIG, a kind the
   // create does not write here. The geometry then gives 1024 * 16 * 63 = 1032192 sectors for both
   // the capacity and the size of a member.
   sparse->legacyHeader->flags = LEGACYFLAG_ROOT;
   sparse->legacyHeader->u.root = {1024, 16, 63};
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseExtentGetLegacyInfo(&sparse->head, &info));
   EXPECT_EQ(1032192u, info.capacity);
   EXPECT_EQ(1032192u, info.sectorsPerMember);
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
}

/* Tables made on first use leave the file at its GD; preallocated ones lie inside it. */
TEST_F(SparseExtentTest, LegacyFileReachesTheEndOfItsTables)
{
   ExtentCreateParam p = LegacyParam("big.cow", 1 << 20);
   const size_t preallocated = ReadFile(Create(p)).size();
   // 2^20 sectors need 16 tables of 65536 sectors each. With the 4 header sectors, 1 for the
   // directory and 16 * 4 for the tables, the file is 69 sectors long; with tables made on use it
   // stops after the directory, at 5.
   EXPECT_EQ((4 + 1 + 16 * 4) * 512u, preallocated);
   p = LegacyParam("dyn.cow", 1 << 20);
   p.dynamicAllocGT = 1;
   EXPECT_EQ((4 + 1) * 512u, ReadFile(Create(p)).size());
}

/* "COWD" decides, even with a current header behind the legacy one. */
TEST_F(SparseExtentTest, BothHeadersOpenAsLegacy)
{
   ExtentCreateParam p = LegacyParam("both.cow", 65536);
   // The parameter check refuses kind 3, so the create is called directly. It writes both headers,
   // the current one at sector 4, right behind the legacy one.
   p.sparseLegacyType = 3;
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseExtentCreate(&p, nullptr, 0, nullptr, 0));
   const std::vector<uint8_t> bytes = ReadFile(p.backingFile);
   EXPECT_EQ(SPARSE_MAGICNUMBER, HeaderAt(bytes, 4).magicNumber);
   EXPECT_EQ(512u, HeaderAt(bytes, 4).numGTEsPerGT);
   SparseExtent *sparse = OpenOk(p.backingFile, kRdOnly);
   ASSERT_NE(nullptr, sparse);
   EXPECT_NE(nullptr, sparse->legacyHeader);
   EXPECT_EQ(nullptr, sparse->header);
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));

   /* A short "COWD" file is no legacy extent. */
   WriteFile(p.backingFile, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 2047));
   Extent *extent = nullptr;
   EXPECT_EQ(RUVEDOD_INVALIDDISK, Open(std::string("\"") + p.backingFile + "\"", 0, &extent));
}

TEST_F(SparseExtentTest, InformationRecords)
{
   ExtentCreateParam p = NewParam("info.tvdk", 65536);
   p.embeddedDescSize = 4;
   const std::string path = Create(p);
   SparseExtent *sparse = OpenOk(path);
   ASSERT_NE(nullptr, sparse);
   ExtentInfo *info = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseExtentGetInfo(&sparse->head, &info));
   EXPECT_EQ(path, info->fileName);
   EXPECT_EQ(65536u, info->numSectors);
   EXPECT_EQ(EXTENT_TYPE_SPARSE, info->extentType);
   EXPECT_EQ(128u, info->grainSize);
   EXPECT_NE(nullptr, info->objParams);
   // The two records are freed in different ways: the information record has a function of its
   // own, while the space record is freed by hand, the name before the structure that points to
   // it.
   ExtentFreeInfo(info);
   ExtentSpaceUsed *used = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseExtentGetSpaceUsed(&sparse->head, &used));
   EXPECT_EQ(ReadFile(path).size(), used->bytesUsed);
   Mem_Free(used->fileName);
   Mem_Free(used);
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentSync(&sparse->head));
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
}

/* A NOIO open reads the header only: no tables, no check, nothing written at its close. */
TEST_F(SparseExtentTest, NoIOOpenReadsTheHeaderOnly)
{
   ExtentCreateParam p = NewParam("noio.tvdk", 65536);
   p.streamOptimized = 1;
   const std::string path = Create(p);
   std::vector<uint8_t> bytes = ReadFile(path);
   // The last sector is no longer a marker, so an ordinary writable open would have the close
   // append one, as in StreamWithoutItsMarkerKeepsItsLastSector. Here the file has to stay byte
   // for byte the same, which shows that the close wrote nothing.
   std::fill(bytes.end() - 512, bytes.end(), 0x33);
   WriteFile(path, bytes);
   GzaTest::StartLogRecording();
   SparseExtent *sparse = OpenOk(path, SPARSE_OPEN_NOIO);
   ASSERT_NE(nullptr, sparse);
   EXPECT_EQ(nullptr, sparse->grainMD);
   EXPECT_EQ(bytes.size(), sparse->fileSizeBytes);
   ExtentSpaceUsed *used = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseExtentGetSpaceUsed(&sparse->head, &used));
   EXPECT_EQ(bytes.size(), used->bytesUsed);
   Mem_Free(used->fileName);
   Mem_Free(used);
   uint32_t fragmented = 1;
   uint32_t total = 1;
   // Counting fragments means walking the tables, and a NOIO open has none, so the call is refused
   // rather than answered with zeros.
   EXPECT_EQ(RUVEDOD_INVAL, SparseExtentGetFragmentation(&sparse->head, &fragmented, &total));
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
   EXPECT_TRUE(GzaTest::LoggedLinesStartingWith("RUVEDOD-SPARSE: SparseExtentCheckInternal")
                  .empty());
   EXPECT_EQ(bytes, ReadFile(path)) << "no marker written";
}

/* The descriptor opener tells the sparse kinds apart by their headers. */
TEST_F(SparseExtentTest, DescriptorOpenerRecognisesSparseFiles)
{
   ExtentCreateParam p = NewParam("mono.tvdk", 65536);
   p.embeddedDescSize = 20;
   const std::string mono = Create(p);
   {
      const std::string text = "# Disk DescriptorFile\nversion=1\nCID=0000abcd\n"
                               "parentCID=ffffffff\ncreateType=\"sparseSingleFile\"\n\n"
                               "# Extent description\nRW 65536 SPARSE \"mono.tvdk\"\n";
      // Opened for reading and writing so that the rest of the file is kept. The text goes to byte
      // 512, which is sector 1, where the create left 20 empty sectors for it. The enclosing block
      // ends the stream's life, so the text is on disk before the opener reads it.
      std::fstream file(mono, std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(512);
      file.write(text.data(), static_cast<long>(text.size()));
   }
   const struct {
      std::string path;
      uint32_t kind;
      uint64_t offset;
      uint64_t size;
   } cases[] = {
      {mono, DESCRIPTOR_KIND_NORMAL, 512, 20 * 512},
      {Create(NewParam("bare.tvdk", 65536)), DESCRIPTOR_KIND_SPARSE_NO_AREA, 0, 0},
      {Create(LegacyParam("old.cow", 65536)), DESCRIPTOR_KIND_BIGCOW, 0, 0},
   };
   // A descriptor was found in the first file, so its area is reported in bytes: offset 512 and 20
   // * 512 long. The two files without one report zeros and are told apart by their kind. Each
   // descriptor belongs to the test.
   for (const auto &c : cases) {
      Descriptor *desc = nullptr;
      const RuveDodError error = DescriptorOpen(c.path.c_str(), &desc, RUVEDOD_OPEN_CHECKONLY,
                                                nullptr, nullptr, nullptr, nullptr);
      ASSERT_EQ(RUVEDOD_SUCCESS, error) << c.path;
      EXPECT_EQ(c.kind, static_cast<uint32_t>(desc->kind)) << c.path;
      EXPECT_EQ(c.offset, desc->embeddedOffset) << c.path;
      EXPECT_EQ(c.size, desc->embeddedSize) << c.path;
      DescriptorFree(desc);
   }
}

TEST_F(SparseExtentTest, SetGTEEditsThePregeneratedTables)
{
   const std::string path = Create(NewParam("gte.tvdk", 65536 * 2));
   SparseExtent *sparse = OpenOk(path);
   ASSERT_NE(nullptr, sparse);
   // Copied because the extent's own header goes away with the close, and the offsets are needed
   // after it.
   const SparseExtentHeader h = *sparse->header;
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseUtil_SetGTE(sparse, 1, 7, 0x1234));
   // Valid indexes run from 0 to 511, so 512 is the first one refused.
   EXPECT_EQ(RUVEDOD_INVAL, SparseUtil_SetGTE(sparse, 1, 512, 1));
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
   const std::vector<uint8_t> bytes = ReadFile(path);
   uint32_t gte = 0;
   uint32_t rgte = 0;
   // Two tables are laid out behind each directory. Table 1 starts one directory sector and one
   // table of 4 sectors behind the directory: sector 15 for the primary at 10, sector 6 for the
   // redundant one at 1. Entry 7 is 28 bytes in. Both copies must hold the new value.
   memcpy(&gte, bytes.data() + (h.gdOffset + 1 + 4) * 512 + 7 * 4, 4);
   memcpy(&rgte, bytes.data() + (h.rgdOffset + 1 + 4) * 512 + 7 * 4, 4);
   EXPECT_EQ(0x1234u, gte);
   EXPECT_EQ(0x1234u, rgte);

   sparse = OpenOk(path);
   ASSERT_NE(nullptr, sparse);
   GzaTest::StartLogRecording();
   // SetGTE reads the table, changes it and writes it back. Breaking the reads first and the
   // writes afterwards stops it at each step in turn, and the two log lines counted below tell the
   // steps apart.
   ASSERT_TRUE(Platform_SyscallReplace("preadv", FailingPreadv));
   EXPECT_NE(RUVEDOD_SUCCESS, SparseUtil_SetGTE(sparse, 0, 1, 5));
   Platform_SyscallRestoreAll();
   ASSERT_TRUE(Platform_SyscallReplace("pwritev", FailingPwritev));
   EXPECT_NE(RUVEDOD_SUCCESS, SparseUtil_SetGTE(sparse, 0, 1, 5));
   EXPECT_NE(RUVEDOD_SUCCESS, SparseUtil_MarkUnclean(sparse));
   Platform_SyscallRestoreAll();
   EXPECT_EQ(1, sparse->headerDirty) << "a failed mark leaves the header dirty";
   // The failed attempt must not leave a note that the disk is already marked. If it did, this
   // call would succeed without writing, and the check of the file below would find the byte still
   // 0.
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseUtil_MarkUnclean(sparse)) << "and the next one marks";
   EXPECT_EQ(1, HeaderAt(ReadFile(path)).uncleanShutdown);
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
   const std::string name = "[" + path + "] ";
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith("RUVEDOD-SPUTIL: " + name +
                                                  "Unable to read in GT.\n").size());
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith("RUVEDOD-SPUTIL: " + name +
                                                  "Unable to write out GT.\n").size());
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-SPUTIL:  Failed to mark disk as unclean : ").size());
   EXPECT_EQ(0, HeaderAt(ReadFile(path)).uncleanShutdown) << "closed clean in the end";
}

TEST_F(SparseExtentTest, FragmentationFollowsTheFileOrderOfGrains)
{
   // A fragment is counted where a grain does not lie directly behind the one before it in the
   // address order. Written as 1, 0, 2, 3, the grains 0 to 3 lie at places 1, 0, 2, 3 of the file:
   // the steps from 0 to 1 and from 1 to 2 are breaks, the last is not, so the count is 2. The
   // backward order breaks at all three steps.
   const struct {
      std::vector<uint64_t> order;
      uint32_t fragments;
   } cases[] = {
      {{0, 1, 2, 3}, 0},
      {{3, 2, 1, 0}, 3},
      {{1, 0, 2, 3}, 2},
   };
   int n = 0;
   for (const auto &c : cases) {
      SparseExtent *sparse = OpenOk(Create(NewParam("frag" + std::to_string(n++), 65536, 8)));
      ASSERT_NE(nullptr, sparse);
      WriteGrains(sparse, c.order, 8);
      uint32_t fragmented = 99;
      uint32_t total = 99;
      GzaTest::StartLogRecording();
      ASSERT_EQ(RUVEDOD_SUCCESS, SparseExtentGetFragmentation(&sparse->head, &fragmented, &total));
      EXPECT_EQ(c.fragments, fragmented);
      EXPECT_EQ(4u, total);
      // The percentage is the fragments over the allocated grains in whole numbers, 3 * 100 / 4 =
      // 75. The 16 tables come from 65536 / (512 * 8).
      const std::string line = "RUVEDOD-SPARSE: FRAGMENTATION=" +
                               std::to_string(c.fragments * 100 / 4) + "% ngt=16 ngf=" +
                               std::to_string(c.fragments) + " nga=4\n";
      EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(line).size()) << line;
      EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
   }
}

TEST_F(SparseExtentTest, AllocatedChunksCoverEveryAllocatedGrain)
{
   const std::string path = Create(NewParam("chunks.tvdk", 65536, 8));
   SparseExtent *sparse = OpenOk(path);
   ASSERT_NE(nullptr, sparse);
   WriteGrains(sparse, {0, 1, 5, 600}, 8);
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
   /* A zero grain is no allocation. */
   sparse = OpenOk(path);
   ASSERT_NE(nullptr, sparse);
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseUtil_SetGTE(sparse, 0, 9, SPARSE_MAGIC_GTE));
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
   sparse = OpenOk(path, kRdOnly);
   ASSERT_NE(nullptr, sparse);
   // Grains of 8 sectors are allocated at 0, 1, 5 and 600. In chunks of 32, grain 5 starts at
   // sector 40 and sets bit 1, and grain 600 at 4800 sets bit 150. In chunks of 2, it is 40 / 2 =
   // 20 and the three bits after it. Bits count from the start of the range, so from sector 8
   // grain 5 becomes (40 - 8) / 8 = 4. Grain 9, the zero grain, appears in none of them.
   const struct {
      uint64_t chunk;
      uint64_t start;
      uint64_t count;
      std::vector<uint64_t> bits;
   } cases[] = {
      {32, 0, 65536, {0, 1, 150}},           /* four grains a chunk; two grains share bit 0 */
      {2, 0, 128, {0, 1, 2, 3, 4, 5, 6, 7, 20, 21, 22, 23}}, /* a quarter grain: four bits */
      {8, 8, 64, {0, 4}},                    /* the range starts at grain 1 */
   };
   for (const auto &c : cases) {
      BitVector *bits = BitVector_AllocOrPanic(c.count / c.chunk + 1);
      ASSERT_EQ(RUVEDOD_SUCCESS, SparseExtentGetAllocatedSectorChunks(&sparse->head, c.chunk,
                                                                      c.start, c.count, 0,
                                                                      nullptr, bits));
      std::vector<uint64_t> set;
      // The search writes the position it found into i, and the increment moves past it, so each
      // set bit is collected once and in rising order.
      for (uint64_t i = 0; BitVector_FindNext(bits, i, true, &i); i++) {
         set.push_back(i);
      }
      EXPECT_EQ(c.bits, set) << c.chunk << " from " << c.start;
      Mem_Free(bits);
   }
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
}

struct WalkCount {
   uint64_t entries = 0;
   uint64_t allocated = 0;
   uint32_t lastGT = 0;
};

// The callback gets the whole table and the index of the current entry in it. Entries of 0 and 1
// name no data sector, so they count as visited but not as allocated.
void CountEntries(SparseExtent *, uint32_t k, uint32_t i, const uint32_t *entries, void *data)
{
   WalkCount *count = static_cast<WalkCount *>(data);
   count->entries++;
   count->allocated += entries[i] > 1 ? 1 : 0;
   count->lastGT = k;
}

/* The walk reads tables 32 at a time, and an unnamed table reads as zeros. */
TEST_F(SparseExtentTest, WalkReadsTablesInBatches)
{
   const std::string path = Create(NewParam("walk.tvdk", 40 * 4096, 8));
   SparseExtent *sparse = OpenOk(path, kRdOnly);
   ASSERT_NE(nullptr, sparse);
   WalkCount count;
   // The range runs from sector 12293 to 16388, and a table maps 4096 sectors, so it starts in
   // table 3 and ends in table 4. Whole tables are delivered, not just the entries of the range:
   // 1024 entries, though the range is just 4096 sectors long.
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseExtentWalkGTEs(sparse, false, 4096 * 3 + 5, 4096, CountEntries,
                                                   &count));
   EXPECT_EQ(2u * 512, count.entries) << "the two tables the range touches";
   EXPECT_EQ(4u, count.lastGT);
   ASSERT_TRUE(Platform_SyscallReplace("pread", FailingPread));
   ASSERT_TRUE(Platform_SyscallReplace("preadv", FailingPreadv));
   GzaTest::StartLogRecording();
   // A length of 0 asks for the whole extent. Its 40 tables are more than one batch, and the
   // failure of the first batch of 32 ends the walk.
   EXPECT_NE(RUVEDOD_SUCCESS, SparseExtentWalkGTEs(sparse, false, 0, 0, CountEntries, &count));
   uint32_t fragmented = 9;
   uint32_t total = 9;
   EXPECT_NE(RUVEDOD_SUCCESS, SparseExtentGetFragmentation(&sparse->head, &fragmented, &total));
   Platform_SyscallRestoreAll();
   // The counters started at 9, so the zeros show that a failed call sets them rather than leaving
   // them untouched.
   EXPECT_EQ(0u, fragmented);
   EXPECT_EQ(0u, total);
   // One line comes from the direct walk and one from the fragmentation count, which uses the same
   // walk.
   EXPECT_EQ(2u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-SPUTIL:  failed to read 32 GTs, starting from #0\n").size());
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));

   ExtentCreateParam p = LegacyParam("walk.cow", 4 * 65536);
   // The file then ends at its directory and no table has a place in it yet. The walk must still
   // deliver all 4 * 512 entries, as zeros, without failing on tables that are not there.
   p.dynamicAllocGT = 1;
   sparse = OpenOk(Create(p), kRdOnly);
   ASSERT_NE(nullptr, sparse);
   count = {};
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseExtentWalkGTEs(sparse, true, 0, 0, CountEntries, &count));
   EXPECT_EQ(4u * 512, count.entries);
   EXPECT_EQ(0u, count.allocated);
   EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentClose(&sparse->head));
}

TEST(SparseUtilTest, LegacyHeaderDump)
{
   LegacySparseHeader h = {};
   h.magicNumber = LEGACY_SPARSE_MAGICNUMBER;
   h.flags = LEGACYFLAG_ROOT | LEGACYFLAG_BIG | LEGACYFLAG_INCONSISTENT;
   h.freeSector = 77;
   h.u.root = {10, 2, 3};
   GzaTest::StartLogRecording();
   SparseUtil_DumpLegacyHeader("x.cow", &h);
   // The same header is dumped a second time without the root flag, so the dump must switch from
   // the geometry to the parent's fields.
   h.flags = LEGACYFLAG_VERSIONED;
   strcpy(h.u.child.parentFileName, "p.cow");
   SparseUtil_DumpLegacyHeader("y.cow", &h);
   GzaTest::StopLogRecording();
   const auto &lines = GzaTest::LoggedLines();
   ASSERT_FALSE(lines.empty());
   EXPECT_EQ("****** Dumping legacy header of \"x.cow\" ******\n", lines.front());
   EXPECT_EQ("****** end of legacy header dump ******\n", lines.back());
   auto count = [](const std::string &line) {
      return GzaTest::LoggedLinesStartingWith(line).size();
   };
   // The texts end in a newline, so the whole line has to match and not just its beginning. Lines
   // common to both kinds are expected twice, once for each dump, and the geometry and parent
   // lines once. The magic number is "COWD" read as a little-endian word, and 0xd is the sum of
   // the three flags set for the first dump.
   EXPECT_EQ(2u, count("\tmagicNumber: 0x44574f43 (COWD)\n"));
   EXPECT_EQ(1u, count("\tflags: 0xd : ROOT BIG INCONSISTENT\n"));
   EXPECT_EQ(1u, count("\tflags: 0x10 : VERSIONED \n"));
   EXPECT_EQ(2u, count("\tfreeSector (useless): 77\n"));
   EXPECT_EQ(1u, count("\t  cylinders: 10\n"));
   EXPECT_EQ(1u, count("\t  parentFileName: p.cow\n"));
}

} // namespace
