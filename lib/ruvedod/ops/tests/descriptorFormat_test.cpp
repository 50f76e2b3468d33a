/*
 * Checks how a disk descriptor record becomes text and how text becomes a record again, with
 * expected bytes, error codes and log lines written out by hand. Records are built by hand or
 * parsed from a string in memory, composed, and often parsed once more, so that writer and reader
 * are held to the same format. The version tests share this setup and look at how the contents of
 * a record choose its version number. Failure reasons are read from the recorded log, so recording
 * has to be on while the call under test runs. The encoding test uses the system's iconv program
 * for its expected bytes, and the legacy URI tests install a small object store of their own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "crypto/cryptoError.h"
#include "keyLocator/keySafe.h"
#include "objlib/objLib.h"
#include "objlib/objLibError.h"
#include "objlib/objLibRegistry.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruveDod.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodSize.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"
#include "unicode/codeset.h"
#include "unicode/stringEncoding.h"

namespace {

// Owns one descriptor for the length of a scope, so a test that leaves early through an ASSERT
// still frees it. Pass it by reference or use r.d: a copy would hold the same pointer and free it
// a second time.
struct Record {
   Descriptor *d;
   explicit Record(const char *path = "/disks/d.tvdk") : d(DescriptorAlloc(path)) {}
   ~Record() { DescriptorFree(d); }
   Descriptor *operator->() { return d; }
};

// Gives string fields and extent texts a heap copy. The tests hand the result to a descriptor and
// do not free it themselves, so a literal must not be passed in its place.
char *Dup(const char *s)
{
   return Mem_StrdupOrPanic(s);
}

// Returns the composed text, and the result code through error when the caller asks for it. A
// caller that passes no error sees a refusal only as text that does not match.
std::string Compose(Descriptor *d, RuveDodError *error = nullptr)
{
   ByteBuffer b;
   ByteBuffer_Init(&b);
   const RuveDodError e = DescriptorComposeNormal(d, &b);
   if (error != nullptr) {
      *error = e;
   }
   // The data pointer can still be null when nothing was written, and building a std::string from
   // a null pointer is undefined, so an empty literal takes its place. The size is passed along so
   // that the bytes are taken by count and not up to a terminator.
   std::string text(b.data != nullptr ? b.data : "", b.size);
   ByteBuffer_Destroy(&b);
   return text;
}

// Feeds the text to the reader line by line from memory, with no file behind the record's path.
// The source points into text and starts at position 0, so text must outlive the call. The open is
// made with RUVEDOD_OPEN_NOIO, which lets a record with a key ID parse although no data key was
// found; KeySafeIsExportedAndReadBack shows the same text failing with flags 0.
RuveDodError Parse(Descriptor *d, const std::string &text, KeySafeUserRing *ring = nullptr)
{
   DescriptorBufferSource source = {text.data(), text.size(), 0};
   return DescriptorOpenGetLine(DescriptorBufferGetLine, &source, d, RUVEDOD_OPEN_NOIO, ring,
                                nullptr, nullptr);
}

// Matches a part of a line, so callers can leave out prefixes and variable tails. The recorded
// lines stay readable after recording stops, which is why several tests stop first and ask
// afterwards.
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
   // A ZERO extent has no backing file, so its text is null. The normal form still writes the
   // separator after the word, which is where the trailing space of "RW 100 ZERO " in the sample
   // comes from.
   DescriptorAddExtent(d, EXTENT_TYPE_ZERO, EXTENT_ACCESS_RW, 100, nullptr);
   DDB_Set(d->ddb, "adapterType", "%s", "ide");
   DDB_Set(d->ddb, "KMFilters", "%s", "x");
}

// Numbers show the fixed width of the format: CID 0xabcd is written as 0000abcd. The two data base
// keys appear with KMFilters first although FillSample sets adapterType first, so the order of the
// lines is not the order of the calls. The encoding stands last, as a ddb line, because FillSample
// leaves encodingInHeader unset.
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

   // Parsing goes into a second record, so that nothing left over from the first can satisfy the
   // checks. Composing that second record again at the end shows that reading loses nothing the
   // writer needs.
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
   // The blank after ZERO reads back as no text at all, a null pointer and not an empty string.
   EXPECT_EQ(back->extents[1].text, nullptr);
   EXPECT_TRUE(DDB_Equal(back->ddb, r->ddb));
   EXPECT_EQ(Compose(back.d), kSampleText);
}

// Covers the optional lines and their places. With encodingInHeader set, the encoding moves up
// between version and CID and the ddb.encoding line goes away, so it is written once. A parent
// hint is followed directly by the extent heading, without the blank line that the sample has
// there. The change tracking section sits between the extents and the data base.
TEST(DescriptorComposeTest, HeaderLinesOfKeysParentAndChangeTracking)
{
   Record r;
   FillSample(r.d);
   r->keyID = 0x12;
   r->parentFileNameHint = Dup("../p.tvdk");
   r->changeTrackPath = Dup("d-ctk.tvdk");
   r->encodingInHeader = 1;
   const std::string text = Compose(r.d);
   EXPECT_NE(text.find("version=1\nencoding=\"UTF-8\"\nCID=0000abcd\n"), std::string::npos);
   EXPECT_NE(text.find("createType=\"custom\"\nkeyID=00000012\nparentFileNameHint=\"../p.tvdk\"\n"
                       "# Extent description\n"),
             std::string::npos);
   EXPECT_NE(text.find("RW 100 ZERO \n\n# Change Tracking File\nchangeTrackPath=\"d-ctk.tvdk\"\n"
                       "\n# The Disk Data Base \n#DDB\n\n"),
             std::string::npos);
   EXPECT_EQ(text.find("ddb.encoding"), std::string::npos);
}

// For a KRAVORDM extent the cylinder count is worked out from the size on writing and replaces the
// stored 7. With 255 heads and 63 sectors a cylinder has 16065 sectors, and 2147483648 / 16065
// gives 133674 with the remainder dropped. With 0 heads there is nothing to divide by, and the
// stored 7 is written as it is.
TEST(DescriptorComposeTest, KravoRdmCylinders)
{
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
      DDB_Set(r->ddb, "geometry.cylinders", "%s", "7");
      DDB_Set(r->ddb, "geometry.heads", "%s", c.heads);
      DDB_Set(r->ddb, "geometry.sectors", "%s", "63");
      EXPECT_NE(Compose(r.d).find(c.expected), std::string::npos) << c.sectors;
   }
}

// The writer must refuse strings that the reader would take for something else. A line feed or a
// carriage return starts a new line, an equals sign inside a key moves the split between key and
// value, and blanks at the end of a key would be trimmed. The keys createType and parentFileName,
// in whatever case, would be read as the header fields of that meaning, since the reader accepts
// them with the ddb prefix too.
TEST(DescriptorComposeTest, RefusesStringsThatReadBackAsOtherLines)
{
   GzaTest::StartLogRecording();
   struct Case {
      const char *key;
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
      // A refusal must leave no partial text, so the output is compared with the empty string as
      // well as the code with RUVEDOD_INVAL. The rest of the record is the valid sample, which
      // leaves the added key or value as the cause.
      EXPECT_EQ(Compose(r.d, &error), "") << c.key;
      EXPECT_EQ(error, RUVEDOD_INVAL) << c.key;
   }
   Record hint;
   FillSample(hint.d);
   hint->parentFileNameHint = Dup("p\n");
   RuveDodError error;
   Compose(hint.d, &error);
   EXPECT_EQ(error, RUVEDOD_INVAL);
   // The rule holds for extent texts too, here with a carriage return in a FLAT extent. A
   // third-party extent is different: its text may hold a line feed, as the next test shows.
   Record extent;
   FillSample(extent.d);
   DescriptorAddExtent(extent.d, EXTENT_TYPE_FLAT, EXTENT_ACCESS_RW, 1, Dup("\"a\"\r0"));
   Compose(extent.d, &error);
   EXPECT_EQ(error, RUVEDOD_INVAL);
   GzaTest::StopLogRecording();
}

// While reading with a key ring, the reader appends the passphrase to the text of a third-party
// extent, after a line feed. The writer must cut the text at that line feed, so the passphrase
// stays in memory and does not reach the descriptor. The type word changes on the way: V2I is read
// as the third-party type, and THIRDPARTY is written for it.
TEST(DescriptorComposeTest, ThirdPartyPasswordNeverWritten)
{
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_SUCCESS);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "s3cret", "AES-128"), KEYSAFE_SUCCESS);
   Record r("/disks/img.tvdk");
   ASSERT_EQ(Parse(r.d, "version=1\ncreateType=\"custom\"\nRW 64 V2I \"img.v2i\"\n", ring),
             RUVEDOD_SUCCESS);
   // The ring goes away before the extent text is looked at, so the passphrase in the text has to
   // be the record's own copy.
   KeySafeUserRing_Destroy(ring);
   ASSERT_EQ(r->numExtents, 1);
   EXPECT_EQ(r->extents[0].type, static_cast<uint32_t>(EXTENT_TYPE_THIRDPARTY));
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

TEST(DescriptorComposeTest, RecordWithoutANamedCreateTypeIsRefused)
{
   /* A file without a createType line reads as type 0, whose empty name would not read back. */
   Record r;
   ASSERT_EQ(Parse(r.d, "version=1\nRW 8 ZERO\n"), RUVEDOD_SUCCESS);
   EXPECT_EQ(r->createType, static_cast<uint32_t>(RUVEDOD_CREATE_NONE));
   GzaTest::StartLogRecording();
   RuveDodError error;
   EXPECT_EQ(Compose(r.d, &error), "");
   GzaTest::StopLogRecording();
   EXPECT_EQ(error, RUVEDOD_INVAL);
   EXPECT_TRUE(Logged("Refusing to write a descriptor of create type 0"));
   Record back;
   // A missing createType line is accepted, but a line with an empty name is not. This is why the
   // writer cannot simply write an empty name for type 0.
   EXPECT_EQ(Parse(back.d, "version=1\ncreateType=\"\"\nRW 8 ZERO\n"), RUVEDOD_INVALIDDISK);
}

