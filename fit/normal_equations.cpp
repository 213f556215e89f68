// Normal equations accumulated row by row.
//
// The plain loop adds each row to every element at once. The vector paths
// buffer up to kBufferedRows rows and then sum them tile by tile: a tile
// is a few elements of the normal matrix (or of a right-hand side) held in
// vector registers while the buffered rows are added to it in row order.
// A lane therefore receives exactly the products the plain loop adds to
// its element, in the same order, each formed with the same operand order:
// (w * a_j) * a_m for the matrix and y * (w * a_j) for the right-hand side.
#include <cstddef>
#include <limits>

#include "fit/fit.h"
#include "fit/lanes.h"
#include "frame/status.h"
#include "linalg/linalg.h"

namespace zor::fit {
namespace {

constexpr int kBufferedRows = 32;
// Doubles in the widest vector: rows and the matrix are padded to it.
constexpr std::size_t kWidest = 4;
// Accumulators of a tile: enough independent sums to hide the latency of
// an addition, as many as the register file holds beside the operands
// (eight registers on 32-bit x86, sixteen or more elsewhere).
#if defined(__i386__)
constexpr int kTileRows = 4;
#else
constexpr int kTileRows = 8;
#endif

constexpr std::size_t kNoSize = std::numeric_limits<std::size_t>::max();

std::size_t Padded(int count) noexcept {
  return (static_cast<std::size_t>(count) + kWidest - 1) / kWidest * kWidest;
}

// Doubles per buffered row; a size no request can get if it overflows.
std::size_t BufferWidth(std::size_t stride, int rhs_count) noexcept {
  const std::size_t rhs = static_cast<std::size_t>(rhs_count);
  if (stride > (kNoSize - rhs) / 2) return kNoSize;
  return 2 * stride + rhs;
}

// The buffered rows and the sums they go into.
struct Pending {
  double* const* rows;  // each w * a (stride), a (stride), y (rhs_count)
  int count;
  int unknowns;
  int rhs_count;
  std::size_t stride;
  double* const* normal;
  double* const* rhs;
};

// normal(j, c0 .. c0 + width - 1) for the rows j = j0 .. j0 + kRows - 1.
// Lanes above the diagonal are summed too; they are overwritten when the
// matrix is made symmetric.
template <class V, int kRows>
ZOR_LANES_INLINE void SumNormalTile(const Pending& p, int j0, std::size_t c0) {
  V acc[kRows];
#pragma GCC unroll 8
  for (int g = 0; g < kRows; ++g) {
    acc[g] = lanes::Load<V>(p.normal[j0 + g] + c0);
  }
  for (int r = 0; r < p.count; ++r) {
    const double* t = p.rows[r];
    const V a = lanes::Load<V>(t + p.stride + c0);
#pragma GCC unroll 8
    for (int g = 0; g < kRows; ++g) {
      acc[g] = acc[g] + t[j0 + g] * a;
    }
  }
#pragma GCC unroll 8
  for (int g = 0; g < kRows; ++g) lanes::Store(p.normal[j0 + g] + c0, acc[g]);
}

// rhs(j, c) for the kVectors vectors of unknowns from j0.
template <class V, int kVectors>
ZOR_LANES_INLINE void SumRhsTile(const Pending& p, int c, std::size_t j0) {
  constexpr std::size_t kW = lanes::kWidth<V>;
  double* const sums = p.rhs[c] + j0;
  V acc[kVectors];
#pragma GCC unroll 8
  for (int g = 0; g < kVectors; ++g) acc[g] = lanes::Load<V>(sums + g * kW);
  for (int r = 0; r < p.count; ++r) {
    const double* t = p.rows[r] + j0;
    const double y = p.rows[r][2 * p.stride + c];
#pragma GCC unroll 8
    for (int g = 0; g < kVectors; ++g) {
      acc[g] = acc[g] + y * lanes::Load<V>(t + g * kW);
    }
  }
#pragma GCC unroll 8
  for (int g = 0; g < kVectors; ++g) lanes::Store(sums + g * kW, acc[g]);
}

// The rows j .. unknowns - 1 (fewer than kTileRows) of column block c0,
// in tiles of four, two and one.
template <class V>
ZOR_LANES_INLINE void SumNormalRest(const Pending& p, int j, std::size_t c0) {
  if (kTileRows > 4 && p.unknowns - j >= 4) {
    SumNormalTile<V, 4>(p, j, c0);
    j += 4;
  }
  if (p.unknowns - j >= 2) {
    SumNormalTile<V, 2>(p, j, c0);
    j += 2;
  }
  if (p.unknowns - j == 1) SumNormalTile<V, 1>(p, j, c0);
}

// The vectors v .. vectors - 1 (fewer than kTileRows) of right-hand side c.
template <class V>
ZOR_LANES_INLINE void SumRhsRest(const Pending& p, int c, std::size_t v,
                                 std::size_t vectors) {
  constexpr std::size_t kW = lanes::kWidth<V>;
  if (kTileRows > 4 && vectors - v >= 4) {
    SumRhsTile<V, 4>(p, c, v * kW);
    v += 4;
  }
  if (vectors - v >= 2) {
    SumRhsTile<V, 2>(p, c, v * kW);
    v += 2;
  }
  if (vectors - v == 1) SumRhsTile<V, 1>(p, c, v * kW);
}

template <class V>
ZOR_LANES_INLINE void Sum(const Pending& p) {
  constexpr std::size_t kW = lanes::kWidth<V>;
  const std::size_t unknowns = static_cast<std::size_t>(p.unknowns);
  // Column block c0 holds lower-triangle elements of the rows j >= c0.
  for (std::size_t c0 = 0; c0 < unknowns; c0 += kW) {
    int j = static_cast<int>(c0);
    for (; j + kTileRows <= p.unknowns; j += kTileRows) {
      SumNormalTile<V, kTileRows>(p, j, c0);
    }
    SumNormalRest<V>(p, j, c0);
  }
  const std::size_t vectors = (unknowns + kW - 1) / kW;
  for (int c = 0; c < p.rhs_count; ++c) {
    std::size_t v = 0;
    for (; v + kTileRows <= vectors; v += kTileRows) {
      SumRhsTile<V, kTileRows>(p, c, v * kW);
    }
    SumRhsRest<V>(p, c, v, vectors);
  }
}

// The paths of Flush, one per instruction set (rows are padded to four
// doubles, so the widest vectors here hold four).
void PlainSumRows(const Pending& p) noexcept { Sum<double>(p); }
#if ZOR_FIT_LANES
namespace baseline {
ZOR_TARGET_BASELINE void SumRows(const Pending& p) { Sum<lanes::V2>(p); }
}  // namespace baseline
#endif
#if ZOR_HAVE_AVX2
namespace avx2 {
ZOR_TARGET_AVX2 void SumRows(const Pending& p) { Sum<lanes::V4>(p); }
}  // namespace avx2
#endif

}  // namespace

NormalEquations::NormalEquations(int unknowns, int rhs_count) noexcept
    : unknowns_(unknowns),
      rhs_count_(rhs_count),
      stride_(Padded(unknowns)),
      isa_(cpu::Chosen()),
      normal_(static_cast<std::size_t>(unknowns), stride_),
      rhs_(static_cast<std::size_t>(rhs_count), stride_),
      buffer_(kBufferedRows, BufferWidth(stride_, rhs_count)),
      solution_(static_cast<std::size_t>(unknowns),
                static_cast<std::size_t>(rhs_count)) {
  if (!ok()) return;
  // Every sum starts at +0; the padding of the buffered rows stays zero.
  normal_.SetZero();
  rhs_.SetZero();
  buffer_.SetZero();
}

bool NormalEquations::ok() const noexcept {
  return normal_.ok() && rhs_.ok() && buffer_.ok() && solution_.ok();
}

void NormalEquations::Add(const double* basis, const double* observations,
                          double weight) noexcept {
  if (isa_ == cpu::Isa::kPlain) {
    // The reference: the row goes into every element at once.
    for (int j = 0; j < unknowns_; ++j) {
      const double t = weight * basis[j];
      double* const sums = normal_.row(j);
      for (int m = 0; m <= j; ++m) sums[m] += t * basis[m];
      for (int c = 0; c < rhs_count_; ++c) {
        rhs_.row(c)[j] += observations[c] * t;
      }
    }
    return;
  }
  double* const t = buffer_.row(pending_);
  double* const a = t + stride_;
  double* const y = a + stride_;
  for (int j = 0; j < unknowns_; ++j) {
    t[j] = weight * basis[j];
    a[j] = basis[j];
  }
  for (int c = 0; c < rhs_count_; ++c) y[c] = observations[c];
  if (++pending_ == kBufferedRows) Flush();
}

void NormalEquations::Flush() noexcept {
  if (pending_ == 0) return;
  const Pending p{buffer_.rows(), pending_,       unknowns_,  rhs_count_,
                  stride_,        normal_.rows(), rhs_.rows()};
  // The plain loop adds rows as they come: isa_ is a vector set here.
  cpu::Pick(isa_, PlainSumRows, ZOR_BASELINE_PATH(SumRows),
            ZOR_AVX2_PATH(SumRows), nullptr)(p);
  pending_ = 0;
}

int NormalEquations::Solve() noexcept {
  Flush();
  for (int j = 0; j < unknowns_; ++j) {
    for (int c = 0; c < rhs_count_; ++c) solution_.row(j)[c] = rhs_.row(c)[j];
  }
  return SolveNormalEquations(normal_.rows(), unknowns_, solution_.rows(),
                              rhs_count_);
}

int SolveNormalEquations(double** normal, int order, double** rhs,
                         int rhs_count) noexcept {
  for (int j = 1; j < order; ++j) {
    for (int m = 0; m < j; ++m) normal[m][j] = normal[j][m];
  }
  return linalg::GaussJordan(normal, order, rhs, rhs_count) == kStatusOk
             ? kStatusOk
             : kStatusRejected;
}

}  // namespace zor::fit
