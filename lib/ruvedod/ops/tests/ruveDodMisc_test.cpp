/*
 * The smaller services: extents and parents, object types and flags, keys, allocation
 * queries, hints, filter configurations, disk UUIDs and plug-in loading.
 */
#include "ruvedod/ops/ruveDodMisc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "crypto/cryptoCipher.h"
#include "crypto/cryptoError.h"
#include "keyLocator/keySafe.h"
#include "misc/container/bitvector.h"
#include "objlib/objLibTypes.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/plugins/ruveDodPlugin.h"
#include "ruvedod/base/ruveDodState.h"
#include "support/scriptedChain.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using RuveDodTest::Script;

// Opened through the scripted chain, so what a test sees comes from the Script() settings rather
// than from this path's content.
const char kPath[] = "/d/a.tvdk";

class RuveDodMiscTest : public RuveDodTest::ScriptedChainTest {
protected:
   // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value. A
   // failed open is therefore recorded and the test goes on with whatever the handle holds. The
   // caller closes the handle.
   DiskHandle Open(uint32_t flags = RUVEDOD_OPEN_LOCK) {
      DiskHandle handle = nullptr;
      EXPECT_EQ(RuveDod_Open(kPath, flags, nullptr, &handle), RUVEDOD_SUCCESS);
      return handle;
   }
};

struct Enumerated {
   std::vector<std::string> names;
   std::vector<int32_t> counts;
};

// Callback for RuveDod_EnumExtents, with data pointing at an Enumerated. The index must equal the
// number of names gathered so far, so a gap, a repeat or a swapped order fails at the call where
// it happens.
void Collect(void *data, const char *name, int32_t numExtents, int32_t index) {
   Enumerated *seen = static_cast<Enumerated *>(data);
   EXPECT_EQ(index, static_cast<int32_t>(seen->names.size()));
   seen->names.push_back(name);
   seen->counts.push_back(numExtents);
}

TEST_F(RuveDodMiscTest, ExtentsAreEnumeratedInOrderFromAnInfoOnlyOpen)
{
   Script().extents = {"/d/a-f001.tvdk", "/d/a-f002.tvdk"};
   Enumerated seen;
   ASSERT_EQ(RuveDod_EnumExtents(kPath, nullptr, Collect, &seen), RUVEDOD_SUCCESS);
   EXPECT_EQ(seen.names, (std::vector<std::string>{"/d/a-f001.tvdk", "/d/a-f002.tvdk"}));
   // The callback gets the total with each extent, not a running number: two extents give 2 and 2.
   EXPECT_EQ(seen.counts, (std::vector<int32_t>{2, 2}));
   ASSERT_EQ(Script().openFlags.size(), 1u);
   EXPECT_EQ(Script().openFlags[0], 0x110005u) << "INFOONLY | NOPARTINFO | RDONLY, and NOIO";
   // The enumeration opens the disk by itself and has to close it again before returning, which
   // shows as one recorded open and one close.
   EXPECT_EQ(Script().closes, 1);
   EXPECT_EQ(RuveDod_EnumExtents(nullptr, nullptr, Collect, &seen), RUVEDOD_INVAL);
   EXPECT_EQ(RuveDod_EnumExtents(kPath, nullptr, nullptr, nullptr), RUVEDOD_INVAL);
}

TEST_F(RuveDodMiscTest, ObjectIdIsTheOnlyExtent)
{
   Script().extents = {"nebb://object-1"};
   DiskHandle handle = Open();
   char *id = nullptr;
   ASSERT_EQ(RuveDod_GetObjectId(handle, &id), RUVEDOD_SUCCESS);
   EXPECT_STREQ(id, "nebb://object-1");
   Mem_Free(id);
   // The extent list is read when the id is asked for, not kept from the open: changing the script
   // under the open handle is enough to turn the answer into INVAL.
   Script().extents = {"a", "b"};
   id = nullptr;
   EXPECT_EQ(RuveDod_GetObjectId(handle, &id), RUVEDOD_INVAL);
   EXPECT_EQ(id, nullptr);
   EXPECT_TRUE(Logged("RUVEDOD-LIB_MISC   : RuveDod_GetObjectId: expecting 1 extent; got 2\n"));
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
}

