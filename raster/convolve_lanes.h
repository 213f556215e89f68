// What convolve's vector drivers need of each instruction set beyond the
// vocabulary of frame/lanes.h: ConvolveOps<F64>, one specialisation per
// set, named by the set's vocabulary of doubles. The lane kinds themselves
// (convolve_kinds.inc) and the tile driver (convolve_tiles.inc) are written
// once over these and the vocabulary.
//
// Each set gives:
//   F64, F32                 its vocabularies
//   kConvertingVectors, kSplittingVectors, kSingleVectors
//                            the accumulators of a block in each kind
//   kSplitAlternates         whether the rounding by splitting finds x * 2^29
//                            by multiplying for odd accumulators (sharing the
//                            work between the multipliers and the adders)
//                            rather than always by adding
//   DoublesOf(p), SinglesOf(p)
//                            the integer pixels at p (DoublesOf: F64::kLanes
//                            of 8 to 32 bits; SinglesOf: F32::kLanes of 8 or
//                            16 bits) converted exactly, reading no more
//   ThroughSingle(a)         a rounded to single and widened back
//   BitsLessOne(a)           each lane's bits as an integer, less one
//   StoreTruncated(out, a)   kLanes doubles, each within the 32-bit range,
//                            truncated and stored as 32-bit integers
//   Singles, NarrowPair(a, b) or Narrow(a)
//                            a vector of singles, and two (kFinishesPairs)
//                            or one vector of doubles rounded into one
//   StoreSingles<kCount>(out, s), StoreClamped<T, kCount>(out, s)
//                            the first kCount lanes of s stored as singles
//                            with every NaN the quiet NaN, or finished as
//                            pixel type T (1 to 4): NaN to 0, clamped,
//                            truncated and narrowed
// and, where it has them (kGaugesBits), the integer lanes that check rows
// of single-precision pixels on their bits: Bits, kBitLanes, SetBits(b),
// GaugeBits(p, largest, below), LargestBits(a, b) and SmallestBits(a, b).
#ifndef ZOR_MATH_RASTER_CONVOLVE_LANES_H
#define ZOR_MATH_RASTER_CONVOLVE_LANES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "frame/lanes.h"
#include "raster/convolve_plan.h"

namespace zor::raster {

template <class F64>
struct ConvolveOps;

// A double whose bits are those of every magnitude: a bitwise And with it
// clears the sign.
inline double MagnitudeMask() noexcept {
  const std::uint64_t bits = 0x7FFFFFFFFFFFFFFF;
  double mask;
  std::memcpy(&mask, &bits, sizeof mask);
  return mask;
}

#if ZOR_HAVE_SSE2

// The low kBytes (2, 4, 8 or 16) bytes at p, the rest of the vector zero.
template <int kBytes>
ZOR_SSE2_INLINE __m128i LoadLow(const void* p) {
  if constexpr (kBytes == 16) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
  } else if constexpr (kBytes == 8) {
    return _mm_loadl_epi64(static_cast<const __m128i*>(p));
  } else {
    std::conditional_t<kBytes == 4, std::int32_t, std::uint16_t> bits;
    std::memcpy(&bits, p, sizeof bits);
    return _mm_cvtsi32_si128(bits);
  }
}

// The NaN of every lane of f to 0, then f clamped to T's range and
// truncated to 32-bit integers (pixel types 1 to 4).
template <class T>
ZOR_SSE2_INLINE __m128i TruncateClamped(__m128 f) {
  f = _mm_and_ps(f, _mm_cmpord_ps(f, f));
  f = _mm_max_ps(f, _mm_set1_ps(Clamp<T>::kLow));
  f = _mm_min_ps(f, _mm_set1_ps(Clamp<T>::kHigh));
  return _mm_cvttps_epi32(f);
}

#  if defined(__x86_64__)
constexpr int kX86Vectors = 8;
#  else
constexpr int kX86Vectors = 4;  // eight vector registers only
#  endif

template <>
struct ConvolveOps<lanes::Sse2F64> {
  using F64 = lanes::Sse2F64;
  using F32 = lanes::Sse2F32;
  static constexpr int kConvertingVectors = kX86Vectors;
  static constexpr int kSplittingVectors = kX86Vectors;
  static constexpr int kSingleVectors = kX86Vectors;
  static constexpr bool kSplitAlternates = true;
  static constexpr bool kFinishesPairs = false;
  static constexpr bool kGaugesBits = false;
  using Singles = __m128;

