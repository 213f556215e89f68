// Internal routines of the fitting family.
#ifndef ZOR_MATH_FIT_FIT_H
#define ZOR_MATH_FIT_FIT_H

#include <cstddef>
#include <limits>

#include "frame/scratch.h"

namespace zor::fit {

// General linear least squares by normal equations. Row k of `design`
// (point_count rows x param_count columns, row pointers) holds the basis
// values of point k; `observations` and `sigmas` its observed value and
// sigma (positive). Parameters whose flag is zero are held at their
// `params` value: their contribution is subtracted from every observation
// before fitting.
//
// On success writes the fitted parameters into their positions of `params`
// (fixed entries unchanged), the covariance in full parameter order into
// `covariance` (param_count x param_count, row pointers; zero in the rows
// and columns of fixed parameters), and the chi-square
// sum(((y_k - f_k) / sigma_k)^2), and returns kStatusOk.
//
// Returns kStatusRejected, writing nothing else, when no parameter is
// fitted or scratch memory cannot be had; also when the normal matrix is
// singular, and then only the fitted block of `covariance` has changed.
//
// point_count is a size rather than an int: a fit of control points has
// two equations per point, which can pass the int range.
int LinearLeastSquares(const double* const* design, const double* observations,
                       const double* sigmas, std::size_t point_count,
                       double* params, const int* param_use_flags,
                       int param_count, double** covariance,
                       double* chi_square) noexcept;

// A rows x columns row-pointer matrix of scratch: one block of elements
// and one array of row pointers into it. Elements are not initialised;
// test ok() before use.
class ScratchMatrix {
 public:
  ScratchMatrix(std::size_t rows, std::size_t columns) noexcept
      : elements_(ElementCount(rows, columns)), rows_(rows) {
    if (!ok()) return;
    for (std::size_t i = 0; i < rows; ++i)
      rows_[i] = elements_.data() + i * columns;
  }

  bool ok() const noexcept { return elements_.ok() && rows_.ok(); }
  double** rows() noexcept { return rows_.data(); }

 private:
  // A product that does not fit in size_t asks for more than any request
  // can get, so the scratch request fails instead of coming up short.
  static std::size_t ElementCount(std::size_t rows,
                                  std::size_t columns) noexcept {
    if (columns != 0 &&
        rows > std::numeric_limits<std::size_t>::max() / columns) {
      return std::numeric_limits<std::size_t>::max();
    }
    return rows * columns;
  }

  frame::ScratchArray<double> elements_;
  frame::ScratchArray<double*> rows_;
};

}  // namespace zor::fit

#endif  // ZOR_MATH_FIT_FIT_H
