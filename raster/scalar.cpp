// Scalar helpers: cubic_function, distance, Round, Deg2Rad, ByteOrderShort.
#include <cmath>

#include "frame/module_state.h"
#include "zor_math.h"
#include "zor_math_internal/cubic_weights.h"

namespace {

// Parameter of the cubic convolution kernel.
constexpr double kCubicA = -0.5;

constexpr double kPi = 3.141592653589793;

}  // namespace

namespace zor::raster {

double CubicWeight(double x) noexcept {
  const double t = std::fabs(x);
  if (t < 1.0) {
    return (kCubicA + 2.0) * std::pow(t, 3.0) -
           (kCubicA + 3.0) * std::pow(t, 2.0) + 1.0;
  }
  if (t < 2.0) {
    return kCubicA * std::pow(t, 3.0) - 5.0 * kCubicA * std::pow(t, 2.0) +
           8.0 * kCubicA * t - 4.0 * kCubicA;
  }
  return 0.0;
}

}  // namespace zor::raster

extern "C" {

double cubic_function(double x) { return zor::raster::CubicWeight(x); }

double distance(double x1, double y1, int x2, int y2) {
  return std::sqrt(std::pow(y1 - static_cast<double>(y2), 2.0) +
                   std::pow(x1 - static_cast<double>(x2), 2.0));
}

double Round(double value) {
  const zor::frame::ModuleStateScope scope;
  // Zero of either sign gives +0. Otherwise std::round is exact for every
  // double, where floor(value + 0.5) is not: the addition rounds for
  // 0.49999999999999994 and for odd whole numbers from 2^52 up.
  if (value == 0.0) return 0.0;
  return std::round(value);
}

double Deg2Rad(double degrees) {
  const zor::frame::ModuleStateScope scope;
  return (kPi * degrees) / 180.0;
}

void ByteOrderShort(unsigned short* values, int count) {
  const zor::frame::ModuleStateScope scope;
  for (int i = 0; i < count; ++i) {
    const unsigned v = values[i];
    values[i] = static_cast<unsigned short>(((v << 8) | (v >> 8)) & 0xFFFFu);
  }
}

}  // extern "C"
