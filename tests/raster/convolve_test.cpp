// convolve: every pixel type and every code path against a plain loop, the
// finishing of each type, the written block, in place, and rejection.
#include "raster/convolve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "frame/cpu.h"
#include "support/bits.h"
#include "support/isa.h"
#include "zor_math.h"

namespace {

using zor::cpu::Isa;
using zor::testing::Bits;
using zor::testing::ForcedIsa;
using zor::testing::IsaName;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------------------
// The plain loop: one window after the other, straight from the
// description of the filter. Reads and writes through the same memory
// when the rasters overlap, as the library must.

template <class T>
T PlainFinish(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    // Every NaN is stored as the quiet NaN of the type.
    const T f = static_cast<T>(v);
    return std::isnan(f) ? std::numeric_limits<T>::quiet_NaN() : f;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0) return 2147483647;
    if (v <= -2147483649.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(std::trunc(v));
  } else {
    const float high = static_cast<float>(std::numeric_limits<T>::max());
    const float low = std::is_signed_v<T> ? -high : 0.0f;
    float f = static_cast<float>(v);
    if (std::isnan(f)) return 0;
    if (f < low) f = low;
    if (f > high) f = high;
    return static_cast<T>(std::trunc(f));
  }
}

template <class T>
void PlainConvolve(const T* source, T* target, int width, int height,
                   int kernel_width, int kernel_height, const float* kernel,
                   float bias) {
  for (int y = 0; y < height - kernel_height; ++y) {
    for (int x = 0; x < width - kernel_width; ++x) {
      float sum = 0.0f;
      int k = 0;
      for (int i = 0; i < kernel_height; ++i) {
        for (int j = 0; j < kernel_width; ++j) {
          const double pixel = source[(y + i) * width + x + j];
          const double product = pixel * static_cast<double>(kernel[k++]);
          sum = static_cast<float>(static_cast<double>(sum) + product);
        }
      }
      const double v = static_cast<double>(sum) + static_cast<double>(bias);
      target[(y + kernel_height / 2) * width + x + kernel_width / 2] =
          PlainFinish<T>(v);
    }
  }
}

// ---------------------------------------------------------------------------
// Random rasters of each type, with values that exercise the type: the
// full range of the integer types (32-bit ones beyond 2^24, so that the
// single-precision sum rounds), fractions for the floating ones.

template <class T>
std::vector<T> RandomRaster(std::size_t count, std::mt19937& rng) {
  std::vector<T> raster(count);
  if constexpr (std::is_integral_v<T>) {
    using Wide = std::conditional_t<sizeof(T) < 4, int, std::int64_t>;
    std::uniform_int_distribution<Wide> value(std::numeric_limits<T>::min(),
                                              std::numeric_limits<T>::max());
    for (T& p : raster) p = static_cast<T>(value(rng));
  } else {
    std::uniform_real_distribution<T> value(-3000.0, 3000.0);
    for (T& p : raster) p = value(rng);
  }
  return raster;
}

enum class Weights {
  kOrdinary,       // random floats
  kHuge,           // sums overflow single precision and every integer range
  kNonFinite,      // infinities of both signs and a NaN
  kFewBits,        // small integers / 16: products exact in single
  kSixteenBits,    // 16 significant bits: exact with 8-bit pixels only
  kSeventeenBits,  // one bit too many for 8-bit pixels
  kSubnormal,      // small integers * 2^-145: exact, with subnormal sums
  kZeroEnds,       // random floats, the first weight and the last two 0
  kOneWeight,      // a random float in the middle, every other weight 0
};

std::vector<float> RandomKernel(int count, Weights kind, std::mt19937& rng) {
  std::uniform_real_distribution<float> weight(-1.5f, 1.5f);
  std::uniform_int_distribution<int> small(-16, 16);
  std::vector<float> kernel(static_cast<std::size_t>(count));
  for (std::size_t k = 0; k < kernel.size(); ++k) {
    float& w = kernel[k];
    const float sign = k % 2 ? -1.0f : 1.0f;
    switch (kind) {
      case Weights::kOrdinary: w = weight(rng); break;
      case Weights::kHuge: w = weight(rng) * 1e34f; break;
      case Weights::kNonFinite: {
        const float specials[] = {kInf, -kInf, kNaN};
        w = k % 3 == 0 ? specials[(k / 3) % 3] : weight(rng);
        break;
      }
      case Weights::kFewBits: w = static_cast<float>(small(rng)) / 16; break;
      case Weights::kSixteenBits:
      case Weights::kSeventeenBits: {
        // An odd significand with its top bit set: exactly 16 or 17 bits.
        const int bits = kind == Weights::kSixteenBits ? 16 : 17;
        std::uniform_int_distribution<int> m(1 << (bits - 2),
                                             (1 << (bits - 1)) - 1);
        w = sign * std::ldexp(static_cast<float>(2 * m(rng) + 1), -bits);
        break;
      }
      case Weights::kSubnormal:
        w = std::ldexp(static_cast<float>(small(rng)), -145);
        break;
      case Weights::kZeroEnds:
        w = k == 0 || k + 2 >= kernel.size() ? 0.0f : weight(rng);
        break;
      case Weights::kOneWeight:
        w = k == kernel.size() / 2 ? weight(rng) : 0.0f;
        break;
    }
  }
  return kernel;
}

