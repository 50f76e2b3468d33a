/*
 * These tests pin down how thumbprint text becomes an SSL ID and back, and how the in-memory store
 * keeps IDs by host and digest type. IDs come from Parse, which wraps them in an owning pointer.
 * The store tests go through the fixture, which swaps in a hand-driven clock so that expiry can be
 * tested to the microsecond. Because the store outlives each test, a test must remove as many
 * references as it added or let them expire, or later tests would see its mappings.
 */
#include "ssl/sslIdDb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/hostinfoClock.h"
#include "base/utilMem.h"
#include "pendrix/captureSink.h"

namespace {

struct SSLIdDeleter {
   void operator()(SSLId *id) const { SSLId_Free(id); }
};
using SSLIdPtr = std::unique_ptr<SSLId, SSLIdDeleter>;

SSLIdPtr
Parse(const char *text, uint32_t digestType = 1)
{
   return SSLIdPtr(SSLId_FromString(digestType, text));
}

// Builds count colon-separated bytes that differ from their neighbours: index 0 gives "00", 1
// gives "71" and 2 gives "E2". The digits are upper case while printing gives lower case, so
// callers compare lengths and not text.
std::string
Hex(size_t count)
{
   std::string text;
   for (size_t i = 0; i < count; i++) {
      static const char digits[] = "0123456789ABCDEF";
      if (i > 0) {
         text += ":";
      }
      text += digits[(i * 7) % 16];
      text += digits[i % 16];
   }
   return text;
}

/* SSL ID parsing and printing. */

struct ParseCase {
   const char *text;
   const char *printed; /* NULL: the text is no thumbprint */
};

class SSLIdParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SSLIdParseTest, ParsesAndPrints)
{
   const ParseCase &c = GetParam();
   SSLIdPtr id = Parse(c.text);

   if (c.printed == nullptr) {
      EXPECT_EQ(id, nullptr) << "'" << c.text << "'";
      return;
   }
   ASSERT_NE(id, nullptr) << "'" << c.text << "'";
   EXPECT_STREQ(SSLId_ToString(id.get()), c.printed);
   // The text length includes the terminator: "ab:cd:0f" has 8 characters and needs 9.
   EXPECT_EQ(SSLIdTextLength(id.get()), strlen(c.printed) + 1);
}

// A group is judged by its value and not its digit count: "0ff" is 255 and fits a byte, "100" is
// 256 and does not. One trailing colon is accepted, but an empty group at the start or in the
// middle is not. Blanks may surround a group but cannot replace the colon. The long run of f must
// be refused rather than wrap into range.
INSTANTIATE_TEST_SUITE_P(
   Texts, SSLIdParseTest,
   ::testing::Values(ParseCase{"AB:cd:0f", "ab:cd:0f"}, ParseCase{"ab:CD:0F", "ab:cd:0f"},
                     ParseCase{"0ff", "ff"}, ParseCase{"0:1:2", "00:01:02"},
                     ParseCase{"ab : cd", "ab:cd"}, ParseCase{"  ab:\tcd  ", "ab:cd"},
                     ParseCase{"ab:", "ab"}, ParseCase{"0x1f:2", "1f:02"},
                     ParseCase{"100", nullptr}, ParseCase{"-1", nullptr},
                     ParseCase{"ab cd", nullptr}, ParseCase{"ab::cd", nullptr},
                     ParseCase{":ab", nullptr}, ParseCase{"", nullptr}, ParseCase{"   ", nullptr},
                     ParseCase{"ab;cd", nullptr}, ParseCase{"zz", nullptr},
                     ParseCase{"fffffffffffffffffffffff", nullptr}));

TEST(SSLIdTest, EqualComparesDigestTypeLengthAndBytes)
{
   SSLIdPtr upper = Parse("AB:cd:0f");
   SSLIdPtr lower = Parse("ab:CD:0F");
   SSLIdPtr otherType = Parse("ab:cd:0f", 2);
   SSLIdPtr shorter = Parse("ab:cd");
   SSLIdPtr otherByte = Parse("ab:cd:0e");

   EXPECT_TRUE(SSLId_Equal(upper.get(), lower.get()));
   EXPECT_EQ(upper->length, 3u);
   EXPECT_FALSE(SSLId_Equal(upper.get(), otherType.get()));
   EXPECT_FALSE(SSLId_Equal(upper.get(), shorter.get()));
   EXPECT_FALSE(SSLId_Equal(upper.get(), otherByte.get()));
   EXPECT_EQ(SSLId_GetDigestType(otherType.get()), 2u);
}

