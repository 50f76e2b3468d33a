/*
 * The NAS offload fixture.
 */
#include "nasFixture.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/utilMem.h"

namespace RuveDodTest {

namespace {

// The clock is atomic, so that one thread may read it while another advances it. Neither SetUp nor
// TearDown resets it: time moved by one test stays moved for the next in the same process, so
// tests should rely on differences.
std::atomic<int64_t> gNow{1000000};
// MountOf is a plain function without access to the fixture, so SetUp leaves the scratch directory
// here for it.
std::string gRoot;

int64_t Now()
{
   return gNow.load();
}

int MountOf(const char *path, RuveDodNasMountInfo *out)
{
   const std::string p = path;
   for (const char *mount : {"a", "b"}) {
      const std::string dir = gRoot + "/" + mount;
      // The slash is part of the comparison: gRoot/a/x matches mount "a", but gRoot/ab/x and the
      // directory gRoot/a itself do not. A path outside both mounts returns -1 with out untouched.
      if (p.compare(0, dir.size() + 1, dir + "/") == 0) {
         out->fsType = Mem_StrdupOrPanic("nfs");
         out->version = 3;
         out->remoteIP = Mem_StrdupOrPanic(mount[0] == 'a' ? "10.1.0.1" : "10.1.0.2");
         out->remoteMountPoint = Mem_StrdupOrPanic("/export");
         out->localMountPoint = Mem_StrdupOrPanic(dir.c_str());
         return 0;
      }
   }
   return -1;
}

} // namespace

void NasTest::SetUp()
{
   // The base class comes first because it initialises the library that LoadTransport needs, and
   // gRoot is set before MountOf is installed.
   PluginTest::SetUp();
   gRoot = mDir.Path();
   mkdir((gRoot + "/a").c_str(), 0700);
   mkdir((gRoot + "/b").c_str(), 0700);
   /* Loaded here too, to reach its control block; the offload's own load finds it registered. */
   LoadTransport("nas");
   RuveDodNasPluginSetLocationForTest(PluginLibrary("nas").c_str());
   RuveDodNasPluginSetMountInfoForTest(MountOf);
   RuveDodNasPluginSetClockForTest(Now);
}

void NasTest::TearDown()
{
   // The offload is reset and its hooks are cleared before the base class unloads the plug-ins and
   // ends the library.
   RuveDodNasPluginResetForTest();
   RuveDodNasPluginSetLocationForTest(nullptr);
   RuveDodNasPluginSetMountInfoForTest(nullptr);
   RuveDodNasPluginSetClockForTest(nullptr);
   PluginTest::TearDown();
}

uint32_t NasTest::Lookup(const std::string &ip)
{
   RuveDodNasMountInfo mount = {};
   // These fields borrow the caller's string and a literal, hence the casts; mount must not be
   // freed as MountOf's results can be.
   mount.remoteIP = const_cast<char *>(ip.c_str());
   mount.localMountPoint = const_cast<char *>("/mnt/nas");
   NasPluginSession session;
   const uint32_t found = RuveDodNasPluginFindAndStartSession(&mount, &session);
   // Zero means a session was started, and it is ended here so that lookups leave none open; other
   // values go back to the test unchanged.
   if (found == 0) {
      EXPECT_EQ(RUVEDOD_PLUGIN_OK, RuveDodNasPluginEndSession(&session));
   }
   return found;
}

bool NasTest::Cached(const std::string &key)
{
   NasPluginMapping *e = NasPluginFindMapping(key.c_str(), false, false);
   NasPluginReleaseMapping(e);
   // After the release e is only compared with null and no longer dereferenced.
   return e != nullptr;
}

std::string NasTest::CachedPlugin(const std::string &key)
{
   NasPluginMapping *e = NasPluginFindMapping(key.c_str(), false, false);
   // The name is copied while the mapping is still held; a mapping without a descriptor is the
   // negative entry.
   std::string name = e == nullptr ? "" : e->descriptor != nullptr ? e->descriptor->name : "NULL";
   NasPluginReleaseMapping(e);
   return name;
}

uint32_t NasTest::StartSessions()
{
   return Control()->startSessions[0] + Control()->startSessions[1];
}

void NasTest::Advance(int64_t seconds)
{
   gNow += seconds;
}

std::string NasTest::Path(const char *mount, const char *name)
{
   return mDir.Path() + "/" + mount + "/" + name;
}

std::string NasTest::File(const char *mount, const char *name, const std::string &content)
{
   const std::string path = Path(mount, name);
   std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
   return path;
}

std::string NasTest::Read(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

} // namespace RuveDodTest
