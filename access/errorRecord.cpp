/*
 * Builds, releases and hands over the caller's error record, which consists of two heap blocks,
 * the record and its message, freed together.
 */
#include "access/errorRecord.h"

#include <cstring>

#include "base/utilMem.h"

namespace GrixZylAccess {

ErrorRecord *NewErrorRecord(uint64_t code, std::string_view message)
{
   auto *record = static_cast<ErrorRecord *>(Mem_CallocOrPanic(1, sizeof(ErrorRecord)));
   record->code = code;
   record->message = static_cast<char *>(Mem_MallocOrPanic(message.size() + 1));
   // An empty view may hold a null data pointer, which memcpy must not be given even for zero
   // bytes.
   if (!message.empty()) {
      memcpy(record->message, message.data(), message.size());
   }
   record->message[message.size()] = '\0';
   return record;
}

void FreeErrorRecord(ErrorRecord *record)
{
   if (record == nullptr) {
      return;
   }
   Mem_Free(record->message);
   Mem_Free(record);
}

void StoreErrorRecord(ErrorRecord **error, ErrorRecord *record)
{
   if (error != nullptr) {
      *error = record;
   } else {
      FreeErrorRecord(record);
   }
}

} // namespace GrixZylAccess
