// The covariance rules' quadratic forms against the two matrix products
// they are defined by (the library's mmul), bit for bit, work arrays
// included.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "linalg/linalg.h"
#include "support/bits.h"
#include "zor_math.h"

namespace {

using zor::testing::Bits;
using zor::testing::BitsOf;

struct Shape {
  int bands, classes;
};

TEST(QuadraticForms, EqualTheTwoMatrixProductsBitForBit) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  for (const Shape shape : {Shape{1, 1}, Shape{2, 3}, Shape{3, 2}, Shape{6, 16},
                            Shape{9, 4}, Shape{17, 5}, Shape{36, 6}}) {
    const int n = shape.bands, c = shape.classes;
    std::vector<double> deviations(static_cast<std::size_t>(n) * c);
    std::vector<double> inverses(static_cast<std::size_t>(n) * n * c);
    std::vector<double> priors(c), determinants(c);
    for (double& x : deviations) x = value(rng);
    for (double& x : inverses) x = value(rng);
    for (double& x : priors) x = std::fabs(value(rng)) + 0.01;
    for (double& x : determinants) x = value(rng);

    // The reference: both products by mmul for every class.
    std::vector<double> row(n), want_row(n), forms(c);
    double scalar = 0;
    for (int i = 0; i < c; ++i) {
      const double* v = &deviations[static_cast<std::size_t>(i) * n];
      const double* m = &inverses[static_cast<std::size_t>(i) * n * n];
      zor::linalg::Multiply(v, m, want_row.data(), 1, n, n, n);
      zor::linalg::Multiply(want_row.data(), v, &scalar, 1, n, n, 1);
      forms[i] = scalar;
    }
    double best = 1e32, best_score = -1e30;
    int winner = -1, likeliest = -1;
    for (int i = 0; i < c; ++i) {
      if (forms[i] < best) best = forms[i], winner = i;
      const double score = (std::log(std::fabs(priors[i])) -
                            0.5 * std::log(std::fabs(determinants[i]))) -
                           0.5 * forms[i];
      if (score > best_score) best_score = score, likeliest = i;
    }

    double got = 0, got_scalar = 0;
    EXPECT_EQ(Mahala_Classify(n, c, deviations.data(), inverses.data(), 0, 0,
                              &got, row.data(), &got_scalar),
              winner);
    EXPECT_EQ(Bits(got), Bits(best)) << n << " bands";
    EXPECT_EQ(BitsOf(row), BitsOf(want_row)) << n << " bands";
    EXPECT_EQ(Bits(got_scalar), Bits(scalar)) << n << " bands";

    std::fill(row.begin(), row.end(), 0.0);
    EXPECT_EQ(MaxLike_Classify(n, c, deviations.data(), inverses.data(),
                               priors.data(), determinants.data(), &got,
                               row.data(), &got_scalar),
              likeliest);
    EXPECT_EQ(Bits(got), Bits(best_score)) << n << " bands";
    EXPECT_EQ(BitsOf(row), BitsOf(want_row)) << n << " bands";
  }
}

}  // namespace
