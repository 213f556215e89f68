// Hexcone conversion of 8-bit pixels between RGB and HSI: RGBtoHSI and
// HSItoRGB.
//
// Every floating-to-integer conversion here truncates toward zero, and every
// value converted lies well inside the range of int: the hue is in [0, 360),
// the saturation in [0, 255] and each channel of HSItoRGB in [0, 255] up to
// rounding (a value a hair below 0 truncates to 0, one a hair above 255 to
// 255). A channel is stored as the low 8 bits of its int.
//
// Neither function branches on the hue's sector: the sector picks entries
// of small tables (and, in RGBtoHSI, a difference by conditional moves)
// instead, which keeps random colours free of mispredicted branches. Each
// table entry is computed by the formula it stands for.
//
// The row routines run the same per-pixel code; RgbToHsiRow also converts
// blocks of 8 (SSE2), 16 (AVX2) or 32 (AVX-512) pixels side by side, with the same
// results (see hsi_byte_lanes.inc).
#include <array>
#include <cstddef>
#include <cstdint>

#include "zor_math_internal/colour_rows.h"
#include "frame/lanes.h"
#include "zor_math.h"

namespace zor::colour {
namespace {

// RGBtoHSI's terms of the hue by the pixel's case, 2 * (red is not the
// maximum) + (green < blue): red the maximum with green >= blue (0) or
// green < blue (1), green the maximum (2), blue alone the maximum (3).
// The offset is the sector's (-0.0 leaves the quotient as it is); the lift
// is 360 in case 1 alone, the only one whose hue is below 0 (-0.0 again
// leaves the others as they are).
struct HueTerms {
  double offset[4];
  double lift[4];
};
constexpr HueTerms kHueTerms = {{-0.0, -0.0, 2.0, 4.0},
                                {-0.0, 360.0, -0.0, -0.0}};

// HSItoRGB by the byte hue h, with H = h * 360 / 255 whole degrees, chroma
// K and base level L. Each sector has one channel at the intensity I, one
// at L and one on a ramp, L + slope * K, where slope is the sector's factor
// of K with its sign:
//   H 0-60:    green   (H / 60.0) * K + L
//   H 61-119:  red     L - ((H / 60.0) - 2.0) * K
//   H 120-179: blue    L + ((H / 60.0) - 2.0) * K
//   H 180-239: green   L - ((H / 60.0) - 4.0) * K
//   H 240-300: red     L + ((H / 60.0) - 4.0) * K
//   H 301-360: blue    -(((H - 360.0) / 60.0) * K - L)
// Negating the factor is exact, and a - b equals a + (-b), so each ramp
// rounds exactly as its formula (the last one's sign change turns a zero
// into -0.0, which truncates to the same 0).
struct HueEntry {
  double slope;
  // Where red, green and blue come from: 0 the intensity, 1 the ramp, 2 L.
  unsigned char red, green, blue;
};

constexpr HueEntry MakeHueEntry(int hue) {
  // Whole degrees 0..360. The integer quotient equals the truncation of
  // hue * 360.0 / 255.0: a quotient that is not whole stays at least 1/255
  // away from the next integer, far beyond the rounding of the division.
  const int degrees = hue * 360 / 255;
  const double h = degrees;
  if (degrees <= 60) return {h / 60.0, 0, 1, 2};
  if (degrees < 120) return {-((h / 60.0) - 2.0), 1, 0, 2};
  if (degrees < 180) return {(h / 60.0) - 2.0, 2, 0, 1};
  if (degrees < 240) return {-((h / 60.0) - 4.0), 2, 1, 0};
  if (degrees <= 300) return {(h / 60.0) - 4.0, 1, 2, 0};
  return {-((h - 360.0) / 60.0), 0, 2, 1};
}

constexpr std::array<HueEntry, 256> MakeHueTable() {
  std::array<HueEntry, 256> table{};
  for (int hue = 0; hue < 256; ++hue) table[hue] = MakeHueEntry(hue);
  return table;
}

constexpr std::array<HueEntry, 256> kHues = MakeHueTable();

// RGBtoHSI's saturation, (delta / maximum) * 255.0 truncated, for every
// maximum and delta at most the maximum (entry maximum * 256 + delta): a
// table, which takes that division off the divider the hue needs.
constexpr std::array<unsigned char, 256 * 256> MakeSaturations() {
  std::array<unsigned char, 256 * 256> table{};
  for (int maximum = 1; maximum < 256; ++maximum) {
    for (int delta = 1; delta <= maximum; ++delta) {
      table[maximum * 256 + delta] = static_cast<unsigned char>(
          static_cast<int>((static_cast<double>(delta) / maximum) * 255.0));
    }
  }
  return table;
}

constexpr std::array<unsigned char, 256 * 256> kSaturations =
    MakeSaturations();

// RGBtoHSI of one pixel: the export itself (defined below), reached
// through a second name that binds inside the library (calls within a DLL
// bind there anyway; an ELF library needs the name hidden). Its code stays
// in the export: inlined into it from a function of its own, it compiled
// to code nearly a fifth slower per call.
#if defined(_WIN32)
#define ZOR_INSIDE_THE_LIBRARY
#else
#define ZOR_INSIDE_THE_LIBRARY __attribute__((visibility("hidden")))
#endif
extern "C" void ZorRgbToHsiPixel(unsigned char red, unsigned char green,
                                 unsigned char blue, int* hue,
                                 int* saturation, int* intensity) noexcept
    __attribute__((alias("RGBtoHSI"))) ZOR_INSIDE_THE_LIBRARY;
#undef ZOR_INSIDE_THE_LIBRARY

// HSItoRGB of one pixel: the export's code.
inline void HsiToRgbOne(unsigned char hue, unsigned char saturation,
                        unsigned char intensity, unsigned char* red,
                        unsigned char* green, unsigned char* blue) {
  // A grey (hue and saturation 0) needs no shortcut: its chroma is 0, so
  // its ramp and base level are the intensity itself.
  const HueEntry& entry = kHues[hue];
  const double level = intensity;
  const double chroma = (saturation * level) / 255.0;
  const double base = level - chroma;
  const int channels[3] = {intensity,
                           static_cast<int>(entry.slope * chroma + base),
                           static_cast<int>(base)};
  *red = static_cast<unsigned char>(channels[entry.red]);
  *green = static_cast<unsigned char>(channels[entry.green]);
  *blue = static_cast<unsigned char>(channels[entry.blue]);
}

#if ZOR_HAVE_SSE2
// The vector paths work on blocks of kPixels pixels (8 with SSE2, 16 with
// AVX2): each channel as int16 lanes of one register, the divisions in
// float and double lanes. Their short loops over channels and vectors are
// unrolled, so that the arrays they index stay in registers.
#define ZOR_UNROLLED _Pragma("GCC unroll 8")

namespace baseline {

constexpr int kPixels = 8;
constexpr int kVectors = 4;       // of two doubles
constexpr int kFloatVectors = 2;  // of four floats
typedef std::int16_t Words __attribute__((vector_size(16)));
typedef double Doubles __attribute__((vector_size(16)));
typedef float Floats __attribute__((vector_size(16)));

__attribute__((always_inline)) inline __m128i Raw(Words words) {
  return reinterpret_cast<__m128i>(words);
}

// The low and high four int16 lanes of `words`, sign-extended to int32.
__attribute__((always_inline)) inline __m128i LowInts(Words words) {
  return _mm_srai_epi32(_mm_unpacklo_epi16(Raw(words), Raw(words)), 16);
}
__attribute__((always_inline)) inline __m128i HighInts(Words words) {
  return _mm_srai_epi32(_mm_unpackhi_epi16(Raw(words), Raw(words)), 16);
}

__attribute__((always_inline)) inline void ToDoubles(
    Words words, Doubles (&out)[kVectors]) {
  const __m128i ints[2] = {LowInts(words), HighInts(words)};
  ZOR_UNROLLED
  for (int half = 0; half < 2; ++half) {
    out[2 * half] = reinterpret_cast<Doubles>(_mm_cvtepi32_pd(ints[half]));
    out[2 * half + 1] = reinterpret_cast<Doubles>(_mm_cvtepi32_pd(
        _mm_shuffle_epi32(ints[half], _MM_SHUFFLE(3, 2, 3, 2))));
  }
}

__attribute__((always_inline)) inline void ToFloats(
    Words words, Floats (&out)[kFloatVectors]) {
  out[0] = reinterpret_cast<Floats>(_mm_cvtepi32_ps(LowInts(words)));
  out[1] = reinterpret_cast<Floats>(_mm_cvtepi32_ps(HighInts(words)));
}

// Signed saturation leaves every result, 0..359, as it is.
__attribute__((always_inline)) inline Words TruncatedWords(
    const Doubles (&values)[kVectors]) {
  __m128i ints[kVectors];
  ZOR_UNROLLED
  for (int v = 0; v < kVectors; ++v) {
    ints[v] = _mm_cvttpd_epi32(reinterpret_cast<__m128d>(values[v]));
  }
  return reinterpret_cast<Words>(
      _mm_packs_epi32(_mm_unpacklo_epi64(ints[0], ints[1]),
                      _mm_unpacklo_epi64(ints[2], ints[3])));
}

__attribute__((always_inline)) inline Words TruncatedWords(
    const Floats (&values)[kFloatVectors]) {
  return reinterpret_cast<Words>(_mm_packs_epi32(
      _mm_cvttps_epi32(reinterpret_cast<__m128>(values[0])),
      _mm_cvttps_epi32(reinterpret_cast<__m128>(values[1]))));
}

__attribute__((always_inline)) inline void LoadPlanes(
    const std::uint8_t* rgb, std::size_t plane, Words (&channels)[3]) {
  ZOR_UNROLLED
  for (int c = 0; c < 3; ++c) {
    const __m128i bytes = _mm_loadl_epi64(
        reinterpret_cast<const __m128i*>(rgb + c * plane));
    channels[c] = reinterpret_cast<Words>(
        _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
  }
}

__attribute__((always_inline)) inline void StorePlanes(
    const Words (&hsi)[3], std::uint16_t* out, std::size_t plane) {
  ZOR_UNROLLED
  for (int c = 0; c < 3; ++c) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c * plane), Raw(hsi[c]));
  }
}

// SSE2 has no byte shuffle: interleaved pixels go through planes on the
// stack.
__attribute__((always_inline)) inline void LoadInterleaved(
    const std::uint8_t* rgb, Words (&channels)[3]) {
  alignas(16) std::uint8_t planes[3 * kPixels];
  ZOR_UNROLLED
  for (int i = 0; i < kPixels; ++i) {
    ZOR_UNROLLED
    for (int c = 0; c < 3; ++c) planes[c * kPixels + i] = rgb[3 * i + c];
  }
  LoadPlanes(planes, kPixels, channels);
}

__attribute__((always_inline)) inline void StoreInterleaved(
    const Words (&hsi)[3], std::uint16_t* out) {
  alignas(16) std::uint16_t planes[3 * kPixels];
  StorePlanes(hsi, planes, kPixels);
  ZOR_UNROLLED
  for (int i = 0; i < kPixels; ++i) {
    ZOR_UNROLLED
    for (int c = 0; c < 3; ++c) out[3 * i + c] = planes[c * kPixels + i];
  }
}

#define ZOR_LANES_INLINE __attribute__((always_inline)) inline
#define ZOR_LANES_ENTRY ZOR_REALIGN_STACK
#include "colour/hsi_byte_lanes.inc"
#undef ZOR_LANES_INLINE
#undef ZOR_LANES_ENTRY

}  // namespace baseline
#endif

