/*
 * The texts of the lock files: the names that may stand in a lock directory, the member
 * record and how it is read back, the host ids and execution ids that the record carries.
 *
 * Everything here is pure, so that records written by other hosts, older writers or crashed
 * processes can be checked without any file.
 *
 * Readers are lenient where the record may come from another version (unknown name=value
 * tokens are skipped, the older six-token form is rewritten) and strict where a wrong value
 * would put a contender out of line (the number, the type, the location).
 */
#include "file/fileLockInt.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/utilMem.h"
#include "misc/codec/base64.h"

namespace {

/* A base name that long leaves the record well inside its 512 bytes. */
constexpr size_t kMaxExecutableNameBytes = 200;
constexpr char kUuidPrefix[] = "uuid=";
constexpr size_t kUuidPrefixLength = sizeof kUuidPrefix - 1;

bool IsSpace(char c) {
   return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsDigit(char c) {
   return c >= '0' && c <= '9';
}

bool HasUuidPrefix(const char *hostId) {
   return strncmp(hostId, kUuidPrefix, kUuidPrefixLength) == 0;
}

/* Splits record->text in place; stops after one token more than a record may have. */
void Tokenize(FileLockRecord *record) {
   record->argc = 0;
   char *p = record->text;
   while (record->argc <= FILELOCK_MAX_TOKENS) {
      while (IsSpace(*p)) {
         p++;
      }
      if (*p == '\0') {
         break;
      }
      record->argv[record->argc++] = p;
      while (*p != '\0' && !IsSpace(*p)) {
         p++;
      }
      if (*p == '\0') {
         break;
      }
      *p++ = '\0';
   }
}

/*
 * The older form "<host> <pid> <number> <type> <time> <location>" carried the process id
 * alone; it becomes the current form with "<pid>-<time>" as the execution id.
 */
void RewriteOlderForm(FileLockRecord *record) {
   char rewritten[sizeof record->text];
   char **t = record->argv;
   snprintf(rewritten, sizeof rewritten, "%s %s-%s %s %s %s %s", t[0], t[1], t[4], t[2], t[3],
            t[4], t[5]);
   memcpy(record->text, rewritten, sizeof record->text);
   Tokenize(record);
}

bool IsAllDigits(const char *text) {
   if (*text == '\0') {
      return false;
   }
   for (; *text != '\0'; text++) {
      if (!IsDigit(*text)) {
         return false;
      }
   }
   return true;
}

} // namespace

extern "C" {

uint32_t FileLockLocationChecksum(const char *path) {
   uint32_t hash = 5381;
   for (const char *p = path; *p != '\0'; p++) {
      char c = *p;
      if (c >= 'A' && c <= 'Z') {
         c = static_cast<char>(c - 'A' + 'a');
      }
      /* Bytes from 0x80 up count as negative values: the hash of every writer must agree. */
      hash = hash * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
   }
   return hash;
}

bool FileLockValidName(const char *name) {
   size_t length = strlen(name);
   if (length < 6 + 4 || (name[0] != 'M' && name[0] != 'D' && name[0] != 'E')) {
      return false;
   }
   for (size_t i = 1; i <= 5; i++) {
      if (!IsDigit(name[i])) {
         return false;
      }
   }
   return strcmp(name + length - 4, ".lck") == 0;
}

bool FileLockFormatRecord(char buffer[FILELOCK_DATA_SIZE], const char *hostId,
                          const char *executionId, uint32_t lamportNumber, const char *lockType,
                          uint64_t creationTime, const char *locationChecksum,
                          uint64_t pidNamespace) {
   memset(buffer, 0, FILELOCK_DATA_SIZE);
   int length = snprintf(buffer, FILELOCK_DATA_SIZE,
                         "%s %s %u %s %" PRIu64 " lc=%s pidns=%" PRIu64, hostId, executionId,
                         lamportNumber, lockType, creationTime, locationChecksum, pidNamespace);
   if (length < 0 || static_cast<size_t>(length) >= FILELOCK_DATA_SIZE) {
      memset(buffer, 0, FILELOCK_DATA_SIZE);
      return false;
   }
   return true;
}

bool FileLockParseRecord(const char *data, size_t length, FileLockRecord *record,
                         FileLockMember *values) {
   const char *end = static_cast<const char *>(memchr(data, '\0', length));
   size_t textLength = end != nullptr ? static_cast<size_t>(end - data) : length;
   if (textLength > FILELOCK_DATA_SIZE) {
      textLength = FILELOCK_DATA_SIZE;
   }
   memset(record->text, 0, sizeof record->text);
   memcpy(record->text, data, textLength);
   Tokenize(record);

   if (record->argc < 5 || record->argc > FILELOCK_MAX_TOKENS) {
      return false;
   }
   if (record->argc == 6 && strpbrk(record->argv[1], "-()") == nullptr) {
      RewriteOlderForm(record);
   }

   const char *location = nullptr;
   const char *pidNamespace = nullptr;
   for (uint32_t i = 5; i < record->argc; i++) {
      const char *token = record->argv[i];
      const char *equals = strchr(token, '=');
      if (equals == nullptr || equals == token || equals[1] == '\0') {
         return false;
      }
      size_t nameLength = static_cast<size_t>(equals - token);
      const char *value = equals + 1;
      if (nameLength == 2 && strncmp(token, "lc", 2) == 0) {
         unsigned checksum;
         if (sscanf(value, "%u", &checksum) != 1) {
            return false;
         }
         location = value;
      } else if (nameLength == 5 && strncmp(token, "pidns", 5) == 0) {
         if (!IsAllDigits(value)) {
            return false;
         }
         pidNamespace = value;
      }
      /* Other names come from other writers and say nothing to this one. */
   }

   unsigned number;
   if (sscanf(record->argv[2], "%u", &number) != 1) {
      return false;
   }
   if (strcmp(record->argv[3], "S") != 0 && strcmp(record->argv[3], "X") != 0) {
      return false;
   }
   values->hostId = record->argv[0];
   values->executionId = record->argv[1];
   values->lamportNumber = number;
   values->lockType = record->argv[3];
   values->locationChecksum = location;
   values->pidNamespace = pidNamespace;
   return true;
}

char *FileLockEncodeMachineId(uint32_t hostNameHash, uint64_t hardwareId) {
   uint8_t raw[12];
   for (int i = 0; i < 4; i++) {
      raw[i] = static_cast<uint8_t>(hostNameHash >> (8 * i));
   }
   for (int i = 0; i < 8; i++) {
      raw[4 + i] = static_cast<uint8_t>(hardwareId >> (8 * i));
   }
   char encoded[17];
   VERIFY(Base64_Encode(raw, sizeof raw, encoded, sizeof encoded, nullptr));
   /* "/" would be a path separator wherever the id is used in a name. */
   for (char *p = encoded; *p != '\0'; p++) {
      if (*p == '/') {
         *p = '-';
      }
   }
   return Mem_StrdupOrPanic(encoded);
}

char *FileLockComputeHostId(const char *hostUuid, uint32_t hostNameHash, uint64_t hardwareId) {
   bool blank = true;
   for (const char *p = hostUuid != nullptr ? hostUuid : ""; *p != '\0'; p++) {
      if (!IsSpace(*p)) {
         blank = false;
         break;
      }
   }
   /*
    * Every host without a UUID would answer the same "uuid=" and so take every other such
    * host's members for its own, removing the live ones of processes it cannot see.
    */
   if (blank) {
      return FileLockEncodeMachineId(hostNameHash, hardwareId);
   }
   std::string id = kUuidPrefix;
   for (const char *p = hostUuid; *p != '\0'; p++) {
      id += IsSpace(*p) ? '-' : *p;
   }
   return Mem_StrdupOrPanic(id.c_str());
}

bool FileLockHostIdsMatch(const char *a, const char *b, const char *machineId) {
   bool aUuid = HasUuidPrefix(a);
   bool bUuid = HasUuidPrefix(b);
   if (aUuid && bUuid) {
      /* An empty UUID names no host, not even another host without one. */
      return a[kUuidPrefixLength] != '\0' &&
             strcmp(a + kUuidPrefixLength, b + kUuidPrefixLength) == 0;
   }
   if (!aUuid && !bUuid) {
      return strcmp(a, b) == 0;
   }
   if (aUuid) {
      /* A writer on this host that identified itself by machine id. */
      return machineId != nullptr && strcmp(b, machineId) == 0;
   }
   return false;
}

char *FileLockComposeExecutionId(int pid, uint64_t creationTime, const char *exePath) {
   const char *base = nullptr;
   if (exePath != nullptr) {
      const char *slash = strrchr(exePath, '/');
      base = slash != nullptr ? slash + 1 : exePath;
   }
   char prefix[48];
   snprintf(prefix, sizeof prefix, "%d-%" PRIu64, pid, creationTime);
   if (base == nullptr || *base == '\0') {
      return Mem_StrdupOrPanic(prefix);
   }

   size_t baseLength = strlen(base);
   if (baseLength > kMaxExecutableNameBytes) {
      baseLength = kMaxExecutableNameBytes;
      /* Cut before a whole UTF-8 character, never inside one. */
      while (baseLength > 0 && (static_cast<unsigned char>(base[baseLength]) & 0xC0) == 0x80) {
         baseLength--;
      }
   }
   std::string id = prefix;
   id += '(';
   for (size_t i = 0; i < baseLength; i++) {
      /* The record is split at white space: the name must stay one token. */
      id += IsSpace(base[i]) ? '_' : base[i];
   }
   id += ')';
   return Mem_StrdupOrPanic(id.c_str());
}

}
