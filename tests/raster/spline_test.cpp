// Spline, Splint, SplintDerivOne, SplintDerivTwo: the tables of the cube
// function with clamped and natural ends, the one-based evaluators, the
// bisection, and the "Internal Error" returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "frame/module_state.h"
#include "frame/notice.h"
#include "frame/scratch.h"
#include "support/bits.h"
#include "zor_math.h"

namespace {

using ::testing::ElementsAre;
using zor::testing::Bits;
using zor::testing::kSentinelBits;
using zor::testing::Sentinel;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kNatural = 1e30;

using Evaluator = double (*)(const double*, const double*, const double*, int,
                             double);

// A table that Spline filled, laid out one-based for the evaluators: index
// 0 holds NaN, which poisons any result that reads it.
struct OneBased {
  std::vector<double> x, y, c;

  OneBased(const std::vector<double>& knots_x,
           const std::vector<double>& knots_y,
           const std::vector<double>& curvatures)
      : x(Shift(knots_x)), y(Shift(knots_y)), c(Shift(curvatures)) {}

  int count() const { return static_cast<int>(x.size()) - 1; }
  double Eval(Evaluator f, double at) const {
    return f(x.data(), y.data(), c.data(), count(), at);
  }

  static std::vector<double> Shift(const std::vector<double>& v) {
    std::vector<double> shifted{kNaN};
    shifted.insert(shifted.end(), v.begin(), v.end());
    return shifted;
  }
};

std::vector<double> Curvatures(const std::vector<double>& x,
                               const std::vector<double>& y, double start,
                               double end) {
  std::vector<double> c(x.size(), Sentinel());
  Spline(x.data(), y.data(), static_cast<int>(x.size()), start, end, c.data());
  return c;
}

const std::vector<double> kCubeX = {0, 1, 2, 3};
const std::vector<double> kCubeY = {0, 1, 8, 27};

// ---------------------------------------------------------------------------
// The cube function: with the true end slopes the spline is the cubic.

struct CubeCase {
  const char* name;
  double start_slope, end_slope;
  std::vector<double> curvatures;
  double value, first, second;  // at 1.5
  friend void PrintTo(const CubeCase& c, std::ostream* os) { *os << c.name; }
};

class CubeTable : public ::testing::TestWithParam<CubeCase> {};

TEST_P(CubeTable, CurvaturesAndEvaluatorsAtOnePointFive) {
  const CubeCase& t = GetParam();
  const std::vector<double> c =
      Curvatures(kCubeX, kCubeY, t.start_slope, t.end_slope);
  ASSERT_EQ(c.size(), t.curvatures.size());
  for (std::size_t i = 0; i < c.size(); ++i) {
    EXPECT_NEAR(c[i], t.curvatures[i], 1e-12) << i;
  }
  const OneBased table(kCubeX, kCubeY, c);
  EXPECT_NEAR(table.Eval(Splint, 1.5), t.value, 1e-12);
  EXPECT_NEAR(table.Eval(SplintDerivOne, 1.5), t.first, 1e-12);
  EXPECT_NEAR(table.Eval(SplintDerivTwo, 1.5), t.second, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, CubeTable,
    ::testing::Values(
        CubeCase{"clamped", 0, 27, {0, 6, 12, 18}, 3.375, 6.75, 9.0},
        // Natural ends: the second derivatives are 0 at both ends, and the
        // interior ones solve 4 c1 + c2 = 36, c1 + 4 c2 = 72.
        CubeCase{"natural",
                 kNatural,
                 kNatural,
                 {0, 4.8, 16.8, 0},
                 3.15,
                 // 7 + 4.8 / 24 - 16.8 / 24 and (4.8 + 16.8) / 2
                 6.5,
                 10.8}),
    [](const ::testing::TestParamInfo<CubeCase>& info) {
      return std::string(info.param.name);
    });

TEST(Spline, NaturalEndsAreExactlyZero) {
  const std::vector<double> c = Curvatures(kCubeX, kCubeY, kNatural, kNatural);
  EXPECT_EQ(Bits(c.front()), Bits(0.0));
  EXPECT_EQ(Bits(c.back()), Bits(0.0));
}

TEST(Spline, NaturalOnlyStrictlyAbove9point9e29) {
  const double boundary = 9.9e29;
  const double above = std::nextafter(boundary, 2 * boundary);
  // At the boundary the end is clamped to a huge slope: far from zero.
  EXPECT_LT(Curvatures(kCubeX, kCubeY, boundary, 27).front(), -1e29);
  EXPECT_GT(Curvatures(kCubeX, kCubeY, 0, boundary).back(), 1e29);
  EXPECT_EQ(Curvatures(kCubeX, kCubeY, above, 27).front(), 0.0);
  EXPECT_EQ(Curvatures(kCubeX, kCubeY, 0, above).back(), 0.0);
}

TEST(Spline, TwoNaturalKnotsInterpolateLinearly) {
  const std::vector<double> x = {0, 2}, y = {1, 5};
  const std::vector<double> c = Curvatures(x, y, kNatural, kNatural);
  EXPECT_THAT(c, ElementsAre(0.0, 0.0));
  const OneBased table(x, y, c);
  EXPECT_EQ(table.Eval(Splint, 0.5), 2.0);
  EXPECT_EQ(table.Eval(Splint, 3.0), 7.0);  // the end cubic extended
  EXPECT_EQ(table.Eval(SplintDerivOne, 1.0), 2.0);
  EXPECT_EQ(table.Eval(SplintDerivTwo, 1.0), 0.0);
}

// ---------------------------------------------------------------------------
// The evaluators.

TEST(Splint, ReturnsTheOrdinateAtEveryKnotIncludingTheLast) {
  const std::vector<double> x = {-1, 0.5, 2, 2.25, 4};
  const std::vector<double> y = {3, -2, 0.75, 1e3, 6};
  const OneBased table(x, y, Curvatures(x, y, 1.5, kNatural));
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(table.Eval(Splint, x[i]), y[i]) << i;
  }
}

TEST(SplintDerivTwo, InterpolatesTheCurvaturesAndNeverReadsY) {
  const std::vector<double> x = {0, 1, 3, 4};
  const std::vector<double> c = {10, 20, 30, 40};
  const OneBased table(x, x, c);
  EXPECT_EQ(SplintDerivTwo(table.x.data(), nullptr, table.c.data(), 4, 1.0),
            20.0);
  EXPECT_EQ(SplintDerivTwo(table.x.data(), nullptr, table.c.data(), 4, 2.0),
            25.0);
  EXPECT_EQ(SplintDerivTwo(table.x.data(), nullptr, table.c.data(), 4, 4.0),
            40.0);
}

TEST(Bisection, ATieWithAKnotMovesTheLowerEnd) {
  // Knots 0, 0, 1: at 0 the bisection ends in [0, 1] (knots 2 and 3);
  // anything below 0 lands in the zero-width first interval.
  const OneBased table({0, 0, 1}, {5, 7, 9}, {0, 0, 0});
  EXPECT_EQ(table.Eval(Splint, 0.0), 7.0);
  EXPECT_EQ(table.Eval(Splint, 0.5), 8.0);
}

// ---------------------------------------------------------------------------
// "Internal Error": the notice is shown once, inside the library's scope,
// and the call returns -1.0 with the caller's state restored.

struct NoticeLog {
  int shown = 0;
  int inside_scope = 0;
};
NoticeLog* g_log = nullptr;

void Capture(const char* text) {
  EXPECT_STREQ(text, "Internal Error");
  ++g_log->shown;
  if (zor::frame::CurrentModuleState() == zor::frame::LibraryModuleState()) {
    ++g_log->inside_scope;
  }
}

class InternalError : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = &log_;
    previous_ = zor::frame::SetNoticeHookForTesting(&Capture);
  }
  void TearDown() override {
    zor::frame::SetNoticeHookForTesting(previous_);
    g_log = nullptr;
  }

  // Calls every evaluator; each must show the notice once, inside the
  // module-state scope, and return -1.0.
  void ExpectErrorFromEach(const double* x, const double* y, const double* c,
                           int count, double at) {
    for (Evaluator f : {&Splint, &SplintDerivOne, &SplintDerivTwo}) {
      const NoticeLog before = log_;
      EXPECT_EQ(f(x, y, c, count, at), -1.0);
      EXPECT_EQ(log_.shown, before.shown + 1);
      EXPECT_EQ(log_.inside_scope, before.inside_scope + 1);
    }
  }

  NoticeLog log_;
  zor::frame::NoticeHook previous_ = nullptr;
};

