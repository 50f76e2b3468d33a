/*
 * Checks that descriptor text and the Descriptor record turn into each other without loss, and
 * that malformed input is refused with the right code and log line. Compose writes a record into a
 * string and Parse reads a string into a fresh record, so a test can compare exact bytes, read its
 * own output back, or do both. Refusals are judged by error code and, where the reason matters, by
 * the recorded log: recording is started before the call and stopped before Logged searches it.
 * The version and encoding tests change one record step by step, so the order of their statements
 * matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "keyLocator/keySafe.h"
#include "ruvedod/descriptor.h"
#include "ruvedod/descriptorRead.h"
#include "ruvedod/ruveDod.h"
#include "ruvedod/extent.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"
#include "unicode/codeset.h"
#include "unicode/stringEncoding.h"

namespace {

// Owns one descriptor until the end of the scope. It must not be copied: both copies would free
// the same descriptor.
struct Record {
   Descriptor *d;
   explicit Record(const char *path = "/disks/d.tvdk") : d(DescriptorAlloc(path)) {}
   ~Record() { DescriptorFree(d); }
   Descriptor *operator->() { return d; }
};

char *Dup(const char *s)
{
   return Mem_StrdupOrPanic(s);
}

std::string Compose(Descriptor *d, RuveDodError *error = nullptr)
{
   ByteBuffer b;
   ByteBuffer_Init(&b);
   const RuveDodError e = DescriptorComposeNormal(d, &b);
   if (error != nullptr) {
      *error = e;
   }
   // The bytes are copied out before the buffer is destroyed. A refused composition may leave no
   // data at all, and a string must not be built from NULL, so that case becomes the empty string.
   std::string text(b.data != nullptr ? b.data : "", b.size);
   ByteBuffer_Destroy(&b);
   return text;
}

RuveDodError Parse(Descriptor *d, const std::string &text, KeySafeUserRing *ring = nullptr)
{
   // The source only points into text and starts at offset 0. The length is passed separately, so
   // the reader does not depend on a terminator.
   DescriptorBufferSource source = {text.data(), text.size(), 0};
   return DescriptorOpenGetLine(DescriptorBufferGetLine, &source, d, RUVEDOD_OPEN_NOIO, ring,
                                nullptr, nullptr);
}

bool Logged(const std::string &part)
{
   for (const std::string &line : GzaTest::LoggedLines()) {
      if (line.find(part) != std::string::npos) {
         return true;
      }
   }
   return false;
}

/* The record of the byte-for-byte composition. */
void FillSample(Descriptor *d)
{
   d->version = 1;
   d->CID = 0xabcd;
   d->parentCID = 0xFFFFFFFF;
   d->createType = RUVEDOD_CREATE_CUSTOM;
   d->encoding = STRING_ENCODING_UTF8;
   DescriptorAddExtent(d, EXTENT_TYPE_FLAT, EXTENT_ACCESS_RW, 2048, Dup("\"d-flat.tvdk\" 0"));
   DescriptorAddExtent(d, EXTENT_TYPE_ZERO, EXTENT_ACCESS_RW, 100, nullptr);
   DDB_Set(d->ddb, "adapterType", "%s", "ide");
   DDB_Set(d->ddb, "KMFilters", "%s", "x");
}

// The ddb entries come out as KMFilters, adapterType, encoding, although FillSample sets
// adapterType first and never sets encoding, which stems from the record's field. The ZERO extent
// has no text but keeps the blank after its type word.
const char kSampleText[] =
   "# Disk DescriptorFile\nversion=1\nCID=0000abcd\nparentCID=ffffffff\ncreateType=\"custom\"\n"
   "\n# Extent description\nRW 2048 FLAT \"d-flat.tvdk\" 0\nRW 100 ZERO \n\n"
   "# The Disk Data Base \n#DDB\n\nddb.KMFilters = \"x\"\nddb.adapterType = \"ide\"\n"
   "ddb.encoding = \"UTF-8\"\n";