  // kCount pixels of 8 to 32 bits widened to 32-bit lanes (exactly); the
  // lanes above kCount are left unspecified.
  template <int kCount, class T>
  ZOR_SSE2_INLINE __m128i Widened(const T* p) {
    __m128i b = LoadLow<sizeof(T) * kCount>(p);
    const __m128i zero = _mm_setzero_si128();
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      return _mm_unpacklo_epi16(_mm_unpacklo_epi8(b, zero), zero);
    } else if constexpr (std::is_same_v<T, std::int8_t>) {
      b = _mm_unpacklo_epi8(b, b);
      return _mm_srai_epi32(_mm_unpacklo_epi16(b, b), 24);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      return _mm_unpacklo_epi16(b, zero);
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
      return _mm_srai_epi32(_mm_unpacklo_epi16(b, b), 16);
    } else {
      static_assert(std::is_same_v<T, std::int32_t>);
      return b;
    }
  }
  template <class T>
  ZOR_SSE2_INLINE __m128d DoublesOf(const T* p) {
    return _mm_cvtepi32_pd(Widened<2>(p));
  }
  template <class T>
  ZOR_SSE2_INLINE __m128 SinglesOf(const T* p) {
    return _mm_cvtepi32_ps(Widened<4>(p));
  }

  ZOR_SSE2_INLINE __m128d ThroughSingle(__m128d a) {
    return _mm_cvtps_pd(_mm_cvtpd_ps(a));
  }
  ZOR_SSE2_INLINE __m128d BitsLessOne(__m128d a) {
    return _mm_castsi128_pd(
        _mm_add_epi64(_mm_castpd_si128(a), _mm_set1_epi32(-1)));
  }
  ZOR_SSE2_INLINE void StoreTruncated(std::int32_t* out, __m128d a) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_cvttpd_epi32(a));
  }

  ZOR_SSE2_INLINE Singles Narrow(__m128d a) { return _mm_cvtpd_ps(a); }
  template <int kCount>
  ZOR_SSE2_INLINE void StoreSingles(float* out, Singles s) {
    const __m128 number = _mm_cmpord_ps(s, s);
    s = _mm_or_ps(_mm_and_ps(number, s),
                  _mm_andnot_ps(number, _mm_set1_ps(lanes::kQuietNaNf)));
    std::memcpy(out, &s, kCount * sizeof(float));
  }
  template <class T, int kCount>
  ZOR_SSE2_INLINE void StoreClamped(T* out, Singles s) {
    __m128i v = TruncateClamped<T>(s);
    if constexpr (sizeof(T) == 1) {
      v = _mm_packs_epi32(v, v);
      v = std::is_signed_v<T> ? _mm_packs_epi16(v, v) : _mm_packus_epi16(v, v);
    } else if constexpr (std::is_signed_v<T>) {
      v = _mm_packs_epi32(v, v);
    } else {
      // 0..65535 without an unsigned pack: through the signed range.
      const __m128i half = _mm_set1_epi32(32768);
      v = _mm_packs_epi32(_mm_sub_epi32(v, half), _mm_sub_epi32(v, half));
      v = _mm_xor_si128(v, _mm_set1_epi16(-32768));
    }
    std::memcpy(out, &v, kCount * sizeof(T));
  }
};

#endif  // ZOR_HAVE_SSE2

#if ZOR_HAVE_AVX2

// Eight 8- or 16-bit pixels in the low lanes of `b` widened to 32-bit
// lanes (exactly).
template <class T>
ZOR_AVX2_INLINE __m256i Widen8(__m128i b) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return _mm256_cvtepu8_epi32(b);
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    return _mm256_cvtepi8_epi32(b);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return _mm256_cvtepu16_epi32(b);
  } else {
    static_assert(std::is_same_v<T, std::int16_t>);
    return _mm256_cvtepi16_epi32(b);
  }
}

template <>
struct ConvolveOps<lanes::Avx2F64> {
  using F64 = lanes::Avx2F64;
  using F32 = lanes::Avx2F32;
  static constexpr int kConvertingVectors = kX86Vectors;
#  if defined(__x86_64__)
  static constexpr int kSplittingVectors = 12;  // a longer chain per term
#  else
  static constexpr int kSplittingVectors = kX86Vectors;
#  endif
  static constexpr int kSingleVectors = kX86Vectors;
  static constexpr bool kSplitAlternates = true;
  static constexpr bool kFinishesPairs = true;
  static constexpr bool kGaugesBits = true;
  using Singles = __m256;

