/*
 * Link operations of encrypted disks: a descriptor enciphered and made plain again, in a
 * file of its own and in a sparse extent's descriptor area; the deep rekey of a chain whose
 * parent is encrypted; a grown encrypted link; a rewrite of an enciphered descriptor killed
 * at any moment.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "crypto/tests/support/zeroFreeWatch.h"
#include "keyLocator/keySafe.h"
#include "objlib/objLib.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/link/link.h"
#include "ruveDod.h"
#include "ruvedod/ops/ruveDodChild.h"
#include "ruvedod/ops/ruveDodClone.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/base/ruveDodKeyCache.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "support/encryptedDiskFixture.h"
#include "support/sectorOracle.h"
#include "support/sparseDisk.h"
#include "tools/testsupport/log_recorder.h"

namespace {

using RuveDodTest::DataKey;
using RuveDodTest::UserRing;

constexpr uint32_t kChain = RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_NO_LOCK_RETRIES |
                            RUVEDOD_OPEN_PARENT;

uint32_t LE32(const std::vector<uint8_t> &v, size_t at)
{
   return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

class EncryptedLinkTest : public RuveDodTest::EncryptedDiskFixture {
protected:
   /* A disk of the type, plain or with key under id for ring, holding pattern. */
   void MakeDisk(const std::string &path, uint32_t type, KeySafeUserRing *ring,
                 CryptoKeyedData *key, uint32_t id, const std::vector<uint8_t> &pattern)
   {
      RuveDodCreateParam param = Param(type);
      param.fileName = const_cast<char *>(path.c_str());
      if (type == RUVEDOD_CREATE_FLAT_SINGLE) {
         param.u.flat = {pattern.size() / 512, RUVEDOD_ALLOC_ON_DEMAND};
      } else {
         param.u.sparse.capacity = pattern.size() / 512;
         param.u.sparse.grainSize = 16;
      }
      RuveDodCryptoCreateParam *crypto = key != nullptr ? Crypto(ring, key, id) : nullptr;
      param.cryptoParam = crypto;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Create(&param, nullptr, nullptr));
      RuveDodCryptoCreateParamFree(crypto);
      ASSERT_EQ(RUVEDOD_SUCCESS, WriteAll(path, ring, pattern));
   }
   static RuveDodError Reencrypt(const std::string &path, KeySafeUserRing *openRing,
                                 KeySafeUserRing *newRing)
   {
      DiskHandle handle = nullptr;
      RuveDodError err = RuveDod_Open(path.c_str(), kWrite, openRing, &handle);
      if (err == RUVEDOD_SUCCESS) {
         err = RuveDod_ReencryptDescriptor(handle, newRing);
         const RuveDodError closed = RuveDod_Close(handle);
         err = err != RUVEDOD_SUCCESS ? err : closed;
      }
      return err;
   }
   /* The descriptor at area of path is a package: no text shows, no ring opens it, and the
    * ring reads pattern. */
   void ExpectPackage(const std::string &path, size_t area, const std::vector<uint8_t> &pattern)
   {
      EXPECT_EQ(24u, LE32(ReadBytes(path), area));
      EXPECT_EQ(std::string::npos, ReadText(path).find("createType"));
      DiskHandle handle = nullptr;
      EXPECT_EQ(RUVEDOD_NEEDKEY,
                RuveDod_ErrorCode(RuveDod_Open(path.c_str(), kRead, nullptr, &handle)));
      std::vector<uint8_t> back;
      EXPECT_EQ(RUVEDOD_SUCCESS, ReadAll(path, mRing.ring, pattern.size() / 512, &back));
      EXPECT_EQ(pattern, back);
   }
   static std::string Field(const std::string &text, const char *key)
   {
      std::smatch found;
      EXPECT_TRUE(std::regex_search(text, found, std::regex(std::string(key) + "=([0-9a-f]+)")))
         << text;
      return found.size() > 1 ? found[1].str() : "";
   }
};

/*
 * A package stands where the text stood: the whole file, or the sparse extent's descriptor
 * area with the grains around it untouched. Made plain again it is the same text.
 */
