// convolve on 4096 x 4096 rasters against cv::filter2D with the same
// kernel and bias (types 1, 3, 6, 7), and against a plain one-window-at-a-
// time loop with the library's arithmetic (types 2, 4, 5 and in place).
//
// Kernels: a binomial blur, a Sobel derivative and a sharpen (small
// integers scaled by powers of two, so every product of a 8- or 16-bit
// pixel and a weight is exact in single precision), and random weights.
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#  include <immintrin.h>
#endif

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/compare/compare.h"
#include "zor_math.h"

namespace {

using zor::compare::Case;

constexpr int kSide = 4096;

struct Kernel {
  std::string name;
  int side;
  std::vector<float> weights;
  float bias;  // keeps signed results inside the unsigned types' range
};

std::vector<float> Outer(const std::vector<float>& column,
                         const std::vector<float>& row, float scale) {
  std::vector<float> k;
  for (float c : column) {
    for (float r : row) k.push_back(c * r * scale);
  }
  return k;
}

std::vector<Kernel> Kernels(int side, float offset) {
  const std::vector<float> smooth = side == 3
                                        ? std::vector<float>{1, 2, 1}
                                        : std::vector<float>{1, 4, 6, 4, 1};
  const std::vector<float> derivative =
      side == 3 ? std::vector<float>{-1, 0, 1}
                : std::vector<float>{-1, -2, 0, 2, 1};
  const float norm = side == 3 ? 1.0f / 16 : 1.0f / 256;
  std::vector<float> sharpen = Outer(smooth, smooth, -norm);
  sharpen[sharpen.size() / 2] += 2.0f;
  std::mt19937 rng(side);
  std::uniform_real_distribution<float> weight(-0.3f, 0.5f);
  std::vector<float> random(static_cast<std::size_t>(side) * side);
  for (float& w : random) w = weight(rng);
  return {{"binomial", side, Outer(smooth, smooth, norm), 0},
          {"sobel", side, Outer(smooth, derivative, 1), offset},
          {"sharpen", side, sharpen, 0},
          {"random", side, random, 0}};
}

template <class T>
std::vector<T> RandomRaster(std::mt19937& rng) {
  std::vector<T> raster(static_cast<std::size_t>(kSide) * kSide);
  if constexpr (std::is_integral_v<T>) {
    using Wide = std::conditional_t<sizeof(T) < 4, int, std::int64_t>;
    // 32-bit pixels stay within 2^20 so that sums rarely saturate.
    const Wide high =
        sizeof(T) < 4 ? Wide{std::numeric_limits<T>::max()} : Wide{1} << 20;
    const Wide low = std::is_signed_v<T> ? -high : 0;
    std::uniform_int_distribution<Wide> value(low, high);
    for (T& p : raster) p = static_cast<T>(value(rng));
  } else {
    std::uniform_real_distribution<T> value(0, 1000);
    for (T& p : raster) p = value(rng);
  }
  return raster;
}

template <class T>
int CvDepth() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return CV_8U;
  if constexpr (std::is_same_v<T, std::uint16_t>) return CV_16U;
  if constexpr (std::is_same_v<T, float>) return CV_32F;
  return CV_64F;
}

// The rasters of one pixel type, shared by its cases (which run one after
// the other).
template <class T>
struct Data {
  explicit Data(unsigned seed) {
    std::mt19937 rng(seed);
    source = RandomRaster<T>(rng);
    target = source;
    reference = source;
  }
  std::vector<T> source, target, reference;
  cv::Mat cv_source, cv_target;
};

template <class T>
using Shared = std::shared_ptr<Data<T>>;

// Our call from the source into `out`, or in place on `out` (a copy of the
// source: every window reads what the windows before it wrote).
template <class T>
void Ours(const Data<T>& d, const Kernel& k, int pixel_type, bool in_place,
          std::vector<T>& out) {
  if (in_place) out = d.source;
  convolve(in_place ? out.data() : d.source.data(), out.data(), kSide, kSide,
           k.side, k.side, k.weights.data(), k.bias, pixel_type);
}

enum class Peer { kFilter2D, kPlainLoop };

