// The linear-algebra routines that the library's own families call: those
// declared for in-tree hosts, the same functions.
#ifndef ZOR_MATH_LINALG_LINALG_H
#define ZOR_MATH_LINALG_LINALG_H

#include "zor_math_internal/linear_algebra.h"

#endif  // ZOR_MATH_LINALG_LINALG_H