TEST_F(EncryptedLinkTest, ReencryptedDescriptorsAndBack)
{
   const struct {
      const char *name;
      uint32_t type;
   } cases[] = {{"flat", RUVEDOD_CREATE_FLAT_SINGLE}, {"sparse", RUVEDOD_CREATE_SPARSE_SINGLE}};
   const std::vector<uint8_t> pattern = Pattern(64, 7);
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = mDir.File(std::string(c.name) + ".tvdk");
      MakeDisk(path, c.type, nullptr, nullptr, 0, pattern);
      const std::vector<uint8_t> plain = ReadBytes(path);
      const std::string text = ReadText(path);
      const size_t area = c.type == RUVEDOD_CREATE_FLAT_SINGLE ? 0 : text.find("# Disk Descriptor");
      ASSERT_NE(std::string::npos, area);

      ASSERT_EQ(RUVEDOD_SUCCESS, Reencrypt(path, nullptr, mRing.ring));
      ExpectPackage(path, area, pattern);
      if (area != 0) {
         const std::vector<uint8_t> sealed = ReadBytes(path);
         EXPECT_EQ(plain.size(), sealed.size());
         EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + static_cast<long>(area),
                                sealed.begin()));
      }

      ASSERT_EQ(RUVEDOD_SUCCESS, Reencrypt(path, mRing.ring, nullptr));
      EXPECT_EQ(plain, ReadBytes(path));
   }
}

/*
 * The rekey seals the top link's key with its parent's for the new ring: that ring alone then
 * opens the whole chain, and the old ring no longer opens the child.
 */
TEST_F(EncryptedLinkTest, DeepRekeyOfAChainWithAnEncryptedParent)
{
   DataKey parentKey("XTS-AES-256", 64, 0x21), childKey("AES-256", 32, 0x61);
   const std::vector<uint8_t> pattern = Pattern(64, 1);
   MakeDisk(mPath, RUVEDOD_CREATE_FLAT_SINGLE, mRing.ring, parentKey.data, 0x11, pattern);

   /* The child: a sparse extent under a descriptor whose key safe holds its own key. */
   const std::string extent = mDir.File("child-s.tvdk"), child = mDir.File("child.tvdk");
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDodTest::SparseDisk::Create(extent, 64, 16));
   RuveDodKeyCache *own = RuveDodKeyCacheNew();
   RuveDodKeyCacheAdd(own, 0x22, childKey.data);
   KeySafe *safe = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDodKeyCacheSeal(mRing.ring, own, &safe));
   RuveDodKeyCacheFree(own);
   char *safeText = nullptr;
   size_t safeSize = 0;
   ASSERT_EQ(KEYSAFE_SUCCESS, KeySafe_Export(safe, &safeText, &safeSize));
   KeySafe_Destroy(safe);
   std::ofstream(child) << "# Disk DescriptorFile\nversion=2\nencoding=\"UTF-8\"\nCID=00000c1d\n"
                        << "parentCID=" << Field(ReadText(mPath), "\nCID") << "\n"
                        << "createType=\"" << RuveDodCreateTypeName(RUVEDOD_CREATE_SPARSE_SPLIT)
                        << "\"\nkeyID=00000022\nencryptionKeys=\"" << safeText << "\"\n"
                        << "parentFileNameHint=\"disk.tvdk\"\n\n# Extent description\n"
                        << "RW 64 SPARSE \"child-s.tvdk\"\n\n# The Disk Data Base \n#DDB\n\n";
   Crypto_ZeroFreeText(safeText);
   std::vector<uint8_t> expected = pattern;
   const std::vector<uint8_t> patch = Pattern(8, 0x99);
   std::copy(patch.begin(), patch.end(), expected.begin() + 8 * 512);
   DiskHandle handle = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(child.c_str(), kChain, mRing.ring, &handle));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Write(handle, 8, 8, patch.data(), nullptr, nullptr));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));

   /* Without its key the parent cannot lend it to a new key safe. */
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(child.c_str(), RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_PARENT,
                                           nullptr, &handle));
   UserRing fresh(0x40);
   EXPECT_EQ(RUVEDOD_NOIO, RuveDod_ErrorCode(handle->chain->ops->DeepRekey(
                              handle->chain, nullptr, fresh.ring, 0, nullptr)));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));

   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(child.c_str(), kChain, mRing.ring, &handle));
   ASSERT_EQ(RUVEDOD_SUCCESS,
             handle->chain->ops->DeepRekey(handle->chain, nullptr, fresh.ring, 0, nullptr));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));

   std::vector<uint8_t> back(64 * 512);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(child.c_str(), kChain | RUVEDOD_OPEN_RDONLY,
                                           fresh.ring, &handle));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(handle, 0, 64, back.data(), nullptr, nullptr));
   EXPECT_EQ(expected, back);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   EXPECT_EQ(RUVEDOD_NEEDKEY, RuveDod_ErrorCode(RuveDod_Open(
                                 child.c_str(), kChain | RUVEDOD_OPEN_RDONLY, mRing.ring, &handle)));
}