// Follows a key safe from sealing through composing to parsing. The expected encryptionKeys value
// comes from KeySafe_Export on the same safe, because sealed data cannot be written out by hand.
TEST(DescriptorComposeTest, KeySafeIsExportedAndReadBack)
{
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_SUCCESS);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "pw", "AES-128"), KEYSAFE_SUCCESS);
   const uint8_t data[] = {'d', 'k'};
   Record r;
   FillSample(r.d);
   ASSERT_EQ(KeySafe_SealData(ring, data, sizeof data, &r->keySafe), KEYSAFE_SUCCESS);
   r->keyID = 0x12;
   char *exported = nullptr;
   size_t size = 0;
   ASSERT_EQ(KeySafe_Export(r->keySafe, &exported, &size), KEYSAFE_SUCCESS);
   // The exported text is copied before Crypto_ZeroFreeText wipes and releases the buffer.
   const std::string keys = exported;
   Crypto_ZeroFreeText(exported);
   const std::string text = Compose(r.d);
   EXPECT_NE(text.find("createType=\"custom\"\nkeyID=00000012\nencryptionKeys=\"" + keys +
                       "\"\n\n# Extent description\n"),
             std::string::npos)
      << text;

   /* The ring unlocks the safe; no data key is found yet, which only a metadata open allows. */
   Record back;
   ASSERT_EQ(Parse(back.d, text, ring), RUVEDOD_SUCCESS);
   EXPECT_EQ(back->keyID, 0x12u);
   ASSERT_NE(back->keySafe, nullptr);
   // The parsed safe must export to the same characters again; otherwise a plain read and write
   // would alter the keys line of the file.
   EXPECT_EQ(Compose(back.d), text);
   Record needKey;
   // Reading moves the position inside a source, so the second open gets a new one that starts at
   // 0. Its flags are 0 where Parse passes RUVEDOD_OPEN_NOIO, and that difference turns the
   // success above into RUVEDOD_NEEDKEY.
   DescriptorBufferSource source = {text.data(), text.size(), 0};
   GzaTest::StartLogRecording();
   EXPECT_EQ(DescriptorOpenGetLine(DescriptorBufferGetLine, &source, needKey.d, 0, ring, nullptr,
                                   nullptr),
             RUVEDOD_NEEDKEY);
   GzaTest::StopLogRecording();
   EXPECT_TRUE(Logged("normal mode:  Encryption key not available."));
   KeySafeUserRing_Destroy(ring);
}

