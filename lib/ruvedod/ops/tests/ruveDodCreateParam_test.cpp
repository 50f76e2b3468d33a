/*
 * Checks how a create parameter block is read, changed and written to the log. The accessor tests
 * send a request through Ask and look at the flags that come back, which tell what was served, as
 * well as at the values. What can be served depends on the create type, since each type keeps its
 * sizes in a different member of the union. The dump tests record the log and compare whole lines,
 * so a change of wording, order or spacing in the dump makes them fail.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "ruvedod/ops/devCreat.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "string/str.h"
#include "tools/testsupport/log_recorder.h"

namespace {

// Sends one request and hands it back as the accessor left it. On entry flags says what is wanted,
// on return what was done; capacity, fileName and grain start with the caller's values, so a test
// can pass stale ones and see whether they are overwritten.
RuveDodCreateParamGetSet Ask(RuveDodCreateParam *param, uint32_t flags, uint64_t capacity = 0,
                             char *fileName = nullptr, uint64_t grain = 0,
                             RuveDodError expected = RUVEDOD_SUCCESS)
{
   RuveDodCreateParamGetSet request = {flags, capacity, fileName, grain};
   EXPECT_EQ(expected, RuveDodCreateParamGetOrSet(param, &request));
   return request;
}

const uint32_t kGetAll =
   RUVEDOD_PARAM_GET_CAPACITY | RUVEDOD_PARAM_GET_FILENAME | RUVEDOD_PARAM_GET_GRAIN;

TEST(CreateParamAccessorTest, ServesWhatEachTypeHas)
{
   char name[] = "/vm/disk.tvdk";
   RuveDodCreateParam sparse = {};
   sparse.createType = RUVEDOD_CREATE_SPARSE_SPLIT;
   sparse.fileName = name;
   sparse.u.sparse.capacity = 4096;
   sparse.u.sparse.grainSize = 128;
   // The bit 0x40 is no get flag and must be missing from the result. The stale 7 and 9 must give
   // way to 4096 and 128.
   RuveDodCreateParamGetSet got = Ask(&sparse, kGetAll | 0x40, 7, name, 9);
   EXPECT_EQ(kGetAll, got.flags);
   EXPECT_EQ(4096u, got.capacity);
   // Compares addresses, not text: the accessor hands out the block's own pointer, so the name
   // must live as long as the block is used.
   EXPECT_EQ(name, got.fileName);
   EXPECT_EQ(128u, got.grain);

   RuveDodCreateParam flat = sparse;
   flat.createType = RUVEDOD_CREATE_FLAT_SINGLE;
   flat.u.flat = {2048, 1};
   got = Ask(&flat, kGetAll, 7, name, 9);
   EXPECT_EQ(RUVEDOD_PARAM_GET_CAPACITY | RUVEDOD_PARAM_GET_FILENAME, got.flags);
   EXPECT_EQ(2048u, got.capacity);
   EXPECT_EQ(0u, got.grain); /* cleared, not served */

   RuveDodCreateParam device = sparse;
   device.createType = RUVEDOD_CREATE_DEVICE_WHOLE;
   // For a whole drive the block holds just a path, so neither capacity nor grain is served, yet
   // the call succeeds.
   got = Ask(&device, kGetAll);
   EXPECT_EQ(RUVEDOD_PARAM_GET_FILENAME, got.flags);

   DevCreatDevice deviceRecord = {};
   // 1 << 20 bytes are 2048 sectors of 512, the capacity expected below. The record's
   // logicalSectorSize stays 0, so the result does not depend on it.
   deviceRecord.sizeBytes = 1 << 20;
   DevCreatPartitionList partitions = {};
   partitions.device = &deviceRecord;
   RuveDodCreateParam partitioned = sparse;
   partitioned.createType = RUVEDOD_CREATE_DEVICE_PARTITIONS;
   partitioned.u.partitioned = {0, &partitions};
   got = Ask(&partitioned, kGetAll);
   EXPECT_EQ(RUVEDOD_PARAM_GET_CAPACITY | RUVEDOD_PARAM_GET_FILENAME, got.flags);
   EXPECT_EQ(2048u, got.capacity);
   // The size of a partitioned drive follows from the device and cannot be set. The refusal shows
   // only in the empty flags, as the call itself still returns success, so callers have to look at
   // both.
   got = Ask(&partitioned, RUVEDOD_PARAM_SET_CAPACITY, 5);
   EXPECT_EQ(0u, got.flags);

   RuveDodCreateParam native = sparse;
   native.createType = RUVEDOD_CREATE_NATIVE_DELTA;
   // The third value is cowGran, which the accessor serves as the grain.
   native.u.native = {8192, 3, 64, nullptr};
   got = Ask(&native, kGetAll);
   EXPECT_EQ(kGetAll, got.flags);
   EXPECT_EQ(64u, got.grain);

   RuveDodCreateParam plugin = sparse;
   plugin.createType = RUVEDOD_CREATE_TRANSPORT_PLUGIN;
   // A known type with nothing to serve gives success and no flags, unlike the unknown types
   // below, which give RUVEDOD_INVAL.
   EXPECT_EQ(0u, Ask(&plugin, kGetAll).flags);

   RuveDodCreateParam unknown = sparse;
   // Covers zero, numbers within and just past the range of types, and the largest value.
   for (uint32_t type : {0u, 5u, 18u, 28u, 29u, 0xFFFFFFFFu}) {
      unknown.createType = type;
      EXPECT_EQ(0u, Ask(&unknown, kGetAll, 0, nullptr, 0, RUVEDOD_INVAL).flags) << type;
   }
   RuveDodCreateParamGetSet request = {};
   EXPECT_EQ(RUVEDOD_INVAL, RuveDodCreateParamGetOrSet(nullptr, &request));
}

