// The vector layer that every fast path is written on: the attributes that
// compile a function for an instruction set, one vocabulary of lanes per
// instruction set, and the one helper that picks a routine's path.
//
// Every operation works lane by lane with the rounding of the scalar
// operation it names (a multiply is one rounded multiply, never fused with
// a following add: -ffp-contract=off is global and no target here enables
// FMA), so a kernel that gives each lane the plain loop's sequence of
// operations gets the plain loop's bits in each lane.
//
// A family writes its kernels once, as templates over a lanes type or in a
// file included once per instruction set, and names each instantiation's
// namespace after its set: baseline, avx2, avx512. ZOR_PATHS and cpu::Pick
// then choose among them, so that a new instruction set is one more
// vocabulary here and one more instantiation per family.
#ifndef ZOR_MATH_FRAME_LANES_H
#define ZOR_MATH_FRAME_LANES_H

#include <cstddef>
#include <cstdint>
#include <limits>

#include "frame/cpu.h"

#if ZOR_HAVE_SSE2
#  include <emmintrin.h>
#endif
#if ZOR_HAVE_AVX2 || ZOR_HAVE_AVX512
// GCC 12's _mm*_undefined_* initialise a variable from itself, which its
// own uninitialised-use warnings then report wherever they are inlined.
#  pragma GCC diagnostic push
#  pragma GCC diagnostic ignored "-Wuninitialized"
#  pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#  include <immintrin.h>
#  pragma GCC diagnostic pop
#endif
#if ZOR_HAVE_NEON
#  include <arm_neon.h>
#endif

// A 32-bit host may call with the stack aligned to 4 bytes only; vector
// code realigns it for its 16- and 32-byte spills.
#if defined(__i386__)
#  define ZOR_REALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#  define ZOR_REALIGN_STACK
#endif

// A function compiled for a set: the baseline needs no attribute but the
// realignment. No target enables FMA, so no contraction can happen even
// where the compiler would be allowed to contract.
#define ZOR_TARGET_BASELINE ZOR_REALIGN_STACK
#define ZOR_TARGET_AVX2 __attribute__((target("avx2"))) ZOR_REALIGN_STACK
#define ZOR_TARGET_AVX512 \
  __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl")))

// A small helper that must be inlined into code of its set.
#define ZOR_LANES_INLINE __attribute__((always_inline)) inline
#define ZOR_SSE2_INLINE __attribute__((always_inline)) static inline
#define ZOR_NEON_INLINE __attribute__((always_inline)) static inline
#define ZOR_AVX2_INLINE \
  __attribute__((target("avx2"), always_inline)) static inline
#define ZOR_AVX512_INLINE                                           \
  __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl"), \
                 always_inline)) static inline

namespace zor::cpu {

// A path's type: a function pointer, with or without noexcept.
template <class Fn>
struct PathType {
  using type = Fn;
};
template <class R, class... Args>
struct PathType<R (*)(Args...) noexcept> {
  using type = R (*)(Args...);
};
template <class Fn>
using Path = typename PathType<Fn>::type;

// The path of a routine for instruction set `isa`: one function per set,
// null where this build has none (see ZOR_PATHS); a set without a path of
// its own runs the next narrower one, and the plain loop is the last.
template <class Fn>
Path<Fn> Pick(Isa isa, Fn plain, Path<Fn> baseline, Path<Fn> avx2,
              Path<Fn> avx512) noexcept {
  switch (isa) {
    case Isa::kAvx512:
      if (avx512 != nullptr) return avx512;
      [[fallthrough]];
    case Isa::kAvx2:
      if (avx2 != nullptr) return avx2;
      [[fallthrough]];
    case Isa::kBaseline:
      if (baseline != nullptr) return baseline;
      [[fallthrough]];
    default: return plain;
  }
}

// The same for the set chosen now.
template <class Fn>
Path<Fn> Pick(Fn plain, Path<Fn> baseline, Path<Fn> avx2,
              Path<Fn> avx512) noexcept {
  return Pick(Chosen(), plain, baseline, avx2, avx512);
}

}  // namespace zor::cpu

// The arguments of cpu::Pick for a routine whose plain loop is `plain` and
// whose vector paths are `name` in namespaces baseline, avx2 and avx512,
// those this build lacks left out.
#if ZOR_HAVE_SSE2 || ZOR_HAVE_NEON
#  define ZOR_BASELINE_PATH(name) &baseline::name
#else
#  define ZOR_BASELINE_PATH(name) nullptr
#endif
#if ZOR_HAVE_AVX2
#  define ZOR_AVX2_PATH(name) &avx2::name
#else
#  define ZOR_AVX2_PATH(name) nullptr
#endif
#if ZOR_HAVE_AVX512
#  define ZOR_AVX512_PATH(name) &avx512::name
#else
#  define ZOR_AVX512_PATH(name) nullptr
#endif
#define ZOR_PATHS(plain, name) \
  &plain, ZOR_BASELINE_PATH(name), ZOR_AVX2_PATH(name), ZOR_AVX512_PATH(name)

