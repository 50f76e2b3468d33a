/*
 * The "encobj" back-end over files: the layout of new objects, the header checks and its
 * integrity, sizes and unwritten areas, stale bytes past a shrunk end, requests it refuses,
 * objects opened without a ring, creation actions and a failing lower close.
 */
#include "objlib/objLibEncObjBE.h"

#include "objlib/tests/support/encObjTestSupport.h"
#include "objlib/tests/support/objLibTestSupport.h"
#include "tools/testsupport/completion.h"

#include <algorithm>

namespace {

using namespace encobjtest;

TEST_F(EncObj, DataStartFollowsTheKeySafeText) {
   // The header takes the first 4096 bytes and the key safe text follows, rounded up to whole
   // 4096-byte units. For 4097 bytes of text that is 4096 + 8192 = 12288; the pairs on both sides
   // of 4096 and 8192 pin the rounding.
   const struct {
      uint64_t text, start;
   } cases[] = {{1, 8192}, {4096, 8192}, {4097, 12288}, {8192, 12288}, {8193, 16384}};
   for (const auto &c : cases) {
      EXPECT_EQ(EncObjDataStart(c.text), c.start) << c.text;
   }
}

TEST_F(EncObj, KindsComeFromTheExactExtension) {
   // The match is case-sensitive, so ".VMEM" falls to kind 1 just as ".txt" does. Dots in a
   // directory name do not count: "/d.vmem/file" is 1. A last component that is just "unknown"
   // gives 0 even without a dot.
   const struct {
      const char *path;
      EncObjKind kind;
   } cases[] = {{"/d/a.vmem", 2},  {"/d/a.VMEM", 1},    {"/d/a.txt", 1},     {"/d/a.vmss", 3},
                {"/d/a.vmsn", 4},  {"/d/a.nvram", 5},   {"/d/a.vmfd", 6},    {"/d/x.unknown", 0},
                {"/d/unknown", 0}, {"/d.vmem/file", 1}, {"/d/a.b.generic", 1}};
   for (const auto &c : cases) {
      EXPECT_EQ(EncObjKindFromPath(c.path), c.kind) << c.path;
   }
   EXPECT_STREQ(EncObjKindName(6), "vmfd");
   EXPECT_EQ(EncObjKindName(7), nullptr);
}

/* One byte at 4095 of an empty object: one unit at D, the size field 4096, the header hash. */
TEST_F(EncObj, OneByteWritesOneUnitAndTheHeader) {
   const std::string path = dir.File("disk.vmem");
   ASSERT_EQ(Create(path, 0, ring.ring), 0u);
   uint32_t id = 0;
   ASSERT_EQ(Open(path, ring.ring, &id), 0u);
   // An empty object is header and key safe text with no data unit. Bytes 12 to 19 hold the data
   // start, little-endian: 00 20 is 0x2000 = 8192.
   EXPECT_EQ(ReadFile(path).size(), 8192u);
   EXPECT_EQ(ReadFile(path).substr(12, 8), std::string("\x00\x20\x00\x00\x00\x00\x00\x00", 8));

   ASSERT_EQ(ObjLib_Write(id, "Z", 1, 4095), 0u);
   const std::string stored = ReadFile(path);
   EXPECT_EQ(stored.size(), 8192u + 4096u);
   EXPECT_EQ(stored.substr(20, 8), std::string("\x00\x10\x00\x00\x00\x00\x00\x00", 8));
   uint64_t size = 0;
   ASSERT_EQ(ObjLib_GetSize(id, &size), 0u);
   EXPECT_EQ(size, 4096u);
   EXPECT_EQ(Read(id, 0, 4096), std::string(4095, '\0') + "Z");
   EXPECT_EQ(Read(id, 4000, 96), std::string(95, '\0') + "Z");
   char byte;
   EXPECT_EQ(ObjLib_Read(id, &byte, 1, 4096), uint64_t{OBJLIB_READEOF});
   EXPECT_EQ(ObjLib_Read(id, &byte, 2, 4095), uint64_t{OBJLIB_READEOF});
   ASSERT_EQ(ObjLib_Close(&id), 0u);

   /* Reopened, with its integrity checked. */
   ASSERT_EQ(Open(path, ring.ring, &id), 0u);
   EXPECT_EQ(Read(id, 4095, 1), "Z");
   ASSERT_EQ(ObjLib_Close(&id), 0u);
}

TEST_F(EncObj, UnwrittenAreasAndRegrownAreasReadZeros) {
   const std::string path = dir.File("a.vmsn");
   ASSERT_EQ(Create(path, 3 * 4096 + 10, ring.ring), 0u);
   uint32_t id = 0;
   ASSERT_EQ(Open(path, ring.ring, &id), 0u);
   EXPECT_EQ(Read(id, 0, 3 * 4096 + 10), std::string(3 * 4096 + 10, '\0'));
   const std::string data(10000, 'q');
   ASSERT_EQ(ObjLib_Write(id, data.data(), data.size(), 1), 0u);
   EXPECT_EQ(Read(id, 1, 10000), data);
   // Going through 0 drops the written bytes; after growing to 20000 none of the 'q's may show
   // again.
   ASSERT_EQ(ObjLib_Truncate(id, 0, 0), 0u);
   ASSERT_EQ(ObjLib_Truncate(id, 20000, 0), 0u);
   EXPECT_EQ(Read(id, 0, 20000), std::string(20000, '\0'));
   ASSERT_EQ(ObjLib_Close(&id), 0u);
}

/* Bytes cut off by a shrink stay gone when the object grows again, by write or truncate. */
TEST_F(EncObj, BytesPastAShrunkEndNeverComeBack) {
   for (bool lowerFails : {false, true}) {
      for (bool byWrite : {true, false}) {
         SCOPED_TRACE(testing::Message() << "lower fails " << lowerFails << " write " << byWrite);
         const std::string path = dir.File("stale.txt");
         ASSERT_EQ(Create(path, 0, ring.ring, 4), 0u);
         uint32_t id = 0;
         ASSERT_EQ(Open(path, ring.ring, &id), 0u);
         const std::string aa(8192, '\xAA');
         ASSERT_EQ(ObjLib_Write(id, aa.data(), aa.size(), 0), 0u);
         if (lowerFails) {
            // With ftruncate failing the file keeps both units, yet the object's truncate below
            // still succeeds: the logical end is what counts, and the old bytes beyond it must be
            // hidden without help from the file.
            ASSERT_TRUE(Platform_SyscallReplace("ftruncate", FailingFtruncate));
         }
         ASSERT_EQ(ObjLib_Truncate(id, 100, 0), 0u);
         Platform_SyscallRestoreAll();
         EXPECT_EQ(ReadFile(path).size(), lowerFails ? 8192u + 8192u : 8192u + 4096u);
         std::string expected = aa.substr(0, 100);
         if (byWrite) {
            // Writing at 200 leaves a gap from 100 to 199, inside the unit that held 0xAA; it has
            // to read as zeros.
            ASSERT_EQ(ObjLib_Write(id, "w", 1, 200), 0u);
            expected += std::string(100, '\0') + "w";
         } else {
            ASSERT_EQ(ObjLib_Truncate(id, 8192, 0), 0u);
            expected += std::string(8092, '\0');
         }
         EXPECT_EQ(Read(id, 0, expected.size()), expected);
         ASSERT_EQ(ObjLib_Close(&id), 0u);
      }
   }
}

TEST_F(EncObj, RequestsTheBackendDoesNotServe) {
   const std::string path = dir.File("r.txt");
   ASSERT_EQ(Create(path, 8192, ring.ring), 0u);
   uint32_t id = 0;
   ASSERT_EQ(Open(path, ring.ring, &id), 0u);
   char a[16], b[16];
   ObjLibIOVec two[2] = {{a, 16}, {b, 16}};
   ObjLibIORequest request = {};
   request.iov = two;
   request.iovCount = 2;
   request.bytes = 32;
   // The requests break one rule at a time. Here the byte count matches the two buffers, so the
   // second buffer is the reason for the refusal; in the last one size and count fit and the
   // callback is the reason.
   EXPECT_EQ(ObjLib_Queue(id, &request), uint64_t{OBJLIB_INVALID});
   request.iovCount = 1;
   EXPECT_EQ(ObjLib_Queue(id, &request), uint64_t{OBJLIB_INVALID}); /* buffer short of count */
   request.bytes = 16;
   GzaTest::Completion done;
   request.callback = GzaTest::Completion::Record;
   request.clientData = &done;
   EXPECT_EQ(ObjLib_Queue(id, &request), uint64_t{OBJLIB_INVALID});
   EXPECT_EQ(done.calls, 0);
   ASSERT_EQ(ObjLib_Close(&id), 0u);
}

TEST_F(EncObj, HeaderChecksAndIntegrity) {
   const std::string path = dir.File("h.txt");
   ASSERT_EQ(Create(path, 4096, ring.ring), 0u);
   const std::string good = ReadFile(path);
   auto withByte = [&](size_t at, char value) {
      std::string s = good;
      s[at] = value;
      return s;
   };
   std::string noText = good;
   noText.replace(28, 8, std::string(8, '\0'));
   std::string earlyData = good;
   // 0x1000 = 4096 as data start would lay the data over the key safe text, which begins there;
   // the lowest start that EncObjDataStart gives in its cases is 8192.
   earlyData.replace(12, 8, std::string("\x00\x10\x00\x00\x00\x00\x00\x00", 8));
   // The two results separate checks that need the key from those that do not. Byte 21 set to 0x11
   // turns the size 0x1000 into 0x1100: the keyed hash catches it with a ring, while without one
   // the object opens. The magic, version, data start and text size are refused either way. 5000
   // bytes end inside the key safe area, hence 5.
   const struct {
      const char *name;
      std::string image;
      ObjLibError withRing, withoutRing;
   } cases[] = {
      {"intact", good, 0, 0},
      {"logical size changed", withByte(21, 0x11), 20, 0},
      {"hash changed", withByte(45, good[45] ^ 1), 20, 0},
      {"magic", withByte(0, 'e'), 20, 20},
      {"version", withByte(8, 2), 20, 20},
      {"data start 4096", earlyData, 20, 20},
      {"text size 0", noText, 20, 20},
      {"cut short", good.substr(0, 5000), 5, 5},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      WriteFile(path, c.image);
      uint32_t id = 0;
      EXPECT_EQ(Open(path, ring.ring, &id), c.withRing);
      if (c.withRing == 0) {
         ObjLib_Close(&id);
      }
      EXPECT_EQ(Open(path, nullptr, &id), c.withoutRing);
      if (c.withoutRing == 0) {
         ObjLib_Close(&id);
      }
   }
   Ring other;
   CryptoKey *key = KeyLocatorTest::KeyOf("AES-128", 0x40);
   KeySafeUserRing *wrong = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&wrong), 0);
   ASSERT_EQ(KeySafeUserRing_AddKey(wrong, key), 0);
   CryptoKey_Free(key);
   WriteFile(path, good);
   uint32_t id = 0;
   // A ring that cannot unlock the object is an error, unlike no ring at all, which opens the same
   // image.
   EXPECT_EQ(Open(path, wrong, &id), 20u);
   KeySafeUserRing_Destroy(wrong);
}

