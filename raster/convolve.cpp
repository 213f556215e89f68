// Convolution of a raster band with a rectangular kernel: convolve.
//
// The result of the window whose top-left pixel is (y, x) is
//   sum = 0 (single); for each weight k in row order:
//     sum = float(double(sum) + double(pixel) * double(weight[k]))
//   v = double(sum) + double(bias)
// finished by pixel type and stored at (y + kernel_height / 2,
// x + kernel_width / 2). Windows are computed for y < height -
// kernel_height and x < width - kernel_width only.
//
// Finishing: types 1 to 4 round v to single, clamp it to the type's range
// (the signed types to -127..127 and -32767..32767) and truncate; a value
// that is not a number is stored as 0. Type 5 truncates v itself,
// saturating to the 32-bit range (0 for not-a-number). Type 6 stores v
// rounded to single, type 7 stores v.
//
// Separate rasters are filtered by the vector drivers when the build and
// the processor have them; overlapping rasters (in place) by the
// sequential loop (with single-precision steps where the kernel allows, see
// below), so that each window reads the pixels that earlier windows have
// already replaced. Offsets are computed in std::ptrdiff_t.
//
// Kernels whose products are exact in single precision (see
// ProductsExactInSingle) are summed in single precision, which gives the
// same bits with twice the lanes per vector and a shorter chain per term.
// Elsewhere the vector drivers round each double step to single by
// splitting (three double operations in place of two conversions) wherever
// the sums provably stay in single precision's normal range (see
// SumsStayNormal and SplitRange), and by conversion otherwise.
#include "raster/convolve.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "frame/lanes.h"
#include "frame/module_state.h"
#include "frame/status.h"
#include "zor_math.h"

#if ZOR_HAVE_SSE2
#include <emmintrin.h>
#endif
#if ZOR_HAVE_AVX2
#include <immintrin.h>
#endif
#if ZOR_HAVE_NEON
#include <arm_neon.h>
#endif

