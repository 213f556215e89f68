// The vector paths of mmul, minver and GaussJordan against the plain loops,
// bit for bit: every order up to 70 (each remainder of the lanes and of
// the register tiles), a few orders that cross the cache blocks, row
// exchanges, failures at every column or step, and entries that are not
// finite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "frame/cpu.h"
#include "linalg/linalg.h"
#include "support/bits.h"
#include "support/isa.h"
#include "support/row_matrix.h"
#include "zor_math.h"

namespace {

using zor::cpu::Isa;
using zor::testing::Bits;
using zor::testing::IsaName;
using zor::testing::RowMatrix;
using zor::testing::VectorIsas;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Runs `f` with `isa` forced, then restores the normal choice.
template <class F>
void With(Isa isa, F&& f) {
  const zor::testing::ForcedIsa forced(isa);
  f();
}

::testing::AssertionResult SameBits(const std::vector<double>& expected,
                                    const std::vector<double>& actual) {
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure() << "sizes differ";
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (Bits(expected[i]) != Bits(actual[i])) {
      return ::testing::AssertionFailure()
             << "element " << i << ": " << expected[i] << " plain, "
             << actual[i] << " vector";
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<double> Random(std::size_t count, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> v(count);
  for (double& x : v) x = value(rng);
  return v;
}

// Puts a NaN, an infinity and a negative zero at random places.
void AddSpecialValues(std::vector<double>& v, std::mt19937_64& rng) {
  for (double special : {kNaN, kInf, -kInf, -0.0})
    v[rng() % v.size()] = special;
}

// The same without the NaN.
void AddInfinities(std::vector<double>& v, std::mt19937_64& rng) {
  for (double special : {kInf, -kInf, -0.0}) v[rng() % v.size()] = special;
}

// mmul -----------------------------------------------------------------------

struct Shape {
  int rows, inner, columns;
};

TEST(VectorPaths, MultiplyMatchesThePlainLoop) {
  std::vector<Shape> shapes;
  for (int n = 1; n <= 70; ++n) shapes.push_back({n, n, n});
  // Vectors, thin and wide products, inner lengths across the blocks of
  // the inner index, blocks of copied columns, and the sizes of a
  // classifier's quadratic form.
  shapes.insert(shapes.end(), {{1, 64, 64},
                               {64, 64, 1},
                               {1, 300, 1},
                               {3, 7, 129},
                               {5, 300, 9},
                               {2, 129, 33},
                               {130, 257, 67},
                               {67, 128, 40},
                               {200, 300, 150},
                               {257, 1, 255}});
  std::mt19937_64 rng(7);
  for (const Shape& s : shapes) {
    for (bool special : {false, true}) {
      std::vector<double> a = Random(std::size_t(s.rows) * s.inner, rng);
      std::vector<double> b = Random(std::size_t(s.inner) * s.columns, rng);
      if (special) {
        AddSpecialValues(a, rng);
        AddSpecialValues(b, rng);
      }
      const std::size_t count = std::size_t(s.rows) * s.columns;
      std::vector<double> plain(count, 7.0);
      With(Isa::kPlain, [&] {
        ASSERT_EQ(mmul(a.data(), b.data(), plain.data(), s.rows, s.inner,
                       s.inner, s.columns),
                  0);
      });
      for (Isa isa : VectorIsas()) {
        SCOPED_TRACE(std::string(IsaName(isa)) + " " + std::to_string(s.rows) +
                     "x" + std::to_string(s.inner) + " times " +
                     std::to_string(s.inner) + "x" + std::to_string(s.columns) +
                     (special ? " special" : ""));
        // A result that is not cleared first: every element is written.
        std::vector<double> vector(count, 7.0);
        With(isa, [&] {
          zor::linalg::Multiply(a.data(), b.data(), vector.data(), s.rows,
                                s.inner, s.inner, s.columns);
        });
        EXPECT_TRUE(SameBits(plain, vector));
      }
    }
  }
}

// minver ---------------------------------------------------------------------

struct Inversion {
  int status;
  double determinant;
  std::vector<double> matrix;  // the whole strided array, padding included
};

Inversion Invert(Isa isa, std::vector<double> m, int n, int stride,
                 double threshold) {
  Inversion out{-1, 0.0, {}};
  With(isa, [&] {
    out.status = minver(m.data(), n, stride, threshold, &out.determinant);
  });
  out.matrix = std::move(m);
  return out;
}

TEST(VectorPaths, MinverMatchesThePlainLoop) {
  struct Case {
    int order;
    int stride;
    int zero_column;  // -1: none; else the column where a pivot is missing
    // 1: a NaN (which fails at once), infinities and -0; 2: the infinities
    // and -0 alone, which the elimination runs through.
    int special;
    double threshold;
  };
  std::vector<Case> cases;
  for (int n = 2; n <= 70; ++n) {
    cases.push_back({n, n, -1, 0, 1e-300});
    cases.push_back({n, n + 3, -1, 0, 1e-300});
    // Fails at every column in turn, over the orders that cross the lanes.
    if (n <= 12) {
      for (int c = 0; c < n; ++c) cases.push_back({n, n, c, 0, 1e-300});
    }
  }
  for (int n : {8, 33, 70}) {
    cases.push_back({n, n + 1, -1, 1, 1e-300});
    cases.push_back({n, n + 1, -1, 2, 1e-300});
    cases.push_back({n, n, n / 2, 0, 1e-300});
    // An absolute threshold that some pivot of a random matrix is below.
    cases.push_back({n, n, -1, 0, 0.3});
  }
  for (int n : {2, 3, 5, 17}) cases.push_back({n, n, -1, 2, 1e-300});
  for (int n : {100, 257, 500}) cases.push_back({n, n + 5, -1, 0, 1e-300});

  std::mt19937_64 rng(11);
  for (const Case& c : cases) {
    const std::size_t size = std::size_t(c.order) * c.stride;
    // The padding past each row holds a value no path may touch.
    std::vector<double> m = Random(size, rng);
    if (c.special == 1) AddSpecialValues(m, rng);
    if (c.special == 2) AddInfinities(m, rng);
    for (int i = 0; i < c.order; ++i) {
      for (int j = c.order; j < c.stride; ++j) {
        m[std::size_t(i) * c.stride + j] = zor::testing::Sentinel();
      }
      if (c.zero_column >= 0) m[std::size_t(i) * c.stride + c.zero_column] = 0;
    }
    const Inversion plain =
        Invert(Isa::kPlain, m, c.order, c.stride, c.threshold);
    if (c.zero_column >= 0) {
      ASSERT_EQ(plain.status, 1);
    }
    for (Isa isa : VectorIsas()) {
      SCOPED_TRACE(std::string(IsaName(isa)) + " order " +
                   std::to_string(c.order) + " stride " +
                   std::to_string(c.stride) + " zero column " +
                   std::to_string(c.zero_column) +
                   (c.special == 1   ? " NaN"
                    : c.special == 2 ? " infinite"
                                     : ""));
      const Inversion vector = Invert(isa, m, c.order, c.stride, c.threshold);
      EXPECT_EQ(vector.status, plain.status);
      EXPECT_TRUE(SameBits({plain.determinant}, {vector.determinant}));
      EXPECT_TRUE(SameBits(plain.matrix, vector.matrix));
    }
  }
}

// GaussJordan ----------------------------------------------------------------

struct Solution {
  int status;
  RowMatrix matrix, rhs;
};

Solution Solve(Isa isa, RowMatrix matrix, RowMatrix rhs) {
  int status = -1;
  With(isa, [&] {
    status = zor::linalg::GaussJordan(matrix.pointers(), matrix.rows(),
                                      rhs.pointers(), rhs.columns());
  });
  return {status, matrix, rhs};
}

TEST(VectorPaths, GaussJordanMatchesThePlainLoop) {
  struct Case {
    int order;
    int rhs_count;
    int rank;  // below the order: the step at which the elimination fails
    bool special;
    bool ties = false;  // small integers: many candidates of equal magnitude
    // Outside the regular block NaN rather than 0: the elimination then
    // fails for want of any candidate that is a number.
    bool nan_outside = false;
  };
  std::vector<Case> cases;
  for (int n = 1; n <= 70; ++n) {
    cases.push_back({n, n % 3, n, false});
    if (n <= 12) {
      for (int rank = 0; rank < n; ++rank) cases.push_back({n, 1, rank, false});
    }
  }
  // Failures at every step of the first blocks of deferred updates, and
  // in the middle of later ones.
  for (int rank = 0; rank < 27; ++rank) {
    cases.push_back({27, 2, rank, false});
    cases.push_back({27, 1, rank, false, false, true});
  }
  for (int n : {9, 40, 70}) {
    cases.push_back({n, 2, n, true});
    cases.push_back({n, 1, n / 2, false});
    cases.push_back({n, 0, n / 2 + 3, false, false, true});
  }
  for (int n : {5, 16, 37, 64, 100}) cases.push_back({n, 1, n, false, true});
  for (int n : {100, 150}) cases.push_back({n, 1, n, false});

  std::mt19937_64 rng(13);
  for (const Case& c : cases) {
    const int n = c.order;
    // A rank-deficient matrix: a regular block of order `rank`, zeros
    // elsewhere, rows and columns shuffled. The elimination takes the
    // block's pivots and then finds only exact zeros.
    std::vector<double> values = Random(std::size_t(n) * n, rng);
    if (c.ties) {
      for (double& v : values) v = static_cast<double>(rng() % 5) - 2.0;
    }
    std::vector<int> rows(n), columns(n);
    std::iota(rows.begin(), rows.end(), 0);
    std::iota(columns.begin(), columns.end(), 0);
    std::shuffle(rows.begin(), rows.end(), rng);
    std::shuffle(columns.begin(), columns.end(), rng);
    RowMatrix matrix(n, n), rhs(n, c.rhs_count);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        const bool in_block = i < c.rank && j < c.rank;
        matrix(rows[i], columns[j]) = in_block        ? values[i * n + j]
                                      : c.nan_outside ? kNaN
                                                      : 0.0;
      }
    }
    if (c.special) {
      matrix(rng() % n, rng() % n) = kNaN;
      matrix(rng() % n, rng() % n) = kInf;
      for (int j = 0; j < n; ++j) matrix(n - 1, j) = kNaN;
    }
    const std::vector<double> r = Random(std::size_t(n) * c.rhs_count, rng);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < c.rhs_count; ++j) rhs(i, j) = r[i * c.rhs_count + j];
    }

