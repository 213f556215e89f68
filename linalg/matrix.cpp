// Element-wise and product arithmetic on flat matrices.
//
// Offsets are computed in std::size_t: a matrix may hold more than 2^31
// elements even though each dimension fits in an int.
#include <cstddef>
#include <cstring>

#include "frame/status.h"
#include "linalg/linalg.h"
#include "zor_math.h"

namespace zor::linalg {
namespace {

std::size_t ElementCount(int row_count, int column_count) noexcept {
  return static_cast<std::size_t>(row_count) *
         static_cast<std::size_t>(column_count);
}

// Elements are visited in ascending index, which is row by row. Each result
// element is written only after both operands at its index have been read,
// so result may be left or right itself.
template <class Op>
int ElementWise(const double* left, const double* right, double* result,
                int row_count, int column_count, Op op) noexcept {
  if (column_count < 1 || row_count < 1) return kStatusRejected;
  const std::size_t count = ElementCount(row_count, column_count);
  for (std::size_t i = 0; i < count; ++i) result[i] = op(left[i], right[i]);
  return kStatusOk;
}

// Result elements (i, j) .. (i, j + kWidth - 1) for as many whole blocks
// of kWidth columns as remain from column j; returns the first column not
// done. Element (i, j) is the sum over k ascending of left(i, k) *
// right(k, j), each step "product + sum" rounded to double. The block's
// sums advance side by side in registers: each still adds its own terms in
// ascending k, so the bits are those of the plain i-j-k loop, while every
// k step reads a contiguous run of `right`.
template <std::size_t kWidth>
std::size_t MultiplyColumnBlocks(const double* left_row, const double* right,
                                 double* out, std::size_t j,
                                 std::size_t inner,
                                 std::size_t columns) noexcept {
  for (; j + kWidth <= columns; j += kWidth) {
    double sum[kWidth] = {};
    const double* right_block = right + j;
    for (std::size_t k = 0; k < inner; ++k, right_block += columns) {
      const double factor = left_row[k];
      for (std::size_t t = 0; t < kWidth; ++t) {
        sum[t] = factor * right_block[t] + sum[t];
      }
    }
    for (std::size_t t = 0; t < kWidth; ++t) out[j + t] = sum[t];
  }
  return j;
}

}  // namespace

int Multiply(const double* left, const double* right, double* result,
             int left_rows, int left_columns, int right_rows,
             int right_columns) noexcept {
  if (left_rows < 1 || right_rows < 1 || right_columns < 1 ||
      left_columns != right_rows) {
    return kStatusRejected;
  }
  const std::size_t rows = static_cast<std::size_t>(left_rows);
  const std::size_t inner = static_cast<std::size_t>(right_rows);
  const std::size_t columns = static_cast<std::size_t>(right_columns);

  for (std::size_t i = 0; i < rows; ++i) {
    const double* left_row = left + i * inner;
    double* out = result + i * columns;
    std::size_t j = 0;
    j = MultiplyColumnBlocks<8>(left_row, right, out, j, inner, columns);
    j = MultiplyColumnBlocks<4>(left_row, right, out, j, inner, columns);
    j = MultiplyColumnBlocks<2>(left_row, right, out, j, inner, columns);
    MultiplyColumnBlocks<1>(left_row, right, out, j, inner, columns);
  }
  return kStatusOk;
}

}  // namespace zor::linalg

extern "C" {

int madd(const double* left, const double* right, double* result,
         int row_count, int column_count) {
  return zor::linalg::ElementWise(left, right, result, row_count,
                                  column_count,
                                  [](double a, double b) { return a + b; });
}

int msub(const double* left, const double* right, double* result,
         int row_count, int column_count) {
  return zor::linalg::ElementWise(left, right, result, row_count,
                                  column_count,
                                  [](double a, double b) { return a - b; });
}

int mmul(const double* left, const double* right, double* result,
         int left_rows, int left_columns, int right_rows, int right_columns) {
  return zor::linalg::Multiply(left, right, result, left_rows, left_columns,
                               right_rows, right_columns);
}

int mtra(const double* source, double* result, int row_count,
         int column_count) {
  if (column_count < 1 || row_count < 1) return zor::kStatusRejected;
  const std::size_t rows = static_cast<std::size_t>(row_count);
  const std::size_t columns = static_cast<std::size_t>(column_count);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < columns; ++j) {
      // A byte copy keeps every bit, signalling not-a-numbers included.
      std::memcpy(&result[j * rows + i], &source[i * columns + j],
                  sizeof(double));
    }
  }
  return zor::kStatusOk;
}

}  // extern "C"
