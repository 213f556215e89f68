// minver: in-place inversion with partial pivoting and determinant, and its
// agreement with the full-pivoting solver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "frame/scratch.h"
#include "support/bits.h"
#include "support/outputs.h"
#include "support/row_matrix.h"
#include "zor_math.h"

namespace {

using ::testing::Each;
using zor::testing::Bits;
using zor::testing::BitsOf;
using zor::testing::kSentinelBits;
using zor::testing::RowMatrix;
using zor::testing::Sentinel;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct InversionCase {
  const char* name;
  int order;
  std::vector<double> matrix;  // stride == order
  double threshold;
  int status;
  double determinant;
  std::vector<double> matrix_after;
  double tolerance;  // zero: exact
  friend void PrintTo(const InversionCase& c, std::ostream* os) {
    *os << c.name;
  }
};

class MinverCases : public ::testing::TestWithParam<InversionCase> {};

TEST_P(MinverCases, StatusDeterminantAndMatrix) {
  const InversionCase& c = GetParam();
  std::vector<double> m = c.matrix;
  double det = Sentinel();
  EXPECT_EQ(minver(m.data(), c.order, c.order, c.threshold, &det), c.status);
  EXPECT_NEAR(det, c.determinant, c.tolerance);
  for (std::size_t i = 0; i < m.size(); ++i) {
    EXPECT_NEAR(m[i], c.matrix_after[i], c.tolerance) << "element " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, MinverCases,
    ::testing::Values(
        // Pivot 6 in row 1: rows exchanged, sign changed; then pivot 1.
        InversionCase{"RowExchange",
                      2,
                      {4, 3, 6, 3},
                      1e-12,
                      0,
                      -6,
                      {-0.5, 0.5, 1, -2.0 / 3},
                      1e-15},
        InversionCase{"ThreeByThree",
                      3,
                      {1, 2, 0, 3, 1, 1, 2, 0, 1},
                      1e-12,
                      0,
                      -1,
                      {-1, 2, -2, 1, -1, 1, 2, -4, 5},
                      1e-14},
        // Second column: nothing at or below the diagonal is above 0.
        InversionCase{
            "Singular", 2, {1, 2, 2, 4}, 1e-12, 1, -2, {0.5, 2, -0.5, 0}, 0},
        // The threshold is absolute and only rows at or below are searched.
        InversionCase{"TinyLeadingPivot",
                      2,
                      {1e-12, 0, 0, 1},
                      1e-10,
                      1,
                      1,
                      {1e-12, 0, 0, 1},
                      0},
        InversionCase{
            "Diagonal", 2, {2, 0, 0, 2}, 1e-12, 0, 4, {0.5, 0, 0, 0.5}, 0},
        // |-2| ties with |2|: the earlier row keeps the pivot, no exchange.
        InversionCase{"TieKeepsTheEarlierRow",
                      2,
                      {-2, 1, 2, -1},
                      1e-12,
                      1,
                      -2,
                      {-0.5, -0.5, 1, 0},
                      0}),
    [](const auto& info) { return std::string(info.param.name); });

struct Rejection {
  int order;
  int leading_dimension;
  double threshold;
  friend void PrintTo(const Rejection& r, std::ostream* os) {
    *os << "order " << r.order << ", leading dimension " << r.leading_dimension
        << ", threshold " << r.threshold;
  }
};

class MinverRejects : public ::testing::TestWithParam<Rejection> {};

TEST_P(MinverRejects, WritesNothing) {
  const Rejection r = GetParam();
  // Four elements only: a rejected call may not read past them either.
  std::vector<double> m(4, Sentinel());
  double det = Sentinel();
  EXPECT_EQ(minver(m.data(), r.order, r.leading_dimension, r.threshold, &det),
            999);
  EXPECT_THAT(BitsOf(m), Each(kSentinelBits));
  EXPECT_EQ(Bits(det), kSentinelBits);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, MinverRejects,
    ::testing::Values(Rejection{1, 1, 1e-12}, Rejection{0, 1, 1e-12},
                      Rejection{-3, 1, 1e-12}, Rejection{501, 501, 1e-12},
                      Rejection{2, 2, 0.0}, Rejection{2, 2, -1.0},
                      Rejection{2, 2, std::numeric_limits<double>::quiet_NaN()},
                      // Rows closer than the order would overlap.
                      Rejection{2, 1, 1e-12}, Rejection{2, 0, 1e-12},
                      Rejection{2, -1, 1e-12}));

// A NaN anywhere in the matrix gives the failure status with a determinant
// that is not a number, and leaves the matrix as it was. Without the test
// the pivot search passes a NaN over: [[2, NaN], [0, 1]] came back with
// success, determinant 2 and a NaN in the inverse.
struct NaNCase {
  const char* what;
  int order;
  int stride;
  std::vector<double> matrix;  // order x stride
};

const NaNCase kNaNCases[] = {
    {"beside the pivots", 2, 2, {2, kNaN, 0, 1}},
    {"first element", 2, 2, {kNaN, 1, 1, 1}},
    {"below a pivot", 2, 2, {1, 2, kNaN, 4}},
    {"last element", 3, 3, {1, 0, 0, 0, 1, 0, 0, 0, kNaN}},
    {"in a singular matrix", 2, 2, {1, 2, 2, kNaN}},
    {"negative NaN in a strided matrix", 2, 3, {1, -kNaN, 0, 0, 1, 0}},
};

TEST(Minver, ANaNAnywhereFailsWithANaNDeterminant) {
  for (const NaNCase& c : kNaNCases) {
    SCOPED_TRACE(c.what);
    std::vector<double> m = c.matrix;
    double det = Sentinel();
    EXPECT_EQ(minver(m.data(), c.order, c.stride, 1e-300, &det),
              ZOR_MATH_PIVOT_NOT_ABOVE_THRESHOLD);
    EXPECT_TRUE(std::isnan(det));
    EXPECT_EQ(BitsOf(m), BitsOf(c.matrix));
  }
}

TEST(Minver, ANaNInThePaddingIsNotPartOfTheMatrix) {
  std::vector<double> strided = {4, 3, kNaN, 6, 3, kNaN};
  double det = 0;
  ASSERT_EQ(minver(strided.data(), 2, 3, 1e-12, &det), 0);
  EXPECT_EQ(det, -6);
  EXPECT_TRUE(std::isnan(strided[2]) && std::isnan(strided[5]));
}

TEST(Minver, StrideLeavesThePaddingAlone) {
  std::vector<double> packed = {4, 3, 6, 3};
  std::vector<double> strided = {4, 3, Sentinel(), 6, 3, Sentinel()};
  double det_packed = 0, det_strided = 0;
  ASSERT_EQ(minver(packed.data(), 2, 2, 1e-12, &det_packed), 0);
  ASSERT_EQ(minver(strided.data(), 2, 3, 1e-12, &det_strided), 0);
  EXPECT_EQ(Bits(det_strided), Bits(det_packed));
  EXPECT_EQ(Bits(strided[2]), kSentinelBits);
  EXPECT_EQ(Bits(strided[5]), kSentinelBits);
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      EXPECT_EQ(Bits(strided[i * 3 + j]), Bits(packed[i * 2 + j]));
    }
  }
}