#if ZOR_HAVE_AVX2
namespace avx2 {

// A block's pixels 0-7 lie in the low 128-bit half of every register,
// pixels 8-15 in the high half: the byte shuffles work within halves.
constexpr int kPixels = 16;
constexpr int kVectors = 4;       // of four doubles
constexpr int kFloatVectors = 2;  // of eight floats
typedef std::int16_t Words __attribute__((vector_size(32)));
typedef double Doubles __attribute__((vector_size(32)));
typedef float Floats __attribute__((vector_size(32)));

ZOR_AVX2_INLINE __m256i Raw(Words words) {
  return reinterpret_cast<__m256i>(words);
}

// Byte shuffles between interleaved pixels and channels, for the 8 pixels
// of one half: byte k of the result is byte bytes[k] of the source (-1:
// zero).
struct Shuffle {
  alignas(16) std::int8_t bytes[16];
};

// Channel c of pixels `first` to `last` of a half, from its 16 bytes that
// start at byte `from`, each into the low byte of an int16 lane; the other
// lanes 0.
constexpr Shuffle ChannelFrom(int c, int from, int first, int last) {
  Shuffle s{};
  for (int k = 0; k < 16; ++k) {
    const int pixel = k / 2;
    s.bytes[k] = k % 2 == 0 && pixel >= first && pixel <= last
                     ? static_cast<std::int8_t>(3 * pixel + c - from)
                     : -1;
  }
  return s;
}

// A half's 8 uint16 of channel c turned so that word k holds the value of
// the pixel that element k of each 8-element part of the interleaved
// output takes from channel c, where it takes one: parts 0, 1, 2 hold
// elements 8 * part + k = 3 * pixel + channel, so word k serves the part
// whose elements there belong to channel c.
constexpr Shuffle TurnedChannel(int c) {
  Shuffle s{};
  for (int k = 0; k < 16; ++k) {
    const int word = k / 2;
    // The part p with (8 * p + word) % 3 == c, and its pixel there.
    int part = 0;
    while ((8 * part + word) % 3 != c) ++part;
    const int pixel = (8 * part + word) / 3;
    s.bytes[k] = static_cast<std::int8_t>(2 * pixel + k % 2);
  }
  return s;
}

// A half's 24 bytes are read as its bytes 0-15, which hold pixels 0-4, and
// its bytes 8-23, which hold pixels 5-7.
constexpr Shuffle kFirstBytes[3] = {ChannelFrom(0, 0, 0, 4),
                                    ChannelFrom(1, 0, 0, 4),
                                    ChannelFrom(2, 0, 0, 4)};
constexpr Shuffle kSecondBytes[3] = {ChannelFrom(0, 8, 5, 7),
                                     ChannelFrom(1, 8, 5, 7),
                                     ChannelFrom(2, 8, 5, 7)};

constexpr Shuffle kTurned[3] = {TurnedChannel(0), TurnedChannel(1),
                                TurnedChannel(2)};

// The shuffle in both halves.
ZOR_AVX2_INLINE __m256i Pattern(const Shuffle& s) {
  return _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(s.bytes)));
}