TEST_F(RuveDodMiscTest, ParentPaths)
{
   // A relative hint is joined to the child's directory, so "/d/c.tvdk" with "p.tvdk" gives
   // "/d/p.tvdk". A full hint is taken as it stands and the child may then be relative. With both
   // relative there is no directory to start from, and the call fails.
   const struct {
      const char *child;
      const char *hint;
      RuveDodError expected;
      const char *parent;
   } cases[] = {
      {"/d/c.tvdk", "p.tvdk", RUVEDOD_SUCCESS, "/d/p.tvdk"},
      {"/d/c.tvdk", "/e/p.tvdk", RUVEDOD_SUCCESS, "/e/p.tvdk"},
      {"c.tvdk", "/e/p.tvdk", RUVEDOD_SUCCESS, "/e/p.tvdk"},
      {"c.tvdk", "p.tvdk", RUVEDOD_INVAL, nullptr},
      {nullptr, "p.tvdk", RUVEDOD_INVAL, nullptr},
      {"/d/c.tvdk", nullptr, RUVEDOD_INVAL, nullptr},
   };
   for (const auto &c : cases) {
      char *parent = nullptr;
      EXPECT_EQ(RuveDod_GetParentFullPath(c.child, c.hint, &parent), c.expected);
      // EXPECT_STREQ takes two null pointers as equal, so the failing rows also check that the
      // output stayed null.
      EXPECT_STREQ(parent, c.parent);
      Mem_Free(parent);
   }
   EXPECT_TRUE(Logged("RUVEDOD-LIB_MISC   : RuveDodGetParentFullPathInt: Failed to get parent "
                      "path: { childFullPath : 'c.tvdk', parentFileNameHint : 'p.tvdk', errMsg "
                      ": 'Child path is not full', errCode : 1 }.\n"));
   char *made = nullptr;
   // The joined path is normalised: "/d/x/" with "../p.tvdk" loses the "x" step and becomes
   // "/d/p.tvdk".
   ASSERT_EQ(RuveDodGetParentFullPathInt("/d/x/c.tvdk", "../p.tvdk", 1, &made), RUVEDOD_SUCCESS);
   EXPECT_STREQ(made, "/d/p.tvdk");
   Mem_Free(made);

   char *name = nullptr;
   ASSERT_EQ(RuveDodRelativeFileName("/d/a.tvdk", "/d/a-f001.tvdk", &name), RUVEDOD_SUCCESS);
   EXPECT_STREQ(name, "a-f001.tvdk");
   Mem_Free(name);
   ASSERT_EQ(RuveDodRelativeFileName("/d/a.tvdk", "/e/a-f001.tvdk", &name), RUVEDOD_SUCCESS);
   EXPECT_STREQ(name, "/e/a-f001.tvdk");
   Mem_Free(name);
   // "/dd" begins with the same characters as "/d" but is another directory. The comparison has to
   // respect the path separator, otherwise the name would be cut in the middle of a component.
   ASSERT_EQ(RuveDodRelativeFileName("/d/a.tvdk", "/dd/a-f001.tvdk", &name), RUVEDOD_SUCCESS);
   EXPECT_STREQ(name, "/dd/a-f001.tvdk");
   Mem_Free(name);
}

TEST_F(RuveDodMiscTest, ParentWithoutHintHasNoObjectUri)
{
   // The pointer starts as a non-null dummy, so the null found afterwards must have been written
   // by the call. It must not be freed or read before that.
   char *uri = reinterpret_cast<char *>(1);
   EXPECT_EQ(RuveDodGetParentObjectUri("/d/c.tvdk", nullptr, nullptr, &uri), RUVEDOD_SUCCESS);
   EXPECT_EQ(uri, nullptr);
   /* A parent on plain files is not native snapshot capable. */
   Script().extents = {"/d/p-flat.tvdk"};
   EXPECT_EQ(RuveDodGetParentObjectUri("/d/c.tvdk", "p.tvdk", nullptr, &uri),
             RUVEDOD_INVALIDDISK);
   EXPECT_EQ(uri, nullptr);
   // The count covers both calls. The one without a hint had no parent to open, while the one with
   // a hint opened the parent and closed it again although it ended in an error.
   EXPECT_EQ(Script().closes, 1);
}

