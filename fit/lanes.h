// Vectors of doubles for the fitting family's fast paths, written once for
// every width: a kernel is a template over its value type, instantiated
// with double for the plain loop and with the vector types below for the
// fast paths. Vector arithmetic is lane by lane with the same rounding as
// the scalar operation (no contraction: -ffp-contract=off is global), so
// each lane computes exactly what the plain loop computes for its element.
//
// A kernel instantiated for V4 or V8 must be inlined into a function marked
// ZOR_TARGET_AVX2 or ZOR_TARGET_AVX512 (hence ZOR_LANES_INLINE on every
// kernel): only there does the compiler emit 256- or 512-bit instructions
// for it.
#ifndef ZOR_MATH_FIT_LANES_H
#define ZOR_MATH_FIT_LANES_H

#include <cstring>

#include "frame/lanes.h"

#if ZOR_HAVE_SSE2 || ZOR_HAVE_NEON
#define ZOR_FIT_LANES 1
#endif

namespace zor::fit::lanes {

#if ZOR_FIT_LANES
using V2 = double __attribute__((vector_size(16)));
using V4 = double __attribute__((vector_size(32)));
using V8 = double __attribute__((vector_size(64)));
#endif

template <class V>
inline constexpr int kWidth = sizeof(V) / sizeof(double);

// A value with every lane equal to `s` (a copy: no arithmetic, so -0 and
// NaN payloads pass unchanged).
template <class V>
ZOR_LANES_INLINE V Splat(double s) {
  if constexpr (kWidth<V> == 1) {
    return s;
  } else if constexpr (kWidth<V> == 2) {
    return V{s, s};
  } else if constexpr (kWidth<V> == 4) {
    return V{s, s, s, s};
  } else {
    return V{s, s, s, s, s, s, s, s};
  }
}

// Loads and stores of kWidth<V> consecutive doubles, at any alignment.
template <class V>
ZOR_LANES_INLINE V Load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
ZOR_LANES_INLINE void Store(double* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace zor::fit::lanes

#endif  // ZOR_MATH_FIT_LANES_H