namespace zor::lanes {

// The one not-a-number that results carry where their operations give
// one: which NaN an operation passes on when both operands are NaN depends
// on the order in which the compiler hands them to the processor, and
// that may differ from one path to another.
inline constexpr double kQuietNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr float kQuietNaNf = std::numeric_limits<float>::quiet_NaN();

inline double QuietNaN(double x) { return x == x ? x : kQuietNaN; }

// The vocabulary, per set, of doubles (F64) and of singles (F32):
//   Vec, kLanes, kRegisters (vector registers the set has)
//   Zero(), Set(x), Load(p), Store(p, a) (any alignment)
//   Add, Subtract, Multiply, Divide (each one rounded operation)
// and for doubles:
//   And(a, b)      bitwise
//   MaxOr(a, b)    the larger lane by lane; b where either is not a number
//   QuietNaN(a)    a, with the one quiet NaN in every lane not a number
//   Largest(a)     the largest lane (of lanes that are numbers)
//   Mask           lane masks, as the comparisons give them
//   Less, Greater, Equal (a, b)
//                  the lanes where a < b, a > b, a == b: unset where
//                  either is not a number, as the scalar comparisons
//   NotEqual(a, b) the lanes where a != b: set where either is not a number
//   Both(m, n)     the lanes set in both masks
//   Either(m, n)   the lanes set in either mask
//   ButNot(m, n)   the lanes set in m and not in n
//   LaneBits(m)    the mask as an int, bit i set where lane i is
//   Select(m, a, b)
//                  a where m is set, b elsewhere, bit for bit
//   LoadWidened(p) kLanes floats from p, each widened to double (exactly)
//   LoadTriples(p, a, b, c), StoreTriples(p, a, b, c)
//                  3 * kLanes doubles at p, interleaved a0 b0 c0 a1 b1 c1
//                  ..., as three vectors a, b, c and back
//   SquareRoot(a)  the correctly rounded square root, as std::sqrt
//   LoadEvery(p, stride)
//                  p[0], p[stride], p[2 * stride], ...: kLanes doubles a
//                  fixed distance apart, such as one column of a matrix
//   StoreStreaming(p, a), StreamFence()
//                  a store that bypasses the caches, to p aligned to the
//                  vector's size, and the fence that orders such stores
//                  before the ordinary stores that follow (an ordinary
//                  store where the set has no such store)
// PlainF64 is the same vocabulary with one lane, the plain double: a kernel
// written over a lanes type is also its own plain loop.

struct PlainF64 {
  using Vec = double;
  static constexpr int kLanes = 1;
  ZOR_LANES_INLINE static Vec Zero() { return 0.0; }
  ZOR_LANES_INLINE static Vec Set(double x) { return x; }
  ZOR_LANES_INLINE static Vec Load(const double* p) { return *p; }
  ZOR_LANES_INLINE static void Store(double* p, Vec a) { *p = a; }
  ZOR_LANES_INLINE static Vec Add(Vec a, Vec b) { return a + b; }
  ZOR_LANES_INLINE static Vec Subtract(Vec a, Vec b) { return a - b; }
  ZOR_LANES_INLINE static Vec Multiply(Vec a, Vec b) { return a * b; }
  ZOR_LANES_INLINE static Vec Divide(Vec a, Vec b) { return a / b; }
  ZOR_LANES_INLINE static void StoreStreaming(double* p, Vec a) { *p = a; }
  ZOR_LANES_INLINE static void StreamFence() {}
};

#if ZOR_HAVE_SSE2

#  if defined(__x86_64__)
inline constexpr int kX86Registers = 16;
#  else
inline constexpr int kX86Registers = 8;
#  endif

struct Sse2F64 {
  using Vec = __m128d;
  static constexpr int kLanes = 2;
  static constexpr int kRegisters = kX86Registers;
  ZOR_SSE2_INLINE Vec Zero() { return _mm_setzero_pd(); }
  ZOR_SSE2_INLINE Vec Set(double x) { return _mm_set1_pd(x); }
  ZOR_SSE2_INLINE Vec Load(const double* p) { return _mm_loadu_pd(p); }
  ZOR_SSE2_INLINE void Store(double* p, Vec a) { _mm_storeu_pd(p, a); }
  ZOR_SSE2_INLINE void StoreStreaming(double* p, Vec a) { _mm_stream_pd(p, a); }
  ZOR_SSE2_INLINE void StreamFence() { _mm_sfence(); }
  ZOR_SSE2_INLINE Vec Add(Vec a, Vec b) { return _mm_add_pd(a, b); }
  ZOR_SSE2_INLINE Vec Subtract(Vec a, Vec b) { return _mm_sub_pd(a, b); }
  ZOR_SSE2_INLINE Vec Multiply(Vec a, Vec b) { return _mm_mul_pd(a, b); }
  ZOR_SSE2_INLINE Vec Divide(Vec a, Vec b) { return _mm_div_pd(a, b); }
  ZOR_SSE2_INLINE Vec And(Vec a, Vec b) { return _mm_and_pd(a, b); }
  ZOR_SSE2_INLINE Vec MaxOr(Vec a, Vec b) { return _mm_max_pd(a, b); }
  ZOR_SSE2_INLINE Vec QuietNaN(Vec a) {
    const Vec number = _mm_cmpord_pd(a, a);
    return _mm_or_pd(_mm_and_pd(number, a),
                     _mm_andnot_pd(number, Set(kQuietNaN)));
  }
  ZOR_SSE2_INLINE double Largest(Vec a) {
    return _mm_cvtsd_f64(_mm_max_sd(a, _mm_unpackhi_pd(a, a)));
  }
  using Mask = __m128d;
  ZOR_SSE2_INLINE Mask Less(Vec a, Vec b) { return _mm_cmplt_pd(a, b); }
  ZOR_SSE2_INLINE Mask Greater(Vec a, Vec b) { return _mm_cmpgt_pd(a, b); }
  ZOR_SSE2_INLINE Mask Equal(Vec a, Vec b) { return _mm_cmpeq_pd(a, b); }
  ZOR_SSE2_INLINE Mask NotEqual(Vec a, Vec b) { return _mm_cmpneq_pd(a, b); }
  ZOR_SSE2_INLINE Mask Both(Mask m, Mask n) { return _mm_and_pd(m, n); }
  ZOR_SSE2_INLINE Mask Either(Mask m, Mask n) { return _mm_or_pd(m, n); }
  ZOR_SSE2_INLINE Mask ButNot(Mask m, Mask n) { return _mm_andnot_pd(n, m); }
  ZOR_SSE2_INLINE int LaneBits(Mask m) { return _mm_movemask_pd(m); }
  ZOR_SSE2_INLINE Vec Select(Mask m, Vec a, Vec b) {
    return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b));
  }
  ZOR_SSE2_INLINE Vec LoadWidened(const float* p) {
    return _mm_cvtps_pd(
        _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
  ZOR_SSE2_INLINE void LoadTriples(const double* p, Vec& a, Vec& b, Vec& c) {
    const Vec v0 = Load(p), v1 = Load(p + 2), v2 = Load(p + 4);
    a = _mm_shuffle_pd(v0, v1, 2);
    b = _mm_shuffle_pd(v0, v2, 1);
    c = _mm_shuffle_pd(v1, v2, 2);
  }
  ZOR_SSE2_INLINE void StoreTriples(double* p, Vec a, Vec b, Vec c) {
    Store(p, _mm_shuffle_pd(a, b, 0));
    Store(p + 2, _mm_shuffle_pd(c, a, 2));
    Store(p + 4, _mm_shuffle_pd(b, c, 3));
  }

  ZOR_SSE2_INLINE Vec SquareRoot(Vec a) { return _mm_sqrt_pd(a); }
  ZOR_SSE2_INLINE Vec LoadEvery(const double* p, std::size_t stride) {
    return _mm_loadh_pd(_mm_load_sd(p), p + stride);
  }
};

struct Sse2F32 {
  using Vec = __m128;
  static constexpr int kLanes = 4;
  static constexpr int kRegisters = kX86Registers;
  ZOR_SSE2_INLINE Vec Zero() { return _mm_setzero_ps(); }
  ZOR_SSE2_INLINE Vec Set(float x) { return _mm_set1_ps(x); }
  ZOR_SSE2_INLINE Vec Load(const float* p) { return _mm_loadu_ps(p); }
  ZOR_SSE2_INLINE void Store(float* p, Vec a) { _mm_storeu_ps(p, a); }
  ZOR_SSE2_INLINE Vec Add(Vec a, Vec b) { return _mm_add_ps(a, b); }
  ZOR_SSE2_INLINE Vec Subtract(Vec a, Vec b) { return _mm_sub_ps(a, b); }
  ZOR_SSE2_INLINE Vec Multiply(Vec a, Vec b) { return _mm_mul_ps(a, b); }
  ZOR_SSE2_INLINE Vec Divide(Vec a, Vec b) { return _mm_div_ps(a, b); }
};

#endif  // ZOR_HAVE_SSE2

#if ZOR_HAVE_AVX2

struct Avx2F64 {
  using Vec = __m256d;
  static constexpr int kLanes = 4;
  static constexpr int kRegisters = kX86Registers;
  ZOR_AVX2_INLINE Vec Zero() { return _mm256_setzero_pd(); }
  ZOR_AVX2_INLINE Vec Set(double x) { return _mm256_set1_pd(x); }
  ZOR_AVX2_INLINE Vec Load(const double* p) { return _mm256_loadu_pd(p); }
  ZOR_AVX2_INLINE void Store(double* p, Vec a) { _mm256_storeu_pd(p, a); }
  ZOR_AVX2_INLINE void StoreStreaming(double* p, Vec a) {
    _mm256_stream_pd(p, a);
  }
  ZOR_AVX2_INLINE void StreamFence() { _mm_sfence(); }
  ZOR_AVX2_INLINE Vec Add(Vec a, Vec b) { return _mm256_add_pd(a, b); }
  ZOR_AVX2_INLINE Vec Subtract(Vec a, Vec b) { return _mm256_sub_pd(a, b); }
  ZOR_AVX2_INLINE Vec Multiply(Vec a, Vec b) { return _mm256_mul_pd(a, b); }
  ZOR_AVX2_INLINE Vec Divide(Vec a, Vec b) { return _mm256_div_pd(a, b); }
  ZOR_AVX2_INLINE Vec And(Vec a, Vec b) { return _mm256_and_pd(a, b); }
  ZOR_AVX2_INLINE Vec MaxOr(Vec a, Vec b) { return _mm256_max_pd(a, b); }
  ZOR_AVX2_INLINE Vec QuietNaN(Vec a) {
    return _mm256_blendv_pd(Set(kQuietNaN), a, _mm256_cmp_pd(a, a, _CMP_ORD_Q));
  }
  ZOR_AVX2_INLINE double Largest(Vec a) {
    const __m128d half =
        _mm_max_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
    return _mm_cvtsd_f64(_mm_max_sd(half, _mm_unpackhi_pd(half, half)));
  }
  using Mask = __m256d;
  ZOR_AVX2_INLINE Mask Less(Vec a, Vec b) {
    return _mm256_cmp_pd(a, b, _CMP_LT_OQ);
  }
  ZOR_AVX2_INLINE Mask Greater(Vec a, Vec b) {
    return _mm256_cmp_pd(a, b, _CMP_GT_OQ);
  }
  ZOR_AVX2_INLINE Mask Equal(Vec a, Vec b) {
    return _mm256_cmp_pd(a, b, _CMP_EQ_OQ);
  }
  ZOR_AVX2_INLINE Mask NotEqual(Vec a, Vec b) {
    return _mm256_cmp_pd(a, b, _CMP_NEQ_UQ);
  }
  ZOR_AVX2_INLINE Mask Both(Mask m, Mask n) { return _mm256_and_pd(m, n); }
  ZOR_AVX2_INLINE Mask Either(Mask m, Mask n) { return _mm256_or_pd(m, n); }
  ZOR_AVX2_INLINE Mask ButNot(Mask m, Mask n) { return _mm256_andnot_pd(n, m); }
  ZOR_AVX2_INLINE int LaneBits(Mask m) { return _mm256_movemask_pd(m); }
  // Masks are all ones or all zeros in each lane, so the sign bit that
  // blendv reads decides as the whole lane does.
  ZOR_AVX2_INLINE Vec Select(Mask m, Vec a, Vec b) {
    return _mm256_blendv_pd(b, a, m);
  }
  ZOR_AVX2_INLINE Vec LoadWidened(const float* p) {
    return _mm256_cvtps_pd(_mm_loadu_ps(p));
  }
  // Pixels 0 and 1 in the low halves, 2 and 3 in the high halves of
  // (a0 b0 | a2 b2), (c0 a1 | c2 a3) and (b1 c1 | b3 c3); each half then
  // as the two-lane case.
  ZOR_AVX2_INLINE void LoadTriples(const double* p, Vec& a, Vec& b, Vec& c) {
    const Vec v0 = Load(p), v1 = Load(p + 4), v2 = Load(p + 8);
    const Vec ab = _mm256_blend_pd(v0, v1, 0b1100);
    const Vec ca = _mm256_permute2f128_pd(v0, v2, 0x21);
    const Vec bc = _mm256_blend_pd(v1, v2, 0b1100);
    a = _mm256_shuffle_pd(ab, ca, 0b1010);
    b = _mm256_shuffle_pd(ab, bc, 0b0101);
    c = _mm256_shuffle_pd(ca, bc, 0b1010);
  }
  ZOR_AVX2_INLINE void StoreTriples(double* p, Vec a, Vec b, Vec c) {
    const Vec ab = _mm256_shuffle_pd(a, b, 0b0000);
    const Vec ca = _mm256_shuffle_pd(c, a, 0b1010);
    const Vec bc = _mm256_shuffle_pd(b, c, 0b1111);
    Store(p, _mm256_permute2f128_pd(ab, ca, 0x20));
    Store(p + 4, _mm256_blend_pd(ab, bc, 0b0011));
    Store(p + 8, _mm256_permute2f128_pd(ca, bc, 0x31));
  }

  ZOR_AVX2_INLINE Vec SquareRoot(Vec a) { return _mm256_sqrt_pd(a); }
  ZOR_AVX2_INLINE Vec LoadEvery(const double* p, std::size_t stride) {
    return _mm256_insertf128_pd(
        _mm256_castpd128_pd256(Sse2F64::LoadEvery(p, stride)),
        Sse2F64::LoadEvery(p + 2 * stride, stride), 1);
  }
};

struct Avx2F32 {
  using Vec = __m256;
  static constexpr int kLanes = 8;
  static constexpr int kRegisters = kX86Registers;
  ZOR_AVX2_INLINE Vec Zero() { return _mm256_setzero_ps(); }
  ZOR_AVX2_INLINE Vec Set(float x) { return _mm256_set1_ps(x); }
  ZOR_AVX2_INLINE Vec Load(const float* p) { return _mm256_loadu_ps(p); }
  ZOR_AVX2_INLINE void Store(float* p, Vec a) { _mm256_storeu_ps(p, a); }
  ZOR_AVX2_INLINE Vec Add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
  ZOR_AVX2_INLINE Vec Subtract(Vec a, Vec b) { return _mm256_sub_ps(a, b); }
  ZOR_AVX2_INLINE Vec Multiply(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
  ZOR_AVX2_INLINE Vec Divide(Vec a, Vec b) { return _mm256_div_ps(a, b); }
};

#endif  // ZOR_HAVE_AVX2

#if ZOR_HAVE_AVX512

struct Avx512F64 {
  using Vec = __m512d;
  static constexpr int kLanes = 8;
  static constexpr int kRegisters = 32;
  ZOR_AVX512_INLINE Vec Zero() { return _mm512_setzero_pd(); }
  ZOR_AVX512_INLINE Vec Set(double x) { return _mm512_set1_pd(x); }
  ZOR_AVX512_INLINE Vec Load(const double* p) { return _mm512_loadu_pd(p); }
  ZOR_AVX512_INLINE void Store(double* p, Vec a) { _mm512_storeu_pd(p, a); }
  ZOR_AVX512_INLINE void StoreStreaming(double* p, Vec a) {
    _mm512_stream_pd(p, a);
  }
  ZOR_AVX512_INLINE void StreamFence() { _mm_sfence(); }
  ZOR_AVX512_INLINE Vec Add(Vec a, Vec b) { return _mm512_add_pd(a, b); }
  ZOR_AVX512_INLINE Vec Subtract(Vec a, Vec b) { return _mm512_sub_pd(a, b); }
  ZOR_AVX512_INLINE Vec Multiply(Vec a, Vec b) { return _mm512_mul_pd(a, b); }
  ZOR_AVX512_INLINE Vec Divide(Vec a, Vec b) { return _mm512_div_pd(a, b); }
  ZOR_AVX512_INLINE Vec And(Vec a, Vec b) { return _mm512_and_pd(a, b); }
  ZOR_AVX512_INLINE Vec MaxOr(Vec a, Vec b) { return _mm512_max_pd(a, b); }
  ZOR_AVX512_INLINE Vec QuietNaN(Vec a) {
    return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(a, a, _CMP_ORD_Q),
                                Set(kQuietNaN), a);
  }
  ZOR_AVX512_INLINE double Largest(Vec a) {
    return Avx2F64::Largest(
        _mm256_max_pd(_mm512_castpd512_pd256(a), _mm512_extractf64x4_pd(a, 1)));
  }
  using Mask = __mmask8;
  ZOR_AVX512_INLINE Mask Less(Vec a, Vec b) {
    return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ);
  }
  ZOR_AVX512_INLINE Mask Greater(Vec a, Vec b) {
    return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ);
  }
  ZOR_AVX512_INLINE Mask Equal(Vec a, Vec b) {
    return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ);
  }
  ZOR_AVX512_INLINE Mask NotEqual(Vec a, Vec b) {
    return _mm512_cmp_pd_mask(a, b, _CMP_NEQ_UQ);
  }
  ZOR_AVX512_INLINE Mask Both(Mask m, Mask n) { return _kand_mask8(m, n); }
  ZOR_AVX512_INLINE Mask Either(Mask m, Mask n) { return _kor_mask8(m, n); }
  ZOR_AVX512_INLINE Mask ButNot(Mask m, Mask n) { return _kandn_mask8(n, m); }
  ZOR_AVX512_INLINE int LaneBits(Mask m) { return m; }
  ZOR_AVX512_INLINE Vec Select(Mask m, Vec a, Vec b) {
    return _mm512_mask_blend_pd(m, b, a);
  }
  ZOR_AVX512_INLINE Vec LoadWidened(const float* p) {
    return _mm512_cvtps_pd(_mm256_loadu_ps(p));
  }
  // Lane k of the result is lane i_k of x (i_k below 8) or i_k - 8 of y.
  ZOR_AVX512_INLINE Vec Permute(Vec x, long i0, long i1, long i2, long i3,
                                long i4, long i5, long i6, long i7, Vec y) {
    return _mm512_permutex2var_pd(
        x, _mm512_setr_epi64(i0, i1, i2, i3, i4, i5, i6, i7), y);
  }
  // Each vector from the first two loads (elements 0 to 15), completed
  // from the third (16 to 23).
  ZOR_AVX512_INLINE void LoadTriples(const double* p, Vec& a, Vec& b, Vec& c) {
    const Vec v0 = Load(p), v1 = Load(p + 8), v2 = Load(p + 16);
    a = Permute(Permute(v0, 0, 3, 6, 9, 12, 15, 0, 0, v1), 0, 1, 2, 3, 4, 5, 10,
                13, v2);
    b = Permute(Permute(v0, 1, 4, 7, 10, 13, 0, 0, 0, v1), 0, 1, 2, 3, 4, 8, 11,
                14, v2);
    c = Permute(Permute(v0, 2, 5, 8, 11, 14, 0, 0, 0, v1), 0, 1, 2, 3, 4, 9, 12,
                15, v2);
  }
  // Each output vector from a and b, completed from c.
  ZOR_AVX512_INLINE void StoreTriples(double* p, Vec a, Vec b, Vec c) {
    Store(p, Permute(Permute(a, 0, 8, 0, 1, 9, 0, 2, 10, b), 0, 1, 8, 3, 4, 9,
                     6, 7, c));
    Store(p + 8, Permute(Permute(a, 0, 3, 11, 0, 4, 12, 0, 5, b), 10, 1, 2, 11,
                         4, 5, 12, 7, c));
    Store(p + 16, Permute(Permute(a, 13, 0, 6, 14, 0, 7, 15, 0, b), 0, 13, 2, 3,
                          14, 5, 6, 15, c));
  }

  ZOR_AVX512_INLINE Vec SquareRoot(Vec a) { return _mm512_sqrt_pd(a); }
  ZOR_AVX512_INLINE Vec LoadEvery(const double* p, std::size_t stride) {
    return _mm512_insertf64x4(
        _mm512_castpd256_pd512(Avx2F64::LoadEvery(p, stride)),
        Avx2F64::LoadEvery(p + 4 * stride, stride), 1);
  }
};

