// Polynomial transformations between source and target coordinates:
// fitting them to control points (CalcTransCoeff) and applying them
// (DoXYTransform).
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "fit/fit.h"
#include "frame/module_state.h"
#include "frame/scratch.h"
#include "frame/status.h"
#include "zor_math.h"

namespace zor::fit {
namespace {

template <int kType>
using Type = std::integral_constant<int, kType>;

// The term layout of every transformation type, in the one place that both
// the fit and the mapping read it. Calls term(j, factors...) for each term
// j in layout order, with the coordinates whose product forms the term in
// multiplication order (none for the constant, which comes last).
template <int kType, class Term>
constexpr void ForEachTerm(Type<kType>, double x, double y, Term&& term) {
  static_assert(kType >= 1 && kType <= 4, "transformation types are 1 to 4");
  // clang-format off
  if constexpr (kType == 1) {
    term(0, x); term(1, y); term(2);
  } else if constexpr (kType == 2) {
    term(0, x); term(1, y); term(2, x, y); term(3);
  } else if constexpr (kType == 3) {
    term(0, x, x); term(1, y, y); term(2, x, y); term(3, x); term(4, y);
    term(5);
  } else {
    term(0, x, x, x); term(1, y, y, y); term(2, x, x, y); term(3, x, y, y);
    term(4, x, x); term(5, y, y); term(6, x, y); term(7, x); term(8, y);
    term(9);
  }
  // clang-format on
}

template <int kType>
constexpr int TermCount(Type<kType> type) {
  int count = 0;
  ForEachTerm(type, 0.0, 0.0, [&count](int, auto...) { ++count; });
  return count;
}

// lead * f1 * f2 * ..., multiplied left to right.
template <class... Factors>
inline double Product(double lead, Factors... factors) {
  ((lead = lead * factors), ...);
  return lead;
}

// The design row of one axis: the value of every term at (x, y).
template <int kType>
inline void Terms(Type<kType> type, double x, double y, double* out) {
  ForEachTerm(type, x, y,
              [out](int j, auto... f) { out[j] = Product(1.0, f...); });
}

// sum_j k[j] * term_j: each term formed coefficient first, the terms added
// in layout order.
template <int kType>
inline double Evaluate(Type<kType> type, const double* k, double x, double y) {
  double sum = 0.0;
  ForEachTerm(type, x, y, [k, &sum](int j, auto... f) {
    const double term = Product(k[j], f...);
    sum = j == 0 ? term : sum + term;
  });
  return sum;
}

// Runs body(Type<t>{}) for a transformation type 1 to 4 and returns its
// result; returns `unknown` for any other type.
template <class Result, class Body>
Result WithType(int transform_type, Result unknown, Body&& body) {
  switch (transform_type) {
    case 1:
      return body(Type<1>{});
    case 2:
      return body(Type<2>{});
    case 3:
      return body(Type<3>{});
    case 4:
      return body(Type<4>{});
    default:
      return unknown;
  }
}

struct ControlPoints {
  int count;
  const int* use_flags;
  const double* src_x;
  const double* src_y;
  const double* dst_x;
  const double* dst_y;
};

struct FitOutputs {
  double* coef_x;
  double* coef_y;
  double* resid_x;
  double* resid_y;
  double* rms_x;
  double* rms_y;
  double* rms_total;
};

template <int kType>
int FitTransform(Type<kType> type, const ControlPoints& points,
                 const FitOutputs& out) {
  constexpr int kPerAxis = TermCount(Type<kType>{});
  constexpr std::size_t kCoefficients = 2 * kPerAxis;

  std::size_t used = 0;
  for (int i = 0; i < points.count; ++i) {
    if (points.use_flags[i] != 0) ++used;
  }
  if (2 * used < kCoefficients) return kStatusTooFewPoints;

  // One X equation and one Y equation per used point, in one system whose
  // design matrix is block-diagonal.
  const std::size_t equations = 2 * used;
  ScratchMatrix design(equations, kCoefficients);
  ScratchMatrix work(kCoefficients, kCoefficients);
  frame::ScratchArray<double> observations(equations);
  frame::ScratchArray<double> sigmas(equations);
  frame::ScratchArray<double> params(kCoefficients);
  frame::ScratchArray<int> param_flags(kCoefficients);
  if (!design.ok() || !work.ok() || !observations.ok() || !sigmas.ok() ||
      !params.ok() || !param_flags.ok()) {
    return kStatusRejected;
  }

  for (std::size_t i = 0, u = 0; i < static_cast<std::size_t>(points.count);
       ++i) {
    if (points.use_flags[i] == 0) continue;
    double* x_row = design.rows()[2 * u];
    double* y_row = design.rows()[2 * u + 1];
    Terms(type, points.src_x[i], points.src_y[i], x_row);
    for (int j = 0; j < kPerAxis; ++j) {
      y_row[kPerAxis + j] = x_row[j];
      x_row[kPerAxis + j] = 0.0;
      y_row[j] = 0.0;
    }
    observations[2 * u] = points.dst_x[i];
    observations[2 * u + 1] = points.dst_y[i];
    ++u;
  }
  for (std::size_t k = 0; k < equations; ++k) sigmas[k] = 1.0;
  for (std::size_t l = 0; l < kCoefficients; ++l) param_flags[l] = 1;

  double chi_square = 0.0;
  if (LinearLeastSquares(design.rows(), observations.data(), sigmas.data(),
                         equations, params.data(), param_flags.data(),
                         static_cast<int>(kCoefficients), work.rows(),
                         &chi_square) != kStatusOk) {
    return kStatusRejected;
  }

  for (int j = 0; j < kPerAxis; ++j) {
    out.coef_x[j] = params[static_cast<std::size_t>(j)];
    out.coef_y[j] = params[static_cast<std::size_t>(kPerAxis + j)];
  }

  // Residuals (fitted minus target) of every point; RMS over used points.
  double sum_x = 0.0;
  double sum_y = 0.0;
  for (int i = 0; i < points.count; ++i) {
    const double x = points.src_x[i];
    const double y = points.src_y[i];
    const double rx = Evaluate(type, out.coef_x, x, y) - points.dst_x[i];
    const double ry = Evaluate(type, out.coef_y, x, y) - points.dst_y[i];
    out.resid_x[i] = rx;
    out.resid_y[i] = ry;
    if (points.use_flags[i] != 0) {
      sum_x += rx * rx;
      sum_y += ry * ry;
    }
  }
  const double sum_total = sum_x + sum_y;
  const double count = static_cast<double>(used);
  *out.rms_x = std::sqrt(sum_x / count);
  *out.rms_y = std::sqrt(sum_y / count);
  *out.rms_total = std::sqrt(sum_total / count);
  return kStatusOk;
}

}  // namespace
}  // namespace zor::fit

