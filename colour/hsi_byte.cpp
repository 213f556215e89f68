// Hexcone conversion of 8-bit pixels between RGB and HSI: RGBtoHSI and
// HSItoRGB.
//
// Every floating-to-integer conversion here truncates toward zero, and every
// value converted lies well inside the range of int: the hue is in [0, 360),
// the saturation in [0, 255] and each channel of HSItoRGB in [0, 255] up to
// rounding (a value a hair below 0 truncates to 0, one a hair above 255 to
// 255). A channel is stored as the low 8 bits of its int.
//
// Neither function branches on the hue's sector: the sector picks entries
// of small tables (and, in RGBtoHSI, a difference by conditional moves)
// instead, which keeps random colours free of mispredicted branches. Each
// table entry is computed by the formula it stands for.
//
// The row routines run the same per-pixel code; RgbToHsiRow also converts
// blocks of 8 (SSE2, NEON), 16 (AVX2) or 32 (AVX-512) pixels side by side,
// with the same results (see hsi_byte_lanes.inc).
#include <array>
#include <cstddef>
#include <cstdint>

#include "frame/lanes.h"
#include "zor_math.h"
#include "zor_math_internal/colour_rows.h"

namespace zor::colour {
namespace {

// RGBtoHSI's terms of the hue by the pixel's case, 2 * (red is not the
// maximum) + (green < blue): red the maximum with green >= blue (0) or
// green < blue (1), green the maximum (2), blue alone the maximum (3).
// The offset is the sector's (-0.0 leaves the quotient as it is); the lift
// is 360 in case 1 alone, the only one whose hue is below 0 (-0.0 again
// leaves the others as they are).
struct HueTerms {
  double offset[4];
  double lift[4];
};
constexpr HueTerms kHueTerms = {{-0.0, -0.0, 2.0, 4.0},
                                {-0.0, 360.0, -0.0, -0.0}};

// HSItoRGB by the byte hue h, with H = h * 360 / 255 whole degrees, chroma
// K and base level L. Each sector has one channel at the intensity I, one
// at L and one on a ramp, L + slope * K, where slope is the sector's factor
// of K with its sign:
//   H 0-60:    green   (H / 60.0) * K + L
//   H 61-119:  red     L - ((H / 60.0) - 2.0) * K
//   H 120-179: blue    L + ((H / 60.0) - 2.0) * K
//   H 180-239: green   L - ((H / 60.0) - 4.0) * K
//   H 240-300: red     L + ((H / 60.0) - 4.0) * K
//   H 301-360: blue    -(((H - 360.0) / 60.0) * K - L)
// Negating the factor is exact, and a - b equals a + (-b), so each ramp
// rounds exactly as its formula (the last one's sign change turns a zero
// into -0.0, which truncates to the same 0).
struct HueEntry {
  double slope;
  // Where red, green and blue come from: 0 the intensity, 1 the ramp, 2 L.
  unsigned char red, green, blue;
};

constexpr HueEntry MakeHueEntry(int hue) {
  // Whole degrees 0..360. The integer quotient equals the truncation of
  // hue * 360.0 / 255.0: a quotient that is not whole stays at least 1/255
  // away from the next integer, far beyond the rounding of the division.
  const int degrees = hue * 360 / 255;
  const double h = degrees;
  if (degrees <= 60) return {h / 60.0, 0, 1, 2};
  if (degrees < 120) return {-((h / 60.0) - 2.0), 1, 0, 2};
  if (degrees < 180) return {(h / 60.0) - 2.0, 2, 0, 1};
  if (degrees < 240) return {-((h / 60.0) - 4.0), 2, 1, 0};
  if (degrees <= 300) return {(h / 60.0) - 4.0, 1, 2, 0};
  return {-((h - 360.0) / 60.0), 0, 2, 1};
}

constexpr std::array<HueEntry, 256> MakeHueTable() {
  std::array<HueEntry, 256> table{};
  for (int hue = 0; hue < 256; ++hue) table[hue] = MakeHueEntry(hue);
  return table;
}

constexpr std::array<HueEntry, 256> kHues = MakeHueTable();

// RGBtoHSI's saturation, (delta / maximum) * 255.0 truncated, for every
// maximum and delta at most the maximum (entry maximum * 256 + delta): a
// table, which takes that division off the divider the hue needs.
constexpr std::array<unsigned char, 256 * 256> MakeSaturations() {
  std::array<unsigned char, 256 * 256> table{};
  for (int maximum = 1; maximum < 256; ++maximum) {
    for (int delta = 1; delta <= maximum; ++delta) {
      table[maximum * 256 + delta] = static_cast<unsigned char>(
          static_cast<int>((static_cast<double>(delta) / maximum) * 255.0));
    }
  }
  return table;
}

constexpr std::array<unsigned char, 256 * 256> kSaturations = MakeSaturations();

// RGBtoHSI of one pixel: the export itself (defined below), reached
// through a second name that binds inside the library (calls within a DLL
// bind there anyway; an ELF library needs the name hidden). Its code stays
// in the export: inlined into it from a function of its own, it compiled
// to code nearly a fifth slower per call.
#if defined(_WIN32)
#  define ZOR_INSIDE_THE_LIBRARY
#else
#  define ZOR_INSIDE_THE_LIBRARY __attribute__((visibility("hidden")))
#endif
extern "C" void ZorRgbToHsiPixel(unsigned char red, unsigned char green,
                                 unsigned char blue, int* hue, int* saturation,
                                 int* intensity) noexcept
    __attribute__((alias("RGBtoHSI"))) ZOR_INSIDE_THE_LIBRARY;
#undef ZOR_INSIDE_THE_LIBRARY

// HSItoRGB of one pixel: the export's code.
inline void HsiToRgbOne(unsigned char hue, unsigned char saturation,
                        unsigned char intensity, unsigned char* red,
                        unsigned char* green, unsigned char* blue) {
  // A grey (hue and saturation 0) needs no shortcut: its chroma is 0, so
  // its ramp and base level are the intensity itself.
  const HueEntry& entry = kHues[hue];
  const double level = intensity;
  const double chroma = (saturation * level) / 255.0;
  const double base = level - chroma;
  const int channels[3] = {intensity,
                           static_cast<int>(entry.slope * chroma + base),
                           static_cast<int>(base)};
  *red = static_cast<unsigned char>(channels[entry.red]);
  *green = static_cast<unsigned char>(channels[entry.green]);
  *blue = static_cast<unsigned char>(channels[entry.blue]);
}

#define ZOR_KERNELS "colour/hsi_byte_lanes.inc"
#include ZOR_LANES_INSTANTIATE

// The plain loop converts every pixel itself.
std::size_t NoBlocks(const std::uint8_t*, std::uint16_t*, std::size_t, Layout) {
  return 0;
}

}  // namespace

void RgbToHsiRow(const std::uint8_t* rgb, std::uint16_t* hsi, std::size_t count,
                 Layout layout) {
  std::size_t done = 0;
  const bool planes = layout.pixel_stride == 1;
  const bool interleaved =
      layout.channel_stride == 1 && layout.pixel_stride == 3;
  if (planes || interleaved) {
    done =
        cpu::Pick(ZOR_PATHS(NoBlocks, RgbToHsiBlocks))(rgb, hsi, count, layout);
  }
  const std::size_t first = done * layout.pixel_stride;
  ForEachPixel(rgb + first, hsi + first, count - done, layout,
               [](unsigned char r, unsigned char g, unsigned char b,
                  std::uint16_t* h, std::uint16_t* s, std::uint16_t* i) {
                 int hue, saturation, intensity;
                 ZorRgbToHsiPixel(r, g, b, &hue, &saturation, &intensity);
                 *h = static_cast<std::uint16_t>(hue);
                 *s = static_cast<std::uint16_t>(saturation);
                 *i = static_cast<std::uint16_t>(intensity);
               });
}

void HsiToRgbRow(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                 Layout layout) {
  ForEachPixel(in, out, count, layout, HsiToRgbOne);
}

}  // namespace zor::colour

