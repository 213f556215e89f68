// Element-wise and product arithmetic on flat matrices.
//
// Offsets are computed in std::size_t: a matrix may hold more than 2^31
// elements even though each dimension fits in an int.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "frame/cpu.h"
#include "frame/lanes.h"
#include "frame/status.h"
#include "linalg/linalg.h"
#include "zor_math.h"

namespace zor::linalg {
namespace {

using lanes::QuietNaN;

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

// The reference product: element by element, each sum over k ascending,
// "product + sum" rounded to double at every step, starting from 0.0; a
// sum that is not a number is stored as the one quiet NaN.
void PlainMultiply(const double* left, const double* right, double* result,
                   std::size_t rows, std::size_t inner, std::size_t columns,
                   std::size_t first_column) noexcept {
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = first_column; j < columns; ++j) {
      double sum = 0.0;
      for (std::size_t k = 0; k < inner; ++k) {
        sum = left[i * inner + k] * right[k * columns + j] + sum;
      }
      result[i * columns + j] = QuietNaN(sum);
    }
  }
}

// The plain loop with the vector paths' signature.
void PlainProduct(const double* left, const double* right, double* result,
                  std::size_t rows, std::size_t inner,
                  std::size_t columns) noexcept {
  PlainMultiply(left, right, result, rows, inner, columns, 0);
}

#define ZOR_KERNELS "linalg/matrix_kernels.inc"
#include ZOR_LANES_INSTANTIATE

void MultiplyChosen(const double* left, const double* right, double* result,
                    std::size_t rows, std::size_t inner,
                    std::size_t columns) noexcept {
  cpu::Pick(ZOR_PATHS(PlainProduct, Product))(left, right, result, rows, inner,
                                              columns);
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
  MultiplyChosen(left, right, result, rows, inner, columns);
  return kStatusOk;
}

}  // namespace zor::linalg

extern "C" {

int madd(const double* left, const double* right, double* result, int row_count,
         int column_count) {
  return zor::linalg::ElementWise(left, right, result, row_count, column_count,
                                  [](double a, double b) { return a + b; });
}

int msub(const double* left, const double* right, double* result, int row_count,
         int column_count) {
  return zor::linalg::ElementWise(left, right, result, row_count, column_count,
                                  [](double a, double b) { return a - b; });
}

int mmul(const double* left, const double* right, double* result, int left_rows,
         int left_columns, int right_rows, int right_columns) {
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