bool LoggedLine(const std::string &line) {
   const auto &lines = objlibtest::Logged();
   return std::any_of(lines.begin(), lines.end(),
                      [&](const std::string &l) { return l.find(line) != std::string::npos; });
}

TEST_F(EncObj, FailuresAreLoggedWithTheirFunction) {
   const std::string path = dir.File("l.nvram");
   ASSERT_EQ(Create(path, 0, ring.ring), 0u);
   std::string image = ReadFile(path);
   // Byte 20 is the low byte of the size: 0 becomes 1 and the hash no longer fits. The one failure
   // is then logged by three functions on its way up, from the hash check to the open.
   image[20] = 1;
   WriteFile(path, image);
   objlibtest::StartRecording();
   uint32_t id = 0;
   EXPECT_EQ(Open(path, ring.ring, &id), 20u);
   EXPECT_TRUE(LoggedLine(
      "OBJLIB-encObjBE :EncObjVerifyKeyedHash: Failed to verify header integrity.\n"));
   EXPECT_TRUE(LoggedLine("OBJLIB-encObjBE :EncObjReadHeader: Failed to verify hash: "));
   EXPECT_TRUE(LoggedLine("OBJLIB-encObjBE :EncObjBEOpen: Failed to read EncObj header data: "));
   image[0] = 'X';
   WriteFile(path, image);
   // Opened without a ring, so that the line can come from the magic check and not from the hash,
   // which is also wrong by now.
   EXPECT_EQ(Open(path, nullptr, &id), 20u);
   EXPECT_TRUE(LoggedLine("OBJLIB-encObjBE :EncObjReadHeader: Wrong header magic number: ("));
   ASSERT_EQ(Create(dir.File("l.unknown"), 0, ring.ring), 0u);
   EXPECT_TRUE(LoggedLine("OBJLIB-encObjBE :EncObjComputeKeyedHash: Skipping to compute keyed "
                          "hash since the EncObj type is unknown.\n"));
   objlibtest::StopRecording();
}

