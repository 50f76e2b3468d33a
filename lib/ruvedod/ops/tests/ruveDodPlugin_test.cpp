/*
 * Disk plug-ins with the test plug-in libraries: loading and registration, the list and its
 * lookups, the functions handed to plug-ins, disks opened through a plug-in (their record,
 * database, geometry and name) and the plug-in extent's requests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/ddb.h"
#include "misc/win32/win32u.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/plugins/nasPlugin.h"
#include "ruveDod.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/plugins/ruveDodPlugin.h"
#include "support/pluginFixture.h"
#include "tools/testsupport/log_recorder.h"

namespace {

using RuveDodTest::PluginLibrary;
using RuveDodTest::PluginTest;

/* The names of a NULL-terminated key array, which is freed. */
std::vector<std::string> TakeNames(char **keys)
{
   // A null array gives an empty list. Each string is copied before it is freed, and the array
   // itself goes last because the loop still reads it.
   std::vector<std::string> names;
   for (char **k = keys; k != nullptr && *k != nullptr; k++) {
      names.push_back(*k);
      Mem_Free(*k);
   }
   Mem_Free(keys);
   return names;
}

// Asks the system whether the library is mapped into the process, independent of the plug-in list.
// This is how the tests tell an unloaded library from one that merely registered nothing.
bool Loaded(const char *name)
{
   return Win32U_GetModuleHandle(PluginLibrary(name).c_str()) != nullptr;
}

TEST_F(PluginTest, OnlySharedLibrariesAreLoaded)
{
   GzaTest::StartLogRecording();
   // The name decides before the file is touched, and the comparison minds the case: ".SO" is
   // refused as ".dll" is. The path further down has a proper ending and fails later, when the
   // library is opened, with another message.
   for (const char *path : {"/d/plugin.DLL", "/d/plugin.SO", "/d/plugin.dll", "/d/plugin"}) {
      EXPECT_EQ(RUVEDOD_INVAL, RuveDodLoadPluginLibrary(path)) << path;
   }
   EXPECT_EQ(RUVEDOD_INVAL, RuveDodLoadPluginLibrary("/nonexistent/libx.so"));
   GzaTest::StopLogRecording();
   const auto refused = GzaTest::LoggedLinesStartingWith("RUVEDOD-PLUGIN : Not loading");
   // Four lines and not five: the missing library passed the name check.
   ASSERT_EQ(4u, refused.size());
   EXPECT_EQ("RUVEDOD-PLUGIN : Not loading plugin /d/plugin.DLL: Not a shared library.\n",
             refused[0]);
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-PLUGIN : Could not load plugin /nonexistent/libx.so: Cannot open "
                    "library: ")
                    .size());
}

TEST_F(PluginTest, EachRefusedDescriptorGivesItsLineAndItsLibraryIsUnloaded)
{
   GzaTest::StartLogRecording();
   // Loading succeeds although none of the descriptors is accepted. Refusals are reported in the
   // log, and the library is unloaded because nothing registered from it.
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodLoadPluginLibrary(PluginLibrary("broken").c_str()));
   GzaTest::StopLogRecording();
   EXPECT_FALSE(Loaded("broken"));
   EXPECT_EQ(nullptr, RuveDodPluginListHead());
   const std::string lib = PluginLibrary("broken");
   // Seven descriptors give eleven lines. The version and name checks write one line each; a
   // descriptor that fails in registration itself writes the reason first and then the "Could not
   // register" line.
   const std::vector<std::string> expected = {
      "RUVEDOD-PLUGIN : Version mismatch: This version of ruvedod only supports plugins of "
      "version 1, but plugin \"v2\" in library \"" + lib + "\" is version 2.\n",
      "RUVEDOD-PLUGIN : Plugins for this version of RuveDod must be at least version 1.0, but "
      "plugin \"minor\" in library \"" + lib + "\" is version 1.-1.\n",
      "RUVEDOD-PLUGIN : A plugin in library \"" + lib + "\" does not specify a name; not "
      "registering the unnamed plugin.\n",
      "RUVEDOD-PLUGIN : PluginRegister: Transport Plugin must provide an IO function.\n",
      "RUVEDOD-PLUGIN : Could not register plugin \"noio\" from library \"" + lib + "\".\n",
      "RUVEDOD-PLUGIN : PluginRegister: Nas Plugin must provide an SupportStatus function.\n",
      "RUVEDOD-PLUGIN : Could not register plugin \"nosupport\" from library \"" + lib + "\".\n",
      "RUVEDOD-PLUGIN : Plugin badinit failed to initialize: The operation is not supported. "
      "Not loading plugin.\n",
      "RUVEDOD-PLUGIN : Could not register plugin \"badinit\" from library \"" + lib + "\".\n",
      "RUVEDOD-PLUGIN : Warning: Attempted to register plugin of unsupported type!\n",
      "RUVEDOD-PLUGIN : Could not register plugin \"odd\" from library \"" + lib + "\".\n",
   };
   // The whole list is compared, so an additional line or a changed order fails too.
   EXPECT_EQ(expected, GzaTest::LoggedLinesStartingWith("RUVEDOD-PLUGIN"));
}