/* A store whose "dreen://legacy/<x>" ids are upgraded to "dreen://new/<x>" ("fail" cannot be). */
ObjLibError LegacyIs(const char *uri, bool *legacy)
{
   *legacy = strncmp(uri, "dreen://legacy/", 15) == 0;
   return OBJLIB_SUCCESS;
}

ObjLibError LegacyUpgrade(const char *, const char *uri, char **newUri)
{
   const std::string rest = uri + 15;
   if (rest == "fail") {
      return OBJLIB_INVALOBJID;
   }
   *newUri = Mem_StrdupOrPanic((rest == "same" ? std::string(uri) : "dreen://new/" + rest).c_str());
   return OBJLIB_SUCCESS;
}

// Only the two legacy operations are set and the remaining ones are null, so the tests with this
// store must stay with calls that need no other operation.
const ObjLibBackendOps kLegacyOps = {.IsLegacyURI = LegacyIs, .UpgradeLegacyURI = LegacyUpgrade};
const char *const kNoCapabilities[] = {nullptr};
const ObjLibBackendDesc kLegacyStore = {"dreen", &kLegacyOps, kNoCapabilities};

// Puts the test store in place before ObjLib_Init and takes it away after ObjLib_Exit, so the
// library does not change its backend while it is running. Resetting it to null keeps the store
// out of tests that run later in the same process.
class DescriptorLegacyUriTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ObjLib_SetTestBackend(OBJLIB_TYPE_DREEN, &kLegacyStore);
      ObjLib_Init();
   }
   void TearDown() override
   {
      ObjLib_Exit();
      ObjLib_SetTestBackend(OBJLIB_TYPE_DREEN, nullptr);
   }
};