namespace zor::raster {

// Why single precision may replace the double steps for such kernels.
//
// Let a and b be single-precision numbers and x = a + b exactly. Claim:
// float(double(x)) = float(x), that is, rounding x first to double (53
// bits) and then to single (24 bits) gives the correctly rounded single
// sum, which is what the single-precision addition a + b returns. Let
// |a| >= |b| > 0 (b = 0 is trivial), with exponents ea >= eb, so that
// |a| < 2^(ea+1), |b| < 2^(eb+1), and both are multiples of 2^(eb-23)
// (subnormals count with exponent -126 and are multiples of 2^-149).
//  - If ea - eb <= 28: x is a multiple of 2^(eb-23) with |x| < 2^(ea+2),
//    so it has at most ea - eb + 25 <= 53 significant bits. double(x) = x,
//    and the one remaining rounding is float(x).
//  - If ea - eb >= 29: |x - a| = |b| < 2^(eb+1) <= 2^(ea-28), less than a
//    quarter of the smallest single-precision spacing next to a (2^(ea-24)
//    below a power of two). Then float(x) = a, and double(x), which lies
//    between a and x (a is a double), is nearer to a than that as well, so
//    float(double(x)) = a.
// Overflow follows the rounded value in both cases, so infinities agree.
// The window's step sum = float(double(sum) + pixel * weight) is such an
// addition whenever the product pixel * weight is itself a single-precision
// number (computed exactly in double, it is the same number), and so is the
// finishing float(double(sum) + bias) of types 1 to 4.
template <class T>
bool ProductsExactInSingle(const float* kernel, std::size_t count) noexcept {
  static_assert(std::is_integral_v<T> && sizeof(T) <= 2);
  // |pixel| <= 2^8 or 2^16 (with -128 and -32768 a single bit): at most 8
  // or 16 significant bits, leaving 16 or 8 for the weight.
  constexpr int kWeightBits = 24 - 8 * static_cast<int>(sizeof(T));
  for (std::size_t k = 0; k < count; ++k) {
    const float w = kernel[k];
    if (w == 0.0f) continue;
    // Products below 2^116 are finite in single precision; not-a-number
    // and infinities fail the test too.
    if (!(w < 0x1p100f && w > -0x1p100f)) return false;
    std::uint32_t bits;
    std::memcpy(&bits, &w, sizeof bits);
    const std::uint32_t exponent = (bits >> 23) & 0xFF;
    std::uint32_t significand = bits & 0x7FFFFF;
    if (exponent != 0) significand |= 0x800000;
    // Its significant bits: from the highest set bit to the lowest.
    while ((significand & 1) == 0) significand >>= 1;
    int span = 0;
    for (; significand != 0; significand >>= 1) ++span;
    if (span > kWeightBits) return false;
  }
  // Every product is a multiple of the smallest subnormal with at most 24
  // significant bits and below the largest single: a single number.
  return true;
}

template bool ProductsExactInSingle<std::uint8_t>(const float*,
                                                  std::size_t) noexcept;
template bool ProductsExactInSingle<std::int8_t>(const float*,
                                                 std::size_t) noexcept;
template bool ProductsExactInSingle<std::uint16_t>(const float*,
                                                   std::size_t) noexcept;
template bool ProductsExactInSingle<std::int16_t>(const float*,
                                                  std::size_t) noexcept;

namespace {

// Rounding a double to single precision without leaving double registers.
//
// For a double x with x = 0 or 2^-126 <= |x| < 2^127, let
//   c = x * (2^29 - 1)  (rounded to double),  X = x * 2^29  (exact).
// Then c = X - float(x) exactly, so float(x) = X - c, where X comes either
// from a multiplication or as X = c + x (rounded to double): two
// multiplications and a subtraction, or one multiplication, an addition and
// a subtraction. By symmetry and scaling by powers of two (no step leaves
// the range of normal doubles), let 1 <= x < 2, x = m * 2^-52 with m an
// integer, r = float(x) (to nearest, ties to even; a multiple of 2^-23,
// possibly 2), and X = m * 2^-23, in [2^29, 2^30). In a tie,
// x = (2k + 1) * 2^-24 and m = (2k + 1) * 2^28 is even.
//  - If X - x >= 2^29: doubles there are spaced 2^-23 and X - x < 2^30, so
//    c = X - r, the tie going to the even multiple of 2^-23, (m - r * 2^23)
//    even, which is r's even choice. Then c + x = X + (x - r) with
//    |x - r| <= 2^-24, half the spacing on either side of X (or x = r = 1
//    if X = 2^29), and a tie goes to X (m is even): c + x rounds to X.
//  - Else x < 2^29 / (2^29 - 1), so x = 1 + d with d <= 2^-29 and r = 1.
//    X - x = (2^29 - 1) + d * (2^29 - 1) lies in [2^29 - 1, 2^29), spaced
//    2^-24, and (2^29 - 1) + d * 2^29 is a multiple of 2^-23 there: the
//    rounding drops -d (less than half the spacing) and c = X - 1.
//    Then c + x = X + d rounds to X (d < 2^-24, half the spacing at X).
// In both cases X - c = r is a single number, computed exactly. Zero gives
// +0 from +0 (the window sums start at +0 and never become -0: a double
// sum is -0 only when both terms are, and a nonzero one is not rounded to
// zero).
// The sums of integer pixels stay in that range when each nonzero weight
// lies in [2^-100, 2^100] and the weights' magnitudes sum below
// 2^125 / (the largest pixel magnitude): every product and every sum is then
// a multiple of 2^-123 (pixel times the last bit of its weight; rounding
// such a multiple, 32-bit products included, keeps it one), so a nonzero
// one is at least 2^-123, and the rounding of at most 2^20 steps grows a
// sum by a factor below 2 over the sum of its terms' magnitudes.
template <class T>
bool SumsStayNormal(const float* kernel, std::size_t count) noexcept {
  static_assert(std::is_integral_v<T>);
  if (count > (std::size_t{1} << 20)) return false;
  double magnitudes = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const float w = kernel[k] < 0 ? -kernel[k] : kernel[k];
    if (w == 0.0f) continue;
    if (!(w >= 0x1p-100f && w <= 0x1p100f)) return false;
    magnitudes += w;
  }
  // -128, -32768 and -2^31 are the largest magnitudes of the signed types.
  const double largest_pixel =
      -static_cast<double>(std::numeric_limits<T>::min()) >
              static_cast<double>(std::numeric_limits<T>::max())
          ? -static_cast<double>(std::numeric_limits<T>::min())
          : static_cast<double>(std::numeric_limits<T>::max());
  return magnitudes * largest_pixel < 0x1p125;
}

// The magnitudes of floating pixels with which a kernel keeps every sum in
// the range of the rounding by splitting (see SplitRange).
struct PixelRange {
  double low = 0;
  double high = 0;
  double below_low = 0;  // the largest double below `low`
  // The same bounds for single-precision pixels, on the bits of their
  // magnitudes (whose order as unsigned integers is theirs): those of the
  // smallest single not below `low` and of the largest not above `high`.
  std::uint32_t low_bits = 0;
  std::uint32_t high_bits = 0;
  bool Holds(double pixel) const noexcept {
    const double magnitude = pixel < 0 ? -pixel : pixel;
    return pixel == 0 || (magnitude >= low && magnitude <= high);
  }
  bool HoldsBits(std::uint32_t bits) const noexcept {
    const std::uint32_t magnitude = bits & 0x7FFFFFFF;
    return magnitude == 0 || (magnitude >= low_bits && magnitude <= high_bits);
  }
};

std::uint32_t BitsOf(float f) noexcept {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// The same for floating pixels, which are checked row by row: a product of
// a pixel of magnitude at least 2^a and a weight of magnitude at least 2^b,
// rounded to double, is a multiple of 2^(a + b - 52), and so is every sum
// of such products and every rounding of one. With every nonzero pixel
// at least 2^(-74 - b), b the smallest exponent of the nonzero weights,
// and every pixel at most 2^125 / (the sum of the weights' magnitudes),
// each sum is 0 or between 2^-126 and 2^127. False when a weight is not
// finite (or the kernel too long), true with `range` set otherwise.
bool SplitRange(const float* kernel, std::size_t count,
                PixelRange* range) noexcept {
  if (count > (std::size_t{1} << 20)) return false;
  double magnitudes = 0;
  int smallest_exponent = 128;
  for (std::size_t k = 0; k < count; ++k) {
    const float w = kernel[k] < 0 ? -kernel[k] : kernel[k];
    if (!(w <= std::numeric_limits<float>::max())) return false;
    if (w == 0.0f) continue;
    int exponent;
    std::frexp(w, &exponent);  // w = f * 2^exponent, 0.5 <= f < 1
    if (exponent - 1 < smallest_exponent) smallest_exponent = exponent - 1;
    magnitudes += w;
  }
  range->low = std::ldexp(1.0, -74 - smallest_exponent);
  range->below_low = std::nextafter(range->low, 0.0);
  range->high = magnitudes > 0 ? 0x1p125 / magnitudes : 0x1p125;
  // low lies in [2^-202, 2^76]: its conversion rounds to a neighbouring
  // single (0 below the smallest subnormal), raised if below it.
  float low = static_cast<float>(range->low);
  if (low < range->low) low = std::nextafter(low, 1.0f);
  constexpr float kLargest = std::numeric_limits<float>::max();
  float high = range->high >= kLargest ? kLargest
                                        : static_cast<float>(range->high);
  if (high > range->high) high = std::nextafter(high, 0.0f);
  range->low_bits = BitsOf(low);
  range->high_bits = BitsOf(high);
  return true;
}

}  // namespace

bool SplitRangeHolds(const float* kernel, std::size_t count,
                     double pixel) noexcept {
  PixelRange range;
  return SplitRange(kernel, count, &range) && range.Holds(pixel);
}

bool SplitRangeHoldsBits(const float* kernel, std::size_t count,
                         float pixel) noexcept {
  PixelRange range;
  return SplitRange(kernel, count, &range) && range.HoldsBits(BitsOf(pixel));
}

namespace {

// A term of the kernel: its index and its row and column, or index -1.
struct KernelTerm {
  std::ptrdiff_t index = -1;
  int row = 0;
  int column = 0;
};

// The steps of a window's sum in the vector drivers that differ from the
// documented one (see Step in convolve_rows.inc and StepsOf): the last
// term, whose sum may stay unrounded, and the first, which may then start
// the sum without adding it to +0; index -1 where not.
struct TermSteps {
  KernelTerm first;
  KernelTerm unrounded;
};

// The extent of the work, from the arguments of convolve.
struct Geometry {
  std::ptrdiff_t width;    // pixels per row
  std::ptrdiff_t rows;     // window rows computed: height - kernel_height
  std::ptrdiff_t columns;  // window columns computed: width - kernel_width
  std::ptrdiff_t half_width;
  std::ptrdiff_t half_height;
  std::size_t raster_bytes;  // of either raster
  int kernel_width;
  int kernel_height;
  const float* kernel;
  float bias;
  // The kernel widened to double, where a driver of double lanes made it.
  const double* wide_kernel = nullptr;
  TermSteps steps;  // set by the vector drivers
};

// Whether type T is finished by rounding v = sum + bias to single (types 1
// to 4 and 6).
template <class T>
constexpr bool kRoundsInFinish =
    !std::is_same_v<T, double> && !std::is_same_v<T, std::int32_t>;

// The shorter steps for the types finished in single precision when the
// bias is 0:
//  - The last term's sum t stays in double: the finishing stores
//    float(double(float(t)) + 0), which is float(t) unless float(t) is -0
//    (then +0). The vector drivers do so only where that cannot matter
//    (see LeavesLastUnrounded in convolve_rows.inc).
//  - The first term, unless it is also the last, starts the sum alone
//    (see Step).
// The double sums are never -0 themselves: they start at +0 or as a first
// term that gives +0 for -0, and a sum is -0 only when both of its terms
// are. (Sums in single-precision lanes are those of integer pixels, stored
// as 0 for either zero.) The terms are those of the nonzero weights for
// integer pixels, whose zero terms the vector drivers skip (see
// AddKernelRow).
template <class T>
TermSteps StepsOf(const Geometry& g) noexcept {
  TermSteps steps;
  if (!kRoundsInFinish<T> || g.bias != 0.0f) return steps;
  const std::ptrdiff_t count =
      std::ptrdiff_t{g.kernel_width} * g.kernel_height;
  std::ptrdiff_t first = 0;
  std::ptrdiff_t last = count - 1;
  if constexpr (std::is_integral_v<T>) {
    while (first < count && g.kernel[first] == 0.0f) ++first;
    while (last >= 0 && g.kernel[last] == 0.0f) --last;
  }
  if (first > last) return steps;  // no term at all
  const auto term = [&g](std::ptrdiff_t index) {
    KernelTerm t;
    t.index = index;
    t.row = static_cast<int>(index / g.kernel_width);
    t.column = static_cast<int>(index % g.kernel_width);
    return t;
  };
  steps.unrounded = term(last);
  if (first != last) steps.first = term(first);
  return steps;
}

// What the kernel of a call allows the vector drivers: single-precision
// lanes (products exact in single, see ProductsExactInSingle), or double
// lanes rounded to single by splitting rather than by conversion, for all
// integer pixels (see SumsStayNormal) or for the rows of floating pixels
// within `range`.
struct Summation {
  bool single = false;
  bool split = false;
  PixelRange range;
};

// The clamps of types 1 to 4: the signed types stop one short of their
// most negative value (-127, -32767).
template <class T>
struct Clamp {
  static constexpr float kHigh =
      static_cast<float>(std::numeric_limits<T>::max());
  static constexpr float kLow = std::is_signed_v<T> ? -kHigh : 0.0f;
};

// Types 1 to 4: single precision, clamped, truncated.
template <class T>
T FinishClamped(float f) noexcept {
  if (f < Clamp<T>::kLow) f = Clamp<T>::kLow;
  if (f > Clamp<T>::kHigh) f = Clamp<T>::kHigh;
  if (f != f) return 0;
  return static_cast<T>(static_cast<int>(f));
}

// Type 5: truncated in double precision, saturated to the 32-bit range.
std::int32_t FinishInt32(double v) noexcept {
  if (v != v) return 0;
  if (v >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483649.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// A result that is not a number is stored as the one quiet NaN of its
// type: which NaN an operation passes on when both of its operands are NaN
// depends on the order in which the compiler gives them to the processor,
// and that order may differ from one code path to another.
template <class T>
T Finish(double v) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return v == v ? v : std::numeric_limits<double>::quiet_NaN();
  } else if constexpr (std::is_same_v<T, float>) {
    const float f = static_cast<float>(v);
    return f == f ? f : std::numeric_limits<float>::quiet_NaN();
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return FinishInt32(v);
  } else {
    return FinishClamped<T>(static_cast<float>(v));
  }
}

// The result of the window with top-left (y, x), summed as documented
// (kSingle false) or, for kernels whose products are exact in single
// precision, with single-precision steps of the same bits.
template <bool kSingle, class T>
T FinishWindow(const T* source, std::ptrdiff_t y, std::ptrdiff_t x,
               const Geometry& g) noexcept {
  float sum = 0.0f;
  const float* weight = g.kernel;
  for (int i = 0; i < g.kernel_height; ++i) {
    const T* pixels = source + (y + i) * g.width + x;
    for (int j = 0; j < g.kernel_width; ++j, ++weight) {
      if constexpr (kSingle) {
        // Zero weights are skipped as in the vector drivers (see
        // AddKernelRow): every pixel here is an integer.
        if (*weight != 0.0f) sum += static_cast<float>(pixels[j]) * *weight;
      } else {
        sum = static_cast<float>(static_cast<double>(sum) +
                                 static_cast<double>(pixels[j]) *
                                     static_cast<double>(*weight));
      }
    }
  }
  if constexpr (kSingle) {
    return FinishClamped<T>(sum + g.bias);
  } else {
    return Finish<T>(static_cast<double>(sum) + static_cast<double>(g.bias));
  }
}

// One window after the other, rows top to bottom, columns left to right.
template <bool kSingle = false, class T>
void ConvolveSequential(const T* source, T* target,
                        const Geometry& g) noexcept {
  for (std::ptrdiff_t y = 0; y < g.rows; ++y) {
    T* out = target + (y + g.half_height) * g.width + g.half_width;
    for (std::ptrdiff_t x = 0; x < g.columns; ++x) {
      out[x] = FinishWindow<kSingle>(source, y, x, g);
    }
  }
}

#if ZOR_HAVE_SSE2


// The finishing of types 1 to 4 on single-precision lanes: not-a-number
// to 0, clamped to [low, high], truncated to 32-bit integers.
ZOR_SSE2_INLINE __m128i TruncateClamped(__m128 f, float low, float high) {
  f = _mm_and_ps(f, _mm_cmpord_ps(f, f));
  f = _mm_max_ps(f, _mm_set1_ps(low));
  f = _mm_min_ps(f, _mm_set1_ps(high));
  return _mm_cvttps_epi32(f);
}

// Stores the low kCount 32-bit lanes of `v`, already within the range of
// T, as kCount pixels of type T (types 1 to 4).
template <class T, int kCount>
ZOR_SSE2_INLINE void StoreNarrowed(T* out, __m128i v) {
  __m128i packed;
  if constexpr (sizeof(T) == 1) {
    v = _mm_packs_epi32(v, v);
    packed = std::is_signed_v<T> ? _mm_packs_epi16(v, v)
                                 : _mm_packus_epi16(v, v);
  } else if constexpr (std::is_signed_v<T>) {
    packed = _mm_packs_epi32(v, v);
  } else {
    // 0..65535 without an unsigned pack: through the signed range.
    const __m128i half = _mm_set1_epi32(32768);
    packed = _mm_packs_epi32(_mm_sub_epi32(v, half), _mm_sub_epi32(v, half));
    packed = _mm_xor_si128(packed, _mm_set1_epi16(-32768));
  }
  std::memcpy(out, &packed, kCount * sizeof(T));
}

// The low 2, 4 or 8 bytes at p, the rest of the vector zero.
ZOR_SSE2_INLINE __m128i Load16(const void* p) {
  std::uint16_t bits;
  std::memcpy(&bits, p, sizeof bits);
  return _mm_cvtsi32_si128(bits);
}
ZOR_SSE2_INLINE __m128i Load32(const void* p) {
  std::int32_t bits;
  std::memcpy(&bits, p, sizeof bits);
  return _mm_cvtsi32_si128(bits);
}
ZOR_SSE2_INLINE __m128i Load64(const void* p) {
  return _mm_loadl_epi64(static_cast<const __m128i*>(p));
}

// Single-precision lanes with every NaN replaced by the quiet NaN.
ZOR_SSE2_INLINE __m128 SingleOrNaN(__m128 f) {
  const __m128 number = _mm_cmpord_ps(f, f);
  const __m128 nan = _mm_set1_ps(std::numeric_limits<float>::quiet_NaN());
  return _mm_or_ps(_mm_and_ps(number, f), _mm_andnot_ps(number, nan));
}

// Four 8- or 16-bit pixels widened to 32-bit integers (exactly).
ZOR_SSE2_INLINE __m128i Widen4(const std::uint8_t* p) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_unpacklo_epi16(_mm_unpacklo_epi8(Load32(p), zero), zero);
}
ZOR_SSE2_INLINE __m128i Widen4(const std::int8_t* p) {
  __m128i b = Load32(p);
  b = _mm_unpacklo_epi8(b, b);
  return _mm_srai_epi32(_mm_unpacklo_epi16(b, b), 24);
}
ZOR_SSE2_INLINE __m128i Widen4(const std::uint16_t* p) {
  return _mm_unpacklo_epi16(Load64(p), _mm_setzero_si128());
}
ZOR_SSE2_INLINE __m128i Widen4(const std::int16_t* p) {
  const __m128i b = Load64(p);
  return _mm_srai_epi32(_mm_unpacklo_epi16(b, b), 16);
}

#if defined(__x86_64__)
constexpr int kSse2Vectors = 8;
#else
constexpr int kSse2Vectors = 4;  // eight vector registers only
#endif

// Two windows per 128-bit vector of doubles. Each Load reads exactly two
// pixels and converts them exactly.
struct Sse2Double {
  using Elem = double;
  using Vec = __m128d;
  static constexpr int kLanes = 2;
  static constexpr int kVectors = kSse2Vectors;
  // The conversion keeps -0 (see Step in convolve_rows.inc).
  static constexpr bool kStartsFromTerm = false;
  // Sums of floating pixels may be subnormal or round to a zero.
  static constexpr bool kSumsStayNormal = false;

