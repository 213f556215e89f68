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
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "core.h"
#include "zor_math.h"

// Full unrolling of the short loops over taps and bands, so that the
// sums stay in registers.
#if defined(__GNUC__) && !defined(__clang__)
#define ZOR_UNROLL _Pragma("GCC unroll 8")
#elif defined(__clang__)
#define ZOR_UNROLL _Pragma("unroll")
#else
#define ZOR_UNROLL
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
  if (!(std::fabs(v) < 4503599627370496.0)) return v;  // 2^52: whole already, or NaN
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
  bool Invalid(const T* pixels, const std::uint8_t* flags, std::size_t index) const {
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
inline void MapRow(const double* gt, const Mapping& mapping, const Placement& place,
                   std::size_t r, std::size_t columns, double* scratch) {
  double* map_x = scratch;
  double* map_y = map_x + columns;
  double* px = map_y + columns;
  double* py = px + columns;
  const double row = static_cast<double>(static_cast<std::int64_t>(r) + place.out_row0) + 0.5;
  for (std::size_t c = 0; c < columns; ++c) {
    const double column =
        static_cast<double>(static_cast<std::int64_t>(c) + place.out_col0) + 0.5;
    const double x = gt[0] + column * gt[1] + row * gt[2];
    const double y = gt[3] + column * gt[4] + row * gt[5];
    map_x[c] = mapping.centred ? (x - mapping.x0) * mapping.scale : x;
    map_y[c] = mapping.centred ? (y - mapping.y0) * mapping.scale : y;
  }
  // DoXYTransform takes at most INT_MAX points a call.
  constexpr std::size_t kBlock = 1 << 20;
  for (std::size_t c = 0; c < columns; c += kBlock) {
    const std::size_t m = std::min(kBlock, columns - c);
    DoXYTransform(mapping.type, mapping.coef_x, mapping.coef_y, static_cast<int>(m),
                  map_x + c, map_y + c, px + c, py + c);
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
inline bool TapBox(int method, double ix, double iy, const Placement& place, int box[4]) {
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
  ParallelFor(out_rows, threads, [&](std::size_t worker, std::size_t begin,
                                     std::size_t end) {
    double* const px = scratch[worker] + 2 * out_columns;
    double* const py = px + out_columns;
    for (std::size_t r = begin; r < end; ++r) {
      MapRow(gt, mapping, place, r, out_columns, scratch[worker]);
      U* line = out + r * out_columns;
      for (std::size_t c = 0; c < out_columns; ++c) {
        // Image positions in corner coordinates (pixel (i, j) covers
        // [i, i + 1) x [j, j + 1)), then in centre coordinates.
        const double ix = px[c], iy = py[c];
        const double x = ix - 0.5, y = iy - 0.5;
        // Outside the image (or not a number): no data in every band.
        if (!(x >= -0.5 && y >= -0.5 && x <= right && y <= bottom)) {
          for (std::size_t b = 0; b < bands; ++b) line[b * out_plane + c] = nodata;
          continue;
        }
        if (method == kNearest) {
          const int i = ClampIndex(static_cast<int>(Floor(ix)), place.full_width);
          const int j = ClampIndex(static_cast<int>(Floor(iy)), place.full_height);
          const std::ptrdiff_t found = local(j, i);
          if (found < 0) {
            uncovered.store(true, std::memory_order_relaxed);
            for (std::size_t b = 0; b < bands; ++b) line[b * out_plane + c] = nodata;
            continue;
          }
          const std::size_t at = static_cast<std::size_t>(found);
          for (std::size_t b = 0; b < bands; ++b) {
            const T* band = image + b * plane;
            const std::uint8_t* flags = validity.mask ? validity.mask + b * plane : nullptr;
            line[b * out_plane + c] =
                validity.Invalid(band, flags, at) ? nodata
                                           : finish(static_cast<double>(band[at]));
          }
          continue;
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
          for (std::size_t b = 0; b < bands; ++b) line[b * out_plane + c] = nodata;
          continue;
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
              const std::uint8_t* flags = validity.mask ? validity.mask + b * plane : nullptr;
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
      }
    }
  });
}

Mapping MakeMapping(int transform_type, const py::array& coef_x, const py::array& coef_y,
                    bool centred, double x0, double y0, double scale, double x0_out,
                    double y0_out) {
  std::size_t k = 0;
  switch (transform_type) {
    case 1: k = 3; break;
    case 2: k = 4; break;
    case 3: k = 6; break;
    case 4: k = 10; break;
    default: throw py::value_error("transform_type must be 1, 2, 3 or 4");
  }
  return Mapping{transform_type, In<double>(coef_x, "coef_x", k),
                 In<double>(coef_y, "coef_y", k), centred, x0, y0, scale, x0_out, y0_out};
}

// placement: (full_rows, full_columns, src_row0, src_col0, out_row0,
// out_col0).
Placement MakePlacement(const py::tuple& placement, std::size_t out_rows,
                        std::size_t out_columns) {
  Require(placement.size() == 6, "placement must have 6 numbers");
  const Placement place{AsInt(placement[0].cast<std::size_t>(), "the source's rows"),
                        AsInt(placement[1].cast<std::size_t>(), "the source's columns"),
                        placement[2].cast<std::int64_t>(), placement[3].cast<std::int64_t>(),
                        placement[4].cast<std::int64_t>(), placement[5].cast<std::int64_t>()};
  Require(place.out_row0 >= 0 && place.out_col0 >= 0 &&
              place.out_row0 + static_cast<std::int64_t>(out_rows) < (std::int64_t{1} << 52) &&
              place.out_col0 + static_cast<std::int64_t>(out_columns) < (std::int64_t{1} << 52),
          "the output window must lie in the grid");
  return place;
}

// The box of source rows and columns that output rows x columns of the
// window read: (first row, last row, first column, last column), or None
// when every pixel falls outside the source.
py::object RectifyReach(const py::array& geotransform, int transform_type,
                        const py::array& coef_x, const py::array& coef_y, bool centred,
                        double x0, double y0, double scale, double x0_out, double y0_out,
                        int method, const py::tuple& placement, std::size_t out_rows,
                        std::size_t out_columns, int threads) {
  Require(method >= kNearest && method <= kCubic, "method must be 0, 1 or 2");
  const Mapping mapping = MakeMapping(transform_type, coef_x, coef_y, centred, x0, y0,
                                      scale, x0_out, y0_out);
  const double* gt = In<double>(geotransform, "geotransform", 6);
  const Placement place = MakePlacement(placement, out_rows, out_columns);
  const std::size_t workers = WorkerCount(out_rows, threads);
  WorkerScratch scratch(workers, 4 * out_columns);
  // Per worker: its box, INT_MAX / INT_MIN while empty.
  std::vector<std::array<int, 4>> boxes(
      workers, std::array<int, 4>{INT_MAX, INT_MIN, INT_MAX, INT_MIN});
  ParallelFor(out_rows, threads, [&](std::size_t worker, std::size_t begin,
                                     std::size_t end) {
    double* const px = scratch[worker] + 2 * out_columns;
    double* const py = px + out_columns;
    std::array<int, 4>& box = boxes[worker];
    for (std::size_t r = begin; r < end; ++r) {
      MapRow(gt, mapping, place, r, out_columns, scratch[worker]);
      for (std::size_t c = 0; c < out_columns; ++c) {
        int taps[4];
        if (!TapBox(method, px[c], py[c], place, taps)) continue;
        box[0] = std::min(box[0], taps[0]);
        box[1] = std::max(box[1], taps[1]);
        box[2] = std::min(box[2], taps[2]);
        box[3] = std::max(box[3], taps[3]);
      }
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
  Require(image.ndim() == 3, "image must be 3-dimensional (bands, rows, columns)");
  Require(out.ndim() == 3 && out.shape(0) == image.shape(0),
          "out must be (bands, rows, columns) with the image's bands");
  Require(method >= kNearest && method <= kCubic, "method must be 0, 1 or 2");
  const Mapping mapping = MakeMapping(transform_type, coef_x, coef_y, centred, x0, y0,
                                      scale, x0_out, y0_out);
  const double* gt = In<double>(geotransform, "geotransform", 6);
  const std::size_t bands = static_cast<std::size_t>(image.shape(0));
  const int height = AsInt(static_cast<std::size_t>(image.shape(1)), "the number of rows");
  const int width = AsInt(static_cast<std::size_t>(image.shape(2)), "the number of columns");
  Require(height > 0 && width > 0, "image must have at least one row and column");
  const std::size_t count = bands * height * static_cast<std::size_t>(width);
  const std::uint8_t* flags = nullptr;
  if (!mask.is_none()) flags = In<std::uint8_t>(mask.cast<py::array>(), "mask", count);
  const std::size_t out_rows = static_cast<std::size_t>(out.shape(1));
  const std::size_t out_columns = static_cast<std::size_t>(out.shape(2));
  const Placement place = MakePlacement(placement, out_rows, out_columns);
  Require(place.full_height > 0 && place.full_width > 0 && place.src_row0 >= 0 &&
              place.src_col0 >= 0 && place.src_row0 + height <= place.full_height &&
              place.src_col0 + width <= place.full_width,
          "the image must lie inside the source");
  std::atomic<bool> uncovered{false};
  WithRasterType(image, "image", [&](auto zero) {
    using T = decltype(zero);
    const T* pixels = In<T>(image, "image", count);
    const Validity<T> validity{flags, has_nodata, static_cast<T>(nodata),
                               flags != nullptr || has_nodata ||
                                   std::is_floating_point_v<T>};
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
                         Finish<U>{out_nodata, shift}, place, uncovered, threads);
    };
    if (py::isinstance<py::array_t<T>>(out)) {
      run(T{});
    } else if (py::isinstance<py::array_t<float>>(out)) {
      run(float{});
    } else {
      run(double{});
    }
  });
  Require(!uncovered.load(), "the image does not hold every pixel that the output "
                             "window resamples (see source_window)");
}

}  // namespace

void RegisterWarp(py::module_& m) {
  using namespace pybind11::literals;
  m.def("rectify", &Rectify, "image"_a, "mask"_a, "has_nodata"_a, "nodata"_a,
        "out"_a, "geotransform"_a, "transform_type"_a, "coef_x"_a, "coef_y"_a,
        "centred"_a, "x0"_a, "y0"_a, "scale"_a, "x0_out"_a, "y0_out"_a,
        "method"_a, "out_nodata"_a, "shift"_a, "placement"_a, "threads"_a);
  m.def("rectify_reach", &RectifyReach, "geotransform"_a, "transform_type"_a, "coef_x"_a,
        "coef_y"_a, "centred"_a, "x0"_a, "y0"_a, "scale"_a, "x0_out"_a, "y0_out"_a,
        "method"_a, "placement"_a, "out_rows"_a, "out_columns"_a, "threads"_a);
}

}  // namespace zorpy
