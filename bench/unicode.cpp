/*
 * UTF-8 validation and UTF-8 to UTF-16 conversion against memcpy of the same bytes.
 *
 * Each benchmark runs over the same buffers: mostly ASCII text and text with two- and
 * three-byte characters. The counter "vs_memcpy" is the operation's time divided by memcpy's
 * on the same buffer (1.0 would be as fast as copying). Wall time includes the memcpy.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "misc/container/dynbuf.h"
#include "unicode/codeset.h"
#include "unicode/unicodeBase.h"

namespace {

std::string MakeText(bool ascii)
{
   const std::string unit = ascii ? "The quick brown fox jumps over the lazy dog. "
                                  : "Stra\xC3\x9F" "e \xE2\x82\xAC 5 caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC ";
   std::string s;
   while (s.size() < 64 * 1024) {
      s += unit;
   }
   return s;
}

const std::string &Text(int kind)
{
   static const std::string ascii = MakeText(true);
   static const std::string mixed = MakeText(false);
   return kind == 0 ? ascii : mixed;
}

/*
 * Times body and, alternately, a memcpy of the same text into a buffer of the same size, so
 * that both see the same machine load; the counter is the ratio of the two sums.
 */
template <typename Body>
void Timed(benchmark::State &state, int kind, Body body)
{
   const std::string &t = Text(kind);
   std::vector<char> dst(t.size());
   double bodySeconds = 0;
   double copySeconds = 0;
   for (auto _ : state) {
      auto begin = std::chrono::steady_clock::now();
      body();
      auto middle = std::chrono::steady_clock::now();
      memcpy(dst.data(), t.data(), t.size());
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
      auto end = std::chrono::steady_clock::now();
      bodySeconds += std::chrono::duration<double>(middle - begin).count();
      copySeconds += std::chrono::duration<double>(end - middle).count();
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)t.size());
   state.counters["vs_memcpy"] = copySeconds > 0 ? bodySeconds / copySeconds : 0;
   state.SetLabel(kind == 0 ? "ascii" : "mixed");
}

void BM_Memcpy(benchmark::State &state)
{
   int kind = (int)state.range(0);
   const std::string &t = Text(kind);
   std::vector<char> dst(t.size());
   Timed(state, kind, [&] {
      memcpy(dst.data(), t.data(), t.size());
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
   });
}

void BM_Utf8Validate(benchmark::State &state)
{
   int kind = (int)state.range(0);
   const std::string &t = Text(kind);
   Timed(state, kind, [&] { benchmark::DoNotOptimize(Utf8_IsValidBuffer(t.data(), t.size())); });
}

void BM_Utf8ToUtf16(benchmark::State &state)
{
   int kind = (int)state.range(0);
   const std::string &t = Text(kind);
   Timed(state, kind, [&] {
      char *out = nullptr;
      size_t len = 0;
      benchmark::DoNotOptimize(CodeSet_Utf8ToUtf16le(t.data(), t.size(), &out, &len));
      Mem_Free(out);
   });
}

BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);
BENCHMARK(BM_Utf8Validate)->Arg(0)->Arg(1);
BENCHMARK(BM_Utf8ToUtf16)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
