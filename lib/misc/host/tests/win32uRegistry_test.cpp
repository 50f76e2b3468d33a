/*
 * Exercises a file-backed registry through its Win32-style calls, where a key is a directory below
 * a root and its values are the lines of a ".values" text file in it. The fixture points
 * GZA_REGISTRY_ROOT at a fresh temporary directory; the tests then plant files or create keys
 * through the calls, and check error codes, sizes, delivered bytes and the resulting file text.
 * Some tests also compare exact log lines under a capture. The last test needs no registry root:
 * it drives the parser and formatter of the values file directly.
 */
#include "misc/host/win32uRegistry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "misc/host/win32uRegistryValues.h"
#include "pendrix/captureSink.h"
#include "platform/platformError.h"

namespace {

// The answer when the caller's buffer is too small. The size that comes back with it is a hint for
// the next attempt, and how it is computed depends on which step ran out of room.
constexpr uint32_t kMoreData = 234;
// The answer for a string value that exists but cannot be turned into UTF-8 text, as opposed to
// one that merely does not fit.
constexpr uint32_t kInvalidData = 13;

/* A registry root of its own, with helpers to write and read ".values" files directly. */
class RegistryTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // mkdtemp replaces the six X characters in place, so this has to be a writable array and not
      // a pointer to a literal.
      char pattern[] = "/tmp/win32u-registry-XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      root = pattern;
      setenv("GZA_REGISTRY_ROOT", root.c_str(), 1);
   }
   // The environment belongs to the whole process, so a variable left behind would point later
   // tests at a directory that is gone.
   void TearDown() override
   {
      unsetenv("GZA_REGISTRY_ROOT");
      std::filesystem::remove_all(root);
   }

   /* Writes the values file of a key path below the root ("HKLM/SOFTWARE/Test"). */
   void WriteValues(const std::string &key, const std::string &text) const
   {
      // Creates missing parents and accepts existing ones. The stream below is a temporary that
      // truncates, writes and closes within its statement, so the text is in the file before the
      // next registry call reads it.
      std::filesystem::create_directories(root + "/" + key);
      std::ofstream(root + "/" + key + "/.values") << text;
   }
   // Takes a path relative to the root. A file that cannot be opened reads as an empty string, so
   // a missing file shows up as a failed comparison.
   std::string ReadFile(const std::string &path) const
   {
      std::ifstream in(root + "/" + path);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
   }

   // Opens below HKEY_LOCAL_MACHINE only. A failure is recorded but does not stop the test, so a
   // caller that cannot go on without the key has to check the handle itself. The caller closes
   // it.
   HKEY Open(const char *subKey, uint32_t access = KEY_READ) const
   {
      HKEY key = nullptr;
      EXPECT_EQ(Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, subKey, 0, access, &key), 0u) << subKey;
      return key;
   }

   std::string root;
};

/* One query: the caller's size in, the answer and the size out, and the text delivered. */
struct QueryCase {
   const char *value;
   // Bytes the caller claims to have, counted in UTF-8 for strings. It is passed in even when no
   // buffer is.
   uint32_t size;
   bool withBuffer;
   uint32_t error;
   // For a delivered string this leaves out the closing NUL: "abc" writes 4 bytes and reports 3.
   // With a too-small buffer it is the hint, and for a missing value 0.
   uint32_t sizeOut;
   std::string data; /* compared when the answer is 0 and a buffer was given */
};