TEST(RuveDodObjTypeTest, OpenFlagsAndAllocationModes)
{
   // The results add up from single bits. Without RDONLY the value 2 is present, so DIRECT gives
   // 16 + 2 = 18 and LOCK gives 32 + 2 = 34. With RDONLY the 2 is gone, which leaves 0x1000000 +
   // 0x20 for the session lock row.
   const struct {
      uint32_t flags;
      uint32_t objFlags;
   } flags[] = {
      {0, 2},
      {RUVEDOD_OPEN_RDONLY, 0},
      {RUVEDOD_OPEN_OBJLIB_SHARED | RUVEDOD_OPEN_RDONLY, 4},
      {RUVEDOD_OPEN_DIRECT, 18},
      {RUVEDOD_OPEN_LOCK, 34},
      {RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY, 0x20000},
      {RUVEDOD_OPEN_SESSION_LOCK | RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_RDONLY, 0x1000020},
   };
   for (const auto &c : flags) {
      EXPECT_EQ(RuveDodOpenFlagsToObjLibFlags(c.flags), c.objFlags) << c.flags;
   }
   // The settings are global to the process and this test has no fixture to restore them. They are
   // put back to the defaults right after the check, since a later test that expects 34 for LOCK
   // would otherwise get 2.
   RuveDodLibSettings.objectLockEnabled = 0;
   EXPECT_EQ(RuveDodOpenFlagsToObjLibFlags(RUVEDOD_OPEN_LOCK), 2u) << "no lock without the setting";
   RuveDodLibSettings = RuveDodDefaultSettings();

   // Input 2 is left out because it is not a valid type; it appears among the refused values
   // below. Inputs 0 and 3 share the result 3, so the mapping cannot be reversed.
   const int32_t allocIn[] = {0, 1, 3, 4, 5};
   const uint32_t allocOut[] = {3, 4, 3, 2, 1};
   for (size_t i = 0; i < 5; i++) {
      uint32_t mode = 0;
      EXPECT_EQ(RuveDodAllocTypeToObjLib(allocIn[i], &mode), RUVEDOD_SUCCESS);
      EXPECT_EQ(mode, allocOut[i]) << allocIn[i];
   }
   const int32_t provIn[] = {-1, 0, 1, 2, 3};
   const int32_t provOut[] = {0, 4, 3, 1, 1};
   for (size_t i = 0; i < 5; i++) {
      // Zero is a real result here, for input -1, so the start value is one that does not occur in
      // provOut. An output left unwritten then fails the comparison.
      int32_t type = -7;
      EXPECT_EQ(RuveDodCloneAllocType(provIn[i], &type), RUVEDOD_SUCCESS);
      EXPECT_EQ(type, provOut[i]) << provIn[i];
   }
   /* Values from outside get INVAL, never a stop. */
   for (int32_t bad : {2, 6, -1, 1000}) {
      uint32_t mode = 0;
      EXPECT_EQ(RuveDodAllocTypeToObjLib(bad, &mode), RUVEDOD_INVAL) << bad;
   }
   for (int32_t bad : {-2, 4, 99}) {
      int32_t type = 0;
      EXPECT_EQ(RuveDodCloneAllocType(bad, &type), RUVEDOD_INVAL) << bad;
   }
   // Both forms of nothing to free are accepted: a pointer to a null pointer, and a null argument.
   ObjLibExtParams *none = nullptr;
   RuveDod_FreeObjExtParams(&none);
   RuveDod_FreeObjExtParams(nullptr);
}

