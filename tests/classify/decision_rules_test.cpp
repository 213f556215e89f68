// The statistical decision rules: MinDis_Classify, Parallel_Classify,
// Mahala_Classify, MaxLike_Classify, SpectralAngle_Classify.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support/bits.h"
#include "zor_math.h"

namespace {

using ::testing::ElementsAre;
using zor::testing::Bits;
using zor::testing::Sentinel;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

double Below(double x) { return std::nextafter(x, -kInf); }

// Three class centres in two bands, shared by the distance rules.
const std::vector<double> kMeans = {0, 0,   // class 0
                                    4, 0,   // class 1
                                    0, 4};  // class 2

// One pixel run through a rule, with the class and the value expected.
struct PixelCase {
  const char* what;
  std::vector<double> pixel;
  int band_count;
  int class_count;
  int option;  // use_threshold, or force_assign for the parallelepiped
  double threshold;
  int expected_class;
  double expected_value;
  double tolerance;  // 0: the bits must match
};

void ExpectValue(double value, const PixelCase& c) {
  if (c.tolerance == 0) {
    EXPECT_EQ(Bits(value), Bits(c.expected_value)) << value;
  } else {
    EXPECT_NEAR(value, c.expected_value, c.tolerance);
  }
}

// Squared distances to kMeans; all of them exact.
const PixelCase kMinimumDistanceCases[] = {
    {"nearest centre", {1, 0}, 2, 3, 0, 0, 0, 1, 0},
    {"tie of 0 and 1: lower wins", {2, 0}, 2, 3, 0, 0, 0, 4, 0},
    {"tie of 1 and 2: lower wins", {4, 4}, 2, 3, 0, 0, 1, 16, 0},
    {"threshold off never rejects", {3, 1}, 2, 3, 0, 0, 1, 2, 0},
    {"threshold equal to the winner", {3, 1}, 2, 3, 1, 2, 1, 2, 0},
    {"threshold just below the winner", {3, 1}, 2, 3, 1, Below(2), -1, 2, 0},
    {"no classes", {3, 1}, 2, 0, 0, 0, -1, 1e32, 0},
    {"no classes, threshold above start", {3, 1}, 2, 0, 1, 1e33, -1, 1e32, 0},
    {"every distance beyond start", {1e20, 0}, 2, 3, 0, 0, -1, 1e32, 0},
    {"pixel not a number", {kNaN, 0}, 2, 3, 0, 0, -1, 1e32, 0},
};

TEST(MinimumDistance, ClassAndSquaredDistancePerPixel) {
  for (const PixelCase& c : kMinimumDistanceCases) {
    SCOPED_TRACE(c.what);
    double value = Sentinel();
    EXPECT_EQ(MinDis_Classify(c.band_count, c.class_count, c.pixel.data(),
                              kMeans.data(), c.option, c.threshold, &value),
              c.expected_class);
    ExpectValue(value, c);
  }
}

TEST(MinimumDistance, NoBandsPutsEveryClassAtZero) {
  double value = Sentinel();
  EXPECT_EQ(MinDis_Classify(0, 3, nullptr, nullptr, 1, 0.0, &value), 0);
  EXPECT_EQ(value, 0.0);
}

// Boxes around kMeans: small ones for classes 0 and 1, a wide one (x in
// [-3, 3], y in [1, 7]) for class 2.
const std::vector<double> kHalfWidths = {0.5, 0.5, 0.5, 0.5, 3, 3};

const PixelCase kParallelepipedCases[] = {
    {"inside its own box", {0.25, 0}, 2, 3, 0, 0, 0, 0.25, 0},
    {"in class 2's box, nearer class 0", {0, 1.5}, 2, 3, 0, 0, 0, 1.5, 0},
    {"on the edge of a box counts as inside", {4.5, 0}, 2, 3, 0, 0, 1, 0.5, 0},
    {"just beyond the edge",
     {std::nextafter(4.5, kInf), 0},
     2,
     3,
     0,
     0,
     -1,
     0.5,
     1e-15},
    {"in no box", {2, 0}, 2, 3, 0, 0, -1, 2, 0},
    {"in no box, forced: nearest, lower on ties", {2, 0}, 2, 3, 1, 0, 0, 2, 0},
    {"no classes", {2, 0}, 2, 0, 0, 0, -1, 1e32, 0},
    {"no classes, forced", {2, 0}, 2, 0, 1, 0, -1, 1e32, 0},
    {"pixel not a number, forced", {kNaN, 0}, 2, 3, 1, 0, -1, 1e32, 0},
    {"no bands: inside every box", {}, 0, 3, 0, 0, 0, 0, 0},
};

TEST(Parallelepiped, ClassAndDistancePerPixel) {
  for (const PixelCase& c : kParallelepipedCases) {
    SCOPED_TRACE(c.what);
    double value = Sentinel();
    EXPECT_EQ(
        Parallel_Classify(c.band_count, c.class_count, c.pixel.data(),
                          kMeans.data(), kHalfWidths.data(), c.option, &value),
        c.expected_class);
    ExpectValue(value, c);
  }
}

// With identity inverse covariances the quadratic form of the pixel's
// deviations is its squared distance, summed in the same order: the
// Mahalanobis rule must then agree with the minimum-distance table bit for
// bit.
TEST(Mahalanobis, WithIdentityCovariancesIsTheMinimumDistanceRule) {
  const std::vector<double> identity = {1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1};
  for (const PixelCase& c : kMinimumDistanceCases) {
    SCOPED_TRACE(c.what);
    std::vector<double> deviations(6);
    for (int i = 0; i < 6; ++i) deviations[i] = c.pixel[i % 2] - kMeans[i];
    double value = Sentinel();
    double work_row[2], work_scalar = Sentinel();
    EXPECT_EQ(
        Mahala_Classify(2, c.class_count, deviations.data(), identity.data(),
                        c.option, c.threshold, &value, work_row, &work_scalar),
        c.expected_class);
    ExpectValue(value, c);
  }
}

TEST(Mahalanobis, LeavesTheLastClassProductsInTheWorkArrays) {
  // Class 1's matrix is not symmetric: v^T M and M v differ.
  const std::vector<double> deviations = {1, 1, 1, 2};
  const std::vector<double> inverses = {1, 0, 0, 1,   // 2
                                        2, 1, 0, 3};  // v^T M = (2, 7); 16
  double value = 0, work_row[3] = {Sentinel(), Sentinel(), Sentinel()};
  double work_scalar = 0;
  EXPECT_EQ(Mahala_Classify(2, 2, deviations.data(), inverses.data(), 0, 0,
                            &value, work_row, &work_scalar),
            0);
  EXPECT_EQ(value, 2);
  EXPECT_THAT(std::vector<double>(work_row, work_row + 2), ElementsAre(2, 7));
  EXPECT_EQ(Bits(work_row[2]), zor::testing::kSentinelBits);
  EXPECT_EQ(work_scalar, 16);

  double score = 0;
  const double priors[] = {1, 1}, determinants[] = {1, 1};
  EXPECT_EQ(MaxLike_Classify(2, 2, deviations.data(), inverses.data(), priors,
                             determinants, &score, work_row, &work_scalar),
            0);
  EXPECT_EQ(score, -1);
  EXPECT_THAT(std::vector<double>(work_row, work_row + 2), ElementsAre(2, 7));
  EXPECT_EQ(work_scalar, 16);
}

// Without bands every quadratic form is the empty sum, 0, whatever the
// caller left in the work arrays: they are neither read nor written. A
// stale -1e6 once stood for every class's form (a score of +499999).
struct NoBandsCase {
  const char* what;
  int band_count;
  double stale;  // work_scalar before the call
};

const NoBandsCase kNoBandsCases[] = {
    {"stale negative form", 0, -1e6},
    {"stale positive form", 0, 5},
    {"stale NaN", 0, kNaN},
    {"negative band count", -3, -1e6},
};

TEST(QuadraticRules, WithoutBandsEveryFormIsZeroAndTheWorkIsUntouched) {
  const double priors[] = {0.25, 0.5, 0.25}, determinants[] = {1, 1, 4};
  for (const NoBandsCase& c : kNoBandsCases) {
    SCOPED_TRACE(c.what);
    double value = Sentinel(), work_row = Sentinel(), work_scalar = c.stale;
    // Every class at 0: class 0 wins; a threshold of 0 accepts it and one
    // just below rejects it.
    EXPECT_EQ(Mahala_Classify(c.band_count, 3, nullptr, nullptr, 1, 0, &value,
                              &work_row, &work_scalar),
              0);
    EXPECT_EQ(Bits(value), Bits(0.0));
    EXPECT_EQ(Mahala_Classify(c.band_count, 3, nullptr, nullptr, 1, Below(0.0),
                              &value, &work_row, &work_scalar),
              -1);
    EXPECT_EQ(Bits(value), Bits(0.0));
    // The score is the priors' and determinants' part alone: class 1's
    // ln 0.5 - 0.5 ln 1 is the largest.
    double score = Sentinel();
    EXPECT_EQ(MaxLike_Classify(c.band_count, 3, nullptr, nullptr, priors,
                               determinants, &score, &work_row, &work_scalar),
              1);
    EXPECT_EQ(Bits(score), Bits(std::log(0.5)));
    EXPECT_EQ(Bits(work_row), zor::testing::kSentinelBits);
    EXPECT_EQ(Bits(work_scalar), Bits(c.stale));
  }
}

// Maximum likelihood over one band with M = 1, so D_i = deviation_i^2.
struct LikelihoodCase {
  const char* what;
  std::vector<double> deviations, priors, determinants;
  int expected_class;
  double expected_score;
};

const LikelihoodCase kLikelihoodCases[] = {
    {"largest score", {0, 2}, {0.5, 0.5}, {1, 1}, 0, std::log(0.5)},
    {"equal scores: lower wins",
     {1, 1},
     {0.5, 0.5},
     {4, 4},
     0,
     (std::log(0.5) - 0.5 * std::log(4.0)) - 0.5},
    {"negative prior counts by its size",
     {0, 0},
     {-0.5, 0.25},
     {1, 1},
     0,
     std::log(0.5)},
    {"negative determinant counts by its size",
     {0, 0},
     {0.5, 0.5},
     {-1, 4},
     0,
     std::log(0.5)},
    {"prior 0 is never chosen",
     {0, 30},
     {0, 1e-300},
     {1, 1},
     1,
     std::log(1e-300) - 450},
    {"determinant 0 scores infinity", {0, 0}, {0.5, 0.5}, {1, 0}, 1, kInf},
    {"every score at or below start", {2e15, 3e15}, {1, 1}, {1, 1}, -1, -1e30},
    {"no classes", {}, {}, {}, -1, -1e30},
};

TEST(MaximumLikelihood, ClassAndScorePerPixel) {
  const std::vector<double> ones(2, 1.0);
  for (const LikelihoodCase& c : kLikelihoodCases) {
    SCOPED_TRACE(c.what);
    double score = Sentinel(), work_row, work_scalar;
    EXPECT_EQ(MaxLike_Classify(1, static_cast<int>(c.deviations.size()),
                               c.deviations.data(), ones.data(),
                               c.priors.data(), c.determinants.data(), &score,
                               &work_row, &work_scalar),
              c.expected_class);
    EXPECT_EQ(Bits(score), Bits(c.expected_score)) << score;
  }
}

// Spectra in two bands: class 0 of zero length, then the two axes and
// their diagonal. Class 3's squared norm is the host's to give; 1.9 (short
// of 2) pushes its cosine beyond 1 for a pixel on the diagonal.
const std::vector<double> kSpectra = {0, 0, 1, 0, 0, 1, 1, 1};
const std::vector<double> kSquareNorms = {0, 1, 1, 2};
const std::vector<double> kShortNorms = {0, 1, 1, 1.9};

const double kQuarterPi = std::acos(1 / std::sqrt(2.0));

const PixelCase kSpectralAngleCases[] = {
    {"same direction; zero spectrum never wins", {0, 3}, 2, 4, 0, 0, 2, 0, 0},
    // sqrt(2) * sqrt(8) rounds above 4: a small angle, not 0.
    {"diagonal",
     {2, 2},
     2,
     4,
     0,
     0,
     3,
     std::acos(4 / (std::sqrt(2.0) * std::sqrt(8.0))),
     0},
    {"tie of the axes: lower wins", {1, 1}, 2, 3, 0, 0, 1, kQuarterPi, 0},
    {"threshold equal to the winner",
     {1, 1},
     2,
     3,
     1,
     kQuarterPi,
     1,
     kQuarterPi,
     0},
    {"threshold just below the winner",
     {1, 1},
     2,
     3,
     1,
     Below(kQuarterPi),
     -1,
     kQuarterPi,
     0},
    {"threshold off never rejects", {-1, 0}, 2, 2, 0, 0, 1, std::acos(-1.0), 0},
    {"zero pixel: no angle is a number", {0, 0}, 2, 4, 0, 0, -1, 1e32, 0},
    {"no classes", {1, 1}, 2, 0, 1, 1e33, -1, 1e32, 0},
};

TEST(SpectralAngle, ClassAndAnglePerPixel) {
  for (const PixelCase& c : kSpectralAngleCases) {
    SCOPED_TRACE(c.what);
    double value = Sentinel();
    EXPECT_EQ(SpectralAngle_Classify(
                  c.band_count, c.class_count, c.pixel.data(), kSpectra.data(),
                  kSquareNorms.data(), c.option, c.threshold, &value),
              c.expected_class);
    ExpectValue(value, c);
  }
}

TEST(SpectralAngle, CosineBeyondOneNeverWins) {
  double value = Sentinel();
  EXPECT_EQ(
      SpectralAngle_Classify(2, 4, std::vector<double>{1, 1}.data(),
                             kSpectra.data(), kShortNorms.data(), 0, 0, &value),
      1);
  EXPECT_EQ(value, kQuarterPi);
}

// Every rule against a plain loop of its formula on random data: the same
// class and the same bits for 6 bands and 16 classes.
TEST(DecisionRules, MatchPlainLoopsBitForBit) {
  constexpr int kBands = 6, kClasses = 16;
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  const auto random = [&](std::size_t n) {
    std::vector<double> v(n);
    for (double& x : v) x = value(rng);
    return v;
  };
  int trials_in_a_box = 0;
  for (int trial = 0; trial < 50; ++trial) {
    SCOPED_TRACE(trial);
    const std::vector<double> pixel = random(kBands);
    const std::vector<double> means = random(kBands * kClasses);
    // Widths in [0, 4]: the pixel lies in some box in most trials, not all.
    std::vector<double> widths = random(kBands * kClasses);
    for (double& w : widths) w = 2 * std::fabs(w);
    const std::vector<double> inverses = random(kBands * kBands * kClasses);
    const std::vector<double> priors = random(kClasses);
    const std::vector<double> determinants = random(kClasses);

    std::vector<double> distance(kClasses), box_distance(kClasses),
        form(kClasses), score(kClasses), angle(kClasses), norms(kClasses),
        deviations(kBands * kClasses);
    bool found = false;
    double pixel_square = 0;
    for (int j = 0; j < kBands; ++j) pixel_square += pixel[j] * pixel[j];
    for (int i = 0; i < kClasses; ++i) {
      const double* m = &means[i * kBands];
      const double* w = &widths[i * kBands];
      const double* inv = &inverses[i * kBands * kBands];
      double* v = &deviations[i * kBands];
      bool inside = true;
      double d2 = 0, a2 = 0, q = 0, dot = 0, n = 0;
      for (int j = 0; j < kBands; ++j) {
        v[j] = pixel[j] - m[j];
        d2 += v[j] * v[j];
        if (std::fabs(v[j]) > w[j]) inside = false;
        a2 += std::fabs(v[j]) * std::fabs(v[j]);
        dot += pixel[j] * m[j];
        n += m[j] * m[j];
      }
      for (int j = 0; j < kBands; ++j) {
        double row = 0;
        for (int k = 0; k < kBands; ++k) row += v[k] * inv[k * kBands + j];
        q += row * v[j];
      }
      found = found || inside;
      distance[i] = d2;
      box_distance[i] = std::sqrt(a2);
      form[i] = q;
      score[i] = (std::log(std::fabs(priors[i])) -
                  0.5 * std::log(std::fabs(determinants[i]))) -
                 0.5 * q;
      norms[i] = n;
      angle[i] =
          std::fabs(std::acos(dot / (std::sqrt(n) * std::sqrt(pixel_square))));
    }
    const auto first_min = [](const std::vector<double>& v) {
      int best = 0;
      for (int i = 1; i < static_cast<int>(v.size()); ++i) {
        if (v[i] < v[best]) best = i;
      }
      return best;
    };
    const int nearest = first_min(distance);
    const int in_box = found ? first_min(box_distance) : -1;
    trials_in_a_box += found;
    const int closest_form = first_min(form);
    const int narrowest = first_min(angle);
    int likeliest = 0;
    for (int i = 1; i < kClasses; ++i) {
      if (score[i] > score[likeliest]) likeliest = i;
    }

    double out = 0, work_row[kBands], work_scalar = 0;
    EXPECT_EQ(MinDis_Classify(kBands, kClasses, pixel.data(), means.data(), 0,
                              0, &out),
              nearest);
    EXPECT_EQ(Bits(out), Bits(distance[nearest]));
    EXPECT_EQ(Parallel_Classify(kBands, kClasses, pixel.data(), means.data(),
                                widths.data(), 0, &out),
              in_box);
    EXPECT_EQ(Bits(out), Bits(box_distance[first_min(box_distance)]));
    EXPECT_EQ(
        Mahala_Classify(kBands, kClasses, deviations.data(), inverses.data(), 0,
                        0, &out, work_row, &work_scalar),
        closest_form);
    EXPECT_EQ(Bits(out), Bits(form[closest_form]));
    EXPECT_EQ(
        MaxLike_Classify(kBands, kClasses, deviations.data(), inverses.data(),
                         priors.data(), determinants.data(), &out, work_row,
                         &work_scalar),
        likeliest);
    EXPECT_EQ(Bits(out), Bits(score[likeliest]));
    EXPECT_EQ(SpectralAngle_Classify(kBands, kClasses, pixel.data(),
                                     means.data(), norms.data(), 0, 0, &out),
              narrowest);
    EXPECT_EQ(Bits(out), Bits(angle[narrowest]));
  }
  // Both outcomes of the box test were exercised.
  EXPECT_GT(trials_in_a_box, 0);
  EXPECT_LT(trials_in_a_box, 50);
}

}  // namespace
