/*
 * The NFC file server's wrapper table: its slots, the NFC disk types, the error accessors, the
 * parameter blocks the create, child and clone wrappers hand on (through a recording set of
 * disk-library calls), and the hosted creates and clones on real disks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "keyLocator/keySafe.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/base/ruveDodKeyCache.h"
#include "ruvedod/base/ruveDodState.h"
#include "ruvedod/ops/ruveDodWrap.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

// Exercises the wrapper table along two routes. One group of tests swaps RuveDodWrapTargets for a
// set of recorders, calls a wrapper through Table(), and compares the parameter block left in
// gCalls with a table of expected values, so no disk is made. The other group leaves the default
// targets in place and creates, opens, writes and clones small disks in a scratch directory. The
// fixture initialises the library before a test and puts the default targets back after it, since
// both the target pointer and gCalls are global. A test that needs a real disk must make it before
// it switches to the recorders.
constexpr uint64_t kSectors = 8192; /* 4 MiB */

/* What a recorded disk-library call received. */
struct Recorded {
   // The block is copied by value, so the pointers inside it are only good during the call.
   // Strings that tests compare are therefore copied into the std::string fields below, and tests
   // must read those rather than the pointers in param.
   const char *call;
   RuveDodCreateParam param;
   std::string fileName;
   std::string spifSpecList;
   std::string devicePath;
   std::string parentPath;
   // Only whether object parameters were supplied is kept, not what they hold.
   bool objParams;
   DiskHandle handle;
};

// Grows by one entry per recorded call, in call order. Tests index it directly, so they clear it
// before the calls they want to look at.
std::vector<Recorded> gCalls;

// Shared by the four recorders. A null string is stored as an empty one, so an expected "" matches
// both a null pointer and an empty string.
void Record(const char *call, DiskHandle handle, const RuveDodCreateParam *param,
            const char *parentPath)
{
   // The initialiser is positional and must follow the field order of Recorded. The four empty
   // strings are filled in below.
   Recorded r = {call, *param, "", "", "", "", param->objExtParams != nullptr, handle};
   r.fileName = param->fileName != nullptr ? param->fileName : "";
   r.spifSpecList = param->spifSpecList != nullptr ? param->spifSpecList : "";
   // The device path is read only for the two device create types. Hosted creates fill other
   // members of u, where the same bytes need not hold a valid string pointer.
   if (param->createType == RUVEDOD_CREATE_NATIVE_DEVICE_MAP ||
       param->createType == RUVEDOD_CREATE_NATIVE_DEVICE_PASSTHROUGH) {
      r.devicePath = param->u.native.devicePath != nullptr ? param->u.native.devicePath : "";
   }
   r.parentPath = parentPath != nullptr ? parentPath : "";
   gCalls.push_back(r);
}

// Each entry records its arguments and reports success without touching a disk, so a wrapper's
// result here says nothing about the target file. The progress arguments, and the last argument of
// CloneChild, are dropped.
const RuveDodWrapTargetOps kRecordingTargets = {
    .Create = [](RuveDodCreateParam *p, RuveDodProgressFn, void *) -> RuveDodError {
       Record("Create", nullptr, p, nullptr);
       return RUVEDOD_SUCCESS;
    },
    .CreateChild = [](DiskHandle parent, RuveDodCreateParam *p, RuveDodProgressFn,
                      void *) -> RuveDodError {
       Record("CreateChild", parent, p, nullptr);
       return RUVEDOD_SUCCESS;
    },
    .Clone = [](DiskHandle src, RuveDodCreateParam *p, RuveDodProgressFn, void *) -> RuveDodError {
       Record("Clone", src, p, nullptr);
       return RUVEDOD_SUCCESS;
    },
    .CloneChild = [](DiskHandle src, const char *parentPath, RuveDodCreateParam *p,
                     RuveDodProgressFn, void *, uint32_t) -> RuveDodError {
       Record("CloneChild", src, p, parentPath);
       return RUVEDOD_SUCCESS;
    },
};

