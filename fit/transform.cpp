// Polynomial transformations between source and target coordinates:
// fitting them to control points (CalcTransCoeff) and applying them
// (DoXYTransform).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "fit/fit.h"
#include "fit/lanes.h"
#include "frame/lanes.h"
#include "frame/module_state.h"
#include "frame/status.h"
#include "zor_math.h"

namespace zor::fit {
namespace {

template <int kType>
using Type = std::integral_constant<int, kType>;

// The term layout of every transformation type, in the one place that both
// the fit and the mapping read it. Calls term(j, factors...) for each term
// j in layout order, with the coordinates whose product forms the term in
// multiplication order (none for the constant, which comes last). V is
// double, or a vector of doubles holding several points.
template <int kType, class V, class Term>
ZOR_LANES_INLINE constexpr void ForEachTerm(Type<kType>, V x, V y,
                                            Term&& term) {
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
template <class V, class... Factors>
ZOR_LANES_INLINE V Product(V lead, Factors... factors) {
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
// in layout order. For vectors, k holds each coefficient in every lane.
template <int kType, class V>
ZOR_LANES_INLINE V Evaluate(Type<kType> type, const V* k, V x, V y) {
  V sum{};
  ForEachTerm(
      type, x, y, [ k, &sum ](int j, auto... f) __attribute__((always_inline)) {
        const V term = Product(k[j], f...);
        if (j == 0) {
          sum = term;
        } else {
          sum = sum + term;
        }
      });
  return sum;
}

// Stores a vector of results.
struct PlainStores {
  template <class V>
  ZOR_LANES_INLINE static void Store(double* p, V v) {
    lanes::Store(p, v);
  }
};

// Maps points begin .. end - 1 of src to dst as DoXYTransform documents,
// lanes::kWidth<V> points at a time through Out::Store; the points left
// over go one by one.
template <class V, class Out = PlainStores, int kType>
ZOR_LANES_INLINE void MapLanes(Type<kType> type, const double* coef_x,
                               const double* coef_y, std::ptrdiff_t begin,
                               std::ptrdiff_t end, const double* src_x,
                               const double* src_y, double* dst_x,
                               double* dst_y) {
  constexpr int kTerms = TermCount(Type<kType>{});
  constexpr std::ptrdiff_t kW = lanes::kWidth<V>;
  V kx[kTerms], ky[kTerms];
  for (int j = 0; j < kTerms; ++j) {
    kx[j] = lanes::Splat<V>(coef_x[j]);
    ky[j] = lanes::Splat<V>(coef_y[j]);
  }
  std::ptrdiff_t i = begin;
  // Two vectors a step, so that each output receives 2 * kW consecutive
  // values at once (a whole cache line for 256-bit vectors).
  for (; i + 2 * kW <= end; i += 2 * kW) {
    const V x0 = lanes::Load<V>(src_x + i);
    const V y0 = lanes::Load<V>(src_y + i);
    const V x1 = lanes::Load<V>(src_x + i + kW);
    const V y1 = lanes::Load<V>(src_y + i + kW);
    const V mapped_x0 = Evaluate(type, kx, x0, y0);
    const V mapped_x1 = Evaluate(type, kx, x1, y1);
    Out::Store(dst_x + i, mapped_x0);
    Out::Store(dst_x + i + kW, mapped_x1);
    const V mapped_y0 = Evaluate(type, ky, x0, y0);
    const V mapped_y1 = Evaluate(type, ky, x1, y1);
    Out::Store(dst_y + i, mapped_y0);
    Out::Store(dst_y + i + kW, mapped_y1);
  }
  for (; i + kW <= end; i += kW) {
    const V x = lanes::Load<V>(src_x + i);
    const V y = lanes::Load<V>(src_y + i);
    Out::Store(dst_x + i, Evaluate(type, kx, x, y));
    Out::Store(dst_y + i, Evaluate(type, ky, x, y));
  }
  for (; i < end; ++i) {
    const double x = src_x[i];
    const double y = src_y[i];
    dst_x[i] = Evaluate(type, coef_x, x, y);
    dst_y[i] = Evaluate(type, coef_y, x, y);
  }
}

#if ZOR_HAVE_AVX2
// Stores of results that bypass the caches, to a place aligned to the
// vector's size. Taken by reference: a vector passed by value between code
// built for different instruction sets would not agree on where it is,
// should the compiler keep these calls out of line.
ZOR_TARGET_AVX2 inline void Stream(double* p, const lanes::V4& v) {
  _mm256_stream_pd(p, reinterpret_cast<const __m256d&>(v));
}
#if ZOR_HAVE_AVX512
ZOR_TARGET_AVX512 inline void Stream(double* p, const lanes::V8& v) {
  _mm512_stream_pd(p, reinterpret_cast<const __m512d&>(v));
}
#endif

struct StreamingStores {
  template <class V>
  ZOR_LANES_INLINE static void Store(double* p, V v) {
    Stream(p, v);
  }
};

// The light mappings (types 1 and 2) are bound by memory traffic once
// their outputs pass the caches (16 bytes a point from this many points
// on): streaming the outputs spares reading each of their lines before it
// is written, and stores the same values. The heavier types compute long
// enough between stores that streaming slows them down.
constexpr std::ptrdiff_t kStreamingPoints = std::ptrdiff_t{1} << 20;

// MapLanes on the wide vectors V, streaming the outputs where that pays.
template <class V, int kType>
ZOR_LANES_INLINE void MapWide(Type<kType> type, const double* coef_x,
                              const double* coef_y, std::ptrdiff_t count,
                              const double* src_x, const double* src_y,
                              double* dst_x, double* dst_y) {
  constexpr std::uintptr_t kBytes = sizeof(V);
  const auto x_address = reinterpret_cast<std::uintptr_t>(dst_x);
  const auto y_address = reinterpret_cast<std::uintptr_t>(dst_y);
  if (kType <= 2 && count >= kStreamingPoints &&
      x_address % sizeof(double) == 0 &&
      (x_address - y_address) % kBytes == 0) {
    // The first points one by one, up to where both outputs are aligned.
    const std::ptrdiff_t head = static_cast<std::ptrdiff_t>(
        (kBytes - x_address % kBytes) % kBytes / sizeof(double));
    MapLanes<double>(type, coef_x, coef_y, 0, head, src_x, src_y, dst_x, dst_y);
    MapLanes<V, StreamingStores>(type, coef_x, coef_y, head, count, src_x,
                                 src_y, dst_x, dst_y);
    _mm_sfence();
    return;
  }
  MapLanes<V>(type, coef_x, coef_y, 0, count, src_x, src_y, dst_x, dst_y);
}
#endif  // ZOR_HAVE_AVX2

// The paths of the mapping, one per instruction set.
template <int kType>
void PlainMap(Type<kType> type, const double* coef_x, const double* coef_y,
              std::ptrdiff_t count, const double* src_x, const double* src_y,
              double* dst_x, double* dst_y) {
  MapLanes<double>(type, coef_x, coef_y, 0, count, src_x, src_y, dst_x, dst_y);
}
#if ZOR_FIT_LANES
namespace baseline {
template <int kType>
ZOR_TARGET_BASELINE void Map(Type<kType> type, const double* coef_x,
                             const double* coef_y, std::ptrdiff_t count,
                             const double* src_x, const double* src_y,
                             double* dst_x, double* dst_y) {
  MapLanes<lanes::V2>(type, coef_x, coef_y, 0, count, src_x, src_y, dst_x,
                      dst_y);
}
}  // namespace baseline
#endif
#if ZOR_HAVE_AVX2
namespace avx2 {
template <int kType>
ZOR_TARGET_AVX2 void Map(Type<kType> type, const double* coef_x,
                         const double* coef_y, std::ptrdiff_t count,
                         const double* src_x, const double* src_y,
                         double* dst_x, double* dst_y) {
  MapWide<lanes::V4>(type, coef_x, coef_y, count, src_x, src_y, dst_x, dst_y);
}
}  // namespace avx2
#endif
#if ZOR_HAVE_AVX512
namespace avx512 {
template <int kType>
ZOR_TARGET_AVX512 void Map(Type<kType> type, const double* coef_x,
                           const double* coef_y, std::ptrdiff_t count,
                           const double* src_x, const double* src_y,
                           double* dst_x, double* dst_y) {
  MapWide<lanes::V8>(type, coef_x, coef_y, count, src_x, src_y, dst_x, dst_y);
}
}  // namespace avx512
#endif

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
void Map(Type<kType> type, const double* coef_x, const double* coef_y,
         std::ptrdiff_t count, const double* src_x, const double* src_y,
         double* dst_x, double* dst_y) {
  const bool separate =
      !Overlap(dst_x, src_x, count) && !Overlap(dst_x, src_y, count) &&
      !Overlap(dst_y, src_x, count) && !Overlap(dst_y, src_y, count) &&
      !Overlap(dst_x, dst_y, count);
  cpu::Pick(separate ? cpu::Chosen() : cpu::Isa::kPlain,
            ZOR_PATHS(PlainMap<kType>, Map<kType>))(type, coef_x, coef_y, count,
                                                    src_x, src_y, dst_x, dst_y);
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
