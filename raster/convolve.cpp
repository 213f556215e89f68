// Convolution of a raster band with a rectangular kernel: convolve.
//
// The result of the window whose top-left pixel is (y, x) is
//   sum = 0 (single); for each weight k in row order:
//     sum = float(double(sum) + double(pixel) * double(weight[k]))
//   v = double(sum) + double(bias)
// finished by pixel type and stored at (y + kernel_height / 2,
// x + kernel_width / 2). Windows are computed for y < height -
// kernel_height and x < width - kernel_width only.
//
// Finishing: types 1 to 4 round v to single, clamp it to the type's range
// (the signed types to -127..127 and -32767..32767) and truncate; a value
// that is not a number is stored as 0. Type 5 truncates v itself,
// saturating to the 32-bit range (0 for not-a-number). Type 6 stores v
// rounded to single, type 7 stores v.
//
// Separate rasters are filtered by the vector drivers when the build and
// the processor have them; overlapping rasters (in place) by the
// sequential loop (with single-precision steps where the kernel allows, see
// below), so that each window reads the pixels that earlier windows have
// already replaced. Offsets are computed in std::ptrdiff_t.
//
// Kernels whose products are exact in single precision are summed in
// single precision, which gives the same bits with twice the lanes per
// vector. Elsewhere the vector drivers round each double step to single by
// splitting wherever the sums provably stay in single precision's normal
// range, and by conversion otherwise (convolve_exact.cpp decides,
// convolve_numerics.md proves).
//
// This file: the finishing and the plain loop (the reference of every
// vector path), each instruction set's entry point into the tile driver
// (convolve_tiles.inc, on the lane kinds of convolve_kinds.inc and the
// set's operations in convolve_lanes.h), the choice among them, and the
// export.
#include "raster/convolve.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "frame/cpu.h"
#include "frame/lanes.h"
#include "frame/module_state.h"
#include "frame/status.h"
#include "raster/convolve_lanes.h"
#include "raster/convolve_plan.h"
#include "zor_math.h"

namespace zor::raster {
namespace {

// Types 1 to 4: single precision, clamped, truncated.
template <class T>
T FinishClamped(float f) noexcept {
  if (f < Clamp<T>::kLow) f = Clamp<T>::kLow;
  if (f > Clamp<T>::kHigh) f = Clamp<T>::kHigh;
  if (f != f) return 0;
  return static_cast<T>(static_cast<int>(f));
}

// Type 5: truncated in double precision, saturated to the 32-bit range.
std::int32_t FinishInt32(double v) noexcept {
  if (v != v) return 0;
  if (v >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483649.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// A result that is not a number is stored as the one quiet NaN of its
// type: which NaN an operation passes on when both of its operands are NaN
// depends on the order in which the compiler gives them to the processor,
// and that order may differ from one code path to another.
template <class T>
T Finish(double v) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return v == v ? v : std::numeric_limits<double>::quiet_NaN();
  } else if constexpr (std::is_same_v<T, float>) {
    const float f = static_cast<float>(v);
    return f == f ? f : std::numeric_limits<float>::quiet_NaN();
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return FinishInt32(v);
  } else {
    return FinishClamped<T>(static_cast<float>(v));
  }
}

// The result of the window with top-left (y, x), summed as documented
// (kSingle false) or, for kernels whose products are exact in single
// precision, with single-precision steps of the same bits.
template <bool kSingle, class T>
T FinishWindow(const T* source, std::ptrdiff_t y, std::ptrdiff_t x,
               const Plan& g) noexcept {
  float sum = 0.0f;
  const float* weight = g.kernel;
  for (int i = 0; i < g.kernel_height; ++i) {
    const T* pixels = source + (y + i) * g.width + x;
    for (int j = 0; j < g.kernel_width; ++j, ++weight) {
      if constexpr (kSingle) {
        // Zero weights are skipped as in the vector drivers (see
        // AddRowTerms): every pixel here is an integer.
        if (*weight != 0.0f) sum += static_cast<float>(pixels[j]) * *weight;
      } else {
        sum = static_cast<float>(static_cast<double>(sum) +
                                 static_cast<double>(pixels[j]) *
                                     static_cast<double>(*weight));
      }
    }
  }
  if constexpr (kSingle) {
    return FinishClamped<T>(sum + g.bias);
  } else {
    return Finish<T>(static_cast<double>(sum) + static_cast<double>(g.bias));
  }
}

// One window after the other, rows top to bottom, columns left to right.
template <bool kSingle = false, class T>
void ConvolveSequential(const T* source, T* target, const Plan& g) noexcept {
  for (std::ptrdiff_t y = 0; y < g.rows; ++y) {
    T* out = target + (y + g.half_height) * g.width + g.half_width;
    for (std::ptrdiff_t x = 0; x < g.columns; ++x) {
      out[x] = FinishWindow<kSingle>(source, y, x, g);
    }
  }
}

// The vector paths: the tile driver compiled once per set, each on its own
// lanes (convolve_kinds.inc); the plain loop has none.
template <class T>
bool NoVectorPath(const T*, T*, const Plan&, const Summation&) noexcept {
  return false;
}

#define ZOR_KERNELS "raster/convolve_tiles.inc"
#include ZOR_LANES_INSTANTIATE

// Whether the two rasters share any byte (in particular, in place).
bool Overlap(const void* source, const void* target,
             std::size_t bytes) noexcept {
  const auto s = reinterpret_cast<std::uintptr_t>(source);
  const auto t = reinterpret_cast<std::uintptr_t>(target);
  return s == t || (s < t + bytes && t < s + bytes);
}

template <class T>
void Run(const void* source, void* target, const Plan& g) noexcept {
  const T* const from = static_cast<const T*>(source);
  T* const to = static_cast<T*>(target);
  // Decided once per call from the kernel.
  const std::size_t count = static_cast<std::size_t>(g.kernel_width) *
                            static_cast<std::size_t>(g.kernel_height);
  Summation summation;
  if constexpr (std::is_integral_v<T>) {
    if constexpr (sizeof(T) <= 2) {
      summation.single = ProductsExactInSingle<T>(g.kernel, count);
    }
    summation.split = SumsStayNormal<T>(g.kernel, count);
  } else {
    summation.split = SplitRange(g.kernel, count, &summation.range);
  }
  const cpu::Isa isa = cpu::Chosen();
  if (Overlap(source, target, g.raster_bytes)) {
    // Each window must read what the windows before it wrote: one window
    // after the other.
    if (summation.single && isa != cpu::Isa::kPlain) {
      if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
        ConvolveSequential<true>(from, to, g);
        return;
      }
    }
    ConvolveSequential(from, to, g);
    return;
  }
  // A kernel without rows or columns leaves every window the bias alone.
  // A set whose blocks are wider than the raster leaves it to the next
  // narrower one.
  if (g.kernel_width != 0 && g.kernel_height != 0) {
    for (cpu::Isa path = isa; path != cpu::Isa::kPlain;
         path = cpu::Narrower(path)) {
      if (cpu::Pick(path, ZOR_PATHS(NoVectorPath<T>, Convolve<T>))(from, to, g,
                                                                   summation)) {
        return;
      }
    }
  }
  // The plain loop, also for rasters narrower than one vector block.
  ConvolveSequential(from, to, g);
}

}  // namespace
}  // namespace zor::raster