template <class T>
std::vector<unsigned char> Bytes(const std::vector<T>& raster) {
  std::vector<unsigned char> bytes(raster.size() * sizeof(T));
  std::memcpy(bytes.data(), raster.data(), bytes.size());
  return bytes;
}

// Every setting of the instruction-set choice this build and processor
// can run, the automatic one and the plain loops included.
std::vector<Isa> AvailableIsas() {
  std::vector<Isa> isas;
  for (Isa isa : {Isa::kAutomatic, Isa::kPlain, Isa::kBaseline, Isa::kAvx2,
                  Isa::kAvx512}) {
    if (zor::cpu::Available(isa)) isas.push_back(isa);
  }
  return isas;
}

struct Shape {
  int width, height, kernel_width, kernel_height;
  Weights weights;
};

std::string ShapeName(const Shape& s) {
  const char* kinds[] = {"",           "_huge",         "_nonfinite",
                         "_few_bits",  "_sixteen_bits", "_seventeen_bits",
                         "_subnormal", "_zero_ends",    "_one_weight"};
  return std::to_string(s.width) + "x" + std::to_string(s.height) + "_k" +
         std::to_string(s.kernel_width) + "x" +
         std::to_string(s.kernel_height) + kinds[static_cast<int>(s.weights)];
}
void PrintTo(const Shape& s, std::ostream* os) { *os << ShapeName(s); }

// Runs `convolve` on every available path, on separate rasters and in
// place, and compares the whole target with the plain loop byte for byte,
// with a random bias and with a zero one (whose finishing rounds the last
// step itself).
template <class T>
void ExpectMatchesPlainLoop(const Shape& s, int pixel_type, unsigned seed) {
  SCOPED_TRACE("pixel type " + std::to_string(pixel_type));
  std::mt19937 rng(seed);
  const std::size_t count = static_cast<std::size_t>(s.width) * s.height;
  const std::vector<T> source = RandomRaster<T>(count, rng);
  const std::vector<T> before = RandomRaster<T>(count, rng);
  const std::vector<float> kernel =
      RandomKernel(s.kernel_width * s.kernel_height, s.weights, rng);
  const float random_bias = std::uniform_real_distribution<float>(-2, 2)(rng);

  for (float bias : {random_bias, 0.0f}) {
    SCOPED_TRACE("bias " + std::to_string(bias));
    std::vector<T> expected = before;
    PlainConvolve(source.data(), expected.data(), s.width, s.height,
                  s.kernel_width, s.kernel_height, kernel.data(), bias);
    std::vector<T> expected_in_place = source;
    PlainConvolve(expected_in_place.data(), expected_in_place.data(), s.width,
                  s.height, s.kernel_width, s.kernel_height, kernel.data(),
                  bias);

    for (Isa isa : AvailableIsas()) {
      SCOPED_TRACE(IsaName(isa));
      const ForcedIsa forced(isa);
      std::vector<T> target = before;
      ASSERT_EQ(convolve(source.data(), target.data(), s.width, s.height,
                         s.kernel_width, s.kernel_height, kernel.data(), bias,
                         pixel_type),
                0);
      EXPECT_EQ(Bytes(target), Bytes(expected));

      std::vector<T> in_place = source;
      ASSERT_EQ(convolve(in_place.data(), in_place.data(), s.width, s.height,
                         s.kernel_width, s.kernel_height, kernel.data(), bias,
                         pixel_type),
                0);
      EXPECT_EQ(Bytes(in_place), Bytes(expected_in_place)) << "in place";
    }
  }
}

class ConvolveMatchesPlainLoop : public ::testing::TestWithParam<Shape> {};

TEST_P(ConvolveMatchesPlainLoop, EveryPixelTypeEveryPath) {
  const Shape s = GetParam();
  ExpectMatchesPlainLoop<std::uint8_t>(s, 1, 11);
  ExpectMatchesPlainLoop<std::int8_t>(s, 2, 12);
  ExpectMatchesPlainLoop<std::uint16_t>(s, 3, 13);
  ExpectMatchesPlainLoop<std::int16_t>(s, 4, 14);
  ExpectMatchesPlainLoop<std::int32_t>(s, 5, 15);
  ExpectMatchesPlainLoop<float>(s, 6, 16);
  ExpectMatchesPlainLoop<double>(s, 7, 17);
}