// Gives each test an initialised library, an empty call list and its own scratch directory. Disk
// handles opened by a test are closed by that test, not by the fixture.
class WrapTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The table pointer is null until initialisation has run, so Table() must not be used before
      // this succeeds.
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      gCalls.clear();
   }
   void TearDown() override
   {
      // Undoes Recording() for the next test; otherwise a later test that expects a real disk
      // would only get a recorded call.
      RuveDodWrapTargets = &RuveDodWrapTargetsDefault;
      RuveDod_Exit();
   }
   // Looks the pointer up on each call instead of caching it, because leaving and re-entering the
   // library clears and republishes it.
   const RuveDodWrapTable &Table() const { return *RuveDodWrapperTable; }
   // Affects the create and clone targets from here to TearDown. Table().Open and the other handle
   // calls are not among the redirected operations, so real disks can still be opened and closed.
   void Recording() { RuveDodWrapTargets = &kRecordingTargets; }
   /* A real sparse disk of type 2 made through its wrapper. */
   std::string SparseDisk(const std::string &name)
   {
      // Call this before Recording(), or the create is only recorded and no file appears. The
      // checks are EXPECT rather than ASSERT because gtest's ASSERT macros cannot be used in a
      // function that returns a value.
      const std::string path = mDir.File(name);
      EXPECT_EQ(RUVEDOD_SUCCESS,
                Table().CreateType2(RUVEDOD_ADAPTER_LSILOGIC, nullptr, path.c_str(), kSectors, 128,
                                    nullptr, nullptr));
      return path;
   }
   DiskHandle Open(const std::string &path, uint32_t flags = RUVEDOD_OPEN_LOCK)
   {
      // Starts as null and a failed open does not stop the test here, so callers check the handle
      // themselves before using it.
      DiskHandle h = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS, Table().Open(path.c_str(), flags, nullptr, &h)) << path;
      return h;
   }

   // A member of the fixture, so it is destroyed after TearDown has run and the disks' directory
   // is still there while the library shuts down.
   GzaTest::ScratchDir mDir{"gza-wrap"};
};

TEST_F(WrapTest, InitialisationPublishesTheTableWithEveryUsedSlotInPlace)
{
   ASSERT_NE(nullptr, RuveDodWrapperTable);
   // Slot numbers are part of the table's layout: callers find a function by position, so moving
   // an entry breaks them even if the code still compiles.
   const struct {
      uint32_t slot;
      const void *fn;
   } used[] = {
       {4, (const void *) RuveDodWrap_CreateKravo},
       {5, (const void *) RuveDodWrap_CreateKravoEx},
       {6, (const void *) RuveDodWrap_CreateType8},
       {7, (const void *) RuveDodWrap_CreateType7},
       {8, (const void *) RuveDodWrap_CreateType3},
       {9, (const void *) RuveDodWrap_CreateType2},
       {10, (const void *) RuveDodWrap_CreateType22},
       {11, (const void *) RuveDodWrap_CreateChild},
       {12, (const void *) RuveDodWrap_CreateChildEx},
       {13, (const void *) RuveDodWrap_CreateRDM},
       {14, (const void *) RuveDodWrap_CreateSESparse},
       {15, (const void *) RuveDodWrap_FinalizeCopiedChild},
       {16, (const void *) RuveDodWrap_Open},
       {17, (const void *) RuveDodWrap_Close},
       {18, (const void *) RuveDodWrap_Read},
       {19, (const void *) RuveDodWrap_Write},
       {21, (const void *) RuveDodWrap_Sync},
       {23, (const void *) RuveDodWrap_CloneKravo},
       {24, (const void *) RuveDodWrap_CloneKravoEx},
       {25, (const void *) RuveDodWrap_CloneSESparse},
       {26, (const void *) RuveDodWrap_CloneChild},
       {27, (const void *) RuveDodWrap_CloneChildEx},
       {28, (const void *) RuveDodWrap_CloneType8},
       {29, (const void *) RuveDodWrap_CloneType7},
       {31, (const void *) RuveDodWrap_DBGet},
       {32, (const void *) RuveDodWrap_DBSet},
       {34, (const void *) RuveDodWrap_DBEnum},
       {35, (const void *) RuveDodWrap_GetSparseDiskInfo},
       {36, (const void *) RuveDodWrap_GetType},
       {38, (const void *) RuveDodWrap_GetContentID},
       {39, (const void *) RuveDodWrap_SetContentID},
       {40, (const void *) RuveDodWrap_GetParentContentID},
       {43, (const void *) RuveDodWrap_GetSectorChunkSize},
       {44, (const void *) RuveDodWrap_GetAllocatedSectorChunksInRange},
       {46, (const void *) RuveDodWrap_GetInfo},
       {47, (const void *) RuveDodWrap_IsSparse},
       {50, (const void *) RuveDodWrap_FreeInfo},
       {52, (const void *) RuveDodWrap_BlockTrackFileName},
       {53, (const void *) RuveDodWrap_BlockTrackSetFileName},
       {55, (const void *) RuveDodWrap_BlockTrackRdmClone},
       {58, (const void *) RuveDodWrap_SidecarUpdateDDB},
       {59, (const void *) RuveDodWrap_PostCloneRDM},
       {60, (const void *) RuveDodWrap_GetEncryptionKey},
       {61, (const void *) RuveDodWrap_SetEncryptionKey},
       {62, (const void *) RuveDodWrap_CreateCryptoParam},
       {63, (const void *) RuveDodWrap_FreeCryptoParam},
       {65, (const void *) RuveDodWrap_Err2String},
       {66, (const void *) RuveDodWrap_IsSuccess},
       {67, (const void *) RuveDodWrap_GetErrorCode},
       {68, (const void *) RuveDodWrap_GetFileIOError},
       {69, (const void *) RuveDodWrap_GetSystemError},
       {71, (const void *) RuveDodWrap_Unlink},
       {76, (const void *) RuveDodWrap_ZindleHintBegin},
       {77, (const void *) RuveDodWrap_ZindleHintComplete},
   };
   // Slots not listed above stay null here and must be null in the table too, for example 20, 22
   // and 72 to 75. Filling one of them means adding a row to the list.
   std::vector<const void *> expected(RUVEDOD_WRAP_TABLE_SLOTS, nullptr);
   for (const auto &u : used) {
      expected[u.slot] = u.fn;
   }
   // Views the table structure as a plain array of pointers, which works only while its members
   // are all pointer-sized with no padding. With 8-byte pointers slot 4 is then at byte 32.
   const void *const *slots = reinterpret_cast<const void *const *>(RuveDodWrapperTable);
   for (uint32_t slot = 0; slot < RUVEDOD_WRAP_TABLE_SLOTS; slot++) {
      EXPECT_EQ(expected[slot], slots[slot]) << "slot " << slot;
   }
   // Shutting down must withdraw the table. The second initialisation is needed because TearDown
   // calls RuveDod_Exit() again and expects a library that is running.
   RuveDod_Exit();
   EXPECT_EQ(nullptr, RuveDodWrapperTable);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
}