TEST_F(RuveDodMiscTest, DefaultObjectTypes)
{
   // A real scratch directory is used because the default type is worked out for a path, and this
   // one lies on an ordinary file system.
   GzaTest::ScratchDir dir("ruvedod-objtype");
   const std::string path = dir.File("a.tvdk");
   int32_t type = 0;
   EXPECT_EQ(RuveDodGetDefaultObjectType(path.c_str(), 0, &type), RUVEDOD_INVAL);
   EXPECT_TRUE(Logged("RUVEDOD-LIB_MISC   : Invalid create type (0)\n"));
   EXPECT_EQ(RuveDodGetDefaultObjectType(path.c_str(), 29, &type), RUVEDOD_INVAL);
   EXPECT_EQ(RuveDodGetDefaultObjectType("", 1, &type), RUVEDOD_INVAL);
   EXPECT_TRUE(
      Logged("RUVEDOD-LIB_MISC   : Cannot get default object type for empty path name\n"));
   // Create type 27 gives the NEBB type even though the path is the same plain one that gives FILE
   // for types 1 to 26. The create type decides here, not the directory.
   ASSERT_EQ(RuveDodGetDefaultObjectType(path.c_str(), 27, &type), RUVEDOD_SUCCESS);
   EXPECT_EQ(type, OBJLIB_TYPE_NEBB);
   for (uint32_t createType = 1; createType <= 26; createType++) {
      type = 0;
      ASSERT_EQ(RuveDodGetDefaultObjectType(path.c_str(), createType, &type), RUVEDOD_SUCCESS)
         << createType;
      EXPECT_EQ(type, OBJLIB_TYPE_FILE) << createType;
   }
   // The object type has to fit the create type: FILE is accepted for 1 and refused for 27. Object
   // types 0 and 99 are refused as well, so an unknown number does not pass as allowed.
   EXPECT_TRUE(RuveDodIsObjectTypeAllowed(1, OBJLIB_TYPE_FILE));
   EXPECT_FALSE(RuveDodIsObjectTypeAllowed(27, OBJLIB_TYPE_FILE));
   EXPECT_FALSE(RuveDodIsObjectTypeAllowed(1, 0));
   EXPECT_FALSE(RuveDodIsObjectTypeAllowed(1, 99));
}

TEST_F(RuveDodMiscTest, EncryptionKeys)
{
   DiskHandle handle = Open();
   // A non-null dummy shows that the call itself writes the null. A disk without a key safe is a
   // success with no text, so callers have to test the text and not just the return value.
   char *text = reinterpret_cast<char *>(1);
   uint32_t keyId = 7;
   ASSERT_EQ(RuveDod_GetEncryptionKey(handle, &text, &keyId), RUVEDOD_SUCCESS);
   EXPECT_EQ(text, nullptr) << "a disk without a key safe";
   EXPECT_EQ(RuveDod_GetEncryptionKey(nullptr, &text, &keyId), RUVEDOD_INVAL);
   // Key id 0 is refused before the disk is involved, and so are an empty and a null safe. The
   // last call has valid arguments and gets as far as the chain, which is why its error is
   // NOTSUPPORTED rather than INVAL.
   EXPECT_EQ(RuveDod_SetEncryptionKey(handle, "safe", 0), RUVEDOD_INVAL);
   EXPECT_TRUE(Logged("RUVEDOD-LIB_MISC   : RuveDod_SetEncryptionKey: Invalid keyId 0.\n"));
   EXPECT_EQ(RuveDod_SetEncryptionKey(handle, "", 3), RUVEDOD_INVAL);
   EXPECT_EQ(RuveDod_SetEncryptionKey(handle, nullptr, 3), RUVEDOD_INVAL);
   EXPECT_TRUE(Logged("RUVEDOD-LIB_MISC   : RuveDod_SetEncryptionKey: Invalid keySafe.\n"));
   EXPECT_EQ(RuveDod_SetEncryptionKey(nullptr, "safe", 3), RUVEDOD_INVAL);
   EXPECT_EQ(RuveDod_SetEncryptionKey(handle, "safe", 3), RUVEDOD_NOTSUPPORTED)
      << "the scripted chain has no SetKeySafe";
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
}

