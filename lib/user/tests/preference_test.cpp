/*
 * Preferences read from fixture files under a temporary machine-wide directory and home:
 * layering, the user switch, default entries, the early lookups and the logged failures.
 */
#include "user/preference.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "file/fileHooks.h"
#include "pendrix/captureSink.h"
#include "tools/testsupport/server_process.h"
#include "user/tests/support/userTestSupport.h"

namespace {

using Pendrix::Service::ScopedLogCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

/*
 * The environment points the machine-wide data folder, the user's folder and the registry at
 * a temporary directory; the store is dropped before and after each test.
 */
class PreferenceTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The paths need not exist yet; WriteFile creates the directories a test uses.
      setenv("GZA_COMMON_APPDATA", dir.File("machine").c_str(), 1);
      setenv("XDG_CONFIG_HOME", dir.File("home").c_str(), 1);
      setenv("GZA_REGISTRY_ROOT", dir.File("registry").c_str(), 1);
      // Without this a store loaded earlier would survive, because Preference_Init keeps one that
      // exists.
      Preference_Exit();
   }
   void TearDown() override
   {
      Preference_Exit();
      unsetenv("GZA_COMMON_APPDATA");
      unsetenv("XDG_CONFIG_HOME");
      unsetenv("GZA_REGISTRY_ROOT");
   }

   std::string Machine(const std::string &name) const
   {
      return dir.File("machine/Tarnex/Tarnex Palvorn/" + name);
   }
   // The user's files sit directly under the vendor folder, while the machine-wide ones have a
   // product folder below it.
   std::string User(const std::string &name) const { return dir.File("home/Tarnex/" + name); }

   // Returns the value as a std::string and frees the library's copy. A null result becomes
   // "<null>", which keeps an absent key apart from an empty value.
   static std::string String(const char *key, const char *dflt = nullptr)
   {
      char *value = Preference_GetString(dflt, key);
      std::string result = value != nullptr ? value : "<null>";
      Mem_Free(value);
      return result;
   }

   // Each test has its own fixture object and so its own directory, which is removed only after
   // TearDown has dropped the store.
   GzaTest::TempDir dir;
};

TEST_F(PreferenceTest, FirstLayerThatDefinesAKeyAnswers) {
   // Each key is defined in one layer fewer than the key before it, which shows the whole order:
   // machine settings.ini, user preferences.ini, user config.ini, machine config.ini. "a" is in
   // all four and comes from settings.ini; "d" is only in the last.
   UserTest::WriteFile(Machine("config.ini"),
                       "a = machine\nb = machine\nc = machine\nd = machine\n");
   UserTest::WriteFile(Machine("settings.ini"), "a = settings\n");
   UserTest::WriteFile(User("preferences.ini"), "a = prefs\nb = prefs\n");
   UserTest::WriteFile(User("config.ini"), "a = userconfig\nb = userconfig\nc = userconfig\n");
   ASSERT_TRUE(Preference_Init());

   // Asked in upper case although the file has "a": key lookups ignore case.
   EXPECT_EQ(String("A"), "settings");
   EXPECT_EQ(String("b"), "prefs");
   EXPECT_EQ(String("c"), "userconfig");
   EXPECT_EQ(String("d"), "machine");
   EXPECT_EQ(String("absent", "dflt"), "dflt");
   EXPECT_EQ(String("absentToo"), "<null>");
   EXPECT_FALSE(Preference_IsUnset("d"));
   EXPECT_FALSE(Preference_IsUnsetFmt("%s", "a"));

   /* A second initialisation keeps the store it has: files changed later are not seen. */
   UserTest::WriteFile(Machine("settings.ini"), "a = changed\n");
   ASSERT_TRUE(Preference_Init());
   EXPECT_EQ(String("a"), "settings");
   /* After an exit the files are read afresh. */
   Preference_Exit();
   Preference_Init();
   EXPECT_EQ(String("a"), "changed");
}

TEST_F(PreferenceTest, DisableUserPreferencesKeepsTheUsersFilesOut) {
   // The quoted upper-case word counts as true. "b" is also in the user's preferences.ini, which
   // would win if the switch were ignored.
   UserTest::WriteFile(Machine("config.ini"), "disableUserPreferences = \"TRUE\"\nb = machine\n");
   UserTest::WriteFile(User("preferences.ini"), "b = prefs\nonlyUser = 1\n");
   UserTest::WriteFile(User("config.ini"), "onlyUserConfig = 1\n");
   // The capture has to exist before the initialisation, which logs the line checked below.
   ScopedLogCapture capture;
   Preference_Init();
   EXPECT_THAT(capture->GetLines(),
               Contains("PREF Disabling user preferences because disableUserPreferences is set."));
   EXPECT_EQ(String("b"), "machine");
   EXPECT_TRUE(Preference_IsUnset("onlyUser"));
   EXPECT_TRUE(Preference_IsUnset("onlyUserConfig"));
   // The switch itself remains readable as an ordinary preference.
   EXPECT_TRUE(Preference_GetBool(false, "disableUserPreferences"));
}