TEST_F(WrapTest, CreateTypesGetTheirNfcNumbers)
{
   /* Index: create type; value: its NFC disk type. */
   const uint32_t nfc[] = {0,  1,  2,  3, 4,  5,  6,  8,  9, 10, 11, 12, 13, 14, 15,
                           16, 17, 18, 0, 20, 21, 22, 23, 0, 0,  0,  27, 13, 0,  0};
   for (uint32_t type = 0; type < sizeof nfc / sizeof nfc[0]; type++) {
      EXPECT_EQ(nfc[type], RuveDodWrapNfcDiskType(type)) << "create type " << type;
   }
   // A value far beyond the table must give 0 as well, so the lookup has to check its range before
   // indexing.
   EXPECT_EQ(0u, RuveDodWrapNfcDiskType(0xFFFFFFFFu));
}

TEST_F(WrapTest, ErrorAccessorsDecodeTheirFields)
{
   // The rows fit a packed layout: the code in the low 8 bits, the file error in bits 12 to 15 and
   // the system error from bit 16 up. So 0x5008 is code 8 with file error 5, and 0x50009 is code 9
   // with system error 5. 0x100 counts as success because its low byte is zero, whatever the
   // higher bits hold.
   const struct {
      RuveDodError error;
      bool success;
      uint32_t code, fileIO, system;
   } cases[] = {
       {0x100, true, 0, 0, 0},
       {0x5008, false, 8, 5, 0},
       {0x50009, false, 9, 0, 5},
       {0xFFFFF019, false, 0x19, 15, 0xFFFF},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.success, Table().IsSuccess(c.error)) << std::hex << c.error;
      EXPECT_EQ(c.code, Table().GetErrorCode(c.error)) << std::hex << c.error;
      EXPECT_EQ(c.fileIO, Table().GetFileIOError(c.error)) << std::hex << c.error;
      EXPECT_EQ(c.system, Table().GetSystemError(c.error)) << std::hex << c.error;
   }
   EXPECT_STREQ(RuveDod_Err2String(RUVEDOD_INVAL), Table().Err2String(RUVEDOD_INVAL));
}