  template <class T>
  ZOR_AVX2_INLINE __m256d DoublesOf(const T* p) {
    if constexpr (sizeof(T) == 4) {
      return _mm256_cvtepi32_pd(LoadLow<16>(p));
    } else {
      return _mm256_cvtepi32_pd(
          _mm256_castsi256_si128(Widen8<T>(LoadLow<4 * sizeof(T)>(p))));
    }
  }
  template <class T>
  ZOR_AVX2_INLINE __m256 SinglesOf(const T* p) {
    return _mm256_cvtepi32_ps(Widen8<T>(LoadLow<8 * sizeof(T)>(p)));
  }

  ZOR_AVX2_INLINE __m256d ThroughSingle(__m256d a) {
    return _mm256_cvtps_pd(_mm256_cvtpd_ps(a));
  }
  ZOR_AVX2_INLINE __m256d BitsLessOne(__m256d a) {
    return _mm256_castsi256_pd(
        _mm256_add_epi64(_mm256_castpd_si256(a), _mm256_set1_epi32(-1)));
  }
  ZOR_AVX2_INLINE void StoreTruncated(std::int32_t* out, __m256d a) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_cvttpd_epi32(a));
  }

  ZOR_AVX2_INLINE Singles NarrowPair(__m256d a, __m256d b) {
    return _mm256_set_m128(_mm256_cvtpd_ps(b), _mm256_cvtpd_ps(a));
  }
  template <int kCount>
  ZOR_AVX2_INLINE void StoreSingles(float* out, Singles s) {
    static_assert(kCount == 8);
    const __m256 number = _mm256_cmp_ps(s, s, _CMP_ORD_Q);
    _mm256_storeu_ps(
        out, _mm256_blendv_ps(_mm256_set1_ps(lanes::kQuietNaNf), s, number));
  }
  template <class T, int kCount>
  ZOR_AVX2_INLINE void StoreClamped(T* out, Singles s) {
    static_assert(kCount == 8);
    s = _mm256_and_ps(s, _mm256_cmp_ps(s, s, _CMP_ORD_Q));
    s = _mm256_max_ps(s, _mm256_set1_ps(Clamp<T>::kLow));
    s = _mm256_min_ps(s, _mm256_set1_ps(Clamp<T>::kHigh));
    const __m256i i = _mm256_cvttps_epi32(s);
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

  // The magnitudes' bits of single-precision pixels as unsigned integers
  // (whose order is theirs).
  using Bits = __m256i;
  static constexpr int kBitLanes = 8;
  ZOR_AVX2_INLINE Bits SetBits(std::uint32_t b) {
    return _mm256_set1_epi32(static_cast<int>(b));
  }
  // The largest and the smallest lane of two vectors.
  ZOR_AVX2_INLINE std::uint32_t LargestBits(Bits a, Bits b) {
    a = _mm256_max_epu32(a, b);
    __m128i m = _mm_max_epu32(_mm256_castsi256_si128(a),
                              _mm256_extracti128_si256(a, 1));
    m = _mm_max_epu32(m, _mm_shuffle_epi32(m, 0x4E));
    m = _mm_max_epu32(m, _mm_shuffle_epi32(m, 0xB1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(m));
  }
  ZOR_AVX2_INLINE std::uint32_t SmallestBits(Bits a, Bits b) {
    a = _mm256_min_epu32(a, b);
    __m128i m = _mm_min_epu32(_mm256_castsi256_si128(a),
                              _mm256_extracti128_si256(a, 1));
    m = _mm_min_epu32(m, _mm_shuffle_epi32(m, 0x4E));
    m = _mm_min_epu32(m, _mm_shuffle_epi32(m, 0xB1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(m));
  }
  // Raises `largest` to the magnitudes' bits of the kBitLanes pixels at p
  // and lowers `below` to the same less one (a zero's wrap around to the
  // largest).
  ZOR_AVX2_INLINE void GaugeBits(const float* p, Bits* largest, Bits* below) {
    const __m256i magnitude =
        _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const Bits*>(p)),
                         SetBits(0x7FFFFFFF));
    *largest = _mm256_max_epu32(magnitude, *largest);
    *below =
        _mm256_min_epu32(_mm256_add_epi32(magnitude, SetBits(~0u)), *below);
  }
};

