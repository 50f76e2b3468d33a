/*
 * Datastore paths, file paths, delta disk names and host-name resolution.
 */
#include <gtest/gtest.h>

#include "kltSdkClient/diskPaths.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/util/clientUtil.h"

namespace {

using namespace KltSdkClient::Util;

// The rows fix how the path is cut after "]": at most one blank is dropped, so two blanks leave "
// vm/vm.wyv". Without a leading "[" the whole text is the relative part, while an unclosed "["
// fails.
TEST(ClientUtilPaths, SplitDatastorePath)
{
   struct Case {
      std::string path;
      bool ok;
      std::string ds;
      std::string rel;
   } cases[] = {
      {"[ds1] vm/vm.wyv", true, "ds1", "vm/vm.wyv"},
      {"[ds1]vm/vm.wyv", true, "ds1", "vm/vm.wyv"},
      {"[ds1]  vm/vm.wyv", true, "ds1", " vm/vm.wyv"},
      {"[ds1]", true, "ds1", ""},
      {"[ds1 vm/vm.wyv", false, "", ""},
      {"vm/vm.wyv", true, "", "vm/vm.wyv"},
      {"", true, "", ""},
   };
   for (const Case &c : cases) {
      // Starting from "x" proves that both outputs are overwritten even when the split fails.
      std::string ds = "x", rel = "x";
      EXPECT_EQ(SplitDatastorePath(c.path, ds, rel), c.ok) << c.path;
      EXPECT_EQ(ds, c.ds) << c.path;
      EXPECT_EQ(rel, c.rel) << c.path;
   }
}

// A path ending in "/" has no file name: it fails and hands the whole path back as the directory.
TEST(ClientUtilPaths, SplitFilePath)
{
   struct Case {
      std::string path;
      bool ok;
      std::string dir;
      std::string file;
   } cases[] = {
      {"a/b/c.tvdk", true, "a/b", "c.tvdk"},
      {"/c.tvdk", true, "", "c.tvdk"},
      {"a/b/", false, "a/b/", ""},
      {"c.tvdk", true, "", "c.tvdk"},
   };
   for (const Case &c : cases) {
      std::string dir = "x", file = "x";
      EXPECT_EQ(SplitFilePath(c.path, dir, file), c.ok) << c.path;
      EXPECT_EQ(dir, c.dir) << c.path;
      EXPECT_EQ(file, c.file) << c.path;
   }
}

TEST(ClientUtilPaths, BaseDiskFileName)
{
   // Just the first two names lose a suffix: a dash and six decimal digits before a lower-case
   // ".tvdk", with a non-empty name in front.
   EXPECT_EQ(GetBaseDiskFileName("web01-000012.tvdk"), "web01.tvdk");
   EXPECT_EQ(GetBaseDiskFileName("a-000001.tvdk"), "a.tvdk");
   EXPECT_EQ(GetBaseDiskFileName("web01-00a012.tvdk"), "web01-00a012.tvdk");
   EXPECT_EQ(GetBaseDiskFileName("web01-000012.TVDK"), "web01-000012.TVDK");
   EXPECT_EQ(GetBaseDiskFileName("-000012.tvdk"), "-000012.tvdk");
   EXPECT_EQ(GetBaseDiskFileName("web01.tvdk"), "web01.tvdk");
}

TEST(ClientUtilAddress, ResolvesDottedAddressesAndReportsUnknownNames)
{
   // Numeric addresses need no name server, so these two checks do not depend on the network.
   EXPECT_EQ(ResolveHostAddress("127.0.0.1"), "127.0.0.1");
   EXPECT_EQ(ResolveHostAddress("10.200.3.4"), "10.200.3.4");
   try {
      ResolveHostAddress("no-such-host.invalid");
      ADD_FAILURE() << "resolved";
   } catch (const KltSdkClient::KltSdkException &e) {
      EXPECT_EQ(e.GetMessage(), "Could not resolve IP address for no-such-host.invalid");
   }
   // The explicit length keeps the zero byte inside the string; cut at that byte, the name would
   // be looked up as "a".
   EXPECT_THROW(ResolveHostAddress(std::string("a\0b", 3)), KltSdkClient::KltSdkException);
}

} // namespace