TEST_F(InternalError, ZeroWidthInterval) {
  const OneBased table({0, 0, 1}, {5, 7, 9}, {0, 0, 0});
  ExpectErrorFromEach(table.x.data(), table.y.data(), table.c.data(), 3, -1);
}

TEST_F(InternalError, OnePointTable) {
  const double x[2] = {kNaN, 4.0}, y[2] = {kNaN, 1.0}, c[2] = {kNaN, 0.0};
  ExpectErrorFromEach(x, y, c, 1, 4.0);
}

TEST_F(InternalError, NoPointsReadsNoTable) {
  ExpectErrorFromEach(nullptr, nullptr, nullptr, 0, 1.0);
  ExpectErrorFromEach(nullptr, nullptr, nullptr, -5, 1.0);
}

TEST_F(InternalError, NotShownOnAnOrdinaryCall) {
  const OneBased table(kCubeX, kCubeY, {0, 6, 12, 18});
  for (Evaluator f : {&Splint, &SplintDerivOne, &SplintDerivTwo}) {
    table.Eval(f, 2.5);
  }
  EXPECT_EQ(log_.shown, 0);
}

// ---------------------------------------------------------------------------
// Spline writes nothing when it cannot run.

TEST(Spline, FewerThanTwoKnotsReadAndWriteNothing) {
  for (int count : {1, 0, -3}) {
    std::vector<double> c(2, Sentinel());
    Spline(nullptr, nullptr, count, 0, 0, c.data());
    for (double v : c) EXPECT_EQ(Bits(v), kSentinelBits);
  }
}

TEST(Spline, WritesNothingWithoutScratch) {
  std::vector<double> c(kCubeX.size(), Sentinel());
  zor::frame::FailScratchAfterForTesting(0);
  Spline(kCubeX.data(), kCubeY.data(), 4, 0, 27, c.data());
  zor::frame::FailScratchAfterForTesting(-1);
  for (double v : c) EXPECT_EQ(Bits(v), kSentinelBits);
}

}  // namespace