#endif  // ZOR_HAVE_AVX2

#if ZOR_HAVE_AVX512

template <>
struct ConvolveOps<lanes::Avx512F64> {
  using F64 = lanes::Avx512F64;
  using F32 = lanes::Avx512F32;
  static constexpr int kConvertingVectors = 8;
  static constexpr int kSplittingVectors = 12;  // a longer chain per term
  static constexpr int kSingleVectors = 12;
  static constexpr bool kSplitAlternates = true;
  static constexpr bool kFinishesPairs = true;
  static constexpr bool kGaugesBits = true;
  using Singles = __m512;

  template <class T>
  ZOR_AVX512_INLINE __m512d DoublesOf(const T* p) {
    if constexpr (sizeof(T) == 4) {
      return _mm512_cvtepi32_pd(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    } else {
      return _mm512_cvtepi32_pd(Widen8<T>(LoadLow<8 * sizeof(T)>(p)));
    }
  }
  template <class T>
  ZOR_AVX512_INLINE __m512 SinglesOf(const T* p) {
    __m512i i;
    if constexpr (sizeof(T) == 1) {
      const __m128i b = LoadLow<16>(p);
      i = std::is_signed_v<T> ? _mm512_cvtepi8_epi32(b)
                              : _mm512_cvtepu8_epi32(b);
    } else {
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      i = std::is_signed_v<T> ? _mm512_cvtepi16_epi32(b)
                              : _mm512_cvtepu16_epi32(b);
    }
    return _mm512_cvtepi32_ps(i);
  }

  ZOR_AVX512_INLINE __m512d ThroughSingle(__m512d a) {
    return _mm512_cvtps_pd(_mm512_cvtpd_ps(a));
  }
  ZOR_AVX512_INLINE __m512d BitsLessOne(__m512d a) {
    return _mm512_castsi512_pd(
        _mm512_add_epi64(_mm512_castpd_si512(a), _mm512_set1_epi64(-1)));
  }
  ZOR_AVX512_INLINE void StoreTruncated(std::int32_t* out, __m512d a) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm512_cvttpd_epi32(a));
  }

  ZOR_AVX512_INLINE Singles NarrowPair(__m512d a, __m512d b) {
    return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(a)),
                              _mm512_cvtpd_ps(b), 1);
  }
  template <int kCount>
  ZOR_AVX512_INLINE void StoreSingles(float* out, Singles s) {
    static_assert(kCount == 16);
    _mm512_storeu_ps(
        out, _mm512_mask_blend_ps(_mm512_cmp_ps_mask(s, s, _CMP_ORD_Q),
                                  _mm512_set1_ps(lanes::kQuietNaNf), s));
  }
  // The narrowing keeps the low bits, which hold the clamped value.
  template <class T, int kCount>
  ZOR_AVX512_INLINE void StoreClamped(T* out, Singles s) {
    static_assert(kCount == 16);
    s = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(s, s, _CMP_ORD_Q), s);
    s = _mm512_max_ps(s, _mm512_set1_ps(Clamp<T>::kLow));
    s = _mm512_min_ps(s, _mm512_set1_ps(Clamp<T>::kHigh));
    const __m512i i = _mm512_cvttps_epi32(s);
    if constexpr (sizeof(T) == 1) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                       _mm512_cvtepi32_epi8(i));
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                          _mm512_cvtepi32_epi16(i));
    }
  }

  // As in the AVX2 set, sixteen magnitudes a vector.
  using Bits = __m512i;
  static constexpr int kBitLanes = 16;
  ZOR_AVX512_INLINE Bits SetBits(std::uint32_t b) {
    return _mm512_set1_epi32(static_cast<int>(b));
  }
  ZOR_AVX512_INLINE std::uint32_t LargestBits(Bits a, Bits b) {
    return _mm512_reduce_max_epu32(_mm512_max_epu32(a, b));
  }
  ZOR_AVX512_INLINE std::uint32_t SmallestBits(Bits a, Bits b) {
    return _mm512_reduce_min_epu32(_mm512_min_epu32(a, b));
  }
  ZOR_AVX512_INLINE void GaugeBits(const float* p, Bits* largest, Bits* below) {
    const __m512i magnitude =
        _mm512_and_si512(_mm512_loadu_si512(p), SetBits(0x7FFFFFFF));
    *largest = _mm512_max_epu32(magnitude, *largest);
    *below =
        _mm512_min_epu32(_mm512_add_epi32(magnitude, SetBits(~0u)), *below);
  }
};

