// MinDis_Classify, which sums two classes side by side (in two variables
// or in the lanes of a vector), against the rule written class by class on
// every instruction set: random tables of odd and even sizes, with ties
// and classes that are not numbers at either place of a pair.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "support/bits.h"
#include "support/isa.h"
#include "zor_math.h"

namespace {

using zor::cpu::Isa;
using zor::testing::Bits;
using zor::testing::ForcedIsa;
using zor::testing::IsaName;

struct Shape {
  int bands, classes;
};

TEST(MinDisPairs, AgreeWithTheRuleClassByClass) {
  std::mt19937_64 rng(8);
  std::uniform_int_distribution<int> small(0, 3);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Shape shape : {Shape{1, 1}, Shape{1, 2}, Shape{6, 16}, Shape{7, 5},
                            Shape{36, 6}, Shape{3, 9}, Shape{70, 5}}) {
    for (int trial = 0; trial < 200; ++trial) {
      const int n = shape.bands, c = shape.classes;
      // Small whole numbers make ties common.
      std::vector<double> pixel(n), means(static_cast<std::size_t>(n) * c);
      for (double& x : pixel) x = small(rng);
      for (double& x : means) x = small(rng);
      if (trial % 3 == 1) means[(trial / 3) % c * n] = nan;
      double best = 1e32;
      int winner = -1;
      for (int i = 0; i < c; ++i) {
        double sum = 0.0;
        for (int j = 0; j < n; ++j) {
          const double d = pixel[j] - means[i * n + j];
          sum = sum + d * d;
        }
        if (sum < best) best = sum, winner = i;
      }
      for (Isa isa : {Isa::kPlain, Isa::kBaseline, Isa::kAvx2, Isa::kAvx512}) {
        if (!zor::cpu::Available(isa)) continue;
        const ForcedIsa forced(isa);
        double got = -1;
        ASSERT_EQ(
            MinDis_Classify(n, c, pixel.data(), means.data(), 0, 0.0, &got),
            winner)
            << IsaName(isa) << ", " << n << " bands, " << c
            << " classes, trial " << trial;
        ASSERT_EQ(Bits(got), Bits(best)) << IsaName(isa);
      }
    }
  }
}

}  // namespace
