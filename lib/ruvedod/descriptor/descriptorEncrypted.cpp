/*
 * Enciphered descriptors: packaging, unpackaging, and the open of a packaged descriptor. The
 * plain text is parsed only after its keyed hash has been checked, and the export text, the
 * ciphertext, the plain text and the key are wiped before they are freed.
 */
#include "ruvedod/descriptor/descriptorEncrypted.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoCipher.h"
#include "crypto/cryptoError.h"
#include "crypto/cryptoKeyedData.h"
#include "crypto/cryptoKeyedHash.h"
#include "keyLocator/keySafe.h"
#include "misc/container/ddb.h"
#include "objlib/objLib.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodObjType.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of `p`
// matters. Bytes 01 02 00 00 give 1 + 2 * 256 = 513. Each byte is widened to unsigned before its
// shift, because a promoted int shifted by 24 could reach the sign bit.
uint32_t GetLE32(const uint8_t *p)
{
   return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Inverse of GetLE32: 513 is stored as 01 02 00 00. The caller must provide four writable bytes.
void PutLE32(uint8_t *p, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = static_cast<uint8_t>(v >> (8 * i));
   }
}

RuveDodError Repair()
{
   return RuveDod_MakeError(RUVEDOD_NEEDSREPAIR, 0);
}

// Shared between ReadAll, which keeps it on its stack, and the completion callback. `bytes` and
// `result` may be read only after `done` has been seen as true.
struct SyncRead {
   std::atomic<bool> done{false};
   uint64_t bytes = 0;
   ObjLibError result = OBJLIB_SUCCESS;
};

void SyncReadDone(void *clientData, uint32_t, uint64_t bytes, ObjLibError result)
{
   SyncRead *r = static_cast<SyncRead *>(clientData);
   r->bytes = bytes;
   r->result = result;
   // Must be the last write. The release store pairs with the acquire load in ReadAll, making the
   // two fields above visible, and once it is seen ReadAll may return and the structure is gone.
   r->done.store(true, std::memory_order_release);
}

// Makes a queued read synchronous. The vector, the request and the SyncRead all live on this stack
// frame, so after a successful queueing the function can't return before the callback has run.
ObjLibError ReadAll(uint32_t object, uint8_t *buffer, uint64_t offset, uint64_t size)
{
   ObjLibIOVec vec = {buffer, size};
   ObjLibIORequest request = {};
   request.iov = &vec;
   request.iovCount = 1;
   request.offset = offset;
   request.bytes = size;
   SyncRead read;
   request.callback = SyncReadDone;
   request.clientData = &read;
   const ObjLibError queued = ObjLib_Queue(object, &request);
   // Any answer other than "queued" is handed straight back without waiting for the callback.
   if (queued != OBJLIB_QUEUED) {
      return queued;
   }
   while (!read.done.load(std::memory_order_acquire)) {
      ObjLib_Wait(object, 0, 0);
   }
   // A completion that reports success but moved fewer bytes than asked becomes an end-of-file
   // error, so callers never parse a partly filled buffer.
   if (ObjLib_ErrorKind(read.result) == OBJLIB_SUCCESS && read.bytes != size) {
      return OBJLIB_READEOF;
   }
   return read.result;
}

} // namespace

