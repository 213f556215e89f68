// The predicates that decide, once per call of convolve, which shorter
// sums the kernel allows; convolve_numerics.md gives the proofs.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "raster/convolve.h"

namespace zor::raster {

// A step sum = float(double(sum) + pixel * weight) equals the single sum
// whenever the product is a single number (numerics note, part 1).
template <class T>
bool ProductsExactInSingle(const float* kernel, std::size_t count) noexcept {
  static_assert(std::is_integral_v<T> && sizeof(T) <= 2);
  // |pixel| <= 2^8 or 2^16 (with -128 and -32768 a single bit): at most 8
  // or 16 significant bits, leaving 16 or 8 for the weight.
  constexpr int kWeightBits = 24 - 8 * static_cast<int>(sizeof(T));
  for (std::size_t k = 0; k < count; ++k) {
    const float w = kernel[k];
    if (w == 0.0f) continue;
    // Products below 2^116 are finite in single precision; not-a-number
    // and infinities fail the test too.
    if (!(w < 0x1p100f && w > -0x1p100f)) return false;
    std::uint32_t bits;
    std::memcpy(&bits, &w, sizeof bits);
    const std::uint32_t exponent = (bits >> 23) & 0xFF;
    std::uint32_t significand = bits & 0x7FFFFF;
    if (exponent != 0) significand |= 0x800000;
    // Its significant bits: from the highest set bit to the lowest.
    while ((significand & 1) == 0) significand >>= 1;
    int span = 0;
    for (; significand != 0; significand >>= 1) ++span;
    if (span > kWeightBits) return false;
  }
  // Every product is a multiple of the smallest subnormal with at most 24
  // significant bits and below the largest single: a single number.
  return true;
}

template bool ProductsExactInSingle<std::uint8_t>(const float*,
                                                  std::size_t) noexcept;
template bool ProductsExactInSingle<std::int8_t>(const float*,
                                                 std::size_t) noexcept;
template bool ProductsExactInSingle<std::uint16_t>(const float*,
                                                   std::size_t) noexcept;
template bool ProductsExactInSingle<std::int16_t>(const float*,
                                                  std::size_t) noexcept;

// Every product and sum a multiple of 2^-123 and below 2^127 (numerics
// note, part 2).
template <class T>
bool SumsStayNormal(const float* kernel, std::size_t count) noexcept {
  static_assert(std::is_integral_v<T>);
  if (count > (std::size_t{1} << 20)) return false;
  double magnitudes = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const float w = kernel[k] < 0 ? -kernel[k] : kernel[k];
    if (w == 0.0f) continue;
    if (!(w >= 0x1p-100f && w <= 0x1p100f)) return false;
    magnitudes += w;
  }
  // -128, -32768 and -2^31 are the largest magnitudes of the signed types.
  const double largest_pixel =
      -static_cast<double>(std::numeric_limits<T>::min()) >
              static_cast<double>(std::numeric_limits<T>::max())
          ? -static_cast<double>(std::numeric_limits<T>::min())
          : static_cast<double>(std::numeric_limits<T>::max());
  return magnitudes * largest_pixel < 0x1p125;
}

template bool SumsStayNormal<std::uint8_t>(const float*, std::size_t) noexcept;
template bool SumsStayNormal<std::int8_t>(const float*, std::size_t) noexcept;
template bool SumsStayNormal<std::uint16_t>(const float*, std::size_t) noexcept;
template bool SumsStayNormal<std::int16_t>(const float*, std::size_t) noexcept;
template bool SumsStayNormal<std::int32_t>(const float*, std::size_t) noexcept;

// Each sum a multiple of 2^(a + b - 52) (numerics note, part 2).
bool SplitRange(const float* kernel, std::size_t count,
                PixelRange* range) noexcept {
  if (count > (std::size_t{1} << 20)) return false;
  double magnitudes = 0;
  int smallest_exponent = 128;
  for (std::size_t k = 0; k < count; ++k) {
    const float w = kernel[k] < 0 ? -kernel[k] : kernel[k];
    if (!(w <= std::numeric_limits<float>::max())) return false;
    if (w == 0.0f) continue;
    int exponent;
    std::frexp(w, &exponent);  // w = f * 2^exponent, 0.5 <= f < 1
    if (exponent - 1 < smallest_exponent) smallest_exponent = exponent - 1;
    magnitudes += w;
  }
  range->low = std::ldexp(1.0, -74 - smallest_exponent);
  range->below_low = std::nextafter(range->low, 0.0);
  range->high = magnitudes > 0 ? 0x1p125 / magnitudes : 0x1p125;
  // low lies in [2^-202, 2^76]: its conversion rounds to a neighbouring
  // single (0 below the smallest subnormal), raised if below it.
  float low = static_cast<float>(range->low);
  if (low < range->low) low = std::nextafter(low, 1.0f);
  constexpr float kLargest = std::numeric_limits<float>::max();
  float high =
      range->high >= kLargest ? kLargest : static_cast<float>(range->high);
  if (high > range->high) high = std::nextafter(high, 0.0f);
  range->low_bits = BitsOf(low);
  range->high_bits = BitsOf(high);
  return true;
}

bool SplitRangeHolds(const float* kernel, std::size_t count,
                     double pixel) noexcept {
  PixelRange range;
  return SplitRange(kernel, count, &range) && range.Holds(pixel);
}

bool SplitRangeHoldsBits(const float* kernel, std::size_t count,
                         float pixel) noexcept {
  PixelRange range;
  return SplitRange(kernel, count, &range) && range.HoldsBits(BitsOf(pixel));
}

}  // namespace zor::raster
