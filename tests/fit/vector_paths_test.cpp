// The vector paths of the fitting family against the plain loops, bit for
// bit: every instruction set this machine offers, sizes crossing every
// vector width and every block of buffered rows, used and unused points,
// fixed parameters, and coordinates that are infinite or not a number.
//
// Where two different NaNs meet in one operation, which of them comes out
// is the compiler's choice of operand order, in the plain loops as much as
// in the vector paths. So the only NaN fed in is the one the machine
// itself makes (infinity minus infinity): every NaN of a run then has the
// same bits, and the comparisons show exactly where NaN arises.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fit/fit.h"
#include "frame/cpu.h"
#include "support/bits.h"
#include "support/isa.h"
#include "support/row_matrix.h"
#include "zor_math.h"

namespace {

using zor::cpu::Isa;
using zor::testing::Bits;
using zor::testing::ForcedIsa;
using zor::testing::IsaName;
using zor::testing::RowMatrix;
using zor::testing::VectorIsas;

// The first element where two runs differ in their bits, or -1.
long FirstDifference(const std::vector<double>& a,
                     const std::vector<double>& b) {
  if (a.size() != b.size()) return 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Bits(a[i]) != Bits(b[i])) return static_cast<long>(i);
  }
  return -1;
}

// Runs `run` (which returns everything it wrote) under the plain loops and
// under each vector set, and expects the same bits.
template <class Run>
void ExpectEveryPathAsPlain(Run&& run) {
  std::vector<double> plain;
  {
    const ForcedIsa forced(Isa::kPlain);
    plain = run();
  }
  for (Isa isa : VectorIsas()) {
    const ForcedIsa forced(isa);
    const std::vector<double> fast = run();
    const long at = FirstDifference(fast, plain);
    EXPECT_EQ(at, -1) << IsaName(isa) << ": " << fast[at] << " where the plain "
                      << "loop has " << plain[at];
  }
}

void Append(std::vector<double>& all, const std::vector<double>& v) {
  all.insert(all.end(), v.begin(), v.end());
}

double MachineNaN() {
  volatile double infinity = std::numeric_limits<double>::infinity();
  return infinity - infinity;
}

// Values of many magnitudes, so that a changed order of operations would
// change low bits; with `specials`, about one value in twelve is NaN,
// infinite, huge (its cube overflows) or a signed zero.
class Values {
 public:
  Values(unsigned seed, bool specials) : rng_(seed), specials_(specials) {}

  double operator()(double scale = 1.0) {
    if (specials_ && rng_() % 12 == 0) {
      const double special[] = {MachineNaN(), HUGE_VAL, -HUGE_VAL,
                                1e200,        -0.0,     0.0};
      return special[rng_() % 6];
    }
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-6, 6);
    return scale * std::ldexp(mantissa(rng_), exponent(rng_));
  }
  bool OneIn(unsigned n) { return rng_() % n == 0; }

 private:
  std::mt19937_64 rng_;
  bool specials_;
};

constexpr int kTermsPerAxis[] = {0, 3, 4, 6, 10};

// The terms of the transformation types written out, coefficient layout
// order, for a design matrix built independently of the library's.
std::vector<double> Terms(int type, double x, double y) {
  switch (type) {
    case 1: return {x, y, 1};
    case 2: return {x, y, x * y, 1};
    case 3: return {x * x, y * y, x * y, x, y, 1};
    default:
      return {x * x * x, y * y * y, x * x * y, x * y * y, x * x,
              y * y,     x * y,     x,         y,         1};
  }
}

struct ControlPoints {
  std::vector<int> use;
  std::vector<double> src_x, src_y, dst_x, dst_y;

  ControlPoints(int count, unsigned seed, bool specials) {
    Values value(seed, specials);
    for (int i = 0; i < count; ++i) {
      use.push_back(value.OneIn(5) ? 0 : 1);
      src_x.push_back(value(100.0));
      src_y.push_back(value(100.0));
      dst_x.push_back(value(1e5));
      dst_y.push_back(value(1e5));
    }
  }

  // Everything CalcTransCoeff writes, status first.
  std::vector<double> Fit(int type) const {
    const int n = static_cast<int>(use.size());
    std::vector<double> coef(20, 0.5), resid(2 * use.size(), 0.5), rms(3, 0.5);
    const int status = CalcTransCoeff(
        type, n, use.data(), src_x.data(), src_y.data(), dst_x.data(),
        dst_y.data(), coef.data(), coef.data() + 10, resid.data(),
        resid.data() + n, &rms[0], &rms[1], &rms[2]);
    std::vector<double> all = {static_cast<double>(status)};
    Append(all, coef);
    Append(all, resid);
    Append(all, rms);
    return all;
  }
};

