// Resampling a raster onto a map grid through a polynomial map-to-image
// transformation (rectification).
//
// Each output pixel's centre goes from grid coordinates to map coordinates
// by the grid's geotransform, through the transformation (DoXYTransform, a
// row at a time) to a position in the source image, and is resampled there
// by nearest neighbour, bilinear interpolation or cubic convolution with
// the library's kernel weights (cubic_function). Every step is a fixed
// sequence of double operations, so a host that takes the same steps with
// the library's exports gets the same pixels; zor_math._warp documents
// them and the tests hold this loop to a per-pixel evaluation of them.
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "core.h"
#include "zor_math.h"
#include "zor_math_internal/cubic_weights.h"

// The vector paths of the cubic sampling: built where GCC or Clang can
// target AVX2 and AVX-512 functions on x86-64 (outside Windows, whose
// stack is not aligned for their spills), chosen at run time.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && \
    !defined(_WIN32)
#  define ZOR_WARP_VECTORS 1
#  include <immintrin.h>
#endif

// Full unrolling of the short loops over taps and bands, so that the
// sums stay in registers.
#if defined(__GNUC__) && !defined(__clang__)
#  define ZOR_UNROLL _Pragma("GCC unroll 8")
#elif defined(__clang__)
#  define ZOR_UNROLL _Pragma("unroll")
#else
#  define ZOR_UNROLL
#endif

namespace zorpy {
namespace {

enum Method { kNearest = 0, kBilinear = 1, kCubic = 2 };

// The polynomial map-to-image transformation as Transform.apply evaluates
// it: centred coordinates (x - x0) * scale in, x0_out added to the result.
struct Mapping {
  int type;
  const double* coef_x;
  const double* coef_y;
  bool centred;
  double x0, y0, scale, x0_out, y0_out;
};

// floor(v), without a call into the maths library where the instruction
// set has no rounding instruction (x86-64's baseline): exact for every
// double, except that -0.0 gives +0.0, which no caller can tell apart
// (positions become ints, and v + 0.5 is never -0.0).
inline double Floor(double v) {
  if (!(std::fabs(v) < 4503599627370496.0))
    return v;  // 2^52: whole already, or NaN
  const double t = static_cast<double>(static_cast<std::int64_t>(v));
  return t > v ? t - 1.0 : t;
}

// How values become output pixels: integers are rounded half up
// (floor(v + 0.5)), clamped to the type's range, and moved one step off
// the nodata value when they land on it; floating types take the value as
// it is (rounded to float32 for float32).
template <class U>
struct Finish {
  double nodata;  // as a U, exactly (checked by the caller)
  bool shift;     // move valid results off the nodata value

  U operator()(double v) const {
    if constexpr (std::is_floating_point_v<U>) {
      return static_cast<U>(v);
    } else {
      constexpr double lo = static_cast<double>(std::numeric_limits<U>::min());
      constexpr double hi = static_cast<double>(std::numeric_limits<U>::max());
      if (!(v == v)) return static_cast<U>(nodata);
      v = Floor(v + 0.5);
      v = v < lo ? lo : v > hi ? hi : v;
      if (shift && v == nodata) v = nodata < hi ? nodata + 1.0 : nodata - 1.0;
      return static_cast<U>(v);
    }
  }
};

// Which source pixels hold no data: those flagged in `mask` (one byte per
// element, nonzero for no data), those equal to `nodata` when given, and
// for floating images those that are not a number.
template <class T>
struct Validity {
  const std::uint8_t* mask;
  bool has_nodata;
  T nodata;
  // Whether any pixel can be without data: a mask, a nodata value or a
  // floating type (NaN).
  bool active;

