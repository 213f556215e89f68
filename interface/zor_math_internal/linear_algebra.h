// The matrix product, the Gauss-Jordan solver and minver's inversion for
// any order, for in-tree hosts: the Python package's linear algebra calls
// them, as do the library's own fitting and classification routines
// (through linalg/linalg.h).
#ifndef ZOR_MATH_INTERNAL_LINEAR_ALGEBRA_H
#define ZOR_MATH_INTERNAL_LINEAR_ALGEBRA_H

#include <cstddef>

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

// Shares work out over threads: run(self, count, work, context) calls
// work(context, begin, end) for ranges that together cover 0..count-1
// exactly once, in any order and possibly at once, and returns when every
// range is done. The routines that take one hand it independent items.
struct Spread {
  using Work = void (*)(void* context, std::size_t begin,
                        std::size_t end) noexcept;
  void (*run)(void* self, std::size_t count, Work work, void* context) noexcept;
  void* self;
};

// Columns that minver's elimination takes together.
inline constexpr std::size_t kInversionPanel = 8;

// The scratch of InvertInPlace for order n: n ints of row-exchange record,
// 2 n ints of column exchanges, n * kInversionPanel doubles of factors.
struct InversionScratch {
  int* record;
  double* factors;
  int* exchanges;
};

// minver's inversion of the n x n matrix with row stride `stride` (at
// least n), for any n >= 1: the same pivots and the same operations on
// every element in the same order, so the bits minver gives for the
// orders it takes. With `spread`, each panel's update of the columns
// outside it (independent columns) is shared out through it; nullptr runs
// everything on the calling thread. Returns kStatusOk, or
// kStatusPivotBelowThreshold with the matrix and *determinant as minver
// leaves them (a matrix holding a NaN: untouched, *determinant NaN). threshold
// must be positive (not checked here).
int InvertInPlace(double* matrix, std::size_t n, std::size_t stride,
                  double threshold, double* determinant,
                  const InversionScratch& scratch,
                  const Spread* spread) noexcept;

}  // namespace zor::linalg

#endif  // ZOR_MATH_INTERNAL_LINEAR_ALGEBRA_H