// Window columns (width - kernel_width) below, at and past the vector
// blocks (8 to 64 windows) and the tiles of 192 windows, odd and even
// kernels, single rows and columns of windows, sizes where no window is
// computed at all, kernels too tall or too wide to keep converted rows,
// and every kind of weights (exact in single precision or not, with zero
// weights before the first term and after the last that integer pixels
// skip).
INSTANTIATE_TEST_SUITE_P(
    Shapes, ConvolveMatchesPlainLoop,
    ::testing::Values(Shape{37, 9, 3, 3, Weights::kOrdinary},
                      Shape{70, 8, 5, 5, Weights::kOrdinary},
                      Shape{100, 5, 1, 1, Weights::kOrdinary},
                      Shape{51, 7, 2, 2, Weights::kOrdinary},
                      Shape{68, 6, 4, 3, Weights::kOrdinary},
                      Shape{129, 4, 7, 1, Weights::kOrdinary},
                      Shape{34, 12, 1, 6, Weights::kOrdinary},
                      Shape{33, 2, 1, 1, Weights::kOrdinary},
                      Shape{17, 5, 16, 2, Weights::kOrdinary},
                      Shape{11, 4, 3, 3, Weights::kOrdinary},
                      Shape{9, 9, 9, 3, Weights::kOrdinary},
                      Shape{9, 9, 3, 9, Weights::kOrdinary},
                      Shape{195, 4, 3, 3, Weights::kOrdinary},
                      Shape{200, 6, 3, 3, Weights::kOrdinary},
                      Shape{450, 5, 5, 3, Weights::kOrdinary},
                      Shape{80, 12, 3, 10, Weights::kOrdinary},
                      Shape{100, 3, 66, 1, Weights::kOrdinary},
                      Shape{80, 7, 3, 3, Weights::kHuge},
                      Shape{80, 7, 3, 3, Weights::kNonFinite},
                      Shape{37, 9, 3, 3, Weights::kFewBits},
                      Shape{70, 8, 5, 5, Weights::kFewBits},
                      Shape{51, 7, 2, 2, Weights::kFewBits},
                      Shape{68, 6, 4, 3, Weights::kFewBits},
                      Shape{129, 4, 7, 1, Weights::kFewBits},
                      Shape{72, 10, 8, 8, Weights::kFewBits},
                      Shape{200, 6, 3, 3, Weights::kFewBits},
                      Shape{450, 5, 5, 3, Weights::kFewBits},
                      Shape{80, 12, 3, 10, Weights::kFewBits},
                      Shape{100, 3, 66, 1, Weights::kFewBits},
                      Shape{200, 6, 3, 3, Weights::kSixteenBits},
                      Shape{200, 6, 3, 3, Weights::kSeventeenBits},
                      Shape{200, 6, 3, 3, Weights::kSubnormal},
                      Shape{37, 9, 3, 3, Weights::kZeroEnds},
                      Shape{70, 8, 5, 5, Weights::kZeroEnds},
                      Shape{51, 7, 2, 2, Weights::kZeroEnds},
                      Shape{200, 6, 3, 3, Weights::kOneWeight},
                      // Wide enough for every block of 512-bit lanes.
                      Shape{300, 6, 5, 5, Weights::kOrdinary},
                      Shape{300, 6, 5, 5, Weights::kFewBits},
                      Shape{260, 5, 3, 3, Weights::kHuge},
                      Shape{260, 5, 3, 3, Weights::kNonFinite},
                      Shape{260, 6, 3, 3, Weights::kSubnormal},
                      Shape{260, 6, 3, 3, Weights::kZeroEnds}),
    [](const ::testing::TestParamInfo<Shape>& info) {
      return ShapeName(info.param);
    });

// ---------------------------------------------------------------------------
// The finishing of each type, through one 1x1 window of a 2x2 raster: only
// target pixel (0, 0) is written.

struct FinishCase {
  const char* name;
  int pixel_type;
  double pixel;
  float weight;
  float bias;
  double expected;  // compared bit for bit once converted to double
  friend void PrintTo(const FinishCase& c, std::ostream* os) { *os << c.name; }
};

template <class T>
double FinishOne(const FinishCase& c) {
  const T source[4] = {static_cast<T>(c.pixel), 0, 0, 0};
  T target[4] = {7, 7, 7, 7};
  EXPECT_EQ(
      convolve(source, target, 2, 2, 1, 1, &c.weight, c.bias, c.pixel_type), 0);
  EXPECT_EQ(target[1], T{7});
  EXPECT_EQ(target[2], T{7});
  EXPECT_EQ(target[3], T{7});
  return static_cast<double>(target[0]);
}