  // Element `index` of one band, whose pixels start at `pixels` and its
  // flags at `flags` (null without a mask).
  bool Invalid(const T* pixels, const std::uint8_t* flags,
               std::size_t index) const {
    if (flags != nullptr && flags[index] != 0) return true;
    const T v = pixels[index];
    if constexpr (std::is_floating_point_v<T>) {
      if (v != v) return true;
    }
    return has_nodata && v == nodata;
  }
};

// sum[k] for bands k < N from `first` (bands `plane` elements apart): over
// tap rows j, part = sum over i of wx[i] * pixel from 0 in ascending i, then
// sum = sum over j of wy[j] * part in ascending j, from 0. The bands'
// sums run side by side; each takes its terms in that order.
template <int kTaps, int N, class T>
inline void SampleLanes(const T* first, std::size_t plane,
                        const std::size_t (&offsets)[4][4], const double* wx,
                        const double* wy, double* sum) {
  double total[N];
  ZOR_UNROLL for (int k = 0; k < N; ++k) total[k] = 0.0;
  ZOR_UNROLL for (int j = 0; j < kTaps; ++j) {
    double part[N];
    ZOR_UNROLL for (int k = 0; k < N; ++k) part[k] = 0.0;
    ZOR_UNROLL for (int i = 0; i < kTaps; ++i) {
      const double w = wx[i];
      const T* tap = first + offsets[j][i];
      ZOR_UNROLL for (int k = 0; k < N; ++k) {
        part[k] += w * static_cast<double>(tap[k * plane]);
      }
    }
    ZOR_UNROLL for (int k = 0; k < N; ++k) total[k] += wy[j] * part[k];
  }
  ZOR_UNROLL for (int k = 0; k < N; ++k) sum[k] = total[k];
}

// SampleLanes for `lanes` (1 to 8) bands.
template <int kTaps, class T>
inline void SampleBands(const T* first, std::size_t plane, std::size_t lanes,
                        const std::size_t (&offsets)[4][4], const double* wx,
                        const double* wy, double* sum) {
  switch (lanes) {
    case 1: return SampleLanes<kTaps, 1>(first, plane, offsets, wx, wy, sum);
    case 2: return SampleLanes<kTaps, 2>(first, plane, offsets, wx, wy, sum);
    case 3: return SampleLanes<kTaps, 3>(first, plane, offsets, wx, wy, sum);
    case 4: return SampleLanes<kTaps, 4>(first, plane, offsets, wx, wy, sum);
    case 5: return SampleLanes<kTaps, 5>(first, plane, offsets, wx, wy, sum);
    case 6: return SampleLanes<kTaps, 6>(first, plane, offsets, wx, wy, sum);
    case 7: return SampleLanes<kTaps, 7>(first, plane, offsets, wx, wy, sum);
    default: return SampleLanes<kTaps, 8>(first, plane, offsets, wx, wy, sum);
  }
}

// The paths that cubic convolution of 8-bit images may take: the plain
// loop (the reference), or the taps of 4 (AVX2) or 16 (AVX-512) output
// pixels gathered and summed side by side, each pixel's sums in the plain
// loop's order; with AVX-512 VBMI, the taps of 16 pixels that lie close
// together are picked out of two row loads per tap row instead of a
// gather. Tests force each path in turn (rectify_path).
enum Path {
  kPathAutomatic = -1,
  kPathPlain = 0,
  kPathAvx2 = 1,
  kPathAvx512 = 2,
  kPathAvx512Vbmi = 3,
};
constexpr int kPathCount = 4;
const char* const kPathNames[kPathCount] = {"plain", "avx2", "avx512",
                                            "avx512vbmi"};

std::atomic<int> forced_path{kPathAutomatic};

bool PathAvailable(int path) {
  if (path == kPathPlain) return true;
#if ZOR_WARP_VECTORS
  if (path == kPathAvx2) return __builtin_cpu_supports("avx2");
  if (path == kPathAvx512) return __builtin_cpu_supports("avx512f");
  if (path == kPathAvx512Vbmi) {
    return __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi");
  }
#endif
  return false;
}

// The path of a call: the forced one when available (else the plain
// loop), otherwise the widest available.
int ChosenPath() {
  const int forced = forced_path.load(std::memory_order_relaxed);
  if (forced != kPathAutomatic)
    return PathAvailable(forced) ? forced : kPathPlain;
  static const int widest = PathAvailable(kPathAvx512Vbmi) ? kPathAvx512Vbmi
                            : PathAvailable(kPathAvx512)   ? kPathAvx512
                            : PathAvailable(kPathAvx2)     ? kPathAvx2
                                                           : kPathPlain;
  return widest;
}

// The most pixels a vector path takes side by side.
constexpr int kMaxLanes = 16;

// What the vector paths need of `lanes` output pixels whose 4 x 4 taps
// all lie inside the image array, none repeated at an edge: the array
// index of each pixel's first tap (row y0, column x0), and where their
// weights lie by tap column and row, wx[i][lane] and wy[j][lane]. Also
// the first taps' rows and columns in the array, and the least of each.
struct CubicLanes {
  std::int64_t first[kMaxLanes];
  const double* wx[4];
  const double* wy[4];
  int row[kMaxLanes], column[kMaxLanes];
  int top, left;
};

// Where a vector path finishes 8-bit results itself (as Finish does):
// band b's pixels at out + b * plane; a null `out` leaves the sums.
struct ByteOut {
  std::uint8_t* out;
  std::size_t plane;
  double nodata, moved;  // valid results equal to nodata become moved
  bool shift;
};

#if ZOR_WARP_VECTORS
// GCC 12 warns about the undefined vectors that its own gather and
// conversion intrinsics start from.
#  if defined(__GNUC__) && !defined(__clang__)
#    pragma GCC diagnostic push
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#  endif
// sum[b * 4 + lane] for bands b of 4 pixels: each tap row's four bytes
// come in one 32-bit gather, and the terms go as SampleLanes takes them.
__attribute__((target("avx2"))) void SampleCubicAvx2(
    const std::uint8_t* image, std::size_t plane, std::size_t bands,
    std::int64_t width, const CubicLanes& lanes, double* sum,
    const ByteOut& bytes) {
  const __m256i first =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes.first));
  const __m256i step = _mm256_set1_epi64x(width);
  const __m128i byte = _mm_set1_epi32(0xFF);
  __m256d wx[4], wy[4];
  for (int i = 0; i < 4; ++i) {
    wx[i] = _mm256_loadu_pd(lanes.wx[i]);
    wy[i] = _mm256_loadu_pd(lanes.wy[i]);
  }
  for (std::size_t b = 0; b < bands; ++b) {
    const int* band = reinterpret_cast<const int*>(image + b * plane);
    __m256i at = first;
    __m256d total = _mm256_setzero_pd();
    for (int j = 0; j < 4; ++j) {
      const __m128i words = _mm256_i64gather_epi32(band, at, 1);
      at = _mm256_add_epi64(at, step);
      __m256d part = _mm256_setzero_pd();
      for (int i = 0; i < 4; ++i) {
        const __m128i tap = _mm_and_si128(_mm_srli_epi32(words, 8 * i), byte);
        part =
            _mm256_add_pd(part, _mm256_mul_pd(wx[i], _mm256_cvtepi32_pd(tap)));
      }
      total = _mm256_add_pd(total, _mm256_mul_pd(wy[j], part));
    }
    if (bytes.out == nullptr) {
      _mm256_storeu_pd(sum + b * 4, total);
      continue;
    }
    // Finish<std::uint8_t>: the sum is a number (finite weights and taps).
    __m256d v = _mm256_round_pd(_mm256_add_pd(total, _mm256_set1_pd(0.5)),
                                _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    v = _mm256_min_pd(_mm256_max_pd(v, _mm256_setzero_pd()),
                      _mm256_set1_pd(255.0));
    if (bytes.shift) {
      v = _mm256_blendv_pd(
          v, _mm256_set1_pd(bytes.moved),
          _mm256_cmp_pd(v, _mm256_set1_pd(bytes.nodata), _CMP_EQ_OQ));
    }
    const __m128i words = _mm256_cvttpd_epi32(v);
    const __m128i packed =
        _mm_packus_epi16(_mm_packus_epi32(words, words), words);
    const int four = _mm_cvtsi128_si32(packed);
    std::memcpy(bytes.out + b * bytes.plane, &four, 4);
  }
}

// The same for 16 pixels, whose first taps' indices (below the band's
// pixel count, at most INT_MAX) take 32 bits: Weights16 loads the lanes'
// weights, and Band16 sums band b from the lanes' 32-bit words of its
// four tap rows.
struct Weights16 {
  __m512d x[4][2], y[4][2];
};

__attribute__((target("avx512f"), always_inline)) inline Weights16
LoadWeights16(const CubicLanes& lanes) {
  Weights16 w;
  for (int i = 0; i < 4; ++i) {
    for (int h = 0; h < 2; ++h) {
      w.x[i][h] = _mm512_loadu_pd(lanes.wx[i] + 8 * h);
      w.y[i][h] = _mm512_loadu_pd(lanes.wy[i] + 8 * h);
    }
  }
  return w;
}

__attribute__((target("avx512f"), always_inline)) inline void Band16(
    const __m512i (&words)[4], const Weights16& w, std::size_t b, double* sum,
    const ByteOut& bytes) {
  const __m512i byte = _mm512_set1_epi32(0xFF);
  __m512d total[2] = {_mm512_setzero_pd(), _mm512_setzero_pd()};
  for (int j = 0; j < 4; ++j) {
    __m512d part[2] = {_mm512_setzero_pd(), _mm512_setzero_pd()};
    for (int i = 0; i < 4; ++i) {
      const __m512i tap =
          _mm512_and_si512(_mm512_srli_epi32(words[j], 8 * i), byte);
      const __m512d low = _mm512_cvtepi32_pd(_mm512_castsi512_si256(tap));
      const __m512d high =
          _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(tap, 1));
      part[0] = _mm512_add_pd(part[0], _mm512_mul_pd(w.x[i][0], low));
      part[1] = _mm512_add_pd(part[1], _mm512_mul_pd(w.x[i][1], high));
    }
    for (int h = 0; h < 2; ++h) {
      total[h] = _mm512_add_pd(total[h], _mm512_mul_pd(w.y[j][h], part[h]));
    }
  }
  if (bytes.out == nullptr) {
    _mm512_storeu_pd(sum + b * 16, total[0]);
    _mm512_storeu_pd(sum + b * 16 + 8, total[1]);
    return;
  }
  // Finish<std::uint8_t>, as in SampleCubicAvx2.
  __m256i finished[2];
  for (int h = 0; h < 2; ++h) {
    __m512d v =
        _mm512_roundscale_pd(_mm512_add_pd(total[h], _mm512_set1_pd(0.5)),
                             _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    v = _mm512_min_pd(_mm512_max_pd(v, _mm512_setzero_pd()),
                      _mm512_set1_pd(255.0));
    if (bytes.shift) {
      v = _mm512_mask_blend_pd(
          _mm512_cmp_pd_mask(v, _mm512_set1_pd(bytes.nodata), _CMP_EQ_OQ), v,
          _mm512_set1_pd(bytes.moved));
    }
    finished[h] = _mm512_cvttpd_epi32(v);
  }
  const __m128i packed = _mm512_cvtepi32_epi8(
      _mm512_inserti64x4(_mm512_castsi256_si512(finished[0]), finished[1], 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes.out + b * bytes.plane),
                   packed);
}

// Each tap row's four bytes in one 32-bit gather.
__attribute__((target("avx512f"))) void SampleCubicAvx512(
    const std::uint8_t* image, std::size_t plane, std::size_t bands,
    std::int64_t width, const CubicLanes& lanes, double* sum,
    const ByteOut& bytes) {
  const __m512i first = _mm512_inserti64x4(
      _mm512_castsi256_si512(
          _mm512_cvtepi64_epi32(_mm512_loadu_si512(lanes.first))),
      _mm512_cvtepi64_epi32(_mm512_loadu_si512(lanes.first + 8)), 1);
  const __m512i step = _mm512_set1_epi32(static_cast<int>(width));
  const Weights16 w = LoadWeights16(lanes);
  for (std::size_t b = 0; b < bands; ++b) {
    const void* band = image + b * plane;
    __m512i words[4];
    __m512i at = first;
    for (int j = 0; j < 4; ++j) {
      words[j] = _mm512_i32gather_epi32(at, band, 1);
      at = _mm512_add_epi32(at, step);
    }
    Band16(words, w, b, sum, bytes);
  }
}

// Whether the 16 lanes' taps can come from two 64-byte loads per tap row:
// first taps on rows top and top + 1 and within 60 columns of left, the
// loads (rows top to top + 4, 64 bytes from column left) inside the band.
inline bool CloseTogether(const CubicLanes& lanes, std::int64_t width,
                          std::size_t plane) {
  int bottom = lanes.top, right = lanes.left;
  for (int l = 0; l < 16; ++l) {
    bottom = std::max(bottom, lanes.row[l]);
    right = std::max(right, lanes.column[l]);
  }
  return bottom - lanes.top <= 1 && right - lanes.left <= 60 &&
         (lanes.top + 4) * width + lanes.left + 64 <=
             static_cast<std::int64_t>(plane);
}

// How far along its rows SampleCubicAvx512Vbmi prefetches, in bytes.
constexpr int kAhead = 256;

// SampleCubicAvx512 for lanes that lie close together: the words of tap
// row j are bytes of rows top + j and top + j + 1 from column left, picked
// lane by lane with byte permutes (the same bytes as the gather's).
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void
SampleCubicAvx512Vbmi(const std::uint8_t* image, std::size_t plane,
                      std::size_t bands, std::int64_t width,
                      const CubicLanes& lanes, double* sum,
                      const ByteOut& bytes) {
  alignas(64) int columns[16];
  __mmask16 lower = 0;
  for (int l = 0; l < 16; ++l) {
    columns[l] = lanes.column[l] - lanes.left;
    if (lanes.row[l] != lanes.top)
      lower = static_cast<__mmask16>(lower | (1u << l));
  }
  // Byte k of lane l's word: the lane's column offset + k.
  const __m512i pick =
      _mm512_add_epi32(_mm512_mullo_epi32(_mm512_load_si512(columns),
                                          _mm512_set1_epi32(0x01010101)),
                       _mm512_set1_epi32(0x03020100));
  const std::int64_t start = lanes.top * width + lanes.left;
  const Weights16 w = LoadWeights16(lanes);
  for (std::size_t b = 0; b < bands; ++b) {
    const std::uint8_t* row = image + b * plane + start;
    __m512i words[4];
    // The rows' next bytes, which the following lanes read.
    // (An address, not a pointer: it may lie past the array's end, where a
    // prefetch does nothing.)
    for (int j = 0; j < 5; ++j) {
      _mm_prefetch(reinterpret_cast<const char*>(
                       reinterpret_cast<std::uintptr_t>(row) +
                       static_cast<std::uintptr_t>(j * width + kAhead)),
                   _MM_HINT_T0);
    }
    __m512i upper = _mm512_permutexvar_epi8(pick, _mm512_loadu_si512(row));
    for (int j = 0; j < 4; ++j) {
      row += width;
      const __m512i next =
          _mm512_permutexvar_epi8(pick, _mm512_loadu_si512(row));
      words[j] = _mm512_mask_blend_epi32(lower, upper, next);
      upper = next;
    }
    Band16(words, w, b, sum, bytes);
  }
}
#  if defined(__GNUC__) && !defined(__clang__)
#    pragma GCC diagnostic pop
#  endif
#endif

inline int ClampIndex(int i, int size) {
  return i < 0 ? 0 : i >= size ? size - 1 : i;
}

// Where the arrays lie: the image array is rows src_row0 .. + height and
// columns src_col0 .. + width of a source of full_height x full_width
// pixels, and the output array is rows out_row0 .. and columns out_col0 ..
// of the grid. Positions, the inside test and the edge repeats go by the
// full source and grid, so a part gives the pixels of the whole call.
struct Placement {
  int full_height, full_width;
  std::int64_t src_row0, src_col0;
  std::int64_t out_row0, out_col0;
};

// The image positions of the pixel centres of output row r (of the
// window): scratch holds 4 * columns doubles, of which the last two
// quarters receive the column and row positions in the image's corner
// coordinates (pixel (i, j) covers [i, i + 1) x [j, j + 1)).
inline void MapRow(const double* gt, const Mapping& mapping,
                   const Placement& place, std::size_t r, std::size_t columns,
                   double* scratch) {
  double* map_x = scratch;
  double* map_y = map_x + columns;
  double* px = map_y + columns;
  double* py = px + columns;
  const double row =
      static_cast<double>(static_cast<std::int64_t>(r) + place.out_row0) + 0.5;
  for (std::size_t c = 0; c < columns; ++c) {
    const double column =
        static_cast<double>(static_cast<std::int64_t>(c) + place.out_col0) +
        0.5;
    const double x = gt[0] + column * gt[1] + row * gt[2];
    const double y = gt[3] + column * gt[4] + row * gt[5];
    map_x[c] = mapping.centred ? (x - mapping.x0) * mapping.scale : x;
    map_y[c] = mapping.centred ? (y - mapping.y0) * mapping.scale : y;
  }
  // DoXYTransform takes at most INT_MAX points a call.
  constexpr std::size_t kBlock = 1 << 20;
  for (std::size_t c = 0; c < columns; c += kBlock) {
    const std::size_t m = std::min(kBlock, columns - c);
    DoXYTransform(mapping.type, mapping.coef_x, mapping.coef_y,
                  static_cast<int>(m), map_x + c, map_y + c, px + c, py + c);
  }
  if (mapping.centred) {
    for (std::size_t c = 0; c < columns; ++c) {
      px[c] = px[c] + mapping.x0_out;
      py[c] = py[c] + mapping.y0_out;
    }
  }
}

// The first and last tap row and column (of the full source) that a
// pixel at corner position (ix, iy) reads, or false outside the source.
inline bool TapBox(int method, double ix, double iy, const Placement& place,
                   int box[4]) {
  const double x = ix - 0.5, y = iy - 0.5;
  if (!(x >= -0.5 && y >= -0.5 && x <= place.full_width - 0.5 &&
        y <= place.full_height - 0.5)) {
    return false;
  }
  int x0, y0, taps;
  if (method == kNearest) {
    x0 = static_cast<int>(Floor(ix));
    y0 = static_cast<int>(Floor(iy));
    taps = 1;
  } else {
    taps = method == kCubic ? 4 : 2;
    x0 = static_cast<int>(Floor(x)) - (taps == 4 ? 1 : 0);
    y0 = static_cast<int>(Floor(y)) - (taps == 4 ? 1 : 0);
  }
  box[0] = ClampIndex(y0, place.full_height);
  box[1] = ClampIndex(y0 + taps - 1, place.full_height);
  box[2] = ClampIndex(x0, place.full_width);
  box[3] = ClampIndex(x0 + taps - 1, place.full_width);
  return true;
}

// The weights of output row `columns` pixels at corner positions (px, py)
// for the vector paths, by cubic_function's bits (CubicWeights on the
// path's instruction set): taps[k * columns + c] the weight of tap column
// k of pixel c, taps[(4 + k) * columns + c] that of tap row k. The tap
// distances are the plain loop's, x - (x0 + k) with x0 = floor(x) - 1,
// here x0 + k taken in double (exact: whole numbers below 2^31). Pixels
// outside the source get weights that nothing reads.
#if ZOR_WARP_VECTORS
__attribute__((target("avx512f"))) void RowDistancesAvx512(
    const double* px, const double* py, double right, double bottom,
    std::size_t columns, double* taps) {
  std::size_t c = 0;
  const __m512d half = _mm512_set1_pd(0.5);
  for (; c + 8 <= columns; c += 8) {
    const __m512d x = _mm512_sub_pd(_mm512_loadu_pd(px + c), half);
    const __m512d y = _mm512_sub_pd(_mm512_loadu_pd(py + c), half);
    const __mmask8 inside =
        _mm512_cmp_pd_mask(x, _mm512_set1_pd(-0.5), _CMP_GE_OQ) &
        _mm512_cmp_pd_mask(y, _mm512_set1_pd(-0.5), _CMP_GE_OQ) &
        _mm512_cmp_pd_mask(x, _mm512_set1_pd(right), _CMP_LE_OQ) &
        _mm512_cmp_pd_mask(y, _mm512_set1_pd(bottom), _CMP_LE_OQ);
    const __m512d xs = _mm512_maskz_mov_pd(inside, x);
    const __m512d ys = _mm512_maskz_mov_pd(inside, y);
    const __m512d fx =
        _mm512_roundscale_pd(xs, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512d fy =
        _mm512_roundscale_pd(ys, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    for (int k = 0; k < 4; ++k) {
      const __m512d step = _mm512_set1_pd(static_cast<double>(k - 1));
      _mm512_storeu_pd(taps + k * columns + c,
                       _mm512_sub_pd(xs, _mm512_add_pd(fx, step)));
      _mm512_storeu_pd(taps + (4 + k) * columns + c,
                       _mm512_sub_pd(ys, _mm512_add_pd(fy, step)));
    }
  }
  for (; c < columns; ++c) {
    const double x = px[c] - 0.5, y = py[c] - 0.5;
    const bool inside = x >= -0.5 && y >= -0.5 && x <= right && y <= bottom;
    const double xs = inside ? x : 0.0, ys = inside ? y : 0.0;
    const double fx = Floor(xs), fy = Floor(ys);
    for (int k = 0; k < 4; ++k) {
      taps[k * columns + c] = xs - (fx + static_cast<double>(k - 1));
      taps[(4 + k) * columns + c] = ys - (fy + static_cast<double>(k - 1));
    }
  }
}
#endif

inline void RowWeights(const double* px, const double* py,
                       const Placement& place, std::size_t columns, int path,
                       double* taps) {
  const double right = place.full_width - 0.5, bottom = place.full_height - 0.5;
#if ZOR_WARP_VECTORS
  if (path == kPathAvx512 || path == kPathAvx512Vbmi) {
    RowDistancesAvx512(px, py, right, bottom, columns, taps);
  } else
#endif
  {
    for (std::size_t c = 0; c < columns; ++c) {
      const double x = px[c] - 0.5, y = py[c] - 0.5;
      const bool inside = x >= -0.5 && y >= -0.5 && x <= right && y <= bottom;
      const double xs = inside ? x : 0.0, ys = inside ? y : 0.0;
      const double fx = Floor(xs), fy = Floor(ys);
      for (int k = 0; k < 4; ++k) {
        taps[k * columns + c] = xs - (fx + static_cast<double>(k - 1));
        taps[(4 + k) * columns + c] = ys - (fy + static_cast<double>(k - 1));
      }
    }
  }
  zor::raster::CubicWeights(taps, taps, 8 * columns,
                            path == kPathAvx2
                                ? zor::raster::WeightPath::kAvx2
                                : zor::raster::WeightPath::kAvx512);
}

// Packs output pixel c at corner position (ix, iy) into lane `lane` for
// cubic convolution (its first tap), or returns false when it is outside
// the source or its taps are not all inside the image array without edge
// repeats.
inline bool PackLane(double ix, double iy, const Placement& place, int height,
                     int width, std::size_t lane, CubicLanes& pack) {
  const double x = ix - 0.5, y = iy - 0.5;
  if (!(x >= -0.5 && y >= -0.5 && x <= place.full_width - 0.5 &&
        y <= place.full_height - 0.5)) {
    return false;
  }
  const int x0 = static_cast<int>(Floor(x)) - 1;
  const int y0 = static_cast<int>(Floor(y)) - 1;
  const std::int64_t i = x0 - place.src_col0, j = y0 - place.src_row0;
  if (i < 0 || j < 0 || i + 3 >= width || j + 3 >= height) return false;
  pack.first[lane] = j * width + i;
  pack.row[lane] = static_cast<int>(j);
  pack.column[lane] = static_cast<int>(i);
  if (lane == 0 || j < pack.top) pack.top = static_cast<int>(j);
  if (lane == 0 || i < pack.left) pack.left = static_cast<int>(i);
  return true;
}

template <class T, class U>
void RectifyTyped(const T* image, std::size_t bands, int height, int width,
                  const Validity<T>& validity, U* out, std::size_t out_rows,
                  std::size_t out_columns, const double* gt,
                  const Mapping& mapping, int method, const Finish<U>& finish,
                  const Placement& place, std::atomic<bool>& uncovered,
                  int threads) {
  const std::size_t plane = static_cast<std::size_t>(height) * width;
  const std::size_t out_plane = out_rows * out_columns;
  const U nodata = static_cast<U>(finish.nodata);
  const std::size_t workers = WorkerCount(out_rows, threads);
  // Per worker: map x, map y, image x, image y of one output row.
  WorkerScratch scratch(workers, 4 * out_columns);
  const double right = place.full_width - 0.5, bottom = place.full_height - 0.5;
  // A tap (full source row, column) as an index into the image array, or
  // -1 when the array does not hold it.
  const auto local = [&](int row, int column) -> std::ptrdiff_t {
    const std::int64_t j = row - place.src_row0, i = column - place.src_col0;
    if (j < 0 || i < 0 || j >= height || i >= width) return -1;
    return static_cast<std::ptrdiff_t>(j * width + i);
  };
  // The vector paths: cubic convolution of 8-bit images without a mask or
  // nodata value (the validity test would go tap by tap).
  int path =
      method == kCubic && std::is_same_v<T, std::uint8_t> && !validity.active
          ? ChosenPath()
          : kPathPlain;
  // The AVX-512 path indexes a band with 32 bits.
  if ((path == kPathAvx512 || path == kPathAvx512Vbmi) &&
      plane > static_cast<std::size_t>(INT_MAX)) {
    path = PathAvailable(kPathAvx2) ? kPathAvx2 : kPathPlain;
  }
  const std::size_t lanes = path == kPathAvx2 ? 4 : path == kPathPlain ? 1 : 16;
  // Per worker also: the lanes' sums, bands x lanes, and a row's weights.
  WorkerScratch sums(workers, lanes > 1 ? bands * lanes : 1);
  WorkerScratch row_taps(workers, lanes > 1 ? 8 * out_columns : 1);
  ParallelFor(
      out_rows, threads,
      [&](std::size_t worker, std::size_t begin, std::size_t end) {
        double* const px = scratch[worker] + 2 * out_columns;
        double* const py = px + out_columns;
        for (std::size_t r = begin; r < end; ++r) {
          MapRow(gt, mapping, place, r, out_columns, scratch[worker]);
          U* line = out + r * out_columns;
          // Output pixel c by the plain loop.
          const auto pixel = [&](std::size_t c) {
            // Image positions in corner coordinates (pixel (i, j) covers
            // [i, i + 1) x [j, j + 1)), then in centre coordinates.
            const double ix = px[c], iy = py[c];
            const double x = ix - 0.5, y = iy - 0.5;
            // Outside the image (or not a number): no data in every band.
            if (!(x >= -0.5 && y >= -0.5 && x <= right && y <= bottom)) {
              for (std::size_t b = 0; b < bands; ++b)
                line[b * out_plane + c] = nodata;
              return;
            }
            if (method == kNearest) {
              const int i =
                  ClampIndex(static_cast<int>(Floor(ix)), place.full_width);
              const int j =
                  ClampIndex(static_cast<int>(Floor(iy)), place.full_height);
              const std::ptrdiff_t found = local(j, i);
              if (found < 0) {
                uncovered.store(true, std::memory_order_relaxed);
                for (std::size_t b = 0; b < bands; ++b)
                  line[b * out_plane + c] = nodata;
                return;
              }
              const std::size_t at = static_cast<std::size_t>(found);
              for (std::size_t b = 0; b < bands; ++b) {
                const T* band = image + b * plane;
                const std::uint8_t* flags =
                    validity.mask ? validity.mask + b * plane : nullptr;
                line[b * out_plane + c] =
                    validity.Invalid(band, flags, at)
                        ? nodata
                        : finish(static_cast<double>(band[at]));
              }
              return;
            }
            // The taps: 2 x 2 (bilinear) or 4 x 4 (cubic) pixels from (x0, y0),
            // neighbours beyond the edge repeating the edge pixel.
            const int taps = method == kCubic ? 4 : 2;
            const int x0 = static_cast<int>(Floor(x)) - (taps == 4 ? 1 : 0);
            const int y0 = static_cast<int>(Floor(y)) - (taps == 4 ? 1 : 0);
            double wx[4], wy[4];
            int columns[4], rows[4];
            if (taps == 4) {
              for (int i = 0; i < 4; ++i) {
                wx[i] = cubic_function(x - static_cast<double>(x0 + i));
                wy[i] = cubic_function(y - static_cast<double>(y0 + i));
              }
            } else {
              const double fx = x - static_cast<double>(x0);
              const double fy = y - static_cast<double>(y0);
              wx[0] = 1.0 - fx;
              wx[1] = fx;
              wy[0] = 1.0 - fy;
              wy[1] = fy;
            }
            for (int i = 0; i < taps; ++i) {
              columns[i] = ClampIndex(x0 + i, place.full_width);
              rows[i] = ClampIndex(y0 + i, place.full_height);
            }
            std::size_t offsets[4][4];
            bool covered = true;
            for (int j = 0; j < taps; ++j) {
              for (int i = 0; i < taps; ++i) {
                const std::ptrdiff_t found = local(rows[j], columns[i]);
                covered = covered && found >= 0;
                offsets[j][i] = found < 0 ? 0 : static_cast<std::size_t>(found);
              }
            }
            if (!covered) {
              uncovered.store(true, std::memory_order_relaxed);
              for (std::size_t b = 0; b < bands; ++b)
                line[b * out_plane + c] = nodata;
              return;
            }
            // Up to kLanes bands side by side (SampleLanes).
            constexpr std::size_t kLanes = 8;
            for (std::size_t b0 = 0; b0 < bands; b0 += kLanes) {
              const std::size_t lanes = std::min(kLanes, bands - b0);
              const T* first = image + b0 * plane;
              double sum[kLanes];
              if (taps == 4) {
                SampleBands<4>(first, plane, lanes, offsets, wx, wy, sum);
              } else {
                SampleBands<2>(first, plane, lanes, offsets, wx, wy, sum);
              }
              for (std::size_t k = 0; k < lanes; ++k) {
                const std::size_t b = b0 + k;
                bool invalid = false;
                if (validity.active) {
                  // A tap of weight zero in either direction adds nothing to
                  // the value, and its pixel may hold no data.
                  const T* band = image + b * plane;
                  const std::uint8_t* flags =
                      validity.mask ? validity.mask + b * plane : nullptr;
                  for (int j = 0; j < taps; ++j) {
                    for (int i = 0; i < taps; ++i) {
                      if (wx[i] != 0.0 && wy[j] != 0.0 &&
                          validity.Invalid(band, flags, offsets[j][i])) {
                        invalid = true;
                      }
                    }
                  }
                }
                line[b * out_plane + c] = invalid ? nodata : finish(sum[k]);
              }
            }
          };
          std::size_t c = 0;
#if ZOR_WARP_VECTORS
          if constexpr (std::is_same_v<T, std::uint8_t>) {
            if (lanes > 1) {
              CubicLanes pack;
              const double moved = finish.nodata < 255.0 ? finish.nodata + 1.0
                                                         : finish.nodata - 1.0;
              double* const sum = sums[worker];
              double* const taps = row_taps[worker];
              RowWeights(px, py, place, out_columns, path, taps);
              for (; c + lanes <= out_columns; c += lanes) {
                bool interior = true;
                for (std::size_t l = 0; l < lanes && interior; ++l) {
                  interior = PackLane(px[c + l], py[c + l], place, height,
                                      width, l, pack);
                }
                for (int k = 0; k < 4; ++k) {
                  pack.wx[k] = taps + k * out_columns + c;
                  pack.wy[k] = taps + (4 + k) * out_columns + c;
                }
                if (!interior) {
                  for (std::size_t l = 0; l < lanes; ++l) pixel(c + l);
                  continue;
                }
                ByteOut bytes{nullptr, out_plane, finish.nodata, moved,
                              finish.shift};
                if constexpr (std::is_same_v<U, std::uint8_t>)
                  bytes.out = line + c;
                if (path == kPathAvx512Vbmi &&
                    CloseTogether(pack, width, plane)) {
                  SampleCubicAvx512Vbmi(image, plane, bands, width, pack, sum,
                                        bytes);
                } else if (path != kPathAvx2) {
                  SampleCubicAvx512(image, plane, bands, width, pack, sum,
                                    bytes);
                } else {
                  SampleCubicAvx2(image, plane, bands, width, pack, sum, bytes);
                }
                if (bytes.out != nullptr) continue;
                for (std::size_t b = 0; b < bands; ++b) {
                  for (std::size_t l = 0; l < lanes; ++l) {
                    line[b * out_plane + c + l] = finish(sum[b * lanes + l]);
                  }
                }
              }
            }
          }
#endif
          for (; c < out_columns; ++c) pixel(c);
        }
      });
}

Mapping MakeMapping(int transform_type, const py::array& coef_x,
                    const py::array& coef_y, bool centred, double x0, double y0,
                    double scale, double x0_out, double y0_out) {
  std::size_t k = 0;
  switch (transform_type) {
    case 1: k = 3; break;
    case 2: k = 4; break;
    case 3: k = 6; break;
    case 4: k = 10; break;
    default: throw py::value_error("transform_type must be 1, 2, 3 or 4");
  }
  return Mapping{transform_type,
                 In<double>(coef_x, "coef_x", k),
                 In<double>(coef_y, "coef_y", k),
                 centred,
                 x0,
                 y0,
                 scale,
                 x0_out,
                 y0_out};
}

// placement: (full_rows, full_columns, src_row0, src_col0, out_row0,
// out_col0).
Placement MakePlacement(const py::tuple& placement, std::size_t out_rows,
                        std::size_t out_columns) {
  Require(placement.size() == 6, "placement must have 6 numbers");
  const Placement place{
      AsInt(placement[0].cast<std::size_t>(), "the source's rows"),
      AsInt(placement[1].cast<std::size_t>(), "the source's columns"),
      placement[2].cast<std::int64_t>(),
      placement[3].cast<std::int64_t>(),
      placement[4].cast<std::int64_t>(),
      placement[5].cast<std::int64_t>()};
  Require(place.out_row0 >= 0 && place.out_col0 >= 0 &&
              place.out_row0 + static_cast<std::int64_t>(out_rows) <
                  (std::int64_t{1} << 52) &&
              place.out_col0 + static_cast<std::int64_t>(out_columns) <
                  (std::int64_t{1} << 52),
          "the output window must lie in the grid");
  return place;
}

// The box of source rows and columns that output rows x columns of the
// window read: (first row, last row, first column, last column), or None
// when every pixel falls outside the source.
py::object RectifyReach(const py::array& geotransform, int transform_type,
                        const py::array& coef_x, const py::array& coef_y,
                        bool centred, double x0, double y0, double scale,
                        double x0_out, double y0_out, int method,
                        const py::tuple& placement, std::size_t out_rows,
                        std::size_t out_columns, int threads) {
  Require(method >= kNearest && method <= kCubic, "method must be 0, 1 or 2");
  const Mapping mapping = MakeMapping(transform_type, coef_x, coef_y, centred,
                                      x0, y0, scale, x0_out, y0_out);
  const double* gt = In<double>(geotransform, "geotransform", 6);
  const Placement place = MakePlacement(placement, out_rows, out_columns);
  const std::size_t workers = WorkerCount(out_rows, threads);
  WorkerScratch scratch(workers, 4 * out_columns);
  // Per worker: its box, INT_MAX / INT_MIN while empty.
  std::vector<std::array<int, 4>> boxes(
      workers, std::array<int, 4>{INT_MAX, INT_MIN, INT_MAX, INT_MIN});
  ParallelFor(out_rows, threads,
              [&](std::size_t worker, std::size_t begin, std::size_t end) {
                double* const px = scratch[worker] + 2 * out_columns;
                double* const py = px + out_columns;
                // The taps' first and last rows and columns grow with the
                // position, so the box is that of the smallest and largest
                // positions inside.
                const double inf = std::numeric_limits<double>::infinity();
                double low_x = inf, low_y = inf, high_x = -inf, high_y = -inf;
                const double right = place.full_width - 0.5,
                             bottom = place.full_height - 0.5;
                for (std::size_t r = begin; r < end; ++r) {
                  MapRow(gt, mapping, place, r, out_columns, scratch[worker]);
                  for (std::size_t c = 0; c < out_columns; ++c) {
                    const double ix = px[c], iy = py[c];
                    const double x = ix - 0.5, y = iy - 0.5;
                    if (!(x >= -0.5 && y >= -0.5 && x <= right && y <= bottom))
                      continue;
                    low_x = std::min(low_x, ix);
                    low_y = std::min(low_y, iy);
                    high_x = std::max(high_x, ix);
                    high_y = std::max(high_y, iy);
                  }
                }
                int low[4], high[4];
                if (TapBox(method, low_x, low_y, place, low) &&
                    TapBox(method, high_x, high_y, place, high)) {
                  std::array<int, 4>& box = boxes[worker];
                  box[0] = std::min(box[0], low[0]);
                  box[1] = std::max(box[1], high[1]);
                  box[2] = std::min(box[2], low[2]);
                  box[3] = std::max(box[3], high[3]);
                }
              });
  std::array<int, 4> all{INT_MAX, INT_MIN, INT_MAX, INT_MIN};
  for (const auto& box : boxes) {
    all[0] = std::min(all[0], box[0]);
    all[1] = std::max(all[1], box[1]);
    all[2] = std::min(all[2], box[2]);
    all[3] = std::max(all[3], box[3]);
  }
  if (all[0] > all[1]) return py::none();
  return py::make_tuple(all[0], all[1], all[2], all[3]);
}

// image (bands, rows, columns) of any raster type resampled into out
// (bands, out_rows, out_columns) of the same type, float32 or float64.
// mask: None, or uint8 of the image's shape (nonzero: no data).
void Rectify(const py::array& image, const py::object& mask, bool has_nodata,
             double nodata, py::array& out, const py::array& geotransform,
             int transform_type, const py::array& coef_x,
             const py::array& coef_y, bool centred, double x0, double y0,
             double scale, double x0_out, double y0_out, int method,
             double out_nodata, bool shift, const py::tuple& placement,
             int threads) {
  Require(image.ndim() == 3,
          "image must be 3-dimensional (bands, rows, columns)");
  Require(out.ndim() == 3 && out.shape(0) == image.shape(0),
          "out must be (bands, rows, columns) with the image's bands");
  Require(method >= kNearest && method <= kCubic, "method must be 0, 1 or 2");
  const Mapping mapping = MakeMapping(transform_type, coef_x, coef_y, centred,
                                      x0, y0, scale, x0_out, y0_out);
  const double* gt = In<double>(geotransform, "geotransform", 6);
  const std::size_t bands = static_cast<std::size_t>(image.shape(0));
  const int height =
      AsInt(static_cast<std::size_t>(image.shape(1)), "the number of rows");
  const int width =
      AsInt(static_cast<std::size_t>(image.shape(2)), "the number of columns");
  Require(height > 0 && width > 0,
          "image must have at least one row and column");
  const std::size_t count = bands * height * static_cast<std::size_t>(width);
  const std::uint8_t* flags = nullptr;
  if (!mask.is_none())
    flags = In<std::uint8_t>(mask.cast<py::array>(), "mask", count);
  const std::size_t out_rows = static_cast<std::size_t>(out.shape(1));
  const std::size_t out_columns = static_cast<std::size_t>(out.shape(2));
  const Placement place = MakePlacement(placement, out_rows, out_columns);
  Require(place.full_height > 0 && place.full_width > 0 &&
              place.src_row0 >= 0 && place.src_col0 >= 0 &&
              place.src_row0 + height <= place.full_height &&
              place.src_col0 + width <= place.full_width,
          "the image must lie inside the source");
  std::atomic<bool> uncovered{false};
  WithRasterType(image, "image", [&](auto zero) {
    using T = decltype(zero);
    const T* pixels = In<T>(image, "image", count);
    const Validity<T> validity{
        flags, has_nodata, static_cast<T>(nodata),
        flags != nullptr || has_nodata || std::is_floating_point_v<T>};
    const auto run = [&](auto out_zero) {
      using U = decltype(out_zero);
      U* target = Out<U>(out, "out", bands * out_rows * out_columns);
      const auto s = reinterpret_cast<std::uintptr_t>(pixels);
      const auto t = reinterpret_cast<std::uintptr_t>(target);
      Require(t + bands * out_rows * out_columns * sizeof(U) <= s ||
                  s + count * sizeof(T) <= t,
              "out must not overlap the image");
      RectifyTyped<T, U>(pixels, bands, height, width, validity, target,
                         out_rows, out_columns, gt, mapping, method,
                         Finish<U>{out_nodata, shift}, place, uncovered,
                         threads);
    };
    if (py::isinstance<py::array_t<T>>(out)) {
      run(T{});
    } else if (py::isinstance<py::array_t<float>>(out)) {
      run(float{});
    } else {
      run(double{});
    }
  });
  Require(!uncovered.load(),
          "the image does not hold every pixel that the output "
          "window resamples (see source_window)");
}

// Internal hook for tests: forces the path of later cubic convolutions
// ("plain", "avx2", "avx512", "avx512vbmi"; "automatic" restores the
// widest), and returns the previous setting. A path the processor lacks
// runs the plain loop.
std::string RectifyPath(const std::string& name) {
  int path = kPathAutomatic;
  if (name != "automatic") {
    path = -2;
    for (int i = 0; i < kPathCount; ++i) {
      if (name == kPathNames[i]) path = i;
    }
    Require(path != -2,
            "path must be automatic, plain, avx2, avx512 or avx512vbmi");
  }
  const int previous = forced_path.exchange(path);
  return previous == kPathAutomatic ? "automatic" : kPathNames[previous];
}

// The paths that this build and processor can run.
py::list RectifyPaths() {
  py::list paths;
  for (int i = 0; i < kPathCount; ++i) {
    if (PathAvailable(i)) paths.append(kPathNames[i]);
  }
  return paths;
}

}  // namespace

void RegisterWarp(py::module_& m) {
  using namespace pybind11::literals;
  m.def("rectify", &Rectify, "image"_a, "mask"_a, "has_nodata"_a, "nodata"_a,
        "out"_a, "geotransform"_a, "transform_type"_a, "coef_x"_a, "coef_y"_a,
        "centred"_a, "x0"_a, "y0"_a, "scale"_a, "x0_out"_a, "y0_out"_a,
        "method"_a, "out_nodata"_a, "shift"_a, "placement"_a, "threads"_a);
  m.def("rectify_reach", &RectifyReach, "geotransform"_a, "transform_type"_a,
        "coef_x"_a, "coef_y"_a, "centred"_a, "x0"_a, "y0"_a, "scale"_a,
        "x0_out"_a, "y0_out"_a, "method"_a, "placement"_a, "out_rows"_a,
        "out_columns"_a, "threads"_a);
  m.def("_rectify_path", &RectifyPath, "name"_a);
  m.def("_rectify_paths", &RectifyPaths);
}

}  // namespace zorpy
