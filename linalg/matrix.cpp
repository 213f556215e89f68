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

  // Element (i, j) is the sum over k ascending of left(i, k) * right(k, j),
  // each step "product + sum" rounded to double. The loops run k outside j
  // so that a whole result row advances one k at a time: every element
  // still adds its own terms in ascending k, so the bits are those of the
  // plain i-j-k loop, while the j loop reads `right` row-wise and can run
  // several elements side by side.
  for (std::size_t i = 0; i < rows; ++i) {
    double* out = result + i * columns;
    const double* left_row = left + i * inner;
    for (std::size_t j = 0; j < columns; ++j) out[j] = 0.0;
    for (std::size_t k = 0; k < inner; ++k) {
      const double factor = left_row[k];
      const double* right_row = right + k * columns;
      for (std::size_t j = 0; j < columns; ++j) {
        out[j] = factor * right_row[j] + out[j];
      }
    }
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
