/*
 * Checks where the application data folders are placed and which of them are created on the way.
 * The AppDataTest fixture points the machine-wide folder, the per-user folder and the registry
 * root into a temporary directory through environment variables, so its tests never touch the real
 * ones. The tests compare the returned paths and then look on disk for the directories. The
 * returned paths belong to the caller and pass through Take, which frees them.
 */
#include "misc/host/hostinfoAppData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include "base/utilMem.h"
#include "misc/host/productState.h"
#include "misc/host/win32uRegistry.h"
#include "tools/testsupport/server_process.h"

namespace {

// Copies the text and releases the original, so an expectation can compare a path without leaking
// it. NULL becomes "(null)", which shows as a mismatch instead of a crash.
std::string
Take(char *s)
{
   std::string out = s != nullptr ? s : "(null)";
   Mem_Free(s);
   return out;
}

bool
IsDir(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* Machine-wide and per-user folders and the registry, inside a temporary directory. */
class AppDataTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      common = dir.File("common");
      // Only the name is set: the folder stays missing, so the per-user test also covers its
      // creation.
      config = dir.File("config");
      mkdir(common.c_str(), 0755);
      mkdir(dir.File("registry").c_str(), 0755);
      setenv("GZA_COMMON_APPDATA", common.c_str(), 1);
      setenv("XDG_CONFIG_HOME", config.c_str(), 1);
      setenv("GZA_REGISTRY_ROOT", dir.File("registry").c_str(), 1);
   }
   void TearDown() override
   {
      unsetenv("GZA_COMMON_APPDATA");
      unsetenv("XDG_CONFIG_HOME");
      unsetenv("GZA_REGISTRY_ROOT");
   }

   // A failed ASSERT leaves only this helper: the test is marked as failed but goes on. The size
   // passed for the value counts the terminating zero byte.
   void SetAppDataPath(const std::string &value)
   {
      HKEY key;
      ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, Product_GetRegistryKey(), 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr),
                0u);
      ASSERT_EQ(Win32U_RegSetValueEx(key, "AppDataPath", 0, REG_SZ, value.c_str(),
                                     static_cast<uint32_t>(value.size() + 1)),
                0u);
      Win32U_RegCloseKey(key);
   }

   GzaTest::TempDir dir;
   std::string common, config;
};

TEST(Product, NamesAndRegistryKey)
{
   EXPECT_STREQ(Product_GetName(), "Tarnex Palvorn");
   EXPECT_STREQ(Product_GetShortName(), "Tarnex Palvorn");
   EXPECT_STREQ(Product_GetRegistryKey(), "SOFTWARE\\Tarnex, Inc.\\Tarnex Palvorn");
   EXPECT_EQ(Product_GetRegistryKey(), Product_GetRegistryKey());
}

TEST_F(AppDataTest, MachineWideDirectoriesBelowTheCommonFolder)
{
   EXPECT_EQ(Take(AppData_GetCommonDir()), common + "/Tarnex");
   EXPECT_TRUE(IsDir(common + "/Tarnex"));

   // A subdirectory is only named, while the directory above it is made.
   EXPECT_EQ(Take(AppData_GetCommonSubdir("SSL")), common + "/Tarnex/SSL");
   EXPECT_FALSE(IsDir(common + "/Tarnex/SSL"));
   EXPECT_EQ(Take(AppData_GetCommonSubdir(nullptr)), common + "/Tarnex");

   EXPECT_EQ(Take(AppData_GetProductSubdir("x")), common + "/Tarnex/Tarnex Palvorn/x");
   EXPECT_TRUE(IsDir(common + "/Tarnex/Tarnex Palvorn"));
   EXPECT_FALSE(IsDir(common + "/Tarnex/Tarnex Palvorn/x"));

   /* A folder that cannot hold the maker's directory gives NULL. */
   setenv("GZA_COMMON_APPDATA", dir.File("file").c_str(), 1);
   std::ofstream(dir.File("file")) << "x";
   // The changed variable takes effect at once: the folder found earlier in this process was not
   // kept.
   EXPECT_EQ(AppData_GetCommonDir(), nullptr);
   EXPECT_EQ(AppData_GetProductSubdir(nullptr), nullptr);
}

TEST_F(AppDataTest, RegistryAppDataPathReplacesTheCommonFolder)
{
   std::string base = dir.File("elsewhere");
   mkdir(base.c_str(), 0755);
   // The trailing slash must not appear doubled in the result.
   SetAppDataPath(base + "/");
   EXPECT_EQ(Take(AppData_GetCommonDir()), base + "/Tarnex");

   /* Longer than the first buffer of 520 bytes. */
   std::string deep = base + "/" + std::string(200, 'd') + "/" + std::string(200, 'e') + "/" +
                      std::string(200, 'f');
   ASSERT_EQ(system(("mkdir -p '" + deep + "'").c_str()), 0);
   SetAppDataPath(deep);
   EXPECT_EQ(Take(AppData_GetCommonSubdir("SSL")), deep + "/Tarnex/SSL");
}

TEST_F(AppDataTest, PerUserDirectoryBelowTheUsersDataFolder)
{
   EXPECT_EQ(Take(W32Util_GetAppDataPath()), config + "/Tarnex");
   EXPECT_TRUE(IsDir(config + "/Tarnex"));
   // The caller supplies the slash here, unlike "SSL" for the common folder.
   EXPECT_EQ(Take(AppData_GetUserSubdir("/preferences.ini")), config + "/Tarnex/preferences.ini");
   EXPECT_EQ(Take(AppData_GetUserSubdir(nullptr)), config + "/Tarnex");
}

} // namespace
