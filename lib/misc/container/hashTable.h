/*
 * HashTable: the general map of the libraries.
 *
 * A fixed number of buckets (a power of two, chosen by the user for the expected population),
 * each a singly linked chain with new entries at its head. Keys are strings compared byte by
 * byte, strings compared without regard to ASCII case, or pointer-sized integers (also used for
 * pointers as identities). The table never resizes and a lookup never allocates.
 *
 * An atomic table takes inserts, lookups, value replacements and value swaps from any number of
 * threads at once without a lock: bucket heads and value fields change by compare-and-swap.
 * Deleting, clearing, listing and freeing are not lock-free; the process-wide caches built on
 * atomic tables never delete and live until the process ends.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

/* Creation options: bits 0-2 the key type, then flags. */
#define HASH_STRING_KEY  0    /* strings, byte-wise */
#define HASH_ISTRING_KEY 1    /* strings, ASCII case ignored */
#define HASH_INT_KEY     2    /* pointer-sized integers */
#define HASH_KEY_TYPE_MASK 0x7
#define HASH_FLAG_ATOMIC  0x8  /* lock-free inserts, puts and swaps */
#define HASH_FLAG_COPYKEY 0x10 /* the table keeps and releases its own copies of string keys */

struct HashTable;

/* Called on a value when its entry is removed or the value is replaced. */
typedef void (*HashTableFreeEntryFn)(void *value);

extern "C" {
/* Stops the process when numBuckets is not a power of two. */
HashTable *HashTable_Alloc(uint32_t numBuckets, uint32_t options, HashTableFreeEntryFn freeFn);
/*
 * The table at *var, built and published with compare-and-swap on first use; a thread that
 * loses the race releases its own table and returns the winner's.
 */
HashTable *HashTable_AllocIfUnset(std::atomic<HashTable *> *var, uint32_t numBuckets,
                                  uint32_t options, HashTableFreeEntryFn freeFn);

/* True when inserted; false when the key was present (nothing changes). */
bool HashTable_Insert(HashTable *ht, const void *key, void *value);
/* True when present; the value through value when it is not NULL. */
bool HashTable_Lookup(const HashTable *ht, const void *key, void **value);
/* The value stored under key, or value after inserting it when the key was absent. */
void *HashTable_LookupOrAdd(HashTable *ht, const void *key, void *value);
/* Inserts or replaces; true when a value was replaced (the old one went to the free function). */
bool HashTable_Put(HashTable *ht, const void *key, void *value);
/* Replaces the value only when it is oldValue; true when it did. */
bool HashTable_SwapIfEqual(HashTable *ht, const void *key, void *oldValue, void *newValue);
/* Unlinks and releases the entry; false when absent. Not lock-free. */
bool HashTable_Delete(HashTable *ht, const void *key);
/* Removes every entry. Not lock-free. */
void HashTable_Clear(HashTable *ht);
/* Clears and releases the table; NULL does nothing. */
void HashTable_Free(HashTable *ht);
uint64_t HashTable_Count(const HashTable *ht);
/*
 * New arrays of all keys or values, in bucket order and each chain from its head; NULL and 0
 * for an empty table. The caller releases the array (Mem_Free), not its elements.
 */
void HashTable_ListKeys(const HashTable *ht, const void ***keys, size_t *count);
void HashTable_ListValues(const HashTable *ht, void ***values, size_t *count);
}
