// CalcTransCoeff and DoXYTransform: fitting polynomial transformations to
// control points and mapping coordinates through them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/bits.h"
#include "support/outputs.h"
#include "zor_math.h"

namespace {

using ::testing::Each;
using zor::testing::Bits;
using zor::testing::BitsOf;
using zor::testing::kSentinelBits;
using zor::testing::Sentinel;

constexpr int kTermsPerAxis[] = {0, 3, 4, 6, 10};

// The documented polynomial of each type, written out: C++ multiplies and
// adds left to right, so each term is coefficient first and the terms are
// summed in layout order.
double Polynomial(int type, const double* k, double x, double y) {
  switch (type) {
    case 1: return k[0] * x + k[1] * y + k[2];
    case 2: return k[0] * x + k[1] * y + k[2] * x * y + k[3];
    case 3:
      return k[0] * x * x + k[1] * y * y + k[2] * x * y + k[3] * x + k[4] * y +
             k[5];
    case 4:
      return k[0] * x * x * x + k[1] * y * y * y + k[2] * x * x * y +
             k[3] * x * y * y + k[4] * x * x + k[5] * y * y + k[6] * x * y +
             k[7] * x + k[8] * y + k[9];
  }
  return 0;
}

// Control points and outputs, the outputs filled with sentinels.
struct Fit {
  std::vector<int> use;
  std::vector<double> src_x, src_y, dst_x, dst_y;
  std::vector<double> coef_x = std::vector<double>(10, Sentinel());
  std::vector<double> coef_y = std::vector<double>(10, Sentinel());
  std::vector<double> resid_x, resid_y;
  double rms_x = Sentinel(), rms_y = Sentinel(), rms_total = Sentinel();

  void Add(double x, double y, double target_x, double target_y,
           bool used = true) {
    use.push_back(used ? 1 : 0);
    src_x.push_back(x);
    src_y.push_back(y);
    dst_x.push_back(target_x);
    dst_y.push_back(target_y);
    resid_x.push_back(Sentinel());
    resid_y.push_back(Sentinel());
  }

  int Run(int type) { return Run(type, static_cast<int>(use.size())); }
  int Run(int type, int count) {
    return CalcTransCoeff(type, count, use.data(), src_x.data(), src_y.data(),
                          dst_x.data(), dst_y.data(), coef_x.data(),
                          coef_y.data(), resid_x.data(), resid_y.data(), &rms_x,
                          &rms_y, &rms_total);
  }

