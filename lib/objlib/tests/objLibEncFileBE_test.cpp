/*
 * The "encfile" back-end through the object library: create with its back-end parameters,
 * opens by path and by URI with a key ring, synchronous requests only, the error values and
 * texts of the container, objects without I/O and the path slots.
 */
#include "aiomgr/init/aioMgrInit.h"
#include "crypto/cryptoCipher.h"
#include "encFile/encFile.h"
#include "encFile/tests/support/encFileTestSupport.h"
#include "file/fileIO.h"
#include "keyLocator/keySafe.h"
#include "misc/container/ddb.h"
#include "objlib/objLib.h"
#include "objlib/objLibRegistry.h"
#include "objlib/tests/support/objLibTestSupport.h"
#include "tools/testsupport/json_line.h"
#include "tools/testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using objlibtest::Logged;

const uint32_t kReadWrite = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
// 17 in the upper half and 3 in the lower. The container errors below have the same lower half.
const ObjLibError kNoKey = 0x110003;

// Gives the back-end's own table, through which tests reach calls and arguments directly instead
// of through the library.
const ObjLibBackendOps *Ops() {
   return ObjLib_GetBackendOps(OBJLIB_TYPE_ENCFILE);
}

// Counts lines and not occurrences: a line holding the text twice counts once.
size_t CountLogged(const std::string &part) {
   size_t n = 0;
   for (const std::string &line : Logged()) {
      n += line.find(part) != std::string::npos ? 1 : 0;
   }
   return n;
}

// Runs the library with one key ring that holds the key and one that is empty, so the same call
// can be tried with and without access. The recording starts before the library does and stops
// after it, and the teardown runs in the reverse order of the setup.
class EncFileBackend : public ::testing::Test {
protected:
   void SetUp() override {
      objlibtest::StartRecording();
      AIOMgr_Init();
      ObjLib_Init();
      key = EncFileTest::SequenceKey("AES-128");
      ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
      ASSERT_EQ(KeySafeUserRing_AddKey(ring, key), 0);
      ASSERT_EQ(KeySafeUserRing_Create(&emptyRing), 0);
   }
   void TearDown() override {
      KeySafeUserRing_Destroy(ring);
      KeySafeUserRing_Destroy(emptyRing);
      // The ring did not take the key over; the test frees it itself, after the rings.
      CryptoKey_Free(key);
      ObjLib_Exit();
      AIOMgr_Exit();
      objlibtest::StopRecording();
   }

   /* ObjLib_Create of path with these back-end parameters; the URI it made, or "". */
   ObjLibError Create(const std::string &at, const DDB *backendParams, KeySafeUserRing *with,
                      std::string *uri = nullptr) {
      ObjLibExtParams *ext = nullptr;
      EXPECT_EQ(ObjLib_CreateExtParams(at.c_str(), OBJLIB_TYPE_ENCFILE, OBJLIB_CLASS_OTHER, 0,
                                       nullptr, backendParams, &ext),
                0u);
      // The call above has no argument for a key ring, so it is set on the finished parameters.
      ext->userRing = with;
      ObjLibCreateParams params = {};
      // A heap copy, because a creation puts the URI in its place. Whichever string is there
      // afterwards is freed below.
      params.objID = strdup(at.c_str());
      // Truncating lets a test create the same path several times with other parameters.
      params.action = FILEIO_ACTION_CREATE_TRUNCATE;
      params.access = kReadWrite;
      params.mode = 0600;
      params.extParams = ext;
      const ObjLibError result = ObjLib_Create(&params);
      if (uri != nullptr) {
         *uri = params.objID;
      }
      free(params.objID);
      ObjLib_FreeExtParams(&ext);
      return result;
   }

   // Opens an existing file, named by plain path or by URI, with the given ring.
   ObjLibError Open(const std::string &name, uint32_t *id, KeySafeUserRing *with,
                    uint32_t flags = kReadWrite) {
      ObjLibOpenParams params = {};
      params.path = name.c_str();
      params.flags = flags;
      params.action = FILEIO_ACTION_OPEN;
      params.userRing = with;
      return ObjLib_Open(&params, id);
   }

   // dir must stay in front of path, whose initial value is made from it: members are initialised
   // in the order of their declaration.
   GzaTest::ScratchDir dir{"gza-encfilebe"};
   std::string path = dir.File("disk.enc");
   CryptoKey *key = nullptr;
   KeySafeUserRing *ring = nullptr;
   KeySafeUserRing *emptyRing = nullptr;
};

