/*
 * The environment cache behind Util_GetEnv.
 *
 * An atomic hash table maps each name ever asked for to a pair of owned texts, the current
 * value and the previous one; entries are never removed. Lock-free updates:
 * - an unchanged value: the new read is released and the cached text returned;
 * - a changed value: the current text is replaced by compare-and-swap (a thread that loses
 *   starts again from the look-up), then the old current text becomes the previous one and
 *   what was previous before is released. That is why a pointer survives one change and is
 *   released by the second;
 * - a new name: a pair is inserted; a thread that loses the insert releases its pair (but not
 *   its value, which it carries into the retry).
 */
#include "misc/text/envCache.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/utilMem.h"
#include "misc/container/hashTable.h"
#include "unicode/unicodeBase.h"

namespace {

struct EnvCacheValue {
   std::atomic<char *> current;
   std::atomic<char *> previous;
};

std::atomic<HashTable *> gEnvCache{nullptr};

/* Entries live as long as the process: a release means a broken invariant. */
void
EnvCacheFreeValue(void *)
{
   NOT_REACHED();
}

HashTable *
EnvCache()
{
   return HashTable_AllocIfUnset(&gEnvCache, 128, HASH_STRING_KEY | HASH_FLAG_ATOMIC |
                                 HASH_FLAG_COPYKEY, EnvCacheFreeValue);
}

/*
 * A new UTF-8 copy of the variable's value, or NULL. The Linux environment is already bytes in
 * the current code set (UTF-8); a value that is not valid UTF-8 counts as unreadable.
 */
char *
ReadEnvironment(const char *name)
{
   const char *value = getenv(name);
   return value != nullptr && Utf8_IsValidString(value) ? Mem_StrdupOrPanic(value) : nullptr;
}

} // namespace

extern "C" const char *
Util_GetEnv(const char *name)
{
   char *value = ReadEnvironment(name);
   if (value == nullptr) {
      return nullptr;
   }

   HashTable *cache = EnvCache();
   for (;;) {
      void *found = nullptr;
      if (HashTable_Lookup(cache, name, &found)) {
         EnvCacheValue *pair = static_cast<EnvCacheValue *>(found);
         char *current = pair->current.load(std::memory_order_acquire);
         if (strcmp(current, value) == 0) {
            Mem_Free(value);
            return current;
         }
         if (!pair->current.compare_exchange_strong(current, value,
                                                    std::memory_order_acq_rel)) {
            continue;
         }
         Mem_Free(pair->previous.exchange(current, std::memory_order_acq_rel));
         return value;
      }

      EnvCacheValue *pair = new (Mem_MallocOrPanic(sizeof(EnvCacheValue))) EnvCacheValue;
      pair->current.store(value, std::memory_order_relaxed);
      pair->previous.store(nullptr, std::memory_order_relaxed);
      if (HashTable_Insert(cache, name, pair)) {
         return value;
      }
      Mem_Free(pair); /* the atomics need no destruction */
   }
}