  ZOR_SSE2_INLINE Vec Zero() { return _mm_setzero_pd(); }
  ZOR_SSE2_INLINE Vec Broadcast(float w) {
    return _mm_set1_pd(static_cast<double>(w));
  }
  ZOR_SSE2_INLINE Vec Broadcast(const double& w) { return _mm_load1_pd(&w); }
  ZOR_SSE2_INLINE Vec Add(Vec a, Vec b) { return _mm_add_pd(a, b); }
  ZOR_SSE2_INLINE Vec Multiply(Vec a, Vec b) { return _mm_mul_pd(a, b); }
  ZOR_SSE2_INLINE Vec RoundToSingle(Vec a, int) {
    return _mm_cvtps_pd(_mm_cvtpd_ps(a));
  }
  ZOR_SSE2_INLINE void Store(double* out, Vec a) { _mm_storeu_pd(out, a); }

  // Raises `largest` to the magnitudes of `a` and lowers `below` to the
  // doubles just below its nonzero magnitudes, lane by lane (see
  // RowInRange). A NaN is left out (as a sum it gives the same stored NaN
  // on every path), and so is a zero: its magnitude's bits less one are a
  // NaN, and the minimum and maximum return their second operand when the
  // first is a NaN.
  ZOR_SSE2_INLINE void Gauge(Vec a, Vec* largest, Vec* below) {
    const Vec magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), a);
    *largest = _mm_max_pd(magnitude, *largest);
    const Vec less = _mm_castsi128_pd(
        _mm_add_epi64(_mm_castpd_si128(magnitude), _mm_set1_epi32(-1)));
    *below = _mm_min_pd(less, *below);
  }

  ZOR_SSE2_INLINE Vec Load(const std::uint8_t* p) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i b = _mm_unpacklo_epi8(Load16(p), zero);
    return _mm_cvtepi32_pd(_mm_unpacklo_epi16(b, zero));
  }
  ZOR_SSE2_INLINE Vec Load(const std::int8_t* p) {
    __m128i b = Load16(p);
    b = _mm_unpacklo_epi8(b, b);
    b = _mm_unpacklo_epi16(b, b);
    return _mm_cvtepi32_pd(_mm_srai_epi32(b, 24));
  }
  ZOR_SSE2_INLINE Vec Load(const std::uint16_t* p) {
    return _mm_cvtepi32_pd(_mm_unpacklo_epi16(Load32(p), _mm_setzero_si128()));
  }
  ZOR_SSE2_INLINE Vec Load(const std::int16_t* p) {
    const __m128i b = Load32(p);
    return _mm_cvtepi32_pd(_mm_srai_epi32(_mm_unpacklo_epi16(b, b), 16));
  }
  ZOR_SSE2_INLINE Vec Load(const std::int32_t* p) {
    return _mm_cvtepi32_pd(Load64(p));
  }
  ZOR_SSE2_INLINE Vec Load(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(Load64(p)));
  }
  ZOR_SSE2_INLINE Vec Load(const double* p) { return _mm_loadu_pd(p); }

  // Finishes v = sum + bias by pixel type and stores two results.
  template <class T>
  ZOR_SSE2_INLINE void Finish(T* out, Vec v) {
    if constexpr (std::is_same_v<T, double>) {
      const Vec number = _mm_cmpord_pd(v, v);
      const Vec nan = _mm_set1_pd(std::numeric_limits<double>::quiet_NaN());
      Store(out, _mm_or_pd(_mm_and_pd(number, v), _mm_andnot_pd(number, nan)));
    } else if constexpr (std::is_same_v<T, float>) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                       _mm_castps_si128(SingleOrNaN(_mm_cvtpd_ps(v))));
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      // Not-a-number to 0, then clamped to the 32-bit range and truncated.
      v = _mm_and_pd(v, _mm_cmpord_pd(v, v));
      v = _mm_min_pd(v, _mm_set1_pd(2147483647.0));
      v = _mm_max_pd(v, _mm_set1_pd(-2147483648.0));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_cvttpd_epi32(v));
    } else {
      StoreNarrowed<T, kLanes>(
          out, TruncateClamped(_mm_cvtpd_ps(v), Clamp<T>::kLow,
                               Clamp<T>::kHigh));
    }
  }
};

