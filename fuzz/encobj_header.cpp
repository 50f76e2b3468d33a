/*
 * The "encobj" header reader over an arbitrary lower-object image: the checks must refuse
 * every bad header cleanly, and what they accept must carry a data start and a key-safe text
 * inside the bounds the reader promises, the text within the image. Each image is read
 * without a ring (unchecked) and with a ring of the raw AES-128 key 00..0f (unsealed and
 * verified).
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "aiomgr/init/aioMgrInit.h"
#include "crypto/cryptoCipher.h"
#include "fuzzScratch.h"
#include "keyLocator/keySafe.h"
#include "objlib/objLib.h"
#include "objlib/objLibEncObjBE.h"

namespace {

KeySafeUserRing *FixedRing() {
   static KeySafeUserRing *ring = [] {
      AIOMgr_Init();
      ObjLib_Init();
      const CryptoCipher *cipher = nullptr;
      KeySafeUserRing *made = nullptr;
      CryptoKey *key = nullptr;
      const uint8_t bytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
      if (CryptoCipher_FromName("AES-128", &cipher) != 0 ||
          CryptoKey_Create(cipher, bytes, sizeof bytes, &key) != 0 ||
          KeySafeUserRing_Create(&made) != 0 || KeySafeUserRing_AddKey(made, key) != 0) {
         abort();
      }
      CryptoKey_Free(key);
      return made;
   }();
   return ring;
}

void Check(uint32_t id, KeySafeUserRing *ring, size_t size) {
   EncObjHeader *header = nullptr;
   CryptoKey *key = nullptr;
   if (EncObjReadHeader(id, ring, &key, &header) != 0) {
      if (header != nullptr || key != nullptr) {
         abort();
      }
      return;
   }
   const uint64_t start = EncObjHeader_Get64(header, ENCOBJ_OFF_DATA_START);
   const uint64_t text = EncObjHeader_Get64(header, ENCOBJ_OFF_TEXT_SIZE);
   if (start < 8192 || start > ENCOBJ_MAX_OFFSET || text < 1 || text + 4096 > start ||
       4096 + text > size || (ring != nullptr) != (key != nullptr)) {
      abort();
   }
   CryptoKey_Free(key);
   EncObjFreeHeader(header);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   KeySafeUserRing *ring = FixedRing();
   const std::string path = FuzzScratchDirectory() + "/lower";
   FILE *file = fopen(path.c_str(), "wb");
   if (file == nullptr || fwrite(data, 1, size, file) != size || fclose(file) != 0) {
      abort();
   }
   ObjLibOpenParams params = {};
   params.path = path.c_str();
   params.flags = 1;
   params.objClass = OBJLIB_CLASS_OTHER;
   uint32_t id = 0;
   if (ObjLib_Open(&params, &id) != 0) {
      abort();
   }
   Check(id, nullptr, size);
   Check(id, ring, size);
   ObjLib_Close(&id);
   return 0;
}