TEST(SSLIdTest, DigestSizesPrintAtThreeCharactersPerByteLessOne)
{
   for (size_t bytes : {1u, 20u, 32u}) {
      SSLIdPtr id = Parse(Hex(bytes).c_str());
      ASSERT_NE(id, nullptr);
      EXPECT_EQ(id->length, bytes);
      EXPECT_EQ(strlen(SSLId_ToString(id.get())), 3 * bytes - 1);
   }
}

TEST(SSLIdTest, ToStringCachesTextThatCopyTextReproduces)
{
   SSLIdPtr id = Parse("01:23:45:67:89:AB:CD:EF");
   // Eight bytes print as 8 * 3 - 1 = 23 characters, so 24 holds them and the terminator exactly.
   char uncached[24];

   /* Formatted straight from the bytes before the cache exists. */
   EXPECT_EQ(SSLIdCopyText(id.get(), uncached, sizeof uncached), 23u);
   // Copying must not create the cache as a side effect; only SSLId_ToString does.
   EXPECT_EQ(id->text, nullptr);

   const char *text = SSLId_ToString(id.get());
   // This compares pointers, not contents: the second call has to return the same cached text,
   // which the ID owns.
   EXPECT_EQ(SSLId_ToString(id.get()), text);
   EXPECT_EQ(id->textSize, 24u);

   char cached[24];
   EXPECT_EQ(SSLIdCopyText(id.get(), cached, sizeof cached), 23u);
   EXPECT_STREQ(cached, "01:23:45:67:89:ab:cd:ef");
   EXPECT_STREQ(uncached, cached);
}

TEST(SSLIdTest, FormatHexGroupsOfNoByteWritesEmptyText)
{
   // Filled beforehand, so the empty string below proves that a terminator was written even
   // without any bytes.
   char buffer[4] = "xyz";
   EXPECT_EQ(SSLIdFormatHexGroups(nullptr, 0, buffer, sizeof buffer), 0u);
   EXPECT_STREQ(buffer, "");
}

using SSLIdDeathTest = ::testing::Test;

TEST_F(SSLIdDeathTest, ShortBufferStops)
{
   const char *verify = "VERIFY .*ssl/sslIdDb:[0-9]+";
   SSLIdPtr id = Parse("ab:cd");
   // "ab:cd" needs 6 bytes with its terminator, so this buffer is one short.
   char buffer[5];

   EXPECT_DEATH(SSLIdCopyText(id.get(), buffer, sizeof buffer), verify);
   // Fills the cache, so the next check reaches the copy from cached text, while the one before
   // formatted from the bytes. Death tests run their statement in a child process, so the ID here
   // stays usable.
   SSLId_ToString(id.get());
   EXPECT_DEATH(SSLIdCopyText(id.get(), buffer, sizeof buffer), verify);
   EXPECT_DEATH(SSLIdFormatHexGroups(id->bytes, 2, buffer, sizeof buffer), verify);
   EXPECT_DEATH(SSLId_Free(nullptr), verify);
}

/* The store. Its state is process-wide: every test leaves it empty. */

std::atomic<uint64_t> fakeNow{0};

uint64_t
FakeClock(void)
{
   return fakeNow.load();
}

class SSLIdDbTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // Time is in microseconds and starts at one second, set anew so that no test inherits the
      // clock of the one before.
      fakeNow = 1000000;
      Hostinfo_SetInterruptTimeForTest(FakeClock);
      db = SSLIdDb_GetMemoryDb();
   }

   void TearDown() override
   {
      SSLIdDb_Release(db);
      Hostinfo_SetInterruptTimeForTest(nullptr);
   }

   // The parsed ID is freed on return, so the store must keep a copy of its own. Each call adds
   // one reference that needs its own remove. A failed ASSERT leaves only this helper, not the
   // calling test.
   void Add(const char *host, const char *text, uint32_t digestType = 1)
   {
      SSLIdPtr id = Parse(text, digestType);
      ASSERT_NE(id, nullptr);
      EXPECT_TRUE(SSLIdDb_Add(db, host, id.get()));
   }

   /* The stored text, or "" when nothing is stored. */
   std::string Stored(const char *host, uint32_t digestType = 1)
   {
      SSLIdPtr id(SSLIdDb_Lookup(db, host, digestType));
      if (id == nullptr) {
         return "";
      }
      EXPECT_EQ(SSLId_GetDigestType(id.get()), digestType);
      return SSLId_ToString(id.get());
   }

   const SSLIdDb *db = nullptr;
};

