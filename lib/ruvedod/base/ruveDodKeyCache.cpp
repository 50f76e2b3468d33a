/*
 * The data-key ring and its sealed dictionary form.
 */
#include "ruvedod/base/ruveDodKeyCache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoCipher.h"
#include "crypto/cryptoDict.h"
#include "crypto/cryptoKeyedData.h"
#include "crypto/cryptoProvider.h"
#include "keyLocator/keySafe.h"
#include "ruvedod/base/ruveDodContentId.h"

namespace {

/* Dictionary names are formatted into buffers of this size. */
constexpr size_t kNameSize = 64;
/* No cipher of the provider has a longer block. */
constexpr size_t kMaxBlockSize = 32;

// The three dictionary names of one key group, which share a number.
struct GroupNames {
   char keyId[kNameSize];
   char key[kNameSize];
   char iv[kNameSize];
};

// The number takes at most ten digits, so the longest name, dataKey4294967295.keyID, is 23
// characters and is not truncated.
void FormatNames(GroupNames *names, uint32_t index)
{
   snprintf(names->keyId, kNameSize, "dataKey%u.keyID", index);
   snprintf(names->key, kNameSize, "dataKey%u.key", index);
   snprintf(names->iv, kNameSize, "dataKey%u.iv", index);
}

/* Exactly eight hex digits, as the seal writes them. */
bool ParseKeyId(const char *text, uint32_t *keyId)
{
   uint32_t value = 0;
   for (int i = 0; i < 8; i++) {
      // A terminator is not a hex digit, so a short text fails at its end and is not read beyond
      // it.
      const char c = text[i];
      uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
         digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
         digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
         digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
         return false;
      }
      // Each digit moves the value up four bits, and eight digits fill 32 bits exactly: "0000001f"
      // gives 31.
      value = value << 4 | digit;
   }
   // Reached after eight valid digits, so index 8 is at most the terminator. A ninth character
   // makes the text invalid, and the caller's keyId is left untouched.
   if (text[8] != '\0') {
      return false;
   }
   *keyId = value;
   return true;
}

/* The keyed data of one group, or NULL when its key or IV is unusable. */
CryptoKeyedData *ImportGroup(const CryptoDict *dictionary, const GroupNames *names)
{
   const char *keyText = CryptoDict_Get(dictionary, names->key);
   CryptoKey *key = nullptr;
   if (CryptoKey_Import(keyText, strlen(keyText), nullptr, &key) != CRYPTO_ERROR_SUCCESS) {
      return nullptr;
   }
   uint8_t *iv = nullptr;
   size_t ivLength = 0;
   CryptoKeyedData *data = nullptr;
   // The IV must be exactly one cipher block long, 16 bytes for AES. Any other length leaves data
   // NULL, which the import treats as an unusable group.
   if (CryptoDict_GetBase64(dictionary, names->iv, &iv, &ivLength) == CRYPTO_ERROR_SUCCESS &&
       ivLength == CryptoCipher_GetBlockSize(CryptoKey_GetCipher(key))) {
      data = CryptoKeyedData_New(key, iv, ivLength);
      VERIFY(data != nullptr);
   }
   // Both temporaries are released on success and failure alike; iv and ivLength start as NULL and
   // 0 so that this shared cleanup also covers a failed decode.
   Crypto_ZeroFree(iv, ivLength);
   CryptoKey_Free(key);
   return data;
}

RuveDodError DictionaryError(CryptoError error)
{
   return RuveDod_MakeError(RUVEDOD_CRYPTO, error);
}