/* A kind-0 object carries no keyed hash: the field stays zero and nothing is verified. */
TEST_F(EncObj, UnknownKindHasNoKeyedHash) {
   const std::string path = dir.File("x.unknown");
   ASSERT_EQ(Create(path, 0, ring.ring), 0u);
   const std::string stored = ReadFile(path);
   EXPECT_EQ(stored.substr(36, 4), std::string(4, '\0'));
   EXPECT_EQ(stored.substr(40, 32), std::string(32, '\0'));
   uint32_t id = 0;
   ASSERT_EQ(Open(path, ring.ring, &id), 0u);
   ASSERT_EQ(ObjLib_Write(id, "abc", 3, 0), 0u);
   ASSERT_EQ(ObjLib_Close(&id), 0u);
   // The write has changed the size in the header, and even then the 32 hash bytes at 40 stay
   // zero.
   EXPECT_EQ(ReadFile(path).substr(40, 32), std::string(32, '\0'));
}

TEST_F(EncObj, WithoutARingSizesWorkAndDataIsRefused) {
   const std::string path = dir.File("n.txt");
   ASSERT_EQ(Create(path, 0, ring.ring), 0u);
   uint32_t id = 0;
   ASSERT_EQ(Open(path, ring.ring, &id), 0u);
   ASSERT_EQ(ObjLib_Write(id, "data", 4, 5000), 0u);
   ASSERT_EQ(ObjLib_Close(&id), 0u);
   const std::string before = ReadFile(path);

   ASSERT_EQ(Open(path, nullptr, &id), 0u);
   uint64_t size = 0;
   ASSERT_EQ(ObjLib_GetSize(id, &size), 0u);
   // The size is stored unencrypted in the header, 5000 + 4 = 5004, so it is known without the
   // key. Reads, writes and truncates get 20, and the file stays the same to the byte.
   EXPECT_EQ(size, 5004u);
   char buffer[4];
   EXPECT_EQ(ObjLib_Read(id, buffer, 4, 5000), 20u);
   EXPECT_EQ(ObjLib_Write(id, "more", 4, 0), 20u);
   EXPECT_EQ(ObjLib_Truncate(id, 10, 0), 20u);
   ASSERT_EQ(ObjLib_Close(&id), 0u);
   EXPECT_EQ(ReadFile(path), before);
}

