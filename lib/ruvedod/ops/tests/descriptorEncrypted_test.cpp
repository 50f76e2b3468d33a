/*
 * Enciphered descriptors: the package layout as an independent reader sees it, malformed and
 * oversized packages, opening with the right, a wrong or no ring, tampering, and the write-back
 * that keeps the key safe and refreshes the clear header.
 */
#include "ruvedod/descriptor/descriptorEncrypted.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/cryptoCipher.h"
#include "crypto/tests/support/cryptoTestBytes.h"
#include "crypto/tests/support/zeroFreeWatch.h"
#include "keyLocator/keySafe.h"
#include "misc/container/ddb.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/descriptor/descriptorWrite.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodKeyCache.h"
#include "support/objLibFixture.h"
#include "support/userRing.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

// The CID, the adapter type and the secret name are values the tests look for again: as fields of
// the opened descriptor, in the clear header after a write-back, and as text that must stay out of
// the log.
const char kText[] = "# Disk DescriptorFile\nversion=1\nCID=0000abcd\nparentCID=ffffffff\n"
                     "createType=\"custom\"\n\n# Extent description\nRW 8 ZERO\n\n"
                     "ddb.adapterType = \"lsilogic\"\nddb.secretName = \"hidden-parent\"\n";

using Ring = RuveDodTest::UserRing;

