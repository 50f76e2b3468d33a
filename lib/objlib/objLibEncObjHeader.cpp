/*
 * The "encobj" header: kinds, the keyed hash, reading with its checks and writing.
 */
#include "objlib/objLibEncObjBE.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoCipher.h"
#include "crypto/cryptoKeyedHash.h"
#include "file/file.h"
#include "keyLocator/keySafe.h"
#include "objlib/objLib.h"

#include <cstring>

namespace {

// Eight bytes without a terminating zero, so they are compared with memcmp over sizeof kMagic and
// not as a string.
const char kMagic[8] = {'E', 'N', 'C', 'O', 'B', 'J', 'B', 'E'};
const uint32_t kVersion = 1;
/* Bytes read first: the header page and one page of text. */
const uint64_t kFirstRead = 8192;

// The index is the EncObjKind value, so the order must follow the enum. EncObjKindFromPath also
// matches these strings against file extensions, so changing one changes how paths are classified.
const char *const kKindNames[ENCOBJ_KIND_COUNT] = {"unknown", "generic", "vmem", "vmss",
                                                   "vmsn",    "nvram",   "vmfd"};

// Stands in for the zero bytes after the 80-byte header when the keyed hash is computed. At most
// 4096 - 80 = 4016 of them are used, so the array must not become smaller than that.
const uint8_t kZeros[ENCOBJ_UNIT_SIZE] = {};

// The format must take the function name first and a 64-bit value second. Mismatches that need two
// values are logged by the caller itself.
ObjLibError HeaderFault(const char *fmt, uint64_t value) {
   Log(fmt, "EncObjReadHeader", value);
   return ENCOBJ_FAILURE;
}

/* The stored hash is compared with a recomputed one; 9 for an input length beyond 4096. */
ObjLibError EncObjVerifyKeyedHash(const CryptoKey *key, EncObjHeader *header) {
   static const char kFunction[] = "EncObjVerifyKeyedHash";
   const uint64_t inputLength = EncObjHeader_Get64(header, ENCOBJ_OFF_HASH_INPUT);
   if (inputLength > ENCOBJ_UNIT_SIZE) {
      Log("OBJLIB-encObjBE :%s: The input size to keyed hash is %I64u. This is beyond header "
          "size and looks incorrect.\n",
          kFunction, inputLength);
      return OBJLIB_INVALID;
   }
   // The computation below writes its result into this same field of the header, so the stored
   // hash has to be saved first to have something to compare with.
   uint8_t stored[ENCOBJ_HASH_SIZE];
   memcpy(stored, header->raw + ENCOBJ_OFF_HASH, sizeof stored);
   const ObjLibError result = EncObjComputeKeyedHash(key, header);
   if (result != OBJLIB_SUCCESS) {
      Log("OBJLIB-encObjBE :%s: Failed to compute crypto keyed hash: %s.\n", kFunction,
          ObjLib_ErrorMessage(result));
      memcpy(header->raw + ENCOBJ_OFF_HASH, stored, sizeof stored);
      return result;
   }
   if (memcmp(stored, header->raw + ENCOBJ_OFF_HASH, sizeof stored) != 0) {
      Warning("OBJLIB-encObjBE :%s: Failed to verify header integrity.\n", kFunction);
      // Puts the bytes that were read back in place, so a failed check leaves the header as it
      // came from the object.
      memcpy(header->raw + ENCOBJ_OFF_HASH, stored, sizeof stored);
      return ENCOBJ_FAILURE;
   }
   return OBJLIB_SUCCESS;
}

} // namespace