TEST_F(SSLIdDbTest, HandleIsOneConstantTableOfThreeOperations)
{
   ASSERT_NE(db, nullptr);
   EXPECT_EQ(SSLIdDb_GetMemoryDb(), db);
   EXPECT_NE(db->add, nullptr);
   EXPECT_NE(db->lookup, nullptr);
   EXPECT_NE(db->remove, nullptr);
}

TEST_F(SSLIdDbTest, LookupReturnsCallerOwnedCopyOfStoredText)
{
   EXPECT_EQ(Stored("hyx1.example"), "");
   Add("hyx1.example", "AA:BB:CC");
   EXPECT_EQ(Stored("hyx1.example"), "aa:bb:cc");
   SSLIdDb_Remove(db, "hyx1.example", 1);
   EXPECT_EQ(Stored("hyx1.example"), "");
}

TEST_F(SSLIdDbTest, HostNamesMatchIgnoringCaseDigestTypesExactly)
{
   Add("Hyx2.Example", "01:02");
   Add("hyx2.example", "03:04", 2);

   // The last two hosts differ by a missing letter and a trailing dot: neither a prefix nor the
   // dotted form of a name counts as a match.
   struct {
      const char *host;
      uint32_t digestType;
      const char *stored;
   } cases[] = {
      {"hyx2.example", 1, "01:02"}, {"HYX2.EXAMPLE", 1, "01:02"}, {"Hyx2.Example", 2, "03:04"},
      {"hyx2.example", 3, ""},      {"hyx2.exampl", 1, ""},       {"hyx2.example.", 1, ""},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Stored(c.host, c.digestType), c.stored) << c.host << " type " << c.digestType;
   }

   SSLIdDb_Remove(db, "HYX2.example", 1);
   EXPECT_EQ(Stored("hyx2.example", 1), "");
   EXPECT_EQ(Stored("hyx2.example", 2), "03:04");
   SSLIdDb_Remove(db, "hyx2.example", 2);
   EXPECT_EQ(Stored("hyx2.example", 2), "");
}

std::string
HostKey(const char *host)
{
   char *key = SSLIdDb_HostKey(host);
   std::string text = key;
   Mem_Free(key);
   return text;
}

// Only a leading bracket triggers the change; then one closing bracket is dropped from the end if
// present, so "[fe80::1]x]" keeps its inner one. Case is preserved, so ignoring case is left to
// the comparison of keys.
TEST(SSLIdDbHostKey, DropsTheBracketsOfAnIpv6Literal)
{
   EXPECT_EQ(HostKey("[::1]"), "::1");
   EXPECT_EQ(HostKey("[fe80::1]x]"), "fe80::1]x");
   EXPECT_EQ(HostKey("[::1"), "::1");
   EXPECT_EQ(HostKey("vc01"), "vc01");
   EXPECT_EQ(HostKey("VC01"), "VC01");
   EXPECT_EQ(HostKey("::1"), "::1");
   EXPECT_EQ(HostKey(""), "");
}

/* A mapping added under one form of a host is found, and removed, under the other. */
TEST_F(SSLIdDbTest, BracketedAndBareIpv6LiteralsAreOneHost)
{
   Add("[fe80::7]", "07");
   EXPECT_EQ(Stored("fe80::7"), "07");
   EXPECT_EQ(Stored("[FE80::7]"), "07");
   SSLIdDb_Remove(db, "fe80::7", 1);
   EXPECT_EQ(Stored("[fe80::7]"), "");
}

// Two adds for one host make one mapping with two references. The newer text replaces the older at
// once, and the first remove only lowers the count, so "22:22" is still found until the second.
TEST_F(SSLIdDbTest, AddsCountReferencesAndReplaceText)
{
   Add("hyx3", "11:11");
   Add("HYX3", "22:22");
   EXPECT_EQ(Stored("hyx3"), "22:22");

   SSLIdDb_Remove(db, "hyx3", 1);
   EXPECT_EQ(Stored("hyx3"), "22:22");
   SSLIdDb_Remove(db, "hyx3", 1);
   EXPECT_EQ(Stored("hyx3"), "");

   /* Removing what is not there is no error and leaves others alone. */
   Add("hyx4", "44");
   SSLIdDb_Remove(db, "hyx3", 1);
   SSLIdDb_Remove(db, "hyx4", 9);
   EXPECT_EQ(Stored("hyx4"), "44");
   SSLIdDb_Remove(db, "hyx4", 1);
}