TEST(Minver, TakesNoScratch) {
  std::vector<double> m = {4, 3, 6, 3};
  double det = 0;
  zor::frame::FailScratchAfterForTesting(0);
  const int status = minver(m.data(), 2, 2, 1e-12, &det);
  zor::frame::FailScratchAfterForTesting(-1);
  EXPECT_EQ(status, 0);
}

// Cross-checks with GAUSSJ ---------------------------------------------------

// A = P * L * U with a unit lower-triangular L, an upper-triangular U and a
// row permutation P, so det A = sign(P) * prod(diag U) is known beforehand.
struct KnownDeterminant {
  std::vector<double> matrix;
  double determinant;
};

KnownDeterminant MakeMatrix(int n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> entry(-0.5, 0.5);
  std::uniform_real_distribution<double> diagonal(0.5, 2.0);
  std::vector<double> l(n * n, 0.0), u(n * n, 0.0), lu(n * n, 0.0);
  double det = 1.0;
  for (int i = 0; i < n; ++i) {
    l[i * n + i] = 1.0;
    for (int j = 0; j < i; ++j) l[i * n + j] = entry(rng);
    const double d = diagonal(rng) * (rng() % 2 == 0 ? 1.0 : -1.0);
    u[i * n + i] = d;
    det *= d;
    for (int j = i + 1; j < n; ++j) u[i * n + j] = entry(rng);
  }
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < n; ++k) lu[i * n + j] += l[i * n + k] * u[k * n + j];
    }
  }
  std::vector<int> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  std::shuffle(perm.begin(), perm.end(), rng);
  // The sign of the permutation from its cycles.
  std::vector<bool> seen(n, false);
  for (int i = 0; i < n; ++i) {
    if (seen[i]) continue;
    int length = 0;
    for (int j = i; !seen[j]; j = perm[j]) {
      seen[j] = true;
      ++length;
    }
    if (length % 2 == 0) det = -det;
  }
  KnownDeterminant out{std::vector<double>(n * n), det};
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) out.matrix[perm[i] * n + j] = lu[i * n + j];
  }
  return out;
}

double MaxDistanceFromIdentityOfProduct(const std::vector<double>& a,
                                        const std::vector<double>& b, int n) {
  double worst = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int k = 0; k < n; ++k) sum += a[i * n + k] * b[k * n + j];
      worst = std::fmax(worst, std::fabs(sum - (i == j ? 1.0 : 0.0)));
    }
  }
  return worst;
}

TEST(Minver, AgreesWithGaussJordanOnRandomMatrices) {
  std::mt19937_64 rng(2026);
  for (int n : {2, 3, 7, 20}) {
    for (int trial = 0; trial < 5; ++trial) {
      const KnownDeterminant a = MakeMatrix(n, rng);
      std::vector<double> by_minver = a.matrix;
      double det = 0;
      ASSERT_EQ(minver(by_minver.data(), n, n, 1e-12, &det), 0);
      EXPECT_NEAR(det, a.determinant, 1e-10 * std::fabs(a.determinant))
          << n << " #" << trial;
      EXPECT_LT(MaxDistanceFromIdentityOfProduct(by_minver, a.matrix, n), 1e-9);

      RowMatrix by_gaussj(n, n);
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) by_gaussj(i, j) = a.matrix[i * n + j];
      }
      GAUSSJ(by_gaussj.pointers(), n, nullptr, 0);
      for (int i = 0; i < n * n; ++i) {
        EXPECT_NEAR(by_minver[i], by_gaussj.values()[i],
                    1e-9 * (1.0 + std::fabs(by_gaussj.values()[i])))
            << n << " #" << trial << " element " << i;
      }
    }
  }
}

TEST(Minver, InvertsAtTheLargestOrder) {
  const int n = 500;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> entry(-1.0, 1.0);
  std::vector<double> a(n * n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) a[i * n + j] = entry(rng) + (i == j ? n : 0);
  }
  std::vector<double> inverse = a;
  double det = 0;
  ASSERT_EQ(minver(inverse.data(), n, n, 1e-12, &det), 0);
  EXPECT_LT(MaxDistanceFromIdentityOfProduct(inverse, a, n), 1e-12);
}

}  // namespace
