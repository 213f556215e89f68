// Point-in-polygon test by angle summation: IsInsidePolygon.
//
// The edges' signed angles at the point add up to -2*pi times the number of
// counter-clockwise windings of the outline around it, so |sum| > 3.14159265
// (just below pi) is the nonzero-winding rule.
//
// Vertices are held as floats and coordinate differences, the edge slope and
// the line offset are single precision; lengths, the cosine, the angles and
// their sum are doubles. The point stays an exact integer: it is compared
// and subtracted in double, never converted to float.
//
// AngleSum below is that computation and the reference. The vector paths
// first try to settle the point by its exact winding number, and take the
// angle sum only where that is not shown to give the same answer.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "frame/lanes.h"
#include "zor_math.h"

namespace zor::raster {
namespace {

// minuend - subtrahend rounded to single precision. For two whole numbers
// below 2^31 in magnitude (an int, or an int converted to float) the double
// difference is exact, so the result is rounded once. The edge's line height
// is a float with a fraction: there the double difference may round too, but
// neither rounding changes its sign or makes a nonzero difference zero (both
// operands are multiples of 2^-149, the smallest float), and only the sign
// of that difference is used.
float SingleDifference(double minuend, double subtrahend) {
  return static_cast<float>(minuend - subtrahend);
}

double Length(float dx, float dy) {
  const double x = dx;
  const double y = dy;
  return std::sqrt(x * x + y * y);
}

bool Between(double value, float end_1, float end_2) {
  return std::min(end_1, end_2) <= value && value <= std::max(end_1, end_2);
}

// ---------------------------------------------------------------------------
// The exact shortcut.
//
// With every vertex and the point within kReach = 2^23 of the origin, floats
// hold the vertices exactly, every coordinate difference is an integer of at
// most 2^24 (exact in float), and the cross product
//   cross = (A - P) x (B - A) = dx*ey - dy*ex
// (dx, dy = A - P; ex, ey = B - A) is an integer of at most 2^49, exact in
// double. The angle sum then gives the winding answer whenever every edge is
// sure, that is when
//   |cross| > 2^-22 * (|dx * ey| + |A.y * ex|),
// an exact comparison in double (both sides are integers below 2^49, times a
// power of two). Points that leave an edge unsure are left to the angle sum.
//
// (1) A sure edge has cross != 0: the point is on no edge's line, so on no
//     edge and no vertex, and no early answer of the angle sum applies.
// (2) A sure edge gets the sign of its true angle. Vertical and horizontal
//     edges always do, by exact comparisons. A slanted edge's sign is that
//     of its line offset t, whose true value is -cross / ex and which single
//     precision gets wrong by at most 2^-22 * (|rise| + |A.y|),
//     rise = (P.x - A.x) * slope: three roundings of relative size 2^-24
//     (the slope, the product, the sum with A.y; the difference with P.y
//     keeps the sign). Multiplied by |ex| that is the bound above.
// (3) Each edge's computed angle is within 2.9e-4 of the true one: a and b
//     are at least 1 (the point is no vertex) and at most sqrt(2) * 2^24,
//     the lengths are correctly rounded square roots of exact integers, so
//     the cosine of the law of cosines is off by at most
//     6.05 * 2^-53 * (a/b + b/a + 1) + 5.2e-11 (the last for the 1e-10 in
//     the divisor) <= 1.6e-8, which acos turns into at most
//     pi * sqrt(1.6e-8 / 2) = 2.81e-4 (its worst case, at +-1), plus the C
//     library's rounding. Rounding the sum adds at most
//     n^2 * pi * 2^-53 <= 2.4e-8 for n <= kMostVertices = 8192.
// So the computed sum is within 8192 * 2.9e-4 < 2.4 of -2*pi*w, w being the
// exact winding number: for w = 0 its magnitude stays below 3.14159265, for
// w != 0 above 2*pi - 2.4 > 3.14159265, and the answer is w != 0.
constexpr double kReach = 8388608.0;  // 2^23
constexpr int kMostVertices = 8192;
constexpr double kOffsetError = 1.0 / 4194304.0;  // 2^-22

constexpr int kUnsettled = -1;

// Lane i's index, for the lanes of a block to count.
constexpr int kMostLanes = 8;
alignas(64) constexpr double kLaneIndex[kMostLanes] = {0, 1, 2, 3, 4, 5, 6, 7};

#define ZOR_KERNELS "raster/polygon_lanes.inc"
#include ZOR_LANES_INSTANTIATE

// The set for an outline of n vertices. A set settles outlines of at least
// kEdgesPerLane times its lanes; a shorter one goes to the next narrower
// set, which is faster there: a wider set's cost per call outweighs its
// lanes (measured: 4 lanes overtake 2 near 20 vertices, 8 overtake 4 near
// 40).
constexpr int kEdgesPerLane = 5;

cpu::Isa SetFor([[maybe_unused]] int n) {
  cpu::Isa isa = cpu::Chosen();
#if ZOR_HAVE_AVX512
  if (isa == cpu::Isa::kAvx512 && n < kEdgesPerLane * avx512::kLanes) {
    isa = cpu::Isa::kAvx2;
  }
#endif
#if ZOR_HAVE_AVX2
  if (isa == cpu::Isa::kAvx2 && n < kEdgesPerLane * avx2::kLanes) {
    isa = cpu::Isa::kBaseline;
  }
#endif
  return isa;
}

// The plain loop: the angle sum for every point.
int Unsettled(int, int, int, const int*, const int*) { return kUnsettled; }

// The angle sum, for vertex_count >= 1.
int AngleSum(int point_x, int point_y, int vertex_count, const int* vertex_xs,
             const int* vertex_ys) {
  const double px = point_x;
  const double py = point_y;

  // A is the start of the edge, beginning with the closing one from the last
  // vertex to the first.
  float ax = static_cast<float>(vertex_xs[vertex_count - 1]);
  float ay = static_cast<float>(vertex_ys[vertex_count - 1]);
  if (ax == px && ay == py) return 1;

  double sum = 0.0;
  for (int k = 0; k < vertex_count; ++k) {
    const float bx = static_cast<float>(vertex_xs[k]);
    const float by = static_cast<float>(vertex_ys[k]);
    if (bx == px && by == py) return 1;

    const float apx = SingleDifference(ax, px);
    const float apy = SingleDifference(ay, py);
    const float bpx = SingleDifference(bx, px);
    const float bpy = SingleDifference(by, py);
    const float bax = SingleDifference(bx, ax);
    const float bay = SingleDifference(by, ay);
    const double a = Length(apx, apy);
    const double b = Length(bpx, bpy);
    const double e = Length(bax, bay);

    // Law of cosines. For a point in line with the edge the quotient can
    // round just beyond +-1, where acos has no value; it is held in range.
    double cosine = (a * a + b * b - e * e) / (2.0 * a * b + 1e-10);
    cosine = std::clamp(cosine, -1.0, 1.0);
    double angle = std::acos(cosine);

    // A point on the line of a vertical or horizontal edge is on the
    // boundary when it lies between the edge's ends. Beyond them, the edge
    // adds its (near zero) angle like any other, so that a concave outline
    // still gets the winding answer.
    if (ax == bx) {
      if (px == ax) {
        if (Between(py, ay, by)) return 1;
      } else if (px > ax) {
        if (ay > by) angle = -angle;
      } else {
        if (ay < by) angle = -angle;
      }
    } else if (py == ay && py == by) {
      if (Between(px, ax, bx)) return 1;
    } else {
      // Height of the edge's line above the point at the point's x.
      const float slope = bay / bax;
      const float rise = SingleDifference(px, ax) * slope;
      const float line_y = rise + ay;
      const float offset = SingleDifference(line_y, py);
      if (offset >= 0.0f) {
        if (bx < ax) angle = -angle;
      } else {
        if (bx > ax) angle = -angle;
      }
    }
    sum += angle;
    ax = bx;
    ay = by;
  }
  return std::fabs(sum) > 3.14159265 ? 1 : 0;
}

}  // namespace
}  // namespace zor::raster

extern "C" {

int IsInsidePolygon(int point_x, int point_y, int vertex_count,
                    const int* vertex_xs, const int* vertex_ys) {
  // Without vertices there is no outline to be inside.
  if (vertex_count < 1) return 0;
  using zor::raster::kUnsettled;
  using namespace zor::raster;
  const int settled =
      zor::cpu::Pick(SetFor(vertex_count), ZOR_PATHS(Unsettled, Settle))(
          point_x, point_y, vertex_count, vertex_xs, vertex_ys);
  if (settled != kUnsettled) return settled;
  return zor::raster::AngleSum(point_x, point_y, vertex_count, vertex_xs,
                               vertex_ys);
}

}  // extern "C"