/* The new extent of a grown encrypted link holds zeros enciphered at its disk sectors. */
TEST_F(EncryptedLinkTest, GrownEncryptedLinkEnciphersItsNewExtent)
{
   DataKey key("XTS-AES-256", 64, 0x33);
   const std::vector<uint8_t> pattern = Pattern(16, 4);
   MakeDisk(mPath, RUVEDOD_CREATE_FLAT_SINGLE, mRing.ring, key.data, 0x77, pattern);
   DiskLink *link = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS,
             DiskLinkOps.Open(mPath.c_str(), RUVEDOD_OPEN_LOCK, 64, mRing.ring, nullptr, &link));
   const std::string added = mDir.File("disk-added.tvdk");
   ExtentCreateParam extent = {};
   extent.type = EXTENT_TYPE_FLAT;
   extent.perm = RUVEDOD_EXTENT_PERM_RW;
   extent.length = 16;
   extent.create = 1;
   extent.allocate = RUVEDOD_ALLOC_SCRUBBED;
   extent.backingFile = const_cast<char *>(added.c_str());
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_CreateObjExtParams(added.c_str(), RUVEDOD_CREATE_FLAT_SINGLE,
                                                         static_cast<ObjLibObjType>(0), nullptr,
                                                         nullptr, &extent.objExtParams));
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Grow(link, mRing.ring, &extent, 1,
                                               RUVEDOD_ADAPTER_LSILOGIC, 0, nullptr, nullptr));
   ObjLib_FreeExtParams(&extent.objExtParams);
   Mem_Free(extent.basePath);
   ASSERT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Close(link));
   EXPECT_EQ(RuveDodTest::SectorOracle(mDir.Path(), "encrypt", "XTS-AES-256", key.keyBytes,
                                       key.iv, std::vector<uint8_t>(16 * 512, 0), 16),
             ReadBytes(added));
   std::vector<uint8_t> back;
   ASSERT_EQ(RUVEDOD_SUCCESS, ReadAll(mPath, mRing.ring, 32, &back));
   std::vector<uint8_t> expected = pattern;
   expected.resize(32 * 512, 0);
   EXPECT_EQ(expected, back);
}

/*
 * A package that the ring opens around data keys it cannot unlock: NEEDKEY, no line of the
 * plain text in the log, and the lines parsed from it wiped.
 */