// One case: ours against filter2D or the plain loop (in place: both sides
// start each call from a copy of the source).
template <class T>
Case MakeCase(const Shared<T>& d, int pixel_type, const char* type_name,
              const Kernel& k, Peer peer, double target_ratio,
              bool in_place = false) {
  auto kernel = std::make_shared<Kernel>(k);
  Case c;
  c.name = std::string("convolve ") + type_name +
           (in_place ? " in place " : " ") + std::to_string(k.side) + "x" +
           std::to_string(k.side) + " " + k.name;
  c.unit = "Mpixel";
  c.work = static_cast<double>(kSide) * kSide / 1e6;
  c.target = target_ratio;
  c.ours = [d, kernel, pixel_type, in_place] {
    Ours(*d, *kernel, pixel_type, in_place, d->target);
    zor::compare::KeepAlive(d->target[kSide]);
  };
  if (peer == Peer::kPlainLoop) {
    // The library's own plain loop, the reference of every vector path.
    c.peer = in_place ? "plain loop in place" : "plain loop";
    c.theirs = [d, kernel, pixel_type, in_place] {
      zor::compare::WithPlainLoops(
          [&] { Ours(*d, *kernel, pixel_type, in_place, d->reference); });
      zor::compare::KeepAlive(d->reference[kSide]);
    };
  } else if constexpr (!std::is_same_v<T, std::int8_t> &&
                       !std::is_same_v<T, std::int16_t> &&
                       !std::is_same_v<T, std::int32_t>) {
    d->cv_source = cv::Mat(kSide, kSide, CvDepth<T>(), d->source.data());
    d->cv_target = cv::Mat(kSide, kSide, CvDepth<T>());
    c.peer = "cv::filter2D";
    c.theirs = [d, kernel] {
      const cv::Mat weights(kernel->side, kernel->side, CV_32F,
                            kernel->weights.data());
      cv::filter2D(d->cv_source, d->cv_target, -1, weights, cv::Point(-1, -1),
                   kernel->bias);
      zor::compare::KeepAlive(d->cv_target.data[kSide]);
    };
  }
  c.exact = [d, kernel, pixel_type, in_place] {
    std::vector<T> plain = d->source;
    std::vector<T> ours = d->source;
    zor::compare::WithPlainLoops(
        [&] { Ours(*d, *kernel, pixel_type, in_place, plain); });
    Ours(*d, *kernel, pixel_type, in_place, ours);
    return zor::compare::SameBits(ours, plain);
  };
  return c;
}

#if defined(__x86_64__)
// The cost of one term of a window sum per lane, the floor under the
// floating cases: with the documented order, every term is a double
// product and sum rounded to single, in four double lanes per AVX2 vector,
// where a peer filtering in single precision multiplies and adds in eight
// single lanes. Twelve independent sums, as in the library's driver, so
// that latency does not bound either side; the pixels are reloaded for
// every term, so that the compiler cannot move the products out of the
// loop.
constexpr int kSums = 12;
constexpr long kTermSteps = 1L << 20;

enum class Rounding {
  kSplitting,    // c = x * (2^29 + 1), c - (c - x)
  kAlternating,  // c = x * (2^29 - 1), then x * 2^29 - c or (c + x) - c
  kConversion,   // to single and back
};

template <Rounding kRounding>
__attribute__((target("avx2"))) void DoubleTerms(const double* pixels) {
  __m256d sums[kSums];
  for (__m256d& s : sums) s = _mm256_setzero_pd();
  const __m256d w = _mm256_set1_pd(0.3);
  for (long t = 0; t < kTermSteps; ++t) {
#  pragma GCC unroll 16
    for (int v = 0; v < kSums; ++v) {
      const __m256d x =
          _mm256_add_pd(sums[v], _mm256_mul_pd(_mm256_loadu_pd(pixels + v), w));
      if constexpr (kRounding == Rounding::kSplitting) {
        const __m256d c = _mm256_mul_pd(x, _mm256_set1_pd(536870913.0));
        sums[v] = _mm256_sub_pd(c, _mm256_sub_pd(c, x));
      } else if constexpr (kRounding == Rounding::kAlternating) {
        const __m256d c = _mm256_mul_pd(x, _mm256_set1_pd(536870911.0));
        const __m256d scaled =
            v % 2 != 0 ? _mm256_mul_pd(x, _mm256_set1_pd(536870912.0))
                       : _mm256_add_pd(c, x);
        sums[v] = _mm256_sub_pd(scaled, c);
      } else {
        sums[v] = _mm256_cvtps_pd(_mm256_cvtpd_ps(x));
      }
    }
    __asm__("" : "+r"(pixels));
  }
  for (const __m256d& s : sums) zor::compare::KeepAlive(s);
}

