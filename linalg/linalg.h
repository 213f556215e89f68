// Internal linear-algebra routines shared across the library.
#ifndef ZOR_MATH_LINALG_LINALG_H
#define ZOR_MATH_LINALG_LINALG_H

#include "zor_math_internal/linear_algebra.h"

namespace zor::linalg {

// Moves a matrix held in the leading fitted_count x fitted_count block of
// `covariance` (param_count x param_count, row pointers) into full
// parameter order: the element at (p, q) of the block goes to the
// positions of the p-th and q-th parameters whose flag is nonzero, and the
// rows and columns of the parameters whose flag is zero become zero.
// fitted_count must equal the number of nonzero flags.
void SpreadCovariance(double** covariance, int param_count,
                      const int* param_use_flags, int fitted_count) noexcept;

}  // namespace zor::linalg

#endif  // ZOR_MATH_LINALG_LINALG_H
