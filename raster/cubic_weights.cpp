// CubicWeights: cubic_function for whole arrays of distances.
//
// cubic_function takes t^3 and t^2 (t = |x|) from the C library's power
// function, and those two calls are most of its cost. The vector paths
// instead get the exact square and cube in two doubles each (Dekker's
// product, no fused multiply-add), round them to the nearest double, and
// combine the terms in cubic_function's order.
//
// That gives its bits wherever the power function returns the value
// rounded to nearest. GNU libc's rounds an approximation within 0.04 units
// in the last place (0.54 in all) of the exact value, so it can round the
// other way only for an exact value within 0.04 units of a midpoint
// between two doubles. A lane therefore keeps its weight when
// - its exact square and cube each lie kMargin (0.06) units or more from
//   a midpoint, or the double on the exact value's other side gives the
//   same weight bits (the power function returns one of the two);
// - neither is next to a power of two, where the spacing changes, unless
//   it is that power exactly;
// - and t lies in [kSmallest, 2).
// t of 0 and 1 are their own powers (pow(0, y) and pow(1, y) are exact by
// definition), and t of 2 and more and NaN weigh 0 without any power.
// Every other lane calls cubic_function: about one in ten for random
// distances.
//
// Elsewhere than GNU libc no bound on the power function is relied on: the
// plain loop runs.
#include "zor_math_internal/cubic_weights.h"

#include <cstdint>

#include "frame/lanes.h"

#if defined(__GLIBC__)
#  define ZOR_WEIGHT_LANES 1
#endif

namespace zor::raster {
namespace {

// The plain loop computes every weight itself.
std::size_t NoLanes(const double*, double*, std::size_t) noexcept { return 0; }

#if ZOR_WEIGHT_LANES
// The distance in units in the last place that a lane's exact square and
// cube keep from a rounding midpoint.
constexpr double kMargin = 0.06;
// Below it the partial products of the exact cube could underflow.
constexpr double kSmallest = 0x1p-100;

#  define ZOR_KERNELS "raster/cubic_weights_lanes.inc"
#  include ZOR_LANES_INSTANTIATE
#  define ZOR_WEIGHT_PATHS ZOR_PATHS(NoLanes, Weights)
#else
#  define ZOR_WEIGHT_PATHS &NoLanes, nullptr, nullptr, nullptr
#endif

cpu::Isa IsaOf(WeightPath path) noexcept {
  switch (path) {
    case WeightPath::kPlain: return cpu::Isa::kPlain;
    case WeightPath::kBaseline: return cpu::Isa::kBaseline;
    case WeightPath::kAvx2: return cpu::Isa::kAvx2;
    case WeightPath::kAvx512: return cpu::Isa::kAvx512;
    default: return cpu::Chosen();
  }
}

}  // namespace

void CubicWeights(const double* distances, double* weights, std::size_t count,
                  WeightPath path) noexcept {
  cpu::Isa isa = IsaOf(path);
  while (isa != cpu::Isa::kPlain && !cpu::Available(isa))
    isa = cpu::Narrower(isa);
  const std::size_t done =
      cpu::Pick(isa, ZOR_WEIGHT_PATHS)(distances, weights, count);
  for (std::size_t i = done; i < count; ++i)
    weights[i] = CubicWeight(distances[i]);
}

}  // namespace zor::raster
