// Hexcone conversion of 8-bit pixels between RGB and HSI: RGBtoHSI and
// HSItoRGB.
//
// Every floating-to-integer conversion here truncates toward zero, and every
// value converted lies well inside the range of int: the hue is in [0, 360),
// the saturation in [0, 255] and each channel of HSItoRGB in [0, 255] up to
// rounding (a value a hair below 0 truncates to 0, one a hair above 255 to
// 255). A channel is stored as the low 8 bits of its int.
#include "zor_math.h"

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
  const double delta = static_cast<double>(maximum - minimum);
  if (delta == 0.0) {
    *saturation = 0;
    *hue = 0;
    return;
  }
  *saturation = static_cast<int>((delta / maximum) * 255.0);

  // The first channel that equals the maximum names the sector: red before
  // green before blue. Differences are taken in int, then divided in double.
  double sector;
  if (r == maximum) {
    sector = static_cast<double>(g - b) / delta;
  } else if (g == maximum) {
    sector = static_cast<double>(b - r) / delta + 2.0;
  } else {
    sector = static_cast<double>(r - g) / delta + 4.0;
  }
  double degrees = sector * 60.0;
  // At least -60 before the lift and, with integer channels, at most
  // 360 - 60/255 after it.
  if (degrees < 0.0) degrees += 360.0;
  *hue = static_cast<int>(degrees);
}

void HSItoRGB(unsigned char hue, unsigned char saturation,
              unsigned char intensity, unsigned char* red, unsigned char* green,
              unsigned char* blue) {
  if (hue == 0 && saturation == 0) {
    *red = intensity;
    *green = intensity;
    *blue = intensity;
    return;
  }
  // Whole degrees 0..360. The integer quotient equals the truncation of
  // hue * 360.0 / 255.0: a quotient that is not whole stays at least 1/255
  // away from the next integer, far beyond the rounding of the division.
  const int degrees = hue * 360 / 255;
  const double h = degrees;
  const double level = intensity;
  const double chroma = (saturation * level) / 255.0;
  const double base = level - chroma;

  double r, g, b;
  if (degrees <= 60) {
    r = level;
    g = (h / 60.0) * chroma + base;
    b = base;
  } else if (degrees < 120) {
    r = base - ((h / 60.0) - 2.0) * chroma;
    g = level;
    b = base;
  } else if (degrees < 180) {
    r = base;
    g = level;
    b = base + ((h / 60.0) - 2.0) * chroma;
  } else if (degrees < 240) {
    r = base;
    g = base - ((h / 60.0) - 4.0) * chroma;
    b = level;
  } else if (degrees <= 300) {
    r = base + ((h / 60.0) - 4.0) * chroma;
    g = base;
    b = level;
  } else {
    r = level;
    g = base;
    b = -(((h - 360.0) / 60.0) * chroma - base);
  }
  *red = static_cast<unsigned char>(static_cast<int>(r));
  *green = static_cast<unsigned char>(static_cast<int>(g));
  *blue = static_cast<unsigned char>(static_cast<int>(b));
}

}  // extern "C"
