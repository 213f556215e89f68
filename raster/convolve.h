// Internal interface of the convolution: the choice of the code path that
// computes the windows.
//
// Every path gives the same bits. The sequential path computes one window
// after the other, reading the source as it stands at that moment, and is
// the one taken whenever the rasters overlap. The vector paths compute
// several windows of a row side by side, each lane keeping the order and
// the rounding of its own sum.
#ifndef ZOR_MATH_RASTER_CONVOLVE_H
#define ZOR_MATH_RASTER_CONVOLVE_H

namespace zor::raster {

enum class ConvolvePath {
  kAutomatic,   // the fastest path this processor offers
  kSequential,  // one window at a time
  kVector,      // the baseline instruction set (SSE2 on x86)
  kVectorAvx2,  // 256-bit vectors, where the processor has AVX2
};

// Whether this build and this processor can run `path`.
bool ConvolvePathAvailable(ConvolvePath path) noexcept;

// Internal hook for tests: forces the path of later calls on every thread
// (kAutomatic restores the normal choice). A path that is not available
// falls back to the sequential one. Returns the previous setting.
ConvolvePath SetConvolvePathForTesting(ConvolvePath path) noexcept;

}  // namespace zor::raster

#endif  // ZOR_MATH_RASTER_CONVOLVE_H