struct Avx512F32 {
  using Vec = __m512;
  static constexpr int kLanes = 16;
  static constexpr int kRegisters = 32;
  ZOR_AVX512_INLINE Vec Zero() { return _mm512_setzero_ps(); }
  ZOR_AVX512_INLINE Vec Set(float x) { return _mm512_set1_ps(x); }
  ZOR_AVX512_INLINE Vec Load(const float* p) { return _mm512_loadu_ps(p); }
  ZOR_AVX512_INLINE void Store(float* p, Vec a) { _mm512_storeu_ps(p, a); }
  ZOR_AVX512_INLINE Vec Add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
  ZOR_AVX512_INLINE Vec Subtract(Vec a, Vec b) { return _mm512_sub_ps(a, b); }
  ZOR_AVX512_INLINE Vec Multiply(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
  ZOR_AVX512_INLINE Vec Divide(Vec a, Vec b) { return _mm512_div_ps(a, b); }
};

#endif  // ZOR_HAVE_AVX512

#if ZOR_HAVE_NEON

struct NeonF64 {
  using Vec = float64x2_t;
  static constexpr int kLanes = 2;
  static constexpr int kRegisters = 32;
  ZOR_NEON_INLINE Vec Zero() { return vdupq_n_f64(0.0); }
  ZOR_NEON_INLINE Vec Set(double x) { return vdupq_n_f64(x); }
  ZOR_NEON_INLINE Vec Load(const double* p) { return vld1q_f64(p); }
  ZOR_NEON_INLINE void Store(double* p, Vec a) { vst1q_f64(p, a); }
  ZOR_NEON_INLINE void StoreStreaming(double* p, Vec a) { Store(p, a); }
  ZOR_NEON_INLINE void StreamFence() {}
  ZOR_NEON_INLINE Vec Add(Vec a, Vec b) { return vaddq_f64(a, b); }
  ZOR_NEON_INLINE Vec Subtract(Vec a, Vec b) { return vsubq_f64(a, b); }
  ZOR_NEON_INLINE Vec Multiply(Vec a, Vec b) { return vmulq_f64(a, b); }
  ZOR_NEON_INLINE Vec Divide(Vec a, Vec b) { return vdivq_f64(a, b); }
  ZOR_NEON_INLINE Vec And(Vec a, Vec b) {
    return vreinterpretq_f64_u64(
        vandq_u64(vreinterpretq_u64_f64(a), vreinterpretq_u64_f64(b)));
  }
  // As the x86 maximum: a where a > b, else b.
  ZOR_NEON_INLINE Vec MaxOr(Vec a, Vec b) {
    return vbslq_f64(vcgtq_f64(a, b), a, b);
  }
  ZOR_NEON_INLINE Vec QuietNaN(Vec a) {
    return vbslq_f64(vceqq_f64(a, a), a, Set(kQuietNaN));
  }
  ZOR_NEON_INLINE double Largest(Vec a) { return vmaxvq_f64(a); }
  using Mask = uint64x2_t;
  ZOR_NEON_INLINE Mask Less(Vec a, Vec b) { return vcltq_f64(a, b); }
  ZOR_NEON_INLINE Mask Greater(Vec a, Vec b) { return vcgtq_f64(a, b); }
  ZOR_NEON_INLINE Mask Equal(Vec a, Vec b) { return vceqq_f64(a, b); }
  ZOR_NEON_INLINE Mask NotEqual(Vec a, Vec b) {
    return vreinterpretq_u64_u32(vmvnq_u32(vreinterpretq_u32_u64(Equal(a, b))));
  }
  ZOR_NEON_INLINE Mask Both(Mask m, Mask n) { return vandq_u64(m, n); }
  ZOR_NEON_INLINE Mask Either(Mask m, Mask n) { return vorrq_u64(m, n); }
  ZOR_NEON_INLINE Mask ButNot(Mask m, Mask n) { return vbicq_u64(m, n); }
  ZOR_NEON_INLINE int LaneBits(Mask m) {
    return static_cast<int>((vgetq_lane_u64(m, 0) & 1) |
                            (vgetq_lane_u64(m, 1) & 2));
  }
  ZOR_NEON_INLINE Vec Select(Mask m, Vec a, Vec b) {
    return vbslq_f64(m, a, b);
  }
  ZOR_NEON_INLINE Vec LoadWidened(const float* p) {
    return vcvt_f64_f32(vld1_f32(p));
  }
  ZOR_NEON_INLINE void LoadTriples(const double* p, Vec& a, Vec& b, Vec& c) {
    const float64x2x3_t v = vld3q_f64(p);
    a = v.val[0];
    b = v.val[1];
    c = v.val[2];
  }
  ZOR_NEON_INLINE void StoreTriples(double* p, Vec a, Vec b, Vec c) {
    vst3q_f64(p, float64x2x3_t{{a, b, c}});
  }