// Sse2Double with the rounding to single by splitting (see
// SumsStayNormal), where the sums stay in single precision's normal range.
// Sum v finds x * 2^29 by multiplying when v is odd and by adding when v
// is even, which shares the work between the multipliers and the adders.
struct Sse2Split : Sse2Double {
  static constexpr bool kStartsFromTerm = true;
  static constexpr bool kSumsStayNormal = true;
  ZOR_SSE2_INLINE Vec RoundToSingle(Vec a, int v) {
    const Vec c = _mm_mul_pd(a, _mm_set1_pd(536870911.0));  // 2^29 - 1
    const Vec scaled = v % 2 != 0 ? _mm_mul_pd(a, _mm_set1_pd(536870912.0))
                                  : _mm_add_pd(c, a);
    return _mm_sub_pd(scaled, c);
  }
};

// Four windows per 128-bit vector of singles, for pixel types 1 to 4 with
// kernels whose products are exact in single precision.
struct Sse2Single {
  using Elem = float;
  using Vec = __m128;
  static constexpr int kLanes = 4;
  static constexpr int kVectors = kSse2Vectors;
  // Integer results only, which store a sum of -0 as 0.
  static constexpr bool kStartsFromTerm = true;

  ZOR_SSE2_INLINE Vec Zero() { return _mm_setzero_ps(); }
  ZOR_SSE2_INLINE Vec Broadcast(float w) { return _mm_set1_ps(w); }
  ZOR_SSE2_INLINE Vec Add(Vec a, Vec b) { return _mm_add_ps(a, b); }
  ZOR_SSE2_INLINE Vec Multiply(Vec a, Vec b) { return _mm_mul_ps(a, b); }
  ZOR_SSE2_INLINE Vec RoundToSingle(Vec a, int) { return a; }
  ZOR_SSE2_INLINE void Store(float* out, Vec a) { _mm_storeu_ps(out, a); }
  ZOR_SSE2_INLINE Vec Load(const float* p) { return _mm_loadu_ps(p); }
  template <class T>
  ZOR_SSE2_INLINE Vec Load(const T* p) {
    return _mm_cvtepi32_ps(Widen4(p));
  }

