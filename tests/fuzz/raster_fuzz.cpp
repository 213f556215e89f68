// Raster, curves and geometry: convolve, Spline and its three evaluators,
// IsInsidePolygon.
//
// convolve gets rasters of exactly width x height pixels. The source
// pixels that no window covers and the target pixels that no window
// result goes to are poisoned, and the target starts from a canary that
// must survive outside the results. A rejected call (unknown pixel type,
// negative kernel dimension) must touch neither raster. In place and
// overlapping calls must give what the plain loop gives.
//
// The evaluators read one-based tables, so element 0 is poisoned; their
// "Internal Error" is captured through the notice hook and must come
// exactly with the -1.0 return.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "frame/notice.h"
#include "harness.h"
#include "zor_math.h"

namespace {

using zor::fuzz::Block;
using zor::fuzz::Canary;
using zor::fuzz::Input;

constexpr std::size_t kMaxPixels = 1 << 12;

template <class T>
T Pixel(Input& in) {
  if constexpr (std::is_same_v<T, double>) {
    return in.Double();
  } else if constexpr (std::is_same_v<T, float>) {
    return in.Float();
  } else {
    return in.Raw<T>();
  }
}

struct Convolution {
  int width, height, kernel_width, kernel_height, pixel_type;
  float bias;
};

// The windows' place: results go to rows [top, top + rows) and columns
// [left, left + columns); they read rows [0, rows + kernel_height - 1) and
// columns [0, columns + kernel_width - 1) of the source.
struct Windows {
  std::ptrdiff_t rows = 0, columns = 0, top = 0, left = 0;
  explicit Windows(const Convolution& c) {
    const std::int64_t r = std::int64_t{c.height} - c.kernel_height;
    const std::int64_t k = std::int64_t{c.width} - c.kernel_width;
    if (r > 0 && k > 0 && c.kernel_width >= 0 && c.kernel_height >= 0) {
      rows = static_cast<std::ptrdiff_t>(r);
      columns = static_cast<std::ptrdiff_t>(k);
      top = c.kernel_height / 2;
      left = c.kernel_width / 2;
    }
  }
  bool any() const { return rows > 0; }
};

// Poisons the pixels of a width-wide raster outside rows [top, top + rows)
// x columns [left, left + columns).
template <class T>
void HideOutside(const Block<T>& raster, std::size_t width, std::size_t top,
                 std::size_t rows, std::size_t left, std::size_t columns) {
  const std::size_t height = width == 0 ? 0 : raster.size() / width;
  for (std::size_t y = 0; y < height; ++y) {
    if (y < top || y >= top + rows) {
      raster.Hide(y * width, width);
      continue;
    }
    raster.Hide(y * width, left);
    raster.Hide(y * width + left + columns, width - left - columns);
  }
}

template <class T>
void ConvolveTyped(Input& in, const Convolution& c) {
  const std::size_t width = zor::fuzz::Extent(c.width);
  const std::size_t height = zor::fuzz::Extent(c.height);
  const std::size_t pixels = width * height;
  if (width > kMaxPixels || height > kMaxPixels || pixels > kMaxPixels) return;
  const bool valid_type = c.pixel_type >= 1 && c.pixel_type <= 7;
  const bool rejected =
      !valid_type || c.kernel_width < 0 || c.kernel_height < 0;
  const std::size_t weights =
      rejected ? 1 : static_cast<std::size_t>(c.kernel_width) * c.kernel_height;
  if (weights > kMaxPixels) return;
  Block<float> kernel(weights);
  for (std::size_t k = 0; k < weights; ++k) kernel[k] = in.Float();
  Block<T> source(pixels);
  for (std::size_t k = 0; k < pixels; ++k) source[k] = Pixel<T>(in);
  const std::uint8_t mode = in.Byte();
  const Windows w(c);

  const auto call = [&](const void* from, void* to) {
    return convolve(from, to, c.width, c.height, c.kernel_width,
                    c.kernel_height, kernel.data(), c.bias, c.pixel_type);
  };

  if (rejected) {
    // Nothing read or written; with an unknown type not even the kernel.
    if (!valid_type) kernel.HideAll();
    for (int canary : zor::fuzz::kCanaries) {
      Block<T> target(pixels);
      target.Fill(Canary<T>(canary));
      source.HideAll();
      target.HideAll();
      ZOR_FUZZ_CHECK(call(source.data(), target.data()) == 999, "rejected");
      ZOR_FUZZ_CHECK(target.AllBits(Canary<T>(canary)), "target written");
      source.Expose();
    }
    return;
  }

  if (mode < 192) {
    // Separate rasters.
    const auto run = [&](int canary) {
      Block<T> target(pixels);
      target.Fill(Canary<T>(canary));
      if (w.any()) {
        HideOutside(source, width, 0, w.rows + c.kernel_height - 1, 0,
                    w.columns + c.kernel_width - 1);
      } else {
        source.HideAll();
      }
      HideOutside(target, width, w.top, w.rows, w.left, w.columns);
      ZOR_FUZZ_CHECK(call(source.data(), target.data()) == 0, "status");
      source.Expose();
      target.Expose();
      return target;
    };
    const Block<T> first = run(0);
    const Block<T> second = run(1);
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        const std::size_t k = y * width + x;
        const bool written =
            static_cast<std::ptrdiff_t>(y) >= w.top &&
            static_cast<std::ptrdiff_t>(y) < w.top + w.rows &&
            static_cast<std::ptrdiff_t>(x) >= w.left &&
            static_cast<std::ptrdiff_t>(x) < w.left + w.columns;
        if (written) {
          ZOR_FUZZ_CHECK(std::memcmp(&first[k], &second[k], sizeof(T)) == 0,
                         "result depends on the target's previous contents");
          // A floating result that is not a number is the one quiet NaN.
          if constexpr (std::is_floating_point_v<T>) {
            const T nan = std::numeric_limits<T>::quiet_NaN();
            ZOR_FUZZ_CHECK(first[k] == first[k] ||
                               std::memcmp(&first[k], &nan, sizeof(T)) == 0,
                           "NaN result not the quiet NaN");
          }
        } else {
          const T a = Canary<T>(0), b = Canary<T>(1);
          ZOR_FUZZ_CHECK(std::memcmp(&first[k], &a, sizeof(T)) == 0 &&
                             std::memcmp(&second[k], &b, sizeof(T)) == 0,
                         "pixel outside the results written");
        }
      }
    }
    zor::fuzz::ForEachIsa([&] { return run(0); });
    return;
  }

  // In place, or the target shifted by a few pixels over the source: one
  // block holds both, and every path must give the plain loop's bits.
  const std::size_t shift = mode & 3;
  const bool target_after = (mode & 4) != 0;
  const auto run = [&] {
    Block<T> both(pixels + shift);
    both.Fill(Canary<T>(0));
    T* from = both.data() + (target_after ? 0 : shift);
    T* to = both.data() + (target_after ? shift : 0);
    if (pixels > 0) std::memcpy(from, source.data(), pixels * sizeof(T));
    ZOR_FUZZ_CHECK(call(from, to) == 0, "status");
    return both;
  };
  const Block<T> first = run();
  ZOR_FUZZ_CHECK(first.SameBits(run()), "second call differs");
  zor::fuzz::ForEachIsa(run);
}