double FinishOneByType(const FinishCase& c) {
  switch (c.pixel_type) {
    case 1: return FinishOne<std::uint8_t>(c);
    case 2: return FinishOne<std::int8_t>(c);
    case 3: return FinishOne<std::uint16_t>(c);
    case 4: return FinishOne<std::int16_t>(c);
    case 5: return FinishOne<std::int32_t>(c);
    case 6: return FinishOne<float>(c);
    default: return FinishOne<double>(c);
  }
}

constexpr double kMaxInt32 = 2147483647.0;
constexpr double kMinInt32 = -2147483648.0;

const FinishCase kFinishCases[] = {
    {"u8_negative_half_is_0", 1, 1, -0.5f, 0, 0},
    {"u8_truncates_200_9", 1, 200, 1, 0.9f, 200},
    {"u8_truncates_just_below_255", 1, 255, 0.99999994f, 0, 254},
    {"u8_rounds_to_single_before_truncating", 1, 200, 1, -1e-10f, 200},
    {"u8_clamps_high", 1, 200, 2, 0, 255},
    {"u8_nan_is_0", 1, 10, kNaN, 0, 0},
    {"u8_infinity_clamps", 1, 10, kInf, 0, 255},
    {"s8_clamps_200", 2, 100, 2, 0, 127},
    {"s8_clamps_minus_200_to_minus_127", 2, -100, 2, 0, -127},
    {"s8_minus_128_becomes_minus_127", 2, -128, 1, 0, -127},
    {"s8_truncates_toward_zero", 2, -15, 0.25f, 0, -3},
    {"s8_minus_infinity_clamps", 2, 10, -kInf, 0, -127},
    {"u16_clamps_70000", 3, 35000, 2, 0, 65535},
    {"u16_nan_is_0", 3, 10, kNaN, 0, 0},
    {"s16_clamps_40000", 4, 20000, 2, 0, 32767},
    {"s16_clamps_minus_40000", 4, -20000, 2, 0, -32767},
    {"s16_minus_32768_becomes_minus_32767", 4, -32768, 1, 0, -32767},
    {"s32_single_precision_sum", 5, 16777217, 1, 0, 16777216},
    {"s32_bias_added_in_double", 5, 16777215, 1, 0.75f, 16777215},
    {"s32_truncates_negative", 5, -7, 0.5f, 0, -3},
    {"s32_lowest_fits", 5, kMinInt32, 1, 0, kMinInt32},
    {"s32_rounds_past_the_top_and_saturates", 5, kMaxInt32, 1, 0, kMaxInt32},
    {"s32_saturates_high", 5, 1 << 30, 4, 0, kMaxInt32},
    {"s32_saturates_low", 5, 1 << 30, -4, 0, kMinInt32},
    {"s32_infinity_saturates", 5, 3, kInf, 0, kMaxInt32},
    {"s32_minus_infinity_saturates", 5, 3, -kInf, 0, kMinInt32},
    {"s32_nan_is_0", 5, 3, kNaN, 0, 0},
    {"f32_bias_added_in_double_then_rounded", 6, 16777215, 1, 0.75f,
     16777216.0},
    {"f64_single_precision_sum", 7, 0.1, 1, 0, 0.10000000149011612},
    {"f64_bias_not_rounded_to_single", 7, 16777215, 1, 0.75f, 16777215.75},
    {"f64_sum_overflows_single", 7, 1e300, 1, 0,
     std::numeric_limits<double>::infinity()},
    {"f32_nan_is_the_quiet_nan", 6, 0, kInf, 0,
     std::numeric_limits<double>::quiet_NaN()},
    {"f64_nan_is_the_quiet_nan", 7, 0, kInf, 0,
     std::numeric_limits<double>::quiet_NaN()},
};

class ConvolveFinishes : public ::testing::TestWithParam<FinishCase> {};

TEST_P(ConvolveFinishes, ByPixelType) {
  const FinishCase c = GetParam();
  EXPECT_EQ(Bits(FinishOneByType(c)), Bits(c.expected))
      << FinishOneByType(c) << " expected " << c.expected;
}

INSTANTIATE_TEST_SUITE_P(Table, ConvolveFinishes,
                         ::testing::ValuesIn(kFinishCases),
                         [](const ::testing::TestParamInfo<FinishCase>& info) {
                           return std::string(info.param.name);
                         });

