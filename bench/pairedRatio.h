/*
 * The ratio of two ways of doing the same work, measured so that neither side is flattered:
 * the sides run in pairs, one right after the other, in the same process, and the one that
 * goes first swaps with every pair; each pair gives one ratio and the median of the pairs is
 * the answer. A pair that another job on the machine slowed down moves the median little,
 * and a side is never compared with a luckier moment of the other.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace BenchPaired {

/* Fewer pairs than this give no median worth printing: callers ask for at least as many. */
inline constexpr int kMinPairs = 5;

/* Seconds that `rounds` calls of fn take. */
inline double Seconds(size_t rounds, const std::function<void()> &fn)
{
   const auto start = std::chrono::steady_clock::now();
   for (size_t r = 0; r < rounds; r++) {
      fn();
   }
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/* The median of the values; the mean of the middle two for an even count. */
inline double Median(std::vector<double> values)
{
   if (values.empty()) {
      return 0;
   }
   std::sort(values.begin(), values.end());
   const size_t mid = values.size() / 2;
   return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

/*
 * The median over the pairs of (reference's time / ours), each side timed by `time`: above 1
 * when ours is faster. `time` returns a side's seconds, or a negative value when it failed,
 * which makes the answer negative.
 */
inline double MedianTimeRatio(int pairs, const std::function<double(bool ours)> &time)
{
   std::vector<double> ratios;
   for (int p = 0; p < pairs; p++) {
      const bool oursFirst = p % 2 == 0;
      const double first = time(oursFirst);
      const double second = time(!oursFirst);
      const double ours = oursFirst ? first : second;
      const double reference = oursFirst ? second : first;
      if (ours <= 0 || reference <= 0) {
         return -1;
      }
      ratios.push_back(reference / ours);
   }
   return Median(ratios);
}

/* The median rate ratio of two loops of `rounds` calls each: ours' rate / the reference's. */
inline double MedianRateRatio(int pairs, size_t rounds, const std::function<void()> &ours,
                              const std::function<void()> &reference)
{
   return MedianTimeRatio(pairs, [&](bool isOurs) {
      return Seconds(rounds, isOurs ? ours : reference);
   });
}

} // namespace BenchPaired
