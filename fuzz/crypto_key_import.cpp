/*
 * Key import of arbitrary texts, plain and wrapped, with a fixed pass phrase. Texts that ask
 * for more than 10000 derivation rounds are skipped: their cost is deliberate, not a fault. A
 * key that imports must export to a text that imports to the same bytes.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "crypto/cryptoCipher.h"
#include "crypto/cryptoDict.h"

namespace {

const uint32_t maxRounds = 10000;

bool
TooManyRounds(const char *text, size_t size)
{
   CryptoDict *dict = nullptr;
   if (CryptoDict_FromString(text, size, &dict) != 0) {
      return true;
   }
   uint32_t rounds = 0;
   bool tooMany = CryptoDict_GetUint(dict, "rounds", &rounds) == 0 && rounds > maxRounds;
   CryptoDict_Free(dict);
   return tooMany;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const char *text = reinterpret_cast<const char *>(data);
   if (TooManyRounds(text, size)) {
      return 0;
   }
   for (const char *passPhrase : {static_cast<const char *>(nullptr), "fuzz"}) {
      CryptoKey *key = nullptr;
      if (CryptoKey_Import(text, size, passPhrase, &key) != 0) {
         if (key != nullptr) {
            abort();
         }
         continue;
      }
      char *exported = nullptr;
      size_t length = 0;
      CryptoKey *back = nullptr;
      if (CryptoKey_ExportToText(key, nullptr, &exported, &length) != 0 ||
          CryptoKey_Import(exported, length, nullptr, &back) != 0) {
         abort();
      }
      const uint8_t *a, *b;
      size_t la, lb;
      CryptoKey_GetKeyData(key, &a, &la);
      CryptoKey_GetKeyData(back, &b, &lb);
      if (la != lb || memcmp(a, b, la) != 0 || CryptoKey_GetCipher(key) != CryptoKey_GetCipher(back)) {
         abort();
      }
      Crypto_ZeroFree(exported, length + 1);
      CryptoKey_Free(back);
      CryptoKey_Free(key);
   }
   return 0;
}