  ZOR_NEON_INLINE Vec SquareRoot(Vec a) { return vsqrtq_f64(a); }
  ZOR_NEON_INLINE Vec LoadEvery(const double* p, std::size_t stride) {
    return vld1q_lane_f64(p + stride, vld1q_dup_f64(p), 1);
  }
};

struct NeonF32 {
  using Vec = float32x4_t;
  static constexpr int kLanes = 4;
  static constexpr int kRegisters = 32;
  ZOR_NEON_INLINE Vec Zero() { return vdupq_n_f32(0.0f); }
  ZOR_NEON_INLINE Vec Set(float x) { return vdupq_n_f32(x); }
  ZOR_NEON_INLINE Vec Load(const float* p) { return vld1q_f32(p); }
  ZOR_NEON_INLINE void Store(float* p, Vec a) { vst1q_f32(p, a); }
  ZOR_NEON_INLINE Vec Add(Vec a, Vec b) { return vaddq_f32(a, b); }
  ZOR_NEON_INLINE Vec Subtract(Vec a, Vec b) { return vsubq_f32(a, b); }
  ZOR_NEON_INLINE Vec Multiply(Vec a, Vec b) { return vmulq_f32(a, b); }
  ZOR_NEON_INLINE Vec Divide(Vec a, Vec b) { return vdivq_f32(a, b); }
};

#endif  // ZOR_HAVE_NEON

// The architecture's baseline vectors, which every processor of this
// build has: the lanes behind cpu::Isa::kBaseline.
#if ZOR_HAVE_SSE2
#  define ZOR_HAVE_BASELINE_LANES 1
using BaselineF64 = Sse2F64;
using BaselineF32 = Sse2F32;
#elif ZOR_HAVE_NEON
#  define ZOR_HAVE_BASELINE_LANES 1
using BaselineF64 = NeonF64;
using BaselineF32 = NeonF32;
#endif

// ---------------------------------------------------------------------------
// Integer lanes, beside each set's doubles and singles: 16-bit lanes (I16),
// four times as many as the set's doubles, for the channels of byte pixels,
// and 64-bit lanes (I64), as many as its doubles, for counts kept beside
// them. Per set:
//   Vec, kLanes
// and for I16 (signed lanes):
//   Set(x), Subtract(a, b), Min(a, b), Max(a, b)
//   Mask, Equal(a, b)  the lanes where a == b
//   Select(m, a, b)    a where m is set, b elsewhere
//   LoadWidened(p)     kLanes bytes from p, each widened to 16 bits
//   Store(p, a)        kLanes uint16 to p
//   LoadTriples(p, a, b, c)
//                      3 * kLanes bytes at p, interleaved a0 b0 c0 a1 ...,
//                      widened as three vectors a, b, c
//   StoreTriples(p, a, b, c)
//                      three vectors to 3 * kLanes uint16 at p, interleaved
//   ToF64(a, d), ToF32(a, f)
//                      the lanes as doubles in four vectors (d[0] lanes 0
//                      to F64::kLanes - 1, and so on) or as singles in two,
//                      exactly
//   Truncated(d), Truncated(f)
//                      four vectors of doubles or two of singles, in the
//                      same order, truncated toward zero; each value must
//                      be within 0..32767, which every set packs unchanged
// and for I64:
//   Set(x), Add, Subtract, And, Or (a, b)
//   AndNot(a, b)       a and not b, bitwise
//   FromMask(m)        the set's double mask as lanes of -1 and 0
//   Equal(a, b)        the lanes where a == b, as the set's double mask
//   Bits(d)            the set's doubles d, their bits as 64-bit lanes
//   Doubles(a)         the lanes' bits as the set's doubles
//   Sum(a)             the sum of the lanes
//   LoadConverted(p)   kLanes int32 from p, each converted to double
//                      (exactly), as the set's doubles

#if ZOR_HAVE_SSE2

struct Sse2I16 {
  using Vec = __m128i;
  using Mask = __m128i;
  static constexpr int kLanes = 8;
  ZOR_SSE2_INLINE Vec Set(std::int16_t x) { return _mm_set1_epi16(x); }
  ZOR_SSE2_INLINE Vec Subtract(Vec a, Vec b) { return _mm_sub_epi16(a, b); }
  ZOR_SSE2_INLINE Vec Min(Vec a, Vec b) { return _mm_min_epi16(a, b); }
  ZOR_SSE2_INLINE Vec Max(Vec a, Vec b) { return _mm_max_epi16(a, b); }
  ZOR_SSE2_INLINE Mask Equal(Vec a, Vec b) { return _mm_cmpeq_epi16(a, b); }
  ZOR_SSE2_INLINE Vec Select(Mask m, Vec a, Vec b) {
    return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
  }
  ZOR_SSE2_INLINE Vec LoadWidened(const std::uint8_t* p) {
    return _mm_unpacklo_epi8(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
        _mm_setzero_si128());
  }
  ZOR_SSE2_INLINE void Store(std::uint16_t* p, Vec a) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a);
  }
  // SSE2 has no byte shuffle: interleaved values go through planes on the
  // stack.
  ZOR_SSE2_INLINE void LoadTriples(const std::uint8_t* p, Vec& a, Vec& b,
                                   Vec& c) {
    alignas(16) std::uint8_t planes[3][kLanes];
    _Pragma("GCC unroll 8") for (int i = 0; i < kLanes; ++i) {
      _Pragma("GCC unroll 3") for (int k = 0; k < 3; ++k) planes[k][i] =
          p[3 * i + k];
    }
    a = LoadWidened(planes[0]);
    b = LoadWidened(planes[1]);
    c = LoadWidened(planes[2]);
  }
  ZOR_SSE2_INLINE void StoreTriples(std::uint16_t* p, Vec a, Vec b, Vec c) {
    alignas(16) std::uint16_t planes[3][kLanes];
    Store(planes[0], a);
    Store(planes[1], b);
    Store(planes[2], c);
    _Pragma("GCC unroll 8") for (int i = 0; i < kLanes; ++i) {
      _Pragma("GCC unroll 3") for (int k = 0; k < 3; ++k) p[3 * i + k] =
          planes[k][i];
    }
  }
  // The low and high four lanes, sign-extended to int32.
  ZOR_SSE2_INLINE __m128i LowInts(Vec a) {
    return _mm_srai_epi32(_mm_unpacklo_epi16(a, a), 16);
  }
  ZOR_SSE2_INLINE __m128i HighInts(Vec a) {
    return _mm_srai_epi32(_mm_unpackhi_epi16(a, a), 16);
  }
  ZOR_SSE2_INLINE void ToF64(Vec a, __m128d (&d)[4]) {
    const __m128i ints[2] = {LowInts(a), HighInts(a)};
    _Pragma("GCC unroll 2") for (int half = 0; half < 2; ++half) {
      d[2 * half] = _mm_cvtepi32_pd(ints[half]);
      d[2 * half + 1] = _mm_cvtepi32_pd(
          _mm_shuffle_epi32(ints[half], _MM_SHUFFLE(3, 2, 3, 2)));
    }
  }
  ZOR_SSE2_INLINE void ToF32(Vec a, __m128 (&f)[2]) {
    f[0] = _mm_cvtepi32_ps(LowInts(a));
    f[1] = _mm_cvtepi32_ps(HighInts(a));
  }
  ZOR_SSE2_INLINE Vec Truncated(const __m128d (&d)[4]) {
    __m128i ints[4];
    _Pragma("GCC unroll 4") for (int v = 0; v < 4; ++v) ints[v] =
        _mm_cvttpd_epi32(d[v]);
    return _mm_packs_epi32(_mm_unpacklo_epi64(ints[0], ints[1]),
                           _mm_unpacklo_epi64(ints[2], ints[3]));
  }
  ZOR_SSE2_INLINE Vec Truncated(const __m128 (&f)[2]) {
    return _mm_packs_epi32(_mm_cvttps_epi32(f[0]), _mm_cvttps_epi32(f[1]));
  }
};