TEST(FitVectorPaths, CalcTransCoeffAsThePlainLoopAndAsTheDesignMatrixFit) {
  // Two equations per used point: 16 points fill one block of buffered
  // rows. Beside random specials, single ones in one used point: each
  // turns only some zeros of the block-diagonal rows into NaN.
  enum Single { kNone, kTargetXInfinite, kTargetYNaN, kSourceHuge };
  const struct {
    int count;
    bool specials;
    Single single;
  } cases[] = {{10, false, kNone},
               {15, false, kNone},
               {16, false, kNone},
               {17, false, kNone},
               {33, false, kNone},
               {100, false, kNone},
               {40, true, kNone},
               {120, true, kNone},
               {30, false, kTargetXInfinite},
               {30, false, kTargetYNaN},
               {30, false, kSourceHuge}};
  for (int type = 1; type <= 4; ++type) {
    for (const auto& c : cases) {
      SCOPED_TRACE("type " + std::to_string(type) + ", " +
                   std::to_string(c.count) + " points" +
                   (c.specials ? " with specials" : "") + ", single special " +
                   std::to_string(c.single));
      ControlPoints points(c.count, 1000u * type + c.count, c.specials);
      const int k = c.count / 2;
      points.use[k] = 1;
      if (c.single == kTargetXInfinite) points.dst_x[k] = HUGE_VAL;
      if (c.single == kTargetYNaN) points.dst_y[k] = MachineNaN();
      if (c.single == kSourceHuge) points.src_x[k] = 1e200;
      ExpectEveryPathAsPlain([&] { return points.Fit(type); });

      // The same coefficients as the general routine fitting the whole
      // block-diagonal design matrix with unit sigmas.
      const int n = kTermsPerAxis[type];
      std::vector<double> observations, sigmas;
      std::vector<std::vector<double>> rows;
      for (std::size_t i = 0; i < points.use.size(); ++i) {
        if (points.use[i] == 0) continue;
        const std::vector<double> t =
            Terms(type, points.src_x[i], points.src_y[i]);
        std::vector<double> x_row(2 * n, 0.0), y_row(2 * n, 0.0);
        for (int j = 0; j < n; ++j) x_row[j] = y_row[n + j] = t[j];
        rows.push_back(x_row);
        rows.push_back(y_row);
        observations.push_back(points.dst_x[i]);
        observations.push_back(points.dst_y[i]);
      }
      sigmas.assign(observations.size(), 1.0);
      std::vector<double*> design;
      for (auto& row : rows) design.push_back(row.data());
      std::vector<double> params(2 * n), covariance(4 * n * n);
      std::vector<double*> covariance_rows;
      for (int j = 0; j < 2 * n; ++j) {
        covariance_rows.push_back(covariance.data() + 2 * n * j);
      }
      std::vector<int> flags(2 * n, 1);
      double chi_square = 0;
      int status;
      {
        const ForcedIsa forced(Isa::kPlain);
        status = zor::fit::LinearLeastSquares(
            design.data(), observations.data(), sigmas.data(), design.size(),
            params.data(), flags.data(), 2 * n, covariance_rows.data(),
            &chi_square);
      }
      const std::vector<double> fitted = points.Fit(type);
      if (observations.size() < 2u * n) {
        EXPECT_EQ(fitted[0], 100);
        continue;
      }
      ASSERT_EQ(fitted[0], status == 0 ? 0 : 999);
      if (status != 0) continue;
      for (int j = 0; j < n; ++j) {
        EXPECT_EQ(Bits(fitted[1 + j]), Bits(params[j])) << j;
        EXPECT_EQ(Bits(fitted[11 + j]), Bits(params[n + j])) << j;
      }
    }
  }
}

TEST(FitVectorPaths, DoXYTransformAsThePlainLoop) {
  // Counts cross every vector width and the two-vector step; the offsets
  // move the outputs off their alignment. The large counts reach the
  // streamed stores, with outputs aligned alike and unlike.
  const struct {
    int count;
    int offset_x, offset_y;
  } cases[] = {{1, 0, 0},
               {2, 0, 0},
               {3, 1, 0},
               {4, 0, 0},
               {5, 0, 1},
               {7, 1, 1},
               {8, 0, 0},
               {9, 0, 0},
               {15, 1, 0},
               {17, 0, 0},
               {(1 << 20) + 5, 0, 0},
               {(1 << 20) + 9, 1, 1},
               {(1 << 20) + 3, 0, 1}};
  Values value(5, /*specials=*/true);
  for (const auto& c : cases) {
    std::vector<double> x(c.count), y(c.count);
    for (int i = 0; i < c.count; ++i) {
      x[i] = value(10.0);
      y[i] = value(10.0);
    }
    for (int type = 1; type <= 4; ++type) {
      SCOPED_TRACE("type " + std::to_string(type) + ", " +
                   std::to_string(c.count) + " points, offsets " +
                   std::to_string(c.offset_x) + " " +
                   std::to_string(c.offset_y));
      // Specials in the positions only: in a coefficient they would make
      // every output NaN.
      Values coefficient(type, /*specials=*/false);
      std::vector<double> coef_x(10), coef_y(10);
      for (int j = 0; j < 10; ++j) {
        coef_x[j] = coefficient();
        coef_y[j] = coefficient();
      }
      ExpectEveryPathAsPlain([&] {
        std::vector<double> out_x(c.count + 1, 0.5), out_y(c.count + 1, 0.5);
        DoXYTransform(type, coef_x.data(), coef_y.data(), c.count, x.data(),
                      y.data(), out_x.data() + c.offset_x,
                      out_y.data() + c.offset_y);
        Append(out_x, out_y);
        return out_x;
      });
    }
  }
}