// Runs the cases in order on one open handle, with fresh buffer, size and type for each, so no
// case depends on what an earlier one left behind.
void
RunQueries(HKEY key, const std::vector<QueryCase> &cases)
{
   for (const QueryCase &c : cases) {
      // The 16 extra bytes keep the data pointer non-null when the claimed size is 0, which must
      // stay distinct from passing no buffer. The 0x7f fill makes a NUL that was not written
      // visible.
      std::vector<char> buffer(c.size + 16, '\x7f');
      uint32_t size = c.size;
      uint32_t type = 99;
      uint32_t error = Win32U_RegQueryValueEx(key, c.value, nullptr, &type,
                                              c.withBuffer ? buffer.data() : nullptr, &size);
      SCOPED_TRACE(std::string(c.value) + " size " + std::to_string(c.size));
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(size, c.sizeOut);
      if (c.error == 0 && c.withBuffer) {
         // Compares as many bytes as the expectation holds, NULs included. That is why the cases
         // build their strings with explicit lengths: a plain literal would end at its first NUL
         // and leave the terminator unchecked.
         EXPECT_EQ(std::string(buffer.data(), c.data.size()), c.data);
      }
   }
}

// The expected numbers follow two steps: the value is read as UTF-16 into room for twice the
// caller's size, then converted to UTF-8. Either step can run out of room, and the size reported
// differs: twice the UTF-16 size after the first, the UTF-8 length without NUL after the second.
TEST_F(RegistryTest, StringSizesFollowTheUtf16Contract)
{
   // Quoted text is UTF-8 in the file and gains a NUL in its stored UTF-16 form, while the hex
   // forms give the stored bytes exactly. So only a hex form can plant a string that lacks its
   // terminator.
   WriteValues("HKLM/SOFTWARE/Test",
               "\"Ascii\"=\"abc\"\n"                              /* 8 UTF-16 bytes with NUL */
               "\"Umlauts\"=\"\xC3\xA4\xC3\xB6\xC3\xBC\"\n"       /* "äöü": 6 UTF-8 bytes */
               "\"Six\"=\"abcdef\"\n"                             /* 14 UTF-16 bytes */
               "\"NoNul\"=hex(1):61,00,62,00\n"                   /* "ab" without its NUL */
               "\"Empty\"=\"\"\n"
               "\"Multi\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00\n"
               "\"Expand\"=hex(2):25,00,54,00,25,00,00,00\n");   /* "%T%" */
   HKEY key = Open("SOFTWARE\\Test");

   // "Multi" traced: it stores 12 UTF-16 bytes. A claim of 6 gives room for 12, and the text comes
   // out as 5 bytes plus the final NUL. A claim of 5 gives room for 10, so the read fails and
   // reports 2 x 12 = 24. After the conversion step fails, as for "Umlauts", the caller has to add
   // one to the reported 6 for the NUL.
   RunQueries(key, {
      /* Room for 6 UTF-16 bytes only: 234 and twice the 8 bytes. */
      {"Ascii", 3, true, kMoreData, 16, ""},
      {"Ascii", 4, true, 0, 3, std::string("abc\0", 4)},
      {"Ascii", 100, true, 0, 3, std::string("abc\0", 4)},
      /* The UTF-16 read succeeds, but 6 UTF-8 bytes and a NUL need 7. */
      {"Umlauts", 4, true, kMoreData, 6, ""},
      {"Umlauts", 6, true, kMoreData, 6, ""},
      {"Umlauts", 7, true, 0, 6, std::string("\xC3\xA4\xC3\xB6\xC3\xBC\0", 7)},
      /* Without a buffer: twice the UTF-16 size, an upper bound. */
      {"Six", 0, false, 0, 28, ""},
      {"Six", 7, true, 0, 6, std::string("abcdef\0", 7)},
      {"NoNul", 3, true, 0, 2, std::string("ab\0", 3)},
      {"Empty", 1, true, 0, 0, std::string("\0", 1)},
      {"Empty", 0, true, kMoreData, 4, ""},
      /* Strings of a multi-string each keep their NUL; the copy adds the final one. */
      {"Multi", 6, true, 0, 5, std::string("a\0bc\0\0", 6)},
      {"Multi", 5, true, kMoreData, 24, ""},
      {"Expand", 4, true, 0, 3, std::string("%T%\0", 4)},
   });
   EXPECT_EQ(Win32U_RegCloseKey(key), 0u);
}

