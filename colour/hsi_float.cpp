// Conversion of double pixels: RGB2HSI by the hexcone model, HSI2RGB by the
// trigonometric model (intensity the mean of the channels). The two models
// differ, so the functions are not inverses of each other.
#include <cmath>

#include "frame/module_state.h"
#include "zor_math.h"

namespace {

// Radians per degree in HSI2RGB. The results depend on this nine-digit
// value; it is not pi/180.
constexpr double kRadiansPerDegree = 0.017453293;

}  // namespace

extern "C" {

void RGB2HSI(double red, double green, double blue, double* hue,
             double* saturation, double* intensity) {
  const zor::frame::ModuleStateScope scope;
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

  // Red wins a tie for the maximum, then green.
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
  // A tiny negative hue lifted by 360 rounds to 360 itself.
  if (degrees == 360.0) degrees = 0.0;
  *hue = degrees;
}

void HSI2RGB(double hue, double saturation, double intensity, double* red,
             double* green, double* blue) {
  const zor::frame::ModuleStateScope scope;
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
  if (hue < 0.0) hue += 360.0;
  const double scale = 3.0 * intensity;

  // Each 120-degree sector is rebuilt from its local angle: one channel at
  // the low level, one from the cosines, the third making the sum 1.
  double local;
  if (hue < 120.0) {
    local = hue;
  } else if (hue <= 240.0) {
    local = hue - 120.0;
  } else {
    local = hue - 240.0;
  }
  const double angle = local * kRadiansPerDegree;
  const double complement = (60.0 - local) * kRadiansPerDegree;
  const double low = (1.0 - saturation) / 3.0;
  const double t = std::cos(angle) * saturation;
  const double high = (t / std::cos(complement) + 1.0) / 3.0;

  // The third channel is (1 - first) - second, in the order written.
  double r, g, b;
  if (hue < 120.0) {
    b = low;
    r = high;
    g = 1.0 - r - b;
  } else if (hue <= 240.0) {
    r = low;
    g = high;
    b = 1.0 - r - g;
  } else {
    g = low;
    b = high;
    r = 1.0 - g - b;
  }
  *red = r * scale;
  *green = g * scale;
  *blue = b * scale;
}

}  // extern "C"
