// Gauss-Jordan elimination with full pivoting, the covariance re-spreading
// of least squares, and the two entry points built on the solver.
#include <cmath>
#include <limits>
#include <utility>

#include "frame/module_state.h"
#include "frame/scratch.h"
#include "frame/status.h"
#include "linalg/linalg.h"
#include "zor_math.h"

namespace zor::linalg {
namespace {

void SwapRows(double** matrix, int first, int second, int columns) noexcept {
  for (int l = 0; l < columns; ++l) {
    std::swap(matrix[first][l], matrix[second][l]);
  }
}

void SwapColumns(double** matrix, int first, int second, int rows) noexcept {
  for (int r = 0; r < rows; ++r) {
    std::swap(matrix[r][first], matrix[r][second]);
  }
}

}  // namespace

int GaussJordan(double** matrix, int order, double** rhs,
                int rhs_count) noexcept {
  const int n = order;
  frame::ScratchArray<int> pivot_rows(static_cast<std::size_t>(n));
  frame::ScratchArray<int> pivot_columns(static_cast<std::size_t>(n));
  frame::ScratchArray<int> use_counts(static_cast<std::size_t>(n));
  if (!pivot_rows.ok() || !pivot_columns.ok() || !use_counts.ok()) {
    return kStatusRejected;
  }
  for (int k = 0; k < n; ++k) use_counts[k] = 0;

  for (int i = 0; i < n; ++i) {
    // Full pivot search over the rows and columns not used yet. A column
    // serves as pivot at most once (each step takes a fresh one or stops),
    // so every use count is 0 or 1.
    double largest = 0.0;
    int row = -1;
    int column = -1;
    for (int j = 0; j < n; ++j) {
      if (use_counts[j] == 1) continue;
      for (int k = 0; k < n; ++k) {
        if (use_counts[k] != 0) continue;
        const double magnitude = std::fabs(matrix[j][k]);
        if (magnitude >= largest) {  // false for a value that is not a number
          largest = magnitude;
          row = j;
          column = k;
        }
      }
    }
    if (column < 0) return kStatusRejected;

    const int p = column;
    ++use_counts[p];
    if (row != p) {
      SwapRows(matrix, row, p, n);
      SwapRows(rhs, row, p, rhs_count);
    }
    pivot_rows[i] = row;
    pivot_columns[i] = p;
    if (!(matrix[p][p] != 0.0)) return kStatusRejected;

    const double inverse = 1.0 / matrix[p][p];
    matrix[p][p] = 1.0;
    for (int l = 0; l < n; ++l) matrix[p][l] *= inverse;
    for (int l = 0; l < rhs_count; ++l) rhs[p][l] *= inverse;

    const double* pivot_row = matrix[p];
    for (int r = 0; r < n; ++r) {
      if (r == p) continue;
      double* target = matrix[r];
      const double factor = target[p];
      target[p] = 0.0;
      for (int l = 0; l < n; ++l) target[l] -= factor * pivot_row[l];
      for (int l = 0; l < rhs_count; ++l) rhs[r][l] -= factor * rhs[p][l];
    }
  }

  for (int l = n - 1; l >= 0; --l) {
    if (pivot_rows[l] != pivot_columns[l]) {
      SwapColumns(matrix, pivot_rows[l], pivot_columns[l], n);
    }
  }
  return kStatusOk;
}

void SpreadCovariance(double** covariance, int param_count,
                      const int* param_use_flags, int fitted_count) noexcept {
  for (int i = fitted_count; i < param_count; ++i) {
    for (int j = 0; j <= i; ++j) {
      covariance[j][i] = 0.0;
      covariance[i][j] = 0.0;
    }
  }
  // Walk the parameters from the last down, moving the last unplaced row
  // and column of the block to the position of each fitted parameter.
  int k = fitted_count - 1;
  for (int j = param_count - 1; j >= 0; --j) {
    if (param_use_flags[j] == 0) continue;
    SwapColumns(covariance, k, j, param_count);
    SwapRows(covariance, k, j, param_count);
    --k;
  }
}

}  // namespace zor::linalg

extern "C" {

void GAUSSJ(double** matrix, int order, double** rhs, int rhs_count) {
  const zor::frame::ModuleStateScope scope;
  zor::linalg::GaussJordan(matrix, order, rhs, rhs_count);
}

void NonLinearNewton33(double** jacobian, double residual_0, double residual_1,
                       double residual_2, double* correction) {
  const zor::frame::ModuleStateScope scope;
  // Only the inverse is needed, so no right-hand side is eliminated along.
  if (zor::linalg::GaussJordan(jacobian, 3, nullptr, 0) != zor::kStatusOk) {
    // The export has no status: a correction formed from a half-reduced
    // matrix would pass for a valid one, so report the failure as NaN.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int i = 0; i < 3; ++i) correction[i] = nan;
    return;
  }
  for (int i = 0; i < 3; ++i) {
    correction[i] =
        (residual_0 * jacobian[i][0] + residual_1 * jacobian[i][1]) +
        residual_2 * jacobian[i][2];
  }
}

}  // extern "C"
