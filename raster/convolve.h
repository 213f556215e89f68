// Internal interface of the convolution.
#ifndef ZOR_MATH_RASTER_CONVOLVE_H
#define ZOR_MATH_RASTER_CONVOLVE_H

#include <cstddef>

namespace zor::raster {

// Whether every product of a pixel of the integer type T (8 or 16 bits)
// and one of the `count` weights of `kernel` is a single-precision number,
// so that the kernel may be summed in single precision with the same bits:
// each nonzero weight finite, below 2^100 in magnitude, and with at most
// 16 (8-bit pixels) or 8 (16-bit pixels) significant bits.
template <class T>
bool ProductsExactInSingle(const float* kernel, std::size_t count) noexcept;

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
