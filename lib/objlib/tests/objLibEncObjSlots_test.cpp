/*
 * The "encobj" management slots and the stored layout against an independent Python reader:
 * unlink with the key safe shredded first, ext params naming the kind, URIs, accessors and the
 * operations passed through to the lower object.
 */
#include "objlib/objLibEncObjSlots.h"

#include "crypto/tests/support/cryptoTestCommon.h"
#include "objlib/tests/support/encObjTestSupport.h"

#include <cstdlib>
#include <cstring>

namespace {

using namespace encobjtest;

/*
 * A lower back-end for the "nebb" entry: "nebb://PATH" is the file PATH through the "file"
 * back-end's operations, and the allocated-bitmap query records the offset it was asked for.
 */
struct NebbObject {
   // The head must stay the first member: FileOf turns an ObjLibObject pointer back into a
   // NebbObject by a cast, which holds only while both share one address.
   ObjLibObject head;
   ObjLibObject *file;
};

extern const ObjLibBackendDesc nebbBackend;
/* What the stand-in lower back-end was asked for by its bitmap slot. */
struct BitmapQuestion {
   uint64_t offset, length, chunkSize;
   BitVector *bits;
   void *reserved;
} bitmapAsked{};

const ObjLibBackendOps *FileOps() {
   return ObjLib_GetBackendOps(OBJLIB_TYPE_FILE);
}

ObjLibObject *FileOf(ObjLibObject *object) {
   return reinterpret_cast<NebbObject *>(object)->file;
}

ObjLibError NebbOpen(ObjLibOpenParams *params, uint32_t handleSize, ObjLibObject **object) {
   ObjLibOpenParams plain = *params;
   plain.path = params->path + strlen("nebb://");
   ObjLibObject *file = nullptr;
   const ObjLibError result = FileOps()->Open(&plain, sizeof(ObjLibHandleRecord), &file);
   if (result != OBJLIB_SUCCESS) {
      return result;
   }
   // One zeroed block holds the wrapper and, right behind it, the handleSize bytes the library
   // asked for; made + 1 below is the start of that second part. NebbClose can therefore release
   // both with a single free.
   NebbObject *made = static_cast<NebbObject *>(calloc(1, sizeof(NebbObject) + handleSize));
   made->head.backend = &nebbBackend;
   made->head.handle = reinterpret_cast<ObjLibHandleRecord *>(made + 1);
   made->head.handle->object = &made->head;
   made->file = file;
   *object = &made->head;
   return OBJLIB_SUCCESS;
}

// The file is closed before the wrapper is freed, since FileOf reads the wrapper. The wrapper goes
// even when the file's close fails, and that failure is still returned.
ObjLibError NebbClose(ObjLibObject *object) {
   const ObjLibError result = FileOps()->Close(FileOf(object));
   free(object);
   return result;
}

const ObjLibBackendOps nebbOps = {
   .Open = NebbOpen,
   .Close = NebbClose,
   .Queue = [](ObjLibObject *o, ObjLibIORequest *r) { return FileOps()->Queue(FileOf(o), r); },
   .Truncate = [](ObjLibObject *o, uint64_t size,
                  uint64_t arg) { return FileOps()->Truncate(FileOf(o), size, arg); },
   .GetSize = [](ObjLibObject *o, uint32_t selector,
                 ObjLibSizeInfo *size) { return FileOps()->GetSize(FileOf(o), selector, size); },
   .GetAllocatedBitmap = [](ObjLibObject *, uint64_t offset, uint64_t length, uint64_t chunkSize,
                            BitVector *bits, void *reserved) -> ObjLibError {
      bitmapAsked = {offset, length, chunkSize, bits, reserved};
      return OBJLIB_SUCCESS;
   },
};

const ObjLibBackendDesc nebbBackend = {.name = "nebb", .ops = &nebbOps, .capabilities = nullptr};

TEST_F(EncObj, TheAllocatedBitmapIsAskedShiftedByTheDataStart) {
   // The test back-end is set between an exit and an init of the library, and taken out the same
   // way at the end so that later tests find the entry empty again.
   ObjLib_Exit();
   ObjLib_SetTestBackend(OBJLIB_TYPE_NEBB, &nebbBackend);
   ObjLib_Init();
   const std::string path = dir.File("b.txt");
   ASSERT_EQ(Create(path, 0, ring.ring), 0u);
   uint32_t id = 0;
   ASSERT_EQ(Open("nebb://" + path, ring.ring, &id), 0u);
   ASSERT_EQ(ObjLib_Write(id, "bits", 4, 4096), 0u);
   EXPECT_EQ(Read(id, 4096, 4), "bits");
   /* Only the offset moves; the other arguments reach the lower object unchanged. */
   BitVector *bits = reinterpret_cast<BitVector *>(&id);
   ASSERT_EQ(ObjLib_GetAllocatedBitmap(id, 4096, 65536, 512, bits, &bitmapAsked), 0u);
   // The empty object's data starts at 8192, so logical offset 4096 becomes 8192 + 4096 = 12288 in
   // the lower object.
   EXPECT_EQ(bitmapAsked.offset, 8192u + 4096u);
   EXPECT_EQ(bitmapAsked.length, 65536u);
   EXPECT_EQ(bitmapAsked.chunkSize, 512u);
   EXPECT_EQ(bitmapAsked.bits, bits);
   EXPECT_EQ(bitmapAsked.reserved, &bitmapAsked);
   ASSERT_EQ(ObjLib_Close(&id), 0u);
   ObjLib_Exit();
   ObjLib_SetTestBackend(OBJLIB_TYPE_NEBB, nullptr);
   ObjLib_Init();
}

/* The layout read back by the Python reader, for a CBC and an XTS ring. */
TEST_F(EncObj, APythonReaderDecryptsTheLayout) {
   for (const char *cipher : {"AES-128", "XTS-AES-256"}) {
      SCOPED_TRACE(cipher);
      Ring own(cipher);
      const std::string path = dir.File(std::string("p-") + cipher + ".vmem");
      ASSERT_EQ(Create(path, 0, own.ring), 0u);
      uint32_t id = 0;
      ASSERT_EQ(Open(path, own.ring, &id), 0u);
      std::string data;
      // The i / 251 term breaks the 256-byte period of i * 7: bytes 4096 apart differ by 16 or 17,
      // so units decrypted in the wrong order would not pass. Written at 3000, the 9000 bytes end
      // at 12000 and cover one whole unit and parts of two others.
      for (int i = 0; i < 9000; i++) {
         data += static_cast<char>(i * 7 + i / 251);
      }
      ASSERT_EQ(ObjLib_Write(id, data.data(), data.size(), 3000), 0u);
      const uint8_t *bytes = nullptr;
      size_t length = 0;
      const char *name = nullptr;
      ASSERT_EQ(EncObjGetKeyInfo(ObjectOf(id), &bytes, &length, &name), 0u);
      EXPECT_STREQ(name, cipher);
      const std::string key(reinterpret_cast<const char *>(bytes), length);
      ASSERT_EQ(ObjLib_Close(&id), 0u);
      const std::string expected = std::string(3000, '\0') + data;
      // The reader prints the size and the hex of the decrypted data, here "12000 " and 3000 zero
      // bytes ahead of the pattern, so the gap before the first write is checked too.
      EXPECT_EQ(CryptoTest::PythonOutput("lib/objlib/tests/support/encobj_reader.py",
                                         "'" + path + "' " + Hex(key) + " " + cipher),
                std::to_string(expected.size()) + " " + Hex(expected));
   }
}

TEST_F(EncObj, UnlinkShredsTheKeySafeFirst) {
   const std::string path = dir.File("u.txt");
   ASSERT_EQ(Create(path, 10, ring.ring), 0u);
   ASSERT_EQ(ObjLib_Unlink(("encobj://" + path).c_str(), 0, nullptr), 0u);
   EXPECT_NE(access(path.c_str(), F_OK), 0);

   /* The final removal fails: what stays no longer opens. */
   ASSERT_EQ(Create(path, 10, ring.ring), 0u);
   // With unlink failing, the call gets past the shredding and stops at the removal; the file is
   // still there, and the open below gets 20 instead of success although the ring is the right
   // one.
   ASSERT_TRUE(Platform_SyscallReplace("unlink", FailingUnlink));
   EXPECT_NE(ObjLib_Unlink(("encobj://" + path).c_str(), 0, nullptr), 0u);
   Platform_SyscallRestoreAll();
   uint32_t id = 0;
   EXPECT_EQ(Open(path, ring.ring, &id), 20u);

   /* Not an encrypted object: refused and left in place. */
   WriteFile(path, std::string(9000, 'p'));
   EXPECT_EQ(ObjLib_Unlink(("encobj://" + path).c_str(), 0, nullptr), 20u);
   EXPECT_EQ(ReadFile(path), std::string(9000, 'p'));
}

TEST_F(EncObj, ExtParamsNameTheKind) {
   const std::string path = dir.File("state.vmsn");
   ASSERT_EQ(Create(path, 0, ring.ring), 0u);
   const std::string uri = "encobj://" + path;
   ObjLibExtParams *ext = nullptr;
   ASSERT_EQ(ObjLib_NewExtParams(uri.c_str(), nullptr, &ext), 0u);
   char *kind = DDB_Get(ext->backendParams, "encobj.objType");
   ASSERT_NE(kind, nullptr);
   EXPECT_STREQ(kind, "vmsn");
   free(kind);
   ObjLib_FreeExtParams(&ext);

   const std::string unknown = dir.File("state.unknown");
   ASSERT_EQ(Create(unknown, 0, ring.ring), 0u);
   ASSERT_EQ(ObjLib_NewExtParams(("encobj://" + unknown).c_str(), nullptr, &ext), 0u);
   kind = DDB_Get(ext->backendParams, "encobj.objType");
   ASSERT_NE(kind, nullptr);
   EXPECT_STREQ(kind, "unknown");
   free(kind);
   /* Set through to the file, which takes selector 1 only. */
   EXPECT_EQ(ObjLib_SetExtParams(uri.c_str(), 1, ext, nullptr, nullptr, nullptr), 0u);
   EXPECT_EQ(ObjLib_SetExtParams(uri.c_str(), 2, ext, nullptr, nullptr, nullptr),
             uint64_t{OBJLIB_UNSUPP});
   ObjLib_FreeExtParams(&ext);

   std::string image = ReadFile(path);
   // Byte 36 is the lowest byte of the stored kind. Kind 7 has no name, so no ext params can be
   // built; no ring takes part here, and the result is OBJLIB_INVALID, not the 20 of a failed
   // hash.
   image[36] = 7;
   WriteFile(path, image);
   EXPECT_EQ(ObjLib_NewExtParams(uri.c_str(), nullptr, &ext), uint64_t{OBJLIB_INVALID});
}

TEST_F(EncObj, URIsAccessorsAndPassThrough) {
   char *uri = nullptr;
   EXPECT_EQ(EncObjGenerateURI(nullptr, nullptr, &uri), uint64_t{OBJLIB_INVALID});
   ASSERT_EQ(EncObjGenerateURI(nullptr, "/d/x", &uri), 0u);
   EXPECT_STREQ(uri, "encobj:///d/x");
   free(uri);
   EXPECT_EQ(EncObjGetKeyInfo(nullptr, nullptr, nullptr, nullptr), uint64_t{OBJLIB_INVALID});
   EXPECT_EQ(EncObjGetDataOffset(nullptr, nullptr), uint64_t{OBJLIB_INVALID});

   const std::string path = dir.File("t.txt");
   ASSERT_EQ(Create(path, 0, ring.ring), 0u);
   uint32_t id = 0;
   ASSERT_EQ(Open(path, ring.ring, &id), 0u);
   uint32_t lower = 0;
   ASSERT_EQ(EncObjGetBackingHandle(ObjectOf(id), &lower), 0u);
   uint32_t type = 0;
   ASSERT_EQ(ObjLib_GetObjTypeFromHandle(lower, &type), 0u);
   EXPECT_EQ(type, uint32_t{OBJLIB_TYPE_FILE});
   EXPECT_EQ(ObjLib_Sync(id), 0u);
   uint8_t async = 9;
   EXPECT_EQ(ObjLib_IsHandleAsync(id, &async), 0u);
   EXPECT_EQ(async, 0);
   ObjLibBlockSizes sizes = {};
   EXPECT_EQ(ObjLib_GetBlockSizes(id, &sizes), uint64_t{OBJLIB_UNSUPP}); /* as the file says */
   EXPECT_EQ(ObjLib_SetOpenFlags(id, 3, 0), uint64_t{OBJLIB_UNSUPP});
   ObjLibSizeInfo info = {};
   ASSERT_EQ(ObjLib_GetAllocSize(id, 0, &info), 0u);
   // The file below already holds 8192 bytes of header and key safe; the size reported is that of
   // the data, which is 0.
   EXPECT_EQ(info.logicalSize, 0u);
   ASSERT_EQ(ObjLib_Close(&id), 0u);
}

/* Without a ring the data offset is known, the data key is not. */
TEST_F(EncObj, WithoutARingNoKeyIsGiven) {
   const std::string path = dir.File("k.txt");
   ASSERT_EQ(Create(path, 0, ring.ring), 0u);
   uint32_t id = 0;
   ASSERT_EQ(Open(path, nullptr, &id), 0u);
   uint64_t start = 0;
   EXPECT_EQ(EncObjGetDataOffset(ObjectOf(id), &start), 0u);
   EXPECT_EQ(start, 8192u);
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   const char *cipher = nullptr;
   // The open without a ring succeeds, but the key is refused with 20 and the output pointer keeps
   // its null.
   EXPECT_EQ(EncObjGetKeyInfo(ObjectOf(id), &bytes, &length, &cipher), 20u);
   EXPECT_EQ(bytes, nullptr);
   ASSERT_EQ(ObjLib_Close(&id), 0u);
}

} // namespace