TEST_F(RegistryTest, OtherTypesAreCopiedRaw)
{
   // The dword is written as a number but stored little-endian, so 01020304 is delivered as the
   // bytes 04 03 02 01.
   WriteValues("HKLM/SOFTWARE/Test", "\"Dword\"=dword:01020304\n\"Blob\"=hex:ff,00,7f\n");
   HKEY key = Open("SOFTWARE\\Test");

   // The room for the read is doubled here too, as the type is not known beforehand. The 4-byte
   // "Dword" with a claim of 2 is read into 4 bytes and reports its true size; with a claim of 1
   // the read has 2 bytes, fails, and reports 2 x 4 = 8. A query without a buffer learns the type
   // and needs no doubling.
   RunQueries(key, {
      {"Dword", 4, true, 0, 4, std::string("\x04\x03\x02\x01", 4)},
      /* Read into room for 4 bytes, but the caller has 2. */
      {"Dword", 2, true, kMoreData, 4, ""},
      /* Even the doubled room is too small: the failed query doubles the size too. */
      {"Dword", 1, true, kMoreData, 8, ""},
      {"Dword", 0, false, 0, 4, ""},
      {"Blob", 3, true, 0, 3, std::string("\xff\x00\x7f", 3)},
      {"Missing", 10, true, ERROR_FILE_NOT_FOUND, 0, ""},
   });

   uint32_t type = 0;
   uint32_t size = 0;
   EXPECT_EQ(Win32U_RegQueryValueEx(key, "blob", nullptr, &type, nullptr, &size), 0u);
   EXPECT_EQ(type, REG_BINARY) << "value names ignore case";
   EXPECT_EQ(Win32U_RegQueryValueEx(key, "Dword", nullptr, &type, nullptr, nullptr), 0u);
   EXPECT_EQ(type, REG_DWORD);
   // A buffer without a size gives the call no limit to write within, so it is refused. Leaving
   // out both, as just above, is a valid way to ask for the type alone.
   char byte;
   EXPECT_EQ(Win32U_RegQueryValueEx(key, "Dword", nullptr, &type, &byte, nullptr),
             ERROR_INVALID_PARAMETER);
   Win32U_RegCloseKey(key);
}

// Strings are measured in two-byte units and, for a multi-string, up to the NUL of its last
// string. "Odd" has 3 bytes but measures 4; "MultiOpen" has 6 but measures 8 with the NUL it
// lacks. A single string of even length without its NUL is accepted, as "NoNul" shows in the test
// of string sizes.
TEST_F(RegistryTest, UndeliverableStringsAreInvalidDataAndLogged)
{
   WriteValues("HKLM/SOFTWARE/Test",
               "\"Odd\"=hex(1):61,00,62\n"                 /* three bytes: the measure runs past */
               "\"MultiOpen\"=hex(7):61,00,00,00,62,00\n"  /* last string without its NUL */
               "\"Surrogate\"=hex(1):00,d8,00,00\n");      /* an unpaired high surrogate */
   HKEY key = Open("SOFTWARE\\Test");

   struct {
      const char *value;
      std::string line;
   } cases[] = {
      {"Odd", "Win32UGetRegistryStringLength: Unexpected size of a UTF-16 string: 4 bytes "
              "exceeds buffer of 3 bytes."},
      {"MultiOpen", "Win32UGetRegistryStringLength: Unexpected size of a UTF-16 string: 8 bytes "
                    "exceeds buffer of 6 bytes."},
      {"Surrogate", "Win32UCodeSetUtf16leToUtf8: Failed to convert the UTF-16 string to UTF-8: "
                    "\\x00\\xD8."},
   };
   for (const auto &c : cases) {
      // A new capture for each value, so the comparison below sees the lines of this query alone.
      Pendrix::Service::ScopedLogCapture capture;
      // Large enough for all three values, so a short buffer cannot be the reason for the failure.
      char buffer[32];
      uint32_t size = sizeof buffer;
      EXPECT_EQ(Win32U_RegQueryValueEx(key, c.value, nullptr, nullptr, buffer, &size),
                kInvalidData)
         << c.value;
      // Comparing the whole list also proves that the failure is logged once and not again by an
      // outer layer.
      EXPECT_EQ(capture->GetLines(), std::vector<std::string>{c.line});
   }
   Win32U_RegCloseKey(key);
}