// Sums rounded to single at the hard places: halfway between two singles
// (ties go to the even one) and just below a power of two (rounding up
// into the next binade), for every binade of 32-bit pixels above 2^24,
// where a 1x1 kernel of weight 1 (or 0.5, a new binade) leaves the sum
// unchanged; a raster wide enough for every vector path, each value in
// eight neighbouring columns so that it reaches sums of every parity (the
// vector paths round odd and even sums with different sequences).
TEST(ConvolveRoundsSumsToSingle, TiesAndBinadeTopsAsThePlainLoop) {
  std::vector<std::int32_t> pixels;
  for (int e = 24; e < 31; ++e) {
    const std::int64_t top = std::int64_t{1} << (e + 1);
    const std::int64_t spacing = std::int64_t{1} << (e - 23);
    for (std::int64_t p :
         {top - 1, top - spacing / 2, top - spacing - spacing / 2,
          top - 3 * spacing / 2 - 1, (top >> 1) + spacing / 2,
          (top >> 1) + spacing + spacing / 2, (top >> 1) + 1}) {
      if (p < top && p <= INT32_MAX) {
        pixels.insert(pixels.end(), 8, static_cast<std::int32_t>(p));
        pixels.insert(pixels.end(), 8, static_cast<std::int32_t>(-p));
      }
    }
  }
  const int width = static_cast<int>(pixels.size());
  pixels.resize(pixels.size() * 2, 0);  // a second row
  for (const float weight : {1.0f, 0.5f, -1.5f}) {
    SCOPED_TRACE(weight);
    std::vector<std::int32_t> expected(pixels.size(), 7);
    PlainConvolve(pixels.data(), expected.data(), width, 2, 1, 1, &weight,
                  0.0f);
    for (Isa isa : AvailableIsas()) {
      SCOPED_TRACE(IsaName(isa));
      const ForcedIsa forced(isa);
      std::vector<std::int32_t> target(pixels.size(), 7);
      ASSERT_EQ(convolve(pixels.data(), target.data(), width, 2, 1, 1, &weight,
                         0.0f, 5),
                0);
      EXPECT_EQ(target, expected);
    }
  }
}

// Floating rasters with bands of rows whose sums leave single precision's
// normal range (tiny pixels, sums that underflow to subnormals; huge ones,
// sums that overflow), rows with an infinity or a NaN, rows of zeros
// (either sign, then +0 alone from column 100 on) around one tiny pixel, so
// that some windows sum that pixel alone, and rows of +0, between ordinary
// rows: the windows over them must round exactly as the plain loop, with
// random weights and with negative ones, whose windows of +0 pixels add
// terms of -0 alone (their sum is +0).
template <class T>
void ExpectSpecialRowsMatchPlainLoop(int pixel_type, T tiny) {
  SCOPED_TRACE("pixel type " + std::to_string(pixel_type));
  std::mt19937 rng(21);
  const int width = 150, height = 40;
  std::vector<T> source = RandomRaster<T>(std::size_t{width} * height, rng);
  std::uniform_real_distribution<T> unit(-1, 1);
  for (int row = 8; row < 13; ++row) {
    for (int x = 0; x < width; ++x) source[row * width + x] = tiny * unit(rng);
  }
  for (int row = 20; row < 25; ++row) {
    for (int x = 0; x < width; ++x) {
      source[row * width + x] = T(3e38) * unit(rng);
    }
  }
  for (int row = 14; row < 19; ++row) {
    for (int x = 0; x < width; ++x) {
      source[row * width + x] = x % 3 != 0 || x >= 100 ? T(0) : T(-0.0);
    }
  }
  for (int row = 26; row < 29; ++row) {
    for (int x = 0; x < width; ++x) source[row * width + x] = T(0);
  }
  source[16 * width + 61] = tiny;
  source[30 * width + 77] = std::numeric_limits<T>::infinity();
  source[33 * width + 100] = std::numeric_limits<T>::quiet_NaN();
  const std::vector<float> random = RandomKernel(9, Weights::kOrdinary, rng);
  std::vector<float> negative(random.size());
  for (std::size_t k = 0; k < random.size(); ++k) {
    negative[k] = -std::fabs(random[k]) - 0.25f;
  }
  for (const std::vector<float>& kernel : {random, negative}) {
    std::vector<T> expected(source.size(), T(7));
    PlainConvolve(source.data(), expected.data(), width, height, 3, 3,
                  kernel.data(), 0.0f);
    for (Isa isa : AvailableIsas()) {
      SCOPED_TRACE(IsaName(isa));
      const ForcedIsa forced(isa);
      std::vector<T> target(source.size(), T(7));
      ASSERT_EQ(convolve(source.data(), target.data(), width, height, 3, 3,
                         kernel.data(), 0.0f, pixel_type),
                0);
      EXPECT_EQ(Bytes(target), Bytes(expected));
    }
  }
}