TEST(CreateParamAccessorTest, SetWinsOverGet)
{
   char name[] = "/vm/disk.tvdk";
   char other[] = "/vm/other.tvdk";
   RuveDodCreateParam param = {};
   param.createType = RUVEDOD_CREATE_NATIVE_FLAT;
   param.fileName = name;
   param.u.native = {100, 3, 1, nullptr};
   const uint32_t setAll =
      RUVEDOD_PARAM_SET_CAPACITY | RUVEDOD_PARAM_SET_FILENAME | RUVEDOD_PARAM_SET_GRAIN;
   // Each field is asked for with both its set and its get bit. Only the set bits come back.
   RuveDodCreateParamGetSet got = Ask(&param, setAll | kGetAll, 300, other, 16);
   EXPECT_EQ(setAll, got.flags);
   EXPECT_EQ(300u, param.u.native.capacity);
   // The caller's pointer is stored as it is, without a copy of the text.
   EXPECT_EQ(other, param.fileName);
   EXPECT_EQ(16u, param.u.native.cowGran);
   // The old capacity was 100; seeing it here would mean that the get had overwritten the request.
   EXPECT_EQ(300u, got.capacity);
}

TEST(CreateParamAccessorTest, CustomFormSumsItsExtents)
{
   char first[] = "/vm/disk-flat.tvdk";
   ExtentCreateParam extents[2] = {};
   extents[0].backingFile = first;
   // 100 + 28 gives the capacity of 128 sectors expected below.
   extents[0].length = 100;
   extents[1].length = 28;
   RuveDodCreateParam custom = {};
   custom.createType = RUVEDOD_CREATE_CUSTOM;
   custom.u.custom.numExtents = 2;
   custom.u.custom.extents = extents;
   RuveDodCreateParamGetSet got = Ask(&custom, kGetAll);
   EXPECT_EQ(RUVEDOD_PARAM_GET_CAPACITY | RUVEDOD_PARAM_GET_FILENAME, got.flags);
   EXPECT_EQ(128u, got.capacity);
   EXPECT_EQ(first, got.fileName); /* no descriptor file: the first extent names it */

   // numExtents is still 2, so the count promises extents that are not there. The call succeeds,
   // but it logs the problem, returns no flags and clears the stale values passed in.
   custom.u.custom.extents = nullptr;
   GzaTest::StartLogRecording();
   got = Ask(&custom, kGetAll, 1, first, 1);
   GzaTest::StopLogRecording();
   EXPECT_EQ(0u, got.flags);
   EXPECT_EQ(0u, got.capacity);
   EXPECT_EQ(nullptr, got.fileName);
   ASSERT_EQ(1u, GzaTest::LoggedLines().size());
   EXPECT_EQ("RUVEDOD-LIB_CREATE   : RuveDodCreateParamGetOrSet: Invalid extent descriptor\n",
             GzaTest::LoggedLines()[0]);
}

