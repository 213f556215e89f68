// Cubic spline interpolation: Spline, Splint, SplintDerivOne,
// SplintDerivTwo.
//
// Spline solves the tridiagonal system for the second derivatives at the
// knots (zero-based tables) by one forward sweep and one back
// substitution. The evaluators take the same tables one-based: they read
// indices 1..point_count only, never index 0.
#include "raster/spline.h"

#include <cmath>
#include <cstddef>

#include "frame/module_state.h"
#include "frame/notice.h"
#include "frame/scratch.h"
#include "zor_math.h"

namespace zor::raster {
namespace {

// A slope above this selects a natural end (second derivative zero).
constexpr double kNaturalSlope = 9.9e29;

// The place of eval_x in the interval [lo, hi] of a one-based table:
// a = (x_hi - eval_x) / h and b = (eval_x - x_lo) / h.
struct Position {
  std::ptrdiff_t lo;
  std::ptrdiff_t hi;
  double h;
  double a;
  double b;
};

// The weights of eval_x in `interval`, and formula(place). Returns -1.0
// instead, after telling the user "Internal Error", when the interval has
// zero width (or a width that is not a number).
template <class Formula>
double EvaluateIn(const double* knots_x, KnotInterval interval, double eval_x,
                  Formula formula) noexcept {
  constexpr double kError = -1.0;
  Position place{interval.lo, interval.hi, 0.0, 0.0, 0.0};
  place.h = knots_x[place.hi] - knots_x[place.lo];
  // Zero or not a number: the one comparison that both fail.
  if (!(std::fabs(place.h) > 0.0)) {
    frame::ShowInternalError();
    return kError;
  }
  place.a = (knots_x[place.hi] - eval_x) / place.h;
  place.b = (eval_x - knots_x[place.lo]) / place.h;
  return formula(place);
}

// Finds the interval of eval_x and returns formula(place), or -1.0 (after
// "Internal Error") when the table has no point or the interval has zero
// width.
template <class Formula>
double Evaluate(const double* knots_x, int point_count, double eval_x,
                Formula formula) noexcept {
  if (point_count < 1) {
    frame::ShowInternalError();
    return -1.0;
  }
  return EvaluateIn(knots_x, BracketKnots(knots_x, point_count, eval_x), eval_x,
                    formula);
}

// The three evaluators' formulas over one-based tables.
struct ValueFormula {
  const double* y;
  const double* c;
  double operator()(const Position& w) const noexcept {
    const double yl = y[w.lo], yh = y[w.hi];
    const double cl = c[w.lo], ch = c[w.hi];
    return w.a * yl + w.b * yh +
           ((w.a * w.a * w.a - w.a) * cl + (w.b * w.b * w.b - w.b) * ch) *
               (w.h * w.h) / 6.0;
  }
};

struct SlopeFormula {
  const double* y;
  const double* c;
  double operator()(const Position& w) const noexcept {
    const double yl = y[w.lo], yh = y[w.hi];
    const double cl = c[w.lo], ch = c[w.hi];
    return (yh - yl) / w.h - ((3.0 * w.a * w.a - 1.0) / 6.0) * w.h * cl +
           ((3.0 * w.b * w.b - 1.0) / 6.0) * w.h * ch;
  }
};

struct CurvatureFormula {
  const double* c;
  double operator()(const Position& w) const noexcept {
    return w.a * c[w.lo] + w.b * c[w.hi];
  }
};

// Whether `interval` = [lo, lo + 1] is the one BracketKnots gives for
// eval_x in a table of point_count >= 2 strictly increasing knots: the
// bisection stops at the last lo with knot lo <= eval_x (lo 1 when there
// is none, point_count - 1 past the last knot).
inline bool Holds(const double* knots_x, int point_count, std::ptrdiff_t lo,
                  double eval_x) noexcept {
  return (lo == 1 || knots_x[lo] <= eval_x) &&
         (lo + 1 == point_count || knots_x[lo + 1] > eval_x);
}

// Steps forward from the interval of the point before tried before a
// bisection.
constexpr int kWalk = 4;

template <class Formula>
void EvaluateAll(const double* knots_x, int point_count, const double* points,
                 double* results, std::size_t count, Formula formula) noexcept {
  std::ptrdiff_t lo = 1;
  for (std::size_t i = 0; i < count; ++i) {
    const double x = points[i];
    // The point before's interval, or one a few knots on, when it holds
    // (a point that is not a number never passes the test).
    bool found = false;
    for (int step = 0; step <= kWalk && lo < point_count; ++step, ++lo) {
      if (Holds(knots_x, point_count, lo, x)) {
        found = true;
        break;
      }
      if (!(knots_x[lo + 1] <= x)) break;  // before the next interval
    }
    KnotInterval interval;
    if (found) {
      interval = {lo, lo + 1};
    } else {
      interval = BracketKnots(knots_x, point_count, x);
      lo = interval.lo;
    }
    results[i] = EvaluateIn(knots_x, interval, x, formula);
  }
}

}  // namespace

void EvaluateSpline(int derivative, const double* knots_x,
                    const double* knots_y, const double* curvatures,
                    int point_count, const double* points, double* results,
                    std::size_t count) noexcept {
  if (point_count < 2) {
    for (std::size_t i = 0; i < count; ++i) {
      results[i] = Evaluate(knots_x, point_count, points[i],
                            CurvatureFormula{curvatures});
    }
    return;
  }
  switch (derivative) {
    case 0:
      return EvaluateAll(knots_x, point_count, points, results, count,
                         ValueFormula{knots_y, curvatures});
    case 1:
      return EvaluateAll(knots_x, point_count, points, results, count,
                         SlopeFormula{knots_y, curvatures});
    default:
      return EvaluateAll(knots_x, point_count, points, results, count,
                         CurvatureFormula{curvatures});
  }
}

}  // namespace zor::raster