// Four int32 lanes of each half of `words`: the low ones of both halves,
// or the high ones.
ZOR_AVX2_INLINE void ToDoubles(Words words, Doubles (&out)[kVectors]) {
  const __m256i low = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(Raw(words)));
  const __m256i high =
      _mm256_cvtepi16_epi32(_mm256_extracti128_si256(Raw(words), 1));
  out[0] = reinterpret_cast<Doubles>(
      _mm256_cvtepi32_pd(_mm256_castsi256_si128(low)));
  out[1] = reinterpret_cast<Doubles>(
      _mm256_cvtepi32_pd(_mm256_extracti128_si256(low, 1)));
  out[2] = reinterpret_cast<Doubles>(
      _mm256_cvtepi32_pd(_mm256_castsi256_si128(high)));
  out[3] = reinterpret_cast<Doubles>(
      _mm256_cvtepi32_pd(_mm256_extracti128_si256(high, 1)));
}

ZOR_AVX2_INLINE void ToFloats(Words words, Floats (&out)[kFloatVectors]) {
  out[0] = reinterpret_cast<Floats>(_mm256_cvtepi32_ps(
      _mm256_cvtepi16_epi32(_mm256_castsi256_si128(Raw(words)))));
  out[1] = reinterpret_cast<Floats>(_mm256_cvtepi32_ps(
      _mm256_cvtepi16_epi32(_mm256_extracti128_si256(Raw(words), 1))));
}

