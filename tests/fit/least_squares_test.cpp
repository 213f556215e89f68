// LinearLeastSquares: normal equations, fixed parameters, covariance and
// chi-square; the spreading of the covariance to full parameter order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "fit/fit.h"
#include "fit/weighted_line.h"
#include "support/bits.h"
#include "support/outputs.h"
#include "support/row_matrix.h"

namespace {

using ::testing::Each;
using zor::fit::LinearLeastSquares;
using zor::fit::SpreadCovariance;
using zor::testing::Bits;
using zor::testing::BitsOf;
using zor::testing::FailEachScratchRequest;
using zor::testing::kSentinelBits;
using zor::testing::RowMatrix;
using zor::testing::Sentinel;

// A problem and outputs filled with sentinels.
struct Problem {
  RowMatrix design;
  std::vector<double> observations;
  std::vector<double> sigmas;
  std::vector<int> flags;
  std::vector<double> params;
  RowMatrix covariance;
  double chi_square = Sentinel();

  Problem(RowMatrix design_rows, std::vector<double> y, std::vector<double> s,
          std::vector<int> use)
      : design(std::move(design_rows)),
        observations(std::move(y)),
        sigmas(std::move(s)),
        flags(std::move(use)),
        params(flags.size(), Sentinel()),
        covariance(static_cast<int>(flags.size()),
                   static_cast<int>(flags.size()), Sentinel()) {}

  int Solve() {
    return LinearLeastSquares(design.pointers(), observations.data(),
                              sigmas.data(), observations.size(), params.data(),
                              flags.data(), static_cast<int>(flags.size()),
                              covariance.pointers(), &chi_square);
  }
};

RowMatrix LineDesign(const std::vector<double>& x) {
  RowMatrix d(static_cast<int>(x.size()), 2);
  for (std::size_t i = 0; i < x.size(); ++i) {
    d(static_cast<int>(i), 0) = 1.0;
    d(static_cast<int>(i), 1) = x[i];
  }
  return d;
}

TEST(LinearLeastSquares, NothingToFitOrNoSolutionLeavesOutputsAlone) {
  Problem no_parameter({{1, 2}, {3, 4}}, {1, 2}, {1, 1}, {0, 0});
  Problem no_point(RowMatrix(0, 2), {}, {}, {1, 1});
  Problem identical_rows({{1, 2}, {1, 2}}, {1, 2}, {1, 1}, {1, 1});
  for (Problem* p : {&no_parameter, &no_point, &identical_rows}) {
    EXPECT_EQ(p->Solve(), 999);
    EXPECT_THAT(BitsOf(p->params), Each(kSentinelBits));
    EXPECT_EQ(Bits(p->chi_square), kSentinelBits);
  }
  EXPECT_THAT(BitsOf(no_parameter.covariance.values()), Each(kSentinelBits));
}

TEST(LinearLeastSquares, WeightedLineMatchesTheClosedForm) {
  const std::vector<double> x = {0, 1, 2, 3, 4, 5.5};
  const std::vector<double> y = {1.1, 2.9, 5.2, 6.8, 9.3, 11.7};
  const std::vector<double> sigma = {0.5, 1, 2, 1, 0.25, 3};
  Problem p(LineDesign(x), y, sigma, {1, 1});
  ASSERT_EQ(p.Solve(), 0);
  const zor::testing::LineFit line = zor::testing::FitLine(x, y, sigma);
  EXPECT_NEAR(p.params[0], line.a, 1e-12);
  EXPECT_NEAR(p.params[1], line.b, 1e-12);
  EXPECT_NEAR(p.covariance(0, 0), line.var_a, 1e-12);
  EXPECT_NEAR(p.covariance(1, 1), line.var_b, 1e-12);
  EXPECT_NEAR(p.covariance(0, 1), line.cov_ab, 1e-12);
  EXPECT_NEAR(p.covariance(1, 0), line.cov_ab, 1e-12);
  EXPECT_NEAR(p.chi_square, line.chi_square, 1e-12);
}

TEST(LinearLeastSquares, SigmaTwoWeighsAQuarterAndHalvesTheResidual) {
  // Constant model through 0 (sigma 1) and 3 (sigma 2): (0*1 + 3*0.25)/1.25.
  Problem p({{1}, {1}}, {0, 3}, {1, 2}, {1});
  ASSERT_EQ(p.Solve(), 0);
  EXPECT_NEAR(p.params[0], 0.6, 1e-15);
  EXPECT_NEAR(p.chi_square, 0.6 * 0.6 + (2.4 / 2) * (2.4 / 2), 1e-14);
  EXPECT_NEAR(p.covariance(0, 0), 1 / 1.25, 1e-15);
}

TEST(LinearLeastSquares, FixedParameterIsTheReducedProblem) {
  // y = a0 + a1 x + a2 x^2 with a1 held at 2: the same as fitting a0 and a2
  // to y - 2x, bit for bit, with a zero row and column for a1.
  std::mt19937_64 rng(3);
  std::normal_distribution<double> noise(0.0, 0.1);
  const int n = 9;
  RowMatrix full(n, 3), reduced(n, 2);
  std::vector<double> y(n), y_reduced(n), sigma(n);
  for (int i = 0; i < n; ++i) {
    const double x = 0.5 * i - 1.0;
    full(i, 0) = 1;
    full(i, 1) = x;
    full(i, 2) = x * x;
    reduced(i, 0) = 1;
    reduced(i, 1) = x * x;
    y[i] = 1 + 2 * x + 3 * x * x + noise(rng);
    y_reduced[i] = y[i] - 2.0 * x;
    sigma[i] = 0.5 + 0.25 * i;
  }
  Problem fixed(full, y, sigma, {1, 0, 1});
  fixed.params[1] = 2.0;
  Problem plain(reduced, y_reduced, sigma, {1, 1});
  ASSERT_EQ(fixed.Solve(), 0);
  ASSERT_EQ(plain.Solve(), 0);

  EXPECT_EQ(Bits(fixed.params[0]), Bits(plain.params[0]));
  EXPECT_EQ(Bits(fixed.params[1]), Bits(2.0));
  EXPECT_EQ(Bits(fixed.params[2]), Bits(plain.params[1]));
  const int position[] = {0, 2};
  for (int p = 0; p < 2; ++p) {
    for (int q = 0; q < 2; ++q) {
      EXPECT_EQ(Bits(fixed.covariance(position[p], position[q])),
                Bits(plain.covariance(p, q)));
    }
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fixed.covariance(1, i), 0.0);
    EXPECT_EQ(fixed.covariance(i, 1), 0.0);
  }
  // The fixed term takes part in the fit values of the chi-square.
  EXPECT_NEAR(fixed.chi_square, plain.chi_square, 1e-12);
  EXPECT_GT(fixed.chi_square, 0.0);
}

