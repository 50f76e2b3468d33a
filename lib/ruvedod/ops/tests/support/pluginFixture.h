/*
 * The test plug-in libraries and a fixture that loads them, reaches their control blocks and
 * opens plug-in disks backed by files of a scratch directory.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "misc/container/ddb.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/ops/tests/plugins/testPluginControl.h"
#include "tools/testsupport/scratch_dir.h"

namespace RuveDodTest {

/* The full path of a test plug-in library ("transport", "broken", "nas", ...). */
std::string PluginLibrary(const char *name);

class PluginTest : public ::testing::Test {
protected:
   /* Initialises the library with the plug-in log channels on; disk "disk1" has 2048 sectors. */
   void SetUp() override;
   /* Unregisters every plug-in and ends the library. */
   void TearDown() override;

   /* Loads a test library (default: the transport set) and keeps its control block. */
   void LoadTransport(const char *name = "transport");
   TestPluginControl *Control() { return mControl; }
   template <typename T>
   T Entry(const char *symbol)
   {
      return reinterpret_cast<T>(EntryAddress(symbol));
   }
   void SetEntry(uint32_t entry, bool on);

   /* A descriptor record of a plug-in disk, opened without an extent. */
   Descriptor *OpenDescriptor(const char *path);
   /* The transport set loaded and "test://disk1" (2048 sectors) opened without an extent. */
   Descriptor *LoadAndOpenDisk1();
   void CloseDescriptor(Descriptor *desc);
   static std::string Key(const DDB *ddb, const char *key);
   /* The six geometry keys, blank-separated. */
   static std::string GeometryKeys(const DDB *ddb);

   GzaTest::ScratchDir mDir{"ruvedod-plugin"};

private:
   void *EntryAddress(const char *symbol);
   TestPluginControl *mControl = nullptr;
   std::string mLoaded;
};

} // namespace RuveDodTest