TEST_F(PreferenceTest, TypedLookupsAndTheDefaultEntry) {
   UserTest::WriteFile(Machine("config.ini"),
                       "file.WaitMilliSec = 0x100\nbad.int = 12abc\nflag = off\n"
                       "ssl.crl.required = yes\nssl.crl.mode = \"strict\"\n");
   Preference_Init();
   // The 0x prefix makes the value hexadecimal, so 0x100 is 256.
   EXPECT_EQ(Preference_GetInt(2000, "file.WaitMilliSec"), 256);
   /* Malformed values answer the default and report nothing. */
   EXPECT_EQ(Preference_GetInt(2000, "bad.int"), 2000);
   // The default is the opposite of the expected result here and in the next lookup, so neither
   // can pass by falling back to it.
   EXPECT_FALSE(Preference_GetBool(true, "flag"));
   EXPECT_TRUE(Preference_GetBoolFmt(false, "ssl.crl.%s", "required"));
   char *mode = Preference_GetStringFmt(nullptr, "ssl.crl.%s", "mode");
   EXPECT_STREQ(mode, "strict");
   Mem_Free(mode);

   /* The first default of an absent key is entered, and later lookups find it. */
   EXPECT_EQ(Preference_GetInt(5, "tuning.count"), 5);
   // An entered default does not count as set, so callers can still tell that no file defines the
   // key.
   EXPECT_TRUE(Preference_IsUnset("tuning.count"));
   // The 5 entered by the first lookup stands and the new default 9 is ignored.
   EXPECT_EQ(Preference_GetInt(9, "tuning.count"), 5);
   /* A zero-like default is not entered. */
   EXPECT_EQ(Preference_GetInt(0, "tuning.zero"), 0);
   // Had the 0 been entered, this lookup would return 0 and not its own default 4.
   EXPECT_EQ(Preference_GetInt(4, "tuning.zero"), 4);
}

TEST_F(PreferenceTest, TheFileLibraryFindsTheTemporaryDirectoryPreference) {
   UserTest::WriteFile(Machine("config.ini"), "tmpDirectory = \"/var/tmp/own\"\n");
   Preference_Init();
   // The file library gets the value without naming the store; the returned string is the caller's
   // to free.
   char *preferred = FileTmpDirPreference();
   EXPECT_STREQ(preferred, "/var/tmp/own");
   Mem_Free(preferred);
   Preference_Exit();
   // After the exit the file library must get null and not a value from the released store.
   EXPECT_EQ(FileTmpDirPreference(), nullptr);
}

TEST_F(PreferenceTest, BeforeInitEveryLookupAnswersItsDefault) {
   ScopedLogCapture capture;
   // SetUp has dropped the store and this test does not initialise one, so each lookup takes the
   // early path.
   EXPECT_EQ(Preference_GetInt(7, "k.int"), 7);
   EXPECT_TRUE(Preference_GetBool(true, "k.bool"));
   EXPECT_EQ(String("k.string", "s"), "s");
   // This query logs nothing: ElementsAre below accepts exactly the three lines of the Get calls,
   // in order.
   EXPECT_TRUE(Preference_IsUnset("k.int"));
   EXPECT_THAT(capture->GetLines(),
               ElementsAre("PREF early PreferenceGet(k.int), using default",
                           "PREF early PreferenceGet(k.bool), using default",
                           "PREF early PreferenceGet(k.string), using default"));
}

TEST_F(PreferenceTest, FailedLoadsAreLoggedAndKeepWhatWasRead) {
   UserTest::WriteFile(Machine("config.ini"), "shared = machine\n");
   // The third line defines "first" again, which makes the load count as failed. The values around
   // it show what is kept: the first definition stands and the line after the error is still read.
   UserTest::WriteFile(User("preferences.ini"),
                       "first = 1\nshared = prefs\nfirst = 2\nlast = 3\n");
   ScopedLogCapture capture;
   Preference_Init();
   std::vector<std::string> lines = capture->GetLines();

   std::string prefs = User("preferences.ini");
   EXPECT_THAT(lines, Contains("[msg.dictionary.alreadyDefined] File \"" + prefs +
                               "\" line 3: Variable \"first\" is already defined."));
   // The same "not found" line is logged for a file that exists but has an error in it.
   EXPECT_THAT(lines, Contains("PREF Optional preferences file not found at " + prefs +
                               ". Using default values."));
   EXPECT_EQ(String("first"), "1");
   EXPECT_EQ(String("last"), "3");
   // The layer stays in use despite its error, so it still comes before the machine's config.ini.
   EXPECT_EQ(String("shared"), "prefs");

   /* Absent files are logged with the reason, and their layer stays empty. */
   std::string settings = Machine("settings.ini");
   EXPECT_THAT(lines, Contains("[msg.dictionary.load.openFailed] Cannot open file \"" + settings +
                               "\": The system cannot find the file specified."));
   EXPECT_THAT(lines, Contains("PREF Optional preferences file not found at " + settings +
                               ". Using default values."));
   // The machine's config.ini loaded without an error, so there must be no such line for it.
   EXPECT_THAT(lines, Not(Contains("PREF Optional preferences file not found at " +
                                   Machine("config.ini") + ". Using default values.")));
}

TEST_F(PreferenceTest, DeclaredEncodingsAndByteOrderMarks) {
   // The file names its own encoding. The single byte E9 is "é" in ISO-8859-1 and must come back
   // as the UTF-8 pair C3 A9.
   UserTest::WriteFile(User("preferences.ini"),
                       "preferences.encoding = \"ISO-8859-1\"\nname = \"caf\xe9\"\n");
   // The file starts with the UTF-8 byte order mark, which must not become part of the first key,
   // or "greeting" would not be found.
   UserTest::WriteFile(User("config.ini"), "\xef\xbb\xbfgreeting = \"gr\xc3\xbc\xc3\x9f\"\n");
   Preference_Init();
   EXPECT_EQ(String("name"), "caf\xc3\xa9");
   EXPECT_EQ(String("greeting"), "gr\xc3\xbc\xc3\x9f");
}

} // namespace
