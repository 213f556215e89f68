// Bit-level comparison helpers: results are compared as bit patterns where
// the library promises bit-identical output.
#ifndef ZOR_MATH_TESTS_SUPPORT_BITS_H
#define ZOR_MATH_TESTS_SUPPORT_BITS_H

#include <cstdint>
#include <cstring>
#include <vector>

namespace zor::testing {

inline std::uint64_t Bits(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline std::uint32_t Bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline double FromBits(std::uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline std::vector<std::uint64_t> BitsOf(const std::vector<double>& values) {
  std::vector<std::uint64_t> bits;
  for (double v : values) bits.push_back(Bits(v));
  return bits;
}

// A value that no routine produces, to fill outputs that must stay untouched.
inline constexpr std::uint64_t kSentinelBits = 0x5A5A5A5A5A5A5A5AULL;
inline double Sentinel() { return FromBits(kSentinelBits); }

}  // namespace zor::testing

#endif  // ZOR_MATH_TESTS_SUPPORT_BITS_H