// Upgrading happens in the composed text. A legacy name is replaced by the store's new one, and
// the line then holds the quoted name alone, without the 0 that followed it. When the upgrade
// fails or no quoted name can be found, the old text is written as it stands and the log says so,
// but composing still succeeds.
TEST_F(DescriptorLegacyUriTest, LegacyUrisAreWrittenUpgraded)
{
   struct Case {
      const char *text;
      const char *written;
      const char *logged;
   } cases[] = {
      {"\"dreen://legacy/abc\" 0", "\"dreen://new/abc\"", nullptr},
      {"\"dreen://legacy/fail\" 0", "\"dreen://legacy/fail\" 0",
       "Failed to update legacy uri for dreen://legacy/fail"},
      {"\"dreen://obj-1\" 0", "\"dreen://obj-1\" 0", nullptr},
      {"\"plain.tvdk\" 0", "\"plain.tvdk\" 0", nullptr},
      {"noquote 0", "noquote 0", "Failed to extract extent name for noquote 0"},
   };
   for (const Case &c : cases) {
      Record r;
      FillSample(r.d);
      DescriptorAddExtent(r.d, EXTENT_TYPE_FLAT, EXTENT_ACCESS_RW, 8, Dup(c.text));
      GzaTest::StartLogRecording();
      const std::string text = Compose(r.d);
      GzaTest::StopLogRecording();
      // The search takes in the line before and the blank line after, so extra characters behind
      // the expected text would make it fail.
      EXPECT_NE(text.find(std::string("RW 100 ZERO \nRW 8 FLAT ") + c.written + "\n\n"),
                std::string::npos)
         << c.text << "\n" << text;
      if (c.logged != nullptr) {
         EXPECT_TRUE(Logged(c.logged)) << c.text;
      }
      // Index 2, because FillSample has already added two extents.
      EXPECT_STREQ(r->extents[2].text, c.text) << "the record keeps its text";
   }

   /* Only a legacy name that the store would change asks for a rewrite. */
   struct Need {
      const char *text;
      bool expected;
   } needs[] = {
      {"\"dreen://legacy/abc\" 0", true},
      {"\"dreen://legacy/same\" 0", false},
      {"\"dreen://legacy/fail\" 0", false},
      {"\"dreen://obj-1\" 0", false},
   };
   // A failed upgrade and one that returns the same URI both answer false. Answering true for them
   // would ask for a rewrite that changes nothing, again at each open.
   for (const Need &n : needs) {
      Record r;
      FillSample(r.d);
      DescriptorAddExtent(r.d, EXTENT_TYPE_FLAT, EXTENT_ACCESS_RW, 8, Dup(n.text));
      EXPECT_EQ(DescriptorNeedsUriUpdate(r.d), n.expected) << n.text;
   }
}

