// The per-pixel and per-point routines: the point-in-polygon test against
// OpenCV, the spline evaluators, the decision rules and the normal
// distribution against the same formulas written inline, as a host would
// write them for itself (the colour conversions are in compare_colour.cpp).
//
// Our side calls the exports once per pixel or point, as the interface
// requires.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/compare/compare.h"
#include "frame/module_state.h"
#include "zor_math.h"

// The inline peers' hot loops are short (six bands, ten bisection steps):
// placed across a 64-byte line they run up to half as fast, and where the
// linker puts them moves with every change to the library. Aligning every
// loop of this file keeps each peer at its speed of a good placement.
#pragma GCC optimize("align-loops=64")

namespace {

using zor::compare::Case;
using zor::compare::KeepAlive;
using zor::compare::SameBits;
using zor::compare::WithPlainLoops;

Case Named(std::string name, std::string peer, std::string unit, double work,
           double target) {
  Case c;
  c.name = std::move(name);
  c.peer = std::move(peer);
  c.unit = std::move(unit);
  c.work = work;
  c.target = target;
  return c;
}

// ---------------------------------------------------------------------------
// Point in polygon.

struct PolygonData {
  std::vector<int> xs, ys;
  std::vector<cv::Point> contour;
  std::vector<int> point_xs, point_ys;
};

// A star-shaped outline of n vertices around the middle of a 4096 x 4096
// image (so it does not cross itself), and random points over the image.
std::shared_ptr<PolygonData> MakePolygon(int n, int points, unsigned seed) {
  auto d = std::make_shared<PolygonData>();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> radius(600.0, 2000.0);
  std::uniform_real_distribution<double> turn(0.0, 2 * M_PI);
  std::vector<double> angles(n);
  for (double& a : angles) a = turn(rng);
  std::sort(angles.begin(), angles.end());
  for (double a : angles) {
    const double r = radius(rng);
    d->xs.push_back(static_cast<int>(2048 + r * std::cos(a)));
    d->ys.push_back(static_cast<int>(2048 + r * std::sin(a)));
    d->contour.emplace_back(d->xs.back(), d->ys.back());
  }
  std::uniform_int_distribution<int> coordinate(0, 4095);
  for (int i = 0; i < points; ++i) {
    d->point_xs.push_back(coordinate(rng));
    d->point_ys.push_back(coordinate(rng));
  }
  return d;
}

std::vector<int> InsideAnswers(const PolygonData& d) {
  std::vector<int> answers;
  for (std::size_t i = 0; i < d.point_xs.size(); ++i) {
    answers.push_back(IsInsidePolygon(d.point_xs[i], d.point_ys[i],
                                      static_cast<int>(d.xs.size()),
                                      d.xs.data(), d.ys.data()));
  }
  return answers;
}

void AddPolygonCases(std::vector<Case>& cases) {
  for (int n : {4, 64, 1000}) {
    const int points = std::min(1 << 20, (1 << 24) / n);
    auto d = MakePolygon(n, points, 17u + static_cast<unsigned>(n));
    Case c;
    c.name = "IsInsidePolygon " + std::to_string(n) + " vertices";
    c.peer = "cv::pointPolygonTest, no distance";
    c.unit = "Mpoint";
    c.work = points * 1e-6;
    c.target = 1.0;
    c.ours = [d] {
      int inside = 0;
      for (std::size_t i = 0; i < d->point_xs.size(); ++i) {
        inside += IsInsidePolygon(d->point_xs[i], d->point_ys[i],
                                  static_cast<int>(d->xs.size()), d->xs.data(),
                                  d->ys.data());
      }
      KeepAlive(inside);
    };
    c.theirs = [d] {
      double inside = 0;
      for (std::size_t i = 0; i < d->point_xs.size(); ++i) {
        inside += cv::pointPolygonTest(
            d->contour,
            cv::Point2f(static_cast<float>(d->point_xs[i]),
                        static_cast<float>(d->point_ys[i])),
            false);
      }
      KeepAlive(inside);
    };
    c.exact = [d] {
      const std::vector<int> ours = InsideAnswers(*d);
      std::vector<int> plain;
      WithPlainLoops([&] { plain = InsideAnswers(*d); });
      return SameBits(ours, plain);
    };
    cases.push_back(std::move(c));
  }
}

// ---------------------------------------------------------------------------
// Spline evaluators on 1,000 knots against a plain bisection evaluator.

struct SplineData {
  // One-based tables for the evaluators: element 0 is a spare.
  std::vector<double> xs, ys, curvatures;
  std::vector<double> at;
  int n = 0;
};

std::shared_ptr<SplineData> MakeSpline(int n, int evaluations) {
  auto d = std::make_shared<SplineData>();
  d->n = n;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> step(0.1, 1.0), value(-1.0, 1.0);
  d->xs.assign(n + 1, 0.0);
  d->ys.assign(n + 1, 0.0);
  d->curvatures.assign(n + 1, 0.0);
  for (int i = 1; i <= n; ++i) {
    d->xs[i] = (i == 1 ? 0.0 : d->xs[i - 1]) + step(rng);
    d->ys[i] = value(rng);
  }
  Spline(d->xs.data() + 1, d->ys.data() + 1, n, 1e30, 1e30,
         d->curvatures.data() + 1);
  std::uniform_real_distribution<double> where(d->xs[1], d->xs[n]);
  for (int i = 0; i < evaluations; ++i) d->at.push_back(where(rng));
  return d;
}

// The bracket and weights of x in a zero-based table, by bisection.
struct Bracket {
  int lo, hi;
  double h, a, b;
};

inline Bracket PlainBracket(const double* xs, int n, double x) {
  int lo = 0, hi = n - 1;
  while (hi - lo > 1) {
    const int k = (hi + lo) >> 1;
    if (xs[k] > x) {
      hi = k;
    } else {
      lo = k;
    }
  }
  const double h = xs[hi] - xs[lo];
  return {lo, hi, h, (xs[hi] - x) / h, (x - xs[lo]) / h};
}

inline double PlainSplint(const double* xs, const double* ys, const double* c,
                          int n, double x) {
  const Bracket w = PlainBracket(xs, n, x);
  if (w.h == 0.0) return -1.0;
  return w.a * ys[w.lo] + w.b * ys[w.hi] +
         ((w.a * w.a * w.a - w.a) * c[w.lo] +
          (w.b * w.b * w.b - w.b) * c[w.hi]) *
             (w.h * w.h) / 6.0;
}

inline double PlainDerivOne(const double* xs, const double* ys, const double* c,
                            int n, double x) {
  const Bracket w = PlainBracket(xs, n, x);
  if (w.h == 0.0) return -1.0;
  return (ys[w.hi] - ys[w.lo]) / w.h -
         ((3.0 * w.a * w.a - 1.0) / 6.0) * w.h * c[w.lo] +
         ((3.0 * w.b * w.b - 1.0) / 6.0) * w.h * c[w.hi];
}

inline double PlainDerivTwo(const double* xs, const double*, const double* c,
                            int n, double x) {
  const Bracket w = PlainBracket(xs, n, x);
  if (w.h == 0.0) return -1.0;
  return w.a * c[w.lo] + w.b * c[w.hi];
}

using Evaluator = double (*)(const double*, const double*, const double*, int,
                             double);

// The floor of a spline call: the inline evaluator in a call that opens
// the module-state scope, as every evaluator must.
__attribute__((noinline, noipa)) double ScopedPlainSplint(const double* xs,
                                                          const double* ys,
                                                          const double* c,
                                                          int n, double x) {
  const zor::frame::ModuleStateScope scope;
  return PlainSplint(xs, ys, c, n, x);
}

void AddSplineCases(std::vector<Case>& cases) {
  auto d = MakeSpline(1000, 1 << 18);
  struct Pair {
    const char* name;
    Evaluator ours;
    Evaluator plain;
  };
  for (const Pair& p :
       {Pair{"Splint", Splint, PlainSplint},
        Pair{"SplintDerivOne", SplintDerivOne, PlainDerivOne},
        Pair{"SplintDerivTwo", SplintDerivTwo, PlainDerivTwo}}) {
    const auto evaluate = [d](Evaluator f, const double* xs, const double* ys,
                              const double* c) {
      std::vector<double> values;
      values.reserve(d->at.size());
      for (double x : d->at) values.push_back(f(xs, ys, c, d->n, x));
      return values;
    };
    Case c = Named(std::string(p.name) + ", 1000 knots",
                   "plain bisection evaluator inline", "Mpoint",
                   d->at.size() * 1e-6, 0.8);
    c.ours = [d, f = p.ours] {
      double sum = 0;
      for (double x : d->at) {
        sum += f(d->xs.data(), d->ys.data(), d->curvatures.data(), d->n, x);
      }
      KeepAlive(sum);
    };
    // The peer is the inline code, not a call through a pointer.
    if (p.plain == PlainSplint) {
      c.theirs = [d] {
        double sum = 0;
        for (double x : d->at) {
          sum += PlainSplint(d->xs.data() + 1, d->ys.data() + 1,
                             d->curvatures.data() + 1, d->n, x);
        }
        KeepAlive(sum);
      };
    } else if (p.plain == PlainDerivOne) {
      c.theirs = [d] {
        double sum = 0;
        for (double x : d->at) {
          sum += PlainDerivOne(d->xs.data() + 1, d->ys.data() + 1,
                               d->curvatures.data() + 1, d->n, x);
        }
        KeepAlive(sum);
      };
    } else {
      c.theirs = [d] {
        double sum = 0;
        for (double x : d->at) {
          sum += PlainDerivTwo(d->xs.data() + 1, d->ys.data() + 1,
                               d->curvatures.data() + 1, d->n, x);
        }
        KeepAlive(sum);
      };
    }
    // Our values equal the inline evaluator's: the same bracket and formula.
    c.exact = [d, evaluate, ours = p.ours, plain = p.plain] {
      return SameBits(
          evaluate(ours, d->xs.data(), d->ys.data(), d->curvatures.data()),
          evaluate(plain, d->xs.data() + 1, d->ys.data() + 1,
                   d->curvatures.data() + 1));
    };
    cases.push_back(std::move(c));
  }
  Case floor = Named("floor: that evaluator as a call in the scope",
                     "plain bisection evaluator inline", "Mpoint",
                     d->at.size() * 1e-6, 0);
  floor.ours = [d] {
    double sum = 0;
    for (double x : d->at) {
      sum += ScopedPlainSplint(d->xs.data() + 1, d->ys.data() + 1,
                               d->curvatures.data() + 1, d->n, x);
    }
    KeepAlive(sum);
  };
  floor.theirs = [d] {
    double sum = 0;
    for (double x : d->at) {
      sum += PlainSplint(d->xs.data() + 1, d->ys.data() + 1,
                         d->curvatures.data() + 1, d->n, x);
    }
    KeepAlive(sum);
  };
  cases.push_back(std::move(floor));
}

// ---------------------------------------------------------------------------
// Decision rules per call against the same formula inline.

struct ClassData {
  int bands = 0, classes = 0, pixels = 0;
  std::vector<double> pixel;        // pixels x bands
  std::vector<double> means;        // classes x bands
  std::vector<double> half_widths;  // classes x bands
  std::vector<double> deviations;   // pixels x classes x bands
  std::vector<double> inverses;     // classes x bands x bands
  std::vector<double> priors, determinants, square_norms;
};

std::shared_ptr<ClassData> MakeClasses(int bands, int classes, int pixels) {
  auto d = std::make_shared<ClassData>();
  d->bands = bands;
  d->classes = classes;
  d->pixels = pixels;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> value(0.0, 1.0);
  const auto fill = [&](std::vector<double>& v, std::size_t n, double scale) {
    v.resize(n);
    for (double& x : v) x = scale * value(rng);
  };
  fill(d->pixel, static_cast<std::size_t>(pixels) * bands, 1.0);
  fill(d->means, static_cast<std::size_t>(classes) * bands, 1.0);
  fill(d->half_widths, static_cast<std::size_t>(classes) * bands, 0.4);
  fill(d->deviations, static_cast<std::size_t>(pixels) * classes * bands, 1.0);
  fill(d->inverses, static_cast<std::size_t>(classes) * bands * bands, 1.0);
  fill(d->priors, classes, 1.0);
  fill(d->determinants, classes, 1.0);
  d->square_norms.resize(classes);
  for (int i = 0; i < classes; ++i) {
    double s = 0;
    for (int j = 0; j < bands; ++j) {
      s = s + d->means[i * bands + j] * d->means[i * bands + j];
    }
    d->square_norms[i] = s;
  }
  return d;
}

// The inline formulas: the same sums in the same order.
inline int InlineMinDis(const ClassData& d, const double* x, double* out) {
  double best = 1e32;
  int winner = -1;
  for (int i = 0; i < d.classes; ++i) {
    const double* m = &d.means[static_cast<std::size_t>(i) * d.bands];
    double s = 0.0;
    for (int j = 0; j < d.bands; ++j) {
      const double t = x[j] - m[j];
      s = s + t * t;
    }
    if (s < best) {
      best = s;
      winner = i;
    }
  }
  *out = best;
  return winner;
}

inline int InlineParallel(const ClassData& d, const double* x, double* out) {
  double best = 1e32;
  int winner = -1;
  bool found = false;
  for (int i = 0; i < d.classes; ++i) {
    const std::size_t row = static_cast<std::size_t>(i) * d.bands;
    bool inside = true;
    double s = 0.0;
    for (int j = 0; j < d.bands; ++j) {
      const double a = std::fabs(x[j] - d.means[row + j]);
      if (a > d.half_widths[row + j]) inside = false;
      s = s + a * a;
    }
    if (inside) found = true;
    const double v = std::sqrt(s);
    if (v < best) {
      best = v;
      winner = i;
    }
  }
  *out = best;
  return found ? winner : -1;
}

inline double InlineQuadratic(const ClassData& d, const double* v, int i) {
  const int n = d.bands;
  const double* m = &d.inverses[static_cast<std::size_t>(i) * n * n];
  double q = 0.0;
  for (int j = 0; j < n; ++j) {
    double r = 0.0;
    for (int k = 0; k < n; ++k) r = v[k] * m[k * n + j] + r;
    q = r * v[j] + q;
  }
  return q;
}

inline int InlineMahala(const ClassData& d, const double* dev, double* out) {
  double best = 1e32;
  int winner = -1;
  for (int i = 0; i < d.classes; ++i) {
    const double q =
        InlineQuadratic(d, dev + static_cast<std::size_t>(i) * d.bands, i);
    if (q < best) {
      best = q;
      winner = i;
    }
  }
  *out = best;
  return winner;
}

inline int InlineMaxLike(const ClassData& d, const double* dev, double* out) {
  double best = -1e30;
  int winner = -1;
  for (int i = 0; i < d.classes; ++i) {
    const double q =
        InlineQuadratic(d, dev + static_cast<std::size_t>(i) * d.bands, i);
    const double score = (std::log(std::fabs(d.priors[i])) -
                          0.5 * std::log(std::fabs(d.determinants[i]))) -
                         0.5 * q;
    if (score > best) {
      best = score;
      winner = i;
    }
  }
  *out = best;
  return winner;
}

inline int InlineAngle(const ClassData& d, const double* x, double* out) {
  double ss = 0.0;
  for (int j = 0; j < d.bands; ++j) ss = ss + x[j] * x[j];
  const double norm = std::sqrt(ss);
  double best = 1e32;
  int winner = -1;
  for (int i = 0; i < d.classes; ++i) {
    const double* s = &d.means[static_cast<std::size_t>(i) * d.bands];
    double dot = 0.0;
    for (int j = 0; j < d.bands; ++j) dot = dot + x[j] * s[j];
    const double v =
        std::fabs(std::acos(dot / (std::sqrt(d.square_norms[i]) * norm)));
    if (v < best) {
      best = v;
      winner = i;
    }
  }
  *out = best;
  return winner;
}

// Our rule for pixel p, and the inline formula for it.
struct Rule {
  const char* name;
  int (*ours)(const ClassData&, int p, double* out, double* row,
              double* scalar);
  int (*inline_formula)(const ClassData&, int p, double* out);
};

const double* PixelOf(const ClassData& d, int p) {
  return &d.pixel[static_cast<std::size_t>(p) * d.bands];
}
const double* DeviationsOf(const ClassData& d, int p) {
  return &d.deviations[static_cast<std::size_t>(p) * d.classes * d.bands];
}

const Rule kRules[] = {
    {"MinDis_Classify",
     [](const ClassData& d, int p, double* out, double*, double*) {
       return MinDis_Classify(d.bands, d.classes, PixelOf(d, p), d.means.data(),
                              0, 0.0, out);
     },
     [](const ClassData& d, int p, double* out) {
       return InlineMinDis(d, PixelOf(d, p), out);
     }},
    {"Parallel_Classify",
     [](const ClassData& d, int p, double* out, double*, double*) {
       return Parallel_Classify(d.bands, d.classes, PixelOf(d, p),
                                d.means.data(), d.half_widths.data(), 0, out);
     },
     [](const ClassData& d, int p, double* out) {
       return InlineParallel(d, PixelOf(d, p), out);
     }},
    {"Mahala_Classify",
     [](const ClassData& d, int p, double* out, double* row, double* scalar) {
       return Mahala_Classify(d.bands, d.classes, DeviationsOf(d, p),
                              d.inverses.data(), 0, 0.0, out, row, scalar);
     },
     [](const ClassData& d, int p, double* out) {
       return InlineMahala(d, DeviationsOf(d, p), out);
     }},
    {"MaxLike_Classify",
     [](const ClassData& d, int p, double* out, double* row, double* scalar) {
       return MaxLike_Classify(d.bands, d.classes, DeviationsOf(d, p),
                               d.inverses.data(), d.priors.data(),
                               d.determinants.data(), out, row, scalar);
     },
     [](const ClassData& d, int p, double* out) {
       return InlineMaxLike(d, DeviationsOf(d, p), out);
     }},
    {"SpectralAngle_Classify",
     [](const ClassData& d, int p, double* out, double*, double*) {
       return SpectralAngle_Classify(d.bands, d.classes, PixelOf(d, p),
                                     d.means.data(), d.square_norms.data(), 0,
                                     0.0, out);
     },
     [](const ClassData& d, int p, double* out) {
       return InlineAngle(d, PixelOf(d, p), out);
     }},
};

void AddClassifierCases(std::vector<Case>& cases) {
  struct Shape {
    int bands, classes;
  };
  for (const Shape shape : {Shape{6, 16}, Shape{36, 6}}) {
    const int pixels = 1 << 14;
    auto d = MakeClasses(shape.bands, shape.classes, pixels);
    for (const Rule& rule : kRules) {
      Case c =
          Named(std::string(rule.name) + ", " + std::to_string(shape.bands) +
                    " bands, " + std::to_string(shape.classes) + " classes",
                "the same formula inline", "Mpixel", pixels * 1e-6, 0.9);
      c.ours = [d, f = rule.ours] {
        std::vector<double> row(d->bands);
        double scalar = 0, value = 0;
        int sum = 0;
        for (int p = 0; p < d->pixels; ++p) {
          sum += f(*d, p, &value, row.data(), &scalar);
        }
        KeepAlive(sum);
        KeepAlive(value);
      };
      c.theirs = [d, f = rule.inline_formula] {
        double value = 0;
        int sum = 0;
        for (int p = 0; p < d->pixels; ++p) sum += f(*d, p, &value);
        KeepAlive(sum);
        KeepAlive(value);
      };
      const auto run = [d, f = rule.ours] {
        std::vector<double> row(d->bands), values;
        double scalar = 0;
        for (int p = 0; p < d->pixels; ++p) {
          double value = 0;
          values.push_back(f(*d, p, &value, row.data(), &scalar));
          values.push_back(value);
        }
        values.insert(values.end(), row.begin(), row.end());
        values.push_back(scalar);
        return values;
      };
      c.exact = [run] {
        const std::vector<double> ours = run();
        std::vector<double> plain;
        WithPlainLoops([&] { plain = run(); });
        return SameBits(ours, plain);
      };
      cases.push_back(std::move(c));
    }
  }
}

// ---------------------------------------------------------------------------
// Normal_Prob against the C library's complementary error function.

void AddNormalCase(std::vector<Case>& cases) {
  auto xs = std::make_shared<std::vector<double>>();
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<double> value(-7.0, 7.0);
  for (int i = 0; i < (1 << 18); ++i) xs->push_back(value(rng));
  Case c = Named("Normal_Prob", "0.5*erfc(-x/sqrt 2)", "Mcall",
                 xs->size() * 1e-6, 0);
  c.ours = [xs] {
    double sum = 0;
    for (double x : *xs) sum += Normal_Prob(x);
    KeepAlive(sum);
  };
  c.theirs = [xs] {
    double sum = 0;
    for (double x : *xs) sum += 0.5 * std::erfc(-x / std::sqrt(2.0));
    KeepAlive(sum);
  };
  cases.push_back(std::move(c));
}

}  // namespace

ZOR_COMPARE_GROUP(pixel) {
  std::vector<Case> cases;
  AddPolygonCases(cases);
  AddSplineCases(cases);
  AddClassifierCases(cases);
  AddNormalCase(cases);
  return cases;
}
