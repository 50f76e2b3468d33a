/*
 * SSL IDs and the in-memory thumbprint store.
 *
 * The store is a circular doubly linked list whose head is the oldest insertion; new mappings go
 * in just before the head. A renewed mapping keeps its place, so the list is ordered by first
 * insertion, not by last renewal: the expiry sweep of an add walks from the head and stops at the
 * first mapping that is still young, and an expired mapping behind a young one waits until the
 * sweep reaches it. The list holds texts, not SSL IDs, so that lookups hand out fresh objects the
 * caller owns.
 *
 * The store lives until the process ends. Every walk and change happens under "sslStateLock";
 * the text copy of an add is made before the lock is taken.
 */
#include "ssl/sslIdDb.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/hostinfoClock.h"
#include "base/log.h"
#include "base/utilMem.h"
#include "ssl/sslStateLock.h"

namespace {

struct MemoryDbEntry {
   MemoryDbEntry *prev;
   MemoryDbEntry *next;
   uint32_t digestType;
   char *thumbprint;
   char *hostName;
   int32_t refCount;
   uint64_t timestamp;
};

/* The oldest insertion; NULL while the store is empty. Guarded by sslStateLock. */
MemoryDbEntry *memoryDbHead = nullptr;

const char *
SkipSpace(const char *p)
{
   while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) {
      p++;
   }
   return p;
}

MemoryDbEntry *
MemoryDbFind(const char *hostName, uint32_t digestType)
{
   MemoryDbEntry *entry = memoryDbHead;

   if (entry == nullptr) {
      return nullptr;
   }
   do {
      if (entry->digestType == digestType && strcasecmp(entry->hostName, hostName) == 0) {
         return entry;
      }
      entry = entry->next;
   } while (entry != memoryDbHead);
   return nullptr;
}

void
MemoryDbAppend(MemoryDbEntry *entry)
{
   if (memoryDbHead == nullptr) {
      entry->prev = entry;
      entry->next = entry;
      memoryDbHead = entry;
      return;
   }
   MemoryDbEntry *tail = memoryDbHead->prev;

   entry->prev = tail;
   entry->next = memoryDbHead;
   tail->next = entry;
   memoryDbHead->prev = entry;
}

void
MemoryDbUnlink(MemoryDbEntry *entry)
{
   if (entry->next == entry) {
      memoryDbHead = nullptr;
   } else {
      entry->prev->next = entry->next;
      entry->next->prev = entry->prev;
      if (memoryDbHead == entry) {
         memoryDbHead = entry->next;
      }
   }
   entry->prev = entry->next = nullptr;
}

void
MemoryDbEntryFree(MemoryDbEntry *entry)
{
   Mem_Free(entry->hostName);
   Mem_Free(entry->thumbprint);
   Mem_Free(entry);
}

/*
 * Drops expired mappings from the old end. A mapping stamped at or after now (a clock that was
 * read on another thread a moment later) is young, which also keeps the unsigned difference
 * from wrapping.
 */
void
MemoryDbMappingsExpire(uint64_t now)
{
   while (memoryDbHead != nullptr && memoryDbHead->timestamp < now &&
          now - memoryDbHead->timestamp > SSLIDDB_MAPPING_LIFETIME_US) {
      MemoryDbEntry *entry = memoryDbHead;

      Log("%s: Expiring SSL ID mapping, hostname %s SSL ID %s\n", "MemoryDbMappingsExpire",
          entry->hostName, entry->thumbprint);
      MemoryDbUnlink(entry);
      MemoryDbEntryFree(entry);
   }
}

bool
MemoryDbAdd(const SSLIdDb *db, const char *hostName, const SSLId *id)
{
   (void)db;
   size_t textSize = SSLIdTextLength(id);
   char *text = static_cast<char *>(Mem_MallocOrPanic(textSize));
   uint32_t digestType = SSLId_GetDigestType(id);
   MXUserRecLock *lock = SSL_GetStateLock();

   SSLIdCopyText(id, text, textSize);

   MXUser_AcquireRecLock(lock);
   uint64_t now = HostinfoGetInterruptTime();

   MemoryDbMappingsExpire(now);

   MemoryDbEntry *entry = MemoryDbFind(hostName, digestType);
   if (entry != nullptr) {
      Mem_Free(entry->thumbprint);
      entry->thumbprint = text;
      entry->refCount++;
      entry->timestamp = now;
   } else {
      entry = static_cast<MemoryDbEntry *>(Mem_CallocOrPanic(1, sizeof *entry));
      entry->digestType = digestType;
      entry->thumbprint = text;
      entry->hostName = Mem_StrdupOrPanic(hostName);
      entry->refCount = 1;
      entry->timestamp = now;
      MemoryDbAppend(entry);
   }
   MXUser_ReleaseRecLock(lock);
   return true;
}

SSLId *
MemoryDbLookup(const SSLIdDb *db, const char *hostName, uint32_t digestType)
{
   (void)db;
   MXUserRecLock *lock = SSL_GetStateLock();
   SSLId *id = nullptr;

   MXUser_AcquireRecLock(lock);
   MemoryDbEntry *entry = MemoryDbFind(hostName, digestType);
   if (entry != nullptr) {
      id = SSLId_FromString(entry->digestType, entry->thumbprint);
   }
   MXUser_ReleaseRecLock(lock);
   return id;
}

