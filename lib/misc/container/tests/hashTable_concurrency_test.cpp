/*
 * Runs eight threads against one shared hash table created with the atomic flag and checks that no
 * update is lost or doubled. Each test lets the threads race on a single operation, joins them,
 * and only then compares the table with what the threads saw. The cases cover adding a key,
 * compare-and-swap of a value, replacing values while others look up, and creating the table
 * itself.
 */
#include "misc/container/hashTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;

// Runs the body once per thread, passing the thread's index, and returns after all have finished.
// The bodies capture the test's locals by reference, so the joins are what keep those locals alive
// long enough.
void
RunThreads(const std::function<void(int)> &body)
{
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back(body, t);
   }
   for (auto &th : threads) {
      th.join();
   }
}

TEST(HashTableConcurrencyTest, RacingLookupOrAddAgreesOnOneStoredValue)
{
   constexpr int kKeys = 2000;
   /* Few buckets, so racing inserts collide on the same heads often. */
   HashTable *ht = HashTable_Alloc(16, HASH_STRING_KEY | HASH_FLAG_COPYKEY | HASH_FLAG_ATOMIC, nullptr);
   std::vector<std::string> names;
   for (int k = 0; k < kKeys; k++) {
      names.push_back("key" + std::to_string(k));
   }
   // One row per thread: each thread writes only its own row, so the results need no lock.
   std::vector<std::vector<void *>> got(kThreads, std::vector<void *>(kKeys));
   std::atomic<int> ready{0};

   RunThreads([&](int t) {
      /* Start together, so the first keys really race. */
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
         std::this_thread::yield();
      }
      for (int k = 0; k < kKeys; k++) {
         /* Each thread offers its own value; exactly one offer wins per key. */
         void *mine = reinterpret_cast<void *>(static_cast<uintptr_t>(k * kThreads + t + 1));
         got[t][k] = HashTable_LookupOrAdd(ht, names[k].c_str(), mine);
      }
   });

   EXPECT_EQ(HashTable_Count(ht), static_cast<uint64_t>(kKeys));
   for (int k = 0; k < kKeys; k++) {
      void *stored = nullptr;
      ASSERT_TRUE(HashTable_Lookup(ht, names[k].c_str(), &stored));
      for (int t = 0; t < kThreads; t++) {
         ASSERT_EQ(got[t][k], stored) << "key " << k << " thread " << t;
      }
   }
   HashTable_Free(ht);
}

TEST(HashTableConcurrencyTest, SwapIfEqualLosesNoIncrement)
{
   constexpr int kIncrements = 5000;
   HashTable *ht = HashTable_Alloc(128, HASH_INT_KEY | HASH_FLAG_ATOMIC, nullptr);
   const void *key = reinterpret_cast<const void *>(uintptr_t{42});
   // The key must exist before the threads start, since a swap on an absent key fails and the loop
   // below would never end. Null stands for a count of zero.
   HashTable_Insert(ht, key, nullptr);

   RunThreads([&](int) {
      for (int i = 0; i < kIncrements; i++) {
         // A failed swap means another thread changed the value after this one read it, so the
         // value is read again before the next try. With 8 threads of 5000 increments the total
         // must be 40000.
         for (;;) {
            void *old = nullptr;
            HashTable_Lookup(ht, key, &old);
            void *next = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(old) + 1);
            if (HashTable_SwapIfEqual(ht, key, old, next)) {
               break;
            }
         }
      }
   });

   void *total = nullptr;
   HashTable_Lookup(ht, key, &total);
   EXPECT_EQ(reinterpret_cast<uintptr_t>(total), static_cast<uintptr_t>(kThreads * kIncrements));
   HashTable_Free(ht);
}

/* Values are heap blocks: every replaced one must be freed exactly once (ASan checks). */
void
FreeBlock(void *value)
{
   delete static_cast<uint64_t *>(value);
}

TEST(HashTableConcurrencyTest, PutsAndReadersShareTheTable)
{
   constexpr int kKeys = 64;
   constexpr int kRounds = 2000;
   HashTable *ht = HashTable_Alloc(32, HASH_INT_KEY | HASH_FLAG_ATOMIC, FreeBlock);

   RunThreads([&](int t) {
      for (int r = 0; r < kRounds; r++) {
         // Keys run from 1 to 64. Even threads put and odd threads look up, all passing over the
         // same keys in the same order.
         const void *key = reinterpret_cast<const void *>(static_cast<uintptr_t>(r % kKeys + 1));
         if (t % 2 == 0) {
            HashTable_Put(ht, key, new uint64_t(static_cast<uint64_t>(r)));
         } else {
            /* Readers only look, never dereference: a put may free what they saw. */
            HashTable_Lookup(ht, key, nullptr);
         }
      }
   });

   EXPECT_EQ(HashTable_Count(ht), static_cast<uint64_t>(kKeys));
   HashTable_Free(ht);
}

TEST(HashTableConcurrencyTest, AllocIfUnsetPublishesOneTable)
{
   std::atomic<HashTable *> global{nullptr};
   std::vector<HashTable *> seen(kThreads);

   RunThreads([&](int t) {
      seen[t] = HashTable_AllocIfUnset(&global, 128, HASH_ISTRING_KEY | HASH_FLAG_COPYKEY | HASH_FLAG_ATOMIC,
                                       nullptr);
      // Uses the table at once: had a thread been given a private table, its entry would be
      // missing from the global one.
      HashTable_LookupOrAdd(seen[t], "shared", reinterpret_cast<void *>(uintptr_t{1}));
   });

   for (HashTable *ht : seen) {
      EXPECT_EQ(ht, global.load());
   }
   EXPECT_EQ(HashTable_Count(global.load()), 1u);
   HashTable_Free(global.load());
}

} // namespace