TEST_F(EncryptedLinkTest, APackageAroundKeysOfAnotherRingLeaksNoText)
{
   DataKey key("AES-256", 32, 0x45);
   MakeDisk(mPath, RUVEDOD_CREATE_FLAT_SINGLE, mRing.ring, key.data, 0x46, Pattern(8, 6));
   UserRing packageRing(0x50);
   ASSERT_EQ(RUVEDOD_SUCCESS, Reencrypt(mPath, mRing.ring, packageRing.ring));
   DiskHandle handle = nullptr;
   GzaTest::StartLogRecording();
   {
      CryptoTest::ZeroFreeWatch watch;
      EXPECT_EQ(RUVEDOD_NEEDKEY, RuveDod_ErrorCode(RuveDod_Open(mPath.c_str(), kRead,
                                                                packageRing.ring, &handle)));
      EXPECT_TRUE(watch.SawBlockStartingWith("createType=\""));
      EXPECT_TRUE(watch.SawBlockStartingWith("ddb.virtualHWVersion = \"14\""));
   }
   GzaTest::StopLogRecording();
   for (const std::string &line : GzaTest::LoggedLines()) {
      EXPECT_EQ(std::string::npos, line.find("ddb.")) << line;
      EXPECT_EQ(std::string::npos, line.find("createType")) << line;
      EXPECT_EQ(std::string::npos, line.find("disk-flat")) << line;
   }
}

/*
 * A whole clone of a disk whose descriptor is enciphered, made with a crypto parameter and a
 * ring: its data under a new key of its own, and its descriptor enciphered again with the ring.
 */
TEST_F(EncryptedLinkTest, AnEncryptedCloneReencryptsItsDescriptor)
{
   DataKey key("XTS-AES-256", 64, 0x13);
   const std::vector<uint8_t> pattern = Pattern(32, 8);
   MakeDisk(mPath, RUVEDOD_CREATE_FLAT_SINGLE, mRing.ring, key.data, 0x14, pattern);
   ASSERT_EQ(RUVEDOD_SUCCESS, Reencrypt(mPath, mRing.ring, mRing.ring));
   DiskHandle src = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(mPath.c_str(), kRead, mRing.ring, &src));
   const std::string clone = mDir.File("clone.tvdk");
   RuveDodCreateParam p = Param(RUVEDOD_CREATE_FLAT_SINGLE);
   p.fileName = const_cast<char *>(clone.c_str());
   p.u.flat.allocateType = RUVEDOD_ALLOC_ON_DEMAND;
   p.cryptoParam = RuveDodCryptoCreateParamNew(1);
   RuveDodCryptoCreateParamSetRing(p.cryptoParam, mRing.ring);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Clone(src, &p, nullptr, nullptr));
   RuveDodCryptoCreateParamFree(p.cryptoParam);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(src));

   ExpectPackage(clone, 0, pattern);
   const std::vector<uint8_t> extent = ReadBytes(mDir.File("clone-flat.tvdk"));
   EXPECT_EQ(pattern.size(), extent.size());
   EXPECT_NE(pattern, extent);
   EXPECT_NE(ReadBytes(mDir.File("disk-flat.tvdk")), extent);
}

/*
 * An encrypted child of an encrypted parent: its own key safe, sealed for the child's ring,
 * holds the parent's key with its own, so that ring alone reads the parent's data through it
 * although it opens no lock of the parent's key safe.
 */
