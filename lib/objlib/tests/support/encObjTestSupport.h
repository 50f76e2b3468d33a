/*
 * The fixture of the "encobj" tests: an initialised object library over a scratch directory,
 * a ring of one raw key, creation, opening and reading helpers, and failing system calls.
 */
#pragma once

#include "aiomgr/init/aioMgrInit.h"
#include "keyLocator/keySafe.h"
#include "keyLocator/tests/support/keyLocatorTestSupport.h"
#include "objlib/objLib.h"
#include "platform/platformSyscall.h"
#include "tools/testsupport/scratch_dir.h"
#include "tools/testsupport/test_environment.h"
#include "user/preference.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <unistd.h>

namespace encobjtest {


// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string ReadFile(const std::string &path) {
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string &path, const std::string &contents) {
   // The stream is a temporary, so it is flushed and closed at the end of this statement and the
   // contents can be read back as soon as the function returns.
   std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

inline std::string Hex(const std::string &bytes) {
   static const char digits[] = "0123456789abcdef";
   std::string out;
   // The bytes are taken as unsigned: as a signed char, 0xAF would be negative and index before
   // the digits, whereas here it gives "af".
   for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
   }
   return out;
}

/* A ring of one raw key of the cipher. */
struct Ring {
   // EXPECT is used because a constructor cannot contain the returning ASSERT forms.
   explicit Ring(const char *cipher = "AES-128") {
      EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
      CryptoKey *key = KeyLocatorTest::KeyOf(cipher, 0x10);
      EXPECT_EQ(KeySafeUserRing_AddKey(ring, key), 0);
      CryptoKey_Free(key);
   }
   ~Ring() { KeySafeUserRing_Destroy(ring); }
   KeySafeUserRing *ring = nullptr;
};

// How many of the next calls to FailingClose report an error. Each failure counts it down, and at
// 0 the calls succeed.
inline int failCloses = 0;
// The descriptor really is closed even when failure is reported, so no test leaks one. errno is
// set after the real close so that call cannot overwrite it.
inline int FailingClose(int fd) {
   ::close(fd);
   if (failCloses > 0) {
      failCloses--;
      errno = EIO;
      return -1;
   }
   return 0;
}

inline int FailingFtruncate(int, off_t) {
   errno = EIO;
   return -1;
}

// Refuses without touching the file, which therefore still exists afterwards.
inline int FailingUnlink(const char *) {
   errno = EACCES;
   return -1;
}

class EncObj : public ::testing::Test {
protected:
   static void SetUpTestSuite() {
      GzaTest::UseTemporaryAppData();
      Preference_Init();
   }
   static void TearDownTestSuite() { Preference_Exit(); }
   // The asynchronous I/O manager comes up before the object library, and TearDown stops them in
   // reverse.
   void SetUp() override {
      AIOMgr_Init();
      ObjLib_Init();
   }
   void TearDown() override {
      // The real system calls return first, so the shutdown below does not run into a failure a
      // test installed.
      Platform_SyscallRestoreAll();
      ObjLib_Exit();
      AIOMgr_Exit();
   }

   // Creates an object and returns the library's result unjudged, so tests can expect failures
   // too. The extension parameters are checked afterwards for an unchanged type and ring, then
   // freed on success and failure alike; the ring stays with the caller.
   ObjLibError Create(const std::string &path, uint64_t size, KeySafeUserRing *ring,
                      uint32_t action = 3) {
      ObjLibExtParams *ext = nullptr;
      EXPECT_EQ(ObjLib_CreateExtParams(path.c_str(), OBJLIB_TYPE_ENCOBJ, OBJLIB_CLASS_OTHER, 0,
                                       nullptr, nullptr, &ext),
                0u);
      ext->userRing = ring;
      // The parameters take a writable id, so they point into a local copy that lasts until this
      // function returns.
      std::string id = path;
      ObjLibCreateParams params = {};
      params.objID = id.data();
      params.size = size;
      params.action = action;
      params.access = 3;
      params.mode = 0600;
      params.extParams = ext;
      const ObjLibError result = ObjLib_Create(&params);
      EXPECT_EQ(ext->type, uint32_t{OBJLIB_TYPE_ENCOBJ});
      EXPECT_EQ(ext->userRing, ring);
      ObjLib_FreeExtParams(&ext);
      return result;
   }

   ObjLibError Open(const std::string &path, KeySafeUserRing *ring, uint32_t *id) {
      const std::string uri = "encobj://" + path;
      ObjLibOpenParams params = {};
      params.path = uri.c_str();
      params.flags = 3;
      params.userRing = ring;
      params.objClass = OBJLIB_CLASS_OTHER;
      return ObjLib_Open(&params, id);
   }

   // The reference is given back at once, so the returned pointer is good only while the test
   // keeps the handle open.
   static ObjLibObject *ObjectOf(uint32_t id) {
      ObjLibHandleRecord *record = ObjLibGetHandleRef(id);
      ObjLibReleaseHandleRef(record);
      return record->object;
   }

   std::string Read(uint32_t id, uint64_t offset, uint64_t length) {
      // Prefilled with question marks so that bytes a read left unwritten stand out from zeros.
      std::string out(length, '?');
      EXPECT_EQ(ObjLib_Read(id, out.data(), length, offset), 0u);
      return out;
   }

   GzaTest::ScratchDir dir{"encobj"};
   Ring ring;
};

} // namespace encobjtest