TEST_F(RuveDodMiscTest, KeyRingsAndTheKeySafeOfADisk)
{
   const CryptoCipher *aes = nullptr;
   ASSERT_EQ(CryptoCipher_FromName("AES-256", &aes), CRYPTO_ERROR_SUCCESS);
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoKey_Generate(aes, &key), CRYPTO_ERROR_SUCCESS);
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(RuveDodCreateUserRingFromCipherCtx(key, &ring), RUVEDOD_SUCCESS);
   const CryptoCipher *cipher = nullptr;
   ASSERT_EQ(RuveDodGetRingCipher(ring, &cipher), RUVEDOD_SUCCESS);
   // Pointers are compared, not names: the ring gives back the same cipher object that
   // CryptoCipher_FromName returned.
   EXPECT_EQ(cipher, aes);

   CryptoKey *diskKey = nullptr;
   KeySafe *safe = nullptr;
   // Sealing produces a new disk key together with the safe that holds it. The test owns both,
   // besides the ring and the key the ring was made from.
   ASSERT_EQ(KeySafe_Seal(ring, &diskKey, &safe, nullptr, nullptr), KEYSAFE_SUCCESS);
   // The script is given the raw pointer and the test keeps ownership. The safe is therefore
   // destroyed only after the disk is closed.
   Script().keySafe = safe;
   Script().keyId = 5;
   DiskHandle handle = Open();
   char *text = nullptr;
   uint32_t keyId = 0;
   ASSERT_EQ(RuveDod_GetEncryptionKey(handle, &text, &keyId), RUVEDOD_SUCCESS);
   ASSERT_NE(text, nullptr);
   EXPECT_EQ(keyId, 5u);
   /* The text is the safe itself: it unlocks with the ring that sealed it. */
   KeySafe *again = nullptr;
   ASSERT_EQ(KeySafe_Import(text, strlen(text), &again), KEYSAFE_SUCCESS);
   EXPECT_EQ(KeySafe_Unlock(nullptr, again, ring), KEYSAFE_SUCCESS);
   KeySafe_Destroy(again);
   // The exported text belongs to the caller. It is released with the function that wipes it
   // first, as it carries key material.
   Crypto_ZeroFreeText(text);
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);

   KeySafe_Destroy(safe);
   CryptoKey_Free(diskKey);
   CryptoKey_Free(key);
   KeySafeUserRing_Destroy(ring);
}

