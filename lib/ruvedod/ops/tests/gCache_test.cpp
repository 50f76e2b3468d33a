/*
 * GCache: entries made zeroed and referenced, least-recently-used eviction that stops at a
 * referenced head and resumes on the release that frees it, and lookups that move an entry
 * to the tail.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "ruvedod/formats/sparse/gCache.h"
#include "ruvedod/formats/sparse/gtCache.h"
#include "ruvedod/base/ruveDodState.h"
#include "tools/testsupport/log_recorder.h"

namespace {

class GCacheTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Log_SetChannel(GCACHE_LOG_CHANNEL, true);
      GzaTest::StartLogRecording();
   }
   void TearDown() override
   {
      GzaTest::StopLogRecording();
      Log_SetChannel(GCACHE_LOG_CHANNEL, false);
   }
   static size_t Count(const std::string &part)
   {
      size_t n = 0;
      for (const std::string &line : GzaTest::LoggedLines()) {
         n += line.find(part) != std::string::npos;
      }
      return n;
   }
};

TEST_F(GCacheTest, EntriesAreZeroedAlignedAndReferenced)
{
   GCache *cache = GCache_Init(4, 2048);
   uint8_t *b = GCache_Add(cache, 7);
   EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(b) % 4096);
   EXPECT_EQ(std::vector<uint8_t>(2048, 0), std::vector<uint8_t>(b, b + 2048));
   EXPECT_TRUE(GCache_Contains(cache, 7));
   EXPECT_FALSE(GCache_Contains(cache, 8));
   EXPECT_EQ(1u, GCache_RefCount(cache, 7));
   GCache_Ref(cache, 7);
   EXPECT_EQ(2u, GCache_RefCount(cache, 7));
   EXPECT_EQ(b, GCache_Lookup(cache, 7));
   GCache_Exit(cache);
   EXPECT_EQ(1u, Count("Init."));
   EXPECT_EQ(1u, Count("Exit. Number of evictions was 0"));
}

/* An evicted entry's buffer serves the next entry zeroed again; entries that references keep
 * above the limit get buffers of their own, apart from every other entry's. */
TEST_F(GCacheTest, BuffersComeBackZeroedAndReferencesMayExceedTheLimit)
{
   GCache *cache = GCache_Init(2, 2048);
   uint8_t *first = GCache_Add(cache, 1);
   memset(first, 0xFF, 2048);
   GCache_Unref(cache, 1);
   GCache_Add(cache, 2);
   GCache_Unref(cache, 2);
   /* The third is made before the first is evicted; the fourth takes the first's buffer. */
   uint8_t *third = GCache_Add(cache, 3);
   EXPECT_FALSE(GCache_Contains(cache, 1));
   uint8_t *fourth = GCache_Add(cache, 4);
   EXPECT_EQ(first, fourth);
   EXPECT_EQ(std::vector<uint8_t>(2048, 0), std::vector<uint8_t>(fourth, fourth + 2048));
   std::vector<uint8_t *> held = {third, fourth};
   for (uint32_t key = 5; key < 9; key++) {
      held.push_back(GCache_Add(cache, key));
   }
   EXPECT_FALSE(GCache_Contains(cache, 2));
   for (size_t i = 0; i < held.size(); i++) {
      memset(held[i], static_cast<int>(i + 1), 2048);
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(held[i]) % 512);
   }
   for (size_t i = 0; i < held.size(); i++) {
      EXPECT_EQ(std::vector<uint8_t>(2048, static_cast<uint8_t>(i + 1)),
                std::vector<uint8_t>(held[i], held[i] + 2048));
   }
   GCache_Exit(cache);
}

/* Four referenced entries keep a fifth; the release of the head lets the cache shrink. */
TEST_F(GCacheTest, ReferencedHeadStopsEvictionUntilReleased)
{
   GCache *cache = GCache_Init(4, 512);
   for (uint32_t k = 0; k < 5; k++) GCache_Add(cache, k);
   EXPECT_EQ(5u, cache->lruLen);
   EXPECT_EQ(1u, Count("NOT evicting cache entry"));
   EXPECT_EQ(1u, Count("because refCount is still positive (1)."));

   /* Releasing an entry that is not the head evicts nothing: the head is still referenced. */
   GCache_Unref(cache, 3);
   EXPECT_EQ(5u, cache->lruLen);
   EXPECT_TRUE(GCache_Contains(cache, 3));

   GCache_Unref(cache, 0);
   EXPECT_FALSE(GCache_Contains(cache, 0));
   EXPECT_EQ(4u, cache->lruLen);
   EXPECT_EQ(1u, cache->evictions);
   EXPECT_EQ(1u, Count("Evicting unreffed cache entry"));
   GCache_Exit(cache);
   EXPECT_EQ(1u, Count("Exit. Number of evictions was 1"));
}

