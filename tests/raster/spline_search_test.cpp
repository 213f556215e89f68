// The evaluators' search for the interval of a point: the two-level search
// against the bisection written out one level at a time, on tables sorted
// or not, with equal knots and with knots that are not numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "raster/spline.h"

namespace {

using zor::raster::BisectKnots;
using zor::raster::BracketKnots;
using zor::raster::KnotInterval;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The bisection as the evaluators define it, over one-based indices.
KnotInterval Reference(const std::vector<double>& x, int n, double at) {
  int lo = 1, hi = n;
  while (hi - lo > 1) {
    const int k = (hi + lo) / 2;
    if (x[k] > at) {
      hi = k;
    } else {
      lo = k;
    }
  }
  return {lo, hi};
}

enum class Table { kSorted, kUnsorted, kFewValues, kWithNaN };

// Knots 1..n of a table of that kind; index 0 is not part of the table.
std::vector<double> MakeTable(Table kind, int n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> value(-10.0, 10.0);
  std::uniform_int_distribution<int> small(0, 3);
  std::vector<double> x(static_cast<std::size_t>(n) + 1, kNaN);
  for (int i = 1; i <= n; ++i) {
    switch (kind) {
      case Table::kSorted: x[i] = i + 0.5 * value(rng); break;
      case Table::kUnsorted: x[i] = value(rng); break;
      // Runs of equal knots, in order and out of it.
      case Table::kFewValues: x[i] = small(rng) + (i > n / 2 ? i : 0); break;
      case Table::kWithNaN: x[i] = small(rng) == 0 ? kNaN : value(rng); break;
    }
  }
  if (kind == Table::kSorted) std::sort(x.begin() + 1, x.end());
  return x;
}

// Points on every knot, between and beyond the knots, and the specials.
std::vector<double> PointsFor(const std::vector<double>& x,
                              std::mt19937_64& rng) {
  std::vector<double> at = {kNaN, kInf, -kInf, 0.0, -0.0, -1e300, 1e300};
  std::uniform_real_distribution<double> value(-12.0, 12.0 + x.size());
  for (std::size_t i = 1; i < x.size(); ++i) {
    at.push_back(x[i]);
    at.push_back(std::nextafter(x[i], -kInf));
    at.push_back(value(rng));
  }
  return at;
}

TEST(KnotSearch, EndsInTheBisectionsIntervalOnEveryTable) {
  std::mt19937_64 rng(11);
  std::vector<int> sizes;
  for (int n = 1; n <= 70; ++n) sizes.push_back(n);
  for (int n : {127, 128, 129, 1000, 4097}) sizes.push_back(n);
  for (Table kind :
       {Table::kSorted, Table::kUnsorted, Table::kFewValues, Table::kWithNaN}) {
    for (int n : sizes) {
      for (int trial = 0; trial < 4; ++trial) {
        const std::vector<double> x = MakeTable(kind, n, rng);
        for (double at : PointsFor(x, rng)) {
          const KnotInterval want = Reference(x, n, at);
          for (const KnotInterval got :
               {BracketKnots(x.data(), n, at), BisectKnots(x.data(), n, at)}) {
            ASSERT_EQ(got.lo, want.lo) << "kind " << static_cast<int>(kind)
                                       << ", n " << n << ", at " << at;
            ASSERT_EQ(got.hi, want.hi) << "kind " << static_cast<int>(kind)
                                       << ", n " << n << ", at " << at;
          }
        }
      }
    }
  }
}

}  // namespace