extern "C" {

void RGBtoHSI(unsigned char red, unsigned char green, unsigned char blue,
              int* hue, int* saturation, int* intensity) {
  const int r = red;
  const int g = green;
  const int b = blue;
  const int smaller_gb = g < b ? g : b;
  const int larger_gb = g > b ? g : b;
  const int minimum = r < smaller_gb ? r : smaller_gb;
  const int maximum = r > larger_gb ? r : larger_gb;

  *intensity = maximum;
  const int spread = maximum - minimum;
  const double delta = static_cast<double>(spread);
  if (delta == 0.0) {
    *saturation = 0;
    *hue = 0;
    return;
  }
  // Unsigned indices need no widening.
  *saturation =
      zor::colour::kSaturations[static_cast<unsigned>(maximum * 256 + spread)];

  // The first channel that equals the maximum names the sector: red before
  // green before blue, with the differences g - b, b - r and r - g, taken
  // in int, then divided in double. Red is the maximum when it is at least
  // the larger of green and blue; otherwise green is when it is at least
  // blue. The difference is chosen by conditional moves: the probability
  // hints keep the compiler from branching, which random colours would
  // mispredict.
  const unsigned red_not_maximum = r < larger_gb;
  const unsigned green_below_blue = g < b;
  const unsigned hue_case = 2 * red_not_maximum + green_below_blue;
  int difference = g - b;
  if (__builtin_expect_with_probability(red_not_maximum, 1, 0.5)) {
    difference = b - r;
  }
  if (__builtin_expect_with_probability(hue_case == 3, 1, 0.5)) {
    difference = r - g;
  }
  // The hue is below 0 exactly when red is the maximum and the difference
  // is negative (case 1): the lift is known from the integers, before the
  // division. At least -60 before the lift and, with integer channels, at
  // most 360 - 60/255 after it.
  const zor::colour::HueTerms& terms = zor::colour::kHueTerms;
  const double degrees =
      (static_cast<double>(difference) / delta + terms.offset[hue_case]) * 60.0;
  *hue = static_cast<int>(degrees + terms.lift[hue_case]);
}

void HSItoRGB(unsigned char hue, unsigned char saturation,
              unsigned char intensity, unsigned char* red, unsigned char* green,
              unsigned char* blue) {
  zor::colour::HsiToRgbOne(hue, saturation, intensity, red, green, blue);
}

}  // extern "C"