TEST_F(WrapTest, HostedCreatesMakeDisksOfTheirTypesAndSizes)
{
   // The number in a wrapper's name is the create type, while nfcType is what GetType reports for
   // the finished disk. They differ from 7 up, so CreateType7 is expected to read back as 8 and
   // CreateType22 as 23.
   const struct {
      const char *name;
      std::function<RuveDodError(const char *)> create;
      uint32_t nfcType;
   } cases[] = {
       {"t2.tvdk",
        [&](const char *p) {
           return Table().CreateType2(1, nullptr, p, kSectors, 128, nullptr, nullptr);
        },
        2},
       {"t7.tvdk",
        [&](const char *p) {
           return Table().CreateType7(1, nullptr, p, kSectors, 128, nullptr, nullptr);
        },
        8},
       {"t22.tvdk",
        [&](const char *p) {
           return Table().CreateType22(1, nullptr, p, kSectors, 128, nullptr, nullptr);
        },
        23},
       {"t3.tvdk",
        [&](const char *p) {
           // The argument after the size selects allocation for this type: 0 allocates on demand
           // and 1 allocates in advance. Both forms must report the same disk type.
           return Table().CreateType3(1, nullptr, p, kSectors, 0, nullptr, nullptr);
        },
        3},
       {"t3p.tvdk",
        [&](const char *p) {
           return Table().CreateType3(1, nullptr, p, kSectors, 1, nullptr, nullptr);
        },
        3},
       {"t8.tvdk",
        [&](const char *p) {
           return Table().CreateType8(1, nullptr, p, kSectors, 1, nullptr, nullptr);
        },
        9},
   };
   for (const auto &c : cases) {
      const std::string path = mDir.File(c.name);
      ASSERT_EQ(RUVEDOD_SUCCESS, c.create(path.c_str())) << c.name;
      // The disk is opened afresh by path, so the type and size below come from what the create
      // left on disk.
      DiskHandle h = Open(path, RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY);
      ASSERT_NE(nullptr, h) << c.name;
      uint32_t type = 0;
      EXPECT_EQ(RUVEDOD_SUCCESS, Table().GetType(h, &type));
      EXPECT_EQ(c.nfcType, type) << c.name;
      uint64_t capacity = 0, used = 0;
      EXPECT_EQ(RUVEDOD_SUCCESS, Table().GetSparseDiskInfo(h, &capacity, &used));
      EXPECT_EQ(kSectors, capacity) << c.name;
      // Nothing has been written to these disks, yet the used size must already be above zero,
      // including for the sparse types.
      EXPECT_GT(used, 0u) << c.name;
      // Both outputs are optional; passing null for them must still succeed.
      EXPECT_EQ(RUVEDOD_SUCCESS, Table().GetSparseDiskInfo(h, nullptr, nullptr));
      // The three start values are markers. IsSparse has to overwrite 7 with 0, even for a hosted
      // sparse disk, and leave 11 and 13 alone because it does not set those outputs for these
      // disks.
      uint8_t sparse = 7;
      uint64_t unused = 11, grain = 13;
      EXPECT_EQ(RUVEDOD_SUCCESS, Table().IsSparse(h, &sparse, &unused, &grain));
      EXPECT_EQ(0, sparse) << c.name;
      EXPECT_EQ(11u, unused);
      EXPECT_EQ(13u, grain);
      EXPECT_EQ(RUVEDOD_SUCCESS, Table().Close(h));
   }
}

TEST_F(WrapTest, ContentIdsGoThroughTheInformation)
{
   const std::string path = SparseDisk("cid.tvdk");
   DiskHandle h = Open(path);
   ASSERT_NE(nullptr, h);
   EXPECT_EQ(RUVEDOD_SUCCESS, Table().SetContentID(h, 0x1234abcd));
   uint32_t cid = 0, parent = 0;
   EXPECT_EQ(RUVEDOD_SUCCESS, Table().GetContentID(h, &cid));
   EXPECT_EQ(0x1234abcdu, cid);
   EXPECT_EQ(RUVEDOD_SUCCESS, Table().GetParentContentID(h, &parent));
   // A disk created without a parent reports all ones as its parent content ID, not zero.
   EXPECT_EQ(0xFFFFFFFFu, parent);
   EXPECT_EQ(RUVEDOD_SUCCESS, Table().GetParentContentID(h, nullptr));
   EXPECT_EQ(RUVEDOD_SUCCESS, Table().SidecarUpdateDDB(h));
   EXPECT_EQ(RUVEDOD_SUCCESS, Table().Close(h));
   // Reopening shows that the new ID reached the file and was not merely held in the first handle.
   h = Open(path, RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY);
   EXPECT_EQ(RUVEDOD_SUCCESS, Table().GetContentID(h, &cid));
   EXPECT_EQ(0x1234abcdu, cid);
   EXPECT_EQ(RUVEDOD_SUCCESS, Table().Close(h));
   // A null handle is refused with an error instead of being dereferenced.
   EXPECT_EQ(RUVEDOD_INVAL, Table().SidecarUpdateDDB(nullptr));
}

