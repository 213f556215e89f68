// Polygons on rasters by spans: the polygon mask (the library's
// point-in-polygon test on integer points) and the rasteriser of polygons
// in pixel coordinates (pixel centres, even-odd rule).
//
// Both walk the raster row by row. The edges that cross a row's line give,
// sorted, the columns where the inside changes; the pixels between two
// such columns share one answer and are written as a run. Rows are split
// over threads; each range of rows keeps its own list of the edges that
// cross its current row.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "core.h"
#include "zor_math.h"

namespace zorpy {
namespace {

// ---------------------------------------------------------------------------
// The span core.

// Where an edge crosses a row: the first column past the crossing, and the
// edge's direction (+1 upward, -1 downward).
struct Crossing {
  std::int64_t column;
  int direction;
};

// The lists Spans works in, sized beforehand so that it allocates nothing.
struct SpanScratch {
  std::vector<std::size_t> active;
  std::vector<Crossing> crossings;
  void Reserve(std::size_t edges) {
    active.reserve(edges);
    crossings.reserve(edges);
  }
};

// Runs span(row, begin, end) for every run of columns inside the outline
// made by `edges` (sorted by first_row) in rows row_begin..row_end-1, in
// ascending order of rows and of columns. An edge crosses rows
// first_row..last_row, and edge.Column(row) is the first column past its
// crossing with that row. Inside is a nonzero winding number, or an odd
// number of crossings to the right. scratch must hold room for every edge.
template <class Edge, class Span>
void Spans(const Edge* edges, std::size_t count, std::int64_t row_begin,
           std::int64_t row_end, std::int64_t columns, bool nonzero,
           SpanScratch& scratch, Span&& span) {
  std::vector<std::size_t>& active = scratch.active;
  std::vector<Crossing>& crossings = scratch.crossings;
  active.clear();
  std::size_t next = 0;
  for (; next < count && edges[next].first_row < row_begin; ++next) {
    if (edges[next].last_row >= row_begin) active.push_back(next);
  }
  for (std::int64_t row = row_begin; row < row_end; ++row) {
    for (; next < count && edges[next].first_row <= row; ++next) {
      active.push_back(next);
    }
    active.erase(
        std::remove_if(active.begin(), active.end(),
                       [&](std::size_t e) { return edges[e].last_row < row; }),
        active.end());
    if (active.empty()) {
      if (next == count) return;
      continue;
    }
    crossings.clear();
    for (const std::size_t e : active) {
      crossings.push_back({edges[e].Column(row), edges[e].direction});
    }
    std::sort(crossings.begin(), crossings.end(),
              [](const Crossing& a, const Crossing& b) {
                return a.column < b.column;
              });
    int winding = 0;
    std::int64_t start = 0;
    for (const Crossing& c : crossings) {
      const std::int64_t column =
          std::clamp<std::int64_t>(c.column, 0, columns);
      if (winding != 0 && column > start) span(row, start, column);
      start = column;
      winding = nonzero ? winding + c.direction : winding ^ 1;
    }
  }
}

// ---------------------------------------------------------------------------
// The polygon mask.
//
// Pixel (row, column) is the integer point P = (x0 + column, y0 + row).
// Away from the outline the library's test gives the nonzero-winding
// answer, which the spans give exactly (the crossings below are integer
// arithmetic). Near the outline the two may part, so there the pixel is
// decided by IsInsidePolygon itself. Which pixels are near enough to need
// it follows from the test's arithmetic (raster/polygon.cpp), for vertices
// and points within kReach = 2^23 of the origin, where every coordinate
// difference is an exact integer:
//
// - Each edge's angle is within epsilon of the edge's true angle in
//   magnitude, for any point that is no vertex: with a, b >= 1 the distances
//   to the edge's ends and rho >= a / b, b / a, the law of cosines is off by
//   at most 6.05 2^-53 (rho + 2) + 5.2e-11, which acos turns into at most
//   epsilon = pi sqrt((6.05 2^-53 (rho + 2) + 5.2e-11) / 2) (2.8e-4 for
//   coordinates 2^24 apart, 1.7e-5 for 8192). The rounding of the sum of n
//   angles adds at most n^2 pi 2^-53.
// - The sign of a vertical edge's angle, and of a horizontal edge's when P
//   is off its line, comes from exact comparisons. The sign of a slanted
//   edge from A to B (A the earlier vertex) comes from its line offset,
//   which is right whenever |cross| > bound, with
//     cross = (A - P) x (B - A),  bound = 2^-22 (|A.x - P.x| |ey| + |A.y|
//     |ex|).
// - A point exactly in line with an edge but beyond its ends has true angle
//   0 there, so that edge's sign does not matter. A point on a vertex, or
//   on a horizontal or vertical edge, is inside by the test's own rule: it
//   returns 1 at the first such vertex or edge, and no edge before it can
//   end the test otherwise (the exact shortcut leaves such points alone).
//   A point on a slanted edge is left to the test, which settles it by its
//   rounding.
// - For a point with 0 < |cross| <= bound whose row is more than R rows
//   from both ends of the edge: the foot of P on the edge's line lies
//   beyond the edge (P is within |cross| / e <= 2^-22 (D + M) < R of the
//   line, D = the largest |A.x - P.x| over the raster, M = |A.y|), so the
//   angle is acute with sin = |cross| / (a b) and a b >= R e; bound <= 2^-22
//   (D + M) e gives a true angle of at most (pi / 2) 2^-22 (D + M) / R, and
//   a wrong sign costs twice that. R = pi 2^-22 (D + M) / tau (rounded up,
//   plus one) keeps it within tau.
//
// With tau = (3.1415 - n^2 pi 2^-53) / n - epsilon the total error of the
// angle sum stays below 3.1415 < 2 pi - 3.14159265 (while tau > 0: some
// 11,000 vertices for coordinates 2^24 apart, 180,000 for 8192), so the
// test returns the nonzero-winding
// answer for every point that is on no edge, and near no slanted edge in
// the sense above. Since |cross| is an integer, a bound below 1 leaves only
// the lattice points on the edge itself.
constexpr std::int64_t kReach = 8388608;          // 2^23
constexpr double kOffsetError = 1.0 / 4194304.0;  // 2^-22

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {  // b > 0
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
std::int64_t CeilDiv(std::int64_t a, std::int64_t b) {  // b > 0
  const std::int64_t q = a / b;
  return (a % b != 0 && a > 0) ? q + 1 : q;
}

struct MaskEdge {
  std::int64_t first_row, last_row;
  int direction;
  // The lower end (x, y - y0) and the rise and run to the upper end.
  std::int64_t x, y, dx, dy;
  std::int64_t x0;
  // First column whose point lies to the right of the crossing, that is
  // ceil(crossing x) - x0; the point at the crossing itself is on the edge
  // and decided apart.
  std::int64_t Column(std::int64_t row) const {
    return CeilDiv(x * dy + (row - y) * dx, dy) - x0;
  }
};

// tau above for the polygon and the raster's points, or 0 where the spans
// cannot be shown to agree with the test.
double SignRoom(const std::int32_t* vx, const std::int32_t* vy, int count,
                std::int64_t x0, std::int64_t y0, std::int64_t rows,
                std::int64_t columns) {
  if (count < 1) return 0.0;
  std::int64_t x_low = x0, x_high = x0 + columns - 1;
  std::int64_t y_low = y0, y_high = y0 + rows - 1;
  for (int k = 0; k < count; ++k) {
    x_low = std::min<std::int64_t>(x_low, vx[k]);
    x_high = std::max<std::int64_t>(x_high, vx[k]);
    y_low = std::min<std::int64_t>(y_low, vy[k]);
    y_high = std::max<std::int64_t>(y_high, vy[k]);
  }
  if (std::min(x_low, y_low) < -kReach || std::max(x_high, y_high) > kReach)
    return 0.0;
  // rho: the largest distance there is (b >= 1), rounded up a little.
  const auto width = static_cast<double>(x_high - x_low);
  const auto height = static_cast<double>(y_high - y_low);
  const double rho =
      std::sqrt(width * width + height * height) * (1.0 + 1e-15) + 1.0;
  const double pi = 3.14159265358979;
  const double epsilon =
      pi * std::sqrt((6.05 * 0x1p-53 * (rho + 2.0) + 5.2e-11) / 2.0) + 1e-12;
  const double n = count;
  const double tau = (3.1415 - n * n * pi * 0x1p-53) / n - epsilon;
  // Below 1e-9 the rows near each edge would cover any raster anyway.
  return tau >= 1e-9 ? tau : 0.0;
}

// The points of the raster (columns x_begin..x_end-1, absolute) where the
// spans may differ from the library's test because of the edge from A to
// B: on or near it as above, for the polygon's tau. B itself is left to the
// next edge, which starts there.
class NearEdge {
 public:
  NearEdge(std::int64_t ax, std::int64_t ay, std::int64_t bx, std::int64_t by,
           double tau, std::int64_t x_begin, std::int64_t x_end)
      : ax_(ax),
        ay_(ay),
        ex_(bx - ax),
        ey_(by - ay),
        x_begin_(x_begin),
        x_end_(x_end) {
    first_row_ = std::min(ay, by);
    last_row_ = std::max(ay, by);
    if (ex_ == 0 || ey_ == 0) return;
    const std::int64_t reach_x =
        std::max(std::abs(ax - x_begin), std::abs(ax - (x_end - 1)));
    const double bound =
        kOffsetError * (static_cast<double>(reach_x) * std::abs(ey_) +
                        static_cast<double>(std::abs(ay)) * std::abs(ex_));
    bound_ = static_cast<std::int64_t>(std::floor(bound));
    if (bound_ == 0) {
      step_ = std::gcd(std::abs(ex_), std::abs(ey_));
      return;
    }
    const double d_plus_m =
        static_cast<double>(reach_x) + static_cast<double>(std::abs(ay));
    const auto r = static_cast<std::int64_t>(
        std::ceil(3.14159265358979 / tau * kOffsetError * d_plus_m) + 1);
    first_row_ -= r;
    last_row_ += r;
  }

  // Runs visit(x, y, on_outline) for those points in rows y_begin..y_end-1,
  // on_outline telling a vertex or a point of a horizontal or vertical edge
  // (inside at once); a point may come more than once.
  template <class Visitor>
  void Visit(std::int64_t y_begin, std::int64_t y_end, Visitor&& visit) const {
    if (last_row_ < y_begin || first_row_ >= y_end) return;
    const std::int64_t bx = ax_ + ex_, by = ay_ + ey_;
    if (ey_ == 0) {
      // A horizontal edge: only its own points (and a lone vertex).
      if (ay_ < y_begin || ay_ >= y_end) return;
      const std::int64_t first = std::max(ex_ < 0 ? bx + 1 : ax_, x_begin_);
      const std::int64_t last = std::min(ex_ > 0 ? bx - 1 : ax_, x_end_ - 1);
      for (std::int64_t x = first; x <= last; ++x) visit(x, ay_, true);
      return;
    }
    if (ex_ == 0) {
      if (ax_ < x_begin_ || ax_ >= x_end_) return;
      const std::int64_t first = std::max(ey_ > 0 ? ay_ : by + 1, y_begin);
      const std::int64_t last = std::min(ey_ > 0 ? by - 1 : ay_, y_end - 1);
      for (std::int64_t y = first; y <= last; ++y) visit(ax_, y, true);
      return;
    }
    if (bound_ == 0) {
      // Only the lattice points of the edge itself: A + j (ex, ey) / g.
      const std::int64_t g = step_;
      const std::int64_t sx = ex_ / g, sy = ey_ / g;
      std::int64_t j_first, j_last;
      if (sy > 0) {
        j_first = CeilDiv(y_begin - ay_, sy);
        j_last = FloorDiv(y_end - 1 - ay_, sy);
      } else {
        j_first = CeilDiv(ay_ - (y_end - 1), -sy);
        j_last = FloorDiv(ay_ - y_begin, -sy);
      }
      j_first = std::max<std::int64_t>(j_first, 0);
      j_last = std::min(j_last, g - 1);
      for (std::int64_t j = j_first; j <= j_last; ++j) {
        const std::int64_t x = ax_ + j * sx;
        if (x >= x_begin_ && x < x_end_) visit(x, ay_ + j * sy, j == 0);
      }
      return;
    }
    // cross = c - x ey with c = ax ey - ay ex + y ex, taken with ey > 0.
    const std::int64_t sign = ey_ > 0 ? 1 : -1;
    const std::int64_t e = ey_ * sign;
    const std::int64_t first = std::max(first_row_, y_begin);
    const std::int64_t last = std::min(last_row_, y_end - 1);
    for (std::int64_t y = first; y <= last; ++y) {
      const std::int64_t c = (ax_ * ey_ - ay_ * ex_ + y * ex_) * sign;
      const std::int64_t x_first = std::max(CeilDiv(c - bound_, e), x_begin_);
      const std::int64_t x_last = std::min(FloorDiv(c + bound_, e), x_end_ - 1);
      for (std::int64_t x = x_first; x <= x_last; ++x)
        visit(x, y, x == ax_ && y == ay_);
    }
  }

 private:
  std::int64_t ax_, ay_, ex_, ey_, x_begin_, x_end_;
  std::int64_t first_row_, last_row_;  // the rows that may hold such points
  std::int64_t bound_ = 0;  // floor of the offset's bound, slanted edges
  std::int64_t step_ = 0;   // gcd(|ex|, |ey|) when that bound is 0
};

void MaskByPixels(const std::int32_t* vx, const std::int32_t* vy, int count,
                  std::int64_t x0, std::int64_t y0, std::size_t rows,
                  std::size_t columns, bool* mask, int threads) {
  ParallelFor(
      rows, threads, [=](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
          const int y = static_cast<int>(y0 + static_cast<std::int64_t>(r));
          bool* line = mask + r * columns;
          for (std::size_t c = 0; c < columns; ++c) {
            const int x = static_cast<int>(x0 + static_cast<std::int64_t>(c));
            line[c] = IsInsidePolygon(x, y, count, vx, vy) != 0;
          }
        }
      });
}

void MaskBySpans(const std::int32_t* vx, const std::int32_t* vy, int count,
                 std::int64_t x0, std::int64_t y0, std::size_t rows,
                 std::size_t columns, double tau, bool* mask, int threads) {
  const auto n = static_cast<std::size_t>(count);
  const auto height = static_cast<std::int64_t>(rows);
  const auto width = static_cast<std::int64_t>(columns);
  // Edge k runs from vertex k - 1 to vertex k, edge 0 from the last vertex.
  std::vector<MaskEdge> edges;
  edges.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t a = k == 0 ? n - 1 : k - 1;
    std::int64_t ax = vx[a], ay = vy[a], bx = vx[k], by = vy[k];
    if (ay == by) continue;
    const int direction = ay < by ? 1 : -1;
    if (ay > by) {
      std::swap(ax, bx);
      std::swap(ay, by);
    }
    // Rows with ay <= y < by.
    const std::int64_t first = std::max<std::int64_t>(ay - y0, 0);
    const std::int64_t last = std::min<std::int64_t>(by - 1 - y0, height - 1);
    if (first > last) continue;
    edges.push_back(
        {first, last, direction, ax, ay - y0, bx - ax, by - ay, x0});
  }
  std::sort(edges.begin(), edges.end(),
            [](const MaskEdge& a, const MaskEdge& b) {
              return a.first_row < b.first_row;
            });
  std::vector<SpanScratch> scratch(WorkerCount(rows, threads));
  for (SpanScratch& s : scratch) s.Reserve(edges.size());
  std::vector<NearEdge> near;
  near.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t a = k == 0 ? n - 1 : k - 1;
    near.emplace_back(vx[a], vy[a], vx[k], vy[k], tau, x0, x0 + width);
  }
  ParallelFor(rows, threads,
              [&](std::size_t worker, std::size_t begin, std::size_t end) {
                const auto row_begin = static_cast<std::int64_t>(begin);
                const auto row_end = static_cast<std::int64_t>(end);
                std::memset(mask + begin * columns, 0, (end - begin) * columns);
                Spans(
                    edges.data(), edges.size(), row_begin, row_end, width, true,
                    scratch[worker],
                    [&](std::int64_t row, std::int64_t from, std::int64_t to) {
                      std::memset(mask + row * width + from, 1,
                                  static_cast<std::size_t>(to - from));
                    });
                const auto decide = [&](std::int64_t x, std::int64_t y,
                                        bool on_outline) {
                  mask[(y - y0) * width + (x - x0)] =
                      on_outline ||
                      IsInsidePolygon(static_cast<int>(x), static_cast<int>(y),
                                      count, vx, vy) != 0;
                };
                for (const NearEdge& edge : near)
                  edge.Visit(y0 + row_begin, y0 + row_end, decide);
              });
}