// Unsigned saturation leaves every result, 0..359, as it is.
ZOR_AVX2_INLINE Words TruncatedWords(const Doubles (&values)[kVectors]) {
  __m128i ints[kVectors];
  ZOR_UNROLLED
  for (int v = 0; v < kVectors; ++v) {
    ints[v] = _mm256_cvttpd_epi32(reinterpret_cast<__m256d>(values[v]));
  }
  return reinterpret_cast<Words>(
      _mm256_set_m128i(_mm_packus_epi32(ints[2], ints[3]),
                       _mm_packus_epi32(ints[0], ints[1])));
}

ZOR_AVX2_INLINE Words TruncatedWords(const Floats (&values)[kFloatVectors]) {
  // The pack works within halves; the permutation puts pixels in order.
  const __m256i packed = _mm256_packus_epi32(
      _mm256_cvttps_epi32(reinterpret_cast<__m256>(values[0])),
      _mm256_cvttps_epi32(reinterpret_cast<__m256>(values[1])));
  return reinterpret_cast<Words>(
      _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)));
}

ZOR_AVX2_INLINE void LoadPlanes(const std::uint8_t* rgb, std::size_t plane,
                                Words (&channels)[3]) {
  ZOR_UNROLLED
  for (int c = 0; c < 3; ++c) {
    channels[c] = reinterpret_cast<Words>(_mm256_cvtepu8_epi16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + c * plane))));
  }
}

