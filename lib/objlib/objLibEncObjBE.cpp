/*
 * The "encobj" back-end: creation, opening, synchronous I/O through the sector cipher, and
 * sizing. Requests are completed before the queue slot returns; the library serialises the
 * use of one handle.
 *
 * Bytes past the logical size never come back: a unit merged for a write has its bytes from
 * the logical size on zeroed, and before the object grows the lower object is cut back to
 * D + the logical size in whole units (a failed shrink leaves it longer) and the unit holding
 * the end is cleared past it.
 */
#include "objlib/objLibEncObjBE.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoCipher.h"
#include "crypto/cryptoKeyedData.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "keyLocator/keySafe.h"
#include "objlib/objLib.h"
#include "objlib/objLibBackends.h"
#include "objlib/objLibEncObjSlots.h"

#include <cstring>

namespace {

// The list ends with NULL, so new names go before it.
const char *const kCapabilities[] = {"namespaceFileNeeded", "snapshotPrepare", "SMPFTCapable",
                                     nullptr};

// Smallest piece that is written to the lower object. It must be a power of two, because RoundUp
// works with a mask.
const uint64_t kUnit = ENCOBJ_UNIT_SIZE;
// The cipher runs on whole sectors, so part of a sector cannot be decrypted alone.
const uint64_t kSector = 512;

// Counts on the head being the first member of EncObjBEObject.
EncObjBEObject *Of(ObjLibObject *object) {
   return reinterpret_cast<EncObjBEObject *>(object);
}

// With a unit of 4096 bytes, 0 stays 0, 1 and 4096 give 4096, and 4097 gives 8192. A value within
// the last unit below 2^64 would wrap to 0, which is why Truncate checks the range before calling.
uint64_t RoundUp(uint64_t value) {
   return (value + kUnit - 1) & ~(kUnit - 1);
}

// Offset in the lower object at which the encrypted data begins. The unit arithmetic in this code
// counts on it being a multiple of the unit.
uint64_t DataStartOf(const EncObjBEObject *obj) {
   return EncObjHeader_Get64(obj->state.header, ENCOBJ_OFF_DATA_START);
}

// The header in memory is the one place where the open object keeps its size; there is no second
// copy to bring in line.
uint64_t LogicalSizeOf(const EncObjBEObject *obj) {
   return EncObjHeader_Get64(obj->state.header, ENCOBJ_OFF_LOGICAL_SIZE);
}

// Changes the header in memory only. The caller has to store it with WriteHeaderOf and put the old
// value back if that fails, or the open object and the stored one would disagree.
void SetLogicalSize(EncObjBEObject *obj, uint64_t size) {
   EncObjHeader_Set64(obj->state.header, ENCOBJ_OFF_LOGICAL_SIZE, size);
}

/* Every byte equals its neighbour and the first is zero: one memcmp instead of a byte loop. */
bool IsZero(const uint8_t *bytes, uint64_t length) {
   return length == 0 || (bytes[0] == 0 && memcmp(bytes, bytes + 1, length - 1) == 0);
}

/* Encrypts or decrypts one unit of eight sectors from `sector` on; input may be output. */
ObjLibError EncObjCryptoBlock(bool encrypt, EncObjCryptoState *state, uint64_t sector,
                              const uint8_t *input, uint8_t *output) {
   // Sectors are numbered by their position in the lower object, header area included. A unit must
   // be decrypted with the sector number it was encrypted with, so stored data cannot simply be
   // moved to another offset.
   for (uint64_t i = 0; i < state->unitSize / kSector; i++) {
      const uint8_t *in = input + i * kSector;
      uint8_t *out = output + i * kSector;
      // A stored sector of zeros stands for data never written, such as the area gained when the
      // lower object grows. Decrypting it would give noise, so it is passed on as zeros.
      // Encryption has no such shortcut: plain zeros are encrypted like other data.
      if (!encrypt && IsZero(in, kSector)) {
         // When working in place the sector is already zero and needs no write.
         if (out != in) {
            memset(out, 0, kSector);
         }
         continue;
      }
      const CryptoError error =
         CryptoKeyedData_CryptBlocks(encrypt ? 1 : 0, state->keyedData, sector + i, in, out);
      if (error != 0) {
         Log("%s: Failed to encrypt/decrypt block: %s.\n", "EncObjCryptoBlock",
             Crypto_ErrorMessage(error));
         return ENCOBJ_FAILURE;
      }
   }
   return OBJLIB_SUCCESS;
}

/* The plain text of the unit at lower offset `unitStart` into `unit`. */
ObjLibError ReadPlainUnit(EncObjBEObject *obj, uint64_t unitStart, uint8_t *unit,
                          const char *readFailure, const char *cryptFailure,
                          const char *function) {
   // Asks for a full unit even near the logical end; that works because the lower object is kept
   // in whole units.
   ObjLibError result = ObjLib_Read(obj->lowerId, unit, kUnit, unitStart);
   if (result != OBJLIB_SUCCESS) {
      Log(readFailure, function, ObjLib_ErrorMessage(result), result);
      return result;
   }
   // Decrypts in place. After a failure the buffer may hold a mix of plain and stored sectors, so
   // callers must not use it.
   result = EncObjCryptoBlock(false, &obj->state, unitStart / kSector, unit, unit);
   if (result != OBJLIB_SUCCESS) {
      Log(cryptFailure, function, ObjLib_ErrorMessage(result), result);
   }
   return result;
}

/* The stored bytes of lower offsets [P, P + N) in buffer are replaced by their plain text. */
ObjLibError EncObjDecrypt(EncObjBEObject *obj, uint64_t offset, uint64_t length,
                          uint8_t *buffer) {
   // Example with 4096-byte units: offset 5000, length 8000. The head takes 3192 bytes from the
   // unit at 4096, one full unit at 8192 is decrypted in place, and the last 712 bytes come from
   // the unit at 12288.
   static const char kFunction[] = "EncObjDecrypt";
   uint8_t *scratch = nullptr;
   ObjLibError result = OBJLIB_SUCCESS;
   uint64_t done = 0;
   // The buffer holds only part of the first unit, which the cipher may not be able to use. The
   // whole unit is read again into scratch and the wanted part of its plain text replaces the
   // stored bytes.
   if (offset % kUnit != 0 && length > 0) {
      scratch = static_cast<uint8_t *>(Mem_MallocOrPanic(kUnit));
      const uint64_t within = offset % kUnit;
      result = ReadPlainUnit(
         obj, offset - within, scratch,
         "OBJLIB-encObjBE :%s: Failed to read misaligned offset block: %s (%I64u).\n",
         "OBJLIB-encObjBE :%s: Failed to decrypt misaligned offset block: %s (%I64u).\n",
         kFunction);
      if (result == OBJLIB_SUCCESS) {
         // A request that ends inside its first unit is finished here: offset 100 and length 50
         // give done = 50, and the two steps below have nothing left to do.
         done = kUnit - within < length ? kUnit - within : length;
         memcpy(buffer, scratch + within, done);
      }
   }
   // After the head step, offset + done lies on a unit boundary, so full units can be decrypted
   // where they are.
   while (result == OBJLIB_SUCCESS && length - done >= kUnit) {
      result = EncObjCryptoBlock(false, &obj->state, (offset + done) / kSector, buffer + done,
                                 buffer + done);
      if (result != OBJLIB_SUCCESS) {
         Log("OBJLIB-encObjBE :%s: Failed to decrypt block: %s (%I64u).\n", kFunction,
             ObjLib_ErrorMessage(result), result);
      }
      done += kUnit;
   }
   if (result == OBJLIB_SUCCESS && done < length) {
      // The head step may already have allocated the scratch unit; it is reused since its contents
      // are no longer needed.
      if (scratch == nullptr) {
         scratch = static_cast<uint8_t *>(Mem_MallocOrPanic(kUnit));
      }
      result = ReadPlainUnit(
         obj, offset + done, scratch,
         "OBJLIB-encObjBE :%s: Failed to read misaligned length block: %s (%I64u).\n",
         "OBJLIB-encObjBE :%s: Failed to decrypt misaligned length block: %s (%I64u).\n",
         kFunction);
      if (result == OBJLIB_SUCCESS) {
         memcpy(buffer + done, scratch, length - done);
      }
   }
   // Scratch holds plain text, including bytes the caller did not ask for, so it is wiped before
   // it is freed.
   Mem_ZeroFree(scratch, scratch != nullptr ? kUnit : 0);
   return result;
}

/*
 * The base of a unit that a write covers in part: its plain text when it holds data (bytes
 * from the logical size on zeroed), else zeros.
 */
ObjLibError MergeBase(EncObjBEObject *obj, uint64_t unitStart, uint8_t *unit,
                      const char *readFailure, const char *cryptFailure) {
   const uint64_t dataStart = DataStartOf(obj);
   const uint64_t logical = LogicalSizeOf(obj);
   // Units from the rounded-up logical size on hold no data, and reading them could run past the
   // end of the lower object. With a logical size of 5000 the unit at data offset 4096 is read,
   // while the one at 8192 starts as zeros.
   if (unitStart - dataStart >= RoundUp(logical)) {
      memset(unit, 0, kUnit);
      return OBJLIB_SUCCESS;
   }
   const ObjLibError result =
      ReadPlainUnit(obj, unitStart, unit, readFailure, cryptFailure, "EncObjEncrypt");
   // Number of valid bytes counted from the start of this unit; more than a unit when the data
   // goes on behind it. For a logical size of 5000 and the unit at 4096 it is 904, and the
   // remaining 3192 bytes are zeroed.
   const uint64_t end = logical - (unitStart - dataStart);
   if (result == OBJLIB_SUCCESS && end < kUnit) {
      memset(unit + end, 0, kUnit - end);
   }
   return result;
}

/*
 * Whole encrypted units of the data for lower offset *offset: *offset becomes the first unit's
 * start, *length the bytes made, *output a new buffer (NULL after a failure).
 */
ObjLibError EncObjEncrypt(EncObjBEObject *obj, const uint8_t *data, uint64_t *offset,
                          uint64_t *length, uint8_t **output) {
   // Example with 4096-byte units: offset 5000, length 8000. The start becomes 4096 and the total
   // RoundUp(904 + 8000) = 12288. The first unit takes 3192 bytes of data, the second 4096, the
   // third 712.
   static const char kFunction[] = "EncObjEncrypt";
   const uint64_t within = *offset % kUnit;
   const uint64_t start = *offset - within;
   const uint64_t total = RoundUp(within + *length);
   // At least one byte is requested so that an empty range also gets a buffer.
   uint8_t *out = static_cast<uint8_t *>(Mem_MallocOrPanic(total > 0 ? total : 1));
   ObjLibError result = OBJLIB_SUCCESS;
   uint64_t taken = 0; /* data bytes placed */
   uint64_t made = 0;  /* output bytes encrypted */
   if (within != 0) {
      result = MergeBase(
         obj, start, out,
         "OBJLIB-encObjBE :%s: Failed to read misaligned offset block: %s (%I64u).\n",
         "OBJLIB-encObjBE :%s: Failed to decrypt misaligned offset block: %s (%I64u).\n");
      if (result == OBJLIB_SUCCESS) {
         // A write inside one unit is completed by this step alone: the merged base supplies the
         // bytes before and after it, and no tail remains.
         taken = kUnit - within < *length ? kUnit - within : *length;
         memcpy(out + within, data, taken);
         result = EncObjCryptoBlock(true, &obj->state, start / kSector, out, out);
         if (result != OBJLIB_SUCCESS) {
            Log("OBJLIB-encObjBE :%s: Failed to encrypt misaligned offset block: %s (%I64u).\n",
                kFunction, ObjLib_ErrorMessage(result), result);
         }
         made = kUnit;
      }
   }
   while (result == OBJLIB_SUCCESS && *length - taken >= kUnit) {
      // Encrypts straight from the caller's data into the new buffer, so the caller's memory is
      // left unchanged.
      result = EncObjCryptoBlock(true, &obj->state, (start + made) / kSector, data + taken,
                                 out + made);
      if (result != OBJLIB_SUCCESS) {
         Log("OBJLIB-encObjBE :%s: Failed to encrypt block: %s (%I64u).\n", kFunction,
             ObjLib_ErrorMessage(result), result);
      }
      taken += kUnit;
      made += kUnit;
   }
   if (result == OBJLIB_SUCCESS && taken < *length) {
      uint8_t *unit = out + made;
      // The last unit is only partly covered. Its other bytes come from the stored data, since
      // writing the unit without them would destroy what lies behind the request.
      result = MergeBase(
         obj, start + made, unit,
         "OBJLIB-encObjBE :%s: Failed to read misaligned length block: %s (%I64u).\n",
         "OBJLIB-encObjBE :%s: Failed to decrypt misaligned length block: %s (%I64u).\n");
      if (result == OBJLIB_SUCCESS) {
         memcpy(unit, data + taken, *length - taken);
         result = EncObjCryptoBlock(true, &obj->state, (start + made) / kSector, unit, unit);
         if (result != OBJLIB_SUCCESS) {
            Log("OBJLIB-encObjBE :%s: Failed to encrypt misaligned length block: %s (%I64u).\n",
                kFunction, ObjLib_ErrorMessage(result), result);
         }
         made += kUnit;
      }
   }
   if (result != OBJLIB_SUCCESS) {
      // After a failure the buffer may still contain merged plain text, so it is wiped. After
      // success it holds ciphertext alone and the caller may free it plainly.
      Mem_ZeroFree(out, total > 0 ? total : 1);
      *output = nullptr;
      return result;
   }
   *offset = start;
   *length = made;
   *output = out;
   return OBJLIB_SUCCESS;
}

/*
 * Before the object grows: the lower object cut back to the stored data and the unit that
 * holds the logical end cleared past it, so that nothing written before a shrink reappears.
 * `mergedFrom` is the lower offset of the first unit the caller merges anyway (all ones for
 * none): a tail unit at or after it is cleared by the merge.
 */
ObjLibError ClearBeyondEnd(EncObjBEObject *obj, uint64_t mergedFrom) {
   const uint64_t dataStart = DataStartOf(obj);
   const uint64_t logical = LogicalSizeOf(obj);
   const uint64_t stored = dataStart + RoundUp(logical);
   uint64_t lowerSize = 0;
   ObjLibError result = ObjLib_GetSize(obj->lowerId, &lowerSize);
   // The lower object can be longer than its data after a shrink whose cut failed. Cutting it now
   // makes the later growth read as zeros instead of bringing the old units back.
   if (result == OBJLIB_SUCCESS && lowerSize > stored) {
      result = ObjLib_Truncate(obj->lowerId, stored, 0);
   }
   // Start of the unit holding the logical end. For a logical size of 5000 it is the data start +
   // 4096, and the unit has 904 valid bytes. A logical size on a unit boundary has no such unit,
   // so the next test returns early.
   const uint64_t tail = dataStart + logical - logical % kUnit;
   if (result != OBJLIB_SUCCESS || logical % kUnit == 0 || tail >= mergedFrom) {
      return result;
   }
   uint8_t *unit = static_cast<uint8_t *>(Mem_MallocOrPanic(kUnit));
   result = ReadPlainUnit(
      obj, tail, unit,
      "OBJLIB-encObjBE :%s: Failed to read misaligned length block: %s (%I64u).\n",
      "OBJLIB-encObjBE :%s: Failed to decrypt misaligned length block: %s (%I64u).\n",
      "EncObjTruncateInt");
   const uint64_t end = logical % kUnit;
   // The unit is rewritten only when something other than zeros follows the end, which spares a
   // write in the usual case of a clean tail.
   if (result == OBJLIB_SUCCESS && !IsZero(unit + end, kUnit - end)) {
      memset(unit + end, 0, kUnit - end);
      result = EncObjCryptoBlock(true, &obj->state, tail / kSector, unit, unit);
      if (result == OBJLIB_SUCCESS) {
         result = ObjLib_Write(obj->lowerId, unit, kUnit, tail);
      }
   }
   // The buffer may hold plain text or ciphertext at this point, depending on the path taken, so
   // it is wiped in each case.
   Mem_ZeroFree(unit, kUnit);
   return result;
}

ObjLibError WriteHeaderOf(EncObjBEObject *obj) {
   return EncObjWriteHeader(obj->lowerId, obj->state.key, obj->state.header);
}

/* Slot 12: sizes are set through an open object only. */
ObjLibError EncObjUnsupportedTruncateByObjID(const char *, uint64_t, uint32_t, uint64_t) {
   return OBJLIB_UNSUPP;
}

} // namespace