TEST_F(RuveDodMiscTest, AllocatedChunksChecksAndCutsTheRange)
{
   Script().capacity = 1000;
   DiskHandle handle = Open();
   // nbBits goes both ways: the caller passes the number of bits wanted and gets back the number
   // covered. It has to be set again before a call that follows a successful one.
   uint64_t nbBits = 100;
   BitVector *bits = nullptr;
   EXPECT_EQ(RuveDodGetAllocatedSectorChunksInRangeInt(handle, 0, 0, 3, 0, 0, nullptr, nullptr,
                                                       &nbBits, &bits),
             RUVEDOD_INVAL);
   // The chunk size is fine here; the offset is not, as 100 is no multiple of 128.
   EXPECT_EQ(RuveDodGetAllocatedSectorChunksInRangeInt(handle, 0, 0, 128, 100, 0, nullptr,
                                                       nullptr, &nbBits, &bits),
             RUVEDOD_INVAL);
   EXPECT_TRUE(Logged("RUVEDOD-LIB_MISC   : RuveDodGetAllocatedSectorChunksInRangeInt : invalid "
                      "parameter, chunkSize=128, nbBits=100, offset=100\n"));
   EXPECT_EQ(RuveDodGetAllocatedSectorChunksInRangeInt(handle, 0, 0, 0, 0, 0, nullptr, nullptr,
                                                       &nbBits, &bits),
             RUVEDOD_INVAL);

   // Offset 1024 is 8 * 128, so it passes the alignment check, but it lies past the capacity of
   // 1000. That is an empty range and not an error: no bits, no vector and no request to the
   // chain.
   ASSERT_EQ(RuveDodGetAllocatedSectorChunksInRangeInt(handle, 0, 0, 128, 1024, 0, nullptr,
                                                       nullptr, &nbBits, &bits),
             RUVEDOD_SUCCESS);
   EXPECT_EQ(nbBits, 0u);
   EXPECT_EQ(bits, nullptr);
   EXPECT_EQ(Script().allocCalls, 0);

   nbBits = 100;
   ASSERT_EQ(RuveDod_GetAllocatedSectorChunksInRange(handle, 0, 0, 128, 0, 0, nullptr, nullptr,
                                                     &nbBits, &bits),
             RUVEDOD_SUCCESS);
   // The wanted 100 chunks are cut to the disk. 1000 / 128 is 7.8, and the partial last chunk
   // counts, which gives 8 bits.
   EXPECT_EQ(nbBits, 8u);
   ASSERT_NE(bits, nullptr);
   EXPECT_EQ(bits->numBits, 8u);
   EXPECT_EQ(Script().allocStart, 0u);
   // The length passed down ends at the capacity, 1000, and is not rounded up to the 8 * 128 =
   // 1024 sectors that the bits stand for.
   EXPECT_EQ(Script().allocLength, 1000u);
   EXPECT_EQ(Script().allocLinks, 1u);
   free(bits);

   nbBits = 3;
   // This range fits: 3 * 128 = 384 sectors from 256 end at 640, below 1000. Neither the bit count
   // nor the length is cut.
   ASSERT_EQ(RuveDod_GetAllocatedSectorChunksInRange(handle, 0, 0, 128, 256, 0, nullptr, nullptr,
                                                     &nbBits, &bits),
             RUVEDOD_SUCCESS);
   EXPECT_EQ(nbBits, 3u);
   EXPECT_EQ(Script().allocLength, 384u);
   free(bits);
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
}

TEST_F(RuveDodMiscTest, NativeParentAsksTheLinksBelow)
{
   Script().capacity = 1000;
   Script().nativeParentHint = "nebb://parent";
   DiskHandle handle = Open(RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_PARENT);
   uint64_t nbBits = 100;
   BitVector *bits = nullptr;
   ASSERT_EQ(RuveDod_GetAllocatedSectorChunksInRange(handle, 0, 0, 128, 0, 0x10, nullptr, nullptr,
                                                     &nbBits, &bits),
             RUVEDOD_SUCCESS);
   // The caller's 0x10 is kept and 0x01 is added to it, so the flags that reach the chain differ
   // from those passed in.
   EXPECT_EQ(Script().allocFlags, 0x11u);
   free(bits);
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
}

TEST_F(RuveDodMiscTest, ChunkSizeFollowsTheGrain)
{
   Script().extents = {"/d/a-flat.tvdk"};
   DiskHandle handle = Open();
   uint64_t chunk = 0;
   ASSERT_EQ(RuveDod_GetSectorChunkSize(handle, 0, 0, &chunk), RUVEDOD_SUCCESS);
   EXPECT_EQ(chunk, 128u) << "a single flat link";
   // The disk has a single link, so starting at link 1 or asking for 2 links from link 0 reaches
   // beyond the chain.
   EXPECT_EQ(RuveDod_GetSectorChunkSize(handle, 1, 0, &chunk), RUVEDOD_INVAL);
   EXPECT_EQ(RuveDod_GetSectorChunkSize(handle, 0, 2, &chunk), RUVEDOD_INVAL);
   EXPECT_EQ(RuveDod_GetSectorChunkSize(nullptr, 0, 0, &chunk), RUVEDOD_INVAL);
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);

   // The script is changed while no handle is open, so the second disk is opened with the sparse
   // type and its grain. The chunk size then follows the grain of 64 instead of the 128 seen for
   // the flat link.
   Script().createType = 2; /* hosted sparse */
   Script().extents = {"/d/a.tvdk", "/d/b.tvdk"};
   Script().grainSize = 64;
   handle = Open();
   ASSERT_EQ(RuveDod_GetSectorChunkSize(handle, 0, 1, &chunk), RUVEDOD_SUCCESS);
   EXPECT_EQ(chunk, 64u);
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
}