TEST_F(WrapTest, CreateWrappersFillTheirParameterBlocks)
{
   Recording();
   // path must stay alive for the whole test, because p and the lambdas below point into it.
   const std::string path = mDir.File("rec.tvdk");
   const char *p = path.c_str();
   // Each row pairs a wrapper call with the native fields it must produce. The calls are lambdas
   // because the wrappers take different argument lists, and they run one at a time in the loop
   // below.
   const struct {
      const char *what;
      std::function<RuveDodError()> call;
      uint32_t createType, allocType, cowGran, createFlags;
      const char *device;
   } cases[] = {
       {"KravoEx thick",
        [&] {
           return Table().CreateKravoEx(3, nullptr, p, kSectors, 0, 0, 0, nullptr, nullptr,
                                        OBJLIB_TYPE_FILE, "spif");
        },
        11, RUVEDOD_ALLOC_ZERO_PRE, 128, 0, nullptr},
       {"KravoEx thin",
        [&] {
           return Table().CreateKravoEx(3, nullptr, p, kSectors, 1, 0, 0, nullptr, nullptr,
                                        OBJLIB_TYPE_FILE, "spif");
        },
        11, RUVEDOD_ALLOC_ON_DEMAND, 128, 0, nullptr},
       {"Kravo thick",
        [&] {
           return Table().CreateKravo(3, nullptr, p, kSectors, 0, 0, 0, nullptr, nullptr,
                                      OBJLIB_TYPE_FILE, "spif");
        },
        11, RUVEDOD_ALLOC_SCRUBBED, 128, 0, nullptr},
       {"Kravo thin, keep filters",
        [&] {
           // NFC flag 0x400000 becomes create flag 0x100. An object type of -1 must still produce
           // object parameters, as the shared check below expects.
           return Table().CreateKravo(3, nullptr, p, kSectors, 1, 0, 0x400000, nullptr, nullptr, -1,
                                      "spif");
        },
        11, RUVEDOD_ALLOC_ON_DEMAND, 128, 0x100, nullptr},
       {"Kravo digest",
        [&] {
           // The digest argument is 1 here, yet the expected block equals that of the plain thick
           // disk: it leaves no trace in the create flags.
           return Table().CreateKravo(3, nullptr, p, kSectors, 0, 1, 0, nullptr, nullptr, -1,
                                      "spif");
        },
        11, RUVEDOD_ALLOC_SCRUBBED, 128, 0, nullptr},
       {"RDM",
        [&] {
           // The argument before the device path picks the mapping: 0 gives create type 16 and 1
           // gives 17. Allocation and grain do not apply and must read as zero, so the wrapper has
           // to hand over a cleared block.
           return Table().CreateRDM(3, nullptr, p, kSectors, nullptr, nullptr, 0, "/dev/sdx");
        },
        16, 0, 0, 0, "/dev/sdx"},
       {"RDM physical",
        [&] {
           return Table().CreateRDM(3, nullptr, p, kSectors, nullptr, nullptr, 1, "/dev/sdy");
        },
        17, 0, 0, 0, "/dev/sdy"},
       {"SESparse",
        [&] {
           // The grain is passed through unchanged, so 8 in gives 8 out, unlike the fixed 128 of
           // the Kravo wrappers.
           return Table().CreateSESparse(3, nullptr, p, kSectors, 8, nullptr, nullptr);
        },
        26, RUVEDOD_ALLOC_ON_DEMAND, 8, 0, nullptr},
   };
   for (const auto &c : cases) {
      gCalls.clear();
      ASSERT_EQ(RUVEDOD_SUCCESS, c.call()) << c.what;
      // Exactly one target call per wrapper call; this also guards the gCalls[0] access that
      // follows.
      ASSERT_EQ(1u, gCalls.size()) << c.what;
      const Recorded &r = gCalls[0];
      EXPECT_STREQ("Create", r.call);
      EXPECT_EQ(3u, r.param.adapterType) << c.what;
      EXPECT_EQ(c.createType, r.param.createType) << c.what;
      EXPECT_EQ(kSectors, r.param.u.native.capacity) << c.what;
      EXPECT_EQ(c.allocType, r.param.u.native.allocType) << c.what;
      EXPECT_EQ(c.cowGran, r.param.u.native.cowGran) << c.what;
      EXPECT_EQ(c.createFlags, r.param.createFlags) << c.what;
      EXPECT_EQ(path, r.fileName);
      // Only the flat native type is given a spec list and object parameters. For the others both
      // must be absent, so a stray value fails too.
      const bool kravo = c.createType == RUVEDOD_CREATE_NATIVE_FLAT;
      EXPECT_EQ(kravo ? "spif" : "", r.spifSpecList) << c.what;
      EXPECT_EQ(kravo, r.objParams) << c.what;
      EXPECT_EQ(c.device != nullptr ? c.device : "", r.devicePath) << c.what;
   }

   /* The hosted ones: the flat byte and the grain land in their own fields. */
   gCalls.clear();
   // The test owns this block. It is lent to four creates in turn and freed once after the last
   // check, so a wrapper must pass the pointer on and never free it.
   RuveDodCryptoCreateParam *crypto = RuveDodCryptoCreateParamNew(1);
   ASSERT_EQ(RUVEDOD_SUCCESS, Table().CreateType3(1, crypto, p, kSectors, 1, nullptr, nullptr));
   ASSERT_EQ(RUVEDOD_SUCCESS, Table().CreateType3(1, crypto, p, kSectors, 0, nullptr, nullptr));
   ASSERT_EQ(RUVEDOD_SUCCESS, Table().CreateType8(1, crypto, p, kSectors, 1, nullptr, nullptr));
   ASSERT_EQ(RUVEDOD_SUCCESS, Table().CreateType22(1, crypto, p, kSectors, 64, nullptr, nullptr));
   // The checks below go by index, so they depend on the order of the four calls above.
   ASSERT_EQ(4u, gCalls.size());
   EXPECT_EQ(RUVEDOD_ALLOC_ZERO_PRE, gCalls[0].param.u.flat.allocateType);
   EXPECT_EQ(RUVEDOD_ALLOC_ON_DEMAND, gCalls[1].param.u.flat.allocateType);
   EXPECT_EQ(RUVEDOD_CREATE_FLAT_SPLIT, gCalls[2].param.createType);
   // The split flat type carries a plain 0 or 1 here, where the type 3 wrapper turns the same byte
   // into an allocation type.
   EXPECT_EQ(1, gCalls[2].param.u.splitFlat.allocate);
   EXPECT_EQ(RUVEDOD_CREATE_STREAM_PACKED, gCalls[3].param.createType);
   EXPECT_EQ(64u, gCalls[3].param.u.sparse.grainSize);
   for (const Recorded &r : gCalls) {
      EXPECT_EQ(crypto, r.param.cryptoParam);
      // Capacity is read through the flat member for split and sparse creates too, which relies on
      // these members of u having it at the same position.
      EXPECT_EQ(kSectors, r.param.u.flat.capacity);
   }
   RuveDodCryptoCreateParamFree(crypto);
}

