// Internal routines of the fitting family. CalcTransCoeff and PolyFit sum
// their normal equations with NormalEquations as they read the points;
// LinearLeastSquares does the same from a caller's design matrix, for any
// linear model with parameters held fixed.
#ifndef ZOR_MATH_FIT_FIT_H
#define ZOR_MATH_FIT_FIT_H

#include <cstddef>
#include <cstring>
#include <limits>

#include "frame/cpu.h"
#include "frame/scratch.h"

namespace zor::fit {

// A rows x columns row-pointer matrix of scratch: one block of elements
// and one array of row pointers into it. Elements are not initialised;
// test ok() before use.
class ScratchMatrix {
 public:
  ScratchMatrix(std::size_t rows, std::size_t columns) noexcept
      : count_(ElementCount(rows, columns)), elements_(count_), rows_(rows) {
    if (!ok()) return;
    for (std::size_t i = 0; i < rows; ++i)
      rows_[i] = elements_.data() + i * columns;
  }

  bool ok() const noexcept { return elements_.ok() && rows_.ok(); }
  double** rows() noexcept { return rows_.data(); }
  double* row(std::size_t i) noexcept { return rows_[i]; }
  // Sets every element to +0.
  void SetZero() noexcept {
    std::memset(elements_.data(), 0, count_ * sizeof(double));
  }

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

  std::size_t count_;
  frame::ScratchArray<double> elements_;
  frame::ScratchArray<double*> rows_;
};

// The normal equations of a weighted linear fit, accumulated one row at a
// time without keeping the rows. For unknowns j and m <= j and right-hand
// sides c, after rows k = 0, 1, ... with basis values a_k, observations
// y_k and weight w_k:
//   normal(j, m) = sum over k of (w_k * a_kj) * a_km
//   rhs(j, c)    = sum over k of y_kc * (w_k * a_kj)
// each sum starting from +0 and taken in the order the rows were added.
// Rows are buffered a few at a time and summed with several elements side
// by side in vector registers (the instruction set chosen at
// construction); every element still receives its terms one by one in row
// order, so the sums are those of the plain loop bit for bit.
//
// Scratch grows with unknowns^2 and unknowns * rhs_count, never with the
// number of rows.
class NormalEquations {
 public:
  // unknowns and rhs_count are 1 or more. Test ok() before use: false
  // when scratch memory cannot be had.
  NormalEquations(int unknowns, int rhs_count) noexcept;
  NormalEquations(const NormalEquations&) = delete;
  NormalEquations& operator=(const NormalEquations&) = delete;

  bool ok() const noexcept;

  // Adds one row: `basis` holds `unknowns` values, `observations`
  // `rhs_count` values; neither is kept.
  void Add(const double* basis, const double* observations,
           double weight) noexcept;

  // Solves the equations as SolveNormalEquations does; then inverse() and
  // solution() hold the results. Call once, after the last row.
  int Solve() noexcept;

  // The inverse of the normal matrix, unknowns x unknowns, row pointers.
  double** inverse() noexcept { return normal_.rows(); }
  // The solution of right-hand side c for unknown j.
  double solution(int j, int c) noexcept { return solution_.row(j)[c]; }

  // For a caller that assembles a larger system from these sums: Flush()
  // sums the buffered rows, after which normal_sum(j, m) (m <= j) and
  // rhs_sum(j, c) are the sums over every row added so far.
  void Flush() noexcept;
  double normal_sum(int j, int m) noexcept { return normal_.row(j)[m]; }
  double rhs_sum(int j, int c) noexcept { return rhs_.row(c)[j]; }

 private:
  int unknowns_;
  int rhs_count_;
  std::size_t stride_;  // unknowns rounded up to the widest vector
  cpu::Isa isa_;
  int pending_ = 0;  // buffered rows not yet summed
  // unknowns rows of stride_ elements; the lower triangle is summed.
  ScratchMatrix normal_;
  // rhs_count rows of stride_ elements: right-hand side c is row c.
  ScratchMatrix rhs_;
  // Buffered rows, each w * a (stride_), a (stride_), y (rhs_count).
  ScratchMatrix buffer_;
  // The right-hand sides as the solver takes them: unknowns x rhs_count.
  ScratchMatrix solution_;
};

// Solves normal equations whose lower triangle is in `normal` (order x
// order, row pointers): copies it into the upper triangle, then solves
// normal * X = rhs (order x rhs_count, row pointers) in place by
// Gauss-Jordan elimination (linalg::GaussJordan). Returns kStatusOk, with
// the inverse in `normal` and the solutions in `rhs`, or kStatusRejected
// when the matrix is singular or the solver finds no scratch memory.
int SolveNormalEquations(double** normal, int order, double** rhs,
                         int rhs_count) noexcept;

// General linear least squares by normal equations. Row k of `design`
// (point_count rows x param_count columns, row pointers) holds the basis
// values of point k; `observations` and `sigmas` its observed value and
// sigma (positive). Parameters whose flag is zero are held at their
// `params` value: their contribution is subtracted from every observation
// before fitting.
//
// The normal equations of the fitted parameters are those of
// NormalEquations with weight 1 / sigma^2 and the reduced observation.
// On success writes the fitted parameters into their positions of `params`
// (fixed entries unchanged), the covariance in full parameter order into
// `covariance` (param_count x param_count, row pointers; zero in the rows
// and columns of fixed parameters), and the chi-square
// sum(((y_k - f_k) / sigma_k)^2), and returns kStatusOk.
//
// Returns kStatusRejected, writing nothing at all, when no parameter is
// fitted, the normal matrix is singular, or scratch memory cannot be had.
//
// point_count is a size rather than an int: a fit of control points has
// two equations per point, which can pass the int range.
int LinearLeastSquares(const double* const* design, const double* observations,
                       const double* sigmas, std::size_t point_count,
                       double* params, const int* param_use_flags,
                       int param_count, double** covariance,
                       double* chi_square) noexcept;

// Moves a matrix held in the leading fitted_count x fitted_count block of
// `covariance` (param_count x param_count, row pointers) into full
// parameter order: the element at (p, q) of the block goes to the
// positions of the p-th and q-th parameters whose flag is nonzero, and the
// rows and columns of the parameters whose flag is zero become zero.
// fitted_count must equal the number of nonzero flags. LinearLeastSquares
// spreads its covariance with it.
void SpreadCovariance(double** covariance, int param_count,
                      const int* param_use_flags, int fitted_count) noexcept;

}  // namespace zor::fit

#endif  // ZOR_MATH_FIT_FIT_H
