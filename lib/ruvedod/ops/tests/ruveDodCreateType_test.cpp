/*
 * Checks the create-type table and the functions that build extent file names from a disk name.
 * Table rows are read directly and compared with the answers of the lookup functions, so a row and
 * its accessors cannot drift apart. The naming tests run small case lists through Take, which
 * turns the returned buffer, or a null, into a string and frees it. Log recording has to be
 * running around the failed lookups, because their log lines are part of the result.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "base/utilMem.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "tools/testsupport/log_recorder.h"

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which a plain char can hold.
std::string Lower(const char *name)
{
   std::string lower(name);
   for (char &c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
   }
   return lower;
}

TEST(CreateTypeTableTest, NamesAreUniqueIgnoringCaseAndFindTheirRow)
{
   std::set<std::string> seen;
   for (uint32_t type = 0; type < RUVEDOD_CREATE_TYPE_ROWS; type++) {
      const char *name = RuveDodCreateTypeTable[type].name;
      if (name == nullptr) {
         continue;
      }
      // insert reports false in second when the lowered name is already there, so two rows that
      // differ only in case fail here.
      EXPECT_TRUE(seen.insert(Lower(name)).second) << name;
      EXPECT_EQ(type, RuveDodCreateTypeFromName(name));
      std::string upper(name);
      for (char &c : upper) {
         c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      EXPECT_EQ(type, RuveDodCreateTypeFromName(upper.c_str())) << upper;
   }
   EXPECT_EQ(nullptr, RuveDodCreateTypeTable[0].name);
}

TEST(CreateTypeTableTest, FlagsMeetWhatTheReadersExpect)
{
   // The loop uses this list only as an upper limit for childAllowed; the second loop proves
   // through the accessor that each listed type really has the flag.
   const std::set<uint32_t> childTypes = {2, 4, 7, 12, 22, 26, 27};
   const std::set<uint32_t> nativeBuilt = {11, 12, 16, 17, 19, 26, 27};
   for (uint32_t type = 0; type < RUVEDOD_CREATE_TYPE_ROWS; type++) {
      const RuveDodCreateTypeRow &row = RuveDodCreateTypeTable[type];
      if (row.childAllowed) {
         EXPECT_TRUE(childTypes.count(type)) << type;
      }
      if (nativeBuilt.count(type)) {
         EXPECT_TRUE(row.native) << type;
         EXPECT_FALSE(row.legacy) << type;
      }
      if (row.name == nullptr) {
         // The sum is zero only when all four flags are clear, so a row without a name must not
         // carry a property.
         EXPECT_EQ(0, row.legacy + row.childAllowed + row.native + row.parentAllowed) << type;
      }
   }
   EXPECT_TRUE(RuveDodCreateTypeTable[4].legacy);
   /* Every type a child may be made as can also carry children of its own. */
   for (uint32_t type : childTypes) {
      EXPECT_TRUE(RuveDodCreateTypeIsChildAllowed(type)) << type;
      EXPECT_TRUE(RuveDodCreateTypeIsParentAllowed(type)) << type;
   }
   // Numbers such as 29 and 0xFFFFFFFF must give 0 from the accessors.
   EXPECT_EQ(0, RuveDodCreateTypeIsLegacy(29));
   EXPECT_EQ(0, RuveDodCreateTypeIsNative(0xFFFFFFFFu));
}

TEST(CreateTypeTableTest, UnknownNamesGiveTypeTwentyNineWithALogLine)
{
   GzaTest::StartLogRecording();
   EXPECT_EQ(RUVEDOD_CREATE_UNKNOWN, RuveDodCreateTypeFromName("noSuchDiskType"));
   /* A NULL row must not match anything, the empty name included. */
   EXPECT_EQ(RUVEDOD_CREATE_UNKNOWN, RuveDodCreateTypeFromName(""));
   GzaTest::StopLogRecording();
   // One line for each of the two failed lookups.
   ASSERT_EQ(2u, GzaTest::LoggedLines().size());
   EXPECT_EQ("RUVEDOD-LIB_CREATE   : Unknown type of disk 'noSuchDiskType'\n",
             GzaTest::LoggedLines()[0]);
}