TEST_F(PluginTest, ALibraryWithOneGoodDescriptorStaysAndOneWithoutEntryPointGoes)
{
   // One accepted descriptor is enough to keep the library loaded, since the list then points into
   // it.
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodLoadPluginLibrary(PluginLibrary("onegood").c_str()));
   EXPECT_TRUE(Loaded("onegood"));
   ASSERT_NE(nullptr, RuveDodPluginListHead());
   EXPECT_STREQ("good", RuveDodPluginListHead()->descriptor->name);
   EXPECT_EQ(nullptr, RuveDodPluginListHead()->next);

   GzaTest::StartLogRecording();
   // Unlike a library whose descriptors are refused, one without the entry point makes the load
   // itself fail with INVAL.
   EXPECT_EQ(RUVEDOD_INVAL, RuveDodLoadPluginLibrary(PluginLibrary("noentry").c_str()));
   GzaTest::StopLogRecording();
   EXPECT_FALSE(Loaded("noentry"));
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-PLUGIN : Could not find entry point for loadable module \"" +
                    PluginLibrary("noentry") + "\". Not registering plugins.\n")
                    .size());
}

TEST_F(PluginTest, NamesAreUniquePerTypeAndLookupsPreferTypeZero)
{
   LoadTransport();
   /* "dual" stands as type 2 and as type 0: the same name with another type is accepted. */
   int duals = 0;
   for (RuveDodPluginNode *n = RuveDodPluginListHead(); n != nullptr; n = n->next) {
      duals += strcmp(n->descriptor->name, "dual") == 0;
   }
   EXPECT_EQ(2, duals);

   GzaTest::StartLogRecording();
   // The clash is logged and the load still counts as a success. The library goes because its
   // descriptor was not taken.
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodLoadPluginLibrary(PluginLibrary("duplicate").c_str()));
   GzaTest::StopLogRecording();
   EXPECT_FALSE(Loaded("duplicate"));
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-PLUGIN : Plugin with name test is already registered.\n")
                    .size());

   // The part before "://" is looked up as the plug-in's name and the remainder is kept in rest:
   // "dual" and "x/y" here. With two plug-ins called "dual", the transport type wins.
   RuveDodPluginHandle *handle = RuveDodPluginFind("dual://x/y");
   ASSERT_NE(nullptr, handle);
   EXPECT_EQ(RUVEDOD_PLUGIN_TYPE_TRANSPORT, handle->node->descriptor->type);
   EXPECT_STREQ("x/y", handle->rest);
   EXPECT_EQ(1u, handle->node->refCount);
   // The handle holds the node's one reference, so it has to be released even in a test that just
   // looks at it.
   RuveDodPluginRelease(handle);
   // Names are compared with their case, and the separator must be complete: "dual:/x" is no
   // plug-in path. An unknown name, an empty path and an empty name find nothing either.
   for (const char *path : {"DUAL://x", "Test://x", "dual:/x", "nothere://x", "", "://x"}) {
      EXPECT_EQ(nullptr, RuveDodPluginFind(path)) << path;
   }
}

