/*
 * Checks W32Util_RobustGetLongPath against the host file system with absolute and relative inputs,
 * dot components, a missing last component and an empty path. LongPath turns each result into a
 * string, null becoming "(null)", and frees it.
 */
#include "misc/win32/w32util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "base/utilMem.h"

namespace {

std::string
LongPath(const char *path)
{
   char *result = W32Util_RobustGetLongPath(path);
   std::string text = result != nullptr ? result : "(null)";
   Mem_Free(result);
   return text;
}

TEST(W32UtilRobustGetLongPath, FullPath)
{
   char cwd[PATH_MAX];
   ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
   std::string here = cwd;
   // At the root getcwd already ends in a slash, and adding one would expect "//relative/File".
   if (here != "/") {
      here += "/";
   }
   struct Case {
      const char *path;
      std::string expected;
   } cases[] = {
      {"/tmp", "/tmp"},
      /* The missing last component is kept as given, letter case included. */
      {"/tmp/No-Such-File.TVDK", "/tmp/No-Such-File.TVDK"},
      {"/tmp/../tmp/./x", "/tmp/x"},
      /* ':' is an ordinary character, not a drive. */
      {"/d/a:b", "/d/a:b"},
      {"relative/File", here + "relative/File"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(LongPath(c.path), c.expected) << c.path;
   }
   EXPECT_EQ(LongPath(""), "(null)");
}

} // namespace
