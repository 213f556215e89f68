// Whole rows of colour conversions against the exports, pixel by pixel:
// RgbToHsiRow on every instruction set for every byte colour, in planes and
// interleaved, as one long row and as rows of every length that leaves a
// remainder; the other rows on every byte input or on random and special
// doubles, in both layouts and in place.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/isa.h"
#include "zor_math.h"
#include "zor_math_internal/colour_rows.h"

namespace {

using zor::colour::Interleaved;
using zor::colour::Layout;
using zor::colour::Planes;

constexpr std::size_t kColours = std::size_t{1} << 24;

// Every colour once (blue varying fastest, red slowest), in a layout, with
// the export's results in the same layout.
struct Colours {
  Layout layout;
  std::vector<std::uint8_t> rgb;
  std::vector<std::uint16_t> expected;
};

Colours MakeColours(Layout layout) {
  Colours c{layout, std::vector<std::uint8_t>(3 * kColours),
            std::vector<std::uint16_t>(3 * kColours)};
  const std::size_t cs = layout.channel_stride;
  for (std::size_t p = 0; p < kColours; ++p) {
    const std::size_t i = p * layout.pixel_stride;
    c.rgb[i] = static_cast<std::uint8_t>(p >> 16);
    c.rgb[i + cs] = static_cast<std::uint8_t>(p >> 8);
    c.rgb[i + 2 * cs] = static_cast<std::uint8_t>(p);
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
  const Colours cases[] = {MakeColours(Planes(pixels)),
                           MakeColours(Interleaved())};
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

      // Rows of 1 to 40 pixels, converted from the last row to the first,
      // so that a row writing past its end would spoil the next row's
      // results, already in place.
      std::vector<std::size_t> starts;
      for (std::size_t begin = 0, length = 1; begin < pixels;
           begin += length, length = length % 40 + 1) {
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

// The row routine `row` against the export `convert` on `pixels`, three
// channels each, interleaved: out of place in both layouts, in place, and
// as rows of every length up to 19 (a few times the widest vectors, with
// every remainder), converted from the last row to the first so that a
// row writing past its end would spoil the next row's results.
template <class T, class Row>
void ExpectRowsAsExport(const std::vector<T>& pixels,
                        void (*convert)(T, T, T, T*, T*, T*), Row row) {
  const std::size_t count = pixels.size() / 3;
  std::vector<T> expected(pixels.size());
  for (std::size_t p = 0; p < count; ++p) {
    convert(pixels[3 * p], pixels[3 * p + 1], pixels[3 * p + 2],
            &expected[3 * p], &expected[3 * p + 1], &expected[3 * p + 2]);
  }
  const auto same = [](const std::vector<T>& a, const std::vector<T>& b) {
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
  };

  std::vector<T> out(pixels.size());
  row(pixels.data(), out.data(), count, Interleaved());
  EXPECT_TRUE(same(out, expected)) << "interleaved";
  out = pixels;
  row(out.data(), out.data(), count, Interleaved());
  EXPECT_TRUE(same(out, expected)) << "interleaved, in place";
  std::vector<std::size_t> starts;
  for (std::size_t begin = 0, length = 1; begin < count;
       begin += length, length = length % 19 + 1) {
    starts.push_back(begin);
  }
  starts.push_back(count);
  out.assign(out.size(), T{});
  for (std::size_t r = starts.size() - 1; r-- > 0;) {
    const std::size_t begin = starts[r];
    row(pixels.data() + 3 * begin, out.data() + 3 * begin,
        starts[r + 1] - begin, Interleaved());
  }
  EXPECT_TRUE(same(out, expected)) << "interleaved, short rows";

  // The same pixels as planes, converted, and interleaved again.
  std::vector<T> planes(pixels.size());
  for (std::size_t p = 0; p < count; ++p) {
    for (std::size_t c = 0; c < 3; ++c) {
      planes[c * count + p] = pixels[3 * p + c];
    }
  }
  row(planes.data(), out.data(), count, Planes(count));
  std::vector<T> back(pixels.size());
  for (std::size_t p = 0; p < count; ++p) {
    for (std::size_t c = 0; c < 3; ++c) back[3 * p + c] = out[c * count + p];
  }
  EXPECT_TRUE(same(back, expected)) << "planes";
}

TEST(HsiToRgbRow, EqualsTheExportForEveryInput) {
  std::vector<std::uint8_t> pixels(3 * kColours);
  for (std::size_t p = 0; p < kColours; ++p) {
    for (int c = 0; c < 3; ++c) {
      pixels[3 * p + c] = static_cast<std::uint8_t>(p >> (16 - 8 * c));
    }
  }
  ExpectRowsAsExport<unsigned char>(pixels, HSItoRGB, zor::colour::HsiToRgbRow);
}

// Random channels in the documented ranges, then the values at which the
// formulas change course: zeros, greys, ties for the maximum, the sector
// boundaries, hues beyond the range, infinities and not-a-numbers.
std::vector<double> DoublePixels(double hue_low, double hue_high) {
  std::mt19937_64 rng(29);
  std::uniform_real_distribution<double> hue(hue_low, hue_high), unit(0.0, 1.0);
  std::vector<double> pixels;
  for (int i = 0; i < 20000; ++i) {
    pixels.insert(pixels.end(), {hue(rng), unit(rng), unit(rng)});
  }
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double specials[] = {0.0,   -0.0,  0.5,   1.0,   60.0,   120.0,
                             240.0, 300.0, 360.0, -60.0, -360.0, 390.0,
                             inf,   -inf,  nan,   1e-300};
  for (double a : specials) {
    for (double b : specials) {
      for (double c : {0.0, 0.25, 1.0, nan}) {
        pixels.insert(pixels.end(), {a, b, c});
      }
    }
  }
  return pixels;
}

TEST(DoubleRows, EqualTheExports) {
  std::vector<zor::cpu::Isa> isas = zor::testing::VectorIsas();
  isas.push_back(zor::cpu::Isa::kPlain);
  for (const zor::cpu::Isa isa : isas) {
    const zor::testing::ForcedIsa forced(isa);
    SCOPED_TRACE(zor::testing::IsaName(isa));
    {
      SCOPED_TRACE("RGB2HSI");
      ExpectRowsAsExport<double>(
          DoublePixels(0.0, 1.0), RGB2HSI,
          [](const double* in, double* out, std::size_t count, Layout layout) {
            zor::colour::Rgb2HsiRow(in, out, count, layout);
          });
    }
    {
      SCOPED_TRACE("HSI2RGB");
      ExpectRowsAsExport<double>(
          DoublePixels(-360.0, 360.0), HSI2RGB,
          [](const double* in, double* out, std::size_t count, Layout layout) {
            zor::colour::Hsi2RgbRow(in, out, count, layout);
          });
    }
  }
}

// Single-precision rows give the double rows' results on the widened
// channels, on every instruction set, in both layouts, over rows that end
// inside a block.
TEST(SingleRows, EqualTheDoubleRowsOnWidenedChannels) {
  using DoubleRow = void (*)(const double*, double*, std::size_t, Layout);
  using SingleRow = void (*)(const float*, double*, std::size_t, Layout);
  const struct {
    const char* name;
    std::vector<double> pixels;
    DoubleRow wide;
    SingleRow single;
  } rows[] = {
      {"RGB2HSI", DoublePixels(0.0, 1.0), zor::colour::Rgb2HsiRow,
       zor::colour::Rgb2HsiRow},
      {"HSI2RGB", DoublePixels(-360.0, 360.0), zor::colour::Hsi2RgbRow,
       zor::colour::Hsi2RgbRow},
  };
  std::vector<zor::cpu::Isa> isas = zor::testing::VectorIsas();
  isas.push_back(zor::cpu::Isa::kPlain);
  for (const zor::cpu::Isa isa : isas) {
    const zor::testing::ForcedIsa forced(isa);
    SCOPED_TRACE(zor::testing::IsaName(isa));
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const std::size_t count = row.pixels.size() / 3 - 5;
      std::vector<float> single(3 * count);
      std::vector<double> widened(3 * count);
      for (std::size_t k = 0; k < single.size(); ++k) {
        single[k] = static_cast<float>(row.pixels[k]);
        widened[k] = single[k];
      }
      for (const Layout layout : {Interleaved(), Planes(count)}) {
        std::vector<double> expected(3 * count), out(3 * count);
        row.wide(widened.data(), expected.data(), count, layout);
        row.single(single.data(), out.data(), count, layout);
        EXPECT_EQ(std::memcmp(out.data(), expected.data(),
                              out.size() * sizeof(double)),
                  0)
            << "pixel stride " << layout.pixel_stride;
      }
    }
  }
}

}  // namespace