TEST_F(WrapTest, ChildCreateMapsTheNfcFlags)
{
   // The parent has to exist as a real disk, so it is made and opened before the recorders take
   // over.
   const std::string parentPath = SparseDisk("parent.tvdk");
   DiskHandle parent = Open(parentPath, RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY);
   ASSERT_NE(nullptr, parent);
   Recording();
   const std::string child = mDir.File("child.tvdk");
   // The first field is a parent path, unused by this create, and the second is the grain size
   // expected to turn up in cowGran.
   const RuveDodWrapGrainInfo grain = {nullptr, 16};
   const struct {
      uint32_t nfcFlags;
      const RuveDodWrapGrainInfo *grainInfo;
      uint32_t createFlags;
      bool seSparse;
   } cases[] = {
       {0, nullptr, 0, false},
       {0x80000, nullptr, 0x202, false},
       {0x80000 | 0x200000 | 0x20000 | 0x400000 | 0x10, nullptr,
        0x202 | 0x20 | 0x8 | 0x100 | 0x2000, false},
       {0x20000, nullptr, 0x8, false},
       {0x4000, &grain, 0, true},
       {0x4000, nullptr, 0, false},
   };
   for (const auto &c : cases) {
      gCalls.clear();
      ASSERT_EQ(RUVEDOD_SUCCESS, Table().CreateChildEx(parent, 3, nullptr, child.c_str(),
                                                       c.nfcFlags, c.grainInfo, nullptr, nullptr))
          << std::hex << c.nfcFlags;
      ASSERT_EQ(1u, gCalls.size());
      const Recorded &r = gCalls[0];
      EXPECT_STREQ("CreateChild", r.call);
      EXPECT_EQ(parent, r.handle);
      EXPECT_EQ(child, r.fileName);
      EXPECT_EQ(3u, r.param.adapterType);
      EXPECT_EQ(c.createFlags, r.param.createFlags) << std::hex << c.nfcFlags;
      if (c.seSparse) {
         EXPECT_EQ(RUVEDOD_CREATE_NATIVE_SPACE_SPARSE, r.param.createType);
         EXPECT_EQ(RUVEDOD_ALLOC_ON_DEMAND, r.param.u.native.allocType);
         EXPECT_EQ(16u, r.param.u.native.cowGran);
      } else {
         // Checked as a family instead of one exact type, so the wrapper may pick any hosted
         // sparse type for the child.
         EXPECT_TRUE(RuveDodCreateTypeIsHostedSparse(r.param.createType)) << r.param.createType;
      }
   }
   gCalls.clear();
   // The plain wrapper takes no flags, so its create flags must be zero.
   ASSERT_EQ(RUVEDOD_SUCCESS,
             Table().CreateChild(parent, 1, nullptr, child.c_str(), nullptr, nullptr));
   ASSERT_EQ(1u, gCalls.size());
   EXPECT_EQ(0u, gCalls[0].param.createFlags);
   EXPECT_EQ(1u, gCalls[0].param.adapterType);
   // A missing parent is an error reported by the wrapper, even though the recorder would have
   // accepted the call.
   EXPECT_EQ(RUVEDOD_INVAL,
             Table().CreateChild(nullptr, 1, nullptr, child.c_str(), nullptr, nullptr));
   EXPECT_EQ(RUVEDOD_SUCCESS, Table().Close(parent));
}