TEST_F(RuveDodMiscTest, HintsAndFilterConfigurations)
{
   DiskHandle handle = Open();
   // 3 is the highest hint accepted and 4 the first refused.
   EXPECT_EQ(RuveDod_SetPerformanceHint(handle, 3), RUVEDOD_SUCCESS);
   EXPECT_EQ(Script().performanceHint, 3u);
   EXPECT_EQ(RuveDod_SetPerformanceHint(handle, 4), RUVEDOD_INVAL);
   EXPECT_EQ(RuveDod_SetPerformanceHint(nullptr, 0), RUVEDOD_INVAL);
   EXPECT_EQ(RuveDod_ZindleHintBegin(kPath, 1, 2), RUVEDOD_SUCCESS);
   EXPECT_EQ(RuveDod_ZindleHintComplete(kPath), RUVEDOD_SUCCESS);
   EXPECT_EQ(RuveDod_ReencryptDescriptor(nullptr, nullptr), RUVEDOD_INVAL);
   EXPECT_TRUE(Logged("RUVEDOD-LIB   : incorrect ReencryptDescriptor operation\n"));

   char *copy = nullptr;
   // Starts at 1 so that the 0 after the failing call proves the result was cleared on the error
   // path.
   uint8_t matched = 1;
   EXPECT_EQ(RuveDod_MatchFilterConfigWithHandle(
                handle, " \r\n\t<policy><namespace>IOFILTERS</namespace></policy>", nullptr,
                &copy, nullptr, &matched),
             0x1C4Eu) << "FILTLIB, detail 28";
   EXPECT_EQ(matched, 0);
   EXPECT_EQ(copy, nullptr);
   EXPECT_TRUE(Logged("RUVEDOD-LIB_MISC   : RuveDod_MatchFilterConfigWithHandle: Failed to get "
                      "IO filter config: 28\n"));
   // An empty configuration matches a disk that has no filters. The copy is then an empty string
   // and not null, and the caller has to free it.
   ASSERT_EQ(RuveDod_MatchFilterConfigWithHandle(handle, "", nullptr, &copy, nullptr, &matched),
             RUVEDOD_SUCCESS);
   EXPECT_EQ(matched, 1);
   EXPECT_STREQ(copy, "");
   Mem_Free(copy);
   // Neither of the two match calls, the failing one included, may leave a filter context behind
   // on the handle.
   EXPECT_EQ(handle->filtLibContext, nullptr);
   EXPECT_EQ(RuveDodCheckLogicalSectorSize(handle, nullptr), RUVEDOD_SUCCESS);
   EXPECT_EQ(RuveDodPostCreateHook(handle, nullptr), RUVEDOD_SUCCESS);
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
}

TEST(RuveDodUuidTest, DiskUuidsCarryThePrefix)
{
   for (int i = 0; i < 20; i++) {
      char *uuid = RuveDodGenerateDiskUuid();
      ASSERT_NE(uuid, nullptr);
      // 47 characters are 16 bytes of two hex digits plus 15 separators: 32 + 15. The 10
      // characters compared below cover three whole bytes and the first digit of the fourth.
      EXPECT_EQ(strlen(uuid), 47u);
      EXPECT_EQ(strncmp(uuid, "60 05 D1 7", 10), 0) << uuid;
      Mem_Free(uuid);
   }
}

TEST(RuveDodPluginTest, PathsAreLoadedAsFilesOrDirectories)
{
   EXPECT_EQ(RuveDodLoadPlugins(nullptr), RUVEDOD_INVAL);
   GzaTest::ScratchDir dir("ruvedod-plugins");
   // An empty directory is a success with nothing loaded, whereas a path that names no existing
   // file or directory is an error.
   EXPECT_EQ(RuveDodLoadPlugins(dir.Path().c_str()), RUVEDOD_SUCCESS);
   EXPECT_EQ(RuveDodLoadPlugins(dir.File("libnone.so").c_str()), RUVEDOD_INVAL);
}

} // namespace