uint32_t LE32(const std::vector<uint8_t> &v, size_t at)
{
   // The top byte is widened to uint32_t before its shift because a byte promotes to int, and 0x80
   // or more shifted by 24 would run into the sign bit. The range is not checked, so at + 4 must
   // not exceed the size.
   return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

// Patches four bytes in place, low byte first, and does not grow the vector. For x = 23 the bytes
// are 0x17, 0, 0, 0.
void SetLE32(std::vector<uint8_t> &v, size_t at, uint32_t x)
{
   for (int i = 0; i < 4; i++) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

class DescriptorEncryptedTest : public ObjLibFixture {
protected:
   void SetUp() override
   {
      ObjLibFixture::SetUp();
      // Packages built from this safe open with mRing. A failure here is fatal, so the test body
      // is skipped.
      ASSERT_EQ(RuveDodNewKeySafeFromUserRing(mRing.ring, &mSafe), RUVEDOD_SUCCESS);
   }
   void TearDown() override
   {
      // The safe goes before the base fixture is torn down, the reverse of the order in SetUp.
      KeySafe_Destroy(mSafe);
      ObjLibFixture::TearDown();
   }
   // Copies the assembled package into a vector and frees the library's buffer, so that tests can
   // patch plain bytes they own. EXPECT is used because ASSERT cannot stand in a function that
   // returns a value.
   std::vector<uint8_t> Package(const uint8_t *header)
   {
      uint8_t *package = nullptr;
      size_t length = 0;
      // The size leaves out the literal's closing NUL, so the enciphered text ends with the last
      // newline.
      EXPECT_EQ(DescriptorAssembleEncrypted(kText, sizeof kText - 1, header, mSafe, &package,
                                            &length),
                RUVEDOD_SUCCESS);
      std::vector<uint8_t> v(package, package + length);
      free(package);
      return v;
   }
   std::string Put(const std::vector<uint8_t> &bytes)
   {
      // The stream is a temporary that is closed at the end of this statement, so the bytes are in
      // the file before the path is handed on. Truncation matters when a shorter package replaces
      // a longer one.
      std::ofstream(mPath, std::ios::binary | std::ios::trunc)
         .write(reinterpret_cast<const char *>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
      return mPath;
   }
   std::vector<uint8_t> FileBytes()
   {
      std::ifstream in(mPath, std::ios::binary);
      return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
   }
   // Clears *desc before the call, so a null seen after a failed open is not a pointer left from
   // an earlier, already freed descriptor.
   RuveDodError Open(KeySafeUserRing *ring, Descriptor **desc)
   {
      *desc = nullptr;
      return DescriptorOpen(mPath.c_str(), desc, RUVEDOD_OPEN_NOIO, ring, nullptr, nullptr,
                            nullptr);
   }

   Ring mRing{0x10};
   KeySafe *mSafe = nullptr;
   GzaTest::ScratchDir mDir{"gza-descriptor-encrypted"};
   // Must stay declared after mDir, since members are initialised in declaration order and this
   // one asks the directory for its name.
   std::string mPath = mDir.File("enc.tvdk");
};

TEST_F(DescriptorEncryptedTest, PackageLayoutReadByAnIndependentReader)
{
   uint8_t header[DESCRIPTOR_CLEAR_HEADER_SIZE] = {'b', 'u', 's', 'l', 'o', 'g', 'i', 'c'};
   // Offsets here count from the start of the clear header; in the package they are 4 higher,
   // behind the first length. So 7 is read at 20, and the bytes 0x34, 0x12 are read at 24 as
   // 0x1234.
   header[16] = 7;
   header[20] = 0x34;
   header[21] = 0x12;
   Put(Package(header));
   char *exported = nullptr;
   size_t exportSize = 0;
   ASSERT_EQ(KeySafe_Export(mSafe, &exported, &exportSize), 0);
   // The exported size counts the closing NUL, which is dropped here because the script also
   // prints the key safe without its last byte.
   const std::string safeText(exported, exportSize - 1);
   Crypto_ZeroFreeText(exported);

   // The layout is unpacked with Python's struct and shares no code with the library. The key safe
   // of n bytes starts at 32, its ciphertext length m is at 32 + n and the ciphertext starts at 36
   // + n. The script prints the numbers on one line and the safe's text after it, with no newline
   // added.
   const std::string script =
      "import struct,sys\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "h,=struct.unpack_from('<I',d,0)\n"
      "a,v,c=struct.unpack_from('<16sII',d,4)\n"
      "n,=struct.unpack_from('<I',d,28)\n"
      "k=d[32:32+n]\n"
      "m,=struct.unpack_from('<I',d,32+n)\n"
      "print(h,a.rstrip(b'\\0').decode(),v,hex(c),k[-1],len(d)-36-n-m,m%16)\n"
      "sys.stdout.write(k[:-1].decode())\n";
   const std::string scriptPath = mDir.File("layout.py"), out = mDir.File("layout.out");
   std::ofstream(scriptPath) << script;
   ASSERT_EQ(system(("python3 '" + scriptPath + "' '" + mPath + "' > '" + out + "'").c_str()), 0);
   std::ifstream in(out);
   std::string first;
   std::getline(in, first);
   std::string rest((std::istreambuf_iterator<char>(in)), {});
   /* 24, the clear header, the key safe with its NUL, and exactly m bytes of ciphertext. */
   EXPECT_EQ(first, "24 buslogic 7 0x1234 0 0 4");
   EXPECT_EQ(rest, safeText);
}

TEST_F(DescriptorEncryptedTest, MalformedAndOversizedPackages)
{
   const uint8_t zero[DESCRIPTOR_CLEAR_HEADER_SIZE] = {};
   const std::vector<uint8_t> good = Package(zero);
   const uint32_t n = LE32(good, 28);

   /* A package of exactly 16 MiB: the ciphertext length covers the padding. */
   std::vector<uint8_t> big(good.begin(), good.begin() + 36 + n);
   // Zeros stand in for the ciphertext. The package is still accepted, as this reader checks
   // lengths and hands the ciphertext over without deciphering it.
   big.resize(DESCRIPTOR_PACKAGE_MAX_SIZE, 0);
   SetLE32(big, 32 + n, static_cast<uint32_t>(big.size() - 36 - n));
   std::vector<uint8_t> tooBig = big;
   tooBig.push_back(0);

   std::vector<uint8_t> short23 = good;
   // One less than the 24 bytes of the clear header that the first length has to state.
   SetLE32(short23, 0, 23);
   std::vector<uint8_t> nPast = good;
   // With n equal to the whole file's size, a key safe starting at offset 32 must run past the
   // end.
   SetLE32(nPast, 28, static_cast<uint32_t>(good.size()));
   std::vector<uint8_t> mPast = good;
   // The good package ends exactly with its ciphertext, so one more than the true length already
   // points outside.
   SetLE32(mPast, 32 + n, LE32(good, 32 + n) + 1);

   struct Case {
      const char *name;
      // Held by reference to avoid copying the 16 MiB buffers, so the vectors above must outlive
      // the table.
      const std::vector<uint8_t> &bytes;
      RuveDodError expected;
      const char *line;
   } cases[] = {
      {"16 MiB", big, RUVEDOD_SUCCESS, nullptr},
      {"16 MiB and one byte", tooBig, RuveDod_MakeError(RUVEDOD_NOTENCDESC, 0),
       "RUVEDOD-DSCPTR: DescriptorReadEncDescFromBuf: Encrypted descriptor above max size: "
       "16777217\n"},
      {"a first length of 23", short23, RuveDod_MakeError(RUVEDOD_NEEDSREPAIR, 0), nullptr},
      {"n past the end", nPast, RuveDod_MakeError(RUVEDOD_NEEDSREPAIR, 0),
       "RUVEDOD-DSCPTR: DescriptorReadEncDescFromBuf: DescriptorUnpackageBytes failed (2)\n"},
      {"m past the end", mPast, RuveDod_MakeError(RUVEDOD_NEEDSREPAIR, 0),
       "RUVEDOD-DSCPTR: DescriptorReadEncDescFromBuf: error unpackaging descriptor\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      GzaTest::StartLogRecording();
      // The outputs start as junk, not null, so the checks below show that a failed call resets
      // them itself.
      KeySafe *safe = reinterpret_cast<KeySafe *>(1);
      uint8_t *cipher = reinterpret_cast<uint8_t *>(1);
      size_t length = 7;
      RuveDodError error =
         DescriptorReadEncDescFromBuf(c.bytes.data(), c.bytes.size(), nullptr, &safe, &cipher,
                                      &length);
      std::vector<std::string> lines = GzaTest::LoggedLinesStartingWith("RUVEDOD-DSCPTR: ");
      GzaTest::StopLogRecording();
      EXPECT_EQ(error, c.expected);
      if (c.line != nullptr) {
         // Compares the whole list, so a second line with the same prefix fails the case too.
         EXPECT_EQ(lines, std::vector<std::string>{c.line});
      }
      if (error == RUVEDOD_SUCCESS) {
         EXPECT_NE(safe, nullptr);
         EXPECT_EQ(length, c.bytes.size() - 36 - n);
         // On success the caller owns both outputs: the safe is destroyed, and the ciphertext is
         // zero-freed with its length.
         KeySafe_Destroy(safe);
         Crypto_ZeroFree(cipher, length);
      } else {
         EXPECT_EQ(safe, nullptr);
         EXPECT_EQ(cipher, nullptr);
         EXPECT_EQ(length, 0u);
      }
   }
   /* Recognition alone needs no outputs. */
   EXPECT_EQ(DescriptorReadEncDescFromBuf(good.data(), good.size(), nullptr, nullptr, nullptr,
                                          nullptr),
             RUVEDOD_SUCCESS);
}

TEST_F(DescriptorEncryptedTest, OpensOnlyWithItsRingAndRefusesTamperedPackages)
{
   const uint8_t zero[DESCRIPTOR_CLEAR_HEADER_SIZE] = {};
   const std::vector<uint8_t> good = Package(zero);
   Put(good);
   Descriptor *desc = nullptr;
   {
      // The watch has to be in place before the open, because it must see the block with the
      // deciphered text being released during that call.
      CryptoTest::ZeroFreeWatch watch;
      ASSERT_EQ(Open(mRing.ring, &desc), RUVEDOD_SUCCESS);
      EXPECT_TRUE(watch.SawBlockStartingWith("# Disk DescriptorFile"));
   }
   EXPECT_EQ(desc->kind, DESCRIPTOR_KIND_ENCRYPTED);
   EXPECT_EQ(desc->CID, 0xabcdu);
   // The text spells the key with a "ddb." prefix, while the lookup goes without it. The returned
   // string belongs to the caller.
   char *value = DDB_Get(desc->ddb, "secretName");
   EXPECT_STREQ(value, "hidden-parent");
   free(value);
   EXPECT_NE(desc->packageKeySafe, nullptr);
   DescriptorFree(desc);

   Ring other(0x70);
   EXPECT_EQ(RuveDod_ErrorCode(Open(nullptr, &desc)), RUVEDOD_NEEDKEY);
   EXPECT_EQ(RuveDod_ErrorCode(Open(other.ring, &desc)), RUVEDOD_NEEDKEY);

   const uint32_t n = LE32(good, 28);
   std::vector<uint8_t> flipCipher = good, flipMac = good, cut = good, flipSafe = good;
   // Byte 36 + n is the first of the ciphertext, so this flips a bit inside it, while the next
   // line changes the package's last byte, which belongs to the keyed hash.
   flipCipher[36 + n + 20] ^= 1;
   flipMac.back() ^= 0x80;
   cut.pop_back();
   // The stated length shrinks along with the file, so the layout stays consistent and the refusal
   // has to come from deciphering, not from a length check.
   SetLE32(cut, 32 + n, LE32(good, 32 + n) - 1);
   flipSafe[32 + n / 2] ^= 4;
   struct Case {
      const char *name;
      const std::vector<uint8_t> &bytes;
      std::vector<uint32_t> codes;
   } cases[] = {
      {"a ciphertext byte", flipCipher, {RUVEDOD_NEEDSREPAIR}},
      {"a keyed-hash byte", flipMac, {RUVEDOD_NEEDSREPAIR}},
      {"a ciphertext cut by one byte", cut, {RUVEDOD_NEEDSREPAIR}},
      {"a key-safe byte", flipSafe, {RUVEDOD_KEYSAFE, RUVEDOD_NEEDKEY, RUVEDOD_NEEDSREPAIR}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Put(c.bytes);
      GzaTest::StartLogRecording();
      const RuveDodError error = Open(mRing.ring, &desc);
      std::vector<std::string> lines = GzaTest::LoggedLines();
      GzaTest::StopLogRecording();
      EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), RuveDod_ErrorCode(error)),
                c.codes.end())
         << RuveDod_ErrorCode(error);
      EXPECT_EQ(desc, nullptr);
      // Failed opens must not leak descriptor text into the log, neither the secret value nor a
      // key name from the plain text.
      for (const std::string &line : lines) {
         EXPECT_EQ(line.find("hidden-parent"), std::string::npos) << line;
         EXPECT_EQ(line.find("createType"), std::string::npos) << line;
      }
   }
}

TEST_F(DescriptorEncryptedTest, WriteBackKeepsTheKeySafeAndRefreshesTheClearHeader)
{
   const uint8_t zero[DESCRIPTOR_CLEAR_HEADER_SIZE] = {};
   const std::vector<uint8_t> before = Package(zero);
   Put(before);
   Descriptor *desc = nullptr;
   ASSERT_EQ(Open(mRing.ring, &desc), RUVEDOD_SUCCESS);
   desc->CID = 0x5150aa01;
   // The CID is set directly in the structure, so the test marks the descriptor as changed itself
   // before writing it.
   desc->changed = 1;
   ASSERT_EQ(DescriptorWrite(desc, nullptr), RUVEDOD_SUCCESS);
   DescriptorFree(desc);

   const std::vector<uint8_t> after = FileBytes();
   const uint32_t n = LE32(before, 28);
   // The lengths are compared first, since the ranges below use the old n on the new file.
   ASSERT_EQ(LE32(after, 28), n);
   EXPECT_EQ(std::vector<uint8_t>(after.begin() + 32, after.begin() + 32 + n),
             std::vector<uint8_t>(before.begin() + 32, before.begin() + 32 + n));
   // The package was built with an all-zero header, so this name can only come from the
   // write-back, which took it from the text's adapter type. The string ends at the first NUL of
   // the padded field.
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(after.data()) + 4), "lsilogic");
   EXPECT_EQ(LE32(after, 20), 3u);
   EXPECT_EQ(LE32(after, 24), 0x5150aa01u);

   // Opening again with the same ring shows that the new text was enciphered under the key in the
   // unchanged safe.
   ASSERT_EQ(Open(mRing.ring, &desc), RUVEDOD_SUCCESS);
   EXPECT_EQ(desc->CID, 0x5150aa01u);
   DescriptorFree(desc);
}