// A window whose first sum must be rounded to the subnormals: with
// a = (2^18 + 2) * 2^-149 and the weights 1 + 2^-23 and 0.5, the first step
// rounds a + a * 2^-23 to a (2^-171 of it less than half of 2^-149, where
// rounding to 24 significant bits would keep a + 2^-154), and the second
// adds 2^-149 * 0.5 = 2^-150: a tie, which goes to a, its even neighbour
// (where a + 2^-154 would go up). Rows of such pixels must not be rounded
// by splitting.
TEST(ConvolveFloatingRows, SubnormalSumsRoundAsThePlainLoop) {
  const float a = std::ldexp(static_cast<float>((1 << 18) + 2), -149);
  const float smallest = std::ldexp(1.0f, -149);
  // Rows of 97 pixels: the 96 that the windows read are a multiple of
  // every vector check's step, so no pixel is left to a scalar check.
  const int width = 97, height = 3;
  std::vector<float> source(std::size_t{width} * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      source[std::size_t{width} * y + x] = x % 2 == 0 ? a : smallest;
    }
  }
  const float kernel[2] = {1 + 0x1p-23f, 0.5f};
  std::vector<float> expected(source.size(), 7.0f);
  PlainConvolve(source.data(), expected.data(), width, height, 2, 1, kernel,
                0.0f);
  ASSERT_EQ(expected[1], a);  // the window at (0, 0)
  for (Isa isa : AvailableIsas()) {
    SCOPED_TRACE(IsaName(isa));
    const ForcedIsa forced(isa);
    std::vector<float> target(source.size(), 7.0f);
    ASSERT_EQ(convolve(source.data(), target.data(), width, height, 2, 1,
                       kernel, 0.0f, 6),
              0);
    EXPECT_EQ(Bytes(target), Bytes(expected));
  }
}

// Negative sums too small for single precision round to -0, which the
// bias of 0 turns into +0: 2^-62 * 2^-126 is far below the smallest
// subnormal.
TEST(ConvolveFloatingRows, SumsRoundedToMinusZeroStorePlusZero) {
  const int width = 97, height = 3;
  const std::vector<float> source(std::size_t{width} * height, -0x1p-62f);
  const float weight = 0x1p-126f;
  for (Isa isa : AvailableIsas()) {
    SCOPED_TRACE(IsaName(isa));
    const ForcedIsa forced(isa);
    std::vector<float> target(source.size(), 7.0f);
    ASSERT_EQ(convolve(source.data(), target.data(), width, height, 1, 1,
                       &weight, 0.0f, 6),
              0);
    for (int x = 0; x < width - 1; ++x) {
      EXPECT_EQ(Bits(target[x]), Bits(0.0f)) << "column " << x;
    }
  }
}

TEST(ConvolveFloatingRows, OutsideTheNormalRangeAsThePlainLoop) {
  ExpectSpecialRowsMatchPlainLoop<float>(6, 1e-41f);
  ExpectSpecialRowsMatchPlainLoop<double>(7, 1e-41);
}

// ---------------------------------------------------------------------------
// Which kernels are summed in single precision: one weight of the kernel
// decides, at the limits of its significand and magnitude.

struct ExactCase {
  const char* name;
  float weight;
  bool with_8_bit_pixels;
  bool with_16_bit_pixels;
  friend void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }
};

const ExactCase kExactCases[] = {
    {"zero", 0.0f, true, true},
    {"minus_zero", -0.0f, true, true},
    {"eight_bits", 1 + 0x1p-7f, true, true},
    {"nine_bits", 1 + 0x1p-8f, true, false},
    {"sixteen_bits", -(1 + 0x1p-15f), true, false},
    {"seventeen_bits", 1 + 0x1p-16f, false, false},
    {"eight_bits_below_2_to_100", 0x1.fep99f, true, true},
    {"2_to_100", 0x1p100f, false, false},
    {"smallest_subnormal", 0x1p-149f, true, true},
    {"subnormal_with_seventeen_bits", 0x1ffffp-149f, false, false},
    {"infinity", -kInf, false, false},
    {"nan", kNaN, false, false},
};

class ConvolveProductsExactInSingle
    : public ::testing::TestWithParam<ExactCase> {};

TEST_P(ConvolveProductsExactInSingle, DecidedByEachWeight) {
  using zor::raster::ProductsExactInSingle;
  const ExactCase c = GetParam();
  const float kernel[3] = {0.5f, c.weight, -3.0f};
  EXPECT_EQ(ProductsExactInSingle<std::uint8_t>(kernel, 3),
            c.with_8_bit_pixels);
  EXPECT_EQ(ProductsExactInSingle<std::int8_t>(kernel, 3), c.with_8_bit_pixels);
  EXPECT_EQ(ProductsExactInSingle<std::uint16_t>(kernel, 3),
            c.with_16_bit_pixels);
  EXPECT_EQ(ProductsExactInSingle<std::int16_t>(kernel, 3),
            c.with_16_bit_pixels);
}

