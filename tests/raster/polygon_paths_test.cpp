// IsInsidePolygon on every instruction set against the plain angle sum:
// random outlines, points on and within a few units of every edge, and
// coordinates on both sides of the range the exact shortcut accepts.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "frame/cpu.h"
#include "support/isa.h"
#include "zor_math.h"

namespace {

using zor::cpu::Isa;
using zor::testing::ForcedIsa;
using zor::testing::IsaName;
using zor::testing::VectorIsas;

struct Outline {
  std::vector<int> xs, ys;
};

struct Point {
  int x, y;
};

// Random outlines of n vertices drawn from [low, high]: a star-shaped one
// (vertices in angle order about the middle) and one of vertices in random
// order, which crosses itself.
std::vector<Outline> RandomOutlines(int n, std::int64_t low, std::int64_t high,
                                    std::mt19937_64& rng) {
  std::uniform_int_distribution<std::int64_t> coordinate(low, high);
  Outline tangled;
  for (int k = 0; k < n; ++k) {
    tangled.xs.push_back(static_cast<int>(coordinate(rng)));
    tangled.ys.push_back(static_cast<int>(coordinate(rng)));
  }
  const double middle = 0.5 * (static_cast<double>(low) + high);
  const double radius = 0.5 * (static_cast<double>(high) - low);
  std::uniform_real_distribution<double> fraction(0.2, 1.0), turn(0, 6.283);
  std::vector<double> angles(n);
  for (double& a : angles) a = turn(rng);
  std::sort(angles.begin(), angles.end());
  Outline star;
  for (double a : angles) {
    const double r = radius * fraction(rng);
    star.xs.push_back(static_cast<int>(middle + r * std::cos(a)));
    star.ys.push_back(static_cast<int>(middle + r * std::sin(a)));
  }
  return {star, tangled};
}

std::int64_t Clamp(double v) {
  return v < INT_MIN   ? INT_MIN
         : v > INT_MAX ? INT_MAX
                       : static_cast<std::int64_t>(v);
}

// Every vertex; for every edge, points near it (each point of a few spots
// along it and on its line beyond either end, moved by up to `spread` in x
// and y); and random points over the outline's box.
std::vector<Point> TestPoints(const Outline& o, int spread,
                              std::mt19937_64& rng) {
  std::vector<Point> points;
  const auto add = [&](double x, double y) {
    points.push_back({static_cast<int>(Clamp(x)), static_cast<int>(Clamp(y))});
  };
  const int n = static_cast<int>(o.xs.size());
  std::uniform_real_distribution<double> along(-0.3, 1.3);
  for (int k = 0; k < n; ++k) {
    const int j = (k + 1) % n;
    add(o.xs[k], o.ys[k]);
    for (int spot = 0; spot < 4; ++spot) {
      const double t = spot == 0 ? 0.5 : along(rng);
      const double x = o.xs[k] + t * (static_cast<double>(o.xs[j]) - o.xs[k]);
      const double y = o.ys[k] + t * (static_cast<double>(o.ys[j]) - o.ys[k]);
      for (int mx = -spread; mx <= spread; ++mx) {
        for (int my = -spread; my <= spread; ++my) {
          add(std::round(x) + mx, std::round(y) + my);
        }
      }
    }
  }
  const auto [min_x, max_x] = std::minmax_element(o.xs.begin(), o.xs.end());
  const auto [min_y, max_y] = std::minmax_element(o.ys.begin(), o.ys.end());
  std::uniform_real_distribution<double> x(*min_x - 2.0, *max_x + 2.0);
  std::uniform_real_distribution<double> y(*min_y - 2.0, *max_y + 2.0);
  for (int i = 0; i < 200; ++i) add(x(rng), y(rng));
  return points;
}

std::vector<int> Answers(const Outline& o, const std::vector<Point>& points) {
  std::vector<int> answers;
  for (const Point& p : points) {
    answers.push_back(IsInsidePolygon(p.x, p.y, static_cast<int>(o.xs.size()),
                                      o.xs.data(), o.ys.data()));
  }
  return answers;
}

struct Range {
  const char* name;
  std::int64_t low, high;
  int spread;
};

TEST(IsInsidePolygonPaths, EveryInstructionSetAnswersAsTheAngleSum) {
  // Small ranges make many vertical, horizontal and collinear edges; the
  // wide ones reach past 2^23, where the shortcut stops, and past 2^24,
  // where floats no longer hold every vertex.
  const Range ranges[] = {
      {"tiny", 0, 6, 2},
      {"image", 0, 4095, 3},
      {"centred", -3000, 3000, 3},
      {"up to 2^23", -(1 << 23), 1 << 23, 2},
      {"beyond 2^24", -(1 << 25), 1 << 25, 2},
      {"whole int", INT_MIN, INT_MAX, 1},
  };
  std::mt19937_64 rng(2024);
  for (const Range& range : ranges) {
    for (int n :
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 21, 22, 23, 41, 45, 47, 64, 100}) {
      for (const Outline& o : RandomOutlines(n, range.low, range.high, rng)) {
        const std::vector<Point> points = TestPoints(o, range.spread, rng);
        std::vector<int> plain;
        {
          const ForcedIsa forced(Isa::kPlain);
          plain = Answers(o, points);
        }
        for (Isa isa : VectorIsas()) {
          const ForcedIsa forced(isa);
          const std::vector<int> fast = Answers(o, points);
          for (std::size_t i = 0; i < points.size(); ++i) {
            ASSERT_EQ(fast[i], plain[i])
                << range.name << ", " << n << " vertices, " << IsaName(isa)
                << ", point (" << points[i].x << ", " << points[i].y << ")";
          }
        }
      }
    }
  }
}

}  // namespace
