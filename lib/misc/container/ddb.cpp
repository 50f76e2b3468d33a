/*
 * DDB key/value list.
 *
 * A singly linked list in ascending key order. The lists are small (a descriptor's handful of
 * "ddb." keys), so a linear walk with the early stop that the order gives is all the index
 * they need, and keeping the order on insertion means every reader lists the keys alike.
 */
#include "misc/container/ddb.h"

#include <cstdarg>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "string/str.h"

namespace {

/* Plain byte order: strcmp compares as unsigned char. */
int
DDBCompareKeys(const char *a, const char *b)
{
   return strcmp(a, b);
}

/*
 * Finds key. Returns the pair or NULL; *link is left on the pointer that holds (or would hold)
 * the pair, so the caller can insert or unlink there.
 */
DDBPair *
DDBSearch(DDB *ddb, const char *key, DDBPair ***link)
{
   DDBPair **at = &ddb->first;
   for (; *at != nullptr; at = &(*at)->next) {
      int order = DDBCompareKeys((*at)->key, key);
      if (order == 0) {
         *link = at;
         return *at;
      }
      if (order > 0) {
         break;
      }
   }
   *link = at;
   return nullptr;
}

const DDBPair *
DDBFind(const DDB *ddb, const char *key)
{
   if (ddb == nullptr) {
      return nullptr;
   }
   for (const DDBPair *pair = ddb->first; pair != nullptr; pair = pair->next) {
      int order = DDBCompareKeys(pair->key, key);
      if (order == 0) {
         return pair;
      }
      if (order > 0) {
         break;
      }
   }
   return nullptr;
}

bool
DDBIsSpace(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/*
 * Reads a decimal number the way the scan conversions do: leading white space, an optional
 * sign, at least one digit; what follows is ignored. *magnitude gets the digits' value; false
 * when there is no digit or the value passes limit.
 */
bool
DDBScanDecimal(const char *text, uint64_t limit, bool *negative, uint64_t *magnitude)
{
   const char *p = text;
   while (DDBIsSpace(*p)) {
      p++;
   }
   *negative = false;
   if (*p == '+' || *p == '-') {
      *negative = *p == '-';
      p++;
   }
   if (*p < '0' || *p > '9') {
      return false;
   }
   uint64_t value = 0;
   for (; *p >= '0' && *p <= '9'; p++) {
      unsigned digit = static_cast<unsigned>(*p - '0');
      if (value > (limit - digit) / 10) {
         return false;
      }
      value = value * 10 + digit;
   }
   *magnitude = value;
   return true;
}

} // namespace

extern "C" {

DDB *
DDB_Create(void)
{
   return static_cast<DDB *>(Mem_CallocOrPanic(1, sizeof(DDB)));
}

void
DDB_Destroy(DDB *ddb)
{
   if (ddb == nullptr) {
      return;
   }
   DDBPair *pair = ddb->first;
   while (pair != nullptr) {
      DDBPair *next = pair->next;
      Mem_Free(pair->key);
      Mem_Free(pair->value);
      Mem_Free(pair);
      pair = next;
   }
   Mem_Free(ddb);
}

void
DDB_Set(DDB *ddb, const char *key, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char *value = Str_VAllocPrintf(nullptr, fmt, args);
   va_end(args);
   if (value == nullptr) {
      /* Nothing sound to store: the list stays as it was. */
      return;
   }

   DDBPair **link = nullptr;
   DDBPair *pair = DDBSearch(ddb, key, &link);
   if (pair != nullptr) {
      if (strcmp(pair->value, value) != 0) {
         Log("DDB: \"%s\" = \"%s\" (was \"%s\")\n", key, value, pair->value);
         Mem_Free(pair->value);
         pair->value = value;
      } else {
         Mem_Free(value);
      }
      return;
   }

   uint32_t count = ddb->count + 1;
   VERIFY(count != 0);
   DDBPair *added = static_cast<DDBPair *>(Mem_MallocOrPanic(sizeof(DDBPair)));
   added->key = Mem_StrdupOrPanic(key);
   added->value = value;
   added->next = *link;
   *link = added;
   ddb->count = count;
}

void
DDB_Unset(DDB *ddb, const char *key)
{
   DDBPair **link = nullptr;
   DDBPair *pair = DDBSearch(ddb, key, &link);
   if (pair == nullptr) {
      return;
   }
   *link = pair->next;
   Mem_Free(pair->key);
   Mem_Free(pair->value);
   Mem_Free(pair);
   ddb->count--;
}

char *
DDB_Get(const DDB *ddb, const char *key)
{
   const DDBPair *pair = DDBFind(ddb, key);
   return pair != nullptr ? Mem_StrdupOrPanic(pair->value) : nullptr;
}

bool
DDB_GetInt(const DDB *ddb, const char *key, int32_t *out)
{
   const DDBPair *pair = DDBFind(ddb, key);
   bool negative = false;
   uint64_t magnitude = 0;
   /* The negative side reaches one further than the positive one. */
   if (pair == nullptr ||
       !DDBScanDecimal(pair->value, static_cast<uint64_t>(INT32_MAX) + 1, &negative,
                       &magnitude) ||
       (!negative && magnitude > static_cast<uint64_t>(INT32_MAX))) {
      return false;
   }
   *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                   : static_cast<int32_t>(magnitude);
   return true;
}

bool
DDB_GetUint64(const DDB *ddb, const char *key, uint64_t *out)
{
   const DDBPair *pair = DDBFind(ddb, key);
   bool negative = false;
   uint64_t magnitude = 0;
   /* A sizes or counts reading of "-1" would be a huge number: refused rather than wrapped. */
   if (pair == nullptr || !DDBScanDecimal(pair->value, UINT64_MAX, &negative, &magnitude) ||
       (negative && magnitude != 0)) {
      return false;
   }
   *out = magnitude;
   return true;
}

char **
DDB_ListKeys(const DDB *ddb)
{
   if (ddb == nullptr) {
      return nullptr;
   }
   uint32_t entries = ddb->count + 1;
   VERIFY(entries != 0);
   char **keys = static_cast<char **>(Mem_MallocOrPanic(entries * sizeof(char *)));
   uint32_t i = 0;
   for (const DDBPair *pair = ddb->first; pair != nullptr; pair = pair->next) {
      keys[i++] = Mem_StrdupOrPanic(pair->key);
   }
   keys[i] = nullptr;
   return keys;
}

bool
DDB_Equal(const DDB *a, const DDB *b)
{
   if (a == nullptr || b == nullptr || a->count != b->count) {
      return false;
   }
   const DDBPair *pa = a->first;
   const DDBPair *pb = b->first;
   for (; pa != nullptr && pb != nullptr; pa = pa->next, pb = pb->next) {
      if (strcmp(pa->key, pb->key) != 0 || strcmp(pa->value, pb->value) != 0) {
         return false;
      }
   }
   return pa == nullptr && pb == nullptr;
}

void
DDB_Dump(const DDB *ddb)
{
   if (ddb == nullptr) {
      return;
   }
   for (const DDBPair *pair = ddb->first; pair != nullptr; pair = pair->next) {
      Log("DDB: %20s = '%s'\n", pair->key, pair->value);
   }
}

} // extern "C"