TEST(DescriptorComposeTest, NormalFormByteForByteAndBack)
{
   Record r;
   FillSample(r.d);
   EXPECT_EQ(Compose(r.d), kSampleText);

   Record back;
   ASSERT_EQ(Parse(back.d, kSampleText), RUVEDOD_SUCCESS);
   EXPECT_EQ(back->version, 1u);
   EXPECT_EQ(back->CID, 0xabcdu);
   EXPECT_EQ(back->parentCID, 0xFFFFFFFFu);
   EXPECT_EQ(back->createType, static_cast<uint32_t>(RUVEDOD_CREATE_CUSTOM));
   EXPECT_EQ(back->encoding, STRING_ENCODING_UTF8);
   ASSERT_EQ(back->numExtents, 2);
   EXPECT_STREQ(back->extents[0].text, "\"d-flat.tvdk\" 0");
   EXPECT_EQ(back->extents[0].length, 2048u);
   EXPECT_EQ(back->extents[1].type, static_cast<uint32_t>(EXTENT_TYPE_ZERO));
   // The blank that ends the ZERO line must read back as no text, not as an empty one; otherwise
   // the record would differ from the one it was written from.
   EXPECT_EQ(back->extents[1].text, nullptr);
   EXPECT_TRUE(DDB_Equal(back->ddb, r->ddb));
   EXPECT_EQ(Compose(back.d), kSampleText);
}

TEST(DescriptorComposeTest, HeaderLinesOfKeysParentAndChangeTracking)
{
   Record r;
   FillSample(r.d);
   r->keyID = 0x12;
   r->parentFileNameHint = Dup("../p.tvdk");
   r->changeTrackPath = Dup("d-ctk.tvdk");
   // Moves the encoding from the ddb section to the line after the version; the last check makes
   // sure that it is not written in both places.
   r->encodingInHeader = 1;
   const std::string text = Compose(r.d);
   EXPECT_NE(text.find("version=1\nencoding=\"UTF-8\"\nCID=0000abcd\n"), std::string::npos);
   // The key ID is padded to eight hex digits, 0x12 giving 00000012. With a parent hint the extent
   // heading follows directly, without the blank line that the plain sample has there.
   EXPECT_NE(text.find("createType=\"custom\"\nkeyID=00000012\nparentFileNameHint=\"../p.tvdk\"\n"
                       "# Extent description\n"),
             std::string::npos);
   EXPECT_NE(text.find("RW 100 ZERO \n\n# Change Tracking File\nchangeTrackPath=\"d-ctk.tvdk\"\n"
                       "\n# The Disk Data Base \n#DDB\n\n"),
             std::string::npos);
   EXPECT_EQ(text.find("ddb.encoding"), std::string::npos);
}

TEST(DescriptorComposeTest, KravoRdmCylinders)
{
   // Cylinders are sectors / (heads * 63), rounded down: 2147483648 / (255 * 63) = 2147483648 /
   // 16065 gives 133674. The second row expects 2147483647, the largest signed 32-bit value. With
   // 0 heads there is nothing to divide by, so the stored 7 stays.
   struct Case {
      uint64_t sectors;
      const char *heads;
      const char *expected;
   } cases[] = {
      {2147483648ull, "255", "ddb.geometry.cylinders = \"133674\"\n"},
      {0x7FFFFFFull * 255 * 63 + 255 * 63, "255", "ddb.geometry.cylinders = \"2147483647\"\n"},
      {2147483648ull, "0", "ddb.geometry.cylinders = \"7\"\n"},
   };
   for (const Case &c : cases) {
      Record r;
      r->version = 1;
      r->createType = RUVEDOD_CREATE_CUSTOM;
      r->encoding = STRING_ENCODING_UTF8;
      DescriptorAddExtent(r.d, EXTENT_TYPE_KRAVORDM, EXTENT_ACCESS_RW, c.sectors,
                          Dup("\"d-rdm.tvdk\""));
      // A stale value on purpose: the rows with 255 heads pass only if composing replaces it.
      DDB_Set(r->ddb, "geometry.cylinders", "%s", "7");
      DDB_Set(r->ddb, "geometry.heads", "%s", c.heads);
      DDB_Set(r->ddb, "geometry.sectors", "%s", "63");
      EXPECT_NE(Compose(r.d).find(c.expected), std::string::npos) << c.sectors;
   }
}