__attribute__((target("avx2"))) void SingleTerms(const float* pixels,
                                                 long steps) {
  __m256 sums[kSums];
  for (__m256& s : sums) s = _mm256_setzero_ps();
  const __m256 w = _mm256_set1_ps(0.3f);
  for (long t = 0; t < steps; ++t) {
#  pragma GCC unroll 16
    for (int v = 0; v < kSums; ++v) {
      sums[v] =
          _mm256_add_ps(sums[v], _mm256_mul_ps(_mm256_loadu_ps(pixels + v), w));
    }
    __asm__("" : "+r"(pixels));
  }
  for (const __m256& s : sums) zor::compare::KeepAlive(s);
}

Case TermCase(const char* rounding, void (*ours)(const double*)) {
  static const std::vector<double> doubles(64, 1.0);
  static const std::vector<float> singles(64, 1.0f);
  Case c;
  c.name =
      std::string("term per lane: double, rounded to single by ") + rounding;
  c.peer = "single mul + add";
  c.unit = "Glane-terms";
  c.work = static_cast<double>(kTermSteps) * kSums * 4 / 1e9;
  c.ours = [ours] { ours(doubles.data()); };
  // Eight single lanes a vector: half the steps for as many lane-terms.
  c.theirs = [] { SingleTerms(singles.data(), kTermSteps / 2); };
  return c;
}
#endif

}  // namespace

ZOR_COMPARE_GROUP(convolve) {
  const auto u8 = std::make_shared<Data<std::uint8_t>>(1);
  const auto s8 = std::make_shared<Data<std::int8_t>>(2);
  const auto u16 = std::make_shared<Data<std::uint16_t>>(3);
  const auto s16 = std::make_shared<Data<std::int16_t>>(4);
  const auto s32 = std::make_shared<Data<std::int32_t>>(5);
  const auto f32 = std::make_shared<Data<float>>(6);
  const auto f64 = std::make_shared<Data<double>>(7);
  std::vector<Case> cases;
  for (int side : {3, 5}) {
    for (const Kernel& k : Kernels(side, 128)) {
      const bool random = k.name == "random";
      cases.push_back(
          MakeCase(u8, 1, "u8", k, Peer::kFilter2D, random ? 0.6 : 1.0));
    }
    for (const Kernel& k : Kernels(side, 32768)) {
      cases.push_back(MakeCase(u16, 3, "u16", k, Peer::kFilter2D, 1.0));
    }
    const Kernel binomial = Kernels(side, 0).front();
    const Kernel random = Kernels(side, 0).back();
    cases.push_back(MakeCase(f32, 6, "f32", random, Peer::kFilter2D, 0.6));
    cases.push_back(MakeCase(f64, 7, "f64", random, Peer::kFilter2D, 1.0));
    for (const Kernel& k : {binomial, random}) {
      cases.push_back(MakeCase(s8, 2, "s8", k, Peer::kPlainLoop, 0));
      cases.push_back(MakeCase(s16, 4, "s16", k, Peer::kPlainLoop, 0));
    }
    cases.push_back(MakeCase(s32, 5, "s32", random, Peer::kPlainLoop, 0));
    cases.push_back(MakeCase(u8, 1, "u8", binomial, Peer::kPlainLoop, 0, true));
    cases.push_back(MakeCase(f32, 6, "f32", random, Peer::kPlainLoop, 0, true));
  }
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) {
    cases.push_back(TermCase("splitting", DoubleTerms<Rounding::kSplitting>));
    cases.push_back(TermCase("2^29 x - (2^29 - 1) x, multiply and add",
                             DoubleTerms<Rounding::kAlternating>));
    cases.push_back(TermCase("conversion", DoubleTerms<Rounding::kConversion>));
  }
#endif
  return cases;
}
