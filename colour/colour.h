// Internal routines of the colour conversions: the per-pixel code that the
// exports run, and whole rows of pixels converted by that same arithmetic,
// several pixels side by side where the processor has vectors.
#ifndef ZOR_MATH_COLOUR_COLOUR_H
#define ZOR_MATH_COLOUR_COLOUR_H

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

// RGBtoHSI of one pixel: the export's code.
void RgbToHsiPixel(unsigned char red, unsigned char green, unsigned char blue,
                   int* hue, int* saturation, int* intensity);

// RGBtoHSI of `count` pixels: hue, saturation and intensity of each pixel
// written in `layout` to `hsi`, as RgbToHsiPixel computes them (the hue in
// whole degrees 0..359, saturation and intensity 0..255). `rgb` and `hsi`
// must not overlap.
void RgbToHsiRow(const std::uint8_t* rgb, std::uint16_t* hsi,
                 std::size_t count, Layout layout);

}  // namespace zor::colour

#endif  // ZOR_MATH_COLOUR_COLOUR_H
