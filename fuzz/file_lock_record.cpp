/*
 * Lock-file member records of arbitrary bytes, as another host or a crashed writer may leave
 * them: the parser must stay inside its record, every field it hands back must be a token of
 * the record's text, and a record it accepts must format and parse back to the same fields.
 * The host-id comparison runs on the fields found.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file/fileLockInt.h"

namespace {

bool
InsideText(const FileLockRecord &record, const char *field)
{
   return field >= record.text && field < record.text + sizeof record.text &&
          memchr(field, '\0', static_cast<size_t>(record.text + sizeof record.text - field)) !=
             nullptr;
}

bool
Same(const char *a, const char *b)
{
   return (a == nullptr) == (b == nullptr) && (a == nullptr || strcmp(a, b) == 0);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   /* The exact bytes on the heap, so that the sanitizer sees a read past them. */
   char *bytes = static_cast<char *>(malloc(size > 0 ? size : 1));
   memcpy(bytes, data, size);
   static FileLockRecord record;
   FileLockMember values{};
   bool ok = FileLockParseRecord(bytes, size, &record, &values);
   free(bytes);
   if (record.argc > FILELOCK_MAX_TOKENS + 1) {
      abort();
   }
   for (uint32_t i = 0; i < record.argc; i++) {
      if (!InsideText(record, record.argv[i]) || record.argv[i][0] == '\0') {
         abort();
      }
   }
   if (!ok) {
      return 0;
   }
   for (const char *field : {values.hostId, values.executionId, values.lockType}) {
      if (field == nullptr || !InsideText(record, field)) {
         abort();
      }
   }
   (void)FileLockHostIdsMatch(values.hostId, values.executionId, values.hostId);
   (void)FileLockValidName(values.executionId);

   /* Written again by this writer, the record reads back alike. */
   std::string hostId = values.hostId;
   std::string executionId = values.executionId;
   std::string lockType = values.lockType;
   uint32_t number = values.lamportNumber;
   std::string location = values.locationChecksum != nullptr ? values.locationChecksum : "0";
   uint64_t pidNamespace =
      values.pidNamespace != nullptr ? strtoull(values.pidNamespace, nullptr, 10) : 0;
   char formatted[FILELOCK_DATA_SIZE];
   if (!FileLockFormatRecord(formatted, hostId.c_str(), executionId.c_str(), number,
                             lockType.c_str(), 1700000000, location.c_str(), pidNamespace)) {
      return 0; /* too long for a record of this writer */
   }
   static FileLockRecord again;
   FileLockMember back{};
   if (!FileLockParseRecord(formatted, sizeof formatted, &again, &back) ||
       !Same(back.hostId, hostId.c_str()) || !Same(back.lockType, lockType.c_str()) ||
       back.lamportNumber != number) {
      abort();
   }
   return 0;
}
