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
#include "frame/lanes.h"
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

// The paths of Flush, one per instruction set. Rows are padded to four
// doubles, so the widest vectors here hold four: AVX-512 runs the AVX2
// path.
#define ZOR_KERNELS "fit/normal_equations_kernels.inc"
#define ZOR_LANES_PLAIN
#include ZOR_LANES_INSTANTIATE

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
  cpu::Pick(isa_, &plain::SumRows, ZOR_BASELINE_PATH(SumRows),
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