TEST_F(PluginTest, IteratorsWalkOneTypeAndHoldOneReference)
{
   LoadTransport();
   RuveDodPluginIter iter;
   std::vector<std::string> names;
   // Stepping on moves the reference from one node to the next, so the count is 1 at each stop.
   // Walking to the end leaves nothing for the caller to release.
   for (RuveDodPluginNode *n = RuveDodPluginIterFirst(&iter, RUVEDOD_PLUGIN_TYPE_TRANSPORT);
        n != nullptr; n = RuveDodPluginIterNext(&iter)) {
      names.push_back(n->descriptor->name);
      EXPECT_EQ(1u, n->refCount);
   }
   EXPECT_EQ((std::vector<std::string>{"test", "dual"}), names);
   EXPECT_EQ(nullptr, RuveDodPluginIterFirst(&iter, RUVEDOD_PLUGIN_TYPE_NAS));

   RuveDodPluginNode *first = RuveDodPluginIterFirst(&iter, RUVEDOD_PLUGIN_TYPE_TRANSPORT_2);
   ASSERT_NE(nullptr, first);
   // With false the iteration ends but the reference on the current node stays and passes to the
   // caller, who must release the node separately. The count then goes from 1 to 0.
   RuveDodPluginIterRelease(&iter, false);
   EXPECT_EQ(1u, first->refCount); /* kept by the caller */
   RuveDodPluginNodeRelease(first);
   EXPECT_EQ(0u, first->refCount);
}

TEST_F(PluginTest, PluginLogLinesAreCutToTheBuffer)
{
   LoadTransport();
   auto log = Entry<void (*)(int, const char *, ...)>("TestPluginLog");
   const std::string longText(2000, 'x');
   GzaTest::StartLogRecording();
   log(0, "%s", longText.c_str());
   log(1, "warned %d", 7);
   GzaTest::StopLogRecording();
   ASSERT_EQ(2u, GzaTest::LoggedLines().size());
   // 1023 characters remain of 2000, which with the terminator fill a buffer of 1024. The cut line
   // is still logged, and the next one is not affected by it.
   EXPECT_EQ(std::string(1023, 'x'), GzaTest::LoggedLines()[0]);
   EXPECT_EQ("warned 7", GzaTest::LoggedLines()[1]);
}

TEST_F(PluginTest, PluginPanicStopsTheProcess)
{
   // In this style the child process starts the test program anew and runs this test up to the
   // death statement, so the library is loaded in the child as well.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   LoadTransport();
   auto log = Entry<void (*)(int, const char *, ...)>("TestPluginLog");
   // Level 2 ends the process, where levels 0 and 1 in the test above just write a line. The
   // pattern checks that the formatted text, with its number, reaches the error output.
   EXPECT_DEATH(log(2, "plug-in gave up %d", 3), "plug-in gave up 3");
}

TEST_F(PluginTest, ClaimedPathsAreShownThroughThePlugin)
{
   LoadTransport();
   // The claim rests on a registered name in front of "://". An unknown name and a plain file path
   // are both turned down.
   EXPECT_TRUE(RuveDodNasPluginClaims("test://disk1"));
   EXPECT_FALSE(RuveDodNasPluginClaims("nothere://x"));
   EXPECT_FALSE(RuveDodNasPluginClaims("/d/x.tvdk"));

   char *name = RuveDodSafeDisplayName("test://disk1");
   EXPECT_STREQ("test://shown-disk1", name);
   Mem_Free(name);
   Control()->displayNameFirst = RUVEDOD_PLUGIN_NOTSUPPORTED;
   name = RuveDodSafeDisplayName("test://disk1");
   EXPECT_STREQ("test://???", name);
   Mem_Free(name);
   SetEntry(3, false);
   name = RuveDodSafeDisplayName("test://disk1");
   EXPECT_STREQ("test://disk1", name);
   Mem_Free(name);

   char *parent = nullptr;
   // The plug-in path counts as full although it does not begin with a slash, so it is not joined
   // to the child's directory "/d".
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_GetParentFullPath("/d/child.tvdk", "test://base", &parent));
   EXPECT_STREQ("test://base", parent);
   Mem_Free(parent);
}