void Convolve(Input& in) {
  Convolution c;
  c.pixel_type = in.Below(16) == 0 ? in.Raw<std::int32_t>() : in.Below(9);
  c.width = in.Count(24);
  c.height = in.Count(24);
  c.kernel_width = in.Count(6);
  c.kernel_height = in.Count(6);
  c.bias = in.Float();
  switch (c.pixel_type) {
    case 2: ConvolveTyped<std::int8_t>(in, c); break;
    case 3: ConvolveTyped<std::uint16_t>(in, c); break;
    case 4: ConvolveTyped<std::int16_t>(in, c); break;
    case 5: ConvolveTyped<std::int32_t>(in, c); break;
    case 6: ConvolveTyped<float>(in, c); break;
    case 7: ConvolveTyped<double>(in, c); break;
    default: ConvolveTyped<std::uint8_t>(in, c); break;  // 1 and unknown
  }
}

// ---------------------------------------------------------------------------
// Splines.

int g_notices = 0;
void CountNotice(const char*) { ++g_notices; }

struct Knots {
  bool ordered;  // strictly increasing, small finite values
  Block<double> x, y;
};

// point_count knots: either ordered, small and finite, or raw values.
Knots DecodeKnots(Input& in, std::size_t count) {
  Knots k{in.Below(4) != 0, Block<double>(count), Block<double>(count)};
  double at = static_cast<double>(static_cast<std::int8_t>(in.Byte()));
  for (std::size_t i = 0; i < count; ++i) {
    if (k.ordered) {
      k.x[i] = at;
      at += (1 + in.Byte() % 16) / 4.0;
      k.y[i] = static_cast<double>(static_cast<std::int8_t>(in.Byte())) / 8.0;
    } else {
      k.x[i] = in.Double();
      k.y[i] = in.Double();
    }
  }
  return k;
}