// The text of %p depends on the C library, so the expected lines are made with the project's own
// formatter instead of a fixed pattern. The text is copied before its buffer is freed.
std::string PointerText(const void *pointer)
{
   char *text = Str_AllocPrintfOrPanic(nullptr, "%p", pointer);
   std::string copy = text;
   Mem_Free(text);
   return copy;
}

TEST(CreateParamDumpTest, SingleFlatBlock)
{
   char name[] = "/vm/disk.tvdk";
   RuveDodCreateParam param = {};
   param.adapterType = RUVEDOD_ADAPTER_LSILOGIC;
   param.createType = RUVEDOD_CREATE_FLAT_SINGLE;
   param.fileName = name;
   // 2097152 sectors of 512 bytes are the 1 GB shown in the log line.
   param.u.flat = {2097152, 0};
   GzaTest::StartLogRecording();
   RuveDodDumpCreateParam(&param, 0);
   param.adapterType = RUVEDOD_ADAPTER_NONE;
   // The second dump takes a different path: 4 is printed as a bare number with no warning, while
   // the 0 of the first dump logs the switch and prints a name. RUVEDOD_ADAPTER_NONE is shown as
   // Invalid.
   param.u.flat.allocateType = 4;
   RuveDodDumpCreateParam(&param, 0);
   GzaTest::StopLogRecording();
   const std::vector<std::string> expected = {
      "RUVEDOD-LIB_CREATE   : Invalid allocation type: switching to zeroedthick.\n",
      "RUVEDOD-LIB_CREATE   : CREATE: \"/vm/disk.tvdk\" -- flatSingle capacity=2097152 (1 GB) "
      "adapter=lsilogic info=allocateType=KRAVO_SCRUBBED_PRE_ALLOCATE objType= policy='' "
      "spifSpecList=''\n",
      "RUVEDOD-LIB_CREATE   : CREATE: \"/vm/disk.tvdk\" -- flatSingle capacity=2097152 (1 GB) "
      "adapter=Invalid info=allocateType=4 objType= policy='' spifSpecList=''\n",
   };
   EXPECT_EQ(expected, GzaTest::LoggedLines());
   // The dump must not write to the block it describes.
   EXPECT_EQ(4u, param.u.flat.allocateType);
}