TEST_F(EncryptedLinkTest, AnEncryptedChildCarriesItsParentsKey)
{
   DataKey parentKey("AES-256", 32, 0x71);
   const std::vector<uint8_t> pattern = Pattern(64, 3);
   UserRing parentRing(0x60);
   MakeDisk(mPath, RUVEDOD_CREATE_FLAT_SINGLE, parentRing.ring, parentKey.data, 0x61, pattern);
   const std::string child = mDir.File("child.tvdk");
   DiskHandle parent = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(mPath.c_str(), kWrite, parentRing.ring, &parent));
   RuveDodCreateParam param = Param(RUVEDOD_CREATE_SPARSE_SINGLE);
   param.fileName = const_cast<char *>(child.c_str());
   param.cryptoParam = RuveDodCryptoCreateParamNew(1);
   RuveDodCryptoCreateParamSetRing(param.cryptoParam, mRing.ring);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_CreateChild(parent, &param, nullptr, nullptr));
   RuveDodCryptoCreateParamFree(param.cryptoParam);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(parent));

   /* The child's key safe names both keys; the child's own is a new one. */
   const std::string text = ReadText(child);
   std::smatch found;
   ASSERT_TRUE(std::regex_search(text, found, std::regex("encryptionKeys=\"([^\"]*)\""))) << text;
   const std::string safeText = found[1].str();
   KeySafe *safe = nullptr;
   ASSERT_EQ(KEYSAFE_SUCCESS, KeySafe_Import(safeText.c_str(), safeText.size(), &safe));
   ASSERT_EQ(KEYSAFE_SUCCESS, KeySafe_Unlock(nullptr, safe, mRing.ring));
   const uint8_t *data = nullptr;
   size_t size = 0;
   ASSERT_EQ(KEYSAFE_SUCCESS, KeySafe_GetData(safe, &data, &size));
   RuveDodKeyCache *keys = RuveDodKeyCacheNew();
   EXPECT_EQ(2u, RuveDodKeyCacheFromText(keys, reinterpret_cast<const char *>(data), size));
   KeySafe_Destroy(safe);
   CryptoKeyedData *lent = RuveDodKeyCacheLookup(keys, 0x61);
   ASSERT_NE(nullptr, lent);
   const uint8_t *lentBytes = nullptr;
   size_t lentLength = 0;
   CryptoKey_GetKeyData(lent->key, &lentBytes, &lentLength);
   EXPECT_EQ(parentKey.keyBytes, std::vector<uint8_t>(lentBytes, lentBytes + lentLength));
   CryptoKeyedData_Release(lent);
   RuveDodKeyCacheFree(keys);
   EXPECT_NE("00000061", Field(text, "keyID"));

   std::vector<uint8_t> expected = pattern;
   const std::vector<uint8_t> patch = Pattern(16, 0x5c);
   std::copy(patch.begin(), patch.end(), expected.begin() + 16 * 512);
   DiskHandle handle = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(child.c_str(), kChain, mRing.ring, &handle));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Write(handle, 16, 16, patch.data(), nullptr, nullptr));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   std::vector<uint8_t> back(64 * 512);
   ASSERT_EQ(RUVEDOD_SUCCESS,
             RuveDod_Open(child.c_str(), kChain | RUVEDOD_OPEN_RDONLY, mRing.ring, &handle));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(handle, 0, 64, back.data(), nullptr, nullptr));
   EXPECT_EQ(expected, back);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
}

/*
 * A child rewrites an enciphered descriptor over and over, each time with another DDB value,
 * and is killed at some moment: the file then holds one whole package, old or new.
 */
TEST_F(EncryptedLinkTest, AKilledRewriteLeavesOneWholePackage)
{
   MakeDisk(mPath, RUVEDOD_CREATE_FLAT_SINGLE, nullptr, nullptr, 0, Pattern(16, 2));
   ASSERT_EQ(RUVEDOD_SUCCESS, Reencrypt(mPath, nullptr, mRing.ring));
   for (int round = 0; round < 4; round++) {
      int ready[2];
      ASSERT_EQ(0, pipe(ready));
      const pid_t pid = fork();
      if (pid == 0) {
         close(ready[0]);
         DiskHandle handle = nullptr;
         if (RuveDod_Open(mPath.c_str(), kWrite, mRing.ring, &handle) != RUVEDOD_SUCCESS) {
            _exit(1);
         }
         for (unsigned i = 0;; i++) {
            if (i == 3) {
               (void)!write(ready[1], "r", 1);
            }
            if (RuveDod_DBSet(handle, "rewrite", std::to_string(i).c_str()) != RUVEDOD_SUCCESS) {
               _exit(2);
            }
         }
      }
      ASSERT_GT(pid, 0);
      close(ready[1]);
      char c = 0;
      ASSERT_EQ(1, read(ready[0], &c, 1));
      close(ready[0]);
      usleep(static_cast<useconds_t>(1000 + round * 3700));
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the rewriter stopped on its own: " << status;

      DiskHandle handle = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS,
                RuveDod_Open(mPath.c_str(), kRead | RUVEDOD_OPEN_NO_LOCK_RETRIES, mRing.ring,
                             &handle))
         << "round " << round;
      char *value = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBGet(handle, "rewrite", &value));
      EXPECT_TRUE(std::regex_match(value, std::regex("[0-9]+"))) << value;
      free(value);
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   }
}

} // namespace
