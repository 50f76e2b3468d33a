/*
 * HashTable: fixed buckets of singly linked chains, optionally lock-free.
 *
 * Lock-free tables rest on two facts. An entry is fully built (key, value, next) before a
 * compare-and-swap with release order publishes it as a bucket head, so a reader that loads the
 * head with acquire order sees a complete chain. And the lock-free operations never unlink an
 * entry, so a chain a reader is walking never loses a link under it; only the value field of an
 * entry changes after publication, and it is an atomic of its own.
 *
 * Non-atomic tables use the same storage with plain loads and stores (relaxed atomics), so the
 * two kinds share every walk.
 */
#include "misc/container/hashTable.h"

#include <cstring>
#include <new>

#include "base/log.h"
#include "base/utilMem.h"

struct HashTableEntry {
   HashTableEntry *next;
   const void *key;
   std::atomic<void *> value;
};

struct HashTable {
   uint32_t numBuckets;
   uint32_t numBits;
   uint32_t foldSteps; /* fold steps that bring any 32-bit hash into range */
   uint32_t keyType;
   bool atomic;
   bool copyKey;
   HashTableFreeEntryFn freeEntryFn;
   std::atomic<HashTableEntry *> *buckets;
   std::atomic<uint64_t> numEntries;
};

namespace {

inline unsigned char
AsciiLower(unsigned char c)
{
   return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

inline uint32_t
RotateLeft5(uint32_t h)
{
   return (h << 5) | (h >> 27);
}

uint32_t
HashTableComputeHash(const HashTable *ht, const void *key)
{
   uint32_t h = 0;

   switch (ht->keyType) {
   case HASH_STRING_KEY:
      for (const unsigned char *p = static_cast<const unsigned char *>(key); *p != '\0'; p++) {
         h = RotateLeft5(h ^ *p);
      }
      break;
   case HASH_ISTRING_KEY:
      for (const unsigned char *p = static_cast<const unsigned char *>(key); *p != '\0'; p++) {
         h = RotateLeft5(h ^ AsciiLower(*p));
      }
      break;
   case HASH_INT_KEY: {
      uint64_t k = reinterpret_cast<uintptr_t>(key);
      h = static_cast<uint32_t>(((k >> 32) ^ k) * 48271u);
      break;
   }
   default:
      NOT_REACHED();
   }

   /*
    * Fold into the bucket range: while h > mask, h = (h >> bits) ^ (h & mask). A step on a value
    * already in range changes nothing, so a fixed number of steps, enough for any 32-bit value,
    * gives the same index without a data-dependent branch.
    */
   uint32_t mask = ht->numBuckets - 1;
   for (uint32_t i = 0; i < ht->foldSteps; i++) {
      h = (h >> ht->numBits) ^ (h & mask);
   }
   return h & mask;
}

bool
HashTableKeysEqual(const HashTable *ht, const void *a, const void *b)
{
   switch (ht->keyType) {
   case HASH_STRING_KEY:
      return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
   case HASH_ISTRING_KEY: {
      const unsigned char *p = static_cast<const unsigned char *>(a);
      const unsigned char *q = static_cast<const unsigned char *>(b);
      while (*p != '\0' && AsciiLower(*p) == AsciiLower(*q)) {
         p++;
         q++;
      }
      return AsciiLower(*p) == AsciiLower(*q);
   }
   case HASH_INT_KEY:
      return a == b;
   default:
      NOT_REACHED();
   }
}

inline std::memory_order
LoadOrder(const HashTable *ht)
{
   return ht->atomic ? std::memory_order_acquire : std::memory_order_relaxed;
}

HashTableEntry *
HashTableSearch(const HashTable *ht, HashTableEntry *head, const void *key)
{
   for (HashTableEntry *e = head; e != nullptr; e = e->next) {
      if (HashTableKeysEqual(ht, e->key, key)) {
         return e;
      }
   }
   return nullptr;
}

HashTableEntry *
HashTableLookupEntry(const HashTable *ht, const void *key)
{
   uint32_t index = HashTableComputeHash(ht, key);
   return HashTableSearch(ht, ht->buckets[index].load(LoadOrder(ht)), key);
}

bool
HashTableOwnsKey(const HashTable *ht)
{
   return ht->copyKey && ht->keyType != HASH_INT_KEY;
}

void
HashTableFreeEntry(const HashTable *ht, HashTableEntry *entry, bool freeValue)
{
   if (freeValue && ht->freeEntryFn != nullptr) {
      ht->freeEntryFn(entry->value.load(std::memory_order_relaxed));
   }
   if (HashTableOwnsKey(ht)) {
      Mem_Free(const_cast<void *>(entry->key));
   }
   entry->~HashTableEntry();
   Mem_Free(entry);
}

/*
 * The entry for key, adding one with value when the key is absent (*added tells which). In an
 * atomic table a failed compare-and-swap means another thread changed the chain: search what
 * it published, and either give way to its entry for the same key or try again on top of it.
 */
HashTableEntry *
HashTableFindOrAdd(HashTable *ht, const void *key, void *value, bool *added)
{
   uint32_t index = HashTableComputeHash(ht, key);
   std::atomic<HashTableEntry *> &bucket = ht->buckets[index];
   HashTableEntry *head = bucket.load(LoadOrder(ht));
   HashTableEntry *found = HashTableSearch(ht, head, key);

   *added = false;
   if (found != nullptr) {
      return found;
   }

   HashTableEntry *entry =
      new (Mem_MallocOrPanic(sizeof(HashTableEntry))) HashTableEntry{nullptr, nullptr, {value}};
   entry->key = HashTableOwnsKey(ht) ? Mem_StrdupOrPanic(static_cast<const char *>(key)) : key;

   if (!ht->atomic) {
      entry->next = head;
      bucket.store(entry, std::memory_order_relaxed);
      ht->numEntries.store(ht->numEntries.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
      *added = true;
      return entry;
   }

   for (;;) {
      entry->next = head;
      if (bucket.compare_exchange_weak(head, entry, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
         ht->numEntries.fetch_add(1, std::memory_order_relaxed);
         *added = true;
         return entry;
      }
      found = HashTableSearch(ht, head, key);
      if (found != nullptr) {
         HashTableFreeEntry(ht, entry, false);
         return found;
      }
   }
}

HashTable *
HashTableCreate(uint32_t numBuckets, uint32_t options, HashTableFreeEntryFn freeFn)
{
   if (numBuckets == 0 || (numBuckets & (numBuckets - 1)) != 0) {
      Panic("%s only takes powers of 2 \n", "HashTable_Alloc");
   }

   HashTable *ht = new (Mem_MallocOrPanic(sizeof(HashTable))) HashTable{};
   ht->numBuckets = numBuckets;
   ht->numBits = static_cast<uint32_t>(__builtin_ctz(numBuckets));
   /* Each step shortens a value of w > bits bits to max(w - bits, bits) bits. */
   ht->foldSteps = ht->numBits == 0 ? 0 : (32 - ht->numBits + ht->numBits - 1) / ht->numBits;
   ht->keyType = options & HASH_KEY_TYPE_MASK;
   ht->atomic = (options & HASH_FLAG_ATOMIC) != 0;
   ht->copyKey = (options & HASH_FLAG_COPYKEY) != 0;
   ht->freeEntryFn = freeFn;
   ht->buckets = static_cast<std::atomic<HashTableEntry *> *>(
      Mem_MallocOrPanic(numBuckets * sizeof(std::atomic<HashTableEntry *>)));
   for (uint32_t i = 0; i < numBuckets; i++) {
      new (&ht->buckets[i]) std::atomic<HashTableEntry *>(nullptr);
   }
   ht->numEntries.store(0, std::memory_order_relaxed);
   return ht;
}

/* Passes a replaced value to the free function; a value put over itself stays alive. */
void
HashTableReleaseReplaced(const HashTable *ht, void *oldValue, void *newValue)
{
   if (ht->freeEntryFn != nullptr && oldValue != newValue) {
      ht->freeEntryFn(oldValue);
   }
}

} // namespace

extern "C" HashTable *
HashTable_Alloc(uint32_t numBuckets, uint32_t options, HashTableFreeEntryFn freeFn)
{
   return HashTableCreate(numBuckets, options, freeFn);
}

extern "C" HashTable *
HashTable_AllocIfUnset(std::atomic<HashTable *> *var, uint32_t numBuckets, uint32_t options,
                       HashTableFreeEntryFn freeFn)
{
   HashTable *ht = var->load(std::memory_order_acquire);

   if (ht != nullptr) {
      return ht;
   }
   HashTable *mine = HashTableCreate(numBuckets, options, freeFn);
   if (var->compare_exchange_strong(ht, mine, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      return mine;
   }
   HashTable_Free(mine);
   return ht;
}

extern "C" bool
HashTable_Insert(HashTable *ht, const void *key, void *value)
{
   bool added;

   HashTableFindOrAdd(ht, key, value, &added);
   return added;
}

extern "C" bool
HashTable_Lookup(const HashTable *ht, const void *key, void **value)
{
   HashTableEntry *entry = HashTableLookupEntry(ht, key);

   if (entry == nullptr) {
      return false;
   }
   if (value != nullptr) {
      *value = entry->value.load(LoadOrder(ht));
   }
   return true;
}

extern "C" void *
HashTable_LookupOrAdd(HashTable *ht, const void *key, void *value)
{
   bool added;
   HashTableEntry *entry = HashTableFindOrAdd(ht, key, value, &added);

   return added ? value : entry->value.load(LoadOrder(ht));
}

extern "C" bool
HashTable_Put(HashTable *ht, const void *key, void *value)
{
   bool added;
   HashTableEntry *entry = HashTableFindOrAdd(ht, key, value, &added);

   if (added) {
      return false;
   }
   void *old;
   if (ht->atomic) {
      old = entry->value.exchange(value, std::memory_order_acq_rel);
   } else {
      old = entry->value.load(std::memory_order_relaxed);
      entry->value.store(value, std::memory_order_relaxed);
   }
   HashTableReleaseReplaced(ht, old, value);
   return true;
}

extern "C" bool
HashTable_SwapIfEqual(HashTable *ht, const void *key, void *oldValue, void *newValue)
{
   HashTableEntry *entry = HashTableLookupEntry(ht, key);

   if (entry == nullptr) {
      return false;
   }
   if (ht->atomic) {
      void *expected = oldValue;
      if (!entry->value.compare_exchange_strong(expected, newValue, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
         return false;
      }
   } else {
      if (entry->value.load(std::memory_order_relaxed) != oldValue) {
         return false;
      }
      entry->value.store(newValue, std::memory_order_relaxed);
   }
   HashTableReleaseReplaced(ht, oldValue, newValue);
   return true;
}

extern "C" bool
HashTable_Delete(HashTable *ht, const void *key)
{
   std::atomic<HashTableEntry *> &bucket = ht->buckets[HashTableComputeHash(ht, key)];
   HashTableEntry *prev = nullptr;

   for (HashTableEntry *e = bucket.load(LoadOrder(ht)); e != nullptr; prev = e, e = e->next) {
      if (HashTableKeysEqual(ht, e->key, key)) {
         if (prev == nullptr) {
            bucket.store(e->next, std::memory_order_release);
         } else {
            prev->next = e->next;
         }
         ht->numEntries.fetch_sub(1, std::memory_order_relaxed);
         HashTableFreeEntry(ht, e, true);
         return true;
      }
   }
   return false;
}

extern "C" void
HashTable_Clear(HashTable *ht)
{
   for (uint32_t i = 0; i < ht->numBuckets; i++) {
      HashTableEntry *e = ht->buckets[i].exchange(nullptr, std::memory_order_acq_rel);
      while (e != nullptr) {
         HashTableEntry *next = e->next;
         HashTableFreeEntry(ht, e, true);
         e = next;
      }
   }
   ht->numEntries.store(0, std::memory_order_relaxed);
}

extern "C" void
HashTable_Free(HashTable *ht)
{
   if (ht == nullptr) {
      return;
   }
   HashTable_Clear(ht);
   for (uint32_t i = 0; i < ht->numBuckets; i++) {
      ht->buckets[i].~atomic();
   }
   Mem_Free(ht->buckets);
   ht->~HashTable();
   Mem_Free(ht);
}

extern "C" uint64_t
HashTable_Count(const HashTable *ht)
{
   return ht->numEntries.load(std::memory_order_relaxed);
}

namespace {

/* Visits every entry in bucket order, each chain from its head; returns the number visited. */
template <typename Visit>
size_t
HashTableWalk(const HashTable *ht, size_t limit, Visit visit)
{
   size_t n = 0;

   for (uint32_t i = 0; i < ht->numBuckets; i++) {
      for (HashTableEntry *e = ht->buckets[i].load(LoadOrder(ht)); e != nullptr && n < limit;
           e = e->next) {
         visit(n++, e);
      }
   }
   return n;
}

} // namespace

extern "C" void
HashTable_ListKeys(const HashTable *ht, const void ***keys, size_t *count)
{
   size_t total = static_cast<size_t>(HashTable_Count(ht));

   *keys = nullptr;
   *count = 0;
   if (total == 0) {
      return;
   }
   const void **array = static_cast<const void **>(Mem_MallocOrPanic(total * sizeof *array));
   *count = HashTableWalk(ht, total, [&](size_t i, HashTableEntry *e) { array[i] = e->key; });
   *keys = array;
}

extern "C" void
HashTable_ListValues(const HashTable *ht, void ***values, size_t *count)
{
   size_t total = static_cast<size_t>(HashTable_Count(ht));

   *values = nullptr;
   *count = 0;
   if (total == 0) {
      return;
   }
   void **array = static_cast<void **>(Mem_MallocOrPanic(total * sizeof *array));
   *count = HashTableWalk(ht, total, [&](size_t i, HashTableEntry *e) {
      array[i] = e->value.load(LoadOrder(ht));
   });
   *values = array;
}
