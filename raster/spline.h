// Internal routine of the spline evaluators: the interval of a one-based
// knot table that holds an evaluation point.
#ifndef ZOR_MATH_RASTER_SPLINE_H
#define ZOR_MATH_RASTER_SPLINE_H

#include <cstddef>

#include "frame/cpu.h"
#include "zor_math_internal/splines.h"

namespace zor::raster {

// The knots lo and hi = lo + 1 (or lo = hi = 1 for a table of one point)
// between which an evaluator places its point.
struct KnotInterval {
  std::ptrdiff_t lo;  // as wide as a pointer: the evaluators index by it
  std::ptrdiff_t hi;
};

// The bisection of the evaluators, one level per step:
//
//   lo = 1, hi = point_count
//   while hi - lo > 1:
//     k = (hi + lo) / 2, rounded down
//     if knots_x[k] > eval_x: hi = k  else: lo = k
//
// Whatever the table holds (knots out of order, equal, or not numbers), a
// tie with a knot moves lo, and the comparisons decide the path alone.
// point_count >= 1.
inline KnotInterval BisectKnots(const double* knots_x, int point_count,
                                double eval_x) noexcept {
  int lo = 1;
  int hi = point_count;
  while (hi - lo > 1) {
    const int k = lo + (hi - lo) / 2;  // (hi + lo) / 2 without overflow
    if (__builtin_expect_with_probability(knots_x[k] > eval_x, 1, 0.5)) {
      hi = k;
    } else {
      lo = k;
    }
  }
  return {lo, hi};
}

#if defined(ZOR_HAVE_SSE2)
namespace spline_detail {

// if (*knot > eval_x) { a = a_if_above; b = b_if_above; } by one comparison
// and two conditional moves. The compiler turns these selects into
// branches, which the random side of each comparison mispredicts half of
// the time. The early clobbers keep the inputs out of a's and b's
// registers, which the first move writes before the second reads.
inline void TakeIfAbove(const double* knot, double eval_x, std::ptrdiff_t& a,
                        std::ptrdiff_t a_if_above, std::ptrdiff_t& b,
                        std::ptrdiff_t b_if_above) noexcept {
  // comisd of the knot with eval_x reports "above" (carry and zero flags
  // clear) only when knot > eval_x; an unordered pair sets both flags.
  asm("comisd %[x], %[knot]\n\t"
      "cmova %[a_if], %[a]\n\t"
      "cmova %[b_if], %[b]"
      : [a] "+&r"(a), [b] "+&r"(b)
      : [knot] "x"(*knot), [x] "x"(eval_x), [a_if] "r"(a_if_above),
        [b_if] "r"(b_if_above)
      : "cc");
}

}  // namespace spline_detail
#endif

// The interval that BisectKnots ends with, for every table and eval_x,
// two levels per step where the processor allows.
//
// In BisectKnots each knot's load waits for the comparison before it, so
// a call is one long chain of load, compare, select. Here a step covers
// two of its levels. From lo with width w = hi - lo > 1, the bisection
// compares knot lo + o2 with o2 = floor(w/2), and then the middle of the
// half it kept:
// - [lo, lo + o2] has width floor(w/2) and middle lo + floor(floor(w/2)/2)
//   = lo + o1, o1 = floor(w/4);
// - [lo + o2, hi] has width r = w - o2 = ceil(w/2) and middle lo + o3,
//   o3 = o2 + floor(r/2) = o2 + floor((w + 1)/4) (with w = 4a + b,
//   0 <= b < 4, both halvings give a + 1 for b = 3 and a otherwise).
// Those depend on lo and w only, so the three knots are loaded at once and
// compared with eval_x independently, and the selects then keep the
// outcome of the half that the first comparison chose: [lo, lo + o1] or
// [lo + o1, lo + o2] on the left, [lo + o2, lo + o3] or [lo + o3, hi] on
// the right. A half of width 1 takes no second level. The left one has it
// for w = 2 or 3 only, where o1 = 0: its outcome is [lo, lo + 1] on both
// sides of the comparison (the end max(o1, 1)). The right one has it for
// w = 2 only, where o3 = o2: the comparison repeats that of the middle,
// which on this side was not above eval_x, and keeps [lo + o3, hi]. So
// each step ends where two iterations of the bisection (or one, and its
// end) would, and the chain holds one load and two selects per two levels.
inline KnotInterval BracketKnots(const double* knots_x, int point_count,
                                 double eval_x) noexcept {
#if defined(ZOR_HAVE_SSE2)
  using spline_detail::TakeIfAbove;
  const double* at = knots_x + 1;      // knot lo
  std::ptrdiff_t w = point_count - 1;  // hi - lo
  while (w > 1) {
    const std::ptrdiff_t o1 = w >> 2;
    const std::ptrdiff_t o2 = w >> 1;
    const std::ptrdiff_t o3 = o2 + ((w + 1) >> 2);  // w < INT_MAX
    const std::ptrdiff_t o1_end = o1 > 1 ? o1 : 1;
    // Each outcome as [lo + start, lo + end].
    std::ptrdiff_t left_start = o1, left_end = o2;
    TakeIfAbove(at + o1, eval_x, left_start, 0, left_end, o1_end);
    std::ptrdiff_t start = o3, end = w;
    TakeIfAbove(at + o3, eval_x, start, o2, end, o3);
    TakeIfAbove(at + o2, eval_x, start, left_start, end, left_end);
    at += start;
    w = end - start;
  }
  // Both as differences of pointers, which lets the compiler address the
  // two knots from `at` directly.
  return {at - knots_x, (at + w) - knots_x};
#else
  return BisectKnots(knots_x, point_count, eval_x);
#endif
}

}  // namespace zor::raster

#endif  // ZOR_MATH_RASTER_SPLINE_H
