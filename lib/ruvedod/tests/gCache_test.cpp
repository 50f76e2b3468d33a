/*
 * GCache: entries made zeroed and referenced, least-recently-used eviction that stops at a
 * referenced head and resumes on the release that frees it, and lookups that move an entry
 * to the tail.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/log.h"
#include "ruvedod/gCache.h"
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

} // namespace