TEST_F(PluginTest, ADiskOpensThroughThePluginWithItsRecordAndMode)
{
   LoadTransport();
   Control()->record.capacity = 2048;
   Control()->record.contentID = 0x1234abcd;
   Control()->record.virtualHWVersion = 11;
   // The modes add up from bits. LOCK alone gives 2, and PARENT takes it away again. RDONLY brings
   // 4 and DIRECT 1, so the third row is 4 + 2 + 1 = 7 and the last one, with PARENT, is 4.
   const struct {
      uint32_t flags;
      uint32_t mode;
   } cases[] = {
      {RUVEDOD_OPEN_LOCK, 2},
      {RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_PARENT, 0},
      {RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_DIRECT, 7},
      {RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_PARENT, 4},
   };
   for (const auto &c : cases) {
      DiskHandle disk = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open("test://disk1", c.flags, nullptr, &disk)) << c.flags;
      EXPECT_EQ(c.mode, Control()->lastMode) << c.flags;
      RuveDodInfo *info = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_GetInfo(disk, &info));
      EXPECT_EQ(2048u, info->capacity);
      EXPECT_EQ(static_cast<uint32_t>(RUVEDOD_CREATE_TRANSPORT_PLUGIN), info->createType);
      RuveDod_FreeInfo(info);
      char *value = nullptr;
      // The record holds the version as a number; the database hands it out as text.
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBGet(disk, "virtualHWVersion", &value));
      EXPECT_STREQ("11", value);
      Mem_Free(value);
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(disk));
   }
   // The same disk one level lower: the content id comes from the record, and a single extent
   // spans the full capacity.
   Descriptor *desc = OpenDescriptor("test://disk1");
   EXPECT_EQ(0x1234abcdu, desc->CID);
   EXPECT_EQ(0xFFFFFFFFu, desc->parentCID);
   ASSERT_EQ(1, desc->numExtents);
   EXPECT_EQ(2048u, desc->extents[0].length);
   CloseDescriptor(desc);

   Control()->openResult = RUVEDOD_PLUGIN_NOTSUPPORTED;
   DiskHandle disk = nullptr;
   // The plug-in's own code is passed on wrapped, not replaced by a general open error.
   EXPECT_EQ(RuveDod_MakeErrorFromPlugin(6), RuveDod_Open("test://disk1", RUVEDOD_OPEN_LOCK,
                                                          nullptr, &disk));
}

TEST_F(PluginTest, TheHandleDatabaseReachesThePluginForItsOwnKeys)
{
   LoadTransport();
   Control()->record.capacity = 2048;
   DiskHandle disk = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open("test://disk1", RUVEDOD_OPEN_LOCK, nullptr, &disk));
   char *value = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBGet(disk, "owner", &value)); /* the plug-in's key */
   EXPECT_STREQ("disk1", value);
   Mem_Free(value);
   // A key that does not belong to the record goes to the plug-in's key store as it is, which the
   // last set key and value show.
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_DBSet(disk, "color", "green"));
   EXPECT_STREQ("color", Control()->lastSetKey);
   EXPECT_STREQ("green", Control()->lastSetValue);
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_DBSet(disk, "adapterType", "ide"));
   EXPECT_EQ(1u, Control()->lastAdapter); /* a record key: the geometry goes to the plug-in */
   // The listing joins the record's keys with the plug-in's. The check uses a search because it
   // does not depend on their order.
   const std::vector<std::string> names = TakeNames(RuveDod_DBEnum(disk));
   EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "adapterType"));
   EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "color"));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(disk));
}

TEST_F(PluginTest, GeometryAndAdapterComeFromTheRecordOrItsDefaults)
{
   LoadTransport();
   // A geometry with a zero in it is not used. In the second row it is worked out from the
   // capacity: 2048 sectors / (8 * 64) = 4 cylinders. A BIOS geometry with a zero takes over the
   // disk's, as the third row shows with 10 2 3. Complete values are kept even if they do not
   // match the capacity.
   const struct {
      uint32_t adapter;
      RuveDodPluginGeometry geometry;
      RuveDodPluginGeometry bios;
      const char *adapterText;
      const char *expected; /* the six geometry keys */
      bool warned;
   } cases[] = {
      {1, {100, 16, 63}, {50, 32, 63}, "ide", "100 16 63 50 32 63", false},
      {3, {100, 0, 63}, {0, 0, 0}, "lsilogic", "4 8 64 4 8 64", false},
      {7, {10, 2, 3}, {0, 1, 1}, "buslogic", "10 2 3 10 2 3", true},
      {256, {10, 2, 3}, {4, 5, 6}, "buslogic", "10 2 3 4 5 6", false},
   };
   for (const auto &c : cases) {
      // Cleared for each row, as otherwise fields set by the row before would remain.
      Control()->record = {};
      Control()->record.capacity = 2048;
      Control()->record.adapter = c.adapter;
      Control()->record.geometry = c.geometry;
      Control()->record.biosGeometry = c.bios;
      GzaTest::StartLogRecording();
      Descriptor *desc = OpenDescriptor("test://disk1");
      GzaTest::StopLogRecording();
      EXPECT_EQ(c.adapterText, Key(desc->ddb, "adapterType")) << c.adapter;
      EXPECT_EQ(c.expected, GeometryKeys(desc->ddb)) << c.adapter;
      // Adapters 7 and 256 both end as buslogic, but just 7 is unknown and warned about; 256 is a
      // known value for it.
      EXPECT_EQ(c.warned ? 1u : 0u,
                GzaTest::LoggedLinesStartingWith(
                   "RUVEDOD-PLUGIN : Warning: Adapter type " + std::to_string(c.adapter) +
                   " is unknown, defaulting to YOXRUVEDOD_ADAPTER_BUSLOGIC.\n")
                   .size());
      CloseDescriptor(desc);
   }
}

