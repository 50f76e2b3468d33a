/*
 * Checks the expansion of "$NAME" references and of a leading "~" in paths by comparing whole
 * strings. The fixture first puts the process environment into a known state, and a test then
 * changes just the variables it is about. Expand runs the call and releases its result, while a
 * log capture, where one is used, collects the messages the call writes.
 */
#include "misc/text/strExpand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "base/utilMem.h"
#include "pendrix/captureSink.h"

namespace {

using Pendrix::Service::ScopedLogCapture;

// Copies the result before freeing it; a null result becomes "(null)", so a failed expansion
// compares as text too.
std::string
Expand(const std::string &text)
{
   char *result = Util_ExpandString(text.c_str());
   std::string out = result != nullptr ? result : "(null)";
   Mem_Free(result);
   return out;
}

class UtilExpandStringTest : public testing::Test {
protected:
   void SetUp() override
   {
      setenv("TMP", "/t", 1);
      setenv("GZA_EXPAND_A", "alpha", 1);
      setenv("GZA_EXPAND_EMPTY", "", 1);
      // Both spellings are cleared so that the reference reaches the built-in process id instead
      // of a variable of the environment running the tests.
      unsetenv("PID");
      unsetenv("pid");
      unsetenv("GZA_EXPAND_UNSET");
      setenv("HOME", "/home/tester", 1);
   }
};

TEST_F(UtilExpandStringTest, Table)
{
   const std::string pid = std::to_string(getpid());
   struct Case {
      std::string text;
      std::string expected;
   } cases[] = {
      {"", ""},
      {"/plain/path", "/plain/path"},
      {"$TMP/x", "/t/x"},
      {"$TMP\\x", "/t\\x"},
      {"/a/$GZA_EXPAND_A", "/a/alpha"},
      {"$GZA_EXPAND_A$GZA_EXPAND_A", "alphaalpha"},
      {"x$GZA_EXPAND_EMPTY.y", "x.y"},
      /* A reference ends at the first character that cannot be in a name. */
      {"$GZA_EXPAND_A-b", "alpha-b"},
      {"$GZA_EXPAND_Ab", "$GZA_EXPAND_Ab"},
      /* A lone '$' stays. */
      {"cost$", "cost$"},
      {"$", "$"},
      {"$$", "$$"},
      {"a$/b", "a$/b"},
      /* Built-in fallbacks, any case. */
      {"/tmp/$PID", "/tmp/" + pid},
      {"/tmp/$pid.lck", "/tmp/" + pid + ".lck"},
      {"$GZA_EXPAND_UNSET/x", "$GZA_EXPAND_UNSET/x"},
      /* The home directory at the start only. */
      {"~", "/home/tester"},
      {"~/.cache", "/home/tester/.cache"},
      {"~$GZA_EXPAND_A", "~alpha"},
      {"~other/x", "~other/x"},
      {"/x/~/y", "/x/~/y"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Expand(c.text), c.expected) << c.text;
   }
}

TEST_F(UtilExpandStringTest, UserFallback)
{
   unsetenv("USER");
   unsetenv("user");
   // The expected name is worked out here as the effective user's database entry, or its decimal
   // id when there is none.
   struct passwd *pw = getpwuid(geteuid());
   std::string name = pw != nullptr ? pw->pw_name : std::to_string(geteuid());
   EXPECT_EQ(Expand("/tmp/$USER"), "/tmp/" + name);
   EXPECT_EQ(Expand("/tmp/$User"), "/tmp/" + name);
   // A set variable wins over the built-in name.
   setenv("USER", "fromenv", 1);
   EXPECT_EQ(Expand("/tmp/$USER"), "/tmp/fromenv");
}

TEST_F(UtilExpandStringTest, UndefinedReferenceIsLogged)
{
   // Must exist before the call, whose message it collects.
   ScopedLogCapture capture;
   EXPECT_EQ(Expand("/a/$GZA_EXPAND_UNSET"), "/a/$GZA_EXPAND_UNSET");
   EXPECT_EQ(capture->GetLines(),
             std::vector<std::string>{
                "Environment variable 'GZA_EXPAND_UNSET' not defined in '/a/$GZA_EXPAND_UNSET'."});
}

/* A long name is looked up like any other; undefined, it stays as written. */
TEST_F(UtilExpandStringTest, LongReferences)
{
   std::string name(150, 'L');
   ScopedLogCapture capture;
   unsetenv(name.c_str());
   EXPECT_EQ(Expand("/$" + name), "/$" + name);
   setenv(name.c_str(), "long", 1);
   EXPECT_EQ(Expand("/$" + name), "/long");
   unsetenv(name.c_str());
}

TEST_F(UtilExpandStringTest, ChunkLimit)
{
   /* "$A/" gives two chunks each: 50 of them are 100 chunks, one more reference is 101. */
   std::string hundred;
   for (int i = 0; i < 50; i++) {
      hundred += "$GZA_EXPAND_A/";
   }
   std::string expected;
   for (int i = 0; i < 50; i++) {
      expected += "alpha/";
   }
   // Exactly 100 chunks still expand.
   EXPECT_EQ(Expand(hundred), expected);

   // The 101st chunk makes the whole call fail with null; the first 100 are not returned as a
   // shortened path.
   std::string tooMany = hundred + "$GZA_EXPAND_A";
   ScopedLogCapture capture;
   EXPECT_EQ(Expand(tooMany), "(null)");
   EXPECT_EQ(capture->GetLines(),
             std::vector<std::string>{"Util_ExpandString: Filename \"" + tooMany +
                                      "\" has too many chunks."});
}

} // namespace