TEST(FitVectorPaths, OverlappingOutputsAreWrittenAsThePlainLoopWritesThem) {
  // Each point then reads what earlier points stored: in place, and with
  // the Y output one element into the X output.
  const double coef_x[10] = {0.5, -2, 3, 0.25, 1, -1, 2, 0.125, 7, 5};
  const double coef_y[10] = {-1, 0.5, 4, 2, -3, 0.75, 1, -6, 0.5, -2};
  for (int type = 1; type <= 4; ++type) {
    SCOPED_TRACE("type " + std::to_string(type));
    ExpectEveryPathAsPlain([&] {
      std::vector<double> x(19), y(19);
      for (int i = 0; i < 19; ++i) {
        x[i] = 0.5 * i - 3;
        y[i] = 2.0 - 0.25 * i;
      }
      DoXYTransform(type, coef_x, coef_y, 19, x.data(), y.data(), x.data(),
                    y.data());
      std::vector<double> both(21, 1.0);
      DoXYTransform(type, coef_x, coef_y, 20, both.data(), both.data(),
                    both.data(), both.data() + 1);
      Append(x, y);
      Append(x, both);
      return x;
    });
  }
}

TEST(FitVectorPaths, PolyFitAsThePlainLoop) {
  const struct {
    int count;
    bool specials;
  } cases[] = {{12, false}, {31, false}, {32, false},
               {33, false}, {70, false}, {45, true}};
  for (int degree = 0; degree <= 9; ++degree) {
    for (const auto& c : cases) {
      SCOPED_TRACE("degree " + std::to_string(degree) + ", " +
                   std::to_string(c.count) + " points" +
                   (c.specials ? " with specials" : ""));
      Values value(100u * degree + c.count, c.specials);
      std::vector<int> use;
      std::vector<double> x, y, sigmas;
      for (int i = 0; i < c.count; ++i) {
        use.push_back(value.OneIn(6) ? 0 : 1);
        x.push_back(value(2.0));
        y.push_back(value(10.0));
        sigmas.push_back(0.5 + std::abs(value()));
      }
      ExpectEveryPathAsPlain([&] {
        std::vector<double> coefficients(10, 0.5), residuals(c.count, 0.5);
        std::vector<double> rms_chi(2, 0.5);
        const int status = PolyFit(degree, c.count, use.data(), x.data(),
                                   y.data(), sigmas.data(), coefficients.data(),
                                   residuals.data(), &rms_chi[0], &rms_chi[1]);
        std::vector<double> all = {static_cast<double>(status)};
        Append(all, coefficients);
        Append(all, residuals);
        Append(all, rms_chi);
        return all;
      });
    }
  }
}

TEST(FitVectorPaths, LinearLeastSquaresAsThePlainLoop) {
  // Parameter counts up to 21 cross every tile of rows and columns; some
  // parameters are held fixed; row counts cross the blocks of 32 rows.
  for (int params = 1; params <= 21; ++params) {
    for (int rows : {params, 31, 32, 33, 97}) {
      for (bool fixed : {false, true}) {
        if (rows < params) continue;
        SCOPED_TRACE(std::to_string(params) + " parameters, " +
                     std::to_string(rows) + " rows" +
                     (fixed ? ", some fixed" : ""));
        Values value(1000u * params + rows + fixed, /*specials=*/rows == 97);
        RowMatrix design(rows, params);
        std::vector<double> observations(rows), sigmas(rows);
        for (int k = 0; k < rows; ++k) {
          for (int l = 0; l < params; ++l) design(k, l) = value();
          observations[k] = value(100.0);
          sigmas[k] = 0.25 + std::abs(value());
        }
        std::vector<int> flags(params, 1);
        std::vector<double> start(params, 0.0);
        if (fixed) {
          for (int l = 0; l < params; l += 3) {
            flags[l] = 0;
            start[l] = value();
          }
          flags[params - 1] = 1;
        }
        ExpectEveryPathAsPlain([&] {
          std::vector<double> p = start;
          RowMatrix covariance(params, params, 0.5);
          double chi_square = 0.5;
          const int status = zor::fit::LinearLeastSquares(
              design.pointers(), observations.data(), sigmas.data(),
              static_cast<std::size_t>(rows), p.data(), flags.data(), params,
              covariance.pointers(), &chi_square);
          std::vector<double> all = {static_cast<double>(status), chi_square};
          Append(all, p);
          Append(all, covariance.values());
          return all;
        });
      }
    }
  }
}

}  // namespace
