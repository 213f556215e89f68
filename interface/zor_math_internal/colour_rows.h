// The colour conversions' row routines, for in-tree hosts: the Python
// package's pixel functions and the comparison benchmarks call them (and
// colour/ implements them). Whole rows of pixels converted with the
// exports' per-pixel arithmetic and results, several pixels side by side
// where the processor has vectors.
#ifndef ZOR_MATH_INTERNAL_COLOUR_ROWS_H
#define ZOR_MATH_INTERNAL_COLOUR_ROWS_H

#include <cstddef>
#include <cstdint>

namespace zor::colour {

// Where the three channels of a row's pixels lie: channel c of pixel i is
// element c * channel_stride + i * pixel_stride. Rows in three planes (all
// reds, then all greens, then all blues) and rows of interleaved pixels
// (red, green, blue, red, ...) take the vector paths; other strides take
// the per-pixel code.
struct Layout {
  std::size_t channel_stride;
  std::size_t pixel_stride;
};

// Three planes `plane` elements apart.
constexpr Layout Planes(std::size_t plane) { return Layout{plane, 1}; }

// Interleaved pixels.
constexpr Layout Interleaved() { return Layout{1, 3}; }

// RGBtoHSI of `count` pixels: hue, saturation and intensity of each pixel
// written in `layout` to `hsi`, as the export computes them (the hue in
// whole degrees 0..359, saturation and intensity 0..255). `rgb` and `hsi`
// must not overlap.
void RgbToHsiRow(const std::uint8_t* rgb, std::uint16_t* hsi, std::size_t count,
                 Layout layout);

// HSItoRGB, RGB2HSI and HSI2RGB of `count` pixels in `layout`, as the
// exports compute them (the double ones without the module-state scope,
// which changes no result). `in` and `out` are the same array or do not
// overlap.
void HsiToRgbRow(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                 Layout layout);
void Rgb2HsiRow(const double* in, double* out, std::size_t count,
                Layout layout);
void Hsi2RgbRow(const double* in, double* out, std::size_t count,
                Layout layout);

// The same from single-precision channels, each taken to double exactly as
// the exports take their arguments: the results of the double rows on the
// widened values.
void Rgb2HsiRow(const float* in, double* out, std::size_t count, Layout layout);
void Hsi2RgbRow(const float* in, double* out, std::size_t count, Layout layout);

// Calls convert(a, b, c, &x, &y, &z) for every pixel of a row, with the
// pixel's three channels of `in` as a, b, c and its three of `out` as x, y,
// z; a pixel's channels are all read before any is written.
template <class In, class Out, class Convert>
void ForEachPixel(const In* in, Out* out, std::size_t count, Layout layout,
                  Convert convert) {
  const std::size_t cs = layout.channel_stride;
  for (std::size_t p = 0; p < count; ++p) {
    const std::size_t i = p * layout.pixel_stride;
    convert(in[i], in[i + cs], in[i + 2 * cs], &out[i], &out[i + cs],
            &out[i + 2 * cs]);
  }
}

}  // namespace zor::colour

#endif  // ZOR_MATH_INTERNAL_COLOUR_ROWS_H
