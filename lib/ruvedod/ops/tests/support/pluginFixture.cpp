/*
 * The plug-in test fixture.
 */
#include "pluginFixture.h"

#include <unistd.h>

#include <fstream>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/win32/win32u.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruveDod.h"
#include "ruvedod/plugins/ruveDodPlugin.h"

namespace RuveDodTest {

// The path leads into the build tree, so "nas" gives a file named libnas.so there.
std::string PluginLibrary(const char *name)
{
   return std::string(GZA_BINARY_DIR) + "/lib/ruvedod/ops/tests/plugins/lib" + name + ".so";
}

void PluginTest::SetUp()
{
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
   // TearDown switches off the same range, so a change to one loop has to be made in both.
   for (int channel = 1544; channel <= 1557; channel++) {
      Log_SetChannel(channel, true);
   }
   // The stream is closed at the end of the statement, before truncate extends the empty file to
   // 2048 * 512 = 1048576 zero bytes.
   std::ofstream(mDir.File("disk1"), std::ios::binary | std::ios::trunc);
   ASSERT_EQ(0, truncate(mDir.File("disk1").c_str(), 2048 * 512));
}

void PluginTest::TearDown()
{
   // Plug-ins are unloaded while the library is still initialised.
   RuveDodPluginUnloadAll();
   RuveDod_Exit();
   for (int channel = 1544; channel <= 1557; channel++) {
      Log_SetChannel(channel, false);
   }
}

void PluginTest::LoadTransport(const char *name)
{
   // EntryAddress looks symbols up in mLoaded, so it is set before the first lookup. A second load
   // replaces both mLoaded and mControl, and Control and Entry then reach the library loaded last.
   mLoaded = PluginLibrary(name);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDodLoadPluginLibrary(mLoaded.c_str()));
   // The exported symbol is a pointer variable: the lookup yields the variable's address, and one
   // dereference gives the control block.
   mControl = *static_cast<TestPluginControl **>(EntryAddress("TestPluginControlBlock"));
   ASSERT_NE(nullptr, mControl);
   snprintf(mControl->directory, sizeof mControl->directory, "%s", mDir.Path().c_str());
}

void *PluginTest::EntryAddress(const char *symbol)
{
   void *address =
      Win32U_GetProcAddress(Win32U_GetModuleHandle(mLoaded.c_str()), symbol);
   EXPECT_NE(nullptr, address) << symbol;
   return address;
}

void PluginTest::SetEntry(uint32_t entry, bool on)
{
   Entry<TestPluginSetEntryFn>("TestPluginSetEntry")(entry, on);
}

Descriptor *PluginTest::OpenDescriptor(const char *path)
{
   Descriptor *desc = DescriptorAlloc(path);
   // Failed expectations do not stop the function, so the caller gets the descriptor either way
   // and hands it to CloseDescriptor.
   EXPECT_TRUE(RuveDodPluginClaims(desc));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodPluginOpen(desc, RUVEDOD_OPEN_LOCK, nullptr));
   return desc;
}

Descriptor *PluginTest::LoadAndOpenDisk1()
{
   LoadTransport();
   // The capacity needs the control block from LoadTransport and is set before the open; 2048
   // matches the sectors SetUp gave disk1.
   mControl->record.capacity = 2048;
   return OpenDescriptor("test://disk1");
}

void PluginTest::CloseDescriptor(Descriptor *desc)
{
   DescriptorFree(desc);
}

std::string PluginTest::Key(const DDB *ddb, const char *key)
{
   char *value = DDB_Get(ddb, key);
   std::string text = value != nullptr ? value : "(none)";
   Mem_Free(value);
   return text;
}

std::string PluginTest::GeometryKeys(const DDB *ddb)
{
   std::string text;
   for (const char *key : {"geometry.cylinders", "geometry.heads", "geometry.sectors",
                           "geometry.biosCylinders", "geometry.biosHeads",
                           "geometry.biosSectors"}) {
      if (!text.empty()) {
         text += ' ';
      }
      // A missing key adds "(none)", so the text has six parts in the order of the list.
      text += Key(ddb, key);
   }
   return text;
}

} // namespace RuveDodTest