TEST(CreateTypeTableTest, NameCopies)
{
   char *name = RuveDodCreateTypeNameDup(RUVEDOD_CREATE_SPARSE_SINGLE);
   ASSERT_NE(nullptr, name);
   EXPECT_STREQ(RuveDodCreateTypeTable[2].name, name);
   // Equal text at a different address shows that the caller owns a copy, which is why it may be
   // freed.
   EXPECT_NE(RuveDodCreateTypeTable[2].name, name);
   Mem_Free(name);
   EXPECT_EQ(nullptr, RuveDodCreateTypeNameDup(0));
   EXPECT_EQ(nullptr, RuveDodCreateTypeNameDup(15));
   EXPECT_EQ(nullptr, RuveDodCreateTypeNameDup(29));
   EXPECT_EQ(nullptr, RuveDodCreateTypeNameDup(1000));
}

struct NameCase {
   const char *name;
   uint32_t index;
   const char *tag;
   const char *expected;
};

// Takes ownership of text. A null becomes "<null>" so that a missing name can stand in the same
// expected column as a real one.
std::string Take(char *text)
{
   std::string copy = text != nullptr ? text : "<null>";
   Mem_Free(text);
   return copy;
}

TEST(ExtentFileNameTest, TaggedNames)
{
   // The printed number is index + 1 padded to three digits: 0 gives 001, 11 gives 012, and 999
   // grows to 1000 instead of being cut. A dot in a directory, as in a.b/disk, is not taken for an
   // extension.
   const NameCase cases[] = {
      {"disk.tvdk", 0, "s", "disk-s001.tvdk"},
      {"disk.tvdk", 11, "f", "disk-f012.tvdk"},
      {"disk.tvdk", RUVEDOD_EXTENT_NO_INDEX, "flat", "disk-flat.tvdk"},
      {"disk", RUVEDOD_EXTENT_NO_INDEX, "flat", "disk-flat"},
      {"a.b/disk", 0, "s", "a.b/disk-s001"},
      {"/vm/a.b/disk.x.tvdk", 1, "f", "/vm/a.b/disk.x-f002.tvdk"},
      {"disk.tvdk", 999, "s", "disk-s1000.tvdk"},
   };
   for (const NameCase &c : cases) {
      EXPECT_EQ(c.expected, Take(RuveDodMakeExtentFileName(c.name, c.index, c.tag))) << c.name;
   }
   EXPECT_EQ(nullptr, RuveDodMakeExtentFileName(nullptr, 0, "s"));
}

TEST(ExtentFileNameTest, LegacyNames)
{
   // Index 0 leaves the name alone and index 1 adds -02. Unlike the tagged names, a dot in the
   // directory counts here, so a.b/disk becomes a-02.b/disk. The upper-case .REDO stays attached
   // to the extension before it, while .redo is treated as an ordinary extension.
   const NameCase cases[] = {
      {"a.b/disk", 1, nullptr, "a-02.b/disk"},
      {"a.b/disk", 0, nullptr, "a.b/disk"},
      {"x.REDO", 1, nullptr, "x-02.REDO"},
      {"a.tvdk.REDO", 1, nullptr, "a-02.tvdk.REDO"},
      {".REDO", 1, nullptr, "-02.REDO"},
      {"a.tvdk.redo", 2, nullptr, "a.tvdk-03.redo"},
      {"disk", 1, nullptr, "disk-02"},
   };
   for (const NameCase &c : cases) {
      EXPECT_EQ(c.expected, Take(RuveDodMakeLegacyExtentFileName(c.name, c.index))) << c.name;
   }
}

TEST(ExtentFileNameTest, NativeNamesByType)
{
   // Types 19 and 2 have no native extent name and must give null.
   const struct {
      uint32_t type;
      const char *expected;
   } cases[] = {
      {11, "d-flat.tvdk"},  {12, "d-delta.tvdk"},    {16, "d-rdm.tvdk"},
      {17, "d-rdmp.tvdk"},  {26, "d-sesparse.tvdk"}, {27, "d-nebbsparse.tvdk"},
      {19, "<null>"},       {2, "<null>"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.expected, Take(RuveDodMakeNativeExtentFileName("d.tvdk", c.type))) << c.type;
   }
}

} // namespace
