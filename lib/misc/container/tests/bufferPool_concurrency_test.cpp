/*
 * Buffer pool: reuse of released buffers, buffers that do not belong to the pool, draining,
 * and many threads getting and putting at once.
 */
#include "misc/container/bufferPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(BufferPoolTest, ABufferPutBackIsTheNextOneHandedOut) {
   BufferPool pool;
   BufferPool_Init(&pool, 2048);
   void *first = BufferPool_Get(&pool);
   ASSERT_NE(first, nullptr);
   memset(first, 0xAB, 2048);
   BufferPool_Put(first);
   EXPECT_EQ(pool.numFree.load(), 1u);
   EXPECT_EQ(BufferPool_Get(&pool), first);
   EXPECT_EQ(pool.numFree.load(), 0u);

   /* Last in, first out; the rest of the list survives a get. */
   void *second = BufferPool_Get(&pool);
   void *third = BufferPool_Get(&pool);
   BufferPool_Put(first);
   BufferPool_Put(second);
   BufferPool_Put(third);
   EXPECT_EQ(pool.numFree.load(), 3u);
   EXPECT_EQ(BufferPool_Get(&pool), third);
   EXPECT_EQ(BufferPool_Get(&pool), second);
   EXPECT_EQ(BufferPool_Get(&pool), first);
   BufferPool_Put(nullptr);

   BufferPool_Put(first);
   BufferPool_Put(second);
   BufferPool_Put(third);
   BufferPool_Drain(&pool);
   EXPECT_EQ(pool.numFree.load(), 0u);
   EXPECT_EQ(pool.freeList.load(), nullptr);
   BufferPool_Drain(&pool);
}

TEST(BufferPoolTest, ABufferMadeWhileTheListIsTakenIsNotPooled) {
   BufferPool pool;
   BufferPool_Init(&pool, 64);
   /* A counted but unreachable free buffer is what another thread's get looks like. */
   pool.numFree.store(1);
   void *extra = BufferPool_Get(&pool);
   pool.numFree.store(0);
   BufferPool_Put(extra); /* released, not pooled (a leak checker would see it otherwise) */
   EXPECT_EQ(pool.numFree.load(), 0u);
   EXPECT_EQ(pool.freeList.load(), nullptr);
}

TEST(BufferPoolConcurrencyTest, ThreadsShareBuffersWithoutLosingOrDoublingAny) {
   constexpr int kThreads = 8;
   constexpr int kRounds = 20000;
   constexpr uint64_t kSize = 256;
   BufferPool pool;
   BufferPool_Init(&pool, kSize);

   std::atomic<bool> go{false};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         while (!go.load()) {
            std::this_thread::yield();
         }
         void *held[3] = {};
         for (int round = 0; round < kRounds; round++) {
            int slot = round % 3;
            if (held[slot] != nullptr) {
               /* Nobody else wrote into the buffer while this thread held it. */
               const uint8_t *bytes = static_cast<const uint8_t *>(held[slot]);
               for (uint64_t i = 0; i < kSize; i += 17) {
                  ASSERT_EQ(bytes[i], static_cast<uint8_t>(t + slot));
               }
               BufferPool_Put(held[slot]);
            }
            held[slot] = BufferPool_Get(&pool);
            memset(held[slot], t + slot, kSize);
         }
         for (void *buffer : held) {
            BufferPool_Put(buffer);
         }
      });
   }
   go.store(true);
   for (std::thread &thread : threads) {
      thread.join();
   }

   /* Every pooled buffer is on the list exactly once. */
   std::set<void *> listed;
   uint32_t onList = 0;
   for (void *header = pool.freeList.load(); header != nullptr;
        header = *static_cast<void **>(header)) {
      EXPECT_TRUE(listed.insert(header).second);
      onList++;
   }
   EXPECT_EQ(onList, pool.numFree.load());
   /*
    * A buffer joins the pool only when no pooled buffer is free, that is while every pooled
    * buffer is held by a thread: the pool never outgrows what the threads held at once.
    */
   EXPECT_GE(onList, 1u);
   EXPECT_LE(onList, static_cast<uint32_t>(kThreads * 3));
   BufferPool_Drain(&pool);
   EXPECT_EQ(pool.numFree.load(), 0u);
}

} // namespace
