/*
 * The printf engine against glibc's snprintf on common formats, both into a 256-byte buffer.
 * The benchmark time is the engine's; counter "vs_glibc" is the engine's calls per second
 * divided by glibc's on the same format (above 1: the engine is faster). "%I64u" is compared
 * with glibc's "%llu", "%S" with glibc's "%ls" of the same text.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>

#include "string/bsd_vsnprintf.h"

namespace {

char g_buffer[256];

int Engine(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *out = g_buffer;
   const int n = bsd_vsnprintf(&out, sizeof g_buffer, format, args);
   va_end(args);
   return n;
}

/* Calls per second of fn, measured outside the benchmark loop. */
double Rate(const std::function<void()> &fn)
{
   constexpr int kRounds = 200000;
   for (int r = 0; r < kRounds / 10; r++) {
      fn();
   }
   const auto start = std::chrono::steady_clock::now();
   for (int r = 0; r < kRounds; r++) {
      fn();
   }
   const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
   return kRounds / elapsed.count();
}

void Compare(benchmark::State &state, const std::function<void()> &engine,
             const std::function<void()> &glibc)
{
   for (auto _ : state) {
      engine();
   }
   /* Best of three for each side, so one noisy stretch does not decide the ratio. */
   double engineRate = 0;
   double glibcRate = 0;
   for (int i = 0; i < 3; i++) {
      engineRate = std::max(engineRate, Rate(engine));
      glibcRate = std::max(glibcRate, Rate(glibc));
   }
   state.counters["vs_glibc"] = engineRate / glibcRate;
}

#define PRINTF_CASE(name, ours, theirs, ...)                                                  \
   void BM_##name(benchmark::State &state)                                                    \
   {                                                                                          \
      Compare(                                                                                \
         state,                                                                               \
         [&] {                                                                                \
            benchmark::DoNotOptimize(Engine(ours, __VA_ARGS__));                              \
            benchmark::ClobberMemory();                                                       \
         },                                                                                   \
         [&] {                                                                                \
            benchmark::DoNotOptimize(snprintf(g_buffer, sizeof g_buffer, theirs, __VA_ARGS__)); \
            benchmark::ClobberMemory();                                                       \
         });                                                                                  \
   }                                                                                          \
   BENCHMARK(BM_##name)

volatile int g_int = 123456;
volatile unsigned long long g_u64 = 18446744073709551615ull;
const char *volatile g_text = "virtual-disk-0001.tvdk";
volatile double g_double = 3.14159265358979;

PRINTF_CASE(Int, "%d", "%d", g_int);
PRINTF_CASE(IntWidth, "%08x|%-6d|%+5d", "%08x|%-6d|%+5d", g_int, g_int, g_int);
PRINTF_CASE(I64u, "%I64u", "%llu", g_u64);
PRINTF_CASE(String, "%s", "%s", g_text);
PRINTF_CASE(StringPrecision, "[%-30.12s]", "[%-30.12s]", g_text);
PRINTF_CASE(LogLine, "OBJLIB-LIB: %s: opened %s (%d) at %I64u\n",
            "OBJLIB-LIB: %s: opened %s (%d) at %llu\n", "ObjLib_Open", g_text, g_int, g_u64);
PRINTF_CASE(Float, "%f", "%f", g_double);
PRINTF_CASE(FloatPrecision, "%.2f", "%.2f", g_double);
PRINTF_CASE(FloatE, "%e", "%e", g_double);
PRINTF_CASE(FloatG, "%g", "%g", g_double);

} // namespace

BENCHMARK_MAIN();
