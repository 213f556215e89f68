// The plan of a call of convolve, shared by its plain loop and its vector
// drivers: the extent of the work, the kernel, and the steps that the
// kernel lets the drivers shorten.
#ifndef ZOR_MATH_RASTER_CONVOLVE_PLAN_H
#define ZOR_MATH_RASTER_CONVOLVE_PLAN_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "raster/convolve.h"

namespace zor::raster {

// A term of the kernel: its index and its row and column, or index -1.
struct KernelTerm {
  std::ptrdiff_t index = -1;
  int row = 0;
  int column = 0;
};

// The steps of a window's sum in the vector drivers that differ from the
// documented one (see Step in convolve_tiles.inc and StepsOf): the last
// term, whose sum may stay unrounded, and the first, which may then start
// the sum without adding it to +0; index -1 where not.
struct TermSteps {
  KernelTerm first;
  KernelTerm unrounded;
};

// The plan of a call: the extent of the work from the arguments of
// convolve, and what the vector drivers add to it.
struct Plan {
  std::ptrdiff_t width;    // pixels per row
  std::ptrdiff_t rows;     // window rows computed: height - kernel_height
  std::ptrdiff_t columns;  // window columns computed: width - kernel_width
  std::ptrdiff_t half_width;
  std::ptrdiff_t half_height;
  std::size_t raster_bytes;  // of either raster
  int kernel_width;
  int kernel_height;
  const float* kernel;
  float bias;
  // The kernel widened to double, where a driver of double lanes made it.
  const double* wide_kernel = nullptr;
  TermSteps steps;  // set by the vector drivers
};

// Whether type T is finished by rounding v = sum + bias to single (types 1
// to 4 and 6).
template <class T>
constexpr bool kRoundsInFinish =
    !std::is_same_v<T, double> && !std::is_same_v<T, std::int32_t>;

// The shorter steps for the types finished in single precision when the
// bias is 0:
//  - The last term's sum t stays in double: the finishing stores
//    float(double(float(t)) + 0), which is float(t) unless float(t) is -0
//    (then +0). The vector drivers do so only where that cannot matter
//    (see LeavesLastUnrounded in convolve_tiles.inc;
//    convolve_numerics.md, part 3).
//  - The first term, unless it is also the last, starts the sum alone
//    (see Step).
// The double sums are never -0 themselves: they start at +0 or as a first
// term that gives +0 for -0, and a sum is -0 only when both of its terms
// are. (Sums in single-precision lanes are those of integer pixels, stored
// as 0 for either zero.) The terms are those of the nonzero weights for
// integer pixels, whose zero terms the vector drivers skip (see
// AddRowTerms).
template <class T>
inline TermSteps StepsOf(const Plan& g) noexcept {
  TermSteps steps;
  if (!kRoundsInFinish<T> || g.bias != 0.0f) return steps;
  const std::ptrdiff_t count = std::ptrdiff_t{g.kernel_width} * g.kernel_height;
  std::ptrdiff_t first = 0;
  std::ptrdiff_t last = count - 1;
  if constexpr (std::is_integral_v<T>) {
    while (first < count && g.kernel[first] == 0.0f) ++first;
    while (last >= 0 && g.kernel[last] == 0.0f) --last;
  }
  if (first > last) return steps;  // no term at all
  const auto term = [&g](std::ptrdiff_t index) {
    KernelTerm t;
    t.index = index;
    t.row = static_cast<int>(index / g.kernel_width);
    t.column = static_cast<int>(index % g.kernel_width);
    return t;
  };
  steps.unrounded = term(last);
  if (first != last) steps.first = term(first);
  return steps;
}

// What the kernel of a call allows the vector drivers: single-precision
// lanes (products exact in single, see ProductsExactInSingle), or double
// lanes rounded to single by splitting rather than by conversion, for all
// integer pixels (see SumsStayNormal) or for the rows of floating pixels
// within `range`.
struct Summation {
  bool single = false;
  bool split = false;
  PixelRange range;
};

// The clamps of types 1 to 4: the signed types stop one short of their
// most negative value (-127, -32767).
template <class T>
struct Clamp {
  static constexpr float kHigh =
      static_cast<float>(std::numeric_limits<T>::max());
  static constexpr float kLow = std::is_signed_v<T> ? -kHigh : 0.0f;
};

}  // namespace zor::raster

#endif  // ZOR_MATH_RASTER_CONVOLVE_PLAN_H