TEST_F(RegistryTest, KeysOpenIgnoringCaseAndMissingOnesAreNotFound)
{
   WriteValues("HKLM/SOFTWARE/Microsoft/Cryptography", "\"MachineGuid\"=\"1234\"\n");

   // The second path differs in case from the directories on disk, so each component has to be
   // matched by comparing names, not by handing the path to a case-sensitive file system.
   for (const char *path : {"SOFTWARE\\Microsoft\\Cryptography", "software\\MICROSOFT\\cryptography"}) {
      HKEY key = Open(path);
      // Open only records a failure, so the loop has to stop here before it uses a null handle.
      ASSERT_NE(key, nullptr);
      char buffer[8];
      uint32_t size = sizeof buffer;
      uint32_t type = 0;
      EXPECT_EQ(Win32U_RegQueryValueEx(key, "machineguid", nullptr, &type, buffer, &size), 0u);
      EXPECT_EQ(type, REG_SZ);
      EXPECT_STREQ(buffer, "1234");
      EXPECT_EQ(Win32U_RegCloseKey(key), 0u);
   }

   // Starts as a non-null dummy so that the null expected after the failed open must have been
   // written by the call.
   HKEY key = reinterpret_cast<HKEY>(1);
   EXPECT_EQ(Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", 0, KEY_READ, &key),
             ERROR_FILE_NOT_FOUND);
   EXPECT_EQ(key, nullptr);
   EXPECT_EQ(Win32U_RegOpenKeyEx(HKEY_CURRENT_USER, "SOFTWARE", 0, KEY_READ, &key),
             ERROR_FILE_NOT_FOUND)
      << "hives are separate trees";

   /* A key opened from an open key, and the key itself again. */
   HKEY software = Open("SOFTWARE");
   // A subkey path is resolved below whatever key is passed, so the two opens together reach the
   // same key as the full path did above.
   HKEY crypto = nullptr;
   EXPECT_EQ(Win32U_RegOpenKeyEx(software, "Microsoft\\Cryptography", 0, KEY_READ, &crypto), 0u);
   HKEY again = nullptr;
   // A null subkey opens the key itself once more. The result is closed separately from the first
   // handle.
   EXPECT_EQ(Win32U_RegOpenKeyEx(crypto, nullptr, 0, KEY_READ, &again), 0u);
   uint32_t size = 0;
   EXPECT_EQ(Win32U_RegQueryValueEx(again, "MachineGuid", nullptr, nullptr, nullptr, &size), 0u);
   EXPECT_EQ(size, 20u) << "twice the 10 UTF-16 bytes";
   // Closes crypto before again: the second handle to the same key has to stay valid after the
   // first is closed.
   for (HKEY k : {software, crypto, again}) {
      EXPECT_EQ(Win32U_RegCloseKey(k), 0u);
   }
}

// Key components become directory names, so a bad one has to be refused before the file system
// sees it. Both create and open answer with an invalid parameter, which keeps a forbidden name
// distinct from a key that is merely absent.
TEST_F(RegistryTest, NamesThatCouldLeaveTheRootAreRefused)
{
   // The names cover parent steps, a slash inside a component, empty components (doubled, leading
   // or trailing backslash), and names starting with a dot, among them the store's own ".values"
   // and ".volatile". A dot elsewhere in a component is allowed, as the key created in the next
   // test shows.
   const char *names[] = {"..\\..\\etc", "SOFTWARE\\..", "a/b", "SOFTWARE\\\\Test", "\\SOFTWARE",
                          "SOFTWARE\\", ".", ".values", "SOFTWARE\\.volatile"};
   for (const char *name : names) {
      HKEY key = nullptr;
      uint32_t disposition = 0;
      EXPECT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, name, 0, nullptr, 0, KEY_ALL_ACCESS,
                                      nullptr, &key, &disposition),
                ERROR_INVALID_PARAMETER)
         << name;
      EXPECT_EQ(Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, name, 0, KEY_READ, &key),
                ERROR_INVALID_PARAMETER)
         << name;
   }
   EXPECT_FALSE(std::filesystem::exists(root + "/etc"));
   EXPECT_FALSE(std::filesystem::exists(root + "/a"));
}