extern "C" {

// Returns a pointer into the given string, or the string itself when the prefix is absent, so the
// result lives as long as the argument and is not freed. The comparison is case-sensitive.
const char *EncObjStripURI(const char *path) {
   char *prefix = ObjLibBEMakeURI(objLibEncObjBackend.name);
   const size_t length = strlen(prefix);
   const bool has = strncmp(path, prefix, length) == 0;
   Mem_Free(prefix);
   return has ? path + length : path;
}

// Seals a new key, creates the lower object, writes the header into it and sizes the data area.
// The caller's structures are reused for the lower create: size, type and ring are changed for
// that and put back at the end.
ObjLibError EncObjBECreate(ObjLibCreateParams *params) {
   static const char kFunction[] = "EncObjBECreate";
   ObjLibExtParams *ext = params->extParams;
   if (ext == nullptr || params->objID == nullptr) {
      return OBJLIB_INVALID;
   }
   if (ext->text != nullptr) {
      return OBJLIB_UNSUPP;
   }
   char *const objID = params->objID;
   const char *path = EncObjStripURI(objID);
   const bool exists = ObjLib_Exists(path);
   // An existing object is accepted as it is: neither its header nor the caller's ring is looked
   // at, so success here does not mean that the ring can open it.
   if (exists && params->action == FILEIO_ACTION_OPEN_CREATE) {
      return OBJLIB_SUCCESS;
   }
   // An existing object that is to be truncated keeps its lower object and gets a new header and
   // key instead.
   const bool reinit = exists && params->action == FILEIO_ACTION_CREATE_TRUNCATE;

   CryptoKey *key = nullptr;
   char *text = nullptr;
   size_t textSize = 0;
   // Yields the data key and a sealed text form of it. The text goes into the header, so its
   // length decides where the data begins.
   const KeySafeError sealed = KeySafe_Seal(ext->userRing, &key, nullptr, &text, &textSize);
   if (sealed != KEYSAFE_SUCCESS) {
      Log("OBJLIB-encObjBE :%s: Failed to seal keySafe: %s (%d).\n", kFunction,
          KeySafe_ErrorMessage(sealed), sealed);
      return ENCOBJ_FAILURE;
   }
   // The type of the lower object is looked up through this path. It is the object's own path when
   // the type needs a namespace file or no creation path was given, otherwise the creation path.
   const char *namespacePath =
      ObjLib_IsCapabilitySupported(static_cast<ObjLibObjType>(ext->type), "namespaceFileNeeded") ||
            ext->createPath == nullptr
         ? path
         : ext->createPath;
   char *dir = nullptr;
   char *base = nullptr;
   File_SplitDirAndName(namespacePath, &dir, &base);
   const uint64_t dataStart = EncObjDataStart(textSize);

   // These values are overwritten for the lower create, so they are kept for the common exit,
   // which restores them after success and failure alike.
   const uint64_t savedSize = params->size;
   const uint32_t savedType = ext->type;
   KeySafeUserRing *const savedRing = ext->userRing;
   uint32_t lowerType = 0;
   ObjLibError result = ObjLib_GetObjTypeByPath(namespacePath, &lowerType);
   if (result != OBJLIB_SUCCESS) {
      Log("OBJLIB-encObjBE :%s: Failed to get object type: %s (%I64u).\n", kFunction,
          ObjLib_ErrorMessage(result), result);
   } else if (lowerType == OBJLIB_TYPE_ENCOBJ) {
      /* An encrypted object over one of its own kind would create itself without end. */
      result = OBJLIB_INVALID;
      Log("OBJLIB-encObjBE :%s: Failed to get object type: %s (%I64u).\n", kFunction,
          ObjLib_ErrorMessage(result), result);
   }
   bool created = false;
   uint32_t lowerId = 0;
   if (result == OBJLIB_SUCCESS) {
      params->objID = const_cast<char *>(path);
      // The lower object needs room for the header area and whole units. For 5000 bytes and
      // 4096-byte units that is the data start + 8192, while the header records the exact 5000.
      params->size = dataStart + RoundUp(savedSize);
      ext->type = lowerType;
      // Encryption is done at this level, so the lower object is not given the ring.
      ext->userRing = nullptr;
      if (!reinit) {
         result = ObjLib_Create(params);
         if (result != OBJLIB_SUCCESS) {
            Log("OBJLIB-encObjBE :%s: Cannot create the requested object : %s (%I64u).\n",
                kFunction, ObjLib_ErrorMessage(result), result);
         }
         // Remembers that the lower object was made by this call. If the open below fails, an
         // object that existed before is then left in place.
         created = result == OBJLIB_SUCCESS;
      }
   }
   if (result == OBJLIB_SUCCESS) {
      ObjLibOpenParams open = {};
      open.path = path;
      open.flags = 7;
      open.action = 0;
      open.baseDir = dir;
      open.objClass = ext->objClass;
      result = ObjLib_Open(&open, &lowerId);
      if (result != OBJLIB_SUCCESS) {
         Log("OBJLIB-encObjBE :%s: Failed to open object: %s (%I64u).\n", kFunction,
             ObjLib_ErrorMessage(result), result);
         if (created) {
            ObjLib_Unlink(path, 0, dir);
         }
      } else {
         EncObjHeader *header = EncObjAllocHeader(textSize);
         memcpy(header->raw, "ENCOBJBE", 8);
         EncObjHeader_Set32(header, ENCOBJ_OFF_VERSION, 1);
         EncObjHeader_Set64(header, ENCOBJ_OFF_DATA_START, dataStart);
         EncObjHeader_Set64(header, ENCOBJ_OFF_LOGICAL_SIZE, savedSize);
         // The text's length is stored because the text itself, copied in below, has no fixed
         // size.
         EncObjHeader_Set64(header, ENCOBJ_OFF_TEXT_SIZE, textSize);
         EncObjHeader_Set32(header, ENCOBJ_OFF_KIND, EncObjKindFromPath(namespacePath));
         EncObjHeader_Set64(header, ENCOBJ_OFF_HASH_INPUT, ENCOBJ_HEADER_SIZE);
         memcpy(EncObjHeader_Text(header), text, textSize);
         result = EncObjWriteHeader(lowerId, key, header);
         if (result != OBJLIB_SUCCESS) {
            Log("OBJLIB-encObjBE :%s: Failed to write EncObj header data: %s (%I64u)\n.",
                kFunction, ObjLib_ErrorMessage(result), result);
         } else if (reinit) {
            // Drops the old data before the area is sized again. Old units left in place would be
            // decrypted with the new key and read as noise instead of zeros.
            result = ObjLib_Truncate(lowerId, dataStart, 0);
            if (result != OBJLIB_SUCCESS) {
               Log("OBJLIB-encObjBE :%s: Failed to truncate object : %s (%I64u).\n", kFunction,
                   ObjLib_ErrorMessage(result), result);
            }
         }
         /* The data area of the requested size reads as zeros (all-zero sectors). */
         if (result == OBJLIB_SUCCESS && savedSize > 0) {
            result = ObjLib_Truncate(lowerId, dataStart + RoundUp(savedSize), 0);
            if (result != OBJLIB_SUCCESS) {
               Log("OBJLIB-encObjBE :%s: Failed to truncate object : %s (%I64u).\n", kFunction,
                   ObjLib_ErrorMessage(result), result);
            }
         }
         EncObjFreeHeader(header);
         ObjLib_Close(&lowerId);
         if (result != OBJLIB_SUCCESS) {
            ObjLib_Unlink(path, 0, dir);
         }
      }
   }
   // Common exit for each path after the sealing: the key and its text are released and the
   // borrowed fields restored.
   CryptoKey_Free(key);
   Crypto_ZeroFreeText(text);
   Mem_Free(dir);
   Mem_Free(base);
   params->objID = objID;
   params->size = savedSize;
   ext->type = savedType;
   ext->userRing = savedRing;
   return result;
}

// Opens the lower object first, then reads the header to obtain the key. The caller's parameters
// are changed just for the lower call and restored before its result is tested, so both outcomes
// leave them intact.
ObjLibError EncObjBEOpen(ObjLibOpenParams *params, uint32_t handleSize, ObjLibObject **object) {
   static const char kFunction[] = "EncObjBEOpen";
   const char *const savedPath = params->path;
   KeySafeUserRing *const ring = params->userRing;
   params->path = EncObjStripURI(savedPath);
   // The ring belongs to this layer; it is used for the header below and withheld from the lower
   // open.
   params->userRing = nullptr;
   uint32_t lowerId = 0;
   ObjLibError result = ObjLib_Open(params, &lowerId);
   params->path = savedPath;
   params->userRing = ring;
   if (result != OBJLIB_SUCCESS) {
      Log("OBJLIB-encObjBE :%s: Failed to Open object: %s (%I64u).\n", kFunction,
          ObjLib_ErrorMessage(result), result);
      return result;
   }
   CryptoKey *key = nullptr;
   EncObjHeader *header = nullptr;
   result = EncObjReadHeader(lowerId, ring, &key, &header);
   if (result != OBJLIB_SUCCESS) {
      Log("OBJLIB-encObjBE :%s: Failed to read EncObj header data: %s (%I64u)\n.", kFunction,
          ObjLib_ErrorMessage(result), result);
      ObjLib_Close(&lowerId);
      return result;
   }
   CryptoKeyedData *keyedData = nullptr;
   // The header can be read without yielding a key. The object then opens without cipher state:
   // its size can be asked for, but Queue and Truncate answer ENCOBJ_FAILURE.
   if (key != nullptr) {
      const uint8_t seed[64] = {};
      keyedData = CryptoKeyedData_New(
         key, seed, static_cast<size_t>(CryptoCipher_GetBlockSize(CryptoKey_GetCipher(key))));
      if (keyedData == nullptr) {
         CryptoKey_Free(key);
         EncObjFreeHeader(header);
         ObjLib_Close(&lowerId);
         return ENCOBJ_FAILURE;
      }
   }
   // One zeroed block holds the object and the caller's handle record behind it. From here on the
   // object owns the header, the key, the cipher state and the lower handle, and Close gives them
   // back.
   EncObjBEObject *made =
      static_cast<EncObjBEObject *>(Mem_CallocOrPanic(1, sizeof(EncObjBEObject) + handleSize));
   made->head.backend = &objLibEncObjBackend;
   made->head.handle = reinterpret_cast<ObjLibHandleRecord *>(made + 1);
   made->head.handle->object = &made->head;
   made->openFlags = params->flags;
   made->state.header = header;
   made->state.key = key;
   made->state.unitSize = ENCOBJ_UNIT_SIZE;
   made->state.keyedData = keyedData;
   made->lowerId = lowerId;
   *object = &made->head;
   return OBJLIB_SUCCESS;
}

/* The object is freed and wiped whatever the lower close answers: its handle is gone. */
ObjLibError EncObjBEClose(ObjLibObject *object) {
   EncObjBEObject *obj = Of(object);
   // The lower object is closed before the memory goes, since its id is stored in the object.
   const ObjLibError result = ObjLib_Close(&obj->lowerId);
   if (result != OBJLIB_SUCCESS) {
      Log("OBJLIB-encObjBE : %s: Could not close object handle: %s (%I64u).\n", "EncObjBEClose",
          ObjLib_ErrorMessage(result), result);
   }
   CryptoKeyedData_Release(obj->state.keyedData);
   EncObjFreeHeader(obj->state.header);
   CryptoKey_Free(obj->state.key);
   Mem_ZeroFree(obj, sizeof(EncObjBEObject));
   return result;
}

uint32_t EncObjBEGetOpenFlags(ObjLibObject *object) {
   return static_cast<uint32_t>(Of(object)->openFlags);
}

// A read fetches stored bytes into the caller's buffer and decrypts them there. A write encrypts
// whole units into a new buffer, writes them, and stores the header last if the object has grown.
ObjLibError EncObjBEQueue(ObjLibObject *object, ObjLibIORequest *request) {
   static const char kFunction[] = "EncObjBEQueue";
   EncObjBEObject *obj = Of(object);
   // One buffer of exactly request->bytes is required, because the crypto steps work on a single
   // contiguous range.
   if (request->callback != nullptr || request->iovCount != 1 || request->iov == nullptr ||
       request->iov[0].length != request->bytes) {
      Log("OBJLIB-encObjBE : %s: EncObj backend does not support asynchronous operations\n",
          kFunction);
      return OBJLIB_INVALID;
   }
   if (obj->state.keyedData == nullptr) {
      return ENCOBJ_FAILURE;
   }
   const uint64_t dataStart = DataStartOf(obj);
   const uint64_t logical = LogicalSizeOf(obj);
   const uint64_t offset = request->offset;
   const uint64_t count = request->bytes;
   uint8_t *buffer = static_cast<uint8_t *>(request->iov[0].base);
   if (request->write == 0) {
      // A read is all or nothing: with a logical size of 5000, offset 4000 and count 1000 pass,
      // but count 1001 answers end of file with nothing read. Testing the offset first keeps the
      // subtraction from wrapping.
      if (offset > logical || count > logical - offset) {
         const ObjLibError result = OBJLIB_READEOF;
         Log("OBJLIB-encObjBE :%s: Failed to read : %s (%I64u)\n", kFunction,
             ObjLib_ErrorMessage(result), result);
         return result;
      }
      ObjLibIORequest lower = *request;
      // Works on a copy, so the caller's request keeps its own offset.
      lower.offset = offset + dataStart;
      ObjLibError result = ObjLib_Queue(obj->lowerId, &lower);
      if (result != OBJLIB_SUCCESS) {
         Log("OBJLIB-encObjBE :%s: Failed to read object data : %s (%I64u)\n.", kFunction,
             ObjLib_ErrorMessage(result), result);
         return result;
      }
      // Takes the lower offset, not the caller's, because units and sector numbers are counted in
      // the lower object.
      result = EncObjDecrypt(obj, offset + dataStart, count, buffer);
      if (result != OBJLIB_SUCCESS) {
         Log("OBJLIB-encObjBE :%s: Failed to decrypt object data : %s (%I64u)\n.", kFunction,
             ObjLib_ErrorMessage(result), result);
      }
      return result;
   }
   // An empty write never extends the object, even when its offset lies past the end.
   if (count == 0) {
      return OBJLIB_SUCCESS;
   }
   if (count > UINT64_MAX / 2 || offset > UINT64_MAX / 2 - dataStart - 2 * kUnit - count) {
      return OBJLIB_INVALID;
   }
   const bool grows = offset + count > logical;
   ObjLibError result = OBJLIB_SUCCESS;
   if (grows) {
      // Must run while the header still holds the old size, as that tells where valid data ends.
      // The argument is the start of the first unit this write touches; a tail unit from there on
      // is cleaned by the merge or overwritten, so clearing it here would be a wasted write.
      result = ClearBeyondEnd(obj, dataStart + offset - offset % kUnit);
      if (result != OBJLIB_SUCCESS) {
         Log("OBJLIB-encObjBE :%s: Failed to write object : %s (%I64u)\n.", kFunction,
             ObjLib_ErrorMessage(result), result);
         return result;
      }
   }
   uint64_t lowerOffset = offset + dataStart;
   uint64_t lowerLength = count;
   uint8_t *encrypted = nullptr;
   // Widens the range to whole units and updates offset and length, which the lower request below
   // must use in place of the caller's values.
   result = EncObjEncrypt(obj, buffer, &lowerOffset, &lowerLength, &encrypted);
   if (result != OBJLIB_SUCCESS) {
      Log("OBJLIB-encObjBE :%s: Failed to encrypt object data : %s (%I64u)\n.", kFunction,
          ObjLib_ErrorMessage(result), result);
      return result;
   }
   // The vector lives on the stack, which suffices because the request has no callback and is
   // complete when ObjLib_Queue returns.
   ObjLibIOVec vec = {encrypted, lowerLength};
   ObjLibIORequest lower = *request;
   lower.iov = &vec;
   lower.offset = lowerOffset;
   lower.bytes = lowerLength;
   result = ObjLib_Queue(obj->lowerId, &lower);
   Mem_Free(encrypted); /* ciphertext only */
   if (result != OBJLIB_SUCCESS) {
      Log("OBJLIB-encObjBE :%s: Failed to write object : %s (%I64u)\n.", kFunction,
          ObjLib_ErrorMessage(result), result);
      return result;
   }
   // The size is raised only after the data is in place, so a failed data write does not make the
   // object claim bytes it never received.
   if (grows) {
      SetLogicalSize(obj, offset + count);
      result = WriteHeaderOf(obj);
      if (result != OBJLIB_SUCCESS) {
         Log("OBJLIB-encObjBE : %s: Could not Write header: %s (%I64u).\n", kFunction,
             ObjLib_ErrorMessage(result), result);
         // The data is stored but the size on record is still the old one, so memory goes back to
         // it. The extra units are cut off the next time the object grows.
         SetLogicalSize(obj, logical);
      }
   }
   return result;
}

// Shrinking and growing use opposite orders. In both, the stored logical size should not reach
// beyond data that is really there.
ObjLibError EncObjBETruncate(ObjLibObject *object, uint64_t size, uint64_t arg) {
   static const char kFunction[] = "EncObjBETruncate";
   static const char kWarning[] = "OBJLIB-encObjBE :%s: Failed to truncate object: %s (%I64u)\n.";
   EncObjBEObject *obj = Of(object);
   if (obj->state.keyedData == nullptr) {
      return ENCOBJ_FAILURE;
   }
   const uint64_t dataStart = DataStartOf(obj);
   // Keeps the rounding and the added data start below from wrapping around.
   if (size > UINT64_MAX - dataStart - kUnit) {
      return OBJLIB_INVALID;
   }
   const uint64_t lowerSize = dataStart + RoundUp(size);
   const uint64_t old = LogicalSizeOf(obj);
   ObjLibError result = OBJLIB_SUCCESS;
   if (size < old) {
      // Shrinking stores the smaller size first. If that fails, nothing has been cut and the old
      // size is restored.
      SetLogicalSize(obj, size);
      result = WriteHeaderOf(obj);
      if (result != OBJLIB_SUCCESS) {
         Log("OBJLIB-encObjBE : %s: Could not write header: %s (%I64u).\n", "EncObjTruncateInt",
             ObjLib_ErrorMessage(result), result);
         SetLogicalSize(obj, old);
      } else {
         const ObjLibError lower = ObjLib_Truncate(obj->lowerId, lowerSize, arg);
         if (lower != OBJLIB_SUCCESS) {
            // A failed cut is only a warning and the call still succeeds: the header already hides
            // the extra bytes, and ClearBeyondEnd removes them before a later growth.
            Warning(kWarning, kFunction, ObjLib_ErrorMessage(lower), lower);
         }
      }
   } else {
      // No write follows that could merge the tail unit, so the all-ones argument makes the
      // function clear it itself. An unchanged size takes this branch too.
      result = ClearBeyondEnd(obj, UINT64_MAX);
      if (result == OBJLIB_SUCCESS) {
         result = ObjLib_Truncate(obj->lowerId, lowerSize, arg);
      }
      if (result != OBJLIB_SUCCESS) {
         Warning(kWarning, kFunction, ObjLib_ErrorMessage(result), result);
      } else {
         // Growing records the new size only after the lower object has been extended. If the
         // header cannot be written, the old size returns and the lower object just stays longer.
         SetLogicalSize(obj, size);
         result = WriteHeaderOf(obj);
         if (result != OBJLIB_SUCCESS) {
            Log("OBJLIB-encObjBE : %s: Could not write header: %s (%I64u).\n",
                "EncObjTruncateInt", ObjLib_ErrorMessage(result), result);
            SetLogicalSize(obj, old);
         }
      }
   }
   if (result != OBJLIB_SUCCESS) {
      Log("OBJLIB-encObjBE :%s: Failed to truncate: %s (%I64u)\n.", kFunction,
          ObjLib_ErrorMessage(result), result);
   }
   return result;
}

ObjLibError EncObjBEGetAllocSize(ObjLibObject *object, uint32_t selector, ObjLibSizeInfo *size) {
   EncObjBEObject *obj = Of(object);
   // With bit 0 set the lower object is not asked: only the logical size is filled in and the
   // other fields keep what the caller put there.
   if ((selector & 1) == 0) {
      const ObjLibError result = ObjLib_GetAllocSize(obj->lowerId, selector, size);
      if (result != OBJLIB_SUCCESS) {
         Log("OBJLIB-encObjBE :%s: Failed to get object size: %s (%I64u)\n.",
             "EncObjBEGetAllocSize", ObjLib_ErrorMessage(result), result);
         return result;
      }
   }
   // Replaces the lower object's figure, which includes the header area and the rounding to units.
   size->logicalSize = LogicalSizeOf(obj);
   return OBJLIB_SUCCESS;
}

} // extern "C"

