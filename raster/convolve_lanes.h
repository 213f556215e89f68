// The lanes of convolve's vector drivers, per instruction set, on the
// vocabulary of frame/lanes.h. Each set has three kinds (the driver in
// convolve_tiles.inc picks one per call and row):
//   *Double  windows side by side in double lanes, each step rounded to
//            single by conversion, as the plain loop rounds it;
//   *Split   the same, rounded by splitting (three double operations that
//            give the same single, convolve_numerics.md part 2), where the
//            sums stay in single precision's normal range;
//   *Single  single-precision lanes, for 8- and 16-bit pixels with kernels
//            whose products are exact in single (part 1).
// Beside the vocabulary, each kind has: Elem (its element type), kVectors
// (the accumulators of a block), kStartsFromTerm and kSumsStayNormal (see
// convolve_tiles.inc), Broadcast (a weight), Load (kLanes pixels of any
// type, converted exactly), RoundToSingle(x, v) (of accumulator v), Finish
// (v = sum + bias finished by pixel type and stored) and, for some,
// FinishPair, Gauge and SingleRowInRange.
#ifndef ZOR_MATH_RASTER_CONVOLVE_LANES_H
#define ZOR_MATH_RASTER_CONVOLVE_LANES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "frame/lanes.h"
#include "raster/convolve.h"
#include "raster/convolve_plan.h"

namespace zor::raster {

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
    packed =
        std::is_signed_v<T> ? _mm_packs_epi16(v, v) : _mm_packus_epi16(v, v);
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
struct Sse2Double : lanes::Sse2F64 {
  using Elem = double;
  static constexpr int kVectors = kSse2Vectors;
  // The conversion keeps -0 (see Step in convolve_tiles.inc).
  static constexpr bool kStartsFromTerm = false;
  // Sums of floating pixels may be subnormal or round to a zero.
  static constexpr bool kSumsStayNormal = false;

  ZOR_SSE2_INLINE Vec Broadcast(float w) {
    return _mm_set1_pd(static_cast<double>(w));
  }
  ZOR_SSE2_INLINE Vec Broadcast(const double& w) { return _mm_load1_pd(&w); }
  ZOR_SSE2_INLINE Vec RoundToSingle(Vec a, int) {
    return _mm_cvtps_pd(_mm_cvtpd_ps(a));
  }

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
          out,
          TruncateClamped(_mm_cvtpd_ps(v), Clamp<T>::kLow, Clamp<T>::kHigh));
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
    const Vec scaled =
        v % 2 != 0 ? _mm_mul_pd(a, _mm_set1_pd(536870912.0)) : _mm_add_pd(c, a);
    return _mm_sub_pd(scaled, c);
  }
};

// Four windows per 128-bit vector of singles, for pixel types 1 to 4 with
// kernels whose products are exact in single precision.
struct Sse2Single : lanes::Sse2F32 {
  using Elem = float;
  static constexpr int kVectors = kSse2Vectors;
  // Integer results only, which store a sum of -0 as 0.
  static constexpr bool kStartsFromTerm = true;

  ZOR_SSE2_INLINE Vec Broadcast(float w) { return _mm_set1_ps(w); }
  ZOR_SSE2_INLINE Vec RoundToSingle(Vec a, int) { return a; }
  using lanes::Sse2F32::Load;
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
struct Avx2Double : lanes::Avx2F64 {
  using Elem = double;
  static constexpr int kVectors = kAvx2Vectors;
  static constexpr bool kStartsFromTerm = false;  // as Sse2Double
  static constexpr bool kSumsStayNormal = false;