// Nothing is planted here, so the first create also has to make the missing parents of the key.
// The file is then compared byte for byte before the values are read back through a new handle.
TEST_F(RegistryTest, CreateSetAndReadBack)
{
   HKEY key = nullptr;
   uint32_t disposition = 0;
   ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnex, Inc.\\Product", 0,
                                   nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
             0u);
   EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);

   const char text[] = "C:\\data \"quoted\" \xC3\xBC";
   uint32_t dword = 0x0a2b;
   // The literal adds its own NUL after the one that ends "two", so sizeof is 9 and the list is
   // properly closed by an empty string.
   const char multi[] = "one\0two\0";
   // A line break cannot stand inside a quoted value of a line-based file, so this string is
   // expected in the hex(1) form although it is a plain REG_SZ.
   const char control[] = "line\nbreak";
   EXPECT_EQ(Win32U_RegSetValueEx(key, "AppDataPath", 0, REG_SZ, text, sizeof text), 0u);
   EXPECT_EQ(Win32U_RegSetValueEx(key, "UBR", 0, REG_DWORD, &dword, sizeof dword), 0u);
   EXPECT_EQ(Win32U_RegSetValueEx(key, "List", 0, REG_MULTI_SZ, multi, sizeof multi), 0u);
   // A null name addresses the key's default value, which the file spells "@".
   EXPECT_EQ(Win32U_RegSetValueEx(key, nullptr, 0, REG_SZ, control, sizeof control), 0u);
   // The byte 0xff is not valid UTF-8, so there is no UTF-16 form to store. This set and the next
   // one, whose name holds a line break, must leave no line in the file.
   EXPECT_EQ(Win32U_RegSetValueEx(key, "Bad", 0, REG_SZ, "\xff", 2),
             ERROR_NO_UNICODE_TRANSLATION);
   EXPECT_EQ(Win32U_RegSetValueEx(key, "Bad\nName", 0, REG_DWORD, &dword, 4),
             ERROR_INVALID_PARAMETER);
   /* Replacing a value keeps its place and its name. */
   dword = 0x0a2c;
   EXPECT_EQ(Win32U_RegSetValueEx(key, "ubr", 0, REG_DWORD, &dword, sizeof dword), 0u);
   EXPECT_EQ(Win32U_RegCloseKey(key), 0u);

   // The order is that of the first sets: "UBR" stays second and keeps its upper case although
   // "ubr" replaced its data, 0x0a2b becoming 0x0a2c. Backslashes and quotes are escaped, and
   // multi-strings are written as UTF-16 bytes.
   EXPECT_EQ(ReadFile("HKLM/SOFTWARE/Tarnex, Inc./Product/.values"),
             "\"AppDataPath\"=\"C:\\\\data \\\"quoted\\\" \xC3\xBC\"\n"
             "\"UBR\"=dword:00000a2c\n"
             "\"List\"=hex(7):6f,00,6e,00,65,00,00,00,74,00,77,00,6f,00,00,00,00,00\n"
             "@=hex(1):6c,00,69,00,6e,00,65,00,0a,00,62,00,72,00,65,00,61,00,6b,00,00,00\n");

   // The same path in another case has to find the existing directories, or a second tree would
   // appear beside the first. The disposition tells which happened.
   ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "software\\tarnex, inc.\\product", 0,
                                   nullptr, 0, KEY_READ, nullptr, &key, &disposition),
             0u);
   EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
   // The default value was set through a null name and is read through an empty one: both mean the
   // same value.
   RunQueries(key, {
      {"AppDataPath", sizeof text, true, 0, sizeof text - 1, std::string(text, sizeof text)},
      {"UBR", 4, true, 0, 4, std::string("\x2c\x0a\0\0", 4)},
      {"List", 9, true, 0, 8, std::string("one\0two\0\0", 9)},
      {"", 11, true, 0, 10, std::string("line\nbreak\0", 11)},
   });
   EXPECT_EQ(Win32U_RegCloseKey(key), 0u);
}