TEST_F(WrapTest, CloneWrappersMapTypesAllocationAndFlags)
{
   // The source is created with the default targets still active; after Recording() the clones
   // below never read it and only its handle value is compared.
   const std::string srcPath = SparseDisk("src.tvdk");
   DiskHandle src = Open(srcPath, RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_LOCK);
   ASSERT_NE(nullptr, src);
   Recording();
   const std::string dst = mDir.File("dst.tvdk");
   const char *d = dst.c_str();
   // Here both fields matter: the path reaches the target as the clone's parent, and 32 becomes
   // the grain when the space-efficient type is chosen.
   const RuveDodWrapGrainInfo grain = {"/parent/p.tvdk", 32};
   const struct {
      const char *what;
      std::function<RuveDodError()> call;
      const char *target;
      uint32_t createType, allocType, createFlags, adapter;
      const char *parentPath;
   } cases[] = {
       {"Kravo",
        [&] {
           return Table().CloneKravo(src, 3, nullptr, d, kSectors, nullptr, nullptr, nullptr, "s");
        },
        "Clone", 11, 3, 0x1000, 3, ""},
       {"KravoEx thin",
        [&] {
           return Table().CloneKravoEx(src, 3, nullptr, d, kSectors, 1, nullptr, nullptr, nullptr,
                                       "s");
        },
        "Clone", 11, 1, 0x1000, 3, ""},
       {"KravoEx thick",
        [&] {
           return Table().CloneKravoEx(src, 3, nullptr, d, kSectors, 0, nullptr, nullptr, nullptr,
                                       "s");
        },
        "Clone", 11, 3, 0x1000, 3, ""},
       {"SESparse flat",
        [&] {
           // The allocation argument is handed on as it is, so 4, 1 and 3 in these SESparse rows
           // come out unchanged. With no 0x4000 flag and no grain information the target is the
           // flat type 11.
           return Table().CloneSESparse(src, 3, nullptr, d, kSectors, 4, 0, nullptr, nullptr,
                                        nullptr, nullptr, "s");
        },
        "Clone", 11, 4, 0x1000, 3, ""},
       {"SESparse grain",
        [&] {
           return Table().CloneSESparse(src, 3, nullptr, d, kSectors, 1, 0x4000 | 0x20000 | 0x10,
                                        &grain, nullptr, nullptr, nullptr, "s");
        },
        "Clone", 26, 1, 0x8 | 0x1000 | 0x2000, 3, ""},
       {"SESparse keep filters, adapter",
        [&] {
           // Flag 0x10000 overrides the adapter argument: 3 is passed in, but the bus logic
           // adapter must come out.
           return Table().CloneSESparse(src, 3, nullptr, d, kSectors, 3, 0x400000 | 0x10000,
                                        nullptr, nullptr, nullptr, nullptr, "s");
        },
        "Clone", 11, 3, 0, RUVEDOD_ADAPTER_BUSLOGIC, ""},
       {"Child",
        [&] {
           return Table().CloneChild(src, 3, nullptr, d, kSectors, nullptr, nullptr, nullptr, "s");
        },
        "CloneChild", 12, 0, 0x1000, 3, ""},
       {"ChildEx snapshot",
        [&] {
           // Grain information without flag 0x4000 does not change the type, which stays 12, but
           // its parent path is still used.
           return Table().CloneChildEx(src, 3, nullptr, d, kSectors, 0x80000 | 0x20000 | 0x200000,
                                       &grain, nullptr, nullptr, nullptr, "s");
        },
        "CloneChild", 12, 0, 0x2 | 0x20 | 0x1000, 3, "/parent/p.tvdk"},
       {"ChildEx no digest, grain, keep filters",
        [&] {
           return Table().CloneChildEx(src, 3, nullptr, d, kSectors,
                                       0x20000 | 0x4000 | 0x400000 | 0x10, &grain, nullptr, nullptr,
                                       nullptr, "s");
        },
        "CloneChild", 26, 0, 0x8 | 0x2000, 3, "/parent/p.tvdk"},
       {"ChildEx plain",
        [&] {
           return Table().CloneChildEx(src, 3, nullptr, d, kSectors, 0, nullptr, nullptr, nullptr,
                                       nullptr, "s");
        },
        "CloneChild", 12, 0, 0x1000, 3, ""},
   };
   for (const auto &c : cases) {
      gCalls.clear();
      ASSERT_EQ(RUVEDOD_SUCCESS, c.call()) << c.what;
      ASSERT_EQ(1u, gCalls.size()) << c.what;
      const Recorded &r = gCalls[0];
      EXPECT_STREQ(c.target, r.call) << c.what;
      EXPECT_EQ(src, r.handle) << c.what;
      EXPECT_EQ(dst, r.fileName) << c.what;
      EXPECT_EQ("s", r.spifSpecList) << c.what;
      EXPECT_TRUE(r.objParams) << c.what;
      EXPECT_EQ(c.adapter, r.param.adapterType) << c.what;
      EXPECT_EQ(c.createType, r.param.createType) << c.what;
      EXPECT_EQ(c.allocType, r.param.u.native.allocType) << c.what;
      EXPECT_EQ(c.createFlags, r.param.createFlags) << c.what;
      EXPECT_EQ(kSectors, r.param.u.native.capacity) << c.what;
      EXPECT_EQ(c.parentPath, r.parentPath) << c.what;
      // The grain is only meaningful for this type; the rows that reach it all pass the same grain
      // information, hence the constant 32.
      if (c.createType == RUVEDOD_CREATE_NATIVE_SPACE_SPARSE) {
         EXPECT_EQ(32u, r.param.u.native.cowGran) << c.what;
      }
   }
   EXPECT_EQ(RUVEDOD_SUCCESS, Table().Close(src));
}