TEST_F(EncFileBackend, CreateMakesTheURIAndTakesItsParameters) {
   std::string uri;
   ASSERT_EQ(Create(path, nullptr, ring, &uri), 0u);
   EXPECT_EQ(uri, "encfile://" + path);
   std::vector<uint8_t> image = EncFileTest::ReadImage(path);
   // A new container without data is one block of 4096 bytes.
   ASSERT_EQ(image.size(), 4096u);
   EXPECT_EQ(image[4], 1);

   DDB *params = DDB_Create();
   // The value is compared without regard to case: "TRUE" here and "True" further down switch
   // their flags on, while "no" leaves its flag off. "other" belongs to nobody and must have no
   // effect.
   DDB_Set(params, "encfile.compressed", "%s", "TRUE");
   DDB_Set(params, "encfile.nosha", "%s", "no");
   DDB_Set(params, "other", "%s", "true");
   ASSERT_EQ(Create(path, params, ring), 0u);
   image = EncFileTest::ReadImage(path);
   EXPECT_EQ(image[4], 2);
   EXPECT_EQ(image[40], ENCFILE_FLAG_COMPRESSED);
   DDB_Set(params, "encfile.nosha", "%s", "True");
   ASSERT_EQ(Create(path, params, ring), 0u);
   EXPECT_EQ(EncFileTest::ReadImage(path)[40], ENCFILE_FLAG_COMPRESSED | ENCFILE_FLAG_NOMAC);

   /* Only the two names are copied, as text. */
   ObjLibExtParams ext = {};
   // The percent sign shows whether the copy treats the value as text. Used as a format, "100%d"
   // would come out changed.
   DDB_Set(params, "encfile.nosha", "%s", "100%d");
   ASSERT_EQ(Ops()->CreateExtParams(path.c_str(), params, &ext), 0u);
   // The list ends with a null pointer. Both the list and its strings belong to the caller.
   char **keys = DDB_ListKeys(ext.backendParams);
   ASSERT_NE(keys[0], nullptr);
   EXPECT_STREQ(keys[0], "encfile.compressed");
   ASSERT_NE(keys[1], nullptr);
   EXPECT_STREQ(keys[1], "encfile.nosha");
   EXPECT_EQ(keys[2], nullptr);
   for (char **k = keys; *k != nullptr; k++) {
      free(*k);
   }
   free(keys);
   char *value = DDB_Get(ext.backendParams, "encfile.nosha");
   EXPECT_STREQ(value, "100%d");
   free(value);
   DDB_Destroy(ext.backendParams);
   // There must be a place for the result, but the back-end parameters may be missing altogether.
   EXPECT_EQ(Ops()->CreateExtParams(path.c_str(), params, nullptr), 9u);
   EXPECT_EQ(Ops()->CreateExtParams(path.c_str(), nullptr, &ext), 0u);
   DDB_Destroy(params);

   /* Without a key: 0x110003 and the key-safe reason in the log. */
   EXPECT_EQ(Create(dir.File("nokey.enc"), nullptr, emptyRing), kNoKey);
   EXPECT_EQ(CountLogged("OBJLIB-ENCFILEBE : EncFileBECreate: Failed to get key: "), 1u);
   // Here there are no extended parameters and so no ring at all, which gives the same error as an
   // empty ring.
   ObjLibCreateParams bare = {};
   bare.objID = strdup(path.c_str());
   bare.action = FILEIO_ACTION_CREATE_TRUNCATE;
   EXPECT_EQ(Ops()->Create(&bare), kNoKey);
   free(bare.objID);
}