// A line that does not parse counts as absent for queries but is not dropped: a later set rewrites
// the file with it in its place, so hand-made edits survive.
TEST_F(RegistryTest, RewritesKeepCommentsAndLinesThatDoNotParse)
{
   WriteValues("HKLM/SOFTWARE/Test", "; installed by hand\n\"Broken\"=dword:xyz\n\"Kept\"=hex:01\n");
   HKEY key = Open("SOFTWARE\\Test", KEY_ALL_ACCESS);

   {
      Pendrix::Service::ScopedLogCapture capture;
      uint32_t size = 0;
      EXPECT_EQ(Win32U_RegQueryValueEx(key, "Broken", nullptr, nullptr, nullptr, &size),
                ERROR_FILE_NOT_FOUND);
      // Stops the test when there is no line, since the next check indexes the first one.
      ASSERT_EQ(capture->GetLines().size(), 1u);
      EXPECT_EQ(capture->GetLines()[0],
                "Win32URegStore: Ignoring malformed line 2 of \"" + root +
                   "/HKLM/SOFTWARE/Test/.values\".");
   }
   // Keeps whatever the following set logs out of the test's output; its lines are not checked.
   Pendrix::Service::ScopedLogCapture quiet;
   uint32_t dword = 1;
   EXPECT_EQ(Win32U_RegSetValueEx(key, "New", 0, REG_DWORD, &dword, 4), 0u);
   EXPECT_EQ(ReadFile("HKLM/SOFTWARE/Test/.values"),
             "; installed by hand\n\"Broken\"=dword:xyz\n\"Kept\"=hex:01\n\"New\"=dword:00000001\n");
   Win32U_RegCloseKey(key);
}

