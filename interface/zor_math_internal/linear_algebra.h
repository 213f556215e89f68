// The matrix product and the Gauss-Jordan solver, for in-tree hosts: the
// Python package's linear algebra calls them, as do the library's own
// fitting and classification routines (through linalg/linalg.h).
#ifndef ZOR_MATH_INTERNAL_LINEAR_ALGEBRA_H
#define ZOR_MATH_INTERNAL_LINEAR_ALGEBRA_H

namespace zor::linalg {

// The matrix product behind the exported mmul, with the same arguments,
// checks and arithmetic. Routines of the library call this one, so their
// calls bind inside the library rather than through the exported symbol.
int Multiply(const double* left, const double* right, double* result,
             int left_rows, int left_columns, int right_rows,
             int right_columns) noexcept;

// Solves matrix * X = rhs by Gauss-Jordan elimination with full pivoting,
// in place. `matrix` is order x order and `rhs` order x rhs_count, both
// row-pointer matrices; on success `matrix` holds the inverse and column j
// of `rhs` the solution for input column j. rhs is never read when
// rhs_count is 0.
//
// Each step takes the pivot of largest magnitude among the rows and
// columns not yet used; of equal magnitudes the last one met scanning row
// by row wins, and an entry that is not a number is never taken.
//
// Returns kStatusOk, or kStatusRejected when the matrix is singular: a
// step meets an exactly zero pivot, or finds no pivot at all because every
// remaining candidate is not a number. Both are left as the elimination had
// them at that moment (earlier steps applied, rows exchanged, columns not
// unscrambled). Also kStatusRejected, with nothing touched, when scratch
// memory cannot be had.
int GaussJordan(double** matrix, int order, double** rhs,
                int rhs_count) noexcept;

}  // namespace zor::linalg

#endif  // ZOR_MATH_INTERNAL_LINEAR_ALGEBRA_H