    const Solution plain = Solve(Isa::kPlain, matrix, rhs);
    if (c.rank < n) {
      ASSERT_EQ(plain.status, 999);
    }
    for (Isa isa : VectorIsas()) {
      SCOPED_TRACE(std::string(IsaName(isa)) + " order " + std::to_string(n) +
                   " rank " + std::to_string(c.rank) +
                   (c.special ? " special" : "") + (c.ties ? " ties" : "") +
                   (c.nan_outside ? " NaN outside" : ""));
      const Solution vector = Solve(isa, matrix, rhs);
      EXPECT_EQ(vector.status, plain.status);
      EXPECT_TRUE(SameBits(plain.matrix.values(), vector.matrix.values()));
      EXPECT_TRUE(SameBits(plain.rhs.values(), vector.rhs.values()));
    }
  }
}

TEST(VectorPaths, GaussJordanTakesANegativeRightHandSideCountAsNone) {
  std::mt19937_64 rng(17);
  for (int n : {3, 8, 40}) {
    RowMatrix matrix(n, n);
    const std::vector<double> values = Random(std::size_t(n) * n, rng);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) matrix(i, j) = values[i * n + j];
    }
    RowMatrix expected = matrix;
    With(Isa::kPlain, [&] {
      ASSERT_EQ(zor::linalg::GaussJordan(expected.pointers(), n, nullptr, 0),
                0);
    });
    for (Isa isa : {Isa::kPlain, Isa::kBaseline, Isa::kAvx2, Isa::kAvx512}) {
      if (!zor::cpu::Available(isa)) continue;
      RowMatrix inverse = matrix;
      With(isa, [&] {
        EXPECT_EQ(zor::linalg::GaussJordan(inverse.pointers(), n, nullptr, -1),
                  0);
      });
      EXPECT_TRUE(SameBits(expected.values(), inverse.values())) << n;
    }
  }
}

}  // namespace