TEST(LinearLeastSquares, RandomSystemsSatisfyTheirNormalEquations) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::uniform_real_distribution<double> spread(0.5, 2.0);
  for (int params : {1, 3, 6}) {
    for (int points : {params, 4 * params}) {
      RowMatrix design(points, params);
      std::vector<double> y(points), sigma(points);
      for (int k = 0; k < points; ++k) {
        for (int l = 0; l < params; ++l) design(k, l) = value(rng);
        y[k] = value(rng);
        sigma[k] = spread(rng);
      }
      Problem p(design, y, sigma, std::vector<int>(params, 1));
      ASSERT_EQ(p.Solve(), 0);
      // The weighted residual is orthogonal to every column; for a square
      // system it vanishes.
      std::vector<double> residual(points);
      for (int k = 0; k < points; ++k) {
        double fit = 0;
        for (int l = 0; l < params; ++l) fit += design(k, l) * p.params[l];
        residual[k] = (y[k] - fit) / (sigma[k] * sigma[k]);
        if (points == params) {
          EXPECT_NEAR(y[k], fit, 1e-10);
        }
      }
      for (int l = 0; l < params; ++l) {
        double dot = 0;
        for (int k = 0; k < points; ++k) dot += design(k, l) * residual[k];
        EXPECT_NEAR(dot, 0.0, 1e-12) << params << "x" << points;
      }
    }
  }
}

TEST(LinearLeastSquares, WithoutScratchLeavesOutputsAlone) {
  const std::vector<double> x = {0, 1, 2};
  const int failures = FailEachScratchRequest([&] {
    Problem p(LineDesign(x), {1, 3, 5}, {1, 1, 1}, {1, 1});
    if (p.Solve() == 0) return true;
    EXPECT_THAT(BitsOf(p.params), Each(kSentinelBits));
    EXPECT_EQ(Bits(p.chi_square), kSentinelBits);
    return false;
  });
  EXPECT_GT(failures, 0);
}

// SpreadCovariance, which puts the fitted block of the covariance into
// full parameter order.
class SpreadCovarianceFlags
    : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(SpreadCovarianceFlags, MovesTheBlockToTheFittedPositions) {
  const std::vector<int>& flags = GetParam();
  const int n = static_cast<int>(flags.size());
  std::vector<int> fitted_positions;
  for (int i = 0; i < n; ++i) {
    if (flags[i] != 0) fitted_positions.push_back(i);
  }
  const int fitted = static_cast<int>(fitted_positions.size());
  // Distinct values in the block (not symmetric, so a transposition shows),
  // rubbish everywhere else.
  auto block = [](int p, int q) { return 10.0 * p + q + 1; };
  RowMatrix cov(n, n, -99.0);
  for (int p = 0; p < fitted; ++p) {
    for (int q = 0; q < fitted; ++q) cov(p, q) = block(p, q);
  }
  SpreadCovariance(cov.pointers(), n, flags.data(), fitted);

  std::vector<int> rank(n, -1);
  for (int p = 0; p < fitted; ++p) rank[fitted_positions[p]] = p;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const double expected =
          rank[i] >= 0 && rank[j] >= 0 ? block(rank[i], rank[j]) : 0.0;
      EXPECT_EQ(cov(i, j), expected) << i << "," << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, SpreadCovarianceFlags,
                         ::testing::Values(std::vector<int>{1, 0, 1},
                                           std::vector<int>{1, 1, 1},
                                           std::vector<int>{0, 1, 0, 1},
                                           std::vector<int>{0, 0, 5, -1, 0},
                                           std::vector<int>{1, 0, 0, 0},
                                           std::vector<int>{0, 0}));

}  // namespace
