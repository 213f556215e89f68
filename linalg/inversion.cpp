// In-place inversion with determinant: Gauss-Jordan elimination with
// partial pivoting down the current column, on a flat matrix with a row
// stride. No heap memory: the row-exchange record is a fixed table.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "frame/cpu.h"
#include "frame/lanes.h"
#include "frame/status.h"
#include "linalg/linalg.h"
#include "zor_math.h"

namespace zor::linalg {
namespace {

// The largest order minver takes, and the size of its row-exchange record.
constexpr int kMaxOrder = 500;

// The pivot row of column k: the first row from k on holding the largest
// magnitude in the column, or n when none is above 0.0 (an element that is
// not a number is never taken).
std::size_t PivotRow(const double* matrix, std::size_t n, std::size_t stride,
                     std::size_t k) noexcept {
  double largest = 0.0;
  std::size_t r = n;
  for (std::size_t i = k; i < n; ++i) {
    const double magnitude = std::fabs(matrix[i * stride + k]);
    if (magnitude > largest) {
      largest = magnitude;
      r = i;
    }
  }
  return r;
}

// The plain loops: the reference for the vector paths. For each column k:
// the pivot row found and exchanged with row k, row k divided by the pivot
// over all columns; every other row i whose element w in column k is a
// nonzero number gets row(i, j) - w * row(k, j) in every column j other
// than k, and -w / pivot in column k; then 1 / pivot at (k, k).
int PlainInvert(double* matrix, std::size_t n, std::size_t stride,
                double threshold, int* record, double* det) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t r = PivotRow(matrix, n, stride, k);
    if (r == n || !(std::fabs(matrix[r * stride + k]) > threshold)) {
      return kStatusPivotBelowThreshold;
    }
    const double pivot = matrix[r * stride + k];
    *det *= pivot;
    if (r != k) {
      *det = -*det;
      std::swap(record[k], record[r]);
      std::swap_ranges(matrix + k * stride, matrix + k * stride + n,
                       matrix + r * stride);
    }
    double* const pivot_row = matrix + k * stride;
    for (std::size_t j = 0; j < n; ++j) pivot_row[j] /= pivot;
    for (std::size_t i = 0; i < n; ++i) {
      if (i == k) continue;
      double* const row = matrix + i * stride;
      const double w = row[k];
      if (w == 0.0 || std::isnan(w)) continue;
      for (std::size_t j = 0; j < k; ++j) row[j] -= w * pivot_row[j];
      for (std::size_t j = k + 1; j < n; ++j) row[j] -= w * pivot_row[j];
      row[k] = -w / pivot;
    }
    pivot_row[k] = 1.0 / pivot;
  }
  return kStatusOk;
}

#define ZOR_KERNELS "linalg/inversion_kernels.inc"
#include ZOR_LANES_INSTANTIATE

// The plain loop with the vector paths' arguments: it takes neither the
// panel's factors nor threads, being the reference one element at a time.
int PlainInvertAll(double* matrix, std::size_t n, std::size_t stride,
                   double threshold, int* record, double* det, double*,
                   const Spread*) noexcept {
  return PlainInvert(matrix, n, stride, threshold, record, det);
}

int ChosenInvert(double* matrix, std::size_t n, std::size_t stride,
                 double threshold, int* record, double* det, double* factors,
                 const Spread* spread) noexcept {
  return cpu::Pick(ZOR_PATHS(PlainInvertAll, Invert))(
      matrix, n, stride, threshold, record, det, factors, spread);
}

// Whether any element of the n x n block is not a number. The pivot search
// passes such elements over, so a NaN could otherwise sit in a column or row
// the elimination never uses as a pivot and come out as a finite
// determinant with success.
bool HoldsNaN(const double* matrix, std::size_t n,
              std::size_t stride) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const double* const row = matrix + i * stride;
    for (std::size_t j = 0; j < n; ++j) {
      if (std::isnan(row[j])) return true;
    }
  }
  return false;
}

// Undoes the row exchanges as column exchanges of the inverse. The
// exchanges (at most 2 n entries) are listed first and then made row by
// row, which gives each row the same exchanges in the same order while it
// stays in the cache.
void RestoreColumnOrder(double* matrix, std::size_t n, std::size_t stride,
                        int* record, int* exchanges) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    while (static_cast<std::size_t>(record[i]) != i) {
      const int m = record[i];
      std::swap(record[m], record[i]);
      exchanges[count++] = static_cast<int>(i);
      exchanges[count++] = m;
    }
  }
  if (count == 0) return;
  for (std::size_t j = 0; j < n; ++j) {
    double* const row = matrix + j * stride;
    for (std::size_t e = 0; e < count; e += 2) {
      std::swap(row[exchanges[e]], row[exchanges[e + 1]]);
    }
  }
}

}  // namespace
}  // namespace zor::linalg

namespace zor::linalg {

int InvertInPlace(double* matrix, std::size_t n, std::size_t stride,
                  double threshold, double* determinant,
                  const InversionScratch& scratch,
                  const Spread* spread) noexcept {
  // A matrix holding a NaN has no inverse to report: the failure status,
  // the matrix untouched and a determinant that is not a number.
  if (HoldsNaN(matrix, n, stride)) {
    *determinant = std::numeric_limits<double>::quiet_NaN();
    return kStatusPivotBelowThreshold;
  }
  // Entry i names the input row that now stands in row i.
  for (std::size_t i = 0; i < n; ++i) scratch.record[i] = static_cast<int>(i);
  double det = 1.0;
  const int status = ChosenInvert(matrix, n, stride, threshold, scratch.record,
                                  &det, scratch.factors, spread);
  if (status == kStatusOk) {
    RestoreColumnOrder(matrix, n, stride, scratch.record, scratch.exchanges);
  }
  *determinant = det;
  return status;
}

}  // namespace zor::linalg

extern "C" int minver(double* matrix, int order, int leading_dimension,
                      double threshold, double* determinant) {
  // A stride below the order would make rows overlap (or, if negative,
  // address memory before the matrix).
  if (order < 2 || order > zor::linalg::kMaxOrder ||
      leading_dimension < order || !(threshold > 0.0)) {
    return zor::kStatusRejected;
  }
  // The scratch of the largest order, on the stack: no heap memory.
  int record[zor::linalg::kMaxOrder];
  int exchanges[2 * zor::linalg::kMaxOrder];
  double factors[zor::linalg::kMaxOrder * zor::linalg::kInversionPanel];
  return zor::linalg::InvertInPlace(matrix, static_cast<std::size_t>(order),
                                    static_cast<std::size_t>(leading_dimension),
                                    threshold, determinant,
                                    {record, factors, exchanges}, nullptr);
}