TEST_F(PluginTest, SetGeometryHandsTheDatabaseToThePluginAndWritesItBack)
{
   Descriptor *desc = LoadAndOpenDisk1();
   auto *handle = static_cast<RuveDodPluginHandle *>(desc->plugin);
   // Changes are made in the descriptor's database first. The call then reads them from there,
   // turns the adapter name into its number (3 for lsilogic) and passes both to the plug-in.
   DDB_Set(desc->ddb, "adapterType", "lsilogic");
   DDB_Set(desc->ddb, "geometry.cylinders", "300");
   DDB_Set(desc->ddb, "geometry.heads", "255");
   DDB_Set(desc->ddb, "geometry.sectors", "63");
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodPluginSetGeometry(handle, desc->ddb));
   EXPECT_EQ(3u, Control()->lastAdapter);
   EXPECT_EQ(300u, Control()->lastGeometry.cylinders);
   /* The BIOS keys held 4 8 64 from the open and stay. */
   EXPECT_EQ("300 255 63 4 8 64", GeometryKeys(desc->ddb));

   // On failure the error is returned and the database is filled again from the record, so the
   // rejected 77 cylinders are replaced by the 300 accepted before.
   Control()->setGeometryResult = 9;
   DDB_Set(desc->ddb, "geometry.cylinders", "77");
   EXPECT_EQ(RuveDod_MakeErrorFromPlugin(9), RuveDodPluginSetGeometry(handle, desc->ddb));
   EXPECT_EQ("300 255 63 4 8 64", GeometryKeys(desc->ddb)); /* the record's, unchanged */
   CloseDescriptor(desc);
}

TEST_F(PluginTest, DatabaseRequestsFollowTheTwoCallExchange)
{
   Descriptor *desc = LoadAndOpenDisk1();
   auto *handle = static_cast<RuveDodPluginHandle *>(desc->plugin);

   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDodPluginSetValue(handle, "color", "blue"));
   EXPECT_EQ((std::vector<std::string>{"color", "owner"}),
             TakeNames(RuveDodPluginListKeys(handle)));
   // Here the first of the two calls answers OK, which is not the answer that leads on to the
   // second. The result is no list at all rather than an empty one.
   Control()->listKeysFirst = RUVEDOD_PLUGIN_OK;
   EXPECT_EQ(nullptr, RuveDodPluginListKeys(handle));

   char *value = nullptr;
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodPluginGetValue(handle, "color", &value));
   EXPECT_STREQ("blue", value);
   Mem_Free(value);
   // A missing key is a success with a null value, and the same holds when the plug-in reports
   // KEY_NOT_FOUND. Other codes come back as errors, so callers need to check both the result and
   // the pointer.
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodPluginGetValue(handle, "absent", &value));
   EXPECT_EQ(nullptr, value);
   Control()->getValueFirst = RUVEDOD_PLUGIN_KEY_NOT_FOUND;
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodPluginGetValue(handle, "color", &value));
   EXPECT_EQ(nullptr, value);
   Control()->getValueFirst = 9;
   EXPECT_EQ(RuveDod_MakeErrorFromPlugin(9), RuveDodPluginGetValue(handle, "color", &value));
   EXPECT_EQ(nullptr, value);

   // Without the two functions, reading and writing part ways: a read finds nothing and succeeds,
   // while a write is refused, since reporting success would lose the value.
   SetEntry(6, false);
   SetEntry(7, false);
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodPluginGetValue(handle, "color", &value));
   EXPECT_EQ(nullptr, value);
   const RuveDodError refused = RuveDodPluginSetValue(handle, "color", "red");
   EXPECT_EQ(static_cast<uint32_t>(RUVEDOD_PLUGIN), RuveDod_ErrorCode(refused));
   EXPECT_EQ(RuveDod_MakeErrorFromPlugin(6), refused);
   CloseDescriptor(desc);
}