double Slope(Input& in) {
  switch (in.Below(4)) {
    case 0: return 1e30;    // natural end
    case 1: return 9.9e29;  // the largest clamped slope
    default: return in.Double();
  }
}

void Curvatures(Input& in) {
  const int point_count = in.Count(12);
  const int fail_after = zor::fuzz::ScratchFailureFrom(in);
  const std::size_t n = zor::fuzz::Extent(point_count);
  if (n > 4096) return;
  const Knots knots = DecodeKnots(in, n);
  const double start = Slope(in);
  const double end = Slope(in);
  const bool idle = point_count < 2;

  const auto run = [&](int canary, int fail) {
    Block<double> c(n);
    c.Fill(Canary<double>(canary));
    if (idle) {
      knots.x.HideAll();
      knots.y.HideAll();
      c.HideAll();
    }
    {
      const zor::fuzz::ScratchFailure failure(fail);
      Spline(knots.x.data(), knots.y.data(), point_count, start, end, c.data());
    }
    knots.x.Expose();
    knots.y.Expose();
    c.Expose();
    return c;
  };
  const Block<double> first = run(0, -1);
  const Block<double> second = run(1, -1);
  if (idle) {
    ZOR_FUZZ_CHECK(
        first.AllBits(Canary<double>(0)) && second.AllBits(Canary<double>(1)),
        "written with fewer than two knots");
  } else {
    ZOR_FUZZ_CHECK(first.SameBits(second), "a curvature left unwritten");
  }
  zor::fuzz::ForEachIsa([&] { return run(0, -1); });
  if (fail_after >= 0) {
    for (int canary : zor::fuzz::kCanaries) {
      const Block<double> failed = run(canary, fail_after);
      ZOR_FUZZ_CHECK(failed.AllBits(Canary<double>(canary)) ||
                         failed.SameBits(canary == 0 ? first : second),
                     "partly written on scratch failure");
    }
  }
}

using Evaluator = double (*)(const double*, const double*, const double*, int,
                             double);

