// Whole rows of colour conversions against the exports, pixel by pixel,
// on every instruction set: every byte colour, in planes and interleaved,
// as one long row and as rows of every length that leaves a remainder.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "colour/colour.h"
#include "support/isa.h"
#include "zor_math.h"

namespace {

using zor::colour::Interleaved;
using zor::colour::Layout;
using zor::colour::Planes;

constexpr std::size_t kColours = std::size_t{1} << 24;

// Every colour once, in a layout, with the export's results in the same
// layout.
struct Colours {
  Layout layout;
  std::vector<std::uint8_t> rgb;
  std::vector<std::uint16_t> expected;
};

Colours MakeColours(Layout layout, std::size_t count) {
  Colours c{layout, std::vector<std::uint8_t>(3 * count),
            std::vector<std::uint16_t>(3 * count)};
  const std::size_t cs = layout.channel_stride;
  for (std::size_t p = 0; p < count; ++p) {
    // Blue varies fastest, red slowest; beyond 2^24 pixels the colours
    // repeat.
    const std::size_t colour = p % kColours;
    const std::size_t i = p * layout.pixel_stride;
    c.rgb[i] = static_cast<std::uint8_t>(colour >> 16);
    c.rgb[i + cs] = static_cast<std::uint8_t>(colour >> 8);
    c.rgb[i + 2 * cs] = static_cast<std::uint8_t>(colour);
    int h, s, v;
    RGBtoHSI(c.rgb[i], c.rgb[i + cs], c.rgb[i + 2 * cs], &h, &s, &v);
    c.expected[i] = static_cast<std::uint16_t>(h);
    c.expected[i + cs] = static_cast<std::uint16_t>(s);
    c.expected[i + 2 * cs] = static_cast<std::uint16_t>(v);
  }
  return c;
}

// The first element where the two differ, or -1.
long FirstDifference(const std::vector<std::uint16_t>& a,
                     const std::vector<std::uint16_t>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return static_cast<long>(i);
  }
  return -1;
}

TEST(RgbToHsiRow, EqualsTheExportForEveryColour) {
  // Every colour once, in planes and interleaved.
  const std::size_t pixels = kColours;
  const Colours cases[] = {MakeColours(Planes(pixels), pixels),
                           MakeColours(Interleaved(), pixels)};
  std::vector<zor::cpu::Isa> isas = zor::testing::VectorIsas();
  isas.insert(isas.begin(), zor::cpu::Isa::kPlain);
  for (zor::cpu::Isa isa : isas) {
    const zor::testing::ForcedIsa forced(isa);
    for (const Colours& c : cases) {
      SCOPED_TRACE(std::string(zor::testing::IsaName(isa)) +
                   (c.layout.pixel_stride == 1 ? ", planes" : ", interleaved"));
      const std::size_t step = c.layout.pixel_stride;
      std::vector<std::uint16_t> hsi(c.expected.size(), 0xFFFF);
      zor::colour::RgbToHsiRow(c.rgb.data(), hsi.data(), pixels, c.layout);
      EXPECT_EQ(FirstDifference(hsi, c.expected), -1) << "one row";

      // Rows of 1 to 25 pixels, converted from the last row to the first,
      // so that a row writing past its end would spoil the next row's
      // results, already in place.
      std::vector<std::size_t> starts;
      for (std::size_t begin = 0, length = 1; begin < pixels;
           begin += length, length = length % 25 + 1) {
        starts.push_back(begin);
      }
      starts.push_back(pixels);
      hsi.assign(hsi.size(), 0xFFFF);
      for (std::size_t r = starts.size() - 1; r-- > 0;) {
        const std::size_t begin = starts[r];
        zor::colour::RgbToHsiRow(c.rgb.data() + begin * step,
                                 hsi.data() + begin * step,
                                 starts[r + 1] - begin, c.layout);
      }
      EXPECT_EQ(FirstDifference(hsi, c.expected), -1) << "short rows";
    }
  }
}

// Other layouts take the per-pixel code: here the first three channels of
// four, with the fourth left alone.
TEST(RgbToHsiRow, OtherLayoutsLeaveTheirGapsAlone) {
  const Layout rgbx{1, 4};
  constexpr std::size_t kPixels = 37;
  std::vector<std::uint8_t> rgb(4 * kPixels);
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    rgb[i] = static_cast<std::uint8_t>(i * 97 + 13);
  }
  std::vector<std::uint16_t> hsi(4 * kPixels, 7);
  zor::colour::RgbToHsiRow(rgb.data(), hsi.data(), kPixels, rgbx);
  for (std::size_t p = 0; p < kPixels; ++p) {
    int h, s, v;
    RGBtoHSI(rgb[4 * p], rgb[4 * p + 1], rgb[4 * p + 2], &h, &s, &v);
    EXPECT_EQ(hsi[4 * p], h);
    EXPECT_EQ(hsi[4 * p + 1], s);
    EXPECT_EQ(hsi[4 * p + 2], v);
    EXPECT_EQ(hsi[4 * p + 3], 7);
  }
}

}  // namespace