/* The ring as a dictionary in line form; the caller wipes the text. */
RuveDodError RingText(const RuveDodKeyCache *ring, char **text, size_t *length)
{
   CryptoDict *dictionary = nullptr;
   CryptoError error = CryptoDict_Create(&dictionary);
   GroupNames names;
   char keyIdText[16];
   // Numbering starts at 1 and has no gaps, because the import starts at 1 and stops at the first
   // group without a valid id.
   uint32_t index = 1;
   for (const RuveDodKeyCacheEntry *e = ring->head; error == CRYPTO_ERROR_SUCCESS && e != nullptr;
        e = e->next, index++) {
      FormatNames(&names, index);
      // Zero padding matters: id 31 must be written as "0000001f", since ParseKeyId refuses fewer
      // than eight digits.
      snprintf(keyIdText, sizeof keyIdText, "%08x", e->keyId);
      char *keyText = nullptr;
      size_t keyLength = 0;
      error = CryptoKey_ExportToText(e->key->key, nullptr, &keyText, &keyLength);
      if (error != CRYPTO_ERROR_SUCCESS) {
         break;
      }
      error = CryptoDict_Set(dictionary, names.keyId, keyIdText);
      if (error == CRYPTO_ERROR_SUCCESS) {
         error = CryptoDict_Set(dictionary, names.key, keyText);
      }
      // The exported key is wiped with its terminator before the result of storing it is acted on,
      // so a failed store leaves no copy here.
      Crypto_ZeroFree(keyText, keyLength + 1);
      if (error == CRYPTO_ERROR_SUCCESS) {
         // Writes one block of the seed, the same length that ImportGroup demands when reading it
         // back.
         error = CryptoDict_SetBase64(dictionary, names.iv, e->key->seed,
                                      CryptoCipher_GetBlockSize(CryptoKeyedData_GetCipher(e->key)));
      }
   }
   // The dictionary also keeps an error state of its own. It is checked once after the loop,
   // before the text is made, and reported as out of memory.
   if (error == CRYPTO_ERROR_SUCCESS && CryptoDict_GetError(dictionary) != 0) {
      error = CRYPTO_ERROR_NOMEM;
   }
   if (error == CRYPTO_ERROR_SUCCESS) {
      error = CryptoDict_ToString(dictionary, true, text, length);
   }
   // Failures in the loop break out to this point instead of returning, so the buffers are wiped
   // and the dictionary freed on each path.
   Util_Zero(&names, sizeof names);
   Util_Zero(keyIdText, sizeof keyIdText);
   CryptoDict_Free(dictionary);
   return error == CRYPTO_ERROR_SUCCESS ? RUVEDOD_SUCCESS : DictionaryError(error);
}

} // namespace