/* The creation form of a create record of a FLAT extent beside the descriptor and a ZERO one. */
TEST(DescriptorComposeTest, CreationFormOfTwoExtents)
{
   // The zeroed array leaves backingFile null for the ZERO extent. The creation form differs from
   // the normal one: it has no CID lines, its first comment is worded differently, and ZERO has no
   // trailing space. The backing file /disks/two-flat.tvdk lies beside /disks/two.tvdk, so just
   // its base name is written.
   ExtentCreateParam extents[2] = {};
   extents[0].type = EXTENT_TYPE_FLAT;
   extents[0].perm = EXTENT_ACCESS_RW;
   extents[0].length = 2048;
   extents[0].backingFile = const_cast<char *>("/disks/two-flat.tvdk");
   extents[1].type = EXTENT_TYPE_ZERO;
   extents[1].perm = EXTENT_ACCESS_RDONLY;
   extents[1].length = 100;
   RuveDodCreateParam param = {};
   param.fileName = const_cast<char *>("/disks/two.tvdk");
   param.createType = RUVEDOD_CREATE_CUSTOM;
   param.u.custom = {2, 0, STRING_ENCODING_UTF8, RUVEDOD_CREATE_CUSTOM, extents};
   struct Case {
      uint8_t encodingInHeader;
      const char *changeTrackPath;
      uint32_t version;
      const char *fixture;
   } cases[] = {
      {0, nullptr, 1,
       "# Disk Descriptor file\nversion=1\ncreateType=\"custom\"\n# Extent description\n"
       "RW 2048 FLAT \"two-flat.tvdk\" 0\nRDONLY 100 ZERO\n\n# The Disk Data Base \n#DDB\n\n"
       "ddb.encoding = \"UTF-8\"\n"},
      {1, "two-ctk.tvdk", 3,
       "# Disk Descriptor file\nversion=3\nencoding=\"UTF-8\"\ncreateType=\"custom\"\n"
       "# Extent description\nRW 2048 FLAT \"two-flat.tvdk\" 0\nRDONLY 100 ZERO\n\n"
       "# Change Tracking File\nchangeTrackPath=\"two-ctk.tvdk\"\n\n# The Disk Data Base \n"
       "#DDB\n\n"},
   };
   for (const Case &c : cases) {
      param.u.custom.encodingInHeader = c.encodingInHeader;
      ByteBuffer out;
      ByteBuffer_Init(&out);
      // The three outputs start with values opposite to the expected ones, so the checks below
      // fail if the call does not set them.
      bool noDescriptor = true;
      uint64_t offset = 1;
      uint64_t size = 1;
      ASSERT_EQ(DescriptorComposeFromCreateParam(&param, 0, nullptr, c.changeTrackPath,
                                                 c.version, &out, &noDescriptor, &offset, &size),
                RUVEDOD_SUCCESS);
      EXPECT_EQ(std::string(out.data, out.size), c.fixture);
      EXPECT_FALSE(noDescriptor);
      // Both values are unsigned, so one sum of 0 stands for offset and size both being 0.
      EXPECT_EQ(offset + size, 0u);
      ByteBuffer_Destroy(&out);
   }

   /* A create type without a name, and a type whose table cannot compose its line. */
   for (uint32_t typeCase = 0; typeCase < 2; typeCase++) {
      RuveDodCreateParam bad = param;
      // Copying the parameter copies just the pointer to the extents. The array is therefore
      // copied too and the pointer redirected, so that changing a type here does not alter the
      // array shared by the other cases.
      ExtentCreateParam badExtents[2] = {extents[0], extents[1]};
      bad.u.custom.extents = badExtents;
      if (typeCase == 0) {
         bad.u.custom.descriptorCreateType = RUVEDOD_CREATE_NONE;
      } else {
         badExtents[1].type = EXTENT_TYPE_NBD;
      }
      ByteBuffer out;
      ByteBuffer_Init(&out);
      bool noDescriptor = false;
      uint64_t offset = 0;
      uint64_t size = 0;
      EXPECT_EQ(DescriptorComposeFromCreateParam(&bad, 0, nullptr, nullptr, 1, &out,
                                                 &noDescriptor, &offset, &size),
                RUVEDOD_INVAL)
         << typeCase;
      // The buffer must still be empty after a refusal, also when the fault lies in the second
      // extent and the lines before it could have been composed.
      EXPECT_EQ(out.size, 0u);
      ByteBuffer_Destroy(&out);
   }
}

