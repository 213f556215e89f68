// Scalar helpers and the normal distribution: cubic_function, distance,
// Round, Deg2Rad, ByteOrderShort, Normal_Prob.
//
// Each takes any double; the checks are the documented identities and
// ranges. ByteOrderShort gets a block of exactly `count` values.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "harness.h"
#include "zor_math.h"

namespace {

using zor::fuzz::Block;
using zor::fuzz::Input;
using zor::fuzz::SameBits;

void Doubles(Input& in) {
  const double x = in.Double();

  const double w = cubic_function(x);
  ZOR_FUZZ_CHECK(SameBits(w, cubic_function(-x)), "the kernel is even");
  if (!(std::fabs(x) < 2.0)) ZOR_FUZZ_CHECK(SameBits(w, 0.0), "zero from 2 on");

  const double rounded = Round(x);
  if (x != x) {
    ZOR_FUZZ_CHECK(rounded != rounded, "not a number stays so");
  } else if (std::isinf(x)) {
    ZOR_FUZZ_CHECK(SameBits(rounded, x), "infinity stays so");
  } else {
    ZOR_FUZZ_CHECK(rounded == std::floor(rounded), "whole number");
    ZOR_FUZZ_CHECK(std::fabs(rounded - x) <= 0.5, "nearest");
    // Halves away from zero.
    if (std::fabs(rounded - x) == 0.5) {
      ZOR_FUZZ_CHECK(std::fabs(rounded) > std::fabs(x), "half away from zero");
    }
    ZOR_FUZZ_CHECK(SameBits(Round(-x), x == 0.0 ? 0.0 : -rounded), "odd");
  }

  ZOR_FUZZ_CHECK(SameBits(Deg2Rad(x), (3.141592653589793 * x) / 180.0),
                 "degrees to radians");

  const double p = Normal_Prob(x);
  if (x != x) return;
  ZOR_FUZZ_CHECK(p >= 0.0 && p <= 1.0, "a probability");
  if (x >= 6.0) ZOR_FUZZ_CHECK(p == 1.0, "1 from 6 on");
  if (x <= -6.0) ZOR_FUZZ_CHECK(p == 0.0, "0 up to -6");
  if (x == 0.0) ZOR_FUZZ_CHECK(p == 0.5, "0.5 at 0");
  const double y = in.Double();
  if (x < y) ZOR_FUZZ_CHECK(p <= Normal_Prob(y) + 1e-8, "nondecreasing");
}

void Distance(Input& in) {
  const double x1 = in.Double(), y1 = in.Double();
  const int x2 = in.Raw<std::int32_t>() >> in.Below(32);
  const int y2 = in.Raw<std::int32_t>() >> in.Below(32);
  const double d = distance(x1, y1, x2, y2);
  if (x1 != x1 || y1 != y1) return;
  ZOR_FUZZ_CHECK(d >= 0.0, "a distance");
}

void Swap(Input& in) {
  const int count = in.Count(40);
  const std::size_t n = zor::fuzz::Extent(count);
  if (n > 4096) return;
  Block<unsigned short> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = in.Raw<unsigned short>();
  const Block<unsigned short> before(values);
  if (n == 0) values.HideAll();
  ByteOrderShort(values.data(), count);
  for (std::size_t i = 0; i < n; ++i) {
    ZOR_FUZZ_CHECK(values[i] == static_cast<unsigned short>((before[i] >> 8) |
                                                            (before[i] << 8)),
                   "bytes swapped");
  }
  ByteOrderShort(values.data(), count);
  ZOR_FUZZ_CHECK(values.SameBits(before), "swapping twice restores");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  Input in(data, size);
  switch (in.Below(3)) {
    case 0: Doubles(in); break;
    case 1: Distance(in); break;
    default: Swap(in); break;
  }
  return 0;
}