INSTANTIATE_TEST_SUITE_P(Table, ConvolveProductsExactInSingle,
                         ::testing::ValuesIn(kExactCases),
                         [](const ::testing::TestParamInfo<ExactCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Which rows of single-precision pixels are rounded by splitting: the
// check on the pixels' bits must decide as the check on their values, at
// both edges of the range (found by bisection over the positive singles,
// whose order is that of their bits) and at the special values, for
// kernels whose edges lie below the smallest subnormal, above the largest
// single, and at powers of two and between them.

float FromBits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

TEST(ConvolveSplitRange, PixelBitsDecideAsTheirValues) {
  using zor::raster::SplitRangeHolds;
  using zor::raster::SplitRangeHoldsBits;
  const std::vector<std::vector<float>> kernels = {
      {0.5f, -0.25f, 1.5f},         // edges at 2^-72 and near 2^124
      {3e-30f, -1e-30f},            // 2^26, and none above
      {1e30f, -2e30f, 7e29f},       // none below, and near 2^23.5
      {0x1p-149f, 1.0f},            // 2^75 and 2^125
      {0x1p126f, 0x1p126f, 1e-6f},  // 2^-54 and 2^-2
      {1e-38f},                     // 2^53, and none above
      {0.0f, 0.0f},                 // none below, and 2^125
  };
  for (const std::vector<float>& kernel : kernels) {
    SCOPED_TRACE(::testing::PrintToString(kernel));
    const std::size_t n = kernel.size();
    const auto holds = [&](std::uint32_t bits) {
      return SplitRangeHolds(kernel.data(), n, FromBits(bits));
    };
    std::vector<std::uint32_t> probes = {
        0,          0x80000000, 1,          0x80000001, 0x007FFFFF,
        0x00800000, 0x3F800000, 0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000,
        0xFF800000, 0x7FC00000, 0xFFC00001};
    // A magnitude inside the range, from the powers of two.
    std::uint32_t inside = 0;
    for (std::uint32_t e = 0; e < 255 && inside == 0; ++e) {
      if (holds(e << 23 | 1)) inside = e << 23 | 1;
    }
    if (inside != 0) {
      // The first magnitude in the range and the last one.
      std::uint32_t below = 0, first = inside;  // holds(first) only
      while (first - below > 1) {
        const std::uint32_t mid = below + (first - below) / 2;
        (holds(mid) ? first : below) = mid;
      }
      std::uint32_t last = inside, above = 0x7F800000;  // holds(last) only
      while (above - last > 1) {
        const std::uint32_t mid = last + (above - last) / 2;
        (holds(mid) ? last : above) = mid;
      }
      for (std::uint32_t edge : {below, first, last, above}) {
        probes.push_back(edge);
        probes.push_back(edge | 0x80000000);
      }
    }
    for (std::uint32_t bits : probes) {
      EXPECT_EQ(SplitRangeHoldsBits(kernel.data(), n, FromBits(bits)),
                holds(bits))
          << std::hex << "pixel bits 0x" << bits;
    }
  }
}

// ---------------------------------------------------------------------------
// The written block.

TEST(ConvolveBlock, FiveByFourWithThreeByThreeOnesWritesTwoPixels) {
  std::uint8_t source[20];
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 5; ++column) {
      source[row * 5 + column] = static_cast<std::uint8_t>(10 * row + column);
    }
  }
  const std::vector<float> ones(9, 1.0f);
  std::vector<std::uint8_t> target(20, 0xEE);
  ASSERT_EQ(convolve(source, target.data(), 5, 4, 3, 3, ones.data(), 0, 1), 0);
  std::vector<std::uint8_t> expected(20, 0xEE);
  expected[1 * 5 + 1] = 99;
  expected[1 * 5 + 2] = 108;
  EXPECT_EQ(target, expected);
}

TEST(ConvolveBlock, OneByOneKernelCopiesAllButTheLastRowAndColumn) {
  std::vector<double> source(6 * 4);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = 0.5 * i;
  std::vector<double> target(source.size(), -1.0);
  const float one = 1.0f;
  ASSERT_EQ(convolve(source.data(), target.data(), 6, 4, 1, 1, &one, 0, 7), 0);
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 6; ++column) {
      const double expected =
          row < 3 && column < 5 ? source[row * 6 + column] : -1.0;
      EXPECT_EQ(target[row * 6 + column], expected) << row << "," << column;
    }
  }
}

