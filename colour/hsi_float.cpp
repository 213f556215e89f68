// Conversion of double pixels: RGB2HSI by the hexcone model, HSI2RGB by the
// trigonometric model (intensity the mean of the channels). The two models
// differ, so the functions are not inverses of each other.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "frame/lanes.h"
#include "frame/module_state.h"
#include "zor_math.h"
#include "zor_math_internal/colour_rows.h"

namespace zor::colour {
namespace {

// Radians per degree in HSI2RGB. The results depend on this nine-digit
// value; it is not pi/180.
constexpr double kRadiansPerDegree = 0.017453293;

// HSI2RGB lifts a hue below 0 by 360 once; adding -0.0 leaves the others
// as they are.
constexpr double kLift[2] = {-0.0, 360.0};

// HSI2RGB's sectors of 120 degrees start at these hues; subtracting 0.0
// leaves the first sector's hue as it is.
constexpr double kSectorStart[3] = {0.0, 120.0, 240.0};

// Neither function branches on the hue's sector: the sector picks entries
// of small tables (HSI2RGB) or comparison masks (RGB2HSI), so random
// colours meet no mispredicted branch.

// RGB2HSI works in lane 0 of two-lane vectors (both lanes hold the same
// values), so that its choices are bit masks of comparisons: each lane's
// arithmetic is the scalar arithmetic.
typedef double Pair __attribute__((vector_size(16)));
typedef std::int64_t Mask __attribute__((vector_size(16)));

inline Pair Splat(double x) { return Pair{x, x}; }

// a where `mask` is set, b elsewhere, bit for bit.
inline Pair Choose(Mask mask, Pair a, Pair b) {
  return reinterpret_cast<Pair>((mask & reinterpret_cast<Mask>(a)) |
                                (~mask & reinterpret_cast<Mask>(b)));
}

// RGB2HSI of one pixel: the export's code, which it runs inside the
// module-state scope.
inline void Rgb2HsiOne(double red, double green, double blue, double* hue,
                       double* saturation, double* intensity) {
  const double smaller_gb = green < blue ? green : blue;
  const double larger_gb = green > blue ? green : blue;
  const double minimum = red < smaller_gb ? red : smaller_gb;
  const double maximum = red > larger_gb ? red : larger_gb;

  *intensity = maximum;
  const double delta = maximum - minimum;
  if (delta == 0.0) {
    *saturation = 0.0;
    *hue = 0.0;
    return;
  }
  *saturation = delta / maximum;

  // Red wins a tie for the maximum, then green; the sector's difference is
  // green - blue, blue - red or red - green, and its offset -0.0, 2 or 4
  // (adding -0.0 leaves every quotient as it is, -0.0 too). Both are
  // chosen by comparison masks rather than by a branch or a table, which
  // keeps the choice off the way to the division.
  const Pair r = Splat(red), g = Splat(green), b = Splat(blue);
  const Pair m = Splat(maximum);
  const Mask is_red = r == m;
  const Mask is_green = g == m;
  const Pair difference = Choose(is_red, g - b, Choose(is_green, b - r, r - g));
  const Pair offset =
      Choose(is_red, Splat(-0.0), Choose(is_green, Splat(2.0), Splat(4.0)));
  const Pair quotient = Splat(difference[0] / delta);
  // The hue is below 0 exactly when red is the maximum and the quotient is
  // negative: elsewhere the quotient, a difference of two channels between
  // the minimum and the maximum over their spread, is at least -1, and the
  // offset of 2 or 4 makes the hue positive. Such a hue is lifted by 360
  // once; adding -0.0 leaves the others as they are.
  const Mask below_zero = is_red & (quotient < Splat(0.0));
  const Pair lift = Choose(below_zero, Splat(360.0), Splat(-0.0));
  const Pair degrees = (quotient + offset) * Splat(60.0) + lift;
  // A tiny negative hue lifted by 360 rounds to 360 itself; it is reported
  // as 0.
  *hue = Choose(degrees != Splat(360.0), degrees, Splat(0.0))[0];
}

// HSI2RGB of one pixel: the export's code, which it runs inside the
// module-state scope.
inline void Hsi2RgbOne(double hue, double saturation, double intensity,
                       double* red, double* green, double* blue) {
  if (intensity == 0.0) {
    *red = 0.0;
    *green = 0.0;
    *blue = 0.0;
    return;
  }
  if (saturation == 0.0) {
    *red = intensity;
    *green = intensity;
    *blue = intensity;
    return;
  }
  hue += kLift[hue < 0.0];
  const double scale = 3.0 * intensity;

  // Each 120-degree sector is rebuilt from its local angle: one channel at
  // the low level, one from the cosines, the third making the sum 1. A hue
  // that is not a number falls in the last sector.
  const int sector = !(hue < 120.0) + !(hue <= 240.0);
  const double local = hue - kSectorStart[sector];
  const double angle = local * kRadiansPerDegree;
  const double complement = (60.0 - local) * kRadiansPerDegree;
  const double low = (1.0 - saturation) / 3.0;
  const double t = std::cos(angle) * saturation;
  const double high = (t / std::cos(complement) + 1.0) / 3.0;

  // The sectors take the channels (red, green, blue) as (high, third, low),
  // (low, high, third) and (third, low, high): the same cycle turned by
  // the sector. The third is 1 - first - second, subtracted in the order
  // the sector's formula names them: red (high) then blue (low) in the
  // first sector, the low channel then the high one in the others.
  const double pair[2] = {high, low};
  const double first = pair[sector != 0];
  const double second = pair[sector == 0];
  const double cycle[3] = {high, (1.0 - first) - second, low};
  *red = cycle[(3 - sector) % 3] * scale;
  *green = cycle[(4 - sector) % 3] * scale;
  *blue = cycle[(5 - sector) % 3] * scale;
}

#define ZOR_KERNELS "colour/hsi_float_kernels.inc"
#include ZOR_LANES_INSTANTIATE

// The plain loops convert and widen every pixel themselves.
std::size_t NoGroups(const double*, Layout, double*, Layout, std::size_t) {
  return 0;
}
std::size_t NoVectors(const float*, double*, std::size_t) { return 0; }

// Whether a layout is one the vector code takes: planes or interleaved.
bool Regular(Layout layout) {
  return layout.pixel_stride == 1 ||
         (layout.pixel_stride == 3 && layout.channel_stride == 1);
}

// RGB2HSI of `count` pixels from `in` in one layout to `out` in another:
// groups of pixels side by side where the processor allows, the rest one
// by one.
void Rgb2HsiPixels(const double* in, Layout in_layout, double* out,
                   Layout out_layout, std::size_t count) {
  std::size_t done = 0;
  if (Regular(in_layout) && Regular(out_layout)) {
    done = cpu::Pick(ZOR_PATHS(NoGroups, Rgb2HsiGroups))(in, in_layout, out,
                                                         out_layout, count);
  }
  for (std::size_t p = done; p < count; ++p) {
    const double* a = in + p * in_layout.pixel_stride;
    double* x = out + p * out_layout.pixel_stride;
    const std::size_t ic = in_layout.channel_stride;
    const std::size_t oc = out_layout.channel_stride;
    Rgb2HsiOne(a[0], a[ic], a[2 * ic], &x[0], &x[oc], &x[2 * oc]);
  }
}

// to[k] = from[k] for k below n: each float widened exactly, a vector at a
// time where the processor has vectors (the one-value conversion writes
// only part of its register, so each waits for the one before).
void Widen(const float* from, double* to, std::size_t n) {
  std::size_t k = cpu::Pick(ZOR_PATHS(NoVectors, WidenVectors))(from, to, n);
  for (; k < n; ++k) to[k] = from[k];
}

// convert(wide, wide_layout, out, m) for blocks of m single-precision
// pixels widened to double first, in loops of their own: planes stay
// planes (of the block), interleaved pixels stay interleaved, other
// layouts become planes. A widening of each channel in the pixel loop was
// twice as slow: each conversion writes only part of its register, so
// every pixel waited for the one before.
template <class Convert>
void ForEachWidenedBlock(const float* in, double* out, std::size_t count,
                         Layout layout, Convert convert) {
  constexpr std::size_t kBlock = 256;
  double wide[3 * kBlock];
  const std::size_t cs = layout.channel_stride, ps = layout.pixel_stride;
  const bool interleaved = ps == 3 && cs == 1;
  for (std::size_t p0 = 0; p0 < count; p0 += kBlock) {
    const std::size_t m = std::min(kBlock, count - p0);
    if (interleaved) {
      Widen(in + 3 * p0, wide, 3 * m);
      convert(static_cast<const double*>(wide), Interleaved(), out + 3 * p0, m);
      continue;
    }
    for (std::size_t c = 0; c < 3; ++c) {
      const float* from = in + p0 * ps + c * cs;
      double* to = wide + c * kBlock;
      if (ps == 1) {
        Widen(from, to, m);
      } else {
        for (std::size_t j = 0; j < m; ++j) to[j] = from[j * ps];
      }
    }
    convert(static_cast<const double*>(wide), Planes(kBlock), out + p0 * ps, m);
  }
}

}  // namespace

void Rgb2HsiRow(const double* in, double* out, std::size_t count,
                Layout layout) {
  Rgb2HsiPixels(in, layout, out, layout, count);
}

void Hsi2RgbRow(const double* in, double* out, std::size_t count,
                Layout layout) {
  ForEachPixel(in, out, count, layout, Hsi2RgbOne);
}

void Rgb2HsiRow(const float* in, double* out, std::size_t count,
                Layout layout) {
  ForEachWidenedBlock(
      in, out, count, layout,
      [&](const double* wide, Layout wide_layout, double* to, std::size_t m) {
        Rgb2HsiPixels(wide, wide_layout, to, layout, m);
      });
}

void Hsi2RgbRow(const float* in, double* out, std::size_t count,
                Layout layout) {
  ForEachWidenedBlock(
      in, out, count, layout,
      [&](const double* wide, Layout wide_layout, double* to, std::size_t m) {
        const std::size_t wc = wide_layout.channel_stride;
        const std::size_t cs = layout.channel_stride;
        for (std::size_t j = 0; j < m; ++j) {
          const double* a = wide + j * wide_layout.pixel_stride;
          double* x = to + j * layout.pixel_stride;
          Hsi2RgbOne(a[0], a[wc], a[2 * wc], &x[0], &x[cs], &x[2 * cs]);
        }
      });
}

}  // namespace zor::colour

extern "C" {

// Its code holds 16-byte vectors: a 32-bit host may call with the stack
// aligned to 4 bytes only.
ZOR_REALIGN_STACK void RGB2HSI(double red, double green, double blue,
                               double* hue, double* saturation,
                               double* intensity) {
  const zor::frame::ModuleStateScope scope;
  zor::colour::Rgb2HsiOne(red, green, blue, hue, saturation, intensity);
}

void HSI2RGB(double hue, double saturation, double intensity, double* red,
             double* green, double* blue) {
  const zor::frame::ModuleStateScope scope;
  zor::colour::Hsi2RgbOne(hue, saturation, intensity, red, green, blue);
}

}  // extern "C"