// out (rows, columns) = whether the point (x0 + column, y0 + row) lies in
// the polygon, by the library's point-in-polygon test. With spans false,
// every pixel goes through the test (the reference the spans are held to).
void PolygonMask(const py::array& vertices_x, const py::array& vertices_y,
                 std::int64_t x0, std::int64_t y0, py::array& out, int threads,
                 bool spans) {
  const std::size_t n = static_cast<std::size_t>(vertices_x.size());
  const int count = AsInt(n, "the number of vertices");
  const std::int32_t* vx = In<std::int32_t>(vertices_x, "vertices_x", n);
  const std::int32_t* vy = In<std::int32_t>(vertices_y, "vertices_y", n);
  Require(out.ndim() == 2, "out must be 2-dimensional (rows, columns)");
  const std::size_t rows = static_cast<std::size_t>(out.shape(0));
  const std::size_t columns = static_cast<std::size_t>(out.shape(1));
  // Every point must be an int.
  Require(x0 >= INT32_MIN && y0 >= INT32_MIN &&
              x0 + static_cast<std::int64_t>(columns) - 1 <= INT32_MAX &&
              y0 + static_cast<std::int64_t>(rows) - 1 <= INT32_MAX,
          "the raster's points must lie in the 32-bit integer range");
  bool* mask = Out<bool>(out, "out", rows * columns);
  if (rows == 0 || columns == 0) return;
  if (count == 0) {
    // No outline: nothing is inside.
    std::memset(mask, 0, rows * columns);
    return;
  }
  const double tau =
      spans ? SignRoom(vx, vy, count, x0, y0, static_cast<std::int64_t>(rows),
                       static_cast<std::int64_t>(columns))
            : 0.0;
  if (tau > 0.0) {
    MaskBySpans(vx, vy, count, x0, y0, rows, columns, tau, mask, threads);
  } else {
    MaskByPixels(vx, vy, count, x0, y0, rows, columns, mask, threads);
  }
}