ZOR_AVX2_INLINE void StorePlanes(const Words (&hsi)[3], std::uint16_t* out,
                                 std::size_t plane) {
  ZOR_UNROLLED
  for (int c = 0; c < 3; ++c) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c * plane),
                        Raw(hsi[c]));
  }
}

ZOR_AVX2_INLINE void LoadInterleaved(const std::uint8_t* rgb,
                                     Words (&channels)[3]) {
  // Each half's 24 bytes as two loads that together cover them, and no
  // more.
  const __m256i first = _mm256_loadu2_m128i(
      reinterpret_cast<const __m128i*>(rgb + 24),
      reinterpret_cast<const __m128i*>(rgb));
  const __m256i second = _mm256_loadu2_m128i(
      reinterpret_cast<const __m128i*>(rgb + 32),
      reinterpret_cast<const __m128i*>(rgb + 8));
  ZOR_UNROLLED
  for (int c = 0; c < 3; ++c) {
    channels[c] = reinterpret_cast<Words>(
        _mm256_or_si256(_mm256_shuffle_epi8(first, Pattern(kFirstBytes[c])),
                        _mm256_shuffle_epi8(second, Pattern(kSecondBytes[c]))));
  }
}

ZOR_AVX2_INLINE void StoreInterleaved(const Words (&hsi)[3],
                                      std::uint16_t* out) {
  const __m256i turned[3] = {
      _mm256_shuffle_epi8(Raw(hsi[0]), Pattern(kTurned[0])),
      _mm256_shuffle_epi8(Raw(hsi[1]), Pattern(kTurned[1])),
      _mm256_shuffle_epi8(Raw(hsi[2]), Pattern(kTurned[2]))};
  // Part p takes word k from channel (8 * p + k) % 3: words 0, 3, 6 from
  // channel (8 * p) % 3, words 1, 4, 7 from the next, words 2, 5 from the
  // one after.
  ZOR_UNROLLED
  for (int part = 0; part < 3; ++part) {
    const int first = (8 * part) % 3;
    const __m256i bytes = _mm256_blend_epi16(
        _mm256_blend_epi16(turned[(first + 2) % 3], turned[first], 0x49),
        turned[(first + 1) % 3], 0x92);
    _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(out + 24 + 8 * part),
                         reinterpret_cast<__m128i*>(out + 8 * part), bytes);
  }
}

#define ZOR_LANES_INLINE ZOR_AVX2_INLINE
#define ZOR_LANES_ENTRY ZOR_TARGET_AVX2
#include "colour/hsi_byte_lanes.inc"
#undef ZOR_LANES_INLINE
#undef ZOR_LANES_ENTRY

}  // namespace avx2
#endif
#if ZOR_HAVE_AVX512
namespace avx512 {

// A block's pixels 0-15 lie in the low 256-bit half of every register,
// pixels 16-31 in the high half, each half in AVX2's order.
constexpr int kPixels = 32;
constexpr int kVectors = 4;       // of eight doubles
constexpr int kFloatVectors = 2;  // of sixteen floats
typedef std::int16_t Words __attribute__((vector_size(64)));
typedef double Doubles __attribute__((vector_size(64)));
typedef float Floats __attribute__((vector_size(64)));

ZOR_AVX512_INLINE __m512i Raw(Words words) {
  return reinterpret_cast<__m512i>(words);
}

ZOR_AVX512_INLINE __m512i Joined(__m256i low, __m256i high) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
}