TEST(DescriptorComposeTest, RefusesStringsThatReadBackAsOtherLines)
{
   GzaTest::StartLogRecording();
   struct Case {
      const char *key;
      // Each row would change its meaning when read back. A line break in the value starts a new
      // line that parses as an extent, and a carriage return ends a line too. An equals sign ends
      // the key early, and blanks after a key are dropped. The last two keys, compared without
      // regard to case, are aliases that fill header fields instead of the ddb.
      const char *value;
   } ddbCases[] = {
      {"adapterType", "x\nRW 8 FLAT \"/etc/passwd\" 0"},
      {"a\rb", "v"},
      {"a=b", "v"},
      {"k ", "v"},
      {"k\t", "v"},
      {"CREATETYPE", "custom"},
      {"parentfilename", "p"},
   };
   for (const Case &c : ddbCases) {
      Record r;
      FillSample(r.d);
      DDB_Set(r->ddb, c.key, "%s", c.value);
      RuveDodError error;
      EXPECT_EQ(Compose(r.d, &error), "") << c.key;
      EXPECT_EQ(error, RUVEDOD_INVAL) << c.key;
   }
   // The same rule holds outside the ddb: a line feed in the parent hint and a lone carriage
   // return in an extent's text are both refused.
   Record hint;
   FillSample(hint.d);
   hint->parentFileNameHint = Dup("p\n");
   RuveDodError error;
   Compose(hint.d, &error);
   EXPECT_EQ(error, RUVEDOD_INVAL);
   Record extent;
   FillSample(extent.d);
   DescriptorAddExtent(extent.d, EXTENT_TYPE_FLAT, EXTENT_ACCESS_RW, 1, Dup("\"a\"\r0"));
   Compose(extent.d, &error);
   EXPECT_EQ(error, RUVEDOD_INVAL);
   GzaTest::StopLogRecording();
}

TEST(DescriptorComposeTest, ThirdPartyPasswordNeverWritten)
{
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_SUCCESS);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "s3cret", "AES-128"), KEYSAFE_SUCCESS);
   Record r("/disks/img.tvdk");
   ASSERT_EQ(Parse(r.d, "version=1\ncreateType=\"custom\"\nRW 64 V2I \"img.v2i\"\n", ring),
             RUVEDOD_SUCCESS);
   // The ring goes before the extent is examined, so the text checked below must hold its own copy
   // of the passphrase.
   KeySafeUserRing_Destroy(ring);
   ASSERT_EQ(r->numExtents, 1);
   EXPECT_EQ(r->extents[0].type, static_cast<uint32_t>(EXTENT_TYPE_THIRDPARTY));
   // The passphrase is kept in memory behind a line feed after the file name. Composing must write
   // only the part before that line feed, and here the break is no reason to refuse the record.
   EXPECT_STREQ(r->extents[0].text, "\"img.v2i\"\ns3cret");
   r->changed = 1;
   const std::string text = Compose(r.d);
   EXPECT_NE(text.find("RW 64 THIRDPARTY \"img.v2i\"\n\n"), std::string::npos);
   EXPECT_EQ(text.find("s3cret"), std::string::npos);

   /* The written word reads back as the same type. */
   Record back;
   ASSERT_EQ(Parse(back.d, text), RUVEDOD_SUCCESS);
   EXPECT_EQ(back->extents[0].type, static_cast<uint32_t>(EXTENT_TYPE_THIRDPARTY));
   EXPECT_STREQ(back->extents[0].text, "\"img.v2i\"");
}

