// The five decision rules on every instruction set against their plain
// loops, bit for bit: class counts that fill two blocks of the widest
// lanes, one block, or leave tails of every length, band counts on both
// sides of the table the pixel is held in, and small whole numbers so that
// ties are common, with values that are not numbers in pixels, means,
// widths, spectra and matrices.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include "support/bits.h"
#include "support/isa.h"
#include "zor_math.h"

namespace {

using zor::cpu::Isa;
using zor::testing::Bits;
using zor::testing::BitsOf;
using zor::testing::ForcedIsa;
using zor::testing::IsaName;
using zor::testing::VectorIsas;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Tables {
  int bands, classes;
  std::vector<double> pixel, means, widths, deviations, inverses, priors,
      determinants, norms;
};

// Every rule's class, value and work arrays for one set of tables.
struct Outcome {
  std::vector<int> classes;
  std::vector<double> values;  // work arrays included

  bool operator==(const Outcome& o) const {
    return classes == o.classes && BitsOf(values) == BitsOf(o.values);
  }
};

Outcome Classify(const Tables& t) {
  Outcome o;
  const int n = t.bands, c = t.classes;
  double value = -1;
  for (int option : {0, 1}) {
    o.classes.push_back(MinDis_Classify(n, c, t.pixel.data(), t.means.data(),
                                        option, 4.0, &value));
    o.values.push_back(value);
    o.classes.push_back(Parallel_Classify(n, c, t.pixel.data(), t.means.data(),
                                          t.widths.data(), option, &value));
    o.values.push_back(value);
    o.classes.push_back(SpectralAngle_Classify(n, c, t.pixel.data(),
                                               t.means.data(), t.norms.data(),
                                               option, 0.5, &value));
    o.values.push_back(value);
  }
  std::vector<double> row(static_cast<std::size_t>(n) + 1, -7.0);
  double scalar = -7.0;
  o.classes.push_back(Mahala_Classify(n, c, t.deviations.data(),
                                      t.inverses.data(), 1, 10.0, &value,
                                      row.data(), &scalar));
  o.values.push_back(value);
  o.values.insert(o.values.end(), row.begin(), row.end());
  o.values.push_back(scalar);
  o.classes.push_back(MaxLike_Classify(
      n, c, t.deviations.data(), t.inverses.data(), t.priors.data(),
      t.determinants.data(), &value, row.data(), &scalar));
  o.values.push_back(value);
  o.values.insert(o.values.end(), row.begin(), row.end());
  o.values.push_back(scalar);
  return o;
}

TEST(DecisionRuleVectorPaths, MatchThePlainLoopsBitForBit) {
  std::mt19937_64 rng(41);
  std::uniform_int_distribution<int> small(-2, 2);
  const auto fill = [&](std::vector<double>& v, std::size_t size) {
    v.resize(size);
    for (double& x : v) x = small(rng);
  };
  struct Shape {
    int bands, classes;
  };
  for (const Shape shape :
       {Shape{0, 5}, Shape{1, 1}, Shape{1, 17}, Shape{2, 3}, Shape{3, 16},
        Shape{4, 7}, Shape{5, 33}, Shape{6, 8}, Shape{6, 16}, Shape{7, 9},
        Shape{9, 24}, Shape{13, 15}, Shape{36, 6}, Shape{70, 19}}) {
    for (int trial = 0; trial < 12; ++trial) {
      Tables t;
      const int n = t.bands = shape.bands, c = t.classes = shape.classes;
      const std::size_t nc = static_cast<std::size_t>(n) * c;
      fill(t.pixel, n);
      fill(t.means, nc);
      fill(t.widths, nc);
      fill(t.deviations, nc);
      fill(t.inverses, nc * n);
      fill(t.priors, c);
      fill(t.determinants, c);
      for (double& w : t.widths) w = w + 2;  // 0 to 4: in some boxes
      // Norms of the spectra, or a small whole number that rounds the
      // cosine beyond 1 now and then.
      t.norms.resize(c);
      for (int i = 0; i < c; ++i) {
        double s = 0;
        for (int j = 0; j < n; ++j)
          s = s + t.means[i * n + j] * t.means[i * n + j];
        t.norms[i] = trial % 2 ? s : s + small(rng);
      }
      // Not-a-numbers at some class's place in a block, or in the pixel.
      if (nc > 0 && trial % 4 == 1) {
        const std::size_t at = (trial / 4 * 7 + 3) % nc;
        t.means[at] = kNaN;
        t.widths[(at + 5) % nc] = kNaN;
        t.deviations[at] = kNaN;
        t.inverses[at * n % (nc * n)] = kNaN;
        t.norms[at % c] = kNaN;
      }
      if (n > 0 && trial == 6) t.pixel[n - 1] = kNaN;

      Outcome plain;
      {
        const ForcedIsa forced(Isa::kPlain);
        plain = Classify(t);
      }
      for (Isa isa : VectorIsas()) {
        const ForcedIsa forced(isa);
        EXPECT_TRUE(Classify(t) == plain)
            << IsaName(isa) << ", " << n << " bands, " << c << " classes, "
            << "trial " << trial;
      }
    }
  }
}

}  // namespace