// The 32 int16 lanes as int32: pixels 0-15 and 16-31.
ZOR_AVX512_INLINE __m512i LowInts(Words words) {
  return _mm512_cvtepi16_epi32(_mm512_castsi512_si256(Raw(words)));
}
ZOR_AVX512_INLINE __m512i HighInts(Words words) {
  return _mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(Raw(words), 1));
}

ZOR_AVX512_INLINE void ToDoubles(Words words, Doubles (&out)[kVectors]) {
  const __m512i ints[2] = {LowInts(words), HighInts(words)};
  ZOR_UNROLLED
  for (int half = 0; half < 2; ++half) {
    out[2 * half] = reinterpret_cast<Doubles>(
        _mm512_cvtepi32_pd(_mm512_castsi512_si256(ints[half])));
    out[2 * half + 1] = reinterpret_cast<Doubles>(
        _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(ints[half], 1)));
  }
}

ZOR_AVX512_INLINE void ToFloats(Words words, Floats (&out)[kFloatVectors]) {
  out[0] = reinterpret_cast<Floats>(_mm512_cvtepi32_ps(LowInts(words)));
  out[1] = reinterpret_cast<Floats>(_mm512_cvtepi32_ps(HighInts(words)));
}

// Every result, 0..359, fits the int16 lanes that keep its low bits.
ZOR_AVX512_INLINE Words TruncatedWords(const Doubles (&values)[kVectors]) {
  __m256i words[2];
  ZOR_UNROLLED
  for (int half = 0; half < 2; ++half) {
    words[half] = _mm512_cvtepi32_epi16(Joined(
        _mm512_cvttpd_epi32(reinterpret_cast<__m512d>(values[2 * half])),
        _mm512_cvttpd_epi32(reinterpret_cast<__m512d>(values[2 * half + 1]))));
  }
  return reinterpret_cast<Words>(Joined(words[0], words[1]));
}

ZOR_AVX512_INLINE Words TruncatedWords(const Floats (&values)[kFloatVectors]) {
  return reinterpret_cast<Words>(Joined(
      _mm512_cvtepi32_epi16(
          _mm512_cvttps_epi32(reinterpret_cast<__m512>(values[0]))),
      _mm512_cvtepi32_epi16(
          _mm512_cvttps_epi32(reinterpret_cast<__m512>(values[1])))));
}

ZOR_AVX512_INLINE void LoadPlanes(const std::uint8_t* rgb, std::size_t plane,
                                  Words (&channels)[3]) {
  ZOR_UNROLLED
  for (int c = 0; c < 3; ++c) {
    channels[c] = reinterpret_cast<Words>(_mm512_cvtepu8_epi16(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rgb + c * plane))));
  }
}

ZOR_AVX512_INLINE void StorePlanes(const Words (&hsi)[3], std::uint16_t* out,
                                   std::size_t plane) {
  ZOR_UNROLLED
  for (int c = 0; c < 3; ++c) _mm512_storeu_si512(out + c * plane, Raw(hsi[c]));
}

// Interleaved pixels as two blocks of AVX2's shuffles.
ZOR_AVX512_INLINE void LoadInterleaved(const std::uint8_t* rgb,
                                       Words (&channels)[3]) {
  avx2::Words halves[2][3];
  avx2::LoadInterleaved(rgb, halves[0]);
  avx2::LoadInterleaved(rgb + 48, halves[1]);
  ZOR_UNROLLED
  for (int c = 0; c < 3; ++c) {
    channels[c] = reinterpret_cast<Words>(Joined(avx2::Raw(halves[0][c]),
                                                 avx2::Raw(halves[1][c])));
  }
}

ZOR_AVX512_INLINE void StoreInterleaved(const Words (&hsi)[3],
                                        std::uint16_t* out) {
  avx2::Words halves[2][3];
  ZOR_UNROLLED
  for (int c = 0; c < 3; ++c) {
    halves[0][c] =
        reinterpret_cast<avx2::Words>(_mm512_castsi512_si256(Raw(hsi[c])));
    halves[1][c] = reinterpret_cast<avx2::Words>(
        _mm512_extracti64x4_epi64(Raw(hsi[c]), 1));
  }
  avx2::StoreInterleaved(halves[0], out);
  avx2::StoreInterleaved(halves[1], out + 48);
}