#endif  // ZOR_HAVE_AVX512

#if ZOR_HAVE_NEON

template <>
struct ConvolveOps<lanes::NeonF64> {
  using F64 = lanes::NeonF64;
  using F32 = lanes::NeonF32;
  // Eight sums per block as on x86-64; of the 32 vector registers, the
  // rest hold the pixels and the weight.
  static constexpr int kConvertingVectors = 8;
  static constexpr int kSplittingVectors = 8;
  static constexpr int kSingleVectors = 8;
  // The vector units here both add and multiply.
  static constexpr bool kSplitAlternates = false;
  static constexpr bool kFinishesPairs = false;
  static constexpr bool kGaugesBits = false;
  using Singles = float32x4_t;

  // kCount 8- or 16-bit pixels widened to 32-bit lanes (exactly), the
  // remaining lanes zero. Reads exactly kCount pixels.
  template <int kCount, class T>
  ZOR_NEON_INLINE int32x4_t Widened(const T* p) {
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
  template <class T>
  ZOR_NEON_INLINE float64x2_t DoublesOf(const T* p) {
    if constexpr (sizeof(T) == 4) {
      return vcvtq_f64_s64(vmovl_s32(vld1_s32(p)));
    } else {
      return vcvtq_f64_s64(vmovl_s32(vget_low_s32(Widened<2>(p))));
    }
  }
  template <class T>
  ZOR_NEON_INLINE float32x4_t SinglesOf(const T* p) {
    return vcvtq_f32_s32(Widened<4>(p));
  }

  ZOR_NEON_INLINE float64x2_t ThroughSingle(float64x2_t a) {
    return vcvt_f64_f32(vcvt_f32_f64(a));
  }
  ZOR_NEON_INLINE float64x2_t BitsLessOne(float64x2_t a) {
    return vreinterpretq_f64_u64(
        vsubq_u64(vreinterpretq_u64_f64(a), vdupq_n_u64(1)));
  }
  ZOR_NEON_INLINE void StoreTruncated(std::int32_t* out, float64x2_t a) {
    vst1_s32(out, vmovn_s64(vcvtq_s64_f64(a)));
  }

  ZOR_NEON_INLINE Singles Narrow(float64x2_t a) {
    const float32x2_t f = vcvt_f32_f64(a);
    return vcombine_f32(f, f);
  }
  template <int kCount>
  ZOR_NEON_INLINE void StoreSingles(float* out, Singles s) {
    s = vbslq_f32(vceqq_f32(s, s), s, vdupq_n_f32(lanes::kQuietNaNf));
    std::memcpy(out, &s, kCount * sizeof(float));
  }
  // Not-a-number to 0 first: the maximum and minimum would pass it on.
  template <class T, int kCount>
  ZOR_NEON_INLINE void StoreClamped(T* out, Singles s) {
    s = vbslq_f32(vceqq_f32(s, s), s, vdupq_n_f32(0.0f));
    s = vmaxq_f32(s, vdupq_n_f32(Clamp<T>::kLow));
    s = vminq_f32(s, vdupq_n_f32(Clamp<T>::kHigh));
    const int32x4_t v = vcvtq_s32_f32(s);
    T narrowed[8];
    if constexpr (sizeof(T) == 1) {
      const int16x4_t words = vqmovn_s32(v);
      const int16x8_t both = vcombine_s16(words, words);
      if constexpr (std::is_signed_v<T>) {
        vst1_s8(narrowed, vqmovn_s16(both));
      } else {
        vst1_u8(narrowed, vqmovun_s16(both));
      }
    } else if constexpr (std::is_signed_v<T>) {
      vst1_s16(narrowed, vqmovn_s32(v));
    } else {
      vst1_u16(narrowed, vqmovun_s32(v));
    }
    std::memcpy(out, narrowed, kCount * sizeof(T));
  }
};

#endif  // ZOR_HAVE_NEON

}  // namespace zor::raster

#endif  // ZOR_MATH_RASTER_CONVOLVE_LANES_H
