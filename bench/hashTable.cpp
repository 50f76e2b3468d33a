/*
 * HashTable lookups against std::unordered_map, the natural reference for a chained map.
 *
 * Each benchmark looks up every key of a fixed population once per iteration. The *Ratio
 * benchmarks time both maps on the same keys inside one iteration and report
 * "ratio_vs_unordered_map": HashTable time divided by std::unordered_map time (below 1 means
 * HashTable is faster).
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "misc/container/hashTable.h"

namespace {

constexpr size_t kKeys = 4096;
constexpr uint32_t kBuckets = 4096;

// Holds the same keys and values in both maps, so either can be timed on one population. The table
// is given pointers into the strings of keys, while the unordered_map holds its own copies.
struct StringFixture {
   // Used by BM_UnorderedMap, which has no options of its own but must still build the table.
   static constexpr uint32_t kMapOptions = HASH_STRING_KEY;
   std::vector<std::string> keys;
   HashTable *table;
   std::unordered_map<std::string, void *> map;

   explicit StringFixture(uint32_t options)
   {
      table = HashTable_Alloc(kBuckets, options, nullptr);
      // The keys are completed before the first insertion, because growth of the vector can move
      // short strings and invalidate their c_str pointers. They share prefix and suffix and differ
      // only in the number: i = 2 gives "ddb.key.15838.value".
      for (size_t i = 0; i < kKeys; i++) {
         keys.push_back("ddb.key." + std::to_string(i * 7919) + ".value");
      }
      for (size_t i = 0; i < kKeys; i++) {
         // Starts at 1, so that no stored value is null and each key found adds something to the
         // sum.
         void *value = reinterpret_cast<void *>(i + 1);
         HashTable_Insert(table, keys[i].c_str(), value);
         map.emplace(keys[i], value);
      }
   }
   // The destructor body runs before the members are destroyed, so the key strings outlive the
   // table.
   ~StringFixture() { HashTable_Free(table); }
};

struct IntFixture {
   static constexpr uint32_t kMapOptions = HASH_INT_KEY;
   std::vector<uintptr_t> keys;
   HashTable *table;
   std::unordered_map<uintptr_t, void *> map;

   // The integer itself is passed as the key pointer, so growth of the vector cannot invalidate it
   // and one loop is enough. Keys step by 48 (0x30), so their low four bits are zero throughout.
   explicit IntFixture(uint32_t options)
   {
      table = HashTable_Alloc(kBuckets, options, nullptr);
      for (size_t i = 0; i < kKeys; i++) {
         /* Pointer-like identities: 16-byte aligned heap addresses. */
         keys.push_back(0x7f0000000000ull + i * 48);
         HashTable_Insert(table, reinterpret_cast<const void *>(keys[i]),
                          reinterpret_cast<void *>(i + 1));
         map.emplace(keys[i], reinterpret_cast<void *>(i + 1));
      }
   }
   ~IntFixture() { HashTable_Free(table); }
};

// Returns the sum of the values so that the caller can hand it to DoNotOptimize and the lookups
// are not optimized away. With all 4096 keys found it is 4096 * 4097 / 2 = 8390656.
template <typename Fixture>
uintptr_t
LookupAllHashTable(const Fixture &f)
{
   uintptr_t sum = 0;
   for (const auto &k : f.keys) {
      void *v = nullptr;
      // Must be if constexpr: neither branch compiles for the other fixture's key type.
      if constexpr (std::is_same_v<Fixture, StringFixture>) {
         HashTable_Lookup(f.table, k.c_str(), &v);
      } else {
         HashTable_Lookup(f.table, reinterpret_cast<const void *>(k), &v);
      }
      sum += reinterpret_cast<uintptr_t>(v);
   }
   return sum;
}

template <typename Fixture>
uintptr_t
LookupAllMap(const Fixture &f)
{
   uintptr_t sum = 0;
   for (const auto &k : f.keys) {
      auto it = f.map.find(k);
      // Dereferenced without a check against end(), which holds because the fixture's constructor
      // put each key into the map.
      sum += reinterpret_cast<uintptr_t>(it->second);
   }
   return sum;
}

template <typename Fixture>
void
BM_HashTable(benchmark::State &state, uint32_t options)
{
   Fixture f(options);
   for (auto _ : state) {
      benchmark::DoNotOptimize(LookupAllHashTable(f));
   }
   // An iteration makes 4096 lookups, so the reported items per second are single lookups.
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

template <typename Fixture>
void
BM_UnorderedMap(benchmark::State &state)
{
   Fixture f(Fixture::kMapOptions);
   for (auto _ : state) {
      benchmark::DoNotOptimize(LookupAllMap(f));
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

// Times whole passes over the keys, so the cost of reading the clock is spread over 4096 lookups.
// The middle reading ends the table's pass and starts the map's. Totals are summed over the
// iterations before dividing: 30 ms against 40 ms gives 0.75. The benchmark's own time covers both
// maps, so only the counter compares them.
template <typename Fixture>
void
BM_Ratio(benchmark::State &state, uint32_t options)
{
   using Clock = std::chrono::steady_clock;
   Fixture f(options);
   Clock::duration tableTime{}, mapTime{};

   for (auto _ : state) {
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(LookupAllHashTable(f));
      auto t1 = Clock::now();
      benchmark::DoNotOptimize(LookupAllMap(f));
      auto t2 = Clock::now();
      tableTime += t1 - t0;
      mapTime += t2 - t1;
   }
   state.counters["ratio_vs_unordered_map"] =
      mapTime.count() > 0 ? static_cast<double>(tableTime.count()) / static_cast<double>(mapTime.count())
                          : 0.0;
}

void
BM_StringHashTable(benchmark::State &state, uint32_t options)
{
   BM_HashTable<StringFixture>(state, options);
}

void
BM_StringUnorderedMap(benchmark::State &state)
{
   BM_UnorderedMap<StringFixture>(state);
}

void
BM_IntHashTable(benchmark::State &state, uint32_t options)
{
   BM_HashTable<IntFixture>(state, options);
}

void
BM_IntUnorderedMap(benchmark::State &state)
{
   BM_UnorderedMap<IntFixture>(state);
}

void
BM_StringRatio(benchmark::State &state, uint32_t options)
{
   BM_Ratio<StringFixture>(state, options);
}

void
BM_IntRatio(benchmark::State &state, uint32_t options)
{
   BM_Ratio<IntFixture>(state, options);
}

} // namespace

BENCHMARK_CAPTURE(BM_StringHashTable, string, HASH_STRING_KEY);
BENCHMARK_CAPTURE(BM_StringHashTable, caseless, HASH_ISTRING_KEY);
// No thread count is set, so this shows the cost of the atomic flag without contention.
BENCHMARK_CAPTURE(BM_StringHashTable, atomic, HASH_STRING_KEY | HASH_FLAG_ATOMIC);
BENCHMARK(BM_StringUnorderedMap);
BENCHMARK_CAPTURE(BM_IntHashTable, int, HASH_INT_KEY);
BENCHMARK(BM_IntUnorderedMap);
BENCHMARK_CAPTURE(BM_StringRatio, string, HASH_STRING_KEY);
// The reference map still compares exactly, so this ratio includes what ignoring case costs the
// table.
BENCHMARK_CAPTURE(BM_StringRatio, caseless, HASH_ISTRING_KEY);
BENCHMARK_CAPTURE(BM_IntRatio, int, HASH_INT_KEY);
BENCHMARK_CAPTURE(BM_IntRatio, atomic, HASH_INT_KEY | HASH_FLAG_ATOMIC);

BENCHMARK_MAIN();