TEST_F(DescriptorEncryptedTest, CreationWithARingWritesAPackageOnlyThatRingOpens)
{
   ExtentCreateParam zero = {};
   zero.type = EXTENT_TYPE_ZERO;
   zero.length = 8;
   zero.perm = EXTENT_ACCESS_RW;
   RuveDodCreateParam param = {};
   param.fileName = const_cast<char *>(mPath.c_str());
   param.createType = RUVEDOD_CREATE_CUSTOM;
   param.u.custom.descriptorCreateType = RUVEDOD_CREATE_CUSTOM;
   param.u.custom.numExtents = 1;
   param.u.custom.extents = &zero;
   bool created = false;
   ASSERT_EQ(DescriptorCreate(&param, nullptr, nullptr, nullptr, mRing.ring, false, &created),
             RUVEDOD_SUCCESS);
   EXPECT_TRUE(created);
   const std::vector<uint8_t> file = FileBytes();
   // Guards the fixed offsets below, which would read past the end of a shorter file.
   ASSERT_GT(file.size(), 36u);
   EXPECT_EQ(LE32(file, 0), 24u);
   // A newly created package has a zero clear header, although a write-back fills it in.
   EXPECT_EQ(std::vector<uint8_t>(file.begin() + 4, file.begin() + 28),
             std::vector<uint8_t>(24, 0));
   // The extent line would contain this word if the descriptor had been written as plain text.
   EXPECT_EQ(std::string(file.begin(), file.end()).find("ZERO"), std::string::npos);

   Descriptor *desc = nullptr;
   ASSERT_EQ(Open(mRing.ring, &desc), RUVEDOD_SUCCESS);
   EXPECT_EQ(desc->kind, DESCRIPTOR_KIND_ENCRYPTED);
   ASSERT_EQ(desc->numExtents, 1);
   EXPECT_EQ(desc->extents[0].length, 8u);
   DescriptorFree(desc);
   EXPECT_EQ(RuveDod_ErrorCode(Open(nullptr, &desc)), RUVEDOD_NEEDKEY);
}

} // namespace