void Evaluate(Input& in) {
  const int point_count = in.Count(12);
  const std::size_t n = zor::fuzz::Extent(point_count);
  if (n > 4096) return;
  const Knots knots = DecodeKnots(in, n);
  // The curvatures of the table where it has them, else anything.
  Block<double> c(n);
  if (knots.ordered && n >= 2) {
    const double start = Slope(in);
    const double end = Slope(in);
    Spline(knots.x.data(), knots.y.data(), point_count, start, end, c.data());
  } else {
    for (std::size_t i = 0; i < n; ++i) c[i] = in.Double();
  }
  // One-based copies, element 0 poisoned; without points no table at all.
  const auto one_based = [&](const Block<double>& table) {
    Block<double> b(n + 1);
    if (n > 0) std::memcpy(&b[1], table.data(), n * sizeof(double));
    if (n == 0) {
      b.HideAll();
    } else {
      b.Hide(0, 1);
    }
    return b;
  };
  const Block<double> x = one_based(knots.x), y = one_based(knots.y),
                      k = one_based(c);
  const std::size_t at_knot =
      n > 0 ? static_cast<std::size_t>(in.Below(static_cast<int>(n))) : 0;
  const double eval_x = in.Flag() && n > 0 ? knots.x[at_knot] : in.Double();

  const zor::frame::NoticeHook previous =
      zor::frame::SetNoticeHookForTesting(&CountNotice);
  const Evaluator evaluators[] = {&Splint, &SplintDerivOne, &SplintDerivTwo};
  for (Evaluator f : evaluators) {
    // The second derivative never reads the values.
    if (f == &SplintDerivTwo) y.HideAll();
    g_notices = 0;
    const double result = f(x.data(), y.data(), k.data(), point_count, eval_x);
    const int notices = g_notices;
    ZOR_FUZZ_CHECK(notices <= 1, "more than one notice");
    if (notices == 1) ZOR_FUZZ_CHECK(result == -1.0, "notice without -1.0");
    if (point_count < 2)
      ZOR_FUZZ_CHECK(notices == 1, "too few points not reported");
    // Ordered knots have no interval of zero width.
    if (knots.ordered && point_count >= 2)
      ZOR_FUZZ_CHECK(notices == 0, "spurious notice");
    ZOR_FUZZ_CHECK(zor::fuzz::SameBits(result, f(x.data(), y.data(), k.data(),
                                                 point_count, eval_x)),
                   "second call differs");

    // At a knot of an ordered table with finite curvatures the spline
    // takes the knot's value.
    bool finite = true;
    for (std::size_t i = 0; i < n; ++i) finite = finite && std::isfinite(c[i]);
    if (f == &Splint && knots.ordered && point_count >= 2 && finite &&
        eval_x == knots.x[at_knot]) {
      ZOR_FUZZ_CHECK(result == knots.y[at_knot], "interpolation at a knot");
    }
  }
  zor::frame::SetNoticeHookForTesting(previous);
}

// ---------------------------------------------------------------------------
// Point in polygon.

int Coordinate(Input& in, bool small) {
  return small ? static_cast<std::int8_t>(in.Byte()) / 4
               : in.Raw<std::int32_t>();
}

void Polygon(Input& in) {
  const int vertex_count = in.Count(10);
  const bool small = in.Below(8) != 0;
  const std::size_t n = zor::fuzz::Extent(vertex_count);
  if (n > 4096) return;
  Block<int> xs(n), ys(n);
  for (std::size_t i = 0; i < n; ++i) {
    xs[i] = Coordinate(in, small);
    ys[i] = Coordinate(in, small);
  }
  const bool on_vertex = n > 0 && in.Flag();
  const std::size_t vertex =
      n > 0 ? static_cast<std::size_t>(in.Below(static_cast<int>(n))) : 0;
  const int px = on_vertex ? xs[vertex] : Coordinate(in, small);
  const int py = on_vertex ? ys[vertex] : Coordinate(in, small);
  if (n == 0) {
    xs.HideAll();
    ys.HideAll();
  }
  const int inside =
      IsInsidePolygon(px, py, vertex_count, xs.data(), ys.data());
  ZOR_FUZZ_CHECK(inside == 0 || inside == 1, "result");
  ZOR_FUZZ_CHECK(
      inside == IsInsidePolygon(px, py, vertex_count, xs.data(), ys.data()),
      "second call differs");
  if (n == 0) ZOR_FUZZ_CHECK(inside == 0, "no vertices");
  // Vertices are held as floats: exact up to 2^24 in magnitude.
  const auto exact_float = [](int v) {
    return v >= -(1 << 24) && v <= (1 << 24);
  };
  const bool exact = exact_float(px) && exact_float(py);
  if (on_vertex && exact) ZOR_FUZZ_CHECK(inside == 1, "a vertex is inside");
  if (small && n > 0) {
    // Beyond the bounding box the winding number is 0.
    int x_low = xs[0], x_high = xs[0], y_low = ys[0], y_high = ys[0];
    for (std::size_t i = 1; i < n; ++i) {
      x_low = std::min(x_low, xs[i]);
      x_high = std::max(x_high, xs[i]);
      y_low = std::min(y_low, ys[i]);
      y_high = std::max(y_high, ys[i]);
    }
    if (px < x_low || px > x_high || py < y_low || py > y_high) {
      ZOR_FUZZ_CHECK(inside == 0, "outside the bounding box");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  Input in(data, size);
  switch (in.Below(4)) {
    case 0: Convolve(in); break;
    case 1: Curvatures(in); break;
    case 2: Evaluate(in); break;
    default: Polygon(in); break;
  }
  return 0;
}
