// Internal interface of the convolution: what a call's kernel allows the
// vector paths (see convolve_numerics.md for the reasons).
#ifndef ZOR_MATH_RASTER_CONVOLVE_H
#define ZOR_MATH_RASTER_CONVOLVE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zor::raster {

// Whether every product of a pixel of the integer type T (8 or 16 bits)
// and one of the `count` weights of `kernel` is a single-precision number,
// so that the kernel may be summed in single precision with the same bits:
// each nonzero weight finite, below 2^100 in magnitude, and with at most
// 16 (8-bit pixels) or 8 (16-bit pixels) significant bits.
template <class T>
bool ProductsExactInSingle(const float* kernel, std::size_t count) noexcept;

// Whether the sums of integer pixels of type T with these weights stay in
// single precision's normal range, so that they may be rounded to single
// by splitting: each nonzero weight in [2^-100, 2^100] and the weights'
// magnitudes below 2^125 / (the largest pixel magnitude).
template <class T>
bool SumsStayNormal(const float* kernel, std::size_t count) noexcept;

// The magnitudes of floating pixels with which a kernel keeps every sum in
// the range of the rounding by splitting (see SplitRange).
struct PixelRange {
  double low = 0;
  double high = 0;
  double below_low = 0;  // the largest double below `low`
  // The same bounds for single-precision pixels, on the bits of their
  // magnitudes (whose order as unsigned integers is theirs): those of the
  // smallest single not below `low` and of the largest not above `high`.
  std::uint32_t low_bits = 0;
  std::uint32_t high_bits = 0;
  bool Holds(double pixel) const noexcept {
    const double magnitude = pixel < 0 ? -pixel : pixel;
    return pixel == 0 || (magnitude >= low && magnitude <= high);
  }
  bool HoldsBits(std::uint32_t bits) const noexcept {
    const std::uint32_t magnitude = bits & 0x7FFFFFFF;
    return magnitude == 0 || (magnitude >= low_bits && magnitude <= high_bits);
  }
};

// The bits of a single-precision number.
inline std::uint32_t BitsOf(float f) noexcept {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// The range of floating pixels for which the sums with these weights stay
// in single precision's normal range: every nonzero pixel at least
// 2^(-74 - b), b the smallest exponent of the nonzero weights, and every
// pixel at most 2^125 / (the weights' magnitudes). False when a weight is
// not finite (or the kernel too long), true with `range` set otherwise.
bool SplitRange(const float* kernel, std::size_t count,
                PixelRange* range) noexcept;

// Whether a row holding `pixel` lets the vector drivers round the sums of
// floating pixels with the `count` weights of `kernel` by splitting: false
// when a weight is not finite, else decided from the pixel's value and, for
// single-precision pixels, from its bits, which must agree.
bool SplitRangeHolds(const float* kernel, std::size_t count,
                     double pixel) noexcept;
bool SplitRangeHoldsBits(const float* kernel, std::size_t count,
                         float pixel) noexcept;

}  // namespace zor::raster

#endif  // ZOR_MATH_RASTER_CONVOLVE_H