TEST(CreateParamDumpTest, CustomBlockDumpsEveryExtent)
{
   char descriptor[] = "/vm/disk.tvdk";
   char flatFile[] = "disk-flat.tvdk";
   char sparseFile[] = "disk-s001.tvdk";
   char kravoFile[] = "disk-rdm.tvdk";
   char device[] = "/dev/sdb";
   char ide[] = "ide";
   char policy[] = "gold";
   char spif[] = "spif-a";
   RuveDodLegacyMagic magic = {};
   magic.isRoot = 0;
   magic.driveType = ide;
   magic.virtualHWVersion = 3;
   magic.toolsVersion = 7;
   magic.generation = 2;
   magic.child.parentGeneration = 1;
   strcpy(magic.child.parentFileName, "parent.tvdk");
   magic.diskNum = 0;
   magic.numDisks = 1;
   magic.totalCapacity = 4096;
   magic.singleCOWDiskSize = 4096;

   // Fields left at zero matter too: the null hintFile of each extent is printed as (null).
   ExtentCreateParam extents[3] = {};
   extents[0].backingFile = flatFile;
   extents[0].perm = RUVEDOD_EXTENT_PERM_RW;
   extents[0].length = 2048;
   extents[0].create = 1;
   extents[0].type = 1;
   extents[0].backingFileOffset = 0;
   extents[0].allocate = RUVEDOD_ALLOC_ZERO_PRE;
   extents[1].backingFile = sparseFile;
   extents[1].perm = RUVEDOD_EXTENT_PERM_RDONLY;
   extents[1].length = 4096;
   extents[1].type = 0;
   extents[1].grainSize = 128;
   extents[1].embeddedDescSize = 0;
   // With this type and a legacyMagic record the dump adds the legacyMagic lines to the sparse
   // extent.
   extents[1].sparseLegacyType = RUVEDOD_SPARSE_LEGACY;
   extents[1].legacyMagic = &magic;
   extents[2].backingFile = kravoFile;
   // Not a known permission; the dump prints *INVALID* and goes on with the other fields.
   extents[2].perm = 7;
   extents[2].length = 10;
   extents[2].create = 1;
   // The extent type decides which fields are printed: 1 is FLAT with its offset, 0 is SPARSE with
   // grain and legacy fields, and 11 is KRAVO with cowGran and the device path.
   extents[2].type = 11;
   extents[2].allocate = RUVEDOD_ALLOC_ON_DEMAND;
   extents[2].cowGran = 1;
   extents[2].devicePath = device;

   ObjLibExtParams objParams = {};
   objParams.type = OBJLIB_TYPE_FILE;
   objParams.policy = policy;
   RuveDodCreateParam param = {};
   param.adapterType = RUVEDOD_ADAPTER_IDE;
   param.createType = RUVEDOD_CREATE_CUSTOM;
   param.fileName = descriptor;
   param.objExtParams = &objParams;
   param.spifSpecList = spif;
   param.u.custom.numExtents = 3;
   param.u.custom.extents = extents;

   GzaTest::StartLogRecording();
   RuveDodDumpCreateParam(&param, 0);
   GzaTest::StopLogRecording();
   const std::string dashes = "----------------------------------\n";
   // The capacity in the first line is the sum 2048 + 4096 + 10 = 6154 sectors, or 3150848 bytes,
   // shown as 3 MB. The extent lines that follow carry no log prefix.
   const std::vector<std::string> expected = {
      "RUVEDOD-LIB_CREATE   : CREATE: \"/vm/disk.tvdk\" -- custom capacity=6154 (3 MB) "
      "adapter=ide info=numExtents=3 objType=file policy='gold' spifSpecList='spif-a'\n",
      "RuveDodDumpExtentCreateParam: " + PointerText(&extents[0]) + "\n",
      dashes,
      "backingFile: disk-flat.tvdk\n",
      "perm: Read/Write\n",
      "hintFile: (null)\n",
      "length: 2048\n",
      "type: FLAT\n",
      "allocate: ZERO_PRE_ALLOCATE\n",
      "create: TRUE\n",
      "backingFileOffset: 0\n",
      "RuveDodDumpExtentCreateParam: " + PointerText(&extents[1]) + "\n",
      dashes,
      "backingFile: disk-s001.tvdk\n",
      "perm: Read Only\n",
      "hintFile: (null)\n",
      "length: 4096\n",
      "type: SPARSE\n",
      "grainSize: 128\n",
      "embeddedDescSize: 0\n",
      "sparseLegacyType: LEGACY\n",
      "dynamicAllocGT: FALSE\n",
      "legacyMagic.isRoot: FALSE\n",
      "legacyMagic.generation: 2\n",
      "legacyMagic.driveType: ide\n",
      "legacyMagic.virtualHWVersion: 3\n",
      "legacyMagic.toolsVersion: 7\n",
      "legacyMagic.diskNum: 0\n",
      "legacyMagic.numDisks: 1\n",
      "legacyMagic.parentGeneration: 1\n",
      "legacyMagic.parentFileName: parent.tvdk\n",
      "legacyMagic.totalCapacity: 4096\n",
      "legacyMagic.singleCOWDiskSize: 4096\n",
      "RuveDodDumpExtentCreateParam: " + PointerText(&extents[2]) + "\n",
      dashes,
      "backingFile: disk-rdm.tvdk\n",
      "perm: *INVALID*\n",
      "hintFile: (null)\n",
      "length: 10\n",
      "type: KRAVO\n",
      "create: TRUE\n",
      "allocateOnDemand: 1\n",
      "cowGran: 1\n",
      "devicePath: '/dev/sdb'\n",
   };
   // Comparing the whole vectors checks the order and the number of lines as well as their text.
   EXPECT_EQ(expected, GzaTest::LoggedLines());
}

TEST(CreateParamDumpTest, ChildLine)
{
   char name[] = "/vm/child.tvdk";
   RuveDodCreateParam param = {};
   param.createType = RUVEDOD_CREATE_STREAM_PACKED;
   param.fileName = name;
   param.u.sparse.grainSize = 128;
   GzaTest::StartLogRecording();
   // The nonzero second argument selects the child form, a single line with the grain size but
   // without capacity, adapter or object type.
   RuveDodDumpCreateParam(&param, 1);
   GzaTest::StopLogRecording();
   ASSERT_EQ(1u, GzaTest::LoggedLines().size());
   EXPECT_EQ("RUVEDOD-LIB_CREATE   : CREATE CHILD: \"/vm/child.tvdk\" -- streamPacked COMPRESSED "
             "grainSize=128 policy='' spifSpecList=''\n",
             GzaTest::LoggedLines()[0]);
}

} // namespace