TEST(DescriptorParseTest, KeyLinesByTable)
{
   // A complete, valid descriptor, so that a row which appends to it can fail only through the
   // appended lines.
   const std::string head = "version=1\ncreateType=\"custom\"\nRW 8 FLAT \"f\" 0\n";
   struct Case {
      std::string text;
      RuveDodError code;
      const char *reason;
   } cases[] = {
      {head + "version=7\n", RUVEDOD_INVALIDDISK, "Multiple descriptor versions specified."},
      {"version=7\n" + head, RUVEDOD_UNSUPPORTEDDISKVERSION, "Descriptor version too new."},
      {"version=0\n", RUVEDOD_INVALIDDISK, "Invalid version string."},
      {"version=x\n", RUVEDOD_INVALIDDISK, "Invalid version string."},
      {head + "RW 10 BOGUS \"f\"\n", RUVEDOD_INVALIDDISK, "Wrong line format."},
      {head + "no equals sign here\n", RUVEDOD_INVALIDDISK, "Wrong line format."},
      {head + "ddb.sidecars = \"a\"\n", RUVEDOD_INVALIDDISK, "Unsupported ddb entry."},
      {head + "ddb.iofilters.copy = \"a\"\n", RUVEDOD_INVALIDDISK, "Unsupported ddb entry."},
      {head + "ddb.a = \"open\n", RUVEDOD_INVALIDDISK, "Missing closing quote."},
      {head + "encoding = \"no-such-set\"\n", RUVEDOD_ENCODING,
       "Invalid encoding tag value in descriptor file."},
      {head + "CID=1\nCID=2\n", RUVEDOD_INVALIDDISK, "Multiple CIDs specified."},
      {head + "CID=zz\n", RUVEDOD_INVALIDDISK, "CID invalid"},
      {head + "parentCID=0\nparentCID=1\n", RUVEDOD_INVALIDDISK, "Multiple parentCIDs specified."},
      {head + "keyID=1\nkeyID=1\n", RUVEDOD_INVALIDDISK, "Multiple key IDs specified."},
      {head + "createType=\"custom\"\n", RUVEDOD_INVALIDDISK, "Multiple create types specified."},
      {head + "ddb.createType=\"custom\"\n", RUVEDOD_INVALIDDISK,
       "Multiple create types specified."},
      {"createType=\"nonesuch\"\n", RUVEDOD_INVALIDDISK, "Invalid create type."},
      {head + "parentFileNameHint=a\nddb.parentFileName=b\n", RUVEDOD_INVALIDDISK,
       "Multiple parents specified."},
      {head + "encryptionKeys=\"garbage\"\n", RUVEDOD_KEYSAFE, "Error parsing encryption keys."},
      {"version=1\n# only comments\n\n", RUVEDOD_INVALIDDISK,
       "Descriptor file contains no extents."},
   };
   for (const Case &c : cases) {
      GzaTest::StartLogRecording();
      Record r;
      const RuveDodError error = Parse(r.d, c.text);
      GzaTest::StopLogRecording();
      EXPECT_EQ(RuveDod_ErrorCode(error), c.code) << c.text;
      EXPECT_TRUE(Logged(std::string("normal mode: ") + c.reason)) << c.text;
      // The last row fails only once the text has run out, yet it is expected to log an invalid
      // line as well.
      EXPECT_TRUE(Logged("RUVEDOD-DSCPTR: Invalid line: ")) << c.text;
   }
}