TEST(DescriptorParseTest, KeyLinesByTable)
{
   // A complete, valid descriptor. A case that appends a line to it fails because of that line,
   // while the cases without it fail on their own first lines or for want of extents. The order of
   // checks shows in version=7: after head it is a repeated version, before head it is a version
   // too new. A parentCID of 0 still counts as given, so the second one is a repeat.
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
      // An invalid-line entry is expected for each case, including the last one, where the fault
      // is the absence of extents and shows up at the end of the text.
      EXPECT_TRUE(Logged("RUVEDOD-DSCPTR: Invalid line: ")) << c.text;
   }
}

// One input gathers the liberties the reader allows: blanks around the equals sign, a lone
// carriage return as a line end, either kind of quote or none, keywords in lower case, and tabs
// between the fields of an extent. An unknown key is logged and does not fail the open.
TEST(DescriptorParseTest, ValuesAliasesAndExtents)
{
   GzaTest::StartLogRecording();
   Record r("/disks/sub/one.tvdk");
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
      std::string s = v != nullptr ? v : "<none>";
      Mem_Free(v);
      return s;
   };
   EXPECT_EQ(value("a"), "v");
   // The value ends at the last quote of the line, so the inner quotes belong to it.
   EXPECT_EQ(value("b"), "say \"hi\"");
   EXPECT_EQ(value("c"), "single");
   EXPECT_EQ(value("d"), "plain value");
   // The ddb spelling of createType fills the record's field and is not kept in the data base,
   // where it would make the writer refuse the record.
   EXPECT_EQ(value("createType"), "<none>");
   EXPECT_EQ(r->createType, static_cast<uint32_t>(RUVEDOD_CREATE_CUSTOM));
   EXPECT_STREQ(r->parentFileNameHint, "../base.tvdk");
   EXPECT_EQ(r->changed, 1);
   EXPECT_TRUE(Logged("RUVEDOD-DSCPTR: Unrecognized ddb entry. ID='unknownKey' Val='5'"));
   ASSERT_EQ(r->numExtents, 6);
   // Blanks after an extent's text are kept, unlike those of a ddb value, as the first row shows.
   // An extent line with nothing behind its type gives a null text, for a third-party type as well
   // as for ZERO.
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

TEST(DescriptorParseTest, ExtentSizesStopAtTheLargestDisk)
{
   const uint64_t largest = RUVEDOD_MAX_CAPACITY_SECTORS;
   // The limit itself is accepted and one sector more is refused. The highest 64-bit value is
   // there to show that a size at the end of the range does not wrap round to a small, acceptable
   // one.
   for (uint64_t sectors : {largest, largest + 1, uint64_t{UINT64_MAX}}) {
      const std::string line = "RW " + std::to_string(sectors) + " FLAT \"a\" 0";
      uint32_t type = 0, access = 0;
      uint64_t length = 0;
      // Starts as null because Mem_Free runs for the refused sizes too.
      char *text = nullptr;
      EXPECT_EQ(sectors == largest,
                DescriptorParseExtentLine(line.c_str(), &type, &access, &length, &text))
         << line;
      Mem_Free(text);
   }
}