extern "C" int convolve(const void* source, void* target, int width, int height,
                        int kernel_width, int kernel_height,
                        const float* kernel, float bias, int pixel_type) {
  const zor::frame::ModuleStateScope scope;
  using zor::raster::Plan;
  using zor::raster::Run;

  // A negative kernel size would place the written block outside the
  // target. A size of 0 is allowed: each window is then the bias alone.
  if (kernel_width < 0 || kernel_height < 0) return zor::kStatusRejected;

  // Counts in 64 bits: the differences of two ints may not fit in one.
  const std::int64_t rows = std::int64_t{height} - kernel_height;
  const std::int64_t columns = std::int64_t{width} - kernel_width;
  Plan g{};
  g.width = width;
  g.rows = static_cast<std::ptrdiff_t>(rows);
  g.columns = static_cast<std::ptrdiff_t>(columns);
  g.half_width = kernel_width / 2;
  g.half_height = kernel_height / 2;
  g.kernel_width = kernel_width;
  g.kernel_height = kernel_height;
  g.kernel = kernel;
  g.bias = bias;
  const std::size_t pixels =
      width > 0 && height > 0
          ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height)
          : 0;

  // Each case sizes the rasters for the overlap test and runs the
  // drivers for its element type.
  const auto run = [&](auto element) {
    using T = decltype(element);
    g.raster_bytes = pixels * sizeof(T);
    if (rows > 0 && columns > 0) Run<T>(source, target, g);
    return zor::kStatusOk;
  };
  switch (pixel_type) {
    case ZOR_MATH_PIXEL_UINT8: return run(std::uint8_t{});
    case ZOR_MATH_PIXEL_INT8: return run(std::int8_t{});
    case ZOR_MATH_PIXEL_UINT16: return run(std::uint16_t{});
    case ZOR_MATH_PIXEL_INT16: return run(std::int16_t{});
    case ZOR_MATH_PIXEL_INT32: return run(std::int32_t{});
    case ZOR_MATH_PIXEL_FLOAT: return run(float{});
    case ZOR_MATH_PIXEL_DOUBLE: return run(double{});
    default: return zor::kStatusRejected;
  }
}
