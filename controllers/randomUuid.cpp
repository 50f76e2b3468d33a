/*
 * Copies the C string of UUID_CreateRandom into a std::string and frees the original; a null
 * result becomes an exception.
 */
#include "controllers/randomUuid.h"

#include "base/utilMem.h"
#include "kltSdkClient/kltSdkException.h"
#include "misc/codec/uuid.h"

namespace YoxRuveDodCommon {

std::string NewRandomUuidText()
{
   char *uuid = UUID_CreateRandom();
   if (uuid == nullptr) {
      throw KltSdkClient::KltSdkException("Cannot create a random UUID.");
   }
   std::string text(uuid);
   Mem_Free(uuid);
   return text;
}

} // namespace YoxRuveDodCommon