extern "C" {

// Zeroed memory is a valid empty ring, because a NULL head ends each walk at once.
RuveDodKeyCache *
RuveDodKeyCacheNew(void)
{
   return static_cast<RuveDodKeyCache *>(Mem_CallocOrPanic(1, sizeof(RuveDodKeyCache)));
}

void
RuveDodKeyCacheFree(RuveDodKeyCache *ring)
{
   if (ring == nullptr) {
      return;
   }
   // errno is restored at the end so that cleanup on an error path doesn't hide the error the
   // caller is about to report.
   const int saved = errno;
   RuveDodKeyCacheEntry *e = ring->head;
   while (e != nullptr) {
      // The link is read first because the entry is wiped and freed below. Releasing the key drops
      // the ring's reference; references handed out by a lookup belong to their holders.
      RuveDodKeyCacheEntry *next = e->next;
      CryptoKeyedData_Release(e->key);
      Mem_ZeroFree(e, sizeof *e);
      e = next;
   }
   Mem_ZeroFree(ring, sizeof *ring);
   errno = saved;
}

// The first key stored under an id wins: a second Add with that id changes nothing and takes no
// reference. In both cases the caller still owns its own reference and must release it.
void
RuveDodKeyCacheAdd(RuveDodKeyCache *ring, uint32_t keyId, CryptoKeyedData *key)
{
   for (const RuveDodKeyCacheEntry *e = ring->head; e != nullptr; e = e->next) {
      if (e->keyId == keyId) {
         return;
      }
   }
   RuveDodKeyCacheEntry *entry =
      static_cast<RuveDodKeyCacheEntry *>(Mem_CallocOrPanic(1, sizeof(RuveDodKeyCacheEntry)));
   entry->keyId = keyId;
   entry->key = CryptoKeyedData_AddRef(key);
   entry->next = ring->head;
   ring->head = entry;
}

// A found key comes back with an extra reference that the caller must release; an unknown id gives
// NULL.
CryptoKeyedData *
RuveDodKeyCacheLookup(RuveDodKeyCache *ring, uint32_t keyId)
{
   for (const RuveDodKeyCacheEntry *e = ring->head; e != nullptr; e = e->next) {
      if (e->keyId == keyId) {
         return CryptoKeyedData_AddRef(e->key);
      }
   }
   return nullptr;
}

// Reads groups from 1 upwards and returns how many had a usable key and IV. If groups 1 and 3 are
// good, 2 has a bad IV and 4 has no valid id, the result is 2. New entries go to the head, so a
// ring written by RingText comes back in reverse order; lookups go by id and don't depend on it.
uint32_t
RuveDodKeyCacheImport(const CryptoDict *dictionary, RuveDodKeyCache *ring)
{
   uint32_t count = 0;
   GroupNames names;
   for (uint32_t index = 1;; index++) {
      FormatNames(&names, index);
      uint32_t keyId = 0;
      if (!ParseKeyId(CryptoDict_Get(dictionary, names.keyId), &keyId)) {
         break;
      }
      CryptoKeyedData *data = ImportGroup(dictionary, &names);
      if (data == nullptr) {
         // A bad key or IV costs one group, while a bad id ends the loop. The index still advances
         // here.
         continue;
      }
      RuveDodKeyCacheAdd(ring, keyId, data);
      // Add took its own reference if it stored the key, so this one is dropped either way.
      CryptoKeyedData_Release(data);
      // Counts a group even when its id was already in the ring, so the count can exceed the
      // number of entries added.
      count++;
   }
   Util_Zero(&names, sizeof names);
   return count;
}

// Returns 0 both for text that can't be parsed and for a dictionary without usable groups; the two
// look the same to the caller.
uint32_t
RuveDodKeyCacheFromText(RuveDodKeyCache *ring, const char *text, size_t length)
{
   CryptoDict *dictionary = nullptr;
   if (CryptoDict_FromString(text, length, &dictionary) != CRYPTO_ERROR_SUCCESS) {
      return 0;
   }
   const uint32_t count = RuveDodKeyCacheImport(dictionary, ring);
   CryptoDict_Free(dictionary);
   return count;
}

RuveDodError
RuveDodKeyCacheSeal(KeySafeUserRing *userRing, const RuveDodKeyCache *ring, KeySafe **out)
{
   *out = nullptr;
   // An empty user ring is refused before any key is exported to text.
   if (userRing == nullptr || KeySafeUserRing_IsEmpty(userRing)) {
      return RuveDod_MakeError(RUVEDOD_NOKEY, 0);
   }
   char *text = nullptr;
   size_t length = 0;
   RuveDodError error = RingText(ring, &text, &length);
   if (error != RUVEDOD_SUCCESS) {
      return error;
   }
   const KeySafeError sealed =
      KeySafe_SealData(userRing, reinterpret_cast<const uint8_t *>(text), length, out);
   // The text holds the data keys, so it is wiped before the sealing result is looked at.
   Crypto_ZeroFree(text, length + 1);
   if (sealed != KEYSAFE_SUCCESS) {
      *out = nullptr;
      return RuveDod_MakeError(RUVEDOD_KEYSAFE, static_cast<uint64_t>(sealed));
   }
   return RUVEDOD_SUCCESS;
}

// Generates a new key with a cipher suited to the user ring and seals it under that ring. The
// caller receives the key safe, not the key, and *out is NULL on failure.
RuveDodError
RuveDodNewKeySafeFromUserRing(KeySafeUserRing *userRing, KeySafe **out)
{
   static const char fn[] = "RuveDodNewKeySafeFromUserRing";
   *out = nullptr;
   const CryptoCipher *cipher = nullptr;
   const KeySafeError found = KeySafeUserRing_GetAppropriateCipher(userRing, &cipher);
   if (found != KEYSAFE_SUCCESS) {
      Log("RUVEDOD-DL-ENCRYPT: %s: failed to obtain cipher: %s\n", fn,
          KeySafe_ErrorMessage(found));
      return RuveDod_MakeError(RUVEDOD_KEYSAFE, static_cast<uint64_t>(found));
   }
   CryptoKey *key = nullptr;
   const CryptoError generated = CryptoKey_Generate(cipher, &key);
   if (generated != CRYPTO_ERROR_SUCCESS) {
      Log("RUVEDOD-DL-ENCRYPT: %s: CryptoCipher_Generate failed\n", fn);
      return RuveDod_MakeError(RUVEDOD_CRYPTO, generated);
   }
   const KeySafeError sealed = KeySafe_Seal(userRing, &key, out, nullptr, nullptr);
   CryptoKey_Free(key);
   if (sealed != KEYSAFE_SUCCESS) {
      Log("RUVEDOD-DL-ENCRYPT: %s: KeySafe_Seal failed\n", fn);
      *out = nullptr;
      return RuveDod_MakeError(RUVEDOD_KEYSAFE, static_cast<uint64_t>(sealed));
   }
   return RUVEDOD_SUCCESS;
}

uint32_t
RuveDodNewKeyId(void)
{
   const uint32_t id = RuveDodNewContentID();
   // An id of 0 is replaced by 1, so this function never returns 0.
   return id != 0 ? id : 1;
}

RuveDodError
RuveDodNewDataKey(const RuveDodCryptoCreateParam *param, CryptoKeyedData **out)
{
   *out = nullptr;
   const CryptoCipher *cipher = param->cipher;
   CryptoError error = CRYPTO_ERROR_SUCCESS;
   // A parameter record without a cipher gets XTS-AES-256. If the name lookup fails, key
   // generation is skipped and the lookup's error is returned.
   if (cipher == nullptr) {
      error = CryptoCipher_FromName("XTS-AES-256", &cipher);
   }
   CryptoKey *key = nullptr;
   if (error == CRYPTO_ERROR_SUCCESS) {
      error = CryptoKey_GenerateAndCheck(cipher, &key);
   }
   if (error != CRYPTO_ERROR_SUCCESS) {
      return RuveDod_MakeError(RUVEDOD_CRYPTO, error);
   }
   uint8_t iv[kMaxBlockSize];
   const size_t ivLength = static_cast<size_t>(CryptoCipher_GetBlockSize(cipher));
   // The IV is as long as the cipher's block, so this must hold before random bytes are written
   // into the fixed buffer.
   VERIFY(ivLength <= sizeof iv);
   error = Crypto_RandomBytes(iv, ivLength);
   if (error == CRYPTO_ERROR_SUCCESS) {
      *out = CryptoKeyedData_New(key, iv, ivLength);
      VERIFY(*out != nullptr);
   }
   Util_Zero(iv, sizeof iv);
   CryptoKey_Free(key);
   return error == CRYPTO_ERROR_SUCCESS ? RUVEDOD_SUCCESS
                                        : RuveDod_MakeError(RUVEDOD_CRYPTO, error);
}

RuveDodError
RuveDodCryptoCreateParamPrepare(RuveDodCryptoCreateParam *param, bool *madeCache)
{
   *madeCache = false;
   // No parameters, or encryption switched off, is a success with nothing prepared.
   if (param == nullptr || !param->encrypt) {
      return RUVEDOD_SUCCESS;
   }
   if (param->keyRing == nullptr) {
      return RuveDod_MakeError(RUVEDOD_NOKEY, 0);
   }
   const KeySafeError followed = KeySafeUserRing_FollowAllLocators(nullptr, param->keyRing);
   if (followed != KEYSAFE_SUCCESS) {
      return RuveDod_MakeError(RUVEDOD_KEYSAFE, static_cast<uint64_t>(followed));
   }
   // Tested after the locators are followed, so the verdict is on the ring as that step leaves it.
   if (KeySafeUserRing_IsEmpty(param->keyRing)) {
      return RuveDod_MakeError(RUVEDOD_NOKEY, 0);
   }
   // A cache already present is kept. madeCache tells the caller whether this call created one,
   // for instance to undo it after a later failure.
   if (param->keyCache == nullptr) {
      param->keyCache = RuveDodKeyCacheNew();
      *madeCache = true;
   }
   return RUVEDOD_SUCCESS;
}

// The other fields start as zero: a NULL cipher selects the default in RuveDodNewDataKey, and
// until a ring is set, preparing an encrypting record fails with RUVEDOD_NOKEY.
RuveDodCryptoCreateParam *
RuveDodCryptoCreateParamNew(uint8_t encrypt)
{
   RuveDodCryptoCreateParam *param = static_cast<RuveDodCryptoCreateParam *>(
      Mem_CallocOrPanic(1, sizeof(RuveDodCryptoCreateParam)));
   param->encrypt = encrypt;
   return param;
}

void
RuveDodCryptoCreateParamSetRing(RuveDodCryptoCreateParam *param, KeySafeUserRing *ring)
{
   // Stores the pointer alone. RuveDodCryptoCreateParamFree doesn't free the ring, so it stays the
   // caller's and must outlive its use through this record.
   param->keyRing = ring;
}

void
RuveDodCryptoCreateParamFree(RuveDodCryptoCreateParam *param)
{
   if (param == nullptr) {
      return;
   }
   KeySafe_Destroy(param->keySafe);
   // The key safe and the key cache go with the record whoever set them, so a caller that wants to
   // keep one must clear its field first.
   RuveDodKeyCacheFree(param->keyCache);
   Mem_ZeroFree(param, sizeof *param);
}

} // extern "C"