TEST_F(WrapTest, HostedClonesCopyTheData)
{
   const std::string srcPath = SparseDisk("data.tvdk");
   std::vector<uint8_t> pattern(kSectors * 512);
   for (size_t i = 0; i < pattern.size(); i++) {
      // The sector number is added because 13 * 512 is a multiple of 256, so i * 13 alone would
      // make every sector identical and hide misplaced ones. Byte 0 of sector 0 is 0 and byte 0 of
      // sector 1 is 1; the pattern repeats after 256 sectors.
      pattern[i] = static_cast<uint8_t>(i * 13 + i / 512);
   }
   DiskHandle src = Open(srcPath);
   ASSERT_NE(nullptr, src);
   // Only the first 4096 of the 8192 sectors are written, which leaves the second half to show how
   // unwritten space is cloned.
   ASSERT_EQ(RUVEDOD_SUCCESS,
             Table().Write(src, 0, kSectors / 2, pattern.data(), nullptr, nullptr));
   ASSERT_EQ(RUVEDOD_SUCCESS, Table().Sync(src, nullptr, nullptr));
   const std::string to7 = mDir.File("c7.tvdk"), to8 = mDir.File("c8.tvdk");
   EXPECT_EQ(RUVEDOD_SUCCESS,
             Table().CloneType7(src, 1, nullptr, to7.c_str(), kSectors, 128, nullptr, nullptr));
   EXPECT_EQ(RUVEDOD_SUCCESS,
             Table().CloneType8(src, 1, nullptr, to8.c_str(), kSectors, 0, nullptr, nullptr));
   EXPECT_EQ(RUVEDOD_SUCCESS, Table().Close(src));
   for (const auto &[path, nfcType] : {std::pair{to7, 8u}, std::pair{to8, 9u}}) {
      DiskHandle h = Open(path, RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_RDONLY);
      ASSERT_NE(nullptr, h) << path;
      uint32_t type = 0;
      EXPECT_EQ(RUVEDOD_SUCCESS, Table().GetType(h, &type));
      EXPECT_EQ(nfcType, type) << path;
      // Filled with a non-zero byte so that the zeros expected in the second half must come from
      // the read and not from a fresh buffer.
      std::vector<uint8_t> back(kSectors * 512, 0xEE);
      EXPECT_EQ(RUVEDOD_SUCCESS, Table().Read(h, 0, kSectors, back.data(), nullptr, nullptr));
      // Half the disk in bytes is kSectors / 2 * 512, that is kSectors * 256 or 2097152. Up to
      // there the clone must match the pattern, and beyond it must read as zero.
      EXPECT_TRUE(std::equal(pattern.begin(), pattern.begin() + kSectors * 256, back.begin()))
          << path;
      EXPECT_TRUE(std::all_of(back.begin() + kSectors * 256, back.end(), [](uint8_t b) {
         return b == 0;
      })) << path;
      EXPECT_EQ(RUVEDOD_SUCCESS, Table().Close(h));
   }
   EXPECT_EQ(RUVEDOD_SUCCESS, Table().Unlink(to7.c_str(), nullptr));
   DiskHandle gone = nullptr;
   // The open has to fail, which shows that Unlink removed the disk and did not just report
   // success.
   EXPECT_NE(RUVEDOD_SUCCESS, Table().Open(to7.c_str(), RUVEDOD_OPEN_NOIO, nullptr, &gone));
}

TEST_F(WrapTest, CryptoParamHoldsARingWithTheKey)
{
   RuveDodCryptoCreateParam *param = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Table().CreateCryptoParam(1, "server-1", "key-7", &param));
   ASSERT_NE(nullptr, param);
   EXPECT_EQ(1, param->encrypt);
   ASSERT_NE(nullptr, param->keyRing);
   EXPECT_EQ(1u, param->keyRing->count);
   Table().FreeCryptoParam(param);
   // Freeing null must be harmless, so callers can release the parameter without testing it first.
   Table().FreeCryptoParam(nullptr);

   // A deliberately bad, non-null start value. After the failed call it must have been replaced
   // with null, so a caller never sees a leftover pointer; it is not dereferenced here.
   param = reinterpret_cast<RuveDodCryptoCreateParam *>(0x1);
   const RuveDodError err = Table().CreateCryptoParam(0, nullptr, "key-7", &param);
   // With no server name the key locator cannot be built. The low byte of the result says that the
   // key safe failed, and the bits from 8 up carry the key safe's own error.
   EXPECT_EQ(static_cast<uint32_t>(RUVEDOD_KEYSAFE), Table().GetErrorCode(err));
   EXPECT_EQ(static_cast<uint32_t>(KEYSAFE_ERROR_LOCATOR), err >> 8);
   EXPECT_EQ(nullptr, param);
   // With nowhere to return the block, the call must fail with an invalid-argument error.
   EXPECT_EQ(RUVEDOD_INVAL, Table().CreateCryptoParam(1, "server-1", "key-7", nullptr));
}

} // namespace
