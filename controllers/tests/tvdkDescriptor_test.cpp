/*
 * A descriptor's disk database lines: parsing, the rewrite with changes, and the changes it
 * refuses. No server.
 */
#include <gtest/gtest.h>

#include <string>

#include "controllers/datastoreFileAccess.h"
#include "controllers/tvdkDescriptor.h"
#include "kltSdkClient/kltSdkException.h"

namespace {

using YoxRuveDodCommon::Controller::DiskDB;
using YoxRuveDodCommon::Util::TvdkDescriptor;

// Runs ParseDDB alone, with no rewrite, and returns the map by value, so it outlives the local
// descriptor.
DiskDB Parsed(const std::string &text)
{
   TvdkDescriptor descriptor(text);
   descriptor.ParseDDB();
   return descriptor.GetEntries();
}

TEST(TvdkDescriptor, ParsesTheDDBLinesOnly)
{
   // The maps are compared whole, so an extra key fails a row just as a missing one does. A line
   // splits at its first equals sign: ddb.k = "a=b" gives k the value a=b. A repeated key keeps
   // its last value, and the prefix counts only in lower case at the start of a line, after
   // optional blanks.
   struct Case {
      const char *text;
      DiskDB entries;
   } cases[] = {
      {"ddb.uuid = \"60 00 C2\"\n", {{"uuid", "60 00 C2"}}},
      {"ddb.uuid=\"60 00 C2\"", {{"uuid", "60 00 C2"}}},
      {"   ddb.adapterType = lsilogic  \r\n", {{"adapterType", "lsilogic"}}},
      {"ddb.k = \"\"\n", {{"k", ""}}},
      /* Quotes come off only as a pair around the whole value. */
      {"ddb.k = \"\n", {{"k", "\""}}},
      {"ddb.k = \"open\n", {{"k", "\"open"}}},
      {"ddb.k = a \"b\"\n", {{"k", "a \"b\""}}},
      {"ddb.k = \"a=b\"\n", {{"k", "a=b"}}},
      {"ddb. spaced key  = v\n", {{"spaced key", "v"}}},
      {"ddb.k = 1\nddb.k = 2\n", {{"k", "2"}}},
      {"# ddb.x = 1\nRW 2097152 SPARSE \"proddb.tvdk\"\nddb.noequals\nddb\nDDB.k = 1\n", {}},
      {"", {}},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Parsed(c.text), c.entries) << c.text;
   }
}

TEST(TvdkDescriptor, RewriteKeepsOtherLinesAndSortsTheEntriesAfterThem)
{
   // The ddb lines stand between others on purpose. k1 is replaced, k0 is added and k2 is carried
   // over; the indented, unquoted ddb.k1=v1 comes back without its indent and in the quoted form.
   TvdkDescriptor descriptor(
      "line-one\nddb.k2 = \"v2\"\n  ddb.k1=v1\n# note ddb.x\nline-two\n");
   descriptor.ParseDDB();
   descriptor.ApplyDDBChanges({{"k1", "new"}, {"k0", "z"}});
   EXPECT_EQ(descriptor.GetText(),
             "line-one\n# note ddb.x\nline-two\nddb.k0 = \"z\"\nddb.k1 = \"new\"\nddb.k2 = \"v2\"\n");
   EXPECT_EQ(descriptor.GetEntries(), (DiskDB{{"k0", "z"}, {"k1", "new"}, {"k2", "v2"}}));

   /* An extent whose file name holds "ddb." stays; a text without a final line feed gets one,
      and no blank line appears. */
   TvdkDescriptor extent("# Disk DescriptorFile\nRW 2097152 SPARSE \"proddb.tvdk\"\nddb.b = 2\nddb.a = 1");
   extent.ParseDDB();
   extent.ApplyDDBChanges({});
   EXPECT_EQ(extent.GetText(),
             "# Disk DescriptorFile\nRW 2097152 SPARSE \"proddb.tvdk\"\nddb.a = \"1\"\nddb.b = \"2\"\n");
   // Without a ParseDDB call there are no entries to append. The blank line of the text itself
   // stays, and its final line feed is not doubled.
   TvdkDescriptor blank("a\n\nb\n");
   blank.ApplyDDBChanges({});
   EXPECT_EQ(blank.GetText(), "a\n\nb\n");
}

TEST(TvdkDescriptor, ChangesThatWouldWriteOtherLinesAreRefused)
{
   // A line feed or carriage return in a key or value, or an equals sign in a key, would read back
   // as something else. The last map pairs a good entry with a bad one, so a refusal must leave
   // the good one out too.
   for (const DiskDB &changes : {DiskDB{{"k\nddb.evil", "v"}}, DiskDB{{"k", "v\nddb.x = 1"}},
                                 DiskDB{{"k", "v\r"}}, DiskDB{{"a=b", "v"}},
                                 DiskDB{{"ok", "1"}, {"z\r", "2"}}}) {
      TvdkDescriptor descriptor("x\nddb.k = \"old\"\n");
      descriptor.ParseDDB();
      EXPECT_THROW(descriptor.ApplyDDBChanges(changes), KltSdkClient::KltSdkException)
         << changes.begin()->first;
      // A refusal is all or nothing: neither the text nor the map may have moved when the
      // exception arrives.
      EXPECT_EQ(descriptor.GetText(), "x\nddb.k = \"old\"\n");
      EXPECT_EQ(descriptor.GetEntries(), (DiskDB{{"k", "old"}}));
   }
}

TEST(TrimSpaces, RemovesWhiteSpaceAtBothEnds)
{
   // White space alone becomes an empty string, and inner blanks stay. The two bytes of a UTF-8
   // letter must not be taken for white space, although they are negative where char is signed.
   struct Case {
      const char *in;
      const char *out;
   } cases[] = {{"  a b \t\r\n", "a b"}, {"\v\f", ""}, {"", ""}, {"x", "x"}, {" \xc3\xa4 ", "\xc3\xa4"}};
   for (const Case &c : cases) {
      std::string text = c.in;
      YoxRuveDodCommon::Util::TrimSpaces(text);
      EXPECT_EQ(text, c.out) << c.in;
   }
}

} // namespace
