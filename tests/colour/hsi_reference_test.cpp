// The colour conversions against the documented formulas written out
// branch by branch: every byte input, and double inputs at random, on the
// sector boundaries and at the special values, compared bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "support/bits.h"
#include "zor_math.h"

namespace {

using zor::testing::Bits;

void ReferenceRgbToHsi(int r, int g, int b, int* hue, int* saturation,
                       int* intensity) {
  const int maximum = std::max(r, std::max(g, b));
  const int minimum = std::min(r, std::min(g, b));
  *intensity = maximum;
  const double delta = maximum - minimum;
  if (delta == 0.0) {
    *saturation = 0;
    *hue = 0;
    return;
  }
  *saturation = static_cast<int>((delta / maximum) * 255.0);
  double sector;
  if (r == maximum) {
    sector = static_cast<double>(g - b) / delta;
  } else if (g == maximum) {
    sector = static_cast<double>(b - r) / delta + 2.0;
  } else {
    sector = static_cast<double>(r - g) / delta + 4.0;
  }
  double degrees = sector * 60.0;
  if (degrees < 0.0) degrees += 360.0;
  *hue = static_cast<int>(degrees);
}

void ReferenceHsiToRgb(int hue, int saturation, int intensity, int* red,
                       int* green, int* blue) {
  if (hue == 0 && saturation == 0) {
    *red = *green = *blue = intensity;
    return;
  }
  const int degrees = hue * 360 / 255;
  const double h = degrees;
  const double i = intensity;
  const double k = (saturation * i) / 255.0;
  const double l = i - k;
  double r, g, b;
  if (degrees <= 60) {
    r = i, g = (h / 60.0) * k + l, b = l;
  } else if (degrees < 120) {
    r = l - ((h / 60.0) - 2.0) * k, g = i, b = l;
  } else if (degrees < 180) {
    r = l, g = i, b = l + ((h / 60.0) - 2.0) * k;
  } else if (degrees < 240) {
    r = l, g = l - ((h / 60.0) - 4.0) * k, b = i;
  } else if (degrees <= 300) {
    r = l + ((h / 60.0) - 4.0) * k, g = l, b = i;
  } else {
    r = i, g = l, b = -(((h - 360.0) / 60.0) * k - l);
  }
  *red = static_cast<unsigned char>(static_cast<int>(r));
  *green = static_cast<unsigned char>(static_cast<int>(g));
  *blue = static_cast<unsigned char>(static_cast<int>(b));
}

void ReferenceRgb2Hsi(double red, double green, double blue, double* hue,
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
  double sector;
  if (red == maximum) {
    sector = (green - blue) / delta;
  } else if (green == maximum) {
    sector = (blue - red) / delta + 2.0;
  } else {
    sector = (red - green) / delta + 4.0;
  }
  double degrees = sector * 60.0;
  if (degrees < 0.0) degrees += 360.0;
  if (degrees == 360.0) degrees = 0.0;
  *hue = degrees;
}

void ReferenceHsi2Rgb(double hue, double saturation, double intensity,
                      double* red, double* green, double* blue) {
  if (intensity == 0.0) {
    *red = *green = *blue = 0.0;
    return;
  }
  if (saturation == 0.0) {
    *red = *green = *blue = intensity;
    return;
  }
  if (hue < 0.0) hue += 360.0;
  const double scale = 3.0 * intensity;
  double local;
  if (hue < 120.0) {
    local = hue;
  } else if (hue <= 240.0) {
    local = hue - 120.0;
  } else {
    local = hue - 240.0;
  }
  const double low = (1.0 - saturation) / 3.0;
  const double t = std::cos(local * 0.017453293) * saturation;
  const double high = (t / std::cos((60.0 - local) * 0.017453293) + 1.0) / 3.0;
  double r, g, b;
  if (hue < 120.0) {
    b = low, r = high, g = 1.0 - r - b;
  } else if (hue <= 240.0) {
    r = low, g = high, b = 1.0 - r - g;
  } else {
    g = low, b = high, r = 1.0 - g - b;
  }
  *red = r * scale;
  *green = g * scale;
  *blue = b * scale;
}

TEST(ByteHsiReference, EveryInputConvertsAsTheFormulas) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        const auto ua = static_cast<unsigned char>(a);
        const auto ub = static_cast<unsigned char>(b);
        const auto uc = static_cast<unsigned char>(c);
        int hsi[3], want_hsi[3];
        RGBtoHSI(ua, ub, uc, &hsi[0], &hsi[1], &hsi[2]);
        ReferenceRgbToHsi(a, b, c, &want_hsi[0], &want_hsi[1], &want_hsi[2]);
        unsigned char rgb[3];
        int want_rgb[3];
        HSItoRGB(ua, ub, uc, &rgb[0], &rgb[1], &rgb[2]);
        ReferenceHsiToRgb(a, b, c, &want_rgb[0], &want_rgb[1], &want_rgb[2]);
        for (int k = 0; k < 3; ++k) {
          ASSERT_EQ(hsi[k], want_hsi[k])
              << "RGBtoHSI(" << a << ", " << b << ", " << c << ") output " << k;
          ASSERT_EQ(rgb[k], want_rgb[k])
              << "HSItoRGB(" << a << ", " << b << ", " << c << ") output " << k;
        }
      }
    }
  }
}