struct Sse2I64 {
  using Vec = __m128i;
  static constexpr int kLanes = 2;
  ZOR_SSE2_INLINE Vec Set(std::int64_t x) { return _mm_set1_epi64x(x); }
  ZOR_SSE2_INLINE Vec Add(Vec a, Vec b) { return _mm_add_epi64(a, b); }
  ZOR_SSE2_INLINE Vec Subtract(Vec a, Vec b) { return _mm_sub_epi64(a, b); }
  ZOR_SSE2_INLINE Vec And(Vec a, Vec b) { return _mm_and_si128(a, b); }
  ZOR_SSE2_INLINE Vec Or(Vec a, Vec b) { return _mm_or_si128(a, b); }
  ZOR_SSE2_INLINE Vec AndNot(Vec a, Vec b) { return _mm_andnot_si128(b, a); }
  ZOR_SSE2_INLINE Vec FromMask(Sse2F64::Mask m) { return _mm_castpd_si128(m); }
  // SSE2 compares 32-bit halves: a lane is equal where both of its are.
  ZOR_SSE2_INLINE Sse2F64::Mask Equal(Vec a, Vec b) {
    const __m128i halves = _mm_cmpeq_epi32(a, b);
    return _mm_castsi128_pd(_mm_and_si128(
        halves, _mm_shuffle_epi32(halves, _MM_SHUFFLE(2, 3, 0, 1))));
  }
  ZOR_SSE2_INLINE Vec Bits(Sse2F64::Vec d) { return _mm_castpd_si128(d); }
  ZOR_SSE2_INLINE Sse2F64::Vec Doubles(Vec a) { return _mm_castsi128_pd(a); }
  ZOR_SSE2_INLINE std::int64_t Sum(Vec a) {
    std::int64_t lanes[kLanes];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), a);
    return lanes[0] + lanes[1];
  }
  ZOR_SSE2_INLINE Sse2F64::Vec LoadConverted(const std::int32_t* p) {
    return _mm_cvtepi32_pd(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
};

#endif  // ZOR_HAVE_SSE2

#if ZOR_HAVE_AVX2

namespace detail {

// A byte shuffle within each 128-bit half: byte k of the result is byte
// bytes[k] of the source's half (-1: zero).
struct Shuffle {
  alignas(16) std::int8_t bytes[16];
};

// Value k of 8 interleaved triples, from the 16 bytes of a half that start
// at byte `from`, into the low byte of 16-bit lane i for i from `first` to
// `last`; the other lanes 0.
constexpr Shuffle TripleBytes(int k, int from, int first, int last) {
  Shuffle s{};
  for (int b = 0; b < 16; ++b) {
    const int i = b / 2;
    s.bytes[b] = b % 2 == 0 && i >= first && i <= last
                     ? static_cast<std::int8_t>(3 * i + k - from)
                     : -1;
  }
  return s;
}

// The 8 uint16 of vector k turned so that word w holds the lane that
// element w of each 8-element part of the interleaved output takes from
// vector k, where it takes one: parts 0, 1, 2 hold elements
// 8 * part + w = 3 * lane + k, so word w serves the part whose element
// there belongs to vector k.
constexpr Shuffle TurnedWords(int k) {
  Shuffle s{};
  for (int b = 0; b < 16; ++b) {
    const int w = b / 2;
    int part = 0;
    while ((8 * part + w) % 3 != k) ++part;
    const int lane = (8 * part + w) / 3;
    s.bytes[b] = static_cast<std::int8_t>(2 * lane + b % 2);
  }
  return s;
}

// A half's 24 bytes are read as its bytes 0-15, which hold triples 0-4,
// and its bytes 8-23, which hold triples 5-7.
inline constexpr Shuffle kFirstBytes[3] = {
    TripleBytes(0, 0, 0, 4), TripleBytes(1, 0, 0, 4), TripleBytes(2, 0, 0, 4)};
inline constexpr Shuffle kSecondBytes[3] = {
    TripleBytes(0, 8, 5, 7), TripleBytes(1, 8, 5, 7), TripleBytes(2, 8, 5, 7)};
inline constexpr Shuffle kTurned[3] = {TurnedWords(0), TurnedWords(1),
                                       TurnedWords(2)};

}  // namespace detail

// Lanes 0-7 lie in the low 128-bit half, 8-15 in the high half: the byte
// shuffles of LoadTriples and StoreTriples work within halves.
struct Avx2I16 {
  using Vec = __m256i;
  using Mask = __m256i;
  static constexpr int kLanes = 16;
  ZOR_AVX2_INLINE Vec Set(std::int16_t x) { return _mm256_set1_epi16(x); }
  ZOR_AVX2_INLINE Vec Subtract(Vec a, Vec b) { return _mm256_sub_epi16(a, b); }
  ZOR_AVX2_INLINE Vec Min(Vec a, Vec b) { return _mm256_min_epi16(a, b); }
  ZOR_AVX2_INLINE Vec Max(Vec a, Vec b) { return _mm256_max_epi16(a, b); }
  ZOR_AVX2_INLINE Mask Equal(Vec a, Vec b) { return _mm256_cmpeq_epi16(a, b); }
  // Masks are all ones or all zeros in each lane, so the byte-wise blend
  // decides as the whole lane does.
  ZOR_AVX2_INLINE Vec Select(Mask m, Vec a, Vec b) {
    return _mm256_blendv_epi8(b, a, m);
  }
  ZOR_AVX2_INLINE Vec LoadWidened(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  ZOR_AVX2_INLINE void Store(std::uint16_t* p, Vec a) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), a);
  }
  // The shuffle in both halves.
  ZOR_AVX2_INLINE __m256i Pattern(const detail::Shuffle& s) {
    return _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(s.bytes)));
  }
  // Each half's 24 bytes as two loads that together cover them, and no
  // more.
  ZOR_AVX2_INLINE void LoadTriples(const std::uint8_t* p, Vec& a, Vec& b,
                                   Vec& c) {
    const __m256i first =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 24),
                            reinterpret_cast<const __m128i*>(p));
    const __m256i second =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 32),
                            reinterpret_cast<const __m128i*>(p + 8));
    Vec* out[3] = {&a, &b, &c};
    _Pragma("GCC unroll 3") for (int k = 0; k < 3; ++k) {
      *out[k] = _mm256_or_si256(
          _mm256_shuffle_epi8(first, Pattern(detail::kFirstBytes[k])),
          _mm256_shuffle_epi8(second, Pattern(detail::kSecondBytes[k])));
    }
  }
  // Part p takes word w from vector (8 * p + w) % 3: words 0, 3, 6 from
  // vector (8 * p) % 3, words 1, 4, 7 from the next, words 2, 5 from the
  // one after.
  ZOR_AVX2_INLINE void StoreTriples(std::uint16_t* p, Vec a, Vec b, Vec c) {
    const __m256i turned[3] = {
        _mm256_shuffle_epi8(a, Pattern(detail::kTurned[0])),
        _mm256_shuffle_epi8(b, Pattern(detail::kTurned[1])),
        _mm256_shuffle_epi8(c, Pattern(detail::kTurned[2]))};
    _Pragma("GCC unroll 3") for (int part = 0; part < 3; ++part) {
      const int first = (8 * part) % 3;
      const __m256i words = _mm256_blend_epi16(
          _mm256_blend_epi16(turned[(first + 2) % 3], turned[first], 0x49),
          turned[(first + 1) % 3], 0x92);
      _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(p + 24 + 8 * part),
                           reinterpret_cast<__m128i*>(p + 8 * part), words);
    }
  }
  ZOR_AVX2_INLINE void ToF64(Vec a, __m256d (&d)[4]) {
    const __m256i low = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(a));
    const __m256i high = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(a, 1));
    d[0] = _mm256_cvtepi32_pd(_mm256_castsi256_si128(low));
    d[1] = _mm256_cvtepi32_pd(_mm256_extracti128_si256(low, 1));
    d[2] = _mm256_cvtepi32_pd(_mm256_castsi256_si128(high));
    d[3] = _mm256_cvtepi32_pd(_mm256_extracti128_si256(high, 1));
  }
  ZOR_AVX2_INLINE void ToF32(Vec a, __m256 (&f)[2]) {
    f[0] = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(a)));
    f[1] = _mm256_cvtepi32_ps(
        _mm256_cvtepi16_epi32(_mm256_extracti128_si256(a, 1)));
  }
  ZOR_AVX2_INLINE Vec Truncated(const __m256d (&d)[4]) {
    __m128i ints[4];
    _Pragma("GCC unroll 4") for (int v = 0; v < 4; ++v) ints[v] =
        _mm256_cvttpd_epi32(d[v]);
    return _mm256_set_m128i(_mm_packus_epi32(ints[2], ints[3]),
                            _mm_packus_epi32(ints[0], ints[1]));
  }
  // The pack works within halves; the permutation puts the lanes in order.
  ZOR_AVX2_INLINE Vec Truncated(const __m256 (&f)[2]) {
    const __m256i packed = _mm256_packus_epi32(_mm256_cvttps_epi32(f[0]),
                                               _mm256_cvttps_epi32(f[1]));
    return _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0));
  }
};