  ZOR_AVX2_INLINE Vec Broadcast(float w) {
    return _mm256_set1_pd(static_cast<double>(w));
  }
  ZOR_AVX2_INLINE Vec Broadcast(const double& w) {
    return _mm256_broadcast_sd(&w);
  }
  ZOR_AVX2_INLINE Vec RoundToSingle(Vec a, int) {
    return _mm256_cvtps_pd(_mm256_cvtpd_ps(a));
  }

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
        below[k] =
            _mm256_min_epu32(_mm256_add_epi32(magnitude, minus_one), below[k]);
      }
    }
    std::uint32_t high[16], low[16];
    for (int k = 0; k < 2; ++k) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(high + 8 * k), largest[k]);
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
  template <class T, class = std::enable_if_t<!std::is_same_v<T, double> &&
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
struct Avx2Single : lanes::Avx2F32 {
  using Elem = float;
  static constexpr int kVectors = kAvx2Vectors;
  static constexpr bool kStartsFromTerm = true;  // as Sse2Single

  ZOR_AVX2_INLINE Vec Broadcast(float w) { return _mm256_set1_ps(w); }
  ZOR_AVX2_INLINE Vec RoundToSingle(Vec a, int) { return a; }
  using lanes::Avx2F32::Load;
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

#endif  // ZOR_HAVE_AVX2

#if ZOR_HAVE_AVX512

// The finishing of types 1 to 4 on sixteen single-precision lanes: not-a-
// number to 0, clamped, truncated and stored as sixteen pixels of type T
// (the narrowing keeps the low bits, which hold the clamped value).
template <class T>
ZOR_AVX512_INLINE void StoreClamped16(T* out, __m512 v) {
  v = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, v, _CMP_ORD_Q), v);
  v = _mm512_max_ps(v, _mm512_set1_ps(Clamp<T>::kLow));
  v = _mm512_min_ps(v, _mm512_set1_ps(Clamp<T>::kHigh));
  const __m512i i = _mm512_cvttps_epi32(v);
  if constexpr (sizeof(T) == 1) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm512_cvtepi32_epi8(i));
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm512_cvtepi32_epi16(i));
  }
}

// Eight windows per 512-bit vector of doubles. Each Load reads exactly
// eight pixels and converts them exactly.
struct Avx512Double : lanes::Avx512F64 {
  using Elem = double;
  static constexpr int kVectors = 8;
  static constexpr bool kStartsFromTerm = false;  // as Sse2Double
  static constexpr bool kSumsStayNormal = false;

  ZOR_AVX512_INLINE Vec Broadcast(float w) {
    return _mm512_set1_pd(static_cast<double>(w));
  }
  ZOR_AVX512_INLINE Vec Broadcast(const double& w) { return _mm512_set1_pd(w); }
  ZOR_AVX512_INLINE Vec RoundToSingle(Vec a, int) {
    return _mm512_cvtps_pd(_mm512_cvtpd_ps(a));
  }

  // As Sse2Double::Gauge: the maximum and minimum return their second
  // operand where the first is a NaN.
  ZOR_AVX512_INLINE void Gauge(Vec a, Vec* largest, Vec* below) {
    const Vec magnitude = _mm512_andnot_pd(_mm512_set1_pd(-0.0), a);
    *largest = _mm512_max_pd(magnitude, *largest);
    const Vec less = _mm512_castsi512_pd(_mm512_add_epi64(
        _mm512_castpd_si512(magnitude), _mm512_set1_epi64(-1)));
    *below = _mm512_min_pd(less, *below);
  }