TEST(ConvolveBlock, TwoByTwoKernelWritesBelowRightOfTheWindow) {
  // 4x3 raster, windows (0,0) and (0,1) only, written at (1,1) and (1,2).
  const std::int16_t source[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const float kernel[4] = {1, 10, 100, 1000};
  std::int16_t target[12] = {};
  ASSERT_EQ(convolve(source, target, 4, 3, 2, 2, kernel, 0, 4), 0);
  const std::int16_t expected[12] = {0, 0, 0, 0, 0, 6521, 7632, 0, 0, 0, 0, 0};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(target[i], expected[i]) << i;
}

TEST(ConvolveBlock, NothingWrittenWhenTheKernelIsAsWideOrAsTallAsTheRaster) {
  const std::vector<float> source(4 * 3, 1.0f);
  const float kernel[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  struct Size {
    int kernel_width, kernel_height;
  };
  for (const Size k : {Size{4, 1}, Size{1, 3}, Size{5, 1}, Size{4, 3}}) {
    std::vector<float> target(12, -2.0f);
    EXPECT_EQ(convolve(source.data(), target.data(), 4, 3, k.kernel_width,
                       k.kernel_height, kernel, 0, 6),
              0);
    EXPECT_EQ(target, std::vector<float>(12, -2.0f));
  }
}

TEST(ConvolveBlock, OverlappingRastersReadPixelsAlreadyReplaced) {
  // The target starts one row below the source, inside the same buffer:
  // every path must then compute window by window as they stand.
  std::mt19937 rng(5);
  const int width = 70, height = 6;
  std::vector<float> buffer = RandomRaster<float>(width * (height + 1), rng);
  const std::vector<float> kernel = RandomKernel(9, Weights::kOrdinary, rng);
  std::vector<float> expected = buffer;
  PlainConvolve(expected.data(), expected.data() + width, width, height, 3, 3,
                kernel.data(), 0.25f);
  for (Isa isa : AvailableIsas()) {
    SCOPED_TRACE(IsaName(isa));
    const ForcedIsa forced(isa);
    std::vector<float> shifted = buffer;
    ASSERT_EQ(convolve(shifted.data(), shifted.data() + width, width, height, 3,
                       3, kernel.data(), 0.25f, 6),
              0);
    EXPECT_EQ(Bytes(shifted), Bytes(expected));
  }
}

// ---------------------------------------------------------------------------
// Rejection and the module-state scope.

struct RejectCase {
  const char* name;
  int kernel_width, kernel_height, pixel_type;
  friend void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
};

const RejectCase kRejectCases[] = {
    {"pixel_type_0", 1, 1, 0},
    {"pixel_type_8", 1, 1, 8},
    {"pixel_type_minus_1", 1, 1, -1},
    {"pixel_type_1000", 1, 1, 1000},
    // A negative kernel size would put the written block outside the
    // target: one row past the end, or pixels before the first.
    {"kernel_height_minus_1", 3, -1, 1},
    {"kernel_width_minus_3", -3, 3, 7},
    {"kernel_width_int_min", INT_MIN, 1, 1},
    {"kernel_height_int_min", 1, INT_MIN, 6},
    {"both_negative", -2, -2, 3},
};

class ConvolveRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ConvolveRejects, ReadsAndWritesNothing) {
  const RejectCase c = GetParam();
  std::vector<double> source(16, 3.0);
  std::vector<double> target(16, zor::testing::Sentinel());
  // A null kernel: nothing may be read once the call is rejected.
  EXPECT_EQ(convolve(source.data(), target.data(), 4, 4, c.kernel_width,
                     c.kernel_height, nullptr, 0.0f, c.pixel_type),
            999);
  EXPECT_EQ(source, std::vector<double>(16, 3.0));
  for (double t : target) EXPECT_EQ(Bits(t), zor::testing::kSentinelBits);
}

INSTANTIATE_TEST_SUITE_P(Table, ConvolveRejects,
                         ::testing::ValuesIn(kRejectCases),
                         [](const ::testing::TestParamInfo<RejectCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ConvolveZeroSizedKernel, WritesTheBiasWithoutReadingTheKernel) {
  // 0 columns: every window of the 3x2 raster is the bias alone, written
  // at its own top-left pixel, rows 0 only (height - kernel_height = 1).
  const std::uint8_t source[6] = {1, 2, 3, 4, 5, 6};
  std::uint8_t target[6] = {9, 9, 9, 9, 9, 9};
  ASSERT_EQ(convolve(source, target, 3, 2, 0, 1, nullptr, 7.5f, 1), 0);
  const std::uint8_t expected[6] = {7, 7, 7, 9, 9, 9};
  EXPECT_TRUE(std::equal(target, target + 6, expected));
}

}  // namespace