  // v = sum + bias is already the single-precision value of types 1 to 4.
  template <class T>
  ZOR_SSE2_INLINE void Finish(T* out, Vec v) {
    StoreNarrowed<T, kLanes>(
        out, TruncateClamped(v, Clamp<T>::kLow, Clamp<T>::kHigh));
  }
};

#define ZOR_DOUBLE_LANES Sse2Double
#define ZOR_SPLIT_LANES Sse2Split
#define ZOR_SINGLE_LANES Sse2Single
#define ZOR_LANES_TARGET ZOR_REALIGN_STACK
#define ZOR_LANES_NAMESPACE sse2
#include "raster/convolve_rows.inc"
#undef ZOR_DOUBLE_LANES
#undef ZOR_SPLIT_LANES
#undef ZOR_SINGLE_LANES
#undef ZOR_LANES_TARGET
#undef ZOR_LANES_NAMESPACE

#endif  // ZOR_HAVE_SSE2

#if ZOR_HAVE_AVX2

#if defined(__x86_64__)
constexpr int kAvx2Vectors = 8;
#else
constexpr int kAvx2Vectors = 4;  // eight vector registers only
#endif

// The finishing of types 1 to 4 on eight single-precision lanes: not-a-
// number to 0, clamped, truncated and stored as eight pixels of type T.
template <class T>
ZOR_AVX2_INLINE void StoreClamped8(T* out, __m256 v) {
  v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
  v = _mm256_max_ps(v, _mm256_set1_ps(Clamp<T>::kLow));
  v = _mm256_min_ps(v, _mm256_set1_ps(Clamp<T>::kHigh));
  const __m256i i = _mm256_cvttps_epi32(v);
  const __m128i low = _mm256_castsi256_si128(i);
  const __m128i high = _mm256_extracti128_si256(i, 1);
  if constexpr (sizeof(T) == 1) {
    const __m128i words = _mm_packs_epi32(low, high);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                     std::is_signed_v<T> ? _mm_packs_epi16(words, words)
                                         : _mm_packus_epi16(words, words));
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     std::is_signed_v<T> ? _mm_packs_epi32(low, high)
                                         : _mm_packus_epi32(low, high));
  }
}

// Four windows per 256-bit vector of doubles. Each Load reads exactly four
// pixels and converts them exactly.
struct Avx2Double {
  using Elem = double;
  using Vec = __m256d;
  static constexpr int kLanes = 4;
  static constexpr int kVectors = kAvx2Vectors;
  static constexpr bool kStartsFromTerm = false;  // as Sse2Double
  static constexpr bool kSumsStayNormal = false;

  ZOR_AVX2_INLINE Vec Zero() { return _mm256_setzero_pd(); }
  ZOR_AVX2_INLINE Vec Broadcast(float w) {
    return _mm256_set1_pd(static_cast<double>(w));
  }
  ZOR_AVX2_INLINE Vec Broadcast(const double& w) {
    return _mm256_broadcast_sd(&w);
  }
  ZOR_AVX2_INLINE Vec Add(Vec a, Vec b) { return _mm256_add_pd(a, b); }
  ZOR_AVX2_INLINE Vec Multiply(Vec a, Vec b) { return _mm256_mul_pd(a, b); }
  ZOR_AVX2_INLINE Vec RoundToSingle(Vec a, int) {
    return _mm256_cvtps_pd(_mm256_cvtpd_ps(a));
  }
  ZOR_AVX2_INLINE void Store(double* out, Vec a) { _mm256_storeu_pd(out, a); }