TEST_F(SSLIdDbTest, AddLeavesTheCallersIdIntact)
{
   SSLIdPtr id = Parse("de:ad:be:ef");
   // Gives the ID a cached text before the add, so the check covers that text as well as the
   // bytes.
   SSLId_ToString(id.get());
   SSLIdDb_Add(db, "hyx5", id.get());
   EXPECT_STREQ(SSLId_ToString(id.get()), "de:ad:be:ef");
   id.reset();
   EXPECT_EQ(Stored("hyx5"), "de:ad:be:ef");
   SSLIdDb_Remove(db, "hyx5", 1);
}

// The adds happen at 1,000,000 (old1), 1,000,010 (old2) and 101,000,010 (young). The old mappings
// are never removed by hand; the sweep made by a later add has to clear them.
TEST_F(SSLIdDbTest, AddExpiresOldMappingsFromTheOldEndOnly)
{
   Add("old1", "01");
   fakeNow += 10;
   Add("old2", "02");
   fakeNow += 100 * 1000000;
   Add("young", "03");

   /* Exactly 300 s after old1's add is not yet more than 300 s. */
   fakeNow = 1000000 + SSLIDDB_MAPPING_LIFETIME_US;
   Add("trigger", "04");
   EXPECT_EQ(Stored("old1"), "01");

   /* old1 and old2 are now over age, young is not: the sweep stops there. */
   fakeNow = 1000000 + SSLIDDB_MAPPING_LIFETIME_US + 11;
   {
      Pendrix::Service::ScopedLogCapture capture;
      Add("trigger", "05");
      EXPECT_EQ(capture->GetLines(),
                (std::vector<std::string>{
                   "MemoryDbMappingsExpire: Expiring SSL ID mapping, hostname old1 SSL ID 01",
                   "MemoryDbMappingsExpire: Expiring SSL ID mapping, hostname old2 SSL ID 02"}));
   }
   EXPECT_EQ(Stored("old1"), "");
   EXPECT_EQ(Stored("old2"), "");
   EXPECT_EQ(Stored("young"), "03");
   EXPECT_EQ(Stored("trigger"), "05");

   /* Lookups neither expire nor renew: young is over age now but stays until an add. */
   fakeNow += 200 * 1000000;
   EXPECT_EQ(Stored("young"), "03");
   Add("trigger", "06");
   EXPECT_EQ(Stored("young"), "");

   /* trigger was renewed by every add; it holds three references. */
   for (int i = 0; i < 3; i++) {
      EXPECT_EQ(Stored("trigger"), "06");
      SSLIdDb_Remove(db, "trigger", 1);
   }
   EXPECT_EQ(Stored("trigger"), "");
}

// Renewal updates the stamp but not the position, and the sweep stops at the first mapping that is
// young enough. At the last add behind is 300,000,001 old and over age, but head, before it, is
// only 150,000,001 old, so behind survives.
TEST_F(SSLIdDbTest, RenewedHeadShieldsExpiredMappingsBehindIt)
{
   Add("head", "01");
   Add("behind", "02");
   fakeNow += SSLIDDB_MAPPING_LIFETIME_US / 2;
   Add("head", "01"); /* renewed in place, still first */

   fakeNow += SSLIDDB_MAPPING_LIFETIME_US / 2 + 1;
   Add("other", "03");
   EXPECT_EQ(Stored("behind"), "02");

   // Twice, because head was added twice.
   SSLIdDb_Remove(db, "head", 1);
   SSLIdDb_Remove(db, "head", 1);
   SSLIdDb_Remove(db, "behind", 1);
   SSLIdDb_Remove(db, "other", 1);
}

TEST_F(SSLIdDbTest, ClockBehindTheNewestStampExpiresNothing)
{
   fakeNow = 5 * SSLIDDB_MAPPING_LIFETIME_US;
   Add("future", "01");
   // The clock is now below the stamp of future. An unsigned difference would wrap to a huge age
   // and expire the mapping, which must not happen.
   fakeNow = 1;
   Add("past", "02");
   EXPECT_EQ(Stored("future"), "01");
   SSLIdDb_Remove(db, "future", 1);
   SSLIdDb_Remove(db, "past", 1);
}

} // namespace