/* A lookup moves an entry to the tail, so the entry not looked at is the one evicted. */
TEST_F(GCacheTest, LookupProtectsFromEviction)
{
   GCache *cache = GCache_Init(4, 512);
   for (uint32_t k = 0; k < 4; k++) {
      GCache_Add(cache, k);
      GCache_Unref(cache, k);
   }
   GCache_Lookup(cache, 0);
   GCache_Lookup(cache, 1);
   GCache_Add(cache, 9);
   EXPECT_FALSE(GCache_Contains(cache, 2));
   for (uint32_t k : {0u, 1u, 3u, 9u}) EXPECT_TRUE(GCache_Contains(cache, k)) << k;
   GCache_Unref(cache, 9);
   GCache_Add(cache, 10);
   EXPECT_FALSE(GCache_Contains(cache, 3));
   EXPECT_EQ(2u, cache->evictions);

   /* An unreferenced entry can be taken out, and the key made again. */
   GCache_Remove(cache, 0);
   EXPECT_FALSE(GCache_Contains(cache, 0));
   EXPECT_EQ(3u, cache->lruLen);
   GCache_Add(cache, 0);
   EXPECT_TRUE(GCache_Contains(cache, 0));
   GCache_Exit(cache);
}

TEST_F(GCacheTest, ManyEntriesInALargeCache)
{
   GCache *cache = GCache_Init(512, 2048);
   for (uint32_t k = 0; k < 600; k++) {
      GCache_Add(cache, k * 1000003u);
      GCache_Unref(cache, k * 1000003u);
   }
   EXPECT_EQ(512u, cache->lruLen);
   EXPECT_EQ(88u, cache->evictions);
   EXPECT_FALSE(GCache_Contains(cache, 87u * 1000003u));
   EXPECT_TRUE(GCache_Contains(cache, 88u * 1000003u));
   GCache_Exit(cache);
}

/* The table cache holds gtCacheSizeKB of tables, but never fewer than four. */
TEST_F(GCacheTest, TableCacheSizes)
{
   const RuveDodSettings saved = RuveDodLibSettings;
   struct Case {
      uint32_t sizeKB, gtBytes, entries;
   };
   for (const Case c : {Case{0, 2048, 4}, Case{8, 2048, 4}, Case{1024, 2048, 512},
                        Case{4096, 16384, 256}}) {
      RuveDodLibSettings.gtCacheSizeKB = c.sizeKB;
      GTCache *gtCache = GTCache_Init(100, c.gtBytes);
      EXPECT_EQ(c.entries, gtCache->cache->maxCacheEntries) << c.sizeKB << " " << c.gtBytes;
      EXPECT_EQ(c.gtBytes, gtCache->cache->entrySize);
      GTCache_Exit(gtCache);
   }
   RuveDodLibSettings = saved;
}

struct Fired {
   std::vector<int> order;
   RuveDodError error = 0;
};

/* Waiters of one table run oldest first, each once; other tables' waiters stay. */
TEST_F(GCacheTest, TableLoadWaitersFireOldestFirst)
{
   GTCache *gtCache = GTCache_Init(8, 512);
   Fired fired;
   static Fired *current;
   current = &fired;
   auto fn = [](void *data, RuveDodError error) {
      current->order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(data)));
      current->error = error;
   };
   for (intptr_t i = 1; i <= 3; i++) GTCache_AddWaiter(gtCache, 5, fn, reinterpret_cast<void *>(i));
   GTCache_AddWaiter(gtCache, 6, fn, reinterpret_cast<void *>(intptr_t{9}));
   EXPECT_TRUE(GTCache_HasWaiters(gtCache, 5));
   EXPECT_FALSE(GTCache_HasWaiters(gtCache, 4));
   GTCache_FireWaiters(gtCache, 5, RUVEDOD_IOMGR);
   EXPECT_EQ((std::vector<int>{1, 2, 3}), fired.order);
   EXPECT_EQ(RUVEDOD_IOMGR, fired.error);
   EXPECT_FALSE(GTCache_HasWaiters(gtCache, 5));
   EXPECT_TRUE(GTCache_HasWaiters(gtCache, 6));
   GTCache_Exit(gtCache);
}

} // namespace