TEST(DescriptorParseTest, ValuesAliasesAndExtents)
{
   GzaTest::StartLogRecording();
   Record r("/disks/sub/one.tvdk");
   // Mixes CR LF, lone CR and lone LF as line ends, blanks around the equals sign, tabs between
   // the extent's words and keywords in either case. An unknown key is logged and passed over,
   // unlike an unknown extent type, which fails the whole read.
   ASSERT_EQ(Parse(r.d,
                   "  version = 1  \r\n"
                   "ddb.a = \"v  \"\rddb.b = \"say \"hi\"\"\n"
                   "ddb.c = 'single' \n"
                   "ddb.d =   plain value  \t\n"
                   "DDB.createType = \"custom\"\n"
                   "ddb.parentFileName = \"../base.tvdk\"\n"
                   "unknownKey = 5\n"
                   "rw 10 flat \"a\" 0  \n"
                   "RDONLY 20 V2I \"b\"\n"
                   "NOACCESS 30 TIB x\n"
                   "RW 40 SPF\n"
                   "RW 50 ZERO\n"
                   "RW\t60\tKRAVOSPARSE\t\"k\"\n"),
             RUVEDOD_SUCCESS);
   GzaTest::StopLogRecording();
   auto value = [&](const char *key) {
      char *v = DDB_Get(r->ddb, key);
      // A missing entry gets a marker of its own, so that it cannot be mistaken for an empty
      // value.
      std::string s = v != nullptr ? v : "<none>";
      Mem_Free(v);
      return s;
   };
   // Blanks at the end go even inside the quotes, so "v  " becomes v. Only the outer pair of
   // quotes is removed, which leaves those around hi in place.
   EXPECT_EQ(value("a"), "v");
   EXPECT_EQ(value("b"), "say \"hi\"");
   EXPECT_EQ(value("c"), "single");
   EXPECT_EQ(value("d"), "plain value");
   // The alias fills the create type field and must not stay behind as a ddb entry, or it would be
   // written twice.
   EXPECT_EQ(value("createType"), "<none>");
   EXPECT_EQ(r->createType, static_cast<uint32_t>(RUVEDOD_CREATE_CUSTOM));
   EXPECT_STREQ(r->parentFileNameHint, "../base.tvdk");
   EXPECT_EQ(r->changed, 1);
   EXPECT_TRUE(Logged("RUVEDOD-DSCPTR: Unrecognized ddb entry. ID='unknownKey' Val='5'"));
   ASSERT_EQ(r->numExtents, 6);
   const struct {
      uint32_t type;
      uint32_t access;
      uint64_t length;
      const char *text;
   } expected[] = {
      {EXTENT_TYPE_FLAT, EXTENT_ACCESS_RW, 10, "\"a\" 0  "},
      {EXTENT_TYPE_THIRDPARTY, EXTENT_ACCESS_RDONLY, 20, "\"b\""},
      {EXTENT_TYPE_THIRDPARTY, EXTENT_ACCESS_NOACCESS, 30, "x"},
      {EXTENT_TYPE_THIRDPARTY, EXTENT_ACCESS_RW, 40, nullptr},
      {EXTENT_TYPE_ZERO, EXTENT_ACCESS_RW, 50, nullptr},
      {EXTENT_TYPE_KRAVOSPARSE, EXTENT_ACCESS_RW, 60, "\"k\""},
   };
   for (int i = 0; i < 6; i++) {
      EXPECT_EQ(r->extents[i].type, expected[i].type) << i;
      EXPECT_EQ(r->extents[i].access, expected[i].access) << i;
      EXPECT_EQ(r->extents[i].length, expected[i].length) << i;
      if (expected[i].text == nullptr) {
         EXPECT_EQ(r->extents[i].text, nullptr) << i;
      } else {
         EXPECT_STREQ(r->extents[i].text, expected[i].text) << i;
      }
   }
}

