/*
 * Key locator texts of arbitrary bytes. A text that reads must write a text that reads again
 * and writes the same (raw keys aside, which are wrapped anew with a fresh salt each time).
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/cryptoError.h"
#include "keyLocator/keyLocator.h"

namespace {

std::string
ExportOrDie(const KeyLocator *locator)
{
   char *text = nullptr;
   if (KeyLocator_Export(locator, &text) != 0) {
      abort();
   }
   std::string s(text);
   Crypto_ZeroFree(text, s.size() + 1);
   return s;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   KeyLocator *locator = nullptr;
   if (KeyLocator_Import(text.c_str(), &locator) != 0) {
      if (locator != nullptr) {
         abort();
      }
      return 0;
   }
   std::string once = ExportOrDie(locator);
   KeyLocator *again = nullptr;
   if (KeyLocator_Import(once.c_str(), &again) != 0) {
      abort();
   }
   std::string twice = ExportOrDie(again);
   if (once.find("rawkey/") == std::string::npos && once != twice) {
      abort();
   }
   KeyLocator_Destroy(again);
   KeyLocator_Destroy(locator);
   return 0;
}