  bool NothingWritten() const {
    for (const auto* v : {&coef_x, &coef_y, &resid_x, &resid_y}) {
      for (double d : *v) {
        if (Bits(d) != kSentinelBits) return false;
      }
    }
    return Bits(rms_x) == kSentinelBits && Bits(rms_y) == kSentinelBits &&
           Bits(rms_total) == kSentinelBits;
  }
};

// Points on a jittered grid, mapped by known polynomials plus noise; every
// fifth point is a check point.
Fit NoisyFit(int type, int count, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> jitter(-3.0, 3.0);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::vector<double> kx(10), ky(10);
  for (int j = 0; j < 10; ++j) {
    kx[j] = 1.0 / (j + 1);
    ky[j] = -0.5 / (j + 2);
  }
  kx[kTermsPerAxis[type] - 1] = 500000.0;  // map to projected metres
  ky[kTermsPerAxis[type] - 1] = 4200000.0;
  Fit fit;
  for (int i = 0; i < count; ++i) {
    const double x = 100.0 * (i % 7) + jitter(rng);
    const double y = 80.0 * (i / 7) + jitter(rng);
    fit.Add(x, y, Polynomial(type, kx.data(), x, y) + noise(rng),
            Polynomial(type, ky.data(), x, y) + noise(rng), i % 5 != 4);
  }
  return fit;
}

struct TooFew {
  const char* name;
  int type;
  int used;
  int unused;
  int count_passed;
  friend void PrintTo(const TooFew& c, std::ostream* os) { *os << c.name; }
};

constexpr int kAllPoints = -1000;

class CalcTransCoeffRejects : public ::testing::TestWithParam<TooFew> {};

TEST_P(CalcTransCoeffRejects, WithOneHundredAndWritesNothing) {
  const TooFew c = GetParam();
  Fit fit;
  for (int i = 0; i < c.used + c.unused; ++i) {
    fit.Add(i, i * i, 2 * i, 3 * i, i < c.used);
  }
  const int count = c.count_passed == kAllPoints
                        ? static_cast<int>(fit.use.size())
                        : c.count_passed;
  EXPECT_EQ(fit.Run(c.type, count), 100);
  EXPECT_TRUE(fit.NothingWritten());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CalcTransCoeffRejects,
    ::testing::Values(TooFew{"TypeZero", 0, 20, 0, kAllPoints},
                      TooFew{"TypeFive", 5, 20, 0, kAllPoints},
                      TooFew{"AffineTwoUsed", 1, 2, 5, kAllPoints},
                      TooFew{"BilinearThreeUsed", 2, 3, 1, kAllPoints},
                      TooFew{"SecondOrderFiveUsed", 3, 5, 0, kAllPoints},
                      TooFew{"ThirdOrderNineUsed", 4, 9, 3, kAllPoints},
                      TooFew{"NoPointUsed", 1, 0, 6, kAllPoints},
                      TooFew{"CountZero", 1, 6, 0, 0},
                      TooFew{"CountNegative", 1, 6, 0, -5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CalcTransCoeff, CollinearPointsAreSingular) {
  Fit fit;
  for (double t : {0.0, 1.0, 2.0}) fit.Add(t, t, 5 * t, 7 * t);
  EXPECT_EQ(fit.Run(1), 999);
  EXPECT_TRUE(fit.NothingWritten());
}

TEST(CalcTransCoeff, LeastNumberOfPointsFitsExactly) {
  Fit affine;
  affine.Add(0, 0, 1, 4);
  affine.Add(10, 0, 21, -6);
  affine.Add(0, 10, 31, 9);
  ASSERT_EQ(affine.Run(1), 0);
  EXPECT_NEAR(affine.rms_total, 0.0, 1e-12);

  Fit cubic = NoisyFit(4, 12, 1);
  for (int i = 10; i < 12; ++i) cubic.use[i] = 0;
  for (int i = 0; i < 10; ++i) cubic.use[i] = 1;
  EXPECT_EQ(cubic.Run(4), 0);
}

TEST(CalcTransCoeff, AffineCornersGiveTheGeneratingCoefficients) {
  Fit fit;
  for (double x : {0.0, 10.0}) {
    for (double y : {0.0, 10.0})
      fit.Add(x, y, 2 * x + 3 * y + 1, -x + 0.5 * y + 4);
  }
  ASSERT_EQ(fit.Run(1), 0);
  const double expected_x[] = {2, 3, 1}, expected_y[] = {-1, 0.5, 4};
  for (int j = 0; j < 3; ++j) {
    EXPECT_NEAR(fit.coef_x[j], expected_x[j], 1e-13) << j;
    EXPECT_NEAR(fit.coef_y[j], expected_y[j], 1e-13) << j;
  }
  EXPECT_THAT(BitsOf({fit.coef_x.begin() + 3, fit.coef_x.end()}),
              Each(kSentinelBits));
  EXPECT_NEAR(fit.rms_x, 0.0, 1e-12);
  EXPECT_NEAR(fit.rms_y, 0.0, 1e-12);
}

TEST(CalcTransCoeff, CheckPointGetsAResidualButStaysOutOfTheRms) {
  Fit fit;
  fit.Add(0, 0, 2, 4);  // target X 1, raised by 1
  fit.Add(10, 0, 21, -6);
  fit.Add(0, 10, 31, 9);
  fit.Add(10, 10, 51, -1);
  fit.Add(5, 5, 26, 1.5, /*used=*/false);  // on the exact plane
  ASSERT_EQ(fit.Run(1), 0);
  // Fitted minus target: the raised corner is fitted 0.25 too low.
  const double expected[] = {-0.25, 0.25, 0.25, -0.25, 0.25};
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(fit.resid_x[i], expected[i], 1e-12) << i;
    EXPECT_NEAR(fit.resid_y[i], 0.0, 1e-12) << i;
  }
  EXPECT_NEAR(fit.rms_x, 0.25, 1e-12);  // divided by 4 used points
  EXPECT_NEAR(fit.rms_total, 0.25, 1e-12);
}

TEST(CalcTransCoeff, RmsValuesComeFromTheUsedResiduals) {
  Fit fit = NoisyFit(2, 30, 9);
  ASSERT_EQ(fit.Run(2), 0);
  double sx = 0, sy = 0;
  int used = 0;
  for (std::size_t i = 0; i < fit.use.size(); ++i) {
    if (!fit.use[i]) continue;
    sx += fit.resid_x[i] * fit.resid_x[i];
    sy += fit.resid_y[i] * fit.resid_y[i];
    ++used;
  }
  EXPECT_EQ(Bits(fit.rms_x), Bits(std::sqrt(sx / used)));
  EXPECT_EQ(Bits(fit.rms_y), Bits(std::sqrt(sy / used)));
  // The combined value is sqrt(rms_x^2 + rms_y^2), not a mean over 2U.
  EXPECT_EQ(Bits(fit.rms_total), Bits(std::sqrt((sx + sy) / used)));
  EXPECT_GT(fit.rms_x, 0.0);
}

class EachType : public ::testing::TestWithParam<int> {};

TEST_P(EachType, ExactPolynomialIsRecovered) {
  const int type = GetParam();
  const int n = kTermsPerAxis[type];
  std::vector<double> kx(n), ky(n);
  for (int j = 0; j < n; ++j) {
    kx[j] = 0.25 * (j + 1);
    ky[j] = 3.0 - 0.5 * j;
  }
  Fit fit;
  for (int i = 0; i < 25; ++i) {
    const double x = (i % 5) - 2.0, y = (i / 5) - 2.0 + 0.1 * (i % 3);
    fit.Add(x, y, Polynomial(type, kx.data(), x, y),
            Polynomial(type, ky.data(), x, y));
  }
  ASSERT_EQ(fit.Run(type), 0);
  for (int j = 0; j < n; ++j) {
    EXPECT_NEAR(fit.coef_x[j], kx[j], 1e-10) << j;
    EXPECT_NEAR(fit.coef_y[j], ky[j], 1e-10) << j;
  }
  EXPECT_THAT(BitsOf({fit.coef_x.begin() + n, fit.coef_x.end()}),
              Each(kSentinelBits));
  EXPECT_NEAR(fit.rms_total, 0.0, 1e-10);
}

TEST_P(EachType, MappingTheControlPointsReproducesTheResiduals) {
  const int type = GetParam();
  Fit fit = NoisyFit(type, 40, 100 + type);
  ASSERT_EQ(fit.Run(type), 0);
  const int count = static_cast<int>(fit.use.size());
  std::vector<double> mapped_x(count), mapped_y(count);
  DoXYTransform(type, fit.coef_x.data(), fit.coef_y.data(), count,
                fit.src_x.data(), fit.src_y.data(), mapped_x.data(),
                mapped_y.data());
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(Bits(mapped_x[i] - fit.dst_x[i]), Bits(fit.resid_x[i]))
        << i << (fit.use[i] ? " used" : " unused");
    EXPECT_EQ(Bits(mapped_y[i] - fit.dst_y[i]), Bits(fit.resid_y[i]))
        << i << (fit.use[i] ? " used" : " unused");
  }
}

TEST_P(EachType, DoXYTransformEvaluatesCoefficientFirstLeftToRight) {
  // Wide-ranging values so that another grouping or order of the sums
  // changes the last bits.
  const int type = GetParam();
  std::mt19937_64 rng(type);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-20, 20);
  auto value = [&] { return std::ldexp(mantissa(rng), exponent(rng)); };
  std::vector<double> kx(10), ky(10), x(200), y(200);
  for (int j = 0; j < 10; ++j) {
    kx[j] = value();
    ky[j] = value();
  }
  for (int i = 0; i < 200; ++i) {
    x[i] = value();
    y[i] = value();
  }
  std::vector<double> out_x(200), out_y(200);
  DoXYTransform(type, kx.data(), ky.data(), 200, x.data(), y.data(),
                out_x.data(), out_y.data());
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(Bits(out_x[i]), Bits(Polynomial(type, kx.data(), x[i], y[i])));
    EXPECT_EQ(Bits(out_y[i]), Bits(Polynomial(type, ky.data(), x[i], y[i])));
  }
}