/* A disk of the transport plug-in and its extent, opened as the descriptor reader opens it. */
class PluginExtentTest : public PluginTest {
protected:
   void SetUp() override
   {
      PluginTest::SetUp();
      LoadTransport();
      // The record is read at the open, so a test that needs another capacity has to set it before
      // calling Open().
      Control()->record.capacity = 2048;
   }
   void TearDown() override
   {
      // The extent is closed before its descriptor is freed, and the base fixture goes last, in
      // reverse order of the setup. A test that does not call Open() has no extent, hence the
      // check.
      if (mExtent != nullptr) {
         EXPECT_EQ(RUVEDOD_SUCCESS, mExtent->ops->Close(mExtent));
      }
      DescriptorFree(mDesc);
      PluginTest::TearDown();
   }
   // A failed ASSERT leaves this function but not the test that called it; the extent is then
   // still null.
   void Open()
   {
      mDesc = DescriptorAlloc("test://disk1");
      ASSERT_TRUE(RuveDodPluginClaims(mDesc));
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDodPluginOpen(mDesc, RUVEDOD_OPEN_LOCK, &mExtent));
   }
   /* Runs one request of the given entries; returns DoRWv's answer, the completion's error in
    * *error. */
   RuveDodError Run(uint8_t read, uint64_t start, std::vector<struct iovec> entries,
                    RuveDodError *error)
   {
      IOVector v = {};
      v.startSector = start;
      v.read = read;
      v.entries = entries.data();
      v.numEntries = static_cast<uint32_t>(entries.size());
      for (const auto &e : entries) {
         v.numBytes += e.iov_len;
      }
      // Rounds down, so entries that do not add up to whole sectors leave numSectors and numBytes
      // in disagreement: 1512 bytes become 2 sectors.
      v.numSectors = v.numBytes / 512;
      RuveDodIOCompletion completion = {};
      completion.bytesRemaining = v.numBytes;
      // The completion is a local without a callback, and its error is read right after this call.
      // That works as long as the plug-in finishes the request before returning, so Run() does not
      // suit queued requests.
      RuveDodError answer = mExtent->ops->DoRWv(mExtent, nullptr, &v, &completion, 0);
      *error = completion.error;
      return answer;
   }
   // Reads the backing file directly, so the comparison does not depend on the extent under test.
   std::vector<uint8_t> FileBytes(size_t offset, size_t length)
   {
      std::ifstream in(mDir.File("disk1"), std::ios::binary);
      in.seekg(static_cast<std::streamoff>(offset));
      std::vector<uint8_t> bytes(length);
      in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(length));
      return bytes;
   }

   Descriptor *mDesc = nullptr;
   Extent *mExtent = nullptr;
};