TEST_F(EncFileBackend, PathAndURIOpenTheSameFileAsTypeFour) {
   ASSERT_EQ(Create(path, nullptr, ring), 0u);
   uint32_t id = 0;
   ASSERT_EQ(Open(path, &id, ring), 0u);
   uint32_t type = 0;
   ASSERT_EQ(ObjLib_GetObjTypeFromHandle(id, &type), 0u);
   EXPECT_EQ(type, static_cast<uint32_t>(OBJLIB_TYPE_ENCFILE));
   const std::string text = "stored under the key of entry zero";
   // 34 bytes at offset 5000 make the size 5034, although nothing was written in front of them.
   ASSERT_EQ(ObjLib_Write(id, text.data(), text.size(), 5000), 0u);
   uint64_t size = 0;
   ASSERT_EQ(ObjLib_GetSize(id, &size), 0u);
   EXPECT_EQ(size, 5000 + text.size());
   ObjLibSizeInfo sizes = {};
   ASSERT_EQ(ObjLib_GetAllocSize(id, 0, &sizes), 0u);
   EXPECT_EQ(sizes.logicalSize, 5000 + text.size());
   ASSERT_EQ(ObjLib_Sync(id), 0u);
   ASSERT_EQ(ObjLib_Close(&id), 0u);
   // Read again from the closed file, so the size is what was stored and not something the open
   // handle remembered.
   const std::string seen = EncFileTest::PythonRead(key, path);
   EXPECT_EQ(GzaTest::JsonLineValue(seen, "size"), std::to_string(5000 + text.size()));

   ASSERT_EQ(Open("encfile://" + path, &id, ring), 0u);
   std::string back(text.size(), '\0');
   ASSERT_EQ(ObjLib_Read(id, back.data(), back.size(), 5000), 0u);
   EXPECT_EQ(back, text);
   char past[100];
   // The request is for 100 bytes where 34 are left, so it ends with the end-of-file result and
   // not with success.
   EXPECT_EQ(ObjLib_Read(id, past, sizeof past, 5000), static_cast<ObjLibError>(OBJLIB_READEOF));
   ASSERT_EQ(ObjLib_Close(&id), 0u);

   /* Sizes by URI: the file's own size for both; unlink and exists need the prefix. */
   ASSERT_EQ(ObjLib_GetAllocSizeByPath(("encfile://" + path).c_str(), 0, &sizes), 0u);
   // Without a key the size inside is not known, so both values are the file's 12288 bytes: the
   // block of a new container and two more for the 5034 bytes of data.
   EXPECT_EQ(sizes.logicalSize, 3u * 4096);
   EXPECT_EQ(sizes.allocatedSize, 3u * 4096);
   EXPECT_EQ(Ops()->GetAllocSizeByPath(path.c_str(), 0, &sizes), 9u);
   EXPECT_FALSE(Ops()->Exists(path.c_str()));
   EXPECT_TRUE(Ops()->Exists(("encfile://" + path).c_str()));
   EXPECT_EQ(Ops()->Unlink(path.c_str(), 0, nullptr), 9u);
   // One line for each of the three calls with the plain path: the size, the existence check and
   // the deletion.
   EXPECT_EQ(CountLogged("Could not parse the object uri"), 3u);
   char *plain = nullptr;
   ASSERT_EQ(Ops()->GetPath(("encfile://" + path).c_str(), &plain), 0u);
   EXPECT_EQ(std::string(plain), path);
   free(plain);
   ASSERT_EQ(Ops()->Unlink(("encfile://" + path).c_str(), 0, nullptr), 0u);
   EXPECT_FALSE(Ops()->Exists(("encfile://" + path).c_str()));
   // The deletion of a file already gone passes the system's own "no such file" error on.
   EXPECT_EQ(Ops()->Unlink(("encfile://" + path).c_str(), 0, nullptr),
             ObjLib_MakeError(OBJLIB_OS, 2));
}