TEST_F(EncObj, CreateActionsAndPaths) {
   const std::string path = dir.File("c.txt");
   ASSERT_EQ(Create("encobj://" + path, 100, ring.ring), 0u);
   EXPECT_EQ(ReadFile(path).size(), 8192u + 4096u);
   const std::string first = ReadFile(path);
   EXPECT_EQ(Create(path, 5, ring.ring, 2), 0u); /* exists: open or create leaves it */
   EXPECT_EQ(ReadFile(path), first);
   EXPECT_NE(Create(path, 5, ring.ring, 3), 0u);
   ASSERT_EQ(Create(path, 5, ring.ring, 4), 0u); /* create or truncate: a new key safe */
   // The 100 bytes at 4096 are the start of the key safe text; a difference there shows that this
   // part was written anew and not just the data cut off.
   EXPECT_NE(ReadFile(path).substr(4096, 100), first.substr(4096, 100));
   uint32_t id = 0;
   ASSERT_EQ(Open(path, ring.ring, &id), 0u);
   EXPECT_EQ(Read(id, 0, 5), std::string(5, '\0'));
   ASSERT_EQ(ObjLib_Close(&id), 0u);
   EXPECT_EQ(Create("encobj://encobj://" + path, 5, ring.ring, 4), uint64_t{OBJLIB_INVALID});
}

TEST_F(EncObj, AFailingLowerCloseStillFreesTheObject) {
   const std::string path = dir.File("f.txt");
   ASSERT_EQ(Create(path, 0, ring.ring), 0u);
   uint32_t id = 0;
   ASSERT_EQ(Open(path, ring.ring, &id), 0u);
   // One close is set to fail. The counter back at 0 shows that the file's close was really
   // called, and the result of ObjLib_Close that its failure reaches the caller.
   failCloses = 1;
   ASSERT_TRUE(Platform_SyscallReplace("close", FailingClose));
   EXPECT_NE(ObjLib_Close(&id), 0u);
   EXPECT_EQ(failCloses, 0);
}

} // namespace
