/*
 * Loading a 10,000-line preference file into a dictionary, against the natural reference:
 * reading the same file with std::getline into a std::map, splitting each line at "=" and
 * dropping blanks and quotes.
 *
 * The dictionary does more per line (it keeps every line for rewriting, checks for duplicates,
 * validates and converts the encoding, wipes every temporary), so the ratio says what that
 * costs. BM_LoadRatio times both on the same file inside one iteration and reports
 * "ratio_vs_getline_map": dictionary time divided by reference time.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "user/dictionary.h"

namespace {

constexpr int kLines = 10000;

/* The fixture file, written once and removed at exit. */
class PreferenceFile {
public:
   PreferenceFile()
   {
      const char *tmp = getenv("TMPDIR");
      mPath = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/gza-bench-prefs-" +
              std::to_string(getpid()) + ".ini";
      FILE *f = fopen(mPath.c_str(), "w");
      for (int i = 0; i < kLines; i++) {
         if (i % 10 == 0) {
            fprintf(f, "# section %d\n", i / 10);
         } else if (i % 3 == 0) {
            fprintf(f, "group%d.key%d = \"value number %d with spaces\"\n", i / 100, i, i);
         } else {
            fprintf(f, "group%d.key%d = %d\n", i / 100, i, i * 7);
         }
      }
      fclose(f);
   }
   ~PreferenceFile() { unlink(mPath.c_str()); }

   const std::string &Path() const { return mPath; }

private:
   std::string mPath;
};

const PreferenceFile &
File()
{
   static PreferenceFile file;
   return file;
}

size_t
LoadDictionary(const std::string &path)
{
   Dictionary *dict = Dictionary_Create();
   MsgList msgs = nullptr;
   if (!Dictionary_LoadFile(dict, path.c_str(), &msgs)) {
      abort();
   }
   size_t n = static_cast<size_t>(Dictionary_CountNonDefault(dict));
   Dictionary_Free(dict);
   return n;
}

std::string
Trim(const std::string &s)
{
   size_t b = s.find_first_not_of(" \t");
   if (b == std::string::npos) {
      return "";
   }
   size_t e = s.find_last_not_of(" \t");
   return s.substr(b, e - b + 1);
}

size_t
LoadGetlineMap(const std::string &path)
{
   std::ifstream in(path);
   std::map<std::string, std::string> map;
   std::string line;
   while (std::getline(in, line)) {
      std::string t = Trim(line);
      if (t.empty() || t[0] == '#') {
         continue;
      }
      size_t eq = t.find('=');
      if (eq == std::string::npos) {
         continue;
      }
      std::string value = Trim(t.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
         value = value.substr(1, value.size() - 2);
      }
      map.emplace(Trim(t.substr(0, eq)), std::move(value));
   }
   return map.size();
}

void
BM_DictionaryLoadFile(benchmark::State &state)
{
   const std::string &path = File().Path();
   for (auto _ : state) {
      benchmark::DoNotOptimize(LoadDictionary(path));
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLines);
}

void
BM_GetlineMap(benchmark::State &state)
{
   const std::string &path = File().Path();
   for (auto _ : state) {
      benchmark::DoNotOptimize(LoadGetlineMap(path));
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLines);
}

void
BM_LoadRatio(benchmark::State &state)
{
   using Clock = std::chrono::steady_clock;
   const std::string &path = File().Path();
   Clock::duration dictTime{}, mapTime{};
   for (auto _ : state) {
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(LoadDictionary(path));
      auto t1 = Clock::now();
      benchmark::DoNotOptimize(LoadGetlineMap(path));
      auto t2 = Clock::now();
      dictTime += t1 - t0;
      mapTime += t2 - t1;
   }
   state.counters["ratio_vs_getline_map"] =
      mapTime.count() > 0 ? static_cast<double>(dictTime.count()) / static_cast<double>(mapTime.count())
                          : 0.0;
}

} // namespace

BENCHMARK(BM_DictionaryLoadFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetlineMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRatio)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