TEST_F(EncFileBackend, OnlySynchronousOneBufferRequests) {
   ASSERT_EQ(Create(path, nullptr, ring), 0u);
   ObjLibOpenParams params = {};
   params.path = path.c_str();
   params.flags = kReadWrite;
   params.userRing = ring;
   ObjLibObject *object = nullptr;
   ASSERT_EQ(Ops()->Open(&params, sizeof(ObjLibHandleRecord), &object), 0u);

   char a[8] = "abcdefg";
   char b[8] = "hijklmn";
   // The refusals come one at a time: first two buffers, then one buffer of 8 bytes for a count of
   // 16, then a callback on a request that is otherwise good.
   ObjLibIOVec two[2] = {{a, 8}, {b, 8}};
   ObjLibIORequest request = {};
   request.iov = two;
   request.iovCount = 2;
   request.write = 1;
   request.bytes = 16;
   EXPECT_EQ(Ops()->Queue(object, &request), 9u);
   request.iovCount = 1;
   EXPECT_EQ(Ops()->Queue(object, &request), 9u);  // one buffer shorter than the count
   request.bytes = 8;
   // A refused request must not call back either, so the callback fails the test when it runs.
   request.callback = [](void *, uint32_t, uint64_t, ObjLibError) { FAIL(); };
   EXPECT_EQ(Ops()->Queue(object, &request), 9u);
   ObjLibIoctlRequest ioctl = {};
   ioctl.callback = request.callback;
   EXPECT_EQ(Ops()->Ioctl(object, &ioctl), 9u);
   // Three queued requests and one device control were refused, with the same text.
   EXPECT_EQ(CountLogged("EncFile backend does not support asynchronous operations"), 4u);
   EXPECT_EQ(CountLogged("EncFileBEIoctl: EncFile backend"), 1u);
   request.callback = nullptr;
   // The same request without its callback goes through, so the callback alone had caused the
   // refusal before.
   EXPECT_EQ(Ops()->Queue(object, &request), 0u);

   /* Device control goes to the platform's, which knows no code yet. */
   ioctl.callback = nullptr;
   ioctl.code = 0x70000;
   EXPECT_EQ(Ops()->Ioctl(object, &ioctl), ObjLib_MakeError(OBJLIB_OS, 1));
   EXPECT_EQ(CountLogged("EncFileBEIoctl: ioctl operation failed on '" + path + "'"), 1u);

   EXPECT_EQ(Ops()->Wait(object, 0, 0), 11u);
   // Starts as 1 so that an answer that was not written would show.
   uint8_t async = 1;
   EXPECT_EQ(Ops()->IsHandleAsync(object, &async), 0u);
   EXPECT_EQ(async, 0);
   EXPECT_EQ(Ops()->ForceSyncMode(object, 1), 0u);
   // Requests are synchronous already, so asking for that succeeds, and asking for the opposite is
   // an invalid parameter.
   EXPECT_EQ(Ops()->ForceSyncMode(object, 0), 9u);
   EXPECT_EQ(Ops()->SetAllocSize(object, 100, nullptr, nullptr), 11u);
   EXPECT_EQ(Ops()->SupportsSize(path.c_str(), 1 << 20), 0u);
   EXPECT_EQ(Ops()->GetOpenFlags(object), kReadWrite);
   ObjLibExtParams ext = {};
   EXPECT_EQ(Ops()->SetExtParams(path.c_str(), 1, &ext, nullptr, nullptr, nullptr), 0u);
   char policy[] = "";
   ext.policy = policy;
   EXPECT_EQ(Ops()->SetExtParams(path.c_str(), 1, &ext, nullptr, nullptr, nullptr), 0u);
   // A policy with text is refused, and so is the value 2 as second argument even when there is no
   // policy.
   char some[] = "p";
   ext.policy = some;
   EXPECT_EQ(Ops()->SetExtParams(path.c_str(), 1, &ext, nullptr, nullptr, nullptr), 11u);
   ext.policy = nullptr;
   EXPECT_EQ(Ops()->SetExtParams(path.c_str(), 2, &ext, nullptr, nullptr, nullptr), 11u);
   EXPECT_EQ(Ops()->Close(object), 0u);
}

TEST_F(EncFileBackend, ContainerErrorsCarryTheirTexts) {
   // Long enough to be a container, but its first bytes are not the signature.
   EncFileTest::WriteImage(path, std::vector<uint8_t>(8192, 'x'));
   uint32_t id = 0;
   // 12 * 65536 + 3 = 786435, the number that the log line shows.
   const ObjLibError badMagic = Open(path, &id, ring);
   EXPECT_EQ(badMagic, (12u << 16) | 3);
   EXPECT_STREQ(ObjLib_ErrorMessage(badMagic), "Encrypted data file signature bytes missing.");
   EXPECT_EQ(CountLogged("OBJLIB-ENCFILEBE : EncFileBEOpen: can't open '" + path +
                         "' : Encrypted data file signature bytes missing. (786435)."),
             1u);
   EXPECT_STREQ(ObjLib_ErrorMessage(kNoKey), "Encryption operation failed.");
   // The file still has no signature, yet the missing key is what is reported: the key is looked
   // up before the content is judged.
   EXPECT_EQ(Open(path, &id, emptyRing), kNoKey);
   ObjLibOpenParams params = {};
   params.path = path.c_str();
   ObjLibObject *object = nullptr;
   EXPECT_EQ(Ops()->Open(&params, sizeof(ObjLibHandleRecord), &object), kNoKey);
   // The empty ring and the open without a ring have each logged this once; the bad signature did
   // not.
   EXPECT_EQ(CountLogged("OBJLIB-ENCFILEBE :EncFileBEOpen: Failed to get key: "), 2u);
   EXPECT_EQ(Open(dir.File("missing"), &id, ring), ObjLib_FileIOResultToError(FILEIO_NOTFOUND));

   /* A tampered record: the read fails with the MAC error. */
   ASSERT_EQ(Create(path, nullptr, ring), 0u);
   ASSERT_EQ(Open(path, &id, ring), 0u);
   ASSERT_EQ(ObjLib_Write(id, "0123456789", 10, 0), 0u);
   ASSERT_EQ(ObjLib_Close(&id), 0u);
   std::vector<uint8_t> image = EncFileTest::ReadImage(path);
   // Flips one bit in the fourth byte behind the container's first 4096 bytes, where the stored
   // data begins.
   image[4096 + 3] ^= 1;
   EncFileTest::WriteImage(path, image);
   // The open still succeeds; the damage shows when the record is read.
   ASSERT_EQ(Open(path, &id, ring), 0u);
   char back[10];
   EXPECT_EQ(ObjLib_Read(id, back, sizeof back, 0), (14u << 16) | 3);
   ASSERT_EQ(ObjLib_Close(&id), 0u);
}