#define ZOR_LANES_INLINE ZOR_AVX512_INLINE
#define ZOR_LANES_ENTRY ZOR_TARGET_AVX512
#include "colour/hsi_byte_lanes.inc"
#undef ZOR_LANES_INLINE
#undef ZOR_LANES_ENTRY

}  // namespace avx512
#endif
#undef ZOR_UNROLLED

#if ZOR_HAVE_SSE2
// The plain loop converts every pixel itself.
std::size_t NoBlocks(const std::uint8_t*, std::uint16_t*, std::size_t,
                     Layout) {
  return 0;
}
#endif

}  // namespace

void RgbToHsiRow(const std::uint8_t* rgb, std::uint16_t* hsi,
                 std::size_t count, Layout layout) {
  std::size_t done = 0;
  const bool planes = layout.pixel_stride == 1;
  const bool interleaved =
      layout.channel_stride == 1 && layout.pixel_stride == 3;
  if (planes || interleaved) {
#if ZOR_HAVE_SSE2
    done = cpu::Pick(ZOR_PATHS(NoBlocks, RgbToHsiBlocks))(rgb, hsi, count,
                                                         layout);
#endif
  }
  const std::size_t first = done * layout.pixel_stride;
  ForEachPixel(rgb + first, hsi + first, count - done, layout,
               [](unsigned char r, unsigned char g, unsigned char b,
                  std::uint16_t* h, std::uint16_t* s, std::uint16_t* i) {
                 int hue, saturation, intensity;
                 ZorRgbToHsiPixel(r, g, b, &hue, &saturation, &intensity);
                 *h = static_cast<std::uint16_t>(hue);
                 *s = static_cast<std::uint16_t>(saturation);
                 *i = static_cast<std::uint16_t>(intensity);
               });
}

void HsiToRgbRow(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                 Layout layout) {
  ForEachPixel(in, out, count, layout, HsiToRgbOne);
}

}  // namespace zor::colour

extern "C" {

void RGBtoHSI(unsigned char red, unsigned char green, unsigned char blue,
              int* hue, int* saturation, int* intensity) {
  const int r = red;
  const int g = green;
  const int b = blue;
  const int smaller_gb = g < b ? g : b;
  const int larger_gb = g > b ? g : b;
  const int minimum = r < smaller_gb ? r : smaller_gb;
  const int maximum = r > larger_gb ? r : larger_gb;

  *intensity = maximum;
  const int spread = maximum - minimum;
  const double delta = static_cast<double>(spread);
  if (delta == 0.0) {
    *saturation = 0;
    *hue = 0;
    return;
  }
  // Unsigned indices need no widening.
  *saturation =
      zor::colour::kSaturations[static_cast<unsigned>(maximum * 256 + spread)];

  // The first channel that equals the maximum names the sector: red before
  // green before blue, with the differences g - b, b - r and r - g, taken
  // in int, then divided in double. Red is the maximum when it is at least
  // the larger of green and blue; otherwise green is when it is at least
  // blue. The difference is chosen by conditional moves: the probability
  // hints keep the compiler from branching, which random colours would
  // mispredict.
  const unsigned red_not_maximum = r < larger_gb;
  const unsigned green_below_blue = g < b;
  const unsigned hue_case = 2 * red_not_maximum + green_below_blue;
  int difference = g - b;
  if (__builtin_expect_with_probability(red_not_maximum, 1, 0.5)) {
    difference = b - r;
  }
  if (__builtin_expect_with_probability(hue_case == 3, 1, 0.5)) {
    difference = r - g;
  }
  // The hue is below 0 exactly when red is the maximum and the difference
  // is negative (case 1): the lift is known from the integers, before the
  // division. At least -60 before the lift and, with integer channels, at
  // most 360 - 60/255 after it.
  const zor::colour::HueTerms& terms = zor::colour::kHueTerms;
  const double degrees =
      (static_cast<double>(difference) / delta + terms.offset[hue_case]) *
      60.0;
  *hue = static_cast<int>(degrees + terms.lift[hue_case]);
}

void HSItoRGB(unsigned char hue, unsigned char saturation,
              unsigned char intensity, unsigned char* red, unsigned char* green,
              unsigned char* blue) {
  zor::colour::HsiToRgbOne(hue, saturation, intensity, red, green, blue);
}

}  // extern "C"
