// CubicWeights against cubic_function, bit for bit, on every path.
#include "zor_math_internal/cubic_weights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support/bits.h"
#include "zor_math.h"

namespace {

using zor::raster::CubicWeights;
using zor::raster::WeightPath;
using zor::testing::Bits;
using zor::testing::FromBits;

constexpr WeightPath kPaths[] = {WeightPath::kAutomatic, WeightPath::kPlain,
                                 WeightPath::kBaseline, WeightPath::kAvx2,
                                 WeightPath::kAvx512};

const char* Name(WeightPath path) {
  switch (path) {
    case WeightPath::kPlain: return "plain";
    case WeightPath::kBaseline: return "baseline";
    case WeightPath::kAvx2: return "avx2";
    case WeightPath::kAvx512: return "avx512";
    default: return "automatic";
  }
}

// Every path, on the whole array, then in place from each start within the
// widest vector (on the first distances), so that each meets each lane.
void ExpectKernelBits(const std::vector<double>& distances) {
  std::vector<double> expected(distances.size());
  for (std::size_t i = 0; i < distances.size(); ++i) {
    expected[i] = cubic_function(distances[i]);
  }
  for (WeightPath path : kPaths) {
    std::vector<double> weights(distances.size());
    CubicWeights(distances.data(), weights.data(), distances.size(), path);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < distances.size(); ++i) {
      if (Bits(weights[i]) != Bits(expected[i]) && wrong++ < 5) {
        ADD_FAILURE() << Name(path) << ": " << std::hexfloat << distances[i]
                      << " gives " << weights[i] << ", cubic_function "
                      << expected[i];
      }
    }
    EXPECT_EQ(wrong, 0u) << Name(path);
    const std::size_t prefix = std::min<std::size_t>(distances.size(), 200'000);
    for (std::size_t start = 1; start < 8 && start < prefix; ++start) {
      std::vector<double> same(distances.begin() + start,
                               distances.begin() + prefix);
      CubicWeights(same.data(), same.data(), same.size(), path);
      for (std::size_t i = 0; i < same.size(); ++i) {
        ASSERT_EQ(Bits(same[i]), Bits(expected[start + i]))
            << Name(path) << " in place from " << start << ": " << std::hexfloat
            << distances[start + i];
      }
    }
  }
}

TEST(CubicWeights, RandomDistancesAreTheKernel) {
  std::mt19937_64 random(20270102);
  std::uniform_real_distribution<double> uniform(-2.5, 2.5);
  std::vector<double> distances(10'000'000);
  for (double& d : distances) d = uniform(random);
  // Distances as a resampler forms them: a position far from the origin
  // less a whole number, which keeps fewer bits.
  for (std::size_t i = 0; i < distances.size(); i += 3) {
    const double position = 4096.0 + std::fabs(distances[i]) * 1000.0;
    distances[i] = position - std::floor(position) - 1.0;
  }
  ExpectKernelBits(distances);
}

TEST(CubicWeights, MidpointsAndEdgesAreTheKernel) {
  std::vector<double> distances;
  // Odd m whose cube has 54 bits: m^3 * 2^-54 is a midpoint between two
  // doubles, as is m^2 for odd m of 27 bits; then their neighbours.
  for (std::int64_t m = 225'727; m < 262'144; m += 2) {
    for (double scale : {0x1p-18, 0x1p-17, -0x1p-18}) {
      distances.push_back(static_cast<double>(m) * scale);
    }
  }
  std::mt19937_64 random(7);
  for (int k = 0; k < 20'000; ++k) {
    const std::int64_t m = (std::int64_t{94'906'266} +
                            static_cast<std::int64_t>(random() % 39'311'462)) |
                           1;
    for (double scale : {0x1p-27, 0x1p-26})
      distances.push_back(static_cast<double>(m) * scale);
  }
  for (std::size_t i = 0, n = distances.size(); i < n; i += 7) {
    distances.push_back(std::nextafter(distances[i], 0.0));
    distances.push_back(std::nextafter(distances[i], 3.0));
  }
  // Where the branches and the exactness change, powers of two, tiny and
  // subnormal distances, and what is not a distance at all.
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {0.0,
                             1.0,
                             2.0,
                             0.5,
                             0.25,
                             1.5,
                             0x1p-100,
                             0x1p-101,
                             0x1p-99,
                             1e-30,
                             1e-300,
                             std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::denorm_min(),
                             4.9e-320,
                             2.5,
                             3.0,
                             1e300,
                             std::numeric_limits<double>::max(),
                             inf};
  for (double s : specials) {
    for (double v : {s, std::nextafter(s, 0.0), std::nextafter(s, inf)}) {
      distances.push_back(v);
      distances.push_back(-v);
    }
  }
  distances.push_back(std::numeric_limits<double>::quiet_NaN());
  distances.push_back(-std::numeric_limits<double>::quiet_NaN());
  distances.push_back(FromBits(0x7FF0000000000001));  // a signalling NaN
  for (std::int64_t k = 0; k <= 256; ++k)
    distances.push_back(static_cast<double>(k) / 128.0);
  ExpectKernelBits(distances);
}

}  // namespace