TEST_F(EncFileBackend, CompressedFilesKeepTheirSize) {
   DDB *params = DDB_Create();
   DDB_Set(params, "encfile.compressed", "%s", "true");
   ASSERT_EQ(Create(path, params, ring), 0u);
   DDB_Destroy(params);
   uint32_t id = 0;
   ASSERT_EQ(Open(path, &id, ring), 0u);
   const std::string text(3000, 'z');
   ASSERT_EQ(ObjLib_Write(id, text.data(), text.size(), 0), 0u);
   // Truncating to the present size is accepted because nothing changes, while a compressed file
   // cannot be cut to 100 bytes.
   EXPECT_EQ(ObjLib_Truncate(id, 3000, 0), 0u);
   EXPECT_EQ(ObjLib_Truncate(id, 100, 0), ObjLib_MakeError(OBJLIB_OS, 50));
   /* A write elsewhere than the end fails its seek, never as success. */
   EXPECT_EQ(ObjLib_Write(id, "x", 1, 10), ObjLib_MakeError(OBJLIB_OS, 1117));
   EXPECT_EQ(CountLogged("EncFileBEQueue: Could not seek to 10 in the file"), 1u);
   ASSERT_EQ(ObjLib_Close(&id), 0u);
   // Opened anew to show that the refused truncation and write left the stored text and its size
   // alone.
   ASSERT_EQ(Open(path, &id, ring), 0u);
   std::string back(3000, '\0');
   ASSERT_EQ(ObjLib_Read(id, back.data(), back.size(), 0), 0u);
   EXPECT_EQ(back, text);
   uint64_t size = 0;
   ASSERT_EQ(ObjLib_GetSize(id, &size), 0u);
   EXPECT_EQ(size, 3000u);
   ASSERT_EQ(ObjLib_Close(&id), 0u);
   EXPECT_LT(EncFileTest::ReadImage(path).size(), 3u * 4096);
}

TEST_F(EncFileBackend, ObjectsWithoutIOAnswer11) {
   ObjLibOpenParams params = {};
   // There is no such file and no key ring is given, yet the open succeeds: without I/O neither is
   // needed.
   params.path = "encfile:///nowhere/at/all";
   params.flags = OBJ_OPEN_NO_IO;
   ObjLibObject *object = nullptr;
   ASSERT_EQ(Ops()->Open(&params, sizeof(ObjLibHandleRecord), &object), 0u);
   char buffer[4];
   ObjLibIOVec one = {buffer, 4};
   ObjLibIORequest request = {};
   request.iov = &one;
   request.iovCount = 1;
   // One buffer of just the right size and no callback. The request itself is good, so the 11
   // comes from the object and not from the 9 for bad requests.
   request.bytes = 4;
   EXPECT_EQ(Ops()->Queue(object, &request), 11u);
   ObjLibIoctlRequest ioctl = {};
   EXPECT_EQ(Ops()->Ioctl(object, &ioctl), 11u);
   EXPECT_EQ(Ops()->Truncate(object, 10, 0), 11u);
   ObjLibSizeInfo sizes = {};
   EXPECT_EQ(Ops()->GetSize(object, 0, &sizes), 11u);
   EXPECT_EQ(Ops()->Sync(object), 11u);
   // The object still knows its flags, and has to be closed like one with a file behind it.
   EXPECT_EQ(Ops()->GetOpenFlags(object), OBJ_OPEN_NO_IO);
   EXPECT_EQ(Ops()->Close(object), 0u);
}

} // namespace
