/*
 * Pins down the single-threaded contract of the hash table: how each key type compares, who owns
 * keys and values, what each operation returns and when the free function runs. Small integers
 * cast to pointers serve as values, and a recording free function stores them in a shared vector,
 * so a test can tell exactly which values were released. Bucket counts are chosen to force long
 * chains or wide spreading. The death tests at the end cover a bad bucket count and an unknown key
 * type.
 */
#include "misc/container/hashTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/utilMem.h"

namespace {

// An integer key is carried in the pointer itself and is never dereferenced.
const void *
IntKey(uintptr_t k)
{
   return reinterpret_cast<const void *>(k);
}

void *
IntValue(uintptr_t v)
{
   return reinterpret_cast<void *>(v);
}

/* Counts the values handed to the free function. */
std::vector<void *> freed;

// The callback receives only the value and no context, so the record has to live at file scope. It
// frees nothing, because the values are not real memory.
void
RecordFree(void *value)
{
   freed.push_back(value);
}

// A table stored in ht is freed by TearDown, and a test that leaves it null relies on freeing null
// being harmless. Tests that loop over several tables use a local and free it themselves.
class HashTableTest : public ::testing::Test {
protected:
   void SetUp() override { freed.clear(); }
   void TearDown() override { HashTable_Free(ht); }
   HashTable *ht = nullptr;
};

TEST_F(HashTableTest, StringKeysAreCaseSensitiveOrNotByKeyType)
{
   struct {
      uint32_t options;
      uint64_t countAfterBoth;
   } cases[] = {{HASH_STRING_KEY, 2}, {HASH_ISTRING_KEY, 1}, {HASH_ISTRING_KEY | HASH_FLAG_COPYKEY, 1},
                {HASH_STRING_KEY | HASH_FLAG_COPYKEY | HASH_FLAG_ATOMIC, 2},
                {HASH_ISTRING_KEY | HASH_FLAG_COPYKEY | HASH_FLAG_ATOMIC, 1}};

   for (const auto &c : cases) {
      HashTable *t = HashTable_Alloc(512, c.options, nullptr);
      EXPECT_TRUE(HashTable_Insert(t, "Path", IntValue(1)));
      // Insert returns true only for a new key. Where case is ignored, "PATH" is already present
      // as "Path", so the insert is refused and value 1 stays.
      EXPECT_EQ(HashTable_Insert(t, "PATH", IntValue(2)), c.countAfterBoth == 2);
      EXPECT_EQ(HashTable_Count(t), c.countAfterBoth) << "options " << c.options;

      void *v = nullptr;
      ASSERT_TRUE(HashTable_Lookup(t, "PATH", &v));
      EXPECT_EQ(v, IntValue(c.countAfterBoth == 2 ? 2 : 1));
      EXPECT_EQ(HashTable_Lookup(t, "path", nullptr), c.countAfterBoth == 1);
      EXPECT_FALSE(HashTable_Lookup(t, "Pat", nullptr));
      HashTable_Free(t);
   }
}

TEST_F(HashTableTest, CopiedKeysOutliveTheCallersBuffer)
{
   ht = HashTable_Alloc(16, HASH_STRING_KEY | HASH_FLAG_COPYKEY, nullptr);
   char key[] = "volatile";
   HashTable_Insert(ht, key, IntValue(7));
   // Both words have eight letters, so the new text fits the array. A table that had kept the
   // pointer would now hold "changed!" as its key.
   strcpy(key, "changed!");

   void *v = nullptr;
   EXPECT_TRUE(HashTable_Lookup(ht, "volatile", &v));
   EXPECT_EQ(v, IntValue(7));
   EXPECT_FALSE(HashTable_Lookup(ht, key, nullptr));
}

TEST_F(HashTableTest, UncopiedKeysAreTheCallersPointers)
{
   ht = HashTable_Alloc(16, HASH_STRING_KEY, nullptr);
   static const char key[] = "static";
   HashTable_Insert(ht, key, IntValue(1));

   const void **keys;
   size_t count;
   HashTable_ListKeys(ht, &keys, &count);
   ASSERT_EQ(count, 1u);
   // Compares addresses, not text: without the copy flag the table hands back the caller's own
   // pointer. Only the array is then freed, not the key.
   EXPECT_EQ(keys[0], key);
   Mem_Free(keys);
}

TEST_F(HashTableTest, InsertKeepsPutReplacesAndFreesOldValueOnce)
{
   ht = HashTable_Alloc(128, HASH_INT_KEY, RecordFree);

   EXPECT_FALSE(HashTable_Put(ht, IntKey(5), IntValue(50))); /* new key */
   // Insert leaves an existing entry alone and does not take the offered value, so 51 is neither
   // stored nor freed.
   EXPECT_FALSE(HashTable_Insert(ht, IntKey(5), IntValue(51)));
   void *v = nullptr;
   HashTable_Lookup(ht, IntKey(5), &v);
   EXPECT_EQ(v, IntValue(50));
   EXPECT_TRUE(freed.empty());

   // Put returns true when it replaced something, and the value it pushed out goes to the free
   // function.
   EXPECT_TRUE(HashTable_Put(ht, IntKey(5), IntValue(52)));
   EXPECT_EQ(freed, std::vector<void *>{IntValue(50)});
   HashTable_Lookup(ht, IntKey(5), &v);
   EXPECT_EQ(v, IntValue(52));
   EXPECT_EQ(HashTable_Count(ht), 1u);
}

TEST_F(HashTableTest, LookupOrAddReturnsTheStoredValue)
{
   // The plain and the atomic table must give the same answers, so both run through the same
   // steps.
   for (uint32_t options : {uint32_t{HASH_INT_KEY}, uint32_t{HASH_INT_KEY | HASH_FLAG_ATOMIC}}) {
      HashTable *t = HashTable_Alloc(128, options, nullptr);
      EXPECT_EQ(HashTable_LookupOrAdd(t, IntKey(9), IntValue(1)), IntValue(1));
      EXPECT_EQ(HashTable_LookupOrAdd(t, IntKey(9), IntValue(2)), IntValue(1));
      EXPECT_EQ(HashTable_Count(t), 1u);
      HashTable_Free(t);
   }
}

TEST_F(HashTableTest, SwapIfEqualOnlyReplacesTheExpectedValue)
{
   for (uint32_t options : {uint32_t{HASH_STRING_KEY}, uint32_t{HASH_STRING_KEY | HASH_FLAG_ATOMIC}}) {
      // SetUp clears the record only once per test. Without this the value freed in the first
      // round would still be there in the second.
      freed.clear();
      HashTable *t = HashTable_Alloc(64, options, RecordFree);
      EXPECT_FALSE(HashTable_SwapIfEqual(t, "k", nullptr, IntValue(1))); /* absent */
      HashTable_Insert(t, "k", IntValue(1));
      // The stored value is 1, not the expected 2, so nothing is replaced and nothing is freed.
      EXPECT_FALSE(HashTable_SwapIfEqual(t, "k", IntValue(2), IntValue(3)));
      EXPECT_TRUE(freed.empty());
      EXPECT_TRUE(HashTable_SwapIfEqual(t, "k", IntValue(1), IntValue(3)));
      EXPECT_EQ(freed, std::vector<void *>{IntValue(1)});
      void *v = nullptr;
      HashTable_Lookup(t, "k", &v);
      EXPECT_EQ(v, IntValue(3));
      HashTable_Free(t);
   }
}

TEST_F(HashTableTest, ValuePutOverItselfIsNotFreed)
{
   ht = HashTable_Alloc(64, HASH_STRING_KEY, RecordFree);
   HashTable_Insert(ht, "k", IntValue(1));
   // Old and new value are the same pointer. Freeing the old one would leave the table holding a
   // released value, yet both calls still report success.
   EXPECT_TRUE(HashTable_Put(ht, "k", IntValue(1)));
   EXPECT_TRUE(HashTable_SwapIfEqual(ht, "k", IntValue(1), IntValue(1)));
   EXPECT_TRUE(freed.empty());
}

TEST_F(HashTableTest, DeleteAndClearReleaseKeysAndValues)
{
   ht = HashTable_Alloc(2, HASH_STRING_KEY | HASH_FLAG_COPYKEY, RecordFree);
   const char *names[] = {"a", "b", "c", "d", "e", "f"};
   for (size_t i = 0; i < 6; i++) {
      HashTable_Insert(ht, names[i], IntValue(i + 1));
   }
   EXPECT_EQ(HashTable_Count(ht), 6u);

   /* With two buckets chains are long: delete from the head, the middle and the end. */
   for (const char *name : {"f", "c", "a"}) {
      EXPECT_TRUE(HashTable_Delete(ht, name)) << name;
      // The second delete finds nothing, and the count of three freed values below shows that it
      // released nothing again.
      EXPECT_FALSE(HashTable_Delete(ht, name)) << name;
      EXPECT_FALSE(HashTable_Lookup(ht, name, nullptr));
   }
   EXPECT_EQ(freed.size(), 3u);
   EXPECT_EQ(HashTable_Count(ht), 3u);
   for (const char *name : {"b", "d", "e"}) {
      EXPECT_TRUE(HashTable_Lookup(ht, name, nullptr)) << name;
   }

   HashTable_Clear(ht);
   EXPECT_EQ(HashTable_Count(ht), 0u);
   EXPECT_EQ(freed.size(), 6u);
   EXPECT_FALSE(HashTable_Lookup(ht, "b", nullptr));
   // Clear empties the table but keeps it usable.
   EXPECT_TRUE(HashTable_Insert(ht, "b", IntValue(9)));
}

TEST_F(HashTableTest, ListsAreNullForAnEmptyTable)
{
   ht = HashTable_Alloc(4, HASH_INT_KEY, nullptr);
   const void **keys = nullptr;
   void **values = nullptr;
   // 99 is a marker: it shows that the count is really written as 0 and not just left as it was.
   size_t count = 99;

   HashTable_ListKeys(ht, &keys, &count);
   EXPECT_EQ(keys, nullptr);
   EXPECT_EQ(count, 0u);
   count = 99;
   HashTable_ListValues(ht, &values, &count);
   EXPECT_EQ(values, nullptr);
   EXPECT_EQ(count, 0u);
}

TEST_F(HashTableTest, ListsWalkEachChainFromItsHead)
{
   /* One bucket: the list is the chain, newest insert first. */
   ht = HashTable_Alloc(1, HASH_INT_KEY, nullptr);
   for (uintptr_t k = 1; k <= 5; k++) {
      HashTable_Insert(ht, IntKey(k), IntValue(k * 10));
   }
   const void **keys;
   void **values;
   size_t keyCount, valueCount;
   HashTable_ListKeys(ht, &keys, &keyCount);
   HashTable_ListValues(ht, &values, &valueCount);
   ASSERT_EQ(keyCount, 5u);
   ASSERT_EQ(valueCount, 5u);
   // Inserting 1 to 5 at the head gives the order 5, 4, 3, 2, 1. Keys and values are listed in the
   // same walk order, so equal indexes belong together.
   for (size_t i = 0; i < 5; i++) {
      EXPECT_EQ(keys[i], IntKey(5 - i));
      EXPECT_EQ(values[i], IntValue((5 - i) * 10));
   }
   Mem_Free(keys);
   Mem_Free(values);
}

TEST_F(HashTableTest, ListsCoverEveryBucket)
{
   ht = HashTable_Alloc(2048, HASH_INT_KEY, nullptr);
   for (uintptr_t k = 1; k <= 3000; k++) {
      // Multiplying by an odd constant modulo 2^64 maps different inputs to different keys, so all
      // 3000 are distinct. With 2048 buckets, at least one chain must hold more than one entry.
      HashTable_Insert(ht, IntKey(k * 0x9E3779B97F4A7C15ull), IntValue(k));
   }
   void **values;
   size_t count;
   HashTable_ListValues(ht, &values, &count);
   ASSERT_EQ(count, 3000u);
   std::vector<uintptr_t> seen;
   for (size_t i = 0; i < count; i++) {
      seen.push_back(reinterpret_cast<uintptr_t>(values[i]));
   }
   std::sort(seen.begin(), seen.end());
   // After sorting, position k - 1 must hold k, which rules out both a missing and a repeated
   // value.
   for (uintptr_t k = 1; k <= 3000; k++) {
      ASSERT_EQ(seen[k - 1], k);
   }
   Mem_Free(values);
}

TEST_F(HashTableTest, IntegerKeysThatHashAlikeStayDistinct)
{
   /*
    * For k = x * (2^32 + 1) the high and low halves cancel in (k >> 32) ^ k, so all these keys
    * share one chain; lookups must still tell them apart by identity.
    */
   ht = HashTable_Alloc(2048, HASH_INT_KEY, nullptr);
   std::vector<uintptr_t> keys = {UINTPTR_MAX, uintptr_t{1} << 63};
   for (uintptr_t x = 0; x < 200; x++) {
      // For x = 3 the key is 0x300000003, and its low half xored with the shifted 3 is zero. x = 0
      // gives a null pointer, which is a valid integer key.
      keys.push_back(x * 0x100000001ull);
   }
   for (uintptr_t k : keys) {
      // The complement differs for each key, so a lookup that stopped at the wrong entry of the
      // chain would return a visibly wrong value.
      EXPECT_TRUE(HashTable_Insert(ht, IntKey(k), IntValue(~k)));
   }
   for (uintptr_t k : keys) {
      void *v = nullptr;
      ASSERT_TRUE(HashTable_Lookup(ht, IntKey(k), &v));
      EXPECT_EQ(v, IntValue(~k));
   }
   EXPECT_EQ(HashTable_Count(ht), keys.size());
}

TEST_F(HashTableTest, OneBucketTableHoldsEverythingInOneChain)
{
   ht = HashTable_Alloc(1, HASH_ISTRING_KEY, nullptr);
   EXPECT_TRUE(HashTable_Insert(ht, "x", IntValue(1)));
   EXPECT_TRUE(HashTable_Insert(ht, "y", IntValue(2)));
   EXPECT_TRUE(HashTable_Lookup(ht, "X", nullptr));
   EXPECT_EQ(HashTable_Count(ht), 2u);
}

TEST_F(HashTableTest, AllocIfUnsetBuildsOnceAndReturnsTheSameTable)
{
   std::atomic<HashTable *> global{nullptr};
   HashTable *first = HashTable_AllocIfUnset(&global, 128, HASH_INT_KEY | HASH_FLAG_ATOMIC, nullptr);
   ASSERT_NE(first, nullptr);
   EXPECT_EQ(global.load(), first);
   EXPECT_EQ(HashTable_AllocIfUnset(&global, 128, HASH_INT_KEY | HASH_FLAG_ATOMIC, nullptr), first);
   // Hands the table to the fixture, whose TearDown frees it; global does not own it.
   ht = first;
}

TEST_F(HashTableTest, FreeOfNullDoesNothing)
{
   HashTable_Free(nullptr);
}

using HashTableDeathTest = ::testing::Test;

TEST_F(HashTableDeathTest, BucketCountMustBeAPowerOfTwo)
{
   // Zero is listed because the usual test n & (n - 1) yields 0 for it too, so it needs a check of
   // its own. 0x80000001 has the top bit and the lowest bit set.
   for (uint32_t n : {0u, 3u, 100u, 0x80000001u}) {
      EXPECT_DEATH(HashTable_Alloc(n, HASH_STRING_KEY, nullptr), "HashTable_Alloc only takes powers of 2")
         << n;
   }
   std::atomic<HashTable *> global{nullptr};
   EXPECT_DEATH(HashTable_AllocIfUnset(&global, 100, HASH_STRING_KEY, nullptr),
                "HashTable_Alloc only takes powers of 2");
}

TEST_F(HashTableDeathTest, UnknownKeyTypeStopsOnFirstUse)
{
   // Alloc accepts the unknown type; the stop comes when a key is first used. The death check runs
   // in a child process, so the parent's table is still empty and has to be freed here.
   HashTable *t = HashTable_Alloc(8, 5, nullptr);
   EXPECT_DEATH(HashTable_Insert(t, "k", nullptr), "NOT_REACHED .*misc/container/hashTable:[0-9]+");
   HashTable_Free(t);
}

} // namespace