extern "C" {

int CalcTransCoeff(int transform_type, int point_count, const int* use_flags,
                   const double* src_x, const double* src_y,
                   const double* dst_x, const double* dst_y, double* coef_x,
                   double* coef_y, double* resid_x, double* resid_y,
                   double* rms_x, double* rms_y, double* rms_total) {
  const zor::frame::ModuleStateScope scope;
  const zor::fit::ControlPoints points{point_count, use_flags, src_x,
                                       src_y,       dst_x,     dst_y};
  const zor::fit::FitOutputs outputs{coef_x, coef_y, resid_x,  resid_y,
                                     rms_x,  rms_y,  rms_total};
  return zor::fit::WithType(
      transform_type, zor::kStatusTooFewPoints,
      [&](auto type) { return zor::fit::FitTransform(type, points, outputs); });
}

void DoXYTransform(int transform_type, const double* coef_x,
                   const double* coef_y, int count, const double* src_x,
                   const double* src_y, double* dst_x, double* dst_y) {
  const zor::frame::ModuleStateScope scope;
  zor::fit::WithType(transform_type, 0, [&](auto type) {
    for (int i = 0; i < count; ++i) {
      const double x = src_x[i];
      const double y = src_y[i];
      dst_x[i] = zor::fit::Evaluate(type, coef_x, x, y);
      dst_y[i] = zor::fit::Evaluate(type, coef_y, x, y);
    }
    return 0;
  });
}

}  // extern "C"