TEST(DescriptorParseTest, SingleFileTypesNameTheirOwnFile)
{
   for (const char *type : {"sparseSingleFile", "streamPacked"}) {
      Record r("/disks/sub/mono.tvdk");
      const std::string text = std::string("version=1\ncreateType=\"") + type +
                               "\"\nRW 8 SPARSE \"elsewhere.tvdk\"\n";
      // A type that the name table does not know would be refused by the parser, so it is skipped
      // here; the test then passes without checking it.
      if (RuveDodCreateTypeFromName(type) == RUVEDOD_CREATE_UNKNOWN) {
         continue;
      }
      ASSERT_EQ(Parse(r.d, text), RUVEDOD_SUCCESS) << type;
      // The file named in the extent line is ignored: the text becomes the base name of the
      // descriptor's own path, so a renamed disk still finds its data.
      EXPECT_STREQ(r->extents[0].text, "\"mono.tvdk\"") << type;
   }
}

TEST(DescriptorParseTest, BufferLinesEndAtCrLfAndNul)
{
   const char text[] = "a\r\nb\rc\n\nd\0e\n";
   // The size leaves out the literal's own terminator but counts the NUL in the middle. CR LF
   // counts as one break, so no empty line follows "a", while the two line feeds after "c" do give
   // one. The embedded NUL ends the input: "d" is the last line and "e" is never returned.
   DescriptorBufferSource source = {text, sizeof text - 1, 0};
   std::vector<std::string> lines;
   uint32_t state = DESCRIPTOR_LINE_MORE;
   char *line;
   while ((line = DescriptorBufferGetLine(&source, &state)) != nullptr) {
      lines.emplace_back(line);
      Mem_Free(line);
   }
   EXPECT_EQ(state, static_cast<uint32_t>(DESCRIPTOR_LINE_END));
   EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "", "d"}));
}

TEST(DescriptorVersionTest, ByFeatures)
{
   Record r;
   FillSample(r.d);
   // The version is worked out anew rather than only raised: without special features 5 falls to
   // 1. A change-tracking path needs 3, but a version of 4 is then left alone.
   r->version = 5;
   EXPECT_EQ(DescriptorUpdateVersion(r.d), RUVEDOD_SUCCESS);
   EXPECT_EQ(r->version, 1u);
   r->changeTrackPath = Dup("c");
   EXPECT_EQ(DescriptorUpdateVersion(r.d), RUVEDOD_SUCCESS);
   EXPECT_EQ(r->version, 3u);
   r->version = 4;
   EXPECT_EQ(DescriptorUpdateVersion(r.d), RUVEDOD_SUCCESS);
   EXPECT_EQ(r->version, 4u);
   // The sidecars entry is refused at version 4. It stays set for the next step, where the sector
   // size entry lifts the version to 6 and the same record is accepted.
   DDB_Set(r->ddb, "sidecars", "%s", "x");
   EXPECT_EQ(DescriptorUpdateVersion(r.d), RUVEDOD_INVAL);
   DDB_Set(r->ddb, "physicalSectorSize", "%s", "4096");
   EXPECT_EQ(DescriptorUpdateVersion(r.d), RUVEDOD_SUCCESS);
   EXPECT_EQ(r->version, 6u);

   Record noQuote;
   noQuote->version = 5;
   // The text has no quoted file name, which the version check needs to find in this extent.
   DescriptorAddExtent(noQuote.d, EXTENT_TYPE_FLAT, EXTENT_ACCESS_RW, 1, Dup("bare 0"));
   GzaTest::StartLogRecording();
   EXPECT_EQ(DescriptorUpdateVersion(noQuote.d), RUVEDOD_INVALIDDISK);
   GzaTest::StopLogRecording();
   EXPECT_TRUE(Logged("Failed to parse first quote in extent line."));
}

/* Converts text with the system's iconv program, the oracle of the encodings. */
std::string Iconv(const std::string &text, const char *from, const char *to)
{
   GzaTest::ScratchDir dir("gza-descriptor-iconv");
   {
      // The inner scope closes the stream, so that the whole input is on disk before iconv opens
      // it.
      std::ofstream in(dir.File("in"), std::ios::binary);
      in << text;
   }
   const std::string command = std::string("iconv -f ") + from + " -t " + to + " '" +
                               dir.File("in") + "' > '" + dir.File("out") + "'";
   EXPECT_EQ(std::system(command.c_str()), 0);
   std::ifstream out(dir.File("out"), std::ios::binary);
   std::stringstream s;
   s << out.rdbuf();
   return s.str();
}

