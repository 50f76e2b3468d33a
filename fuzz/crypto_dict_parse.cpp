/*
 * Crypto dictionary reading of arbitrary bytes. What is read must be written and read again to
 * the same pairs in both text forms, and every value must answer the typed getters.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "crypto/cryptoDict.h"

namespace {

// Walks both lists in step, so order counts: the same pairs in another sequence compare as
// different.
bool
SamePairs(const CryptoDict *a, const CryptoDict *b)
{
   const CryptoDictPair *p = a->first;
   const CryptoDictPair *q = b->first;
   for (; p != nullptr && q != nullptr; p = p->next, q = q->next) {
      if (strcmp(p->key, q->key) != 0 || strcmp(p->value, q->value) != 0) {
         return false;
      }
   }
   // The loop stops at the shorter list; with two pairs against three, q is still set here and the
   // answer is false.
   return p == nullptr && q == nullptr;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   CryptoDict *dict = nullptr;
   if (CryptoDict_FromString(reinterpret_cast<const char *>(data), size, &dict) != 0) {
      return 0;
   }
   for (const CryptoDictPair *p = dict->first; p != nullptr; p = p->next) {
      uint8_t *bytes = nullptr;
      size_t length = 0;
      // A failed read is allowed, but must leave no buffer and a zero length, as nothing is freed
      // on that path.
      if (CryptoDict_GetBase64(dict, p->key, &bytes, &length) == 0) {
         Crypto_ZeroFree(bytes, length);
      } else if (bytes != nullptr || length != 0) {
         abort();
      }
      // Starts at 1 so that a failing getter must really store 0; starting at 0 would hide one
      // that wrote nothing.
      uint32_t value = 1;
      if (CryptoDict_GetUint(dict, p->key, &value) != 0 && value != 0) {
         abort();
      }
   }
   for (bool lineForm : {false, true}) {
      char *text = nullptr;
      size_t length = 0;
      CryptoDict *again = nullptr;
      // Comparing with strlen also catches a NUL inside the text.
      if (CryptoDict_ToString(dict, lineForm, &text, &length) != 0 || strlen(text) != length ||
          CryptoDict_FromString(text, length, &again) != 0) {
         abort();
      }
      if (!SamePairs(dict, again)) {
         abort();
      }
      // The extra byte covers the terminator.
      Crypto_ZeroFree(text, length + 1);
      CryptoDict_Free(again);
   }
   CryptoDict_Free(dict);
   return 0;
}