  // As Sse2Double::Gauge.
  ZOR_AVX2_INLINE void Gauge(Vec a, Vec* largest, Vec* below) {
    const Vec magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), a);
    *largest = _mm256_max_pd(magnitude, *largest);
    const Vec less = _mm256_castsi256_pd(_mm256_add_epi64(
        _mm256_castpd_si256(magnitude), _mm256_set1_epi32(-1)));
    *below = _mm256_min_pd(less, *below);
  }

  // Whether each of `count` single-precision pixels is 0 or of a magnitude
  // in the range (a NaN is not), from their bits (see PixelRange): the
  // largest magnitude's bits and the smallest of the bits less one (a
  // zero's wrap around to the largest) are gathered lane by lane in two
  // sets and compared once. Half the vectors of RowInRange on the same
  // pixels converted.
  ZOR_AVX2_INLINE bool SingleRowInRange(const float* pixels,
                                        std::ptrdiff_t count,
                                        const PixelRange& range) {
    const __m256i magnitude_bits = _mm256_set1_epi32(0x7FFFFFFF);
    const __m256i minus_one = _mm256_set1_epi32(-1);
    __m256i largest[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    __m256i below[2] = {minus_one, minus_one};
    std::ptrdiff_t c = 0;
    for (; c + 16 <= count; c += 16) {
      for (int k = 0; k < 2; ++k) {
        const __m256i magnitude = _mm256_and_si256(
            _mm256_loadu_si256(
                reinterpret_cast<const __m256i*>(pixels + c + 8 * k)),
            magnitude_bits);
        largest[k] = _mm256_max_epu32(magnitude, largest[k]);
        below[k] = _mm256_min_epu32(_mm256_add_epi32(magnitude, minus_one),
                                    below[k]);
      }
    }
    std::uint32_t high[16], low[16];
    for (int k = 0; k < 2; ++k) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(high + 8 * k),
                          largest[k]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + 8 * k), below[k]);
    }
    bool all = true;
    for (int l = 0; l < 16; ++l) {
      all = all && high[l] <= range.high_bits && low[l] >= range.low_bits - 1;
    }
    for (; c < count; ++c) all = all && range.HoldsBits(BitsOf(pixels[c]));
    return all;
  }

  ZOR_AVX2_INLINE Vec Load(const std::uint8_t* p) {
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(Load32(p)));
  }
  ZOR_AVX2_INLINE Vec Load(const std::int8_t* p) {
    return _mm256_cvtepi32_pd(_mm_cvtepi8_epi32(Load32(p)));
  }
  ZOR_AVX2_INLINE Vec Load(const std::uint16_t* p) {
    return _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(Load64(p)));
  }
  ZOR_AVX2_INLINE Vec Load(const std::int16_t* p) {
    return _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(Load64(p)));
  }
  ZOR_AVX2_INLINE Vec Load(const std::int32_t* p) {
    return _mm256_cvtepi32_pd(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  ZOR_AVX2_INLINE Vec Load(const float* p) {
    return _mm256_cvtps_pd(_mm_loadu_ps(p));
  }
  ZOR_AVX2_INLINE Vec Load(const double* p) { return _mm256_loadu_pd(p); }

  // Finishes v = sum + bias for types 5 and 7 and stores four results; the
  // types finished in single precision go through FinishPair.
  template <class T>
  ZOR_AVX2_INLINE void Finish(T* out, Vec v) {
    if constexpr (std::is_same_v<T, double>) {
      const Vec nan = _mm256_set1_pd(std::numeric_limits<double>::quiet_NaN());
      Store(out, _mm256_blendv_pd(nan, v, _mm256_cmp_pd(v, v, _CMP_ORD_Q)));
    } else {
      static_assert(std::is_same_v<T, std::int32_t>);
      v = _mm256_and_pd(v, _mm256_cmp_pd(v, v, _CMP_ORD_Q));
      v = _mm256_min_pd(v, _mm256_set1_pd(2147483647.0));
      v = _mm256_max_pd(v, _mm256_set1_pd(-2147483648.0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_cvttpd_epi32(v));
    }
  }

  // Finishes the eight results of two vectors whose type is finished in
  // single precision (types 1 to 4 and 6) on one vector of singles.
  template <class T,
            class = std::enable_if_t<!std::is_same_v<T, double> &&
                                     !std::is_same_v<T, std::int32_t>>>
  ZOR_AVX2_INLINE void FinishPair(T* out, Vec first, Vec second) {
    const __m256 v =
        _mm256_set_m128(_mm256_cvtpd_ps(second), _mm256_cvtpd_ps(first));
    if constexpr (std::is_same_v<T, float>) {
      const __m256 nan =
          _mm256_set1_ps(std::numeric_limits<float>::quiet_NaN());
      const __m256 number = _mm256_cmp_ps(v, v, _CMP_ORD_Q);
      _mm256_storeu_ps(out, _mm256_blendv_ps(nan, v, number));
    } else {
      StoreClamped8(out, v);
    }
  }
};

// Avx2Double with the rounding to single by splitting (see
// SumsStayNormal), where the sums stay in single precision's normal range;
// x * 2^29 by multiplying or adding as in Sse2Split.
struct Avx2Split : Avx2Double {
  static constexpr bool kStartsFromTerm = true;
  static constexpr bool kSumsStayNormal = true;
#if defined(__x86_64__)
  static constexpr int kVectors = 12;  // a longer chain per term
#endif
  ZOR_AVX2_INLINE Vec RoundToSingle(Vec a, int v) {
    const Vec c = _mm256_mul_pd(a, _mm256_set1_pd(536870911.0));  // 2^29 - 1
    const Vec scaled = v % 2 != 0
                           ? _mm256_mul_pd(a, _mm256_set1_pd(536870912.0))
                           : _mm256_add_pd(c, a);
    return _mm256_sub_pd(scaled, c);
  }
};

// Eight windows per 256-bit vector of singles, for pixel types 1 to 4 with
// kernels whose products are exact in single precision.
struct Avx2Single {
  using Elem = float;
  using Vec = __m256;
  static constexpr int kLanes = 8;
  static constexpr int kVectors = kAvx2Vectors;
  static constexpr bool kStartsFromTerm = true;  // as Sse2Single

  ZOR_AVX2_INLINE Vec Zero() { return _mm256_setzero_ps(); }
  ZOR_AVX2_INLINE Vec Broadcast(float w) { return _mm256_set1_ps(w); }
  ZOR_AVX2_INLINE Vec Add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
  ZOR_AVX2_INLINE Vec Multiply(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
  ZOR_AVX2_INLINE Vec RoundToSingle(Vec a, int) { return a; }
  ZOR_AVX2_INLINE void Store(float* out, Vec a) { _mm256_storeu_ps(out, a); }
  ZOR_AVX2_INLINE Vec Load(const float* p) { return _mm256_loadu_ps(p); }
  ZOR_AVX2_INLINE Vec Load(const std::uint8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(Load64(p)));
  }
  ZOR_AVX2_INLINE Vec Load(const std::int8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(Load64(p)));
  }
  ZOR_AVX2_INLINE Vec Load(const std::uint16_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  }
  ZOR_AVX2_INLINE Vec Load(const std::int16_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  }

  // v = sum + bias is already the single-precision value of types 1 to 4.
  template <class T>
  ZOR_AVX2_INLINE void Finish(T* out, Vec v) {
    StoreClamped8(out, v);
  }
};

#define ZOR_DOUBLE_LANES Avx2Double
#define ZOR_SPLIT_LANES Avx2Split
#define ZOR_SINGLE_LANES Avx2Single
#define ZOR_LANES_TARGET ZOR_TARGET_AVX2
#define ZOR_LANES_NAMESPACE avx2
#include "raster/convolve_rows.inc"
#undef ZOR_DOUBLE_LANES
#undef ZOR_SPLIT_LANES
#undef ZOR_SINGLE_LANES
#undef ZOR_LANES_TARGET
#undef ZOR_LANES_NAMESPACE

#endif  // ZOR_HAVE_AVX2

#if ZOR_HAVE_NEON


// The finishing of types 1 to 4 on single-precision lanes: not-a-number
// to 0 (the maximum and minimum below would pass it on), clamped to
// [low, high], truncated to 32-bit integers.
ZOR_NEON_INLINE int32x4_t TruncateClamped(float32x4_t f, float low,
                                          float high) {
  f = vbslq_f32(vceqq_f32(f, f), f, vdupq_n_f32(0.0f));
  f = vmaxq_f32(f, vdupq_n_f32(low));
  f = vminq_f32(f, vdupq_n_f32(high));
  return vcvtq_s32_f32(f);
}

// Stores the low kCount 32-bit lanes of `v`, already within the range of
// T, as kCount pixels of type T (types 1 to 4).
template <class T, int kCount>
ZOR_NEON_INLINE void StoreNarrowed(T* out, int32x4_t v) {
  T lanes[8];
  if constexpr (sizeof(T) == 1) {
    const int16x4_t words = vqmovn_s32(v);
    const int16x8_t both = vcombine_s16(words, words);
    if constexpr (std::is_signed_v<T>) {
      vst1_s8(lanes, vqmovn_s16(both));
    } else {
      vst1_u8(lanes, vqmovun_s16(both));
    }
  } else if constexpr (std::is_signed_v<T>) {
    vst1_s16(lanes, vqmovn_s32(v));
  } else {
    vst1_u16(lanes, vqmovun_s32(v));
  }
  std::memcpy(out, lanes, kCount * sizeof(T));
}

// kCount 8- or 16-bit pixels widened to 32-bit integers (exactly), the
// remaining lanes zero. Reads exactly kCount pixels.
template <int kCount, class T>
ZOR_NEON_INLINE int32x4_t Widen(const T* p) {
  T lanes[8 / sizeof(T)] = {};
  std::memcpy(lanes, p, kCount * sizeof(T));
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return vreinterpretq_s32_u32(
        vmovl_u16(vget_low_u16(vmovl_u8(vld1_u8(lanes)))));
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    return vmovl_s16(vget_low_s16(vmovl_s8(vld1_s8(lanes))));
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return vreinterpretq_s32_u32(vmovl_u16(vld1_u16(lanes)));
  } else {
    static_assert(std::is_same_v<T, std::int16_t>);
    return vmovl_s16(vld1_s16(lanes));
  }
}