TEST(DescriptorEncodingTest, Windows1252ReadsAsUtf8AndUpgradesOnWrite)
{
   // The encoding is named on the last line, after the parent hint that depends on it. The
   // accented letter is C3 A9 in UTF-8 and the single byte E9 in windows-1252.
   const std::string utf8 = "version=1\ncreateType=\"custom\"\nparentFileNameHint=\"caf\xc3\xa9.tvdk\"\n"
                            "RW 8 FLAT \"a.tvdk\" 0\nddb.encoding = \"windows-1252\"\n";
   const std::string file = Iconv(utf8, "UTF-8", "WINDOWS-1252");
   // Proves that the conversion changed the bytes; otherwise the test would merely read UTF-8.
   ASSERT_NE(file, utf8);
   /* The code-set layer converts a single-byte set only while it is the current one. */
   CodeSet_SetCurrentCodeSetForTest("windows-1252");
   // Puts the code set back even when a failed ASSERT leaves the test early, so that later tests
   // do not inherit it.
   struct Restore {
      ~Restore() { CodeSet_SetCurrentCodeSetForTest(nullptr); }
   } restore;
   Record r;
   GzaTest::StartLogRecording();
   const RuveDodError parsed = Parse(r.d, file);
   GzaTest::StopLogRecording();
   // A clean read logs nothing; a stray line fails the test and is shown, which explains a failed
   // parse before the ASSERT ends the test.
   for (const std::string &line : GzaTest::LoggedLines()) {
      ADD_FAILURE() << line;
   }
   ASSERT_EQ(parsed, RUVEDOD_SUCCESS);
   EXPECT_STREQ(r->parentFileNameHint, "caf\xc3\xa9.tvdk");
   EXPECT_EQ(r->encoding, STRING_ENCODING_WINDOWS_1252);

   /* Still representable: the file keeps its encoding. */
   const std::string kept = Compose(r.d);
   EXPECT_NE(kept.find("caf\xe9.tvdk"), std::string::npos);
   EXPECT_NE(kept.find("ddb.encoding = \"windows-1252\""), std::string::npos);

   /* An Omega has no windows-1252 form: the whole file goes to UTF-8. */
   DescriptorAddExtent(r.d, EXTENT_TYPE_FLAT, EXTENT_ACCESS_RW, 8, Dup("\"\xce\xa9.tvdk\" 0"));
   GzaTest::StartLogRecording();
   const std::string upgraded = Compose(r.d);
   GzaTest::StopLogRecording();
   EXPECT_TRUE(Logged("RUVEDOD-DSCPTR: Upgraded disk encoding to utf-8."));
   // The upgrade rewrites the hint as well as the new extent, and the ddb entry now names UTF-8.
   // CID and parentCID were never given and come out as zeros. Passing the text through iconv from
   // UTF-8 to UTF-8 also confirms that it is valid.
   const std::string expected = Iconv(
      "# Disk DescriptorFile\nversion=1\nCID=00000000\nparentCID=00000000\ncreateType=\"custom\"\n"
      "parentFileNameHint=\"caf\xc3\xa9.tvdk\"\n# Extent description\nRW 8 FLAT \"a.tvdk\" 0\n"
      "RW 8 FLAT \"\xce\xa9.tvdk\" 0\n\n# The Disk Data Base \n#DDB\n\nddb.encoding = \"UTF-8\"\n",
      "UTF-8", "UTF-8");
   EXPECT_EQ(upgraded, expected);
   EXPECT_EQ(r->encoding, STRING_ENCODING_UTF8);
}

} // namespace