extern "C" {

EncObjKind EncObjKindFromPath(const char *path) {
   char *dir = nullptr;
   char *base = nullptr;
   File_SplitDirAndName(path, &dir, &base);
   // Falls back to the whole path when the split gives no base name.
   const char *name = base != nullptr ? base : path;
   const char *dot = strrchr(name, '.');
   // A name without a dot is itself taken as the extension, so both "disk.vmem" and a file called
   // just "vmem" give kind 2. Only the part after the last dot counts, and case matters:
   // "disk.VMEM" gives 1.
   const char *extension = dot != nullptr ? dot + 1 : name;
   EncObjKind kind = ENCOBJ_KIND_GENERIC;
   for (uint32_t i = 0; i < ENCOBJ_KIND_COUNT; i++) {
      if (strcmp(extension, kKindNames[i]) == 0) {
         kind = i;
         break;
      }
   }
   // Freed only after the loop, because name and extension can point into base.
   Mem_Free(dir);
   Mem_Free(base);
   return kind;
}

const char *EncObjKindName(EncObjKind kind) {
   return kind < ENCOBJ_KIND_COUNT ? kKindNames[kind] : nullptr;
}

uint64_t EncObjDataStart(uint64_t textSize) {
   // Adds the 4096 bytes before the text and rounds up in one step (8191 = 4096 + 4095). A text of
   // 1 or 4096 bytes gives 8192, one of 4097 gives 12288.
   return (textSize + 8191) & ~static_cast<uint64_t>(ENCOBJ_UNIT_SIZE - 1);
}

EncObjHeader *EncObjAllocHeader(uint64_t textSize) {
   return static_cast<EncObjHeader *>(
      Mem_CallocOrPanic(1, sizeof(EncObjHeader) + static_cast<size_t>(textSize) + 1));
}

void EncObjFreeHeader(EncObjHeader *header) {
   if (header != nullptr) {
      // The size to wipe comes from the header's own text size field, so that field must match the
      // size given to EncObjAllocHeader. A fresh header holds 0 there until the caller fills it
      // in.
      const uint64_t textSize = EncObjHeader_Get64(header, ENCOBJ_OFF_TEXT_SIZE);
      Mem_ZeroFree(header, sizeof(EncObjHeader) + static_cast<size_t>(textSize) + 1);
   }
}

/*
 * HMAC-SHA-256 under the data key's bytes over the first L header bytes, the hash field taken
 * as zeros. The stored layout has zeros after the 80 header bytes, so an L above 80 (accepted
 * up to 4096) counts zero bytes for the rest: nothing beyond the header copy is read.
 */
ObjLibError EncObjComputeKeyedHash(const CryptoKey *key, EncObjHeader *header) {
   static const char kFunction[] = "EncObjComputeKeyedHash";
   const uint64_t inputLength = EncObjHeader_Get64(header, ENCOBJ_OFF_HASH_INPUT);
   // The two skipped cases return success before the key is looked at and leave the hash field as
   // it was.
   if (EncObjHeader_Get32(header, ENCOBJ_OFF_KIND) == ENCOBJ_KIND_UNKNOWN) {
      Warning("OBJLIB-encObjBE :%s: Skipping to compute keyed hash since the EncObj type is "
              "unknown.\n",
              kFunction);
      return OBJLIB_SUCCESS;
   }
   if (inputLength == 0) {
      Warning("OBJLIB-encObjBE :%s: Skipping to compute keyed hash since the keyed hash input "
              "size is 0.\n",
              kFunction);
      return OBJLIB_SUCCESS;
   }
   if (key == nullptr || inputLength > ENCOBJ_UNIT_SIZE) {
      return OBJLIB_INVALID;
   }
   const CryptoKeyedHash *row = nullptr;
   if (CryptoKeyedHash_FromName("HMAC-SHA-256", &row) != 0) {
      return ENCOBJ_FAILURE;
   }
   // Copies just the 80 header bytes, not the text behind them. Zeroing the hash in the copy keeps
   // the caller's field intact until a new hash is ready.
   EncObjHeader copy = *header;
   memset(copy.raw + ENCOBJ_OFF_HASH, 0, ENCOBJ_HASH_SIZE);
   // An L of 4096 splits into 80 header bytes and 4016 zeros; an L of 80 or less leaves the second
   // segment empty.
   const size_t inHeader = inputLength < ENCOBJ_HEADER_SIZE ? inputLength : ENCOBJ_HEADER_SIZE;
   const CryptoKeyedHashSegment segments[2] = {
      {copy.raw, inHeader},
      {kZeros, static_cast<size_t>(inputLength - inHeader)},
   };
   const uint8_t *keyBytes = nullptr;
   size_t keyLength = 0;
   CryptoKey_GetKeyData(key, &keyBytes, &keyLength);
   uint8_t hash[ENCOBJ_HASH_SIZE];
   const CryptoError error = CryptoKeyedHash_ComputeSegments(
      row, keyBytes, keyLength, segments, 2, hash, sizeof hash);
   if (error != 0) {
      return ENCOBJ_FAILURE;
   }
   memcpy(header->raw + ENCOBJ_OFF_HASH, hash, sizeof hash);
   return OBJLIB_SUCCESS;
}

// The magic, version and range checks run with or without a ring; a ring adds the unsealing and
// the hash check. On success the caller owns *header and, if it asked for it, *key, which is null
// without a ring. On failure neither output is written.
ObjLibError EncObjReadHeader(uint32_t lowerId, KeySafeUserRing *ring, CryptoKey **key,
                             EncObjHeader **header) {
   static const char kFunction[] = "EncObjReadHeader";
   uint64_t length = kFirstRead;
   uint8_t *buffer = static_cast<uint8_t *>(Mem_MallocOrPanic(length));
   ObjLibError result = ObjLib_Read(lowerId, buffer, length, 0);
   if (result != OBJLIB_SUCCESS) {
      Log("%s: Failed to read from object.\n", kFunction);
      Mem_Free(buffer);
      return result;
   }
   EncObjHeader stored;
   // Kept apart from the buffer, which may be replaced by a larger read below. The header handed
   // out is thus the one whose fields were checked, not bytes read a second time.
   memcpy(stored.raw, buffer, sizeof stored.raw);
   const uint64_t dataStart = EncObjHeader_Get64(&stored, ENCOBJ_OFF_DATA_START);
   const uint64_t textSize = EncObjHeader_Get64(&stored, ENCOBJ_OFF_TEXT_SIZE);
   if (memcmp(stored.raw, kMagic, sizeof kMagic) != 0) {
      result = HeaderFault("OBJLIB-encObjBE :%s: Wrong header magic number: (%I64u). This does "
                           "not look like an encrypted file.\n",
                           EncObjHeader_Get64(&stored, ENCOBJ_OFF_MAGIC));
   } else if (EncObjHeader_Get32(&stored, ENCOBJ_OFF_VERSION) != kVersion) {
      Log("OBJLIB-encObjBE :%s: EncObj version mismatch: (%d != %d).\n", kFunction,
          EncObjHeader_Get32(&stored, ENCOBJ_OFF_VERSION), kVersion);
      result = ENCOBJ_FAILURE;
   } else if (dataStart < kFirstRead || dataStart > ENCOBJ_MAX_OFFSET ||
              dataStart % ENCOBJ_UNIT_SIZE != 0) {
      /* Units are aligned on the lower object: a D off the boundary would write over the text. */
      result = HeaderFault("OBJLIB-encObjBE :%s: Invalid data start offset in the header: "
                           "(%I64u).\n",
                           dataStart);
   } else if (textSize < 1 || textSize > ENCOBJ_MAX_OFFSET || textSize + 4096 > dataStart) {
      result = HeaderFault("OBJLIB-encObjBE :%s: Invalid key safe size in the header: (%I64u).\n",
                           textSize);
   }
   if (result != OBJLIB_SUCCESS) {
      Mem_Free(buffer);
      return result;
   }
   // A text of up to 4096 bytes is already in the first read. A longer one is read again from 0:
   // 5000 bytes need 12288. The checks above ensure this length never exceeds the stored data
   // start, so no object data is read.
   if (textSize > ENCOBJ_UNIT_SIZE) {
      length = EncObjDataStart(textSize);
      Mem_Free(buffer);
      buffer = static_cast<uint8_t *>(Mem_MallocOrPanic(length));
      result = ObjLib_Read(lowerId, buffer, length, 0);
      if (result != OBJLIB_SUCCESS) {
         Log("%s: Failed to read keysafe blob.\n", kFunction);
         Mem_Free(buffer);
         return result;
      }
   }
   EncObjHeader *copy = EncObjAllocHeader(textSize);
   // Fills in the text size as well, which EncObjFreeHeader relies on in the failure paths below.
   memcpy(copy->raw, stored.raw, sizeof stored.raw);
   memcpy(EncObjHeader_Text(copy), buffer + ENCOBJ_UNIT_SIZE, static_cast<size_t>(textSize));
   Mem_Free(buffer);

   CryptoKey *dataKey = nullptr;
   if (ring != nullptr) {
      const KeySafeError error = KeySafe_ImportAndUnwrap(
         nullptr, EncObjHeader_Text(copy), static_cast<size_t>(textSize), ring, nullptr,
         &dataKey);
      if (error != KEYSAFE_SUCCESS) {
         Log("OBJLIB-encObjBE :%s: Failed to unseal keySafe: %s (%d).\n", kFunction,
             KeySafe_ErrorMessage(error), error);
         EncObjFreeHeader(copy);
         return ENCOBJ_FAILURE;
      }
      // Has to follow the unsealing, since the hash is keyed with the data key that the text
      // seals.
      result = EncObjVerifyKeyedHash(dataKey, copy);
      if (result != OBJLIB_SUCCESS) {
         Log("OBJLIB-encObjBE :%s: Failed to verify hash: %s.\n", kFunction,
             ObjLib_ErrorMessage(result));
         CryptoKey_Free(dataKey);
         EncObjFreeHeader(copy);
         return result;
      }
   }
   *header = copy;
   if (key != nullptr) {
      *key = dataKey;
   } else {
      CryptoKey_Free(dataKey);
   }
   return OBJLIB_SUCCESS;
}

// The caller must have set the text size and filled in the text. The header in memory is updated
// before the write, so it keeps the new data start and hash even if the write fails.
ObjLibError EncObjWriteHeader(uint32_t lowerId, const CryptoKey *key, EncObjHeader *header) {
   static const char kFunction[] = "EncObjWriteHeader";
   const uint64_t textSize = EncObjHeader_Get64(header, ENCOBJ_OFF_TEXT_SIZE);
   const uint64_t dataStart = EncObjDataStart(textSize);
   // Set before hashing, because the field lies among the header bytes the hash can cover. Any
   // earlier value is replaced: a text growing from 4096 to 4097 bytes moves the data start from
   // 8192 to 12288.
   EncObjHeader_Set64(header, ENCOBJ_OFF_DATA_START, dataStart);
   if (key != nullptr) {
      const ObjLibError result = EncObjComputeKeyedHash(key, header);
      if (result != OBJLIB_SUCCESS) {
         Log("OBJLIB-encObjBE :%s: Failed to compute keyed hash: %s.\n", kFunction,
             ObjLib_ErrorMessage(result));
         return result;
      }
   }
   // The zero fill supplies the gaps from 80 to 4096 and from the end of the text to the data
   // start. Header and text then go out in a single write that ends exactly where the data begins.
   uint8_t *buffer = static_cast<uint8_t *>(Mem_CallocOrPanic(1, dataStart));
   memcpy(buffer, header->raw, sizeof header->raw);
   memcpy(buffer + ENCOBJ_UNIT_SIZE, EncObjHeader_Text(header), static_cast<size_t>(textSize));
   const ObjLibError result = ObjLib_Write(lowerId, buffer, dataStart, 0);
   Mem_Free(buffer);
   if (result != OBJLIB_SUCCESS) {
      Log("%s: Failed to write to object.\n", kFunction);
   }
   return result;
}

} // extern "C"