  // As Avx2Double::SingleRowInRange, sixteen magnitudes a vector.
  ZOR_AVX512_INLINE bool SingleRowInRange(const float* pixels,
                                          std::ptrdiff_t count,
                                          const PixelRange& range) {
    const __m512i magnitude_bits = _mm512_set1_epi32(0x7FFFFFFF);
    const __m512i minus_one = _mm512_set1_epi32(-1);
    __m512i largest[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
    __m512i below[2] = {minus_one, minus_one};
    std::ptrdiff_t c = 0;
    for (; c + 32 <= count; c += 32) {
      for (int k = 0; k < 2; ++k) {
        const __m512i magnitude = _mm512_and_si512(
            _mm512_loadu_si512(pixels + c + 16 * k), magnitude_bits);
        largest[k] = _mm512_max_epu32(magnitude, largest[k]);
        below[k] =
            _mm512_min_epu32(_mm512_add_epi32(magnitude, minus_one), below[k]);
      }
    }
    const std::uint32_t high =
        _mm512_reduce_max_epu32(_mm512_max_epu32(largest[0], largest[1]));
    const std::uint32_t low =
        _mm512_reduce_min_epu32(_mm512_min_epu32(below[0], below[1]));
    bool all = high <= range.high_bits && low >= range.low_bits - 1;
    for (; c < count; ++c) all = all && range.HoldsBits(BitsOf(pixels[c]));
    return all;
  }

  ZOR_AVX512_INLINE Vec Load(const std::uint8_t* p) {
    return _mm512_cvtepi32_pd(_mm256_cvtepu8_epi32(Load64(p)));
  }
  ZOR_AVX512_INLINE Vec Load(const std::int8_t* p) {
    return _mm512_cvtepi32_pd(_mm256_cvtepi8_epi32(Load64(p)));
  }
  ZOR_AVX512_INLINE Vec Load(const std::uint16_t* p) {
    return _mm512_cvtepi32_pd(_mm256_cvtepu16_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  }
  ZOR_AVX512_INLINE Vec Load(const std::int16_t* p) {
    return _mm512_cvtepi32_pd(_mm256_cvtepi16_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  }
  ZOR_AVX512_INLINE Vec Load(const std::int32_t* p) {
    return _mm512_cvtepi32_pd(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  ZOR_AVX512_INLINE Vec Load(const float* p) {
    return _mm512_cvtps_pd(_mm256_loadu_ps(p));
  }
  ZOR_AVX512_INLINE Vec Load(const double* p) { return _mm512_loadu_pd(p); }

  // Finishes v = sum + bias for types 5 and 7 and stores eight results; the
  // types finished in single precision go through FinishPair.
  template <class T>
  ZOR_AVX512_INLINE void Finish(T* out, Vec v) {
    const __mmask8 number = _mm512_cmp_pd_mask(v, v, _CMP_ORD_Q);
    if constexpr (std::is_same_v<T, double>) {
      Store(out, _mm512_mask_blend_pd(number, Set(lanes::kQuietNaN), v));
    } else {
      static_assert(std::is_same_v<T, std::int32_t>);
      v = _mm512_maskz_mov_pd(number, v);
      v = _mm512_min_pd(v, _mm512_set1_pd(2147483647.0));
      v = _mm512_max_pd(v, _mm512_set1_pd(-2147483648.0));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                          _mm512_cvttpd_epi32(v));
    }
  }

  // Finishes the sixteen results of two vectors whose type is finished in
  // single precision (types 1 to 4 and 6) on one vector of singles.
  template <class T, class = std::enable_if_t<!std::is_same_v<T, double> &&
                                              !std::is_same_v<T, std::int32_t>>>
  ZOR_AVX512_INLINE void FinishPair(T* out, Vec first, Vec second) {
    const __m512 v =
        _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(first)),
                           _mm512_cvtpd_ps(second), 1);
    if constexpr (std::is_same_v<T, float>) {
      _mm512_storeu_ps(
          out, _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, v, _CMP_ORD_Q),
                                    _mm512_set1_ps(lanes::kQuietNaNf), v));
    } else {
      StoreClamped16(out, v);
    }
  }
};