struct Avx2I64 {
  using Vec = __m256i;
  static constexpr int kLanes = 4;
  ZOR_AVX2_INLINE Vec Set(std::int64_t x) { return _mm256_set1_epi64x(x); }
  ZOR_AVX2_INLINE Vec Add(Vec a, Vec b) { return _mm256_add_epi64(a, b); }
  ZOR_AVX2_INLINE Vec Subtract(Vec a, Vec b) { return _mm256_sub_epi64(a, b); }
  ZOR_AVX2_INLINE Vec And(Vec a, Vec b) { return _mm256_and_si256(a, b); }
  ZOR_AVX2_INLINE Vec Or(Vec a, Vec b) { return _mm256_or_si256(a, b); }
  ZOR_AVX2_INLINE Vec AndNot(Vec a, Vec b) { return _mm256_andnot_si256(b, a); }
  ZOR_AVX2_INLINE Vec FromMask(Avx2F64::Mask m) {
    return _mm256_castpd_si256(m);
  }
  ZOR_AVX2_INLINE Avx2F64::Mask Equal(Vec a, Vec b) {
    return _mm256_castsi256_pd(_mm256_cmpeq_epi64(a, b));
  }
  ZOR_AVX2_INLINE Vec Bits(Avx2F64::Vec d) { return _mm256_castpd_si256(d); }
  ZOR_AVX2_INLINE Avx2F64::Vec Doubles(Vec a) { return _mm256_castsi256_pd(a); }
  ZOR_AVX2_INLINE std::int64_t Sum(Vec a) {
    return Sse2I64::Sum(_mm_add_epi64(_mm256_castsi256_si128(a),
                                      _mm256_extracti128_si256(a, 1)));
  }
  ZOR_AVX2_INLINE Avx2F64::Vec LoadConverted(const std::int32_t* p) {
    return _mm256_cvtepi32_pd(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
};

#endif  // ZOR_HAVE_AVX2

#if ZOR_HAVE_AVX512

// Lanes 0-15 lie in the low 256-bit half, 16-31 in the high half, each
// half as Avx2I16's.
struct Avx512I16 {
  using Vec = __m512i;
  using Mask = __mmask32;
  static constexpr int kLanes = 32;
  ZOR_AVX512_INLINE Vec Set(std::int16_t x) { return _mm512_set1_epi16(x); }
  ZOR_AVX512_INLINE Vec Subtract(Vec a, Vec b) {
    return _mm512_sub_epi16(a, b);
  }
  ZOR_AVX512_INLINE Vec Min(Vec a, Vec b) { return _mm512_min_epi16(a, b); }
  ZOR_AVX512_INLINE Vec Max(Vec a, Vec b) { return _mm512_max_epi16(a, b); }
  ZOR_AVX512_INLINE Mask Equal(Vec a, Vec b) {
    return _mm512_cmpeq_epi16_mask(a, b);
  }
  ZOR_AVX512_INLINE Vec Select(Mask m, Vec a, Vec b) {
    return _mm512_mask_blend_epi16(m, b, a);
  }
  ZOR_AVX512_INLINE Vec LoadWidened(const std::uint8_t* p) {
    return _mm512_cvtepu8_epi16(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  ZOR_AVX512_INLINE void Store(std::uint16_t* p, Vec a) {
    _mm512_storeu_si512(p, a);
  }
  ZOR_AVX512_INLINE Vec Joined(__m256i low, __m256i high) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
  }
  ZOR_AVX512_INLINE __m256i Low(Vec a) { return _mm512_castsi512_si256(a); }
  ZOR_AVX512_INLINE __m256i High(Vec a) {
    return _mm512_extracti64x4_epi64(a, 1);
  }
  // Interleaved values as two blocks of Avx2I16's shuffles.
  ZOR_AVX512_INLINE void LoadTriples(const std::uint8_t* p, Vec& a, Vec& b,
                                     Vec& c) {
    __m256i low[3], high[3];
    Avx2I16::LoadTriples(p, low[0], low[1], low[2]);
    Avx2I16::LoadTriples(p + 48, high[0], high[1], high[2]);
    a = Joined(low[0], high[0]);
    b = Joined(low[1], high[1]);
    c = Joined(low[2], high[2]);
  }
  ZOR_AVX512_INLINE void StoreTriples(std::uint16_t* p, Vec a, Vec b, Vec c) {
    Avx2I16::StoreTriples(p, Low(a), Low(b), Low(c));
    Avx2I16::StoreTriples(p + 48, High(a), High(b), High(c));
  }
  ZOR_AVX512_INLINE void ToF64(Vec a, __m512d (&d)[4]) {
    const __m512i ints[2] = {_mm512_cvtepi16_epi32(Low(a)),
                             _mm512_cvtepi16_epi32(High(a))};
    _Pragma("GCC unroll 2") for (int half = 0; half < 2; ++half) {
      d[2 * half] = _mm512_cvtepi32_pd(_mm512_castsi512_si256(ints[half]));
      d[2 * half + 1] =
          _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(ints[half], 1));
    }
  }
  ZOR_AVX512_INLINE void ToF32(Vec a, __m512 (&f)[2]) {
    f[0] = _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(Low(a)));
    f[1] = _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(High(a)));
  }
  // Each value fits the 16-bit lanes that keep its low bits.
  ZOR_AVX512_INLINE Vec Truncated(const __m512d (&d)[4]) {
    __m256i halves[2];
    _Pragma("GCC unroll 2") for (int half = 0; half < 2; ++half) {
      halves[half] =
          _mm512_cvtepi32_epi16(Joined(_mm512_cvttpd_epi32(d[2 * half]),
                                       _mm512_cvttpd_epi32(d[2 * half + 1])));
    }
    return Joined(halves[0], halves[1]);
  }
  ZOR_AVX512_INLINE Vec Truncated(const __m512 (&f)[2]) {
    return Joined(_mm512_cvtepi32_epi16(_mm512_cvttps_epi32(f[0])),
                  _mm512_cvtepi32_epi16(_mm512_cvttps_epi32(f[1])));
  }
};

