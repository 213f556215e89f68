// Polynomial transformations between source and target coordinates:
// fitting them to control points (CalcTransCoeff) and applying them
// (DoXYTransform).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "fit/fit.h"
#include "frame/lanes.h"
#include "frame/module_state.h"
#include "frame/status.h"
#include "zor_math.h"

namespace zor::fit {
namespace {

template <int kType>
using Type = std::integral_constant<int, kType>;

// A term of a transformation: the product of the coordinates kFactors
// (0 for x, 1 for y) in multiplication order, none for the constant.
template <int... kFactors>
struct Term {};

// The terms of a transformation type in layout order, the one place that
// both the fit and the mapping read it. The light types (1 and 2) are
// those of four terms or fewer.
template <class... Terms>
struct Layout {
  static constexpr int kTerms = sizeof...(Terms);
  static constexpr bool kLight = kTerms <= 4;
};

// clang-format off
using Layout1 = Layout<Term<0>, Term<1>, Term<>>;
using Layout2 = Layout<Term<0>, Term<1>, Term<0, 1>, Term<>>;
using Layout3 = Layout<Term<0, 0>, Term<1, 1>, Term<0, 1>, Term<0>, Term<1>,
                       Term<>>;
using Layout4 = Layout<Term<0, 0, 0>, Term<1, 1, 1>, Term<0, 0, 1>,
                       Term<0, 1, 1>, Term<0, 0>, Term<1, 1>, Term<0, 1>,
                       Term<0>, Term<1>, Term<>>;
// clang-format on

template <int kType>
using LayoutOf =
    std::tuple_element_t<kType - 1,
                         std::tuple<Layout1, Layout2, Layout3, Layout4>>;

template <int kType>
constexpr int TermCount(Type<kType>) {
  return LayoutOf<kType>::kTerms;
}

// From this many points on, the light mappings' outputs (16 bytes a point)
// pass the caches.
constexpr std::ptrdiff_t kStreamingPoints = std::ptrdiff_t{1} << 20;

// The kernels: once with the plain doubles, the reference loop, and once
// per instruction set.
#define ZOR_KERNELS "fit/transform_kernels.inc"
#define ZOR_LANES_PLAIN
#include ZOR_LANES_INSTANTIATE

// The design row of one axis: the value of every term at (x, y), each
// formed as 1.0 times its factors.
template <class... Ts>
void Terms(Layout<Ts...>, double x, double y, double* out) {
  int j = 0;
  ((out[j++] = plain::Product(Ts{}, 1.0, x, y)), ...);
}

template <int kType>
void Terms(Type<kType>, double x, double y, double* out) {
  Terms(LayoutOf<kType>{}, x, y, out);
}

// The transformation of type kType with coefficients k at (x, y).
template <int kType>
double Evaluate(Type<kType>, const double* k, double x, double y) {
  return plain::Evaluate(LayoutOf<kType>{}, k, x, y);
}

// Whether [a, a + count) and [b, b + count) share an element.
bool Overlap(const double* a, const double* b, std::ptrdiff_t count) {
  const auto x = reinterpret_cast<std::uintptr_t>(a);
  const auto y = reinterpret_cast<std::uintptr_t>(b);
  const auto bytes = static_cast<std::uintptr_t>(count) * sizeof(double);
  return x < y + bytes && y < x + bytes;
}

// The mapping of DoXYTransform. An output that overlaps an input or the
// other output is written point by point, as the plain loop writes it, so
// that each point reads what the earlier points left.
template <int kType>
void Map(Type<kType>, const double* coef_x, const double* coef_y,
         std::ptrdiff_t count, const double* src_x, const double* src_y,
         double* dst_x, double* dst_y) {
  const bool separate =
      !Overlap(dst_x, src_x, count) && !Overlap(dst_x, src_y, count) &&
      !Overlap(dst_y, src_x, count) && !Overlap(dst_y, src_y, count) &&
      !Overlap(dst_x, dst_y, count);
  using L = LayoutOf<kType>;
  cpu::Pick(separate ? cpu::Chosen() : cpu::Isa::kPlain,
            ZOR_PATHS(plain::Map<L>, Map<L>))(L{}, coef_x, coef_y, count, src_x,
                                              src_y, dst_x, dst_y);
}

// Runs body(Type<t>{}) for a transformation type 1 to 4 and returns its
// result; returns `unknown` for any other type.
template <class Result, class Body>
Result WithType(int transform_type, Result unknown, Body&& body) {
  switch (transform_type) {
    case 1: return body(Type<1>{});
    case 2: return body(Type<2>{});
    case 3: return body(Type<3>{});
    case 4: return body(Type<4>{});
    default: return unknown;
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

// The fit solves one system of 2n equations in the n X and n Y
// coefficients: per used point, an X equation whose row holds the point's
// terms in its first half and zeros in the second, and a Y equation the
// other way round, with unit sigmas. SolveSystem forms its normal
// equations as LinearLeastSquares would from those rows and solves them;
// `solution` receives the X coefficients, then the Y coefficients.
//
// SolveSystemByAxis gets the same bits with a quarter of the work, for
// points whose terms and targets are all finite. Then every product with
// one of the rows' zeros is a zero, and adding a zero to a sum that starts
// at +0 leaves it unchanged (the sum is never -0, and NaN or infinity plus
// zero stays what it was). So both diagonal blocks of the normal matrix
// are the sums of (1 * t_j) * t_m over the used points, in point order:
// the normal matrix of one axis, summed once. Its right-hand sides are the
// sums of X * (1 * t_j) and Y * (1 * t_j), and the off-diagonal blocks are
// +0. A term or target that is not finite makes those zeros NaN; the
// points are then fitted through the literal rows.
constexpr int kNotFinite = -1;

template <int kType>
int SolveSystemByAxis(Type<kType> type, const ControlPoints& points,
                      double* solution) {
  constexpr int kPerAxis = TermCount(Type<kType>{});
  constexpr int kUnknowns = 2 * kPerAxis;
  NormalEquations axis(kPerAxis, 2);
  ScratchMatrix system(kUnknowns, kUnknowns);
  ScratchMatrix rhs(kUnknowns, 1);
  if (!axis.ok() || !system.ok() || !rhs.ok()) return kStatusRejected;
  for (int i = 0; i < points.count; ++i) {
    if (points.use_flags[i] == 0) continue;
    double terms[kPerAxis];
    Terms(type, points.src_x[i], points.src_y[i], terms);
    const double targets[2] = {points.dst_x[i], points.dst_y[i]};
    bool finite = std::isfinite(targets[0]) && std::isfinite(targets[1]);
    for (int j = 0; j < kPerAxis; ++j) {
      finite = finite && std::isfinite(terms[j]);
    }
    if (!finite) return kNotFinite;
    axis.Add(terms, targets, 1.0);
  }
  axis.Flush();
  for (int j = 0; j < kUnknowns; ++j) {
    for (int m = 0; m <= j; ++m) system.row(j)[m] = 0.0;
  }
  for (int j = 0; j < kPerAxis; ++j) {
    for (int m = 0; m <= j; ++m) {
      system.row(j)[m] = axis.normal_sum(j, m);
      system.row(kPerAxis + j)[kPerAxis + m] = axis.normal_sum(j, m);
    }
    rhs.row(j)[0] = axis.rhs_sum(j, 0);
    rhs.row(kPerAxis + j)[0] = axis.rhs_sum(j, 1);
  }
  if (SolveNormalEquations(system.rows(), kUnknowns, rhs.rows(), 1) !=
      kStatusOk) {
    return kStatusRejected;
  }
  for (int j = 0; j < kUnknowns; ++j) solution[j] = rhs.row(j)[0];
  return kStatusOk;
}

template <int kType>
int SolveSystem(Type<kType> type, const ControlPoints& points,
                double* solution) {
  constexpr int kPerAxis = TermCount(Type<kType>{});
  constexpr int kUnknowns = 2 * kPerAxis;
  NormalEquations normal(kUnknowns, 1);
  if (!normal.ok()) return kStatusRejected;
  double x_row[kUnknowns] = {};
  double y_row[kUnknowns] = {};
  for (int i = 0; i < points.count; ++i) {
    if (points.use_flags[i] == 0) continue;
    Terms(type, points.src_x[i], points.src_y[i], x_row);
    for (int j = 0; j < kPerAxis; ++j) y_row[kPerAxis + j] = x_row[j];
    normal.Add(x_row, &points.dst_x[i], 1.0);
    normal.Add(y_row, &points.dst_y[i], 1.0);
  }
  if (normal.Solve() != kStatusOk) return kStatusRejected;
  for (int j = 0; j < kUnknowns; ++j) solution[j] = normal.solution(j, 0);
  return kStatusOk;
}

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

  double solution[kCoefficients];
  int status = SolveSystemByAxis(type, points, solution);
  if (status == kNotFinite) status = SolveSystem(type, points, solution);
  if (status != kStatusOk) return kStatusRejected;
  for (int j = 0; j < kPerAxis; ++j) {
    out.coef_x[j] = solution[j];
    out.coef_y[j] = solution[kPerAxis + j];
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
  if (count <= 0) return;
  zor::fit::WithType(transform_type, 0, [&](auto type) {
    zor::fit::Map(type, coef_x, coef_y, count, src_x, src_y, dst_x, dst_y);
    return 0;
  });
}

}  // extern "C"