// Rights are fixed when a handle is opened and checked on each call, in both directions: a reader
// cannot set, and a handle with KEY_SET_VALUE alone cannot query. KEY_WOW64_32KEY leads to the
// same planted key here.
TEST_F(RegistryTest, HandlesCarryTheirAccess)
{
   WriteValues("HKLM/SOFTWARE/Test", "\"Value\"=dword:00000001\n");
   HKEY reader = Open("SOFTWARE\\Test", KEY_READ | KEY_WOW64_32KEY);
   HKEY writer = Open("SOFTWARE\\Test", KEY_SET_VALUE);
   uint32_t dword = 2;
   uint32_t size = 4;

   EXPECT_EQ(Win32U_RegSetValueEx(reader, "Value", 0, REG_DWORD, &dword, 4), ERROR_ACCESS_DENIED);
   EXPECT_EQ(Win32U_RegQueryValueEx(writer, "Value", nullptr, nullptr, &dword, &size),
             ERROR_ACCESS_DENIED);
   HKEY child = nullptr;
   // Creating a subkey needs a write right on the parent handle; the KEY_READ asked for the child
   // does not matter.
   EXPECT_EQ(Win32U_RegCreateKeyEx(reader, "Child", 0, nullptr, 0, KEY_READ, nullptr, &child,
                                   nullptr),
             ERROR_ACCESS_DENIED);
   EXPECT_EQ(Win32U_RegSetValueEx(writer, "Value", 0, REG_DWORD, &dword, 4), 0u);
   EXPECT_EQ(Win32U_RegCloseKey(reader), 0u);
   EXPECT_EQ(Win32U_RegCloseKey(writer), 0u);
   // Closing a predefined hive succeeds although it was never opened, while a null handle is an
   // error.
   EXPECT_EQ(Win32U_RegCloseKey(HKEY_LOCAL_MACHINE), 0u);
   EXPECT_EQ(Win32U_RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
}

// A volatile key is a directory with a ".volatile" marker holding the id of the boot that made it.
// The key exists as long as that id matches the running kernel's, so rewriting the marker is
// enough to imitate a reboot.
TEST_F(RegistryTest, VolatileKeysVanishWithTheBoot)
{
   HKEY key = nullptr;
   uint32_t disposition = 0;
   ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnex, Inc.\\volatile", 0,
                                   nullptr, REG_OPTION_VOLATILE, KEY_WRITE, nullptr, &key,
                                   &disposition),
             0u);
   const char uuid[] = "56 4d 12";
   EXPECT_EQ(Win32U_RegSetValueEx(key, "UUIDHost", 0, REG_SZ, uuid, sizeof uuid), 0u);
   Win32U_RegCloseKey(key);

   std::string marker = "HKLM/SOFTWARE/Tarnex, Inc./volatile/.volatile";
   std::string bootId;
   // getline drops the line break, which is why the comparison adds one back.
   std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), bootId);
   EXPECT_EQ(ReadFile(marker), bootId + "\n");
   EXPECT_FALSE(std::filesystem::exists(root + "/HKLM/SOFTWARE/.volatile"))
      << "only the keys created volatile are";

   /* This boot: the key and its value are there. */
   key = Open("SOFTWARE\\Tarnex, Inc.\\volatile");
   char buffer[16];
   uint32_t size = sizeof buffer;
   EXPECT_EQ(Win32U_RegQueryValueEx(key, "UUIDHost", nullptr, nullptr, buffer, &size), 0u);
   Win32U_RegCloseKey(key);

   /* A key made during another boot is absent, and made afresh. */
   std::ofstream(root + "/" + marker) << "an-earlier-boot\n";
   EXPECT_EQ(Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnex, Inc.\\volatile", 0,
                                 KEY_READ, &key),
             ERROR_FILE_NOT_FOUND);
   ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnex, Inc.\\volatile", 0,
                                   nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                                   &disposition),
             0u);
   EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
   // The earlier query replaced the size with the text length, so it is set back to the full
   // buffer before reuse.
   size = sizeof buffer;
   // The recreated key must not bring back values from the other boot: the ".values" file written
   // above has to be gone or emptied by the create.
   EXPECT_EQ(Win32U_RegQueryValueEx(key, "UUIDHost", nullptr, nullptr, buffer, &size),
             ERROR_FILE_NOT_FOUND);
   Win32U_RegCloseKey(key);
}

// The calls report through their return value, so neither the platform's last error nor errno may
// change. Both get arbitrary marks first, then a failed open, a create and a failed query run
// before one check at the end.
TEST_F(RegistryTest, TheLastErrorIsLeftAlone)
{
   Platform_SetLastError(4242);
   errno = 77;
   HKEY key = nullptr;
   EXPECT_EQ(Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", 0, KEY_READ, &key),
             ERROR_FILE_NOT_FOUND);
   ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0,
                                   KEY_ALL_ACCESS, nullptr, &key, nullptr),
             0u);
   uint32_t size = 4;
   char buffer[4];
   EXPECT_EQ(Win32U_RegQueryValueEx(key, "Missing", nullptr, nullptr, buffer, &size),
             ERROR_FILE_NOT_FOUND);
   Win32U_RegCloseKey(key);
   EXPECT_EQ(Platform_GetLastError(), 4242u);
   EXPECT_EQ(errno, 77);
}

/* ---- The values file ---- */