TEST_F(PluginExtentTest, AReadOfTwoEntriesIsOneCallScatteredInOrder)
{
   {
      std::fstream file(mDir.File("disk1"), std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(16 * 512);
      for (int i = 0; i < 4096; i++) {
         file.put(static_cast<char>(i / 7));
      }
   }
   Open();
   std::vector<uint8_t> a(2048, 0xEE), b(2048, 0xEE);
   RuveDodError error = 0;
   EXPECT_EQ(RUVEDOD_ASYNC, Run(1, 16, {{a.data(), a.size()}, {b.data(), b.size()}}, &error));
   EXPECT_EQ(RUVEDOD_SUCCESS, error);
   // Two entries, one call: the extent gathers the request into one buffer of 4096 bytes, 8
   // sectors, and deals the data out to the entries afterwards.
   EXPECT_EQ(1u, Control()->ioCalls.load());
   EXPECT_EQ(16u, Control()->lastStart);
   EXPECT_EQ(8u, Control()->lastSectors);
   const std::vector<uint8_t> expected = FileBytes(16 * 512, 4096);
   EXPECT_EQ(std::vector<uint8_t>(expected.begin(), expected.begin() + 2048), a);
   EXPECT_EQ(std::vector<uint8_t>(expected.begin() + 2048, expected.end()), b);
}

TEST_F(PluginExtentTest, AWriteOfTwoEntriesReachesThePluginAsOneBuffer)
{
   Open();
   std::vector<uint8_t> a(512, 0x11), b(1024, 0x22);
   RuveDodError error = 0;
   EXPECT_EQ(RUVEDOD_ASYNC, Run(0, 4, {{a.data(), a.size()}, {b.data(), b.size()}}, &error));
   EXPECT_EQ(RUVEDOD_SUCCESS, error);
   EXPECT_EQ(1u, Control()->ioCalls.load());
   // Sector 4 begins at byte 2048, and 512 + 1024 bytes follow as 3 sectors.
   const std::vector<uint8_t> written = FileBytes(4 * 512, 1536);
   EXPECT_EQ(a, std::vector<uint8_t>(written.begin(), written.begin() + 512));
   EXPECT_EQ(b, std::vector<uint8_t>(written.begin() + 512, written.end()));
}

TEST_F(PluginExtentTest, RefusedAndFailedRequests)
{
   Open();
   std::vector<uint8_t> a(1000), b(512);
   RuveDodError error = 0;
   // The second entry of 1000 bytes is no multiple of 512, so the whole request is refused before
   // the plug-in is called, including its well-formed first entry.
   EXPECT_EQ(RuveDod_MakeErrorFromPlugin(16000),
             Run(1, 0, {{b.data(), b.size()}, {a.data(), a.size()}}, &error));
   EXPECT_EQ(0u, Control()->ioCalls.load());
   // A request without entries is finished at once. It answers SUCCESS and not ASYNC, so there is
   // no completion to wait for.
   EXPECT_EQ(RUVEDOD_SUCCESS, Run(1, 0, {}, &error));
   /* Past the file's end the plug-in fails: the completion carries its error. */
   EXPECT_EQ(RUVEDOD_ASYNC, Run(1, 4096, {{b.data(), b.size()}}, &error));
   EXPECT_EQ(RuveDod_MakeErrorFromPlugin(9), error);
}

TEST_F(PluginExtentTest, InformationWaitAndSpaceUsed)
{
   // Replaces the fixture's 2048 before the open. In bytes it is 2097152 * 512 = 1073741824, the
   // space reported as used below.
   Control()->record.capacity = 2097152;
   Open();
   ExtentSpaceUsed *used = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, mExtent->ops->GetSpaceUsed(mExtent, &used));
   EXPECT_EQ(1073741824u, used->bytesUsed);
   EXPECT_STREQ("disk1", used->fileName);
   // The name is a separate allocation and has to be freed before the structure that points to it.
   Mem_Free(used->fileName);
   Mem_Free(used);
   ExtentInfo *info = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, mExtent->ops->GetInfo(mExtent, &info));
   EXPECT_EQ(2097152u, info->numSectors);
   EXPECT_EQ(static_cast<uint32_t>(EXTENT_TYPE_PLUGIN), info->extentType);
   EXPECT_STREQ("disk1", info->fileName);
   ExtentFreeInfo(info);
   EXPECT_EQ(static_cast<uint32_t>(RUVEDOD_CREATE_TRANSPORT_PLUGIN), mExtent->params.extentType);
   EXPECT_EQ(2097152u, mExtent->params.numSectors);

   EXPECT_EQ(0, mExtent->ops->WaitForIO(mExtent)); /* nothing queued */
   // A plug-in without a wait function gives the same 0 as one with nothing queued.
   SetEntry(4, false);
   EXPECT_EQ(0, mExtent->ops->WaitForIO(mExtent));
}

// Goes through the public calls instead of the fixture's extent, so mExtent and mDesc stay null
// here. Writing, reading back and looking at the file show that both directions use the same
// place: sector 100 is byte 51200.
TEST_F(PluginExtentTest, DisksReadAndWriteThroughTheHandle)
{
   DiskHandle disk = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open("test://disk1", RUVEDOD_OPEN_LOCK, nullptr, &disk));
   std::vector<uint8_t> out(4096, 0x5A), in(4096);
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Write(disk, 100, 8, out.data(), nullptr, nullptr));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(disk, 100, 8, in.data(), nullptr, nullptr));
   EXPECT_EQ(out, in);
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(disk));
   EXPECT_EQ(out, FileBytes(100 * 512, 4096));
}

} // namespace