// ---------------------------------------------------------------------------
// The rasteriser of polygons in pixel coordinates.
//
// A pixel is inside a shape when its centre (column + 0.5, row + 0.5) is,
// by the even-odd rule over all the shape's rings. An edge counts for a row
// when one end is at or below the centre line and the other above it; the
// centre line crossing at x fills the pixels whose centres are at or past x.
struct PixelEdge {
  std::int64_t first_row, last_row;
  int direction;
  double x, y, run, rise;  // the lower end, and the way to the upper one
  std::int64_t Column(std::int64_t row) const {
    // The share of the rise at the centre line lies in 0..1, so the
    // crossing stays finite for any finite edge.
    const double share = (static_cast<double>(row) + 0.5 - y) / rise;
    const double at = x + share * run;
    // ceil(at - 0.5), held in a range that the raster's columns lie in.
    const double column = std::ceil(at - 0.5);
    if (column < -1.0) return -1;
    return static_cast<std::int64_t>(std::min(column, 9.0e15));
  }
};

// The rows whose centre line lies at or above y: ceil(y - 0.5), held in
// 0..rows.
std::int64_t FirstRowAtOrAbove(double y, std::int64_t rows) {
  return static_cast<std::int64_t>(
      std::clamp(std::ceil(y - 0.5), 0.0, static_cast<double>(rows)));
}