// Eight sums per block as on x86-64; of the 32 vector registers, the rest
// hold the pixels and the weight.
constexpr int kNeonVectors = 8;

// Two windows per 128-bit vector of doubles. Each Load reads exactly two
// pixels and converts them exactly.
struct NeonDouble {
  using Elem = double;
  using Vec = float64x2_t;
  static constexpr int kLanes = 2;
  static constexpr int kVectors = kNeonVectors;
  static constexpr bool kStartsFromTerm = false;  // as Sse2Double
  static constexpr bool kSumsStayNormal = false;

  ZOR_NEON_INLINE Vec Zero() { return vdupq_n_f64(0.0); }
  ZOR_NEON_INLINE Vec Broadcast(float w) {
    return vdupq_n_f64(static_cast<double>(w));
  }
  ZOR_NEON_INLINE Vec Broadcast(const double& w) { return vld1q_dup_f64(&w); }
  // Separate instructions, each rounded: never a fused multiply-add.
  ZOR_NEON_INLINE Vec Add(Vec a, Vec b) { return vaddq_f64(a, b); }
  ZOR_NEON_INLINE Vec Multiply(Vec a, Vec b) { return vmulq_f64(a, b); }
  ZOR_NEON_INLINE Vec RoundToSingle(Vec a, int) {
    return vcvt_f64_f32(vcvt_f32_f64(a));
  }
  ZOR_NEON_INLINE void Store(double* out, Vec a) { vst1q_f64(out, a); }

  // As Sse2Double::Gauge, on the magnitudes' bits as unsigned integers
  // (whose order is theirs): a zero's bits less one are the largest, and a
  // NaN counts above infinity.
  ZOR_NEON_INLINE void Gauge(Vec a, Vec* largest, Vec* below) {
    const uint64x2_t magnitude = vreinterpretq_u64_f64(vabsq_f64(a));
    const uint64x2_t high = vreinterpretq_u64_f64(*largest);
    *largest = vreinterpretq_f64_u64(
        vbslq_u64(vcgtq_u64(magnitude, high), magnitude, high));
    const uint64x2_t less = vsubq_u64(magnitude, vdupq_n_u64(1));
    const uint64x2_t low = vreinterpretq_u64_f64(*below);
    *below = vreinterpretq_f64_u64(vbslq_u64(vcltq_u64(less, low), less, low));
  }

  template <class T>
  ZOR_NEON_INLINE Vec Load(const T* p) {
    return vcvtq_f64_s64(vmovl_s32(vget_low_s32(Widen<kLanes>(p))));
  }
  ZOR_NEON_INLINE Vec Load(const std::int32_t* p) {
    return vcvtq_f64_s64(vmovl_s32(vld1_s32(p)));
  }
  ZOR_NEON_INLINE Vec Load(const float* p) { return vcvt_f64_f32(vld1_f32(p)); }
  ZOR_NEON_INLINE Vec Load(const double* p) { return vld1q_f64(p); }

  // Finishes v = sum + bias by pixel type and stores two results.
  template <class T>
  ZOR_NEON_INLINE void Finish(T* out, Vec v) {
    if constexpr (std::is_same_v<T, double>) {
      const Vec nan = vdupq_n_f64(std::numeric_limits<double>::quiet_NaN());
      Store(out, vbslq_f64(vceqq_f64(v, v), v, nan));
    } else if constexpr (std::is_same_v<T, float>) {
      const float32x2_t f = vcvt_f32_f64(v);
      const float32x2_t nan =
          vdup_n_f32(std::numeric_limits<float>::quiet_NaN());
      vst1_f32(out, vbsl_f32(vceq_f32(f, f), f, nan));
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      // Not-a-number to 0, then clamped to the 32-bit range and truncated.
      v = vbslq_f64(vceqq_f64(v, v), v, vdupq_n_f64(0.0));
      v = vminq_f64(v, vdupq_n_f64(2147483647.0));
      v = vmaxq_f64(v, vdupq_n_f64(-2147483648.0));
      vst1_s32(out, vmovn_s64(vcvtq_s64_f64(v)));
    } else {
      const float32x2_t f = vcvt_f32_f64(v);
      StoreNarrowed<T, kLanes>(
          out,
          TruncateClamped(vcombine_f32(f, f), Clamp<T>::kLow, Clamp<T>::kHigh));
    }
  }
};

