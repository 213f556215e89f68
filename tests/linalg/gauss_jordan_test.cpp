// Gauss-Jordan elimination with full pivoting (GaussJordan, GAUSSJ) and
// the 3 x 3 Newton correction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "frame/status.h"
#include "linalg/linalg.h"
#include "support/bits.h"
#include "support/outputs.h"
#include "support/row_matrix.h"
#include "zor_math.h"

namespace {

using zor::linalg::GaussJordan;
using zor::testing::Bits;
using zor::testing::BitsOf;
using zor::testing::FailEachScratchRequest;
using zor::testing::RowMatrix;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Element by element within `tolerance`; a NaN expected matches any NaN.
void ExpectMatrixNear(const RowMatrix& actual, const RowMatrix& expected,
                      double tolerance, const std::string& what) {
  ASSERT_EQ(actual.values().size(), expected.values().size()) << what;
  for (std::size_t i = 0; i < expected.values().size(); ++i) {
    const double a = actual.values()[i];
    const double e = expected.values()[i];
    if (std::isnan(e)) {
      EXPECT_TRUE(std::isnan(a)) << what << " element " << i << ": " << a;
    } else {
      EXPECT_NEAR(a, e, tolerance) << what << " element " << i;
    }
  }
}

RowMatrix RandomMatrix(int rows, int columns, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  RowMatrix m(rows, columns);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < columns; ++j) m(i, j) = value(rng);
  }
  return m;
}

RowMatrix Product(const RowMatrix& a, const RowMatrix& b) {
  RowMatrix c(a.rows(), b.columns());
  for (int i = 0; i < a.rows(); ++i) {
    for (int j = 0; j < b.columns(); ++j) {
      double sum = 0.0;
      for (int k = 0; k < a.columns(); ++k) sum += a(i, k) * b(k, j);
      c(i, j) = sum;
    }
  }
  return c;
}

double MaxDistanceFromIdentity(const RowMatrix& m) {
  double worst = 0.0;
  for (int i = 0; i < m.rows(); ++i) {
    for (int j = 0; j < m.columns(); ++j) {
      worst = std::fmax(worst, std::fabs(m(i, j) - (i == j ? 1.0 : 0.0)));
    }
  }
  return worst;
}

struct EliminationCase {
  const char* name;
  RowMatrix matrix;
  RowMatrix rhs;
  int status;
  RowMatrix matrix_after;
  RowMatrix rhs_after;
  double tolerance;  // zero: exact
  friend void PrintTo(const EliminationCase& c, std::ostream* os) {
    *os << c.name;
  }
};

class GaussJordanCases : public ::testing::TestWithParam<EliminationCase> {};

TEST_P(GaussJordanCases, StatusAndStateLeftBehind) {
  EliminationCase c = GetParam();
  EXPECT_EQ(GaussJordan(c.matrix.pointers(), c.matrix.rows(), c.rhs.pointers(),
                        c.rhs.columns()),
            c.status);
  ExpectMatrixNear(c.matrix, c.matrix_after, c.tolerance, "matrix");
  ExpectMatrixNear(c.rhs, c.rhs_after, c.tolerance, "rhs");
}