namespace {

// Slots not named here, such as GetPath and Exists, are null. The entries without a body above are
// declared in the included headers.
const ObjLibBackendOps kOps = {
   .Create = EncObjBECreate,
   .Open = EncObjBEOpen,
   .Close = EncObjBEClose,
   .GetOpenFlags = EncObjBEGetOpenFlags,
   .Unlink = EncObjBEUnlink,
   .Queue = EncObjBEQueue,
   .Ioctl = EncObjIoctl,
   .Wait = EncObjWait,
   .Truncate = EncObjBETruncate,
   .TruncateByObjID = EncObjUnsupportedTruncateByObjID,
   .GetSize = EncObjBEGetAllocSize,
   .IsHandleAsync = EncObjIsHandleAsync,
   .Sync = EncObjSync,
   .ForceSyncMode = EncObjForceSyncMode,
   .CreateExtParams = EncObjCreateExtParams,
   .GetExtParams = EncObjGetExtParams,
   .SetExtParams = EncObjSetExtParams,
   .PrepareSnapshot = EncObjPrepareSnapshot,
   .Snapshot = EncObjSnapshot,
   .RevertSnapshot = EncObjRevertSnapshot,
   .GetAllocatedBitmap = EncObjGetAllocatedBitmap,
   .Clone = EncObjClone,
   .GetBlockSizes = EncObjGetBlockSizes,
   .SetOpenFlags = EncObjSetOpenFlags,
   .GenerateURI = EncObjGenerateURI,
   .SetValue32 = EncObjSetBackingHandle,
   .GetValue32 = EncObjGetBackingHandle,
   .GetKeyInfo = EncObjGetKeyInfo,
   .GetDataOffset = EncObjGetDataOffset,
};

} // namespace

// The header's extern declaration makes this constant visible to other files. EncObjStripURI
// builds its prefix from the name, so a change to it also changes the accepted URIs.
const ObjLibBackendDesc objLibEncObjBackend = {
   .name = "encobj",
   .ops = &kOps,
   .capabilities = kCapabilities,
};
