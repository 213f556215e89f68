// Flat-matrix arithmetic: madd, msub, mmul, mtra.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "support/bits.h"
#include "zor_math.h"

namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using zor::testing::Bits;
using zor::testing::BitsOf;
using zor::testing::kSentinelBits;
using zor::testing::Sentinel;

std::vector<double> Sentinels(std::size_t n) {
  return std::vector<double>(n, Sentinel());
}

struct ShapeCase {
  int rows;
  int columns;
  friend void PrintTo(const ShapeCase& c, std::ostream* os) {
    *os << c.rows << " x " << c.columns;
  }
};

class ElementWiseRejects : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ElementWiseRejects, EmptyOrNegativeShapesWithResultUntouched) {
  const ShapeCase c = GetParam();
  const std::vector<double> a(16, 1.0), b(16, 2.0);
  std::vector<double> out = Sentinels(16);
  EXPECT_EQ(madd(a.data(), b.data(), out.data(), c.rows, c.columns), 999);
  EXPECT_EQ(msub(a.data(), b.data(), out.data(), c.rows, c.columns), 999);
  EXPECT_EQ(mtra(a.data(), out.data(), c.rows, c.columns), 999);
  EXPECT_THAT(BitsOf(out), Each(kSentinelBits));
}

INSTANTIATE_TEST_SUITE_P(Shapes, ElementWiseRejects,
                         ::testing::Values(ShapeCase{0, 3}, ShapeCase{3, 0},
                                           ShapeCase{0, 0}, ShapeCase{-1, 4},
                                           ShapeCase{4, -1}));

TEST(ElementWise, AddAndSubtractInPlace) {
  std::vector<double> a = {1, 2, 3, 4, 5, 6};
  std::vector<double> b = {10, 20, 30, 40, 50, 60};
  ASSERT_EQ(madd(a.data(), b.data(), a.data(), 2, 3), 0);
  EXPECT_THAT(a, ElementsAre(11, 22, 33, 44, 55, 66));
  // The first operand minus the second, written over the second.
  ASSERT_EQ(msub(a.data(), b.data(), b.data(), 3, 2), 0);
  EXPECT_THAT(b, ElementsAre(1, 2, 3, 4, 5, 6));
}

TEST(ElementWise, WritesExactlyRowsTimesColumns) {
  const std::vector<double> a(6, 1.5), b(6, 0.25);
  std::vector<double> out = Sentinels(8);
  ASSERT_EQ(msub(a.data(), b.data(), out.data(), 2, 3), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], 1.25);
  EXPECT_EQ(Bits(out[6]), kSentinelBits);
  EXPECT_EQ(Bits(out[7]), kSentinelBits);
}

struct MultiplyShape {
  int left_rows, left_columns, right_rows, right_columns;
  friend void PrintTo(const MultiplyShape& s, std::ostream* os) {
    *os << s.left_rows << " x " << s.left_columns << " times " << s.right_rows
        << " x " << s.right_columns;
  }
};

class MultiplyRejects : public ::testing::TestWithParam<MultiplyShape> {};

TEST_P(MultiplyRejects, BeforeReadingOrWriting) {
  const MultiplyShape s = GetParam();
  std::vector<double> out = Sentinels(4);
  // Null operands: nothing may be read once a dimension is rejected.
  EXPECT_EQ(mmul(nullptr, nullptr, out.data(), s.left_rows, s.left_columns,
                 s.right_rows, s.right_columns),
            999);
  EXPECT_THAT(BitsOf(out), Each(kSentinelBits));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MultiplyRejects,
    ::testing::Values(MultiplyShape{2, 2, 3, 2},  // inner sizes differ
                      MultiplyShape{0, 3, 3, 2},  // no left rows
                      MultiplyShape{2, 0, 0, 2},  // no inner dimension
                      MultiplyShape{2, 3, 3, 0},  // no right columns
                      MultiplyShape{-2, 3, 3, 2}));

TEST(Multiply, TwoByThreeTimesThreeByTwoWritesFourElements) {
  const std::vector<double> a = {1, 2, 3, 4, 5, 6};
  const std::vector<double> b = {7, 8, 9, 10, 11, 12};
  std::vector<double> out = Sentinels(6);
  ASSERT_EQ(mmul(a.data(), b.data(), out.data(), 2, 3, 3, 2), 0);
  EXPECT_THAT(std::vector<double>(out.begin(), out.begin() + 4),
              ElementsAre(58, 64, 139, 154));
  EXPECT_EQ(Bits(out[4]), kSentinelBits);
  EXPECT_EQ(Bits(out[5]), kSentinelBits);
}

TEST(Multiply, SumsRunInAscendingInnerIndex) {
  // 0 + 1e16 + 1 + (-1e16): the 1 is absorbed in ascending order only.
  const std::vector<double> row = {1e16, 1.0, -1e16};
  const std::vector<double> ones = {1.0, 1.0, 1.0};
  double dot = Sentinel();
  ASSERT_EQ(mmul(row.data(), ones.data(), &dot, 1, 3, 3, 1), 0);
  EXPECT_EQ(dot, 0.0);
}

TEST(Multiply, VectorTimesMatrixThenDotGiveTheQuadraticForm) {
  // The two products the covariance classifiers form: v^T M, then (v^T M) v.
  const std::vector<double> v = {1, 2};
  const std::vector<double> m = {2, 1, 1, 3};
  std::vector<double> w(2);
  double s = 0;
  ASSERT_EQ(mmul(v.data(), m.data(), w.data(), 1, 2, 2, 2), 0);
  EXPECT_THAT(w, ElementsAre(4, 7));
  ASSERT_EQ(mmul(w.data(), v.data(), &s, 1, 2, 2, 1), 0);
  EXPECT_EQ(s, 18);
}

TEST(Multiply, MatchesAPlainTripleLoopBitForBit) {
  std::mt19937_64 rng(20261222);
  std::uniform_real_distribution<double> value(-1e3, 1e3);
  const int n = 37, k = 53, m = 29;
  std::vector<double> a(n * k), b(k * m), out(n * m);
  for (double& x : a) x = value(rng);
  for (double& x : b) x = value(rng);
  ASSERT_EQ(mmul(a.data(), b.data(), out.data(), n, k, k, m), 0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m; ++j) {
      double sum = 0.0;
      for (int t = 0; t < k; ++t) sum = a[i * k + t] * b[t * m + j] + sum;
      ASSERT_EQ(Bits(out[i * m + j]), Bits(sum)) << i << "," << j;
    }
  }
}

TEST(Transpose, TwoByThree) {
  const std::vector<double> a = {1, 2, 3, 4, 5, 6};
  std::vector<double> out(6);
  ASSERT_EQ(mtra(a.data(), out.data(), 2, 3), 0);
  EXPECT_THAT(out, ElementsAre(1, 4, 2, 5, 3, 6));
}

TEST(Transpose, CopiesNotANumberBitsUnchanged) {
  // A signalling NaN with a payload, and a negative zero.
  const std::uint64_t snan = 0x7FF0000000000123ULL;
  const std::vector<double> a = {zor::testing::FromBits(snan), -0.0};
  std::vector<double> out(2);
  ASSERT_EQ(mtra(a.data(), out.data(), 1, 2), 0);
  EXPECT_EQ(Bits(out[0]), snan);
  EXPECT_EQ(Bits(out[1]), Bits(-0.0));
}

}  // namespace
