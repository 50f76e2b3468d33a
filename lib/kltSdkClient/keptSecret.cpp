/*
 * Kept credentials: Base64 through the support library's codec, every buffer that held the
 * secret in either form overwritten before it is released or reused.
 */
#include "kltSdkClient/keptSecret.h"

#include <cstdint>
#include <cstdlib>

#include "base/utilMem.h"
#include "misc/codec/base64.h"

namespace KltSdkClient {

void SecretText::Assign(const char *bytes, size_t length)
{
   Wipe();
   std::string().swap(mText);
   mText.assign(bytes, length);
}

void SecretText::Wipe()
{
   if (!mText.empty()) {
      Util_Zero(mText.data(), mText.size());
   }
   mText.clear();
}

void KeptSecret::Set(const std::string &clearText)
{
   char *encoded = nullptr;
   if (!Base64_EncodeAlloc(reinterpret_cast<const uint8_t *>(clearText.data()), clearText.size(),
                           &encoded)) {
      Mem_PanicOutOfMemory();
   }
   Clear();
   mEncoded = encoded;
}

void KeptSecret::Clear()
{
   Util_ZeroFreeString(mEncoded);
   mEncoded = nullptr;
}

void KeptSecret::Reveal(SecretText &out) const
{
   uint8_t *decoded = nullptr;
   size_t length = 0;
   if (IsEmpty() || !Base64_DecodeAlloc(mEncoded, &decoded, &length)) {
      out.Wipe();
      return;
   }
   out.Assign(reinterpret_cast<const char *>(decoded), length);
   Util_Zero(decoded, length);
   free(decoded);
}

} // namespace KltSdkClient