// NeonDouble with the rounding to single by splitting (see
// SumsStayNormal), where the sums stay in single precision's normal range.
struct NeonSplit : NeonDouble {
  static constexpr bool kStartsFromTerm = true;
  static constexpr bool kSumsStayNormal = true;
  // x * 2^29 by adding (see Sse2Split): the vector units here both add
  // and multiply.
  ZOR_NEON_INLINE Vec RoundToSingle(Vec a, int) {
    const Vec c = vmulq_f64(a, vdupq_n_f64(536870911.0));  // 2^29 - 1
    return vsubq_f64(vaddq_f64(c, a), c);
  }
};

// Four windows per 128-bit vector of singles, for pixel types 1 to 4 with
// kernels whose products are exact in single precision.
struct NeonSingle {
  using Elem = float;
  using Vec = float32x4_t;
  static constexpr int kLanes = 4;
  static constexpr int kVectors = kNeonVectors;
  static constexpr bool kStartsFromTerm = true;  // as Sse2Single

  ZOR_NEON_INLINE Vec Zero() { return vdupq_n_f32(0.0f); }
  ZOR_NEON_INLINE Vec Broadcast(float w) { return vdupq_n_f32(w); }
  ZOR_NEON_INLINE Vec Add(Vec a, Vec b) { return vaddq_f32(a, b); }
  ZOR_NEON_INLINE Vec Multiply(Vec a, Vec b) { return vmulq_f32(a, b); }
  ZOR_NEON_INLINE Vec RoundToSingle(Vec a, int) { return a; }
  ZOR_NEON_INLINE void Store(float* out, Vec a) { vst1q_f32(out, a); }
  ZOR_NEON_INLINE Vec Load(const float* p) { return vld1q_f32(p); }
  template <class T>
  ZOR_NEON_INLINE Vec Load(const T* p) {
    return vcvtq_f32_s32(Widen<kLanes>(p));
  }

  // v = sum + bias is already the single-precision value of types 1 to 4.
  template <class T>
  ZOR_NEON_INLINE void Finish(T* out, Vec v) {
    StoreNarrowed<T, kLanes>(
        out, TruncateClamped(v, Clamp<T>::kLow, Clamp<T>::kHigh));
  }
};

#define ZOR_DOUBLE_LANES NeonDouble
#define ZOR_SPLIT_LANES NeonSplit
#define ZOR_SINGLE_LANES NeonSingle
#define ZOR_LANES_TARGET
#define ZOR_LANES_NAMESPACE neon
#include "raster/convolve_rows.inc"
#undef ZOR_DOUBLE_LANES
#undef ZOR_SPLIT_LANES
#undef ZOR_SINGLE_LANES
#undef ZOR_LANES_TARGET
#undef ZOR_LANES_NAMESPACE

#endif  // ZOR_HAVE_NEON

// Whether the two rasters share any byte (in particular, in place).
bool Overlap(const void* source, const void* target,
             std::size_t bytes) noexcept {
  const auto s = reinterpret_cast<std::uintptr_t>(source);
  const auto t = reinterpret_cast<std::uintptr_t>(target);
  return s == t || (s < t + bytes && t < s + bytes);
}

template <class T>
void Run(const void* source, void* target, const Geometry& g) noexcept {
  const T* const from = static_cast<const T*>(source);
  T* const to = static_cast<T*>(target);
  // Decided once per call from the kernel.
  const std::size_t count = static_cast<std::size_t>(g.kernel_width) *
                            static_cast<std::size_t>(g.kernel_height);
  Summation summation;
  if constexpr (std::is_integral_v<T>) {
    if constexpr (sizeof(T) <= 2) {
      summation.single = ProductsExactInSingle<T>(g.kernel, count);
    }
    summation.split = SumsStayNormal<T>(g.kernel, count);
  } else {
    summation.split = SplitRange(g.kernel, count, &summation.range);
  }
  const cpu::Isa isa = cpu::Chosen();
  if (Overlap(source, target, g.raster_bytes)) {
    // Each window must read what the windows before it wrote: one window
    // after the other.
    if (summation.single && isa != cpu::Isa::kPlain) {
      if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
        ConvolveSequential<true>(from, to, g);
        return;
      }
    }
    ConvolveSequential(from, to, g);
    return;
  }
  // A kernel without rows or columns leaves every window the bias alone.
  const bool empty = g.kernel_width == 0 || g.kernel_height == 0;
  switch (empty ? cpu::Isa::kPlain : isa) {
#if ZOR_HAVE_AVX2
    case cpu::Isa::kAvx2:
      if (avx2::Convolve(from, to, g, summation)) return;
      break;
#endif
#if ZOR_HAVE_SSE2
    case cpu::Isa::kBaseline:
      if (sse2::Convolve(from, to, g, summation)) return;
      break;
#elif ZOR_HAVE_NEON
    case cpu::Isa::kBaseline:
      if (neon::Convolve(from, to, g, summation)) return;
      break;
#endif
    default:
      break;
  }
  // The plain loop, also for rasters narrower than one vector block.
  ConvolveSequential(from, to, g);
}

}  // namespace
}  // namespace zor::raster

extern "C" int convolve(const void* source, void* target, int width,
                        int height, int kernel_width, int kernel_height,
                        const float* kernel, float bias, int pixel_type) {
  const zor::frame::ModuleStateScope scope;
  using zor::raster::Geometry;
  using zor::raster::Run;

  // A negative kernel size would place the written block outside the
  // target. A size of 0 is allowed: each window is then the bias alone.
  if (kernel_width < 0 || kernel_height < 0) return zor::kStatusRejected;

  // Counts in 64 bits: the differences of two ints may not fit in one.
  const std::int64_t rows = std::int64_t{height} - kernel_height;
  const std::int64_t columns = std::int64_t{width} - kernel_width;
  Geometry g{};
  g.width = width;
  g.rows = static_cast<std::ptrdiff_t>(rows);
  g.columns = static_cast<std::ptrdiff_t>(columns);
  g.half_width = kernel_width / 2;
  g.half_height = kernel_height / 2;
  g.kernel_width = kernel_width;
  g.kernel_height = kernel_height;
  g.kernel = kernel;
  g.bias = bias;
  const std::size_t pixels =
      width > 0 && height > 0
          ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height)
          : 0;

  // Each case sizes the rasters for the overlap test and runs the
  // drivers for its element type.
  const auto run = [&](auto element) {
    using T = decltype(element);
    g.raster_bytes = pixels * sizeof(T);
    if (rows > 0 && columns > 0) Run<T>(source, target, g);
    return zor::kStatusOk;
  };
  switch (pixel_type) {
    case 1: return run(std::uint8_t{});
    case 2: return run(std::int8_t{});
    case 3: return run(std::uint16_t{});
    case 4: return run(std::int16_t{});
    case 5: return run(std::int32_t{});
    case 6: return run(float{});
    case 7: return run(double{});
    default: return zor::kStatusRejected;
  }
}