// Doubles that reach every branch of the formulas: signed zeros, values a
// unit in the last place apart, sector boundaries, infinities and NaN.
std::vector<double> Specials() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {0.0,
          -0.0,
          0.5,
          std::nextafter(0.5, 1.0),
          std::nextafter(0.5, 0.0),
          1.0,
          -1.0,
          1e-300,
          4.9e-324,
          120.0,
          std::nextafter(120.0, 0.0),
          240.0,
          std::nextafter(240.0, 300.0),
          360.0,
          -360.0,
          -120.0,
          60.0,
          390.0,
          1e300,
          inf,
          -inf,
          nan};
}

template <class Convert>
void ExpectSameBits(Convert ours, Convert reference, double a, double b,
                    double c, const char* name) {
  double got[3] = {1, 1, 1}, want[3] = {1, 1, 1};
  ours(a, b, c, &got[0], &got[1], &got[2]);
  reference(a, b, c, &want[0], &want[1], &want[2]);
  for (int k = 0; k < 3; ++k) {
    // A result that is not a number carries the sign and payload of
    // whichever operand the compiler put first in a commutative operation;
    // neither form fixes that, so only its being NaN is compared.
    if (std::isnan(got[k]) && std::isnan(want[k])) continue;
    ASSERT_EQ(Bits(got[k]), Bits(want[k]))
        << name << "(" << a << ", " << b << ", " << c << ") output " << k;
  }
}

TEST(FloatHsiReference, ConvertsAsTheFormulasBitForBit) {
  using Convert = void (*)(double, double, double, double*, double*, double*);
  const Convert rgb2hsi = RGB2HSI, hsi2rgb = HSI2RGB;
  const Convert ref_rgb2hsi = ReferenceRgb2Hsi, ref_hsi2rgb = ReferenceHsi2Rgb;
  const std::vector<double> specials = Specials();
  for (double a : specials) {
    for (double b : specials) {
      for (double c : specials) {
        ExpectSameBits(rgb2hsi, ref_rgb2hsi, a, b, c, "RGB2HSI");
        ExpectSameBits(hsi2rgb, ref_hsi2rgb, a, b, c, "HSI2RGB");
      }
    }
  }
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> unit(0.0, 1.0), hue(-360.0, 360.0);
  for (int i = 0; i < 200000; ++i) {
    const double r = unit(rng), g = unit(rng);
    // Every fourth blue ties with red or green, or lies next to one.
    double b = unit(rng);
    if (i % 4 == 1) b = i % 8 < 4 ? r : g;
    if (i % 4 == 2) b = std::nextafter(i % 8 < 4 ? r : g, 2.0 * (i % 3));
    ExpectSameBits(rgb2hsi, ref_rgb2hsi, r, g, b, "RGB2HSI");
    ExpectSameBits(hsi2rgb, ref_hsi2rgb, hue(rng), unit(rng), 100.0 * unit(rng),
                   "HSI2RGB");
  }
}

}  // namespace