TEST_P(EachType, WithoutScratchReturns999AndWritesNothing) {
  const int type = GetParam();
  const int failures = zor::testing::FailEachScratchRequest([&] {
    Fit fit = NoisyFit(type, 30, 8);
    const int status = fit.Run(type);
    if (status == 0) return true;
    EXPECT_EQ(status, 999);
    EXPECT_TRUE(fit.NothingWritten());
    return false;
  });
  EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Types, EachType, ::testing::Values(1, 2, 3, 4));

struct Mapping {
  const char* name;
  int type;
  std::vector<double> coef_x, coef_y;
  double x, y;
  double expected_x, expected_y;
  friend void PrintTo(const Mapping& c, std::ostream* os) { *os << c.name; }
};

class DoXYTransformExamples : public ::testing::TestWithParam<Mapping> {};

TEST_P(DoXYTransformExamples, MapsOnePosition) {
  const Mapping& m = GetParam();
  double out_x = 0, out_y = 0;
  DoXYTransform(m.type, m.coef_x.data(), m.coef_y.data(), 1, &m.x, &m.y, &out_x,
                &out_y);
  EXPECT_EQ(out_x, m.expected_x);
  EXPECT_EQ(out_y, m.expected_y);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DoXYTransformExamples,
    ::testing::Values(
        Mapping{"Affine", 1, {2, 3, 1}, {-1, 0.5, 4}, 10, 10, 51, -1},
        Mapping{
            "BilinearCrossTerm", 2, {0, 0, 1, 0}, {0, 0, 0, 7}, 3, 4, 12, 7},
        Mapping{"ThirdOrderConstantOnly",
                4,
                {0, 0, 0, 0, 0, 0, 0, 0, 0, 2.5},
                {0, 0, 0, 0, 0, 0, 0, 0, 0, -4},
                123.0,
                -45.0,
                2.5,
                -4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DoXYTransform, UnknownTypeOrNoPairsWritesNothing) {
  const double k[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const double x[2] = {1, 2}, y[2] = {3, 4};
  const struct {
    int type, count;
  } cases[] = {{7, 2}, {0, 2}, {-1, 2}, {1, 0}, {4, -3}};
  for (const auto& c : cases) {
    std::vector<double> out_x(2, Sentinel()), out_y(2, Sentinel());
    DoXYTransform(c.type, k, k, c.count, x, y, out_x.data(), out_y.data());
    EXPECT_THAT(BitsOf(out_x), Each(kSentinelBits)) << c.type << "/" << c.count;
    EXPECT_THAT(BitsOf(out_y), Each(kSentinelBits)) << c.type << "/" << c.count;
  }
}

}  // namespace
