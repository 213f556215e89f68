// The winding shortcut of IsInsidePolygon (see polygon.cpp for what it
// decides and why that equals the angle sum), written once for every lane
// count on GCC's vector extensions: lane-by-lane arithmetic with the
// rounding of the scalar operations, which compiles to the instructions of
// whichever set's entry point inlines SettleWith.
#ifndef ZOR_MATH_RASTER_POLYGON_LANES_H
#define ZOR_MATH_RASTER_POLYGON_LANES_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "frame/lanes.h"

namespace zor::raster::winding {

// The largest coordinate magnitude, vertex count and relative offset error
// for which the shortcut is sound, and its answer where it is not sure.
constexpr double kReach = 8388608.0;  // 2^23
constexpr int kMostVertices = 8192;
constexpr double kOffsetError = 1.0 / 4194304.0;  // 2^-22
constexpr int kUnsettled = -1;

// kLanes doubles and the masks of their comparisons, and LoadInts: kLanes
// ints from p, converted exactly.
template <int kLanes>
struct WindingLanes;
#define ZOR_WINDING_LANES(n)                                          \
  template <>                                                         \
  struct WindingLanes<n> {                                            \
    typedef double Doubles __attribute__((vector_size(8 * n)));       \
    typedef std::int64_t Masks __attribute__((vector_size(8 * n)));   \
    typedef std::int32_t Ints __attribute__((vector_size(4 * n)));    \
    ZOR_LANES_INLINE static Doubles LoadInts(const int* p) {          \
      Ints ints;                                                      \
      std::memcpy(&ints, p, sizeof ints);                             \
      return __builtin_convertvector(ints, Doubles);                  \
    }                                                                 \
  };
ZOR_WINDING_LANES(2)
ZOR_WINDING_LANES(4)
ZOR_WINDING_LANES(8)
#undef ZOR_WINDING_LANES

// What the edges of one call found, lane by lane.
template <int kLanes>
struct Tally {
  using Doubles = typename WindingLanes<kLanes>::Doubles;
  using Masks = typename WindingLanes<kLanes>::Masks;
  Masks unsure = {};   // on an edge's line, or too near it to be sure
  Masks winding = {};  // the crossings counted, each -1 or +1
  Doubles reach = {};  // the largest magnitude of a vertex coordinate
};

// Adds kLanes edges to the tally, lane i from A = (a_xs[i], a_ys[i]) to
// B = (b_xs[i], b_ys[i]). Lanes whose bits in `count` are clear are counted
// already: they add nothing to the winding.
template <int kLanes, class Doubles, class Masks>
ZOR_LANES_INLINE void AddEdges(const int* a_xs, const int* a_ys,
                               const int* b_xs, const int* b_ys,
                               const Doubles& px, const Doubles& py,
                               const Masks& count, Tally<kLanes>& tally) {
  using Lanes = WindingLanes<kLanes>;
  const Masks magnitude = Masks{} + 0x7FFFFFFFFFFFFFFF;
  const Doubles ax = Lanes::LoadInts(a_xs);
  const Doubles ay = Lanes::LoadInts(a_ys);
  const Doubles bx = Lanes::LoadInts(b_xs);
  const Doubles by = Lanes::LoadInts(b_ys);

  // Every difference and product here is exact (see polygon.cpp).
  const Doubles dx = ax - px;
  const Doubles dy = ay - py;
  const Doubles ex = bx - ax;
  const Doubles ey = by - ay;
  const Doubles dyb = by - py;
  const Doubles dx_ey = dx * ey;
  const Doubles cross = dx_ey - dy * ex;

  const Doubles bound =
      ((Doubles)((Masks)dx_ey & magnitude) +
       (Doubles)((Masks)(ay * ex) & magnitude)) * kOffsetError;
  tally.unsure |= (Doubles)((Masks)cross & magnitude) <= bound;

  // An upward crossing (A at or below the point's height, B above) with
  // the point on the left counts -1, a downward one with the point on the
  // right +1; cross is not 0 wherever the count is used.
  const Masks b_above = dyb > 0.0;
  const Masks a_above = dy > 0.0;
  const Masks left = cross > 0.0;
  const Masks up = b_above & ~a_above & left;
  const Masks down = a_above & ~(b_above | left);
  tally.winding += (up - down) & count;

  const Doubles bx_size = (Doubles)((Masks)bx & magnitude);
  const Doubles by_size = (Doubles)((Masks)by & magnitude);
  const Doubles b_size = bx_size > by_size ? bx_size : by_size;
  tally.reach = b_size > tally.reach ? b_size : tally.reach;
}

// 1 or 0 where the point's winding number settles it, else kUnsettled.
// Edge k runs from vertex k - 1 to vertex k, edge 0 from the last vertex to
// the first. Fewer vertices than lanes go to `few`, the next narrower
// set's Settle (or none).
template <int kLanes>
ZOR_LANES_INLINE int SettleWith(int point_x, int point_y, int n,
                                const int* xs, const int* ys,
                                int (*few)(int, int, int, const int*,
                                           const int*)) {
  using Doubles = typename WindingLanes<kLanes>::Doubles;
  using Masks = typename WindingLanes<kLanes>::Masks;
  if (n > kMostVertices || std::fabs(static_cast<double>(point_x)) > kReach ||
      std::fabs(static_cast<double>(point_y)) > kReach) {
    return kUnsettled;
  }
  if (n < kLanes) {
    return few != nullptr ? few(point_x, point_y, n, xs, ys) : kUnsettled;
  }

  const Doubles px = Doubles{} + static_cast<double>(point_x);
  const Doubles py = Doubles{} + static_cast<double>(point_y);
  const Masks every_lane = Masks{} - 1;
  Tally<kLanes> tally;
  int first_xs[kLanes], first_ys[kLanes];
  first_xs[0] = xs[n - 1];
  first_ys[0] = ys[n - 1];
  std::memcpy(first_xs + 1, xs, (kLanes - 1) * sizeof(int));
  std::memcpy(first_ys + 1, ys, (kLanes - 1) * sizeof(int));
  AddEdges(first_xs, first_ys, xs, ys, px, py, every_lane, tally);
  int k = kLanes;
  for (; k + kLanes <= n; k += kLanes) {
    AddEdges(xs + k - 1, ys + k - 1, xs + k, ys + k, px, py, every_lane,
             tally);
  }
  if (k < n) {
    // The last edges as one block ending at the last vertex: its lanes
    // before edge k are counted already.
    const int start = n - kLanes;
    Masks count;
    for (int i = 0; i < kLanes; ++i) count[i] = start + i >= k ? -1 : 0;
    AddEdges(xs + start - 1, ys + start - 1, xs + start, ys + start, px, py,
             count, tally);
  }

  std::int64_t unsure = 0, winding = 0;
  double reach = 0.0;
  for (int i = 0; i < kLanes; ++i) {
    unsure |= tally.unsure[i];
    winding += tally.winding[i];
    reach = std::max(reach, tally.reach[i]);
  }
  if (reach > kReach || unsure != 0) return kUnsettled;
  return winding != 0 ? 1 : 0;
}

}  // namespace zor::raster::winding

#endif  // ZOR_MATH_RASTER_POLYGON_LANES_H
