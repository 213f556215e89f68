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
#include <limits>

#include "frame/cpu.h"

#if ZOR_HAVE_SSE2
#include <emmintrin.h>
#endif
#if ZOR_HAVE_AVX2 || ZOR_HAVE_AVX512
// GCC 12's _mm*_undefined_* initialise a variable from itself, which its
// own uninitialised-use warnings then report wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
#if ZOR_HAVE_NEON
#include <arm_neon.h>
#endif

// A 32-bit host may call with the stack aligned to 4 bytes only; vector
// code realigns it for its 16- and 32-byte spills.
#if defined(__i386__)
#define ZOR_REALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#define ZOR_REALIGN_STACK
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
#define ZOR_BASELINE_PATH(name) &baseline::name
#else
#define ZOR_BASELINE_PATH(name) nullptr
#endif
#if ZOR_HAVE_AVX2
#define ZOR_AVX2_PATH(name) &avx2::name
#else
#define ZOR_AVX2_PATH(name) nullptr
#endif
#if ZOR_HAVE_AVX512
#define ZOR_AVX512_PATH(name) &avx512::name
#else
#define ZOR_AVX512_PATH(name) nullptr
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

#if defined(__x86_64__)
inline constexpr int kX86Registers = 16;
#else
inline constexpr int kX86Registers = 8;
#endif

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
  ZOR_SSE2_INLINE Vec Select(Mask m, Vec a, Vec b) {
    return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b));
  }
  ZOR_SSE2_INLINE Vec LoadWidened(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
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
    a = Permute(Permute(v0, 0, 3, 6, 9, 12, 15, 0, 0, v1), 0, 1, 2, 3, 4, 5,
                10, 13, v2);
    b = Permute(Permute(v0, 1, 4, 7, 10, 13, 0, 0, 0, v1), 0, 1, 2, 3, 4, 8,
                11, 14, v2);
    c = Permute(Permute(v0, 2, 5, 8, 11, 14, 0, 0, 0, v1), 0, 1, 2, 3, 4, 9,
                12, 15, v2);
  }
  // Each output vector from a and b, completed from c.
  ZOR_AVX512_INLINE void StoreTriples(double* p, Vec a, Vec b, Vec c) {
    Store(p, Permute(Permute(a, 0, 8, 0, 1, 9, 0, 2, 10, b), 0, 1, 8, 3, 4, 9,
                     6, 7, c));
    Store(p + 8, Permute(Permute(a, 0, 3, 11, 0, 4, 12, 0, 5, b), 10, 1, 2, 11,
                         4, 5, 12, 7, c));
    Store(p + 16, Permute(Permute(a, 13, 0, 6, 14, 0, 7, 15, 0, b), 0, 13, 2,
                          3, 14, 5, 6, 15, c));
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
  ZOR_NEON_INLINE Vec Select(Mask m, Vec a, Vec b) { return vbslq_f64(m, a, b); }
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
#define ZOR_HAVE_BASELINE_LANES 1
using BaselineF64 = Sse2F64;
using BaselineF32 = Sse2F32;
#elif ZOR_HAVE_NEON
#define ZOR_HAVE_BASELINE_LANES 1
using BaselineF64 = NeonF64;
using BaselineF32 = NeonF32;
#endif

}  // namespace zor::lanes

// Includes the kernel file ZOR_KERNELS once per set this build has, each
// time with ZOR_LANES_F64 and ZOR_LANES_F32 the set's vocabularies,
// ZOR_LANES_TARGET its function attributes and ZOR_LANES_NAMESPACE the
// namespace (baseline, avx2, avx512) that receives the kernels.
#define ZOR_LANES_INSTANTIATE "frame/lanes_instantiate.inc"

#endif  // ZOR_MATH_FRAME_LANES_H