extern "C" {

// Imports the data held by the key safe as a cipher key. On success the caller owns `*key` and
// releases it with CryptoKey_Free; on failure `*key` is null and the error carries the key safe's
// or the crypto library's own code.
RuveDodError
DescriptorGetKeyFromKeySafe(KeySafe *keySafe, CryptoKey **key)
{
   static const char fn[] = "DescriptorGetKeyFromKeySafe";
   *key = nullptr;
   const uint8_t *data = nullptr;
   size_t size = 0;
   const KeySafeError got = KeySafe_GetData(keySafe, &data, &size);
   if (got != KEYSAFE_SUCCESS) {
      Log("RUVEDOD-DSCPTR: %s: KeySafe_GetData failed\n", fn);
      return RuveDod_MakeError(RUVEDOD_KEYSAFE, static_cast<uint64_t>(got));
   }
   const CryptoError imported =
      CryptoKey_Import(reinterpret_cast<const char *>(data), size, nullptr, key);
   if (imported != CRYPTO_ERROR_SUCCESS) {
      Log("RUVEDOD-DSCPTR: %s: CryptoKey_Import failed\n", fn);
      *key = nullptr;
      return RuveDod_MakeError(RUVEDOD_CRYPTO, imported);
   }
   return RUVEDOD_SUCCESS;
}

// Encrypts the text and builds the package as three blocks, each preceded by a 32-bit
// little-endian length: clear header, exported key safe, ciphertext. DescriptorReadEncDescFromBuf
// reads the same order, so the two must change together. On success the caller owns `*package`; on
// failure it stays null.
RuveDodError
DescriptorAssembleEncrypted(const char *text, size_t length,
                            const uint8_t clearHeader[DESCRIPTOR_CLEAR_HEADER_SIZE],
                            KeySafe *keySafe, uint8_t **package, size_t *packageLength)
{
   static const char fn[] = "DescriptorAssembleEncrypted";
   *package = nullptr;
   *packageLength = 0;
   CryptoKey *key = nullptr;
   RuveDodError error = DescriptorGetKeyFromKeySafe(keySafe, &key);
   if (error != RUVEDOD_SUCCESS) {
      return error;
   }
   Log("RUVEDOD-DSCPTR: %s: %s bit cipher is used for encryption", fn,
       CryptoKey_GetCipher(key)->name);
   uint8_t *cipherText = nullptr;
   size_t cipherLength = 0;
   const CryptoError sealed =
      CryptoKey_EncryptWithMAC(key, CryptoKeyedHash_HMACSHA1(),
                               reinterpret_cast<const uint8_t *>(text), length, &cipherText,
                               &cipherLength);
   // The key is needed for this one call only and is released before the result is checked, so
   // both outcomes drop it.
   CryptoKey_Free(key);
   if (sealed != CRYPTO_ERROR_SUCCESS) {
      Log("RUVEDOD-DSCPTR: %s: CryptoKey_EncryptWithMAC failed\n", fn);
      return RuveDod_MakeError(RUVEDOD_CRYPTO, sealed);
   }
   char *exported = nullptr;
   size_t exportSize = 0;
   const KeySafeError exportedOk = KeySafe_Export(keySafe, &exported, &exportSize);
   if (exportedOk != KEYSAFE_SUCCESS) {
      Log("RUVEDOD-DSCPTR:%s: KeySafe_Export failed\n", fn);
      Crypto_ZeroFree(cipherText, cipherLength);
      return RuveDod_MakeError(RUVEDOD_KEYSAFE, static_cast<uint64_t>(exportedOk));
   }
   /* Sized once, so no partial copy of it is left behind by growth. */
   const size_t total = 4 + DESCRIPTOR_CLEAR_HEADER_SIZE + 4 + exportSize + 4 + cipherLength;
   // The length fields hold 32 bits, so a longer block would be cut by the casts below and the
   // package couldn't be taken apart again.
   if (exportSize > UINT32_MAX || cipherLength > UINT32_MAX) {
      Panic("%s: out of memory", fn);
   }
   uint8_t *out = static_cast<uint8_t *>(Mem_MallocOrPanic(total));
   uint8_t *p = out;
   PutLE32(p, DESCRIPTOR_CLEAR_HEADER_SIZE);
   memcpy(p + 4, clearHeader, DESCRIPTOR_CLEAR_HEADER_SIZE);
   p += 4 + DESCRIPTOR_CLEAR_HEADER_SIZE;
   PutLE32(p, static_cast<uint32_t>(exportSize));
   memcpy(p + 4, exported, exportSize);
   p += 4 + exportSize;
   PutLE32(p, static_cast<uint32_t>(cipherLength));
   memcpy(p + 4, cipherText, cipherLength);
   Crypto_ZeroFree(exported, exportSize);
   Crypto_ZeroFree(cipherText, cipherLength);
   *package = out;
   *packageLength = total;
   return RUVEDOD_SUCCESS;
}

// Takes a package apart. Each output pointer may be null if the caller doesn't want that part;
// without `cipherText` the third block isn't examined at all. The key safe and the ciphertext copy
// pass to the caller on success, and both stay null on failure. `clearHeader` can already be
// filled when a later block is rejected.
RuveDodError
DescriptorReadEncDescFromBuf(const uint8_t *buffer, uint64_t size, uint8_t *clearHeader,
                             KeySafe **keySafe, uint8_t **cipherText, size_t *cipherLength)
{
   static const char fn[] = "DescriptorReadEncDescFromBuf";
   if (keySafe != nullptr) {
      *keySafe = nullptr;
   }
   if (cipherText != nullptr) {
      *cipherText = nullptr;
   }
   if (cipherLength != nullptr) {
      *cipherLength = 0;
   }
   if (size > DESCRIPTOR_PACKAGE_MAX_SIZE) {
      Log("RUVEDOD-DSCPTR: %s: Encrypted descriptor above max size: %I64d\n", fn,
          static_cast<int64_t>(size));
      return RuveDod_MakeError(RUVEDOD_NOTENCDESC, 0);
   }
   // Lengths are compared with what remains after the prefix rather than added to an offset, so a
   // huge value can't wrap. Testing `size < 4` first keeps `size - 4` from underflowing. With size
   // 10, a prefix of 7 fails because only 6 bytes follow it.
   if (size < 4 || GetLE32(buffer) > size - 4 || GetLE32(buffer) != DESCRIPTOR_CLEAR_HEADER_SIZE) {
      return Repair();
   }
   if (clearHeader != nullptr) {
      memcpy(clearHeader, buffer + 4, DESCRIPTOR_CLEAR_HEADER_SIZE);
   }
   // The check above proved that the prefix and header fit, so `at` is at most `size` and the
   // subtraction below can't go negative.
   uint64_t at = 4 + DESCRIPTOR_CLEAR_HEADER_SIZE;
   if (size - at < 4 || GetLE32(buffer + at) > size - at - 4) {
      Log("RUVEDOD-DSCPTR: %s: DescriptorUnpackageBytes failed (2)\n", fn);
      return Repair();
   }
   const uint32_t n = GetLE32(buffer + at);
   at += 4;
   KeySafe *safe = nullptr;
   if (keySafe != nullptr) {
      const KeySafeError imported =
         KeySafe_Import(reinterpret_cast<const char *>(buffer + at), n, &safe);
      if (imported != KEYSAFE_SUCCESS) {
         Log("RUVEDOD-DSCPTR: %s: KeySafe_Import failed\n", fn);
         return RuveDod_MakeError(RUVEDOD_KEYSAFE, static_cast<uint64_t>(imported));
      }
   }
   // Skips the export whether or not it was imported. `n` was bounded above, so `at` still doesn't
   // pass `size`.
   at += n;
   if (cipherText != nullptr) {
      if (size - at < 4 || GetLE32(buffer + at) > size - at - 4) {
         Log("RUVEDOD-DSCPTR: %s: error unpackaging descriptor\n", fn);
         // The safe hasn't been handed to the caller yet, so it has to be destroyed here.
         KeySafe_Destroy(safe);
         return Repair();
      }
      const uint32_t m = GetLE32(buffer + at);
      // An empty ciphertext still gets a one-byte buffer, so success always yields a real pointer
      // and the length alone says it is empty.
      uint8_t *copy = static_cast<uint8_t *>(Mem_MallocOrPanic(m > 0 ? m : 1));
      memcpy(copy, buffer + at + 4, m);
      *cipherText = copy;
      if (cipherLength != nullptr) {
         *cipherLength = m;
      }
   }
   if (keySafe != nullptr) {
      *keySafe = safe;
   }
   return RUVEDOD_SUCCESS;
}

// Reads the package's byte range from an open object and lets DescriptorReadEncDescFromBuf split
// it. The size limit is tested here too, before `size` is used for an allocation.
RuveDodError
DescriptorReadEncDescFromObj(uint32_t object, uint64_t offset, uint64_t size,
                             uint8_t *clearHeader, KeySafe **keySafe, uint8_t **cipherText,
                             size_t *cipherLength)
{
   static const char fn[] = "DescriptorReadEncDescFromObj";
   if (size > DESCRIPTOR_PACKAGE_MAX_SIZE) {
      Log("RUVEDOD-DSCPTR: descriptor above max size: %I64u\n", size);
      return RuveDod_MakeError(RUVEDOD_NOTENCDESC, 0);
   }
   uint8_t *bytes = static_cast<uint8_t *>(Mem_MallocOrPanic(size > 0 ? size : 1));
   // A zero size skips the read; the parser then rejects the empty buffer as needing repair.
   const ObjLibError read =
      size > 0 ? ReadAll(object, bytes, offset, size) : ObjLibError{OBJLIB_SUCCESS};
   RuveDodError error = RUVEDOD_SUCCESS;
   if (read != OBJLIB_SUCCESS) {
      Log("RUVEDOD-DSCPTR: %s: failed to read: %s (%I64x)\n", fn, ObjLib_ErrorMessage(read),
          static_cast<uint64_t>(read));
      error = RuveDod_MakeError(RUVEDOD_OBJLIB, read);
   } else {
      error = DescriptorReadEncDescFromBuf(bytes, size, clearHeader, keySafe, cipherText,
                                           cipherLength);
   }
   // Runs on both the failed and the successful path. The outputs don't depend on this buffer for
   // the ciphertext, which was copied.
   Crypto_ZeroFree(bytes, size);
   return error;
}

// Reads the package, unlocks its key safe with the credential ring, decrypts, parses the plain
// text into `desc`, then opens the extents if `firstExtent` is given. After the read, failures are
// carried in `error` so that every path reaches the wiping and releasing below.
RuveDodError
DescriptorOpenEncrypted(Descriptor *desc, uint32_t openFlags, KeySafeUserRing *credentialRing,
                        RuveDodKeyCache *dataKeyRing, Extent **firstExtent,
                        CryptoKeyedData **dataKey)
{
   if (credentialRing == nullptr) {
      return RuveDod_MakeError(RUVEDOD_NEEDKEY, 0);
   }
   uint32_t object = desc->object;
   // An object the descriptor already holds open is borrowed and left open; otherwise one is
   // opened for this read and closed straight after it.
   const bool ownObject = desc->objectOpen == 0;
   if (ownObject) {
      ObjLibOpenParams params = {};
      params.path = desc->path;
      // The two flags are masked for this open only. The parser and the extent open below get
      // `openFlags` unchanged.
      params.flags = RuveDodOpenFlagsToObjLibFlags(
                        openFlags & ~static_cast<uint32_t>(RUVEDOD_OPEN_DIRECT | RUVEDOD_OPEN_NOIO)) |
                     1;
      params.lockRetries = (openFlags & 0x4000) != 0
                              ? 0
                              : static_cast<int32_t>(RuveDodLibSettings.lockRetryCount);
      params.ioMgrName = "Simple";
      const ObjLibError opened = ObjLib_Open(&params, &object);
      if (opened != OBJLIB_SUCCESS) {
         Log("RUVEDOD-DSCPTR:%s: Failed to open: %s (%I64x)\n", desc->displayName,
             ObjLib_ErrorMessage(opened), static_cast<uint64_t>(opened));
         Log("RUVEDOD-DSCPTR:%s: DescriptorReadEncDescFromFile failed\n", desc->displayName);
         return RuveDod_MakeError(RUVEDOD_OBJLIB, opened);
      }
   }
   KeySafe *safe = nullptr;
   uint8_t *cipherText = nullptr;
   size_t cipherLength = 0;
   RuveDodError error = DescriptorReadEncDescFromObj(object, desc->embeddedOffset,
                                                     desc->embeddedSize, nullptr, &safe,
                                                     &cipherText, &cipherLength);
   if (ownObject) {
      ObjLib_Close(&object);
   }
   if (error != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-DSCPTR:%s: DescriptorReadEncDescFromFile failed\n", desc->displayName);
      return error;
   }
   CryptoKey *key = nullptr;
   uint8_t *plain = nullptr;
   size_t plainLength = 0;
   // A ring that can't unlock the safe gives the same "need key" error as having no ring, whereas
   // a safe that unlocks but holds no usable key keeps its own error.
   if (KeySafe_Unlock(nullptr, safe, credentialRing) != KEYSAFE_SUCCESS) {
      Log("RUVEDOD-DSCPTR:%s: KeySafe_Unlock failed\n", desc->displayName);
      error = RuveDod_MakeError(RUVEDOD_NEEDKEY, 0);
   } else {
      error = DescriptorGetKeyFromKeySafe(safe, &key);
   }
   // The error test comes first, so decryption is never tried without a key. Any decryption
   // failure, a hash mismatch included, is reported as needing repair.
   if (error == RUVEDOD_SUCCESS &&
       CryptoKey_DecryptWithMAC(key, CryptoKeyedHash_HMACSHA1(), cipherText, cipherLength,
                                &plain, &plainLength) != CRYPTO_ERROR_SUCCESS) {
      Log("RUVEDOD-DSCPTR:%s: CryptoKey_DecryptWithMAC failed\n", desc->displayName);
      error = Repair();
   }
   CryptoKey_Free(key);
   Crypto_ZeroFree(cipherText, cipherLength);
   CryptoKeyedData *found = nullptr;
   if (error == RUVEDOD_SUCCESS) {
      // The source points into `plain` without copying it, so the wipe has to wait until parsing
      // has finished.
      DescriptorBufferSource source = {reinterpret_cast<const char *>(plain), plainLength, 0};
      error = DescriptorOpenGetLine(DescriptorSecretBufferGetLine, &source, desc, openFlags,
                                    credentialRing, dataKeyRing, &found);
   }
   if (plain != nullptr) {
      Crypto_ZeroFree(plain, plainLength);
   }
   if (error == RUVEDOD_SUCCESS && firstExtent != nullptr) {
      error = DescriptorOpenExtents(desc, openFlags, found, firstExtent);
   }
   // The descriptor's old key safe is replaced only when everything has succeeded, so a failed
   // open leaves it in place and destroys the new one. From here the descriptor owns `safe`.
   if (error == RUVEDOD_SUCCESS) {
      KeySafe_Destroy(desc->packageKeySafe);
      desc->packageKeySafe = safe;
      if (dataKey != nullptr) {
         *dataKey = found;
         // Clearing `found` marks the reference as handed to the caller. Otherwise, after a
         // failure or when no `dataKey` was asked for, it is released below.
         found = nullptr;
      }
   } else {
      KeySafe_Destroy(safe);
   }
   if (found != nullptr) {
      CryptoKeyedData_Release(found);
   }
   return error;
}

// Fills the unencrypted header from the DDB: adapter type in bytes 0 to 15, hardware version in 16
// to 19, CID in 20 to 23. A missing entry is logged but isn't an error, and bytes not written stay
// zero.
void
DescriptorClearHeaderOf(const Descriptor *desc, uint8_t clearHeader[DESCRIPTOR_CLEAR_HEADER_SIZE])
{
   static const char fn[] = "DescriptorClearHeaderOf";
   memset(clearHeader, 0, DESCRIPTOR_CLEAR_HEADER_SIZE);
   char *adapter = DDB_Get(desc->ddb, "adapterType");
   if (adapter == nullptr) {
      Log("RUVEDOD-DSCPTR: %s: couldn't get adapterType\n", fn);
   } else {
      // "lsilogic" fills 8 bytes and leaves 8 zeros. A name of 16 or more characters is cut at 16
      // and has no terminating NUL, so readers must treat the field as fixed width.
      memcpy(clearHeader, adapter, std::min<size_t>(strlen(adapter), 16));
      Mem_Free(adapter);
   }
   int32_t hwVersion = 3;
   if (!DDB_GetInt(desc->ddb, "virtualHWVersion", &hwVersion)) {
      Log("RUVEDOD-DSCPTR: %s: couldn't get hwVersion\n", fn);
      // Sets the default again, so the result doesn't depend on what the failed lookup left in the
      // variable.
      hwVersion = 3;
   }
   PutLE32(clearHeader + 16, static_cast<uint32_t>(hwVersion));
   PutLE32(clearHeader + 20, desc->CID);
}

} // extern "C"
