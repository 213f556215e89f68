// Internal linear-algebra routines shared across the library.
#ifndef ZOR_MATH_LINALG_LINALG_H
#define ZOR_MATH_LINALG_LINALG_H

namespace zor::linalg {

// The matrix product behind the exported mmul, with the same arguments,
// checks and arithmetic. Routines of the library call this one, so their
// calls bind inside the library rather than through the exported symbol.
int Multiply(const double* left, const double* right, double* result,
             int left_rows, int left_columns, int right_rows,
             int right_columns) noexcept;

}  // namespace zor::linalg

#endif  // ZOR_MATH_LINALG_LINALG_H