// For these types the data lies in the descriptor's own file, so the name in the extent line is
// ignored. "elsewhere.tvdk" becomes "mono.tvdk", the last part of the record's path, which keeps a
// renamed disk readable.
TEST(DescriptorParseTest, SingleFileTypesNameTheirOwnFile)
{
   for (const char *type : {"sparseSingleFile", "streamPacked"}) {
      Record r("/disks/sub/mono.tvdk");
      const std::string text = std::string("version=1\ncreateType=\"") + type +
                               "\"\nRW 8 SPARSE \"elsewhere.tvdk\"\n";
      // A name that the create type table does not know is passed over, since parsing it would
      // fail for that reason alone.
      if (RuveDodCreateTypeFromName(type) == RUVEDOD_CREATE_UNKNOWN) {
         continue;
      }
      ASSERT_EQ(Parse(r.d, text), RUVEDOD_SUCCESS) << type;
      EXPECT_STREQ(r->extents[0].text, "\"mono.tvdk\"") << type;
   }
}

TEST(DescriptorParseTest, BufferLinesEndAtCrLfAndNul)
{
   const char text[] = "a\r\nb\rc\n\nd\0e\n";
   // The size leaves out the terminator that the compiler adds but keeps the NUL in the middle. A
   // carriage return with a line feed counts as one line end, and each of them alone as one too,
   // so the text splits into a, b, c, an empty line and d. The NUL ends the input, and the e
   // behind it is not returned.
   DescriptorBufferSource source = {text, sizeof text - 1, 0};
   std::vector<std::string> lines;
   uint32_t state = DESCRIPTOR_LINE_MORE;
   char *line;
   // A null pointer means that no line is left; an empty line comes back as an empty string, so
   // the loop does not stop at it. The caller frees each line.
   while ((line = DescriptorBufferGetLine(&source, &state)) != nullptr) {
      lines.emplace_back(line);
      Mem_Free(line);
   }
   EXPECT_EQ(state, static_cast<uint32_t>(DESCRIPTOR_LINE_END));
   EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "", "d"}));
}

// The steps build on one record, so their order matters. Version 5 falls to 1 when no feature
// needs more, change tracking asks for 3, and a 4 that is already set with change tracking stays
// 4. The sidecars key is refused with or without a sector size, and once it is removed the sector
// size leads to version 6.
TEST(DescriptorVersionTest, ByFeatures)
{
   Record r;
   FillSample(r.d);
   r->version = 5;
   EXPECT_EQ(DescriptorUpdateVersion(r.d), RUVEDOD_SUCCESS);
   EXPECT_EQ(r->version, 1u);
   r->changeTrackPath = Dup("c");
   EXPECT_EQ(DescriptorUpdateVersion(r.d), RUVEDOD_SUCCESS);
   EXPECT_EQ(r->version, 3u);
   r->version = 4;
   EXPECT_EQ(DescriptorUpdateVersion(r.d), RUVEDOD_SUCCESS);
   EXPECT_EQ(r->version, 4u);
   DDB_Set(r->ddb, "sidecars", "%s", "x");
   EXPECT_EQ(DescriptorUpdateVersion(r.d), RUVEDOD_INVAL);
   DDB_Set(r->ddb, "physicalSectorSize", "%s", "4096");
   EXPECT_EQ(DescriptorUpdateVersion(r.d), RUVEDOD_INVAL);
   DDB_Unset(r->ddb, "sidecars");
   EXPECT_EQ(DescriptorUpdateVersion(r.d), RUVEDOD_SUCCESS);
   EXPECT_EQ(r->version, 6u);

   // An extent text without a quoted name stops the version choice with an error, because the file
   // name in it cannot be found.
   Record noQuote;
   noQuote->version = 5;
   DescriptorAddExtent(noQuote.d, EXTENT_TYPE_FLAT, EXTENT_ACCESS_RW, 1, Dup("bare 0"));
   GzaTest::StartLogRecording();
   EXPECT_EQ(DescriptorUpdateVersion(noQuote.d), RUVEDOD_INVALIDDISK);
   GzaTest::StopLogRecording();
   EXPECT_TRUE(Logged("Failed to parse first quote in extent line."));
}

