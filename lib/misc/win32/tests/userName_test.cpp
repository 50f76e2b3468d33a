#include "misc/win32/userName.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <pwd.h>
#include <unistd.h>

#include "misc/text/strExpand.h"
#include "base/utilMem.h"
#include "misc/win32/win32u.h"

namespace {

std::string
Take(char *text)
{
   std::string out = text != nullptr ? text : "(null)";
   Mem_Free(text);
   return out;
}

/* The name through the Win32-style size query and copy. */
std::string
WrapperName()
{
   uint32_t size = 0;
   Win32U_GetUserName(nullptr, &size);
   std::string name(size, '\0');
   if (!Win32U_GetUserName(name.data(), &size)) {
      return "(failed)";
   }
   name.resize(size - 1);
   return name;
}

TEST(UtilGetUserName, IsTheNameOfTheEffectiveUser)
{
   struct passwd *entry = getpwuid(geteuid());
   std::string expected = entry != nullptr ? entry->pw_name : std::to_string(geteuid());
   EXPECT_EQ(Take(Util_GetUserName()), expected);
   EXPECT_EQ(WrapperName(), expected);
}

/* A user without an entry in the user database (a container's numeric user) is named by its
 * id, the same by every reader: the expansion of "$USER" and the Win32-style wrapper. */
TEST(UtilGetUserNameDeathTest, AUserWithoutAnEntryIsNamedByItsId)
{
   constexpr uid_t kUnknownUid = 54321;
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to act as another user";
   }
   if (getpwuid(kUnknownUid) != nullptr) {
      GTEST_SKIP() << "uid " << kUnknownUid << " has an entry here";
   }
   EXPECT_EXIT(
      {
         unsetenv("USER");
         unsetenv("user");
         if (seteuid(kUnknownUid) != 0) {
            std::fprintf(stderr, "seteuid failed\n");
            std::_Exit(2);
         }
         std::string direct = Take(Util_GetUserName());
         std::string expanded = Take(Util_ExpandString("/tmp/$USER"));
         std::string wrapper = WrapperName();
         bool ok = direct == "54321" && expanded == "/tmp/54321" && wrapper == "54321";
         std::fprintf(stderr, "%s|%s|%s\n", direct.c_str(), expanded.c_str(), wrapper.c_str());
         std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "54321\\|/tmp/54321\\|54321");
}

} // namespace
