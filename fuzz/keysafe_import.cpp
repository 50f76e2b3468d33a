/*
 * Key-safe texts of arbitrary bytes, not terminated. A safe that imports must export a text
 * that imports again, and unlocking it without ring or state must end in a result, not a
 * fault (nothing can answer a callback, so only the fallback locators are tried).
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/cryptoError.h"
#include "keyLocator/keySafe.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   KeySafe *safe = nullptr;
   if (KeySafe_Import(reinterpret_cast<const char *>(data), size, &safe) != 0) {
      if (safe != nullptr) {
         abort();
      }
      return 0;
   }
   char *text = nullptr;
   size_t textSize = 0;
   KeySafe *again = nullptr;
   if (KeySafe_Export(safe, &text, &textSize) != 0 || strlen(text) + 1 != textSize ||
       KeySafe_Import(text, textSize - 1, &again) != 0) {
      abort();
   }
   KeySafeError err = KeySafe_Unlock(nullptr, again, nullptr);
   const uint8_t *secret = nullptr;
   size_t secretSize = 0;
   if ((err == 0) != (KeySafe_GetData(again, &secret, &secretSize) == 0)) {
      abort();
   }
   Crypto_ZeroFreeText(text);
   KeySafe_Destroy(again);
   KeySafe_Destroy(safe);
   return 0;
}