extern "C" {

void Spline(const double* knots_x, const double* knots_y, int point_count,
            double start_slope, double end_slope, double* curvatures) {
  const zor::frame::ModuleStateScope scope;
  if (point_count < 2) return;
  const std::size_t n = static_cast<std::size_t>(point_count);
  zor::frame::ScratchArray<double> u(n);
  if (!u.ok()) return;
  const double* x = knots_x;
  const double* y = knots_y;
  double* c = curvatures;

  if (start_slope > zor::raster::kNaturalSlope) {
    c[0] = 0.0;
    u[0] = 0.0;
  } else {
    c[0] = -0.5;
    u[0] =
        (3.0 / (x[1] - x[0])) * ((y[1] - y[0]) / (x[1] - x[0]) - start_slope);
  }

  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double sig = (x[i] - x[i - 1]) / (x[i + 1] - x[i - 1]);
    const double p = sig * c[i - 1] + 2.0;
    c[i] = (sig - 1.0) / p;
    u[i] = (y[i + 1] - y[i]) / (x[i + 1] - x[i]) -
           (y[i] - y[i - 1]) / (x[i] - x[i - 1]);
    u[i] = (6.0 * u[i] / (x[i + 1] - x[i - 1]) - sig * u[i - 1]) / p;
  }

  const std::size_t m = n - 1;
  double qn = 0.0;
  double un = 0.0;
  if (!(end_slope > zor::raster::kNaturalSlope)) {
    qn = 0.5;
    un = (3.0 / (x[m] - x[m - 1])) *
         (end_slope - (y[m] - y[m - 1]) / (x[m] - x[m - 1]));
  }
  c[m] = (un - qn * u[m - 1]) / (qn * c[m - 1] + 1.0);

  for (std::size_t k = m; k-- > 0;) c[k] = c[k] * c[k + 1] + u[k];
}

double Splint(const double* knots_x, const double* knots_y,
              const double* curvatures, int point_count, double eval_x) {
  const zor::frame::ModuleStateScope scope;
  return zor::raster::Evaluate(knots_x, point_count, eval_x,
                               zor::raster::ValueFormula{knots_y, curvatures});
}

double SplintDerivOne(const double* knots_x, const double* knots_y,
                      const double* curvatures, int point_count,
                      double eval_x) {
  const zor::frame::ModuleStateScope scope;
  return zor::raster::Evaluate(knots_x, point_count, eval_x,
                               zor::raster::SlopeFormula{knots_y, curvatures});
}

double SplintDerivTwo(const double* knots_x, const double* /*knots_y*/,
                      const double* curvatures, int point_count,
                      double eval_x) {
  const zor::frame::ModuleStateScope scope;
  return zor::raster::Evaluate(knots_x, point_count, eval_x,
                               zor::raster::CurvatureFormula{curvatures});
}

}  // extern "C"