// Avx512Double with the rounding to single by splitting (see
// SumsStayNormal); x * 2^29 by multiplying or adding as in Sse2Split.
struct Avx512Split : Avx512Double {
  static constexpr bool kStartsFromTerm = true;
  static constexpr bool kSumsStayNormal = true;
  static constexpr int kVectors = 12;  // a longer chain per term
  ZOR_AVX512_INLINE Vec RoundToSingle(Vec a, int v) {
    const Vec c = _mm512_mul_pd(a, _mm512_set1_pd(536870911.0));  // 2^29 - 1
    const Vec scaled = v % 2 != 0
                           ? _mm512_mul_pd(a, _mm512_set1_pd(536870912.0))
                           : _mm512_add_pd(c, a);
    return _mm512_sub_pd(scaled, c);
  }
};

// Sixteen windows per 512-bit vector of singles, for pixel types 1 to 4
// with kernels whose products are exact in single precision.
struct Avx512Single : lanes::Avx512F32 {
  using Elem = float;
  static constexpr int kVectors = 12;
  static constexpr bool kStartsFromTerm = true;  // as Sse2Single

  ZOR_AVX512_INLINE Vec Broadcast(float w) { return _mm512_set1_ps(w); }
  ZOR_AVX512_INLINE Vec RoundToSingle(Vec a, int) { return a; }
  using lanes::Avx512F32::Load;
  ZOR_AVX512_INLINE Vec Load(const std::uint8_t* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  }
  ZOR_AVX512_INLINE Vec Load(const std::int8_t* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  }
  ZOR_AVX512_INLINE Vec Load(const std::uint16_t* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))));
  }
  ZOR_AVX512_INLINE Vec Load(const std::int16_t* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))));
  }

  // v = sum + bias is already the single-precision value of types 1 to 4.
  template <class T>
  ZOR_AVX512_INLINE void Finish(T* out, Vec v) {
    StoreClamped16(out, v);
  }
};

#endif  // ZOR_HAVE_AVX512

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
struct NeonDouble : lanes::NeonF64 {
  using Elem = double;
  static constexpr int kVectors = kNeonVectors;
  static constexpr bool kStartsFromTerm = false;  // as Sse2Double
  static constexpr bool kSumsStayNormal = false;

  ZOR_NEON_INLINE Vec Broadcast(float w) {
    return vdupq_n_f64(static_cast<double>(w));
  }
  ZOR_NEON_INLINE Vec Broadcast(const double& w) { return vld1q_dup_f64(&w); }
  ZOR_NEON_INLINE Vec RoundToSingle(Vec a, int) {
    return vcvt_f64_f32(vcvt_f32_f64(a));
  }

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
struct NeonSingle : lanes::NeonF32 {
  using Elem = float;
  static constexpr int kVectors = kNeonVectors;
  static constexpr bool kStartsFromTerm = true;  // as Sse2Single

  ZOR_NEON_INLINE Vec Broadcast(float w) { return vdupq_n_f32(w); }
  ZOR_NEON_INLINE Vec RoundToSingle(Vec a, int) { return a; }
  using lanes::NeonF32::Load;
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

#endif  // ZOR_HAVE_NEON

// The kinds of each set, by its vocabulary of doubles.
template <class F64>
struct ConvolveLanes;
#if ZOR_HAVE_SSE2
template <>
struct ConvolveLanes<lanes::Sse2F64> {
  using Double = Sse2Double;
  using Split = Sse2Split;
  using Single = Sse2Single;
};
#endif
#if ZOR_HAVE_AVX2
template <>
struct ConvolveLanes<lanes::Avx2F64> {
  using Double = Avx2Double;
  using Split = Avx2Split;
  using Single = Avx2Single;
};
#endif
#if ZOR_HAVE_AVX512
template <>
struct ConvolveLanes<lanes::Avx512F64> {
  using Double = Avx512Double;
  using Split = Avx512Split;
  using Single = Avx512Single;
};
#endif
#if ZOR_HAVE_NEON
template <>
struct ConvolveLanes<lanes::NeonF64> {
  using Double = NeonDouble;
  using Split = NeonSplit;
  using Single = NeonSingle;
};
#endif

}  // namespace zor::raster

#endif  // ZOR_MATH_RASTER_CONVOLVE_LANES_H