void
MemoryDbRemove(const SSLIdDb *db, const char *hostName, uint32_t digestType)
{
   (void)db;
   MXUserRecLock *lock = SSL_GetStateLock();

   MXUser_AcquireRecLock(lock);
   MemoryDbEntry *entry = MemoryDbFind(hostName, digestType);
   if (entry != nullptr && --entry->refCount <= 0) {
      MemoryDbUnlink(entry);
      MemoryDbEntryFree(entry);
   }
   MXUser_ReleaseRecLock(lock);
}

const SSLIdDb memoryDb = {
   .add = MemoryDbAdd,
   .lookup = MemoryDbLookup,
   .remove = MemoryDbRemove,
};

} // namespace

/* SSL IDs. */

extern "C" SSLId *
SSLId_FromString(uint32_t digestType, const char *text)
{
   /* Every byte but the last takes at least a digit and a colon. */
   size_t capacity = (strlen(text) + 1) / 2;
   uint8_t *bytes = static_cast<uint8_t *>(Mem_MallocOrPanic(capacity == 0 ? 1 : capacity));
   size_t count = 0;
   const char *p = text;

   while (count < capacity) {
      char *end;

      errno = 0;
      long value = strtol(p, &end, 16);
      if (end == p) {
         p = SkipSpace(p);
         if (*p == '\0') {
            break;
         }
         goto invalid;
      }
      if (errno == ERANGE || static_cast<unsigned long>(value) > 255) {
         goto invalid;
      }
      bytes[count++] = static_cast<uint8_t>(value);
      p = SkipSpace(end);
      if (*p == '\0') {
         break;
      }
      if (*p != ':') {
         goto invalid;
      }
      p++;
   }
   VERIFY(*p == '\0');

   if (count == 0) {
      goto invalid;
   }
   {
      SSLId *id = static_cast<SSLId *>(Mem_CallocOrPanic(1, sizeof *id));

      id->bytes = bytes;
      id->length = count;
      id->digestType = digestType;
      return id;
   }

invalid:
   Mem_Free(bytes);
   return nullptr;
}

extern "C" size_t
SSLIdFormatHexGroups(const uint8_t *bytes, size_t length, char *buffer, size_t size)
{
   static const char hexDigits[] = "0123456789abcdef";

   if (length == 0) {
      if (size > 0) {
         buffer[0] = '\0';
      }
      return 0;
   }
   VERIFY(size / 3 >= length);

   char *out = buffer;
   for (size_t i = 0; i < length; i++) {
      *out++ = hexDigits[bytes[i] >> 4];
      *out++ = hexDigits[bytes[i] & 0xf];
      *out++ = ':';
   }
   out[-1] = '\0';
   return 3 * length - 1;
}

extern "C" const char *
SSLId_ToString(SSLId *id)
{
   if (id->text == nullptr) {
      size_t size = 3 * id->length;
      char *text = static_cast<char *>(Mem_MallocOrPanic(size));

      SSLIdFormatHexGroups(id->bytes, id->length, text, size);
      id->text = text;
      id->textSize = size;
   }
   return id->text;
}

extern "C" bool
SSLId_Equal(const SSLId *a, const SSLId *b)
{
   return a->digestType == b->digestType && a->length == b->length &&
          memcmp(a->bytes, b->bytes, a->length) == 0;
}

extern "C" uint32_t
SSLId_GetDigestType(const SSLId *id)
{
   return id->digestType;
}

extern "C" void
SSLId_Free(SSLId *id)
{
   VERIFY(id != nullptr);
   Mem_Free(id->bytes);
   Mem_Free(id->text);
   Mem_Free(id);
}

extern "C" size_t
SSLIdTextLength(const SSLId *id)
{
   return id->text != nullptr ? id->textSize : 3 * id->length;
}

extern "C" size_t
SSLIdCopyText(const SSLId *id, char *buffer, size_t size)
{
   if (id->text != nullptr) {
      VERIFY(size >= id->textSize);
      memcpy(buffer, id->text, id->textSize);
      return id->textSize - 1;
   }
   return SSLIdFormatHexGroups(id->bytes, id->length, buffer, size);
}

/* The store. */

extern "C" const SSLIdDb *
SSLIdDb_GetMemoryDb(void)
{
   return &memoryDb;
}

extern "C" char *
SSLIdDb_HostKey(const char *hostName)
{
   if (hostName[0] != '[') {
      return Mem_StrdupOrPanic(hostName);
   }
   char *key = Mem_StrdupOrPanic(hostName + 1);
   char *close = strrchr(key, ']');
   if (close != nullptr) {
      *close = '\0';
   }
   return key;
}

extern "C" bool
SSLIdDb_Add(const SSLIdDb *db, const char *hostName, const SSLId *id)
{
   char *key = SSLIdDb_HostKey(hostName);
   bool added = db->add(db, key, id);
   Mem_Free(key);
   return added;
}

extern "C" SSLId *
SSLIdDb_Lookup(const SSLIdDb *db, const char *hostName, uint32_t digestType)
{
   char *key = SSLIdDb_HostKey(hostName);
   SSLId *id = db->lookup(db, key, digestType);
   Mem_Free(key);
   return id;
}

extern "C" void
SSLIdDb_Remove(const SSLIdDb *db, const char *hostName, uint32_t digestType)
{
   char *key = SSLIdDb_HostKey(hostName);
   db->remove(db, key, digestType);
   Mem_Free(key);
}

extern "C" void
SSLIdDb_Release(const SSLIdDb *db)
{
   (void)db;
}