struct Avx512I64 {
  using Vec = __m512i;
  static constexpr int kLanes = 8;
  ZOR_AVX512_INLINE Vec Set(std::int64_t x) { return _mm512_set1_epi64(x); }
  ZOR_AVX512_INLINE Vec Add(Vec a, Vec b) { return _mm512_add_epi64(a, b); }
  ZOR_AVX512_INLINE Vec Subtract(Vec a, Vec b) {
    return _mm512_sub_epi64(a, b);
  }
  ZOR_AVX512_INLINE Vec And(Vec a, Vec b) { return _mm512_and_si512(a, b); }
  ZOR_AVX512_INLINE Vec Or(Vec a, Vec b) { return _mm512_or_si512(a, b); }
  ZOR_AVX512_INLINE Vec AndNot(Vec a, Vec b) {
    return _mm512_andnot_si512(b, a);
  }
  ZOR_AVX512_INLINE Vec FromMask(Avx512F64::Mask m) {
    return _mm512_movm_epi64(m);
  }
  ZOR_AVX512_INLINE Avx512F64::Mask Equal(Vec a, Vec b) {
    return _mm512_cmpeq_epi64_mask(a, b);
  }
  ZOR_AVX512_INLINE Vec Bits(Avx512F64::Vec d) {
    return _mm512_castpd_si512(d);
  }
  ZOR_AVX512_INLINE Avx512F64::Vec Doubles(Vec a) {
    return _mm512_castsi512_pd(a);
  }
  ZOR_AVX512_INLINE std::int64_t Sum(Vec a) {
    return Avx2I64::Sum(_mm256_add_epi64(_mm512_castsi512_si256(a),
                                         _mm512_extracti64x4_epi64(a, 1)));
  }
  ZOR_AVX512_INLINE Avx512F64::Vec LoadConverted(const std::int32_t* p) {
    return _mm512_cvtepi32_pd(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
};

#endif  // ZOR_HAVE_AVX512

#if ZOR_HAVE_NEON

struct NeonI16 {
  using Vec = int16x8_t;
  using Mask = uint16x8_t;
  static constexpr int kLanes = 8;
  ZOR_NEON_INLINE Vec Set(std::int16_t x) { return vdupq_n_s16(x); }
  ZOR_NEON_INLINE Vec Subtract(Vec a, Vec b) { return vsubq_s16(a, b); }
  ZOR_NEON_INLINE Vec Min(Vec a, Vec b) { return vminq_s16(a, b); }
  ZOR_NEON_INLINE Vec Max(Vec a, Vec b) { return vmaxq_s16(a, b); }
  ZOR_NEON_INLINE Mask Equal(Vec a, Vec b) { return vceqq_s16(a, b); }
  ZOR_NEON_INLINE Vec Select(Mask m, Vec a, Vec b) {
    return vbslq_s16(m, a, b);
  }
  ZOR_NEON_INLINE Vec Widened(uint8x8_t bytes) {
    return vreinterpretq_s16_u16(vmovl_u8(bytes));
  }
  ZOR_NEON_INLINE Vec LoadWidened(const std::uint8_t* p) {
    return Widened(vld1_u8(p));
  }
  ZOR_NEON_INLINE void Store(std::uint16_t* p, Vec a) {
    vst1q_u16(p, vreinterpretq_u16_s16(a));
  }
  ZOR_NEON_INLINE void LoadTriples(const std::uint8_t* p, Vec& a, Vec& b,
                                   Vec& c) {
    const uint8x8x3_t v = vld3_u8(p);
    a = Widened(v.val[0]);
    b = Widened(v.val[1]);
    c = Widened(v.val[2]);
  }
  ZOR_NEON_INLINE void StoreTriples(std::uint16_t* p, Vec a, Vec b, Vec c) {
    vst3q_u16(p,
              uint16x8x3_t{{vreinterpretq_u16_s16(a), vreinterpretq_u16_s16(b),
                            vreinterpretq_u16_s16(c)}});
  }
  ZOR_NEON_INLINE void ToF64(Vec a, float64x2_t (&d)[4]) {
    const int32x4_t ints[2] = {vmovl_s16(vget_low_s16(a)),
                               vmovl_s16(vget_high_s16(a))};
    _Pragma("GCC unroll 2") for (int half = 0; half < 2; ++half) {
      d[2 * half] = vcvtq_f64_s64(vmovl_s32(vget_low_s32(ints[half])));
      d[2 * half + 1] = vcvtq_f64_s64(vmovl_s32(vget_high_s32(ints[half])));
    }
  }
  ZOR_NEON_INLINE void ToF32(Vec a, float32x4_t (&f)[2]) {
    f[0] = vcvtq_f32_s32(vmovl_s16(vget_low_s16(a)));
    f[1] = vcvtq_f32_s32(vmovl_s16(vget_high_s16(a)));
  }
  // The conversions truncate toward zero; each value fits the narrower
  // lanes that keep its low bits.
  ZOR_NEON_INLINE Vec Truncated(const float64x2_t (&d)[4]) {
    int32x4_t ints[2];
    _Pragma("GCC unroll 2") for (int half = 0; half < 2; ++half) {
      ints[half] = vcombine_s32(vmovn_s64(vcvtq_s64_f64(d[2 * half])),
                                vmovn_s64(vcvtq_s64_f64(d[2 * half + 1])));
    }
    return vcombine_s16(vmovn_s32(ints[0]), vmovn_s32(ints[1]));
  }
  ZOR_NEON_INLINE Vec Truncated(const float32x4_t (&f)[2]) {
    return vcombine_s16(vmovn_s32(vcvtq_s32_f32(f[0])),
                        vmovn_s32(vcvtq_s32_f32(f[1])));
  }
};

struct NeonI64 {
  using Vec = int64x2_t;
  static constexpr int kLanes = 2;
  ZOR_NEON_INLINE Vec Set(std::int64_t x) { return vdupq_n_s64(x); }
  ZOR_NEON_INLINE Vec Add(Vec a, Vec b) { return vaddq_s64(a, b); }
  ZOR_NEON_INLINE Vec Subtract(Vec a, Vec b) { return vsubq_s64(a, b); }
  ZOR_NEON_INLINE Vec And(Vec a, Vec b) { return vandq_s64(a, b); }
  ZOR_NEON_INLINE Vec Or(Vec a, Vec b) { return vorrq_s64(a, b); }
  ZOR_NEON_INLINE Vec AndNot(Vec a, Vec b) { return vbicq_s64(a, b); }
  ZOR_NEON_INLINE Vec FromMask(NeonF64::Mask m) {
    return vreinterpretq_s64_u64(m);
  }
  ZOR_NEON_INLINE NeonF64::Mask Equal(Vec a, Vec b) { return vceqq_s64(a, b); }
  ZOR_NEON_INLINE Vec Bits(NeonF64::Vec d) { return vreinterpretq_s64_f64(d); }
  ZOR_NEON_INLINE NeonF64::Vec Doubles(Vec a) {
    return vreinterpretq_f64_s64(a);
  }
  ZOR_NEON_INLINE std::int64_t Sum(Vec a) { return vaddvq_s64(a); }
  ZOR_NEON_INLINE NeonF64::Vec LoadConverted(const std::int32_t* p) {
    return vcvtq_f64_s64(vmovl_s32(vld1_s32(p)));
  }
};

#endif  // ZOR_HAVE_NEON

#if ZOR_HAVE_SSE2
using BaselineI16 = Sse2I16;
using BaselineI64 = Sse2I64;
#elif ZOR_HAVE_NEON
using BaselineI16 = NeonI16;
using BaselineI64 = NeonI64;
#endif

}  // namespace zor::lanes

// Includes the kernel file ZOR_KERNELS once per set this build has, each
// time with ZOR_LANES_F64, ZOR_LANES_F32, ZOR_LANES_I16 and ZOR_LANES_I64
// the set's vocabularies, ZOR_LANES_TARGET its function attributes and
// ZOR_LANES_NAMESPACE the namespace (baseline, avx2, avx512) that receives the
// kernels.
#define ZOR_LANES_INSTANTIATE "frame/lanes_instantiate.inc"

#endif  // ZOR_MATH_FRAME_LANES_H