TEST(RegistryValuesFile, LinesParseToValuesOrStayVerbatim)
{
   // The data column holds the stored bytes, so quoted text appears as UTF-16 with its NUL: "x" is
   // 78 00 00 00. A dword may have fewer than eight digits: 2a is 42, the byte '*' and three
   // zeros. For rejected lines the name, type and data are not compared.
   struct {
      const char *line;
      bool isValue;
      const char *name;
      uint32_t type;
      std::string data;
   } cases[] = {
      {"\"A\"=\"x\"", true, "A", REG_SZ, std::string("x\0\0\0", 4)},
      {"  \"A\" = \"x\"  ", true, "A", REG_SZ, std::string("x\0\0\0", 4)},
      {"@=\"\"", true, "", REG_SZ, std::string("\0\0", 2)},
      {"\"Q\\\"\\\\\"=dword:2a", true, "Q\"\\", REG_DWORD, std::string("*\0\0\0", 4)},
      {"\"B\"=hex:", true, "B", REG_BINARY, ""},
      {"\"B\"=hex: 0a , ff", true, "B", REG_BINARY, "\x0a\xff"},
      {"\"T\"=hex(b):01,00,00,00,00,00,00,00", true, "T", REG_QWORD, std::string("\1\0\0\0\0\0\0\0", 8)},
      {"\"A\"=dword:123456789", false, "", 0, ""},   /* nine digits */
      {"\"A\"=hex:100", false, "", 0, ""},           /* three-digit byte */
      {"\"A\"=hex:01,", false, "", 0, ""},
      {"\"A\"=\"open", false, "", 0, ""},
      {"\"A\"=\"\\n\"", false, "", 0, ""},           /* unknown escape */
      {"\"A\"=\"\xff\"", false, "", 0, ""},          /* not UTF-8 */
      {"\"A\"=\"x\" trailing", false, "", 0, ""},
      {"A=\"x\"", false, "", 0, ""},
      {"\"A\"=hex(zz):00", false, "", 0, ""},
   };
   for (const auto &c : cases) {
      std::vector<unsigned> malformed;
      std::vector<Win32URegValueLine> lines = Win32URegValuesParse(c.line, &malformed);
      ASSERT_EQ(lines.size(), 1u) << c.line;
      EXPECT_EQ(lines[0].isValue, c.isValue) << c.line;
      // All the rejected lines in this table count as malformed. Comments and blank lines, checked
      // further down, are kept as text without being reported.
      EXPECT_EQ(malformed.size(), c.isValue ? 0u : 1u) << c.line;
      if (c.isValue) {
         EXPECT_EQ(lines[0].value.name, c.name) << c.line;
         EXPECT_EQ(lines[0].value.type, c.type) << c.line;
         EXPECT_EQ(lines[0].value.data, c.data) << c.line;
      } else {
         EXPECT_EQ(lines[0].text, c.line);
      }
   }

   std::vector<unsigned> malformed;
   std::vector<Win32URegValueLine> lines =
      Win32URegValuesParse("; comment\r\n\n\"A\"=hex:01\r\nbad\n", &malformed);
   ASSERT_EQ(lines.size(), 4u);
   EXPECT_EQ(malformed, std::vector<unsigned>{4});
   // Both kinds of line break are accepted on reading, but these lines are written back with plain
   // line feeds.
   EXPECT_EQ(Win32URegValuesFormat(lines), "; comment\n\n\"A\"=hex:01\nbad\n");

   /* A kept line that still ends in a carriage return once its CRLF break is taken off keeps
    * it through a write and a read. */
   lines = Win32URegValuesParse("@=\"t\r\r\n", nullptr);
   ASSERT_EQ(lines.size(), 1u);
   EXPECT_EQ(lines[0].text, "@=\"t\r");
   // With a plain line feed after it, the kept carriage return would be read back as part of a
   // CRLF break and vanish, so the formatter has to end such a line differently.
   std::vector<Win32URegValueLine> again = Win32URegValuesParse(Win32URegValuesFormat(lines), nullptr);
   ASSERT_EQ(again.size(), 1u);
   EXPECT_EQ(again[0].text, "@=\"t\r");
}

} // namespace