/* The reader refuses these keys at every version, so a version-6 record must not hold them. */
TEST(DescriptorVersionTest, RefusedKeysAreRefusedBeforeTheSectorSizesChooseVersion6)
{
   for (const char *refused : {"sidecars", "iofilters", "iofilters.copy"}) {
      for (const char *sizeKey : {"logicalSectorSize", "physicalSectorSize"}) {
         Record r;
         FillSample(r.d);
         r->version = 1;
         DDB_Set(r->ddb, sizeKey, "%s", "4096");
         DDB_Set(r->ddb, refused, "%s", "x");
         EXPECT_EQ(DescriptorUpdateVersion(r.d), RUVEDOD_INVAL) << refused << " " << sizeKey;
         // A refusal must also leave the version as it was, or the caller would hold a record
         // already marked as version 6.
         EXPECT_EQ(r->version, 1u) << refused << " " << sizeKey;
      }
   }
}

/* Converts text with the system's iconv program, the oracle of the encodings. */
std::string Iconv(const std::string &text, const char *from, const char *to)
{
   GzaTest::ScratchDir dir("gza-descriptor-iconv");
   {
      // The inner scope closes the stream, so the bytes are on disk before iconv opens the file.
      std::ofstream in(dir.File("in"), std::ios::binary);
      in << text;
   }
   const std::string command = std::string("iconv -f ") + from + " -t " + to + " '" +
                               dir.File("in") + "' > '" + dir.File("out") + "'";
   // A failed command marks the test as failed but does not stop it; the function then returns
   // whatever the output file holds.
   EXPECT_EQ(std::system(command.c_str()), 0);
   std::ifstream out(dir.File("out"), std::ios::binary);
   std::stringstream s;
   s << out.rdbuf();
   return s.str();
}

TEST(DescriptorEncodingTest, Windows1252ReadsAsUtf8AndUpgradesOnWrite)
{
   const std::string utf8 = "version=1\ncreateType=\"custom\"\nparentFileNameHint=\"caf\xc3\xa9.tvdk\"\n"
                            "RW 8 FLAT \"a.tvdk\" 0\nddb.encoding = \"windows-1252\"\n";
   const std::string file = Iconv(utf8, "UTF-8", "WINDOWS-1252");
   // Confirms that the conversion did something. The accented letter takes the two bytes c3 a9 in
   // UTF-8 and the single byte e9 in windows-1252; with equal texts the test would prove nothing
   // about decoding.
   ASSERT_NE(file, utf8);
   /* The code-set layer converts a single-byte set only while it is the current one. */
   CodeSet_SetCurrentCodeSetForTest("windows-1252");
   // Resets the code set in a destructor, because the ASSERT below can leave the test early and
   // later tests would otherwise run with windows-1252.
   struct Restore {
      ~Restore() { CodeSet_SetCurrentCodeSetForTest(nullptr); }
   } restore;
   Record r;
   GzaTest::StartLogRecording();
   const RuveDodError parsed = Parse(r.d, file);
   GzaTest::StopLogRecording();
   // Reading this file should log nothing, so each recorded line is reported as a failure. This
   // comes before the ASSERT so that the reason is shown when the parse fails.
   for (const std::string &line : GzaTest::LoggedLines()) {
      ADD_FAILURE() << line;
   }
   ASSERT_EQ(parsed, RUVEDOD_SUCCESS);
   // Strings in the record are UTF-8 whatever the file used; the encoding field remembers the form
   // to write back.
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
   // Converting from UTF-8 to UTF-8 leaves the bytes alone but makes iconv reject an expected text
   // that is not valid UTF-8. Both CIDs are 00000000 because the parsed file named none.
   const std::string expected = Iconv(
      "# Disk DescriptorFile\nversion=1\nCID=00000000\nparentCID=00000000\ncreateType=\"custom\"\n"
      "parentFileNameHint=\"caf\xc3\xa9.tvdk\"\n# Extent description\nRW 8 FLAT \"a.tvdk\" 0\n"
      "RW 8 FLAT \"\xce\xa9.tvdk\" 0\n\n# The Disk Data Base \n#DDB\n\nddb.encoding = \"UTF-8\"\n",
      "UTF-8", "UTF-8");
   EXPECT_EQ(upgraded, expected);
   // Composing changes the record as well: after the upgrade its encoding is UTF-8, in step with
   // the text just written.
   EXPECT_EQ(r->encoding, STRING_ENCODING_UTF8);
}

} // namespace