INSTANTIATE_TEST_SUITE_P(
    Examples, GaussJordanCases,
    ::testing::Values(
        EliminationCase{"Regular2x2",
                        {{2, 1}, {1, 3}},
                        {{3}, {5}},
                        0,
                        {{0.6, -0.2}, {-0.2, 0.4}},
                        {{0.8}, {1.4}},
                        1e-15},
        EliminationCase{"Identity",
                        {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                        {{1, 2}, {3, 4}, {5, 6}},
                        0,
                        {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                        {{1, 2}, {3, 4}, {5, 6}},
                        0},
        EliminationCase{"AllZero",
                        RowMatrix(3, 3),
                        {{1}, {2}, {3}},
                        999,
                        RowMatrix(3, 3),
                        {{1}, {2}, {3}},
                        0},
        // Step 0 pivots on the 2 at (0, 1) and exchanges the rows; step 1
        // meets the zero left at (0, 0).
        EliminationCase{"ZeroSecondPivot",
                        {{1, 2}, {0, 0}},
                        {{1}, {2}},
                        999,
                        {{0, 0}, {0.5, 0.5}},
                        {{2}, {0.5}},
                        0},
        // Four equal magnitudes: the last one met, (1, 1), is taken first.
        EliminationCase{"TieGoesToLastEntryMet",
                        {{1, 1}, {1, 1}},
                        {{1}, {2}},
                        999,
                        {{0, -1}, {1, 1}},
                        {{-1}, {2}},
                        0},
        // After step 0 every candidate left is not a number: no pivot.
        EliminationCase{"NoPivotAmongNaNs",
                        {{1, kNaN}, {kNaN, kNaN}},
                        {{1}, {1}},
                        999,
                        {{1, kNaN}, {kNaN, kNaN}},
                        {{1}, {kNaN}},
                        0},
        EliminationCase{"AllNaN",
                        {{kNaN, kNaN}, {kNaN, kNaN}},
                        {{1}, {2}},
                        999,
                        {{kNaN, kNaN}, {kNaN, kNaN}},
                        {{1}, {2}},
                        0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GaussJordan, OrderZeroAndNoRightHandSide) {
  EXPECT_EQ(GaussJordan(nullptr, 0, nullptr, 0), 0);
  RowMatrix m = {{2, 1}, {1, 3}};
  ASSERT_EQ(GaussJordan(m.pointers(), 2, nullptr, 0), 0);
  ExpectMatrixNear(m, {{0.6, -0.2}, {-0.2, 0.4}}, 1e-15, "inverse");
}

TEST(GaussJordan, TouchesOnlyTheLeadingBlock) {
  RowMatrix m = {{4, 1, 7}, {2, 3, 7}, {7, 7, 7}};
  RowMatrix rhs = {{1, 7}, {2, 7}, {7, 7}};
  ASSERT_EQ(GaussJordan(m.pointers(), 2, rhs.pointers(), 1), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m(i, 2), 7);
    EXPECT_EQ(m(2, i), 7);
    EXPECT_EQ(rhs(i, 1), 7);
  }
  EXPECT_EQ(rhs(2, 0), 7);
  // 4a + b = 1, 2a + 3b = 2.
  EXPECT_NEAR(rhs(0, 0), 0.1, 1e-15);
  EXPECT_NEAR(rhs(1, 0), 0.6, 1e-15);
}

TEST(GaussJordan, RandomSystemsSolveAndInvert) {
  std::mt19937_64 rng(7);
  for (int n : {1, 2, 5, 12, 40}) {
    const RowMatrix a = RandomMatrix(n, n, rng);
    const RowMatrix b = RandomMatrix(n, 3, rng);
    RowMatrix inverse = a;
    RowMatrix x = b;
    ASSERT_EQ(GaussJordan(inverse.pointers(), n, x.pointers(), 3), 0) << n;
    EXPECT_LT(MaxDistanceFromIdentity(Product(inverse, a)), 1e-10) << n;
    const RowMatrix ax = Product(a, x);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(ax(i, j), b(i, j), 1e-10) << n << ": " << i << "," << j;
      }
    }
  }
}

TEST(GAUSSJ, LeavesWhatGaussJordanLeaves) {
  std::mt19937_64 rng(11);
  const RowMatrix regular = RandomMatrix(6, 6, rng);
  const RowMatrix singular = {{1, 2}, {0, 0}};
  for (const RowMatrix& input : {regular, singular}) {
    const int n = input.rows();
    RowMatrix expected = input, expected_rhs(n, 2, 1.0);
    GaussJordan(expected.pointers(), n, expected_rhs.pointers(), 2);
    RowMatrix actual = input, actual_rhs(n, 2, 1.0);
    GAUSSJ(actual.pointers(), n, actual_rhs.pointers(), 2);
    for (std::size_t i = 0; i < expected.values().size(); ++i) {
      EXPECT_EQ(Bits(actual.values()[i]), Bits(expected.values()[i]));
    }
    for (std::size_t i = 0; i < expected_rhs.values().size(); ++i) {
      EXPECT_EQ(Bits(actual_rhs.values()[i]), Bits(expected_rhs.values()[i]));
    }
  }
}

TEST(GAUSSJ, WithoutScratchLeavesTheMatricesUntouched) {
  const RowMatrix input = {{2, 1}, {1, 3}};
  const RowMatrix input_rhs = {{3}, {5}};
  const int failures = FailEachScratchRequest([&] {
    RowMatrix m = input, rhs = input_rhs;
    GAUSSJ(m.pointers(), 2, rhs.pointers(), 1);
    if (m.values() != input.values()) return true;
    EXPECT_EQ(rhs.values(), input_rhs.values());
    return false;
  });
  EXPECT_GT(failures, 0);
}

TEST(GaussJordan, WithoutScratchRejectsAndTouchesNothing) {
  RowMatrix m = {{2, 1}, {1, 3}};
  zor::frame::FailScratchAfterForTesting(0);
  const int status = GaussJordan(m.pointers(), 2, nullptr, 0);
  zor::frame::FailScratchAfterForTesting(-1);
  EXPECT_EQ(status, 999);
  EXPECT_EQ(m.values(), RowMatrix({{2, 1}, {1, 3}}).values());
}

// NonLinearNewton33 ---------------------------------------------------------

TEST(NonLinearNewton33, IdentityJacobianPassesTheResidualsThrough) {
  RowMatrix j = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double correction[3];
  NonLinearNewton33(j.pointers(), 1, 2, 3, correction);
  EXPECT_THAT(correction, ::testing::ElementsAre(1, 2, 3));
  EXPECT_EQ(j.values(), RowMatrix({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}).values());
}

TEST(NonLinearNewton33, CorrectionIsTheInverseTimesTheResiduals) {
  const RowMatrix original = {{3, 1, -1}, {2, -4, 1}, {-1, 2, 5}};
  RowMatrix j = original;
  const double f[3] = {0.5, -1.25, 2.0};
  double correction[3];
  NonLinearNewton33(j.pointers(), f[0], f[1], f[2], correction);
  EXPECT_LT(MaxDistanceFromIdentity(Product(j, original)), 1e-14);
  for (int i = 0; i < 3; ++i) {
    // Summed left to right from the inverse left in the Jacobian...
    EXPECT_EQ(Bits(correction[i]),
              Bits(f[0] * j(i, 0) + f[1] * j(i, 1) + f[2] * j(i, 2)));
    // ...and solving J * correction = f.
    double row = 0.0;
    for (int k = 0; k < 3; ++k) row += original(i, k) * correction[k];
    EXPECT_NEAR(row, f[i], 1e-14);
  }
}

TEST(NonLinearNewton33, SingularJacobianGivesNaNCorrections) {
  for (RowMatrix j : {RowMatrix{{1, 2, 4}, {2, 4, 8}, {0, 1, 1}},
                      RowMatrix(3, 3), RowMatrix(3, 3, kNaN)}) {
    double correction[3] = {7, 7, 7};
    NonLinearNewton33(j.pointers(), 1, 2, 3, correction);
    for (double c : correction) EXPECT_TRUE(std::isnan(c)) << c;
  }
}

TEST(NonLinearNewton33, TakesNoScratch) {
  const RowMatrix input = {{3, 1, -1}, {2, -4, 1}, {-1, 2, 5}};
  RowMatrix expected = input, actual = input;
  double expected_correction[3], actual_correction[3];
  NonLinearNewton33(expected.pointers(), 1, 2, 3, expected_correction);
  zor::frame::FailScratchAfterForTesting(0);
  NonLinearNewton33(actual.pointers(), 1, 2, 3, actual_correction);
  zor::frame::FailScratchAfterForTesting(-1);
  EXPECT_EQ(BitsOf(actual.values()), BitsOf(expected.values()));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Bits(actual_correction[i]), Bits(expected_correction[i]));
  }
}

}  // namespace