// Fills out (rows, columns) with values[s] inside shape s, later shapes
// over earlier ones. Shape s is rings shape_starts[s]..shape_starts[s+1]-1;
// ring i is vertices ring_starts[i]..ring_starts[i+1]-1 of (xs, ys), in
// pixel coordinates, closed implicitly.
void RasterizePixels(const py::array& xs_array, const py::array& ys_array,
                     const py::array& ring_starts_array,
                     const py::array& shape_starts_array,
                     const py::array& values, py::array& out, int threads) {
  const std::size_t vertices = static_cast<std::size_t>(xs_array.size());
  const double* xs = In<double>(xs_array, "xs", vertices);
  const double* ys = In<double>(ys_array, "ys", vertices);
  Require(ring_starts_array.size() >= 1 && shape_starts_array.size() >= 1,
          "ring_starts and shape_starts must not be empty");
  const std::size_t rings =
      static_cast<std::size_t>(ring_starts_array.size()) - 1;
  const std::size_t shapes =
      static_cast<std::size_t>(shape_starts_array.size()) - 1;
  const std::int64_t* ring_starts =
      In<std::int64_t>(ring_starts_array, "ring_starts", rings + 1);
  const std::int64_t* shape_starts =
      In<std::int64_t>(shape_starts_array, "shape_starts", shapes + 1);
  Require(ring_starts[0] == 0 &&
              static_cast<std::size_t>(ring_starts[rings]) == vertices,
          "ring_starts must run from 0 to the number of vertices");
  for (std::size_t i = 0; i < rings; ++i) {
    Require(ring_starts[i + 1] >= ring_starts[i],
            "ring_starts must not decrease");
  }
  Require(shape_starts[0] == 0 &&
              static_cast<std::size_t>(shape_starts[shapes]) == rings,
          "shape_starts must run from 0 to the number of rings");
  for (std::size_t s = 0; s < shapes; ++s) {
    Require(shape_starts[s + 1] >= shape_starts[s],
            "shape_starts must not decrease");
  }
  // Within 1e300, differences of coordinates stay finite.
  for (std::size_t i = 0; i < vertices; ++i) {
    Require(std::fabs(xs[i]) <= 1e300 && std::fabs(ys[i]) <= 1e300,
            "vertices must be finite and within 1e300");
  }
  Require(out.ndim() == 2, "out must be 2-dimensional (rows, columns)");
  const auto height = static_cast<std::int64_t>(out.shape(0));
  const auto width = static_cast<std::int64_t>(out.shape(1));

  // Each shape's edges, sorted by first row; shape s has edges
  // edge_starts[s]..edge_starts[s+1]-1.
  std::vector<PixelEdge> edges;
  edges.reserve(vertices);
  std::vector<std::size_t> edge_starts(shapes + 1, 0);
  std::size_t most = 0;
  for (std::size_t s = 0; s < shapes; ++s) {
    const std::size_t shape_first = edges.size();
    for (auto i = static_cast<std::size_t>(shape_starts[s]);
         i < static_cast<std::size_t>(shape_starts[s + 1]); ++i) {
      const auto begin = static_cast<std::size_t>(ring_starts[i]);
      const auto end = static_cast<std::size_t>(ring_starts[i + 1]);
      for (std::size_t k = begin; k < end; ++k) {
        const std::size_t a = k == begin ? end - 1 : k - 1;
        double ax = xs[a], ay = ys[a], bx = xs[k], by = ys[k];
        if (ay == by) continue;
        const int direction = ay < by ? 1 : -1;
        if (ay > by) {
          std::swap(ax, bx);
          std::swap(ay, by);
        }
        const std::int64_t first = FirstRowAtOrAbove(ay, height);
        const std::int64_t last = FirstRowAtOrAbove(by, height) - 1;
        if (first > last) continue;
        edges.push_back({first, last, direction, ax, ay, bx - ax, by - ay});
      }
    }
    std::sort(edges.begin() + static_cast<std::ptrdiff_t>(shape_first),
              edges.end(), [](const PixelEdge& a, const PixelEdge& b) {
                return a.first_row < b.first_row;
              });
    edge_starts[s + 1] = edges.size();
    most = std::max(most, edges.size() - shape_first);
  }
  // The rows each shape reaches.
  std::vector<std::int64_t> shape_last(shapes, -1);
  for (std::size_t s = 0; s < shapes; ++s) {
    for (std::size_t e = edge_starts[s]; e < edge_starts[s + 1]; ++e) {
      shape_last[s] = std::max(shape_last[s], edges[e].last_row);
    }
  }

  WithRasterType(out, "out", [&](auto zero) {
    using T = decltype(zero);
    T* target = Out<T>(out, "out", static_cast<std::size_t>(height * width));
    const T* value = In<T>(values, "values", shapes);
    std::vector<SpanScratch> scratch(
        WorkerCount(static_cast<std::size_t>(height), threads));
    for (SpanScratch& s : scratch) s.Reserve(most);
    ParallelFor(
        static_cast<std::size_t>(height), threads,
        [&](std::size_t worker, std::size_t begin, std::size_t end) {
          const auto row_begin = static_cast<std::int64_t>(begin);
          const auto row_end = static_cast<std::int64_t>(end);
          for (std::size_t s = 0; s < shapes; ++s) {
            const std::size_t first = edge_starts[s],
                              count = edge_starts[s + 1] - first;
            if (count == 0 || edges[first].first_row >= row_end ||
                shape_last[s] < row_begin) {
              continue;
            }
            const T v = value[s];
            Spans(edges.data() + first, count, row_begin, row_end, width, false,
                  scratch[worker],
                  [&](std::int64_t row, std::int64_t from, std::int64_t to) {
                    std::fill(target + row * width + from,
                              target + row * width + to, v);
                  });
          }
        });
  });
}

}  // namespace

void RegisterPolygon(py::module_& m) {
  using namespace pybind11::literals;
  m.def("polygon_mask", &PolygonMask, "vertices_x"_a, "vertices_y"_a, "x0"_a,
        "y0"_a, "out"_a, "threads"_a, "spans"_a = true);
  m.def("rasterize_pixels", &RasterizePixels, "xs"_a, "ys"_a, "ring_starts"_a,
        "shape_starts"_a, "values"_a, "out"_a, "threads"_a);
}

}  // namespace zorpy
