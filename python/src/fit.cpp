// Control-point transformations and the polynomial curve fit.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core.h"
#include "zor_math.h"

namespace zorpy {
namespace {

// Coefficients per axis of transformation types 1 to 4.
std::size_t CoefficientCount(int transform_type) {
  switch (transform_type) {
    case 1: return 3;
    case 2: return 4;
    case 3: return 6;
    case 4: return 10;
    default: throw py::value_error("transform_type must be 1, 2, 3 or 4");
  }
}

// The offsets and the power-of-two scale that take the used source points
// into [-1, 1] around their mean, and the used targets' mean. A power of
// two scales exactly, so only the subtraction of the offsets rounds.
struct Centring {
  double x0 = 0.0, y0 = 0.0, scale = 1.0, X0 = 0.0, Y0 = 0.0;
};

Centring CentringOf(const std::int32_t* use, const double* src,
                    const double* dst, std::size_t n) {
  Centring c;
  double sums[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (use[i] == 0) continue;
    ++used;
    sums[0] += src[2 * i];
    sums[1] += src[2 * i + 1];
    sums[2] += dst[2 * i];
    sums[3] += dst[2 * i + 1];
  }
  if (used == 0) return c;
  const double count = static_cast<double>(used);
  c.x0 = sums[0] / count;
  c.y0 = sums[1] / count;
  c.X0 = sums[2] / count;
  c.Y0 = sums[3] / count;
  double reach = 0.0;
  bool unordered = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (use[i] == 0) continue;
    for (const double d :
         {std::fabs(src[2 * i] - c.x0), std::fabs(src[2 * i + 1] - c.y0)}) {
      if (d != d) unordered = true;
      reach = std::max(reach, d);
    }
  }
  if (!unordered && reach > 0.0 && std::isfinite(reach)) {
    int exponent;
    std::frexp(reach, &exponent);
    // A subnormal reach would ask for a power beyond the double range;
    // 2**1023 still takes such points well into [-1, 1].
    c.scale = std::ldexp(1.0, std::min(-exponent, 1023));
  }
  return c;
}

// CalcTransCoeff on point pairs (n x 2 each), centred first when asked
// (see Centring). Writes the coefficients and the residuals (n x 2), and
// each point's residual length; returns (status, rms_x, rms_y, rms_total,
// check_rms_x, check_rms_y, check_rms_total, x0, y0, scale, X0, Y0), the
// check RMS over the points not used (NaN when there are none). The
// outputs are written only when the status is 0.
py::tuple FitPoints(int transform_type, const py::array& use_flags,
                    const py::array& src_points, const py::array& dst_points,
                    bool centred, py::array& coef_x, py::array& coef_y,
                    py::array& residuals, py::array& residual_lengths) {
  const std::size_t k = CoefficientCount(transform_type);
  const std::size_t n = static_cast<std::size_t>(use_flags.size());
  const int count = AsInt(n, "the number of points");
  const std::int32_t* use = In<std::int32_t>(use_flags, "use", n);
  const double* src = In<double>(src_points, "src", 2 * n);
  const double* dst = In<double>(dst_points, "dst", 2 * n);
  double* cx = Out<double>(coef_x, "coef_x", k);
  double* cy = Out<double>(coef_y, "coef_y", k);
  double* r = Out<double>(residuals, "residuals", 2 * n);
  double* lengths = Out<double>(residual_lengths, "residual_lengths", n);
  double rms[3] = {0.0, 0.0, 0.0};
  double check[3] = {std::nan(""), std::nan(""), std::nan("")};
  Centring c;
  int status = 0;
  WithoutGil([&] {
    if (centred) c = CentringOf(use, src, dst, n);
    // The library takes columns: source x, y, target x, y, then the two
    // residual columns.
    std::vector<double> columns(6 * n);
    double* sx = columns.data();
    double* sy = sx + n;
    double* dx = sy + n;
    double* dy = dx + n;
    double* rx = dy + n;
    double* ry = rx + n;
    for (std::size_t i = 0; i < n; ++i) {
      sx[i] = centred ? (src[2 * i] - c.x0) * c.scale : src[2 * i];
      sy[i] = centred ? (src[2 * i + 1] - c.y0) * c.scale : src[2 * i + 1];
      dx[i] = centred ? dst[2 * i] - c.X0 : dst[2 * i];
      dy[i] = centred ? dst[2 * i + 1] - c.Y0 : dst[2 * i + 1];
    }
    status = CalcTransCoeff(transform_type, count, use, sx, sy, dx, dy, cx, cy,
                            rx, ry, &rms[0], &rms[1], &rms[2]);
    if (status != 0) return;
    double square_x = 0.0, square_y = 0.0;
    std::size_t checked = 0;
    for (std::size_t i = 0; i < n; ++i) {
      r[2 * i] = rx[i];
      r[2 * i + 1] = ry[i];
      lengths[i] = std::sqrt(rx[i] * rx[i] + ry[i] * ry[i]);
      if (use[i] != 0) continue;
      ++checked;
      square_x += rx[i] * rx[i];
      square_y += ry[i] * ry[i];
    }
    if (checked > 0) {
      const double m = static_cast<double>(checked);
      check[0] = std::sqrt(square_x / m);
      check[1] = std::sqrt(square_y / m);
      check[2] = std::sqrt((square_x + square_y) / m);
    }
  });
  return py::make_tuple(status, rms[0], rms[1], rms[2], check[0], check[1],
                        check[2], c.x0, c.y0, c.scale, c.X0, c.Y0);
}

// Maps points (n x 2, x then y) through the transformation. With
// `centred`, each source coordinate is first taken to (x - x0) * scale,
// (y - y0) * scale, and x0_out, y0_out are added to the results.
void ApplyTransform(int transform_type, const py::array& coef_x,
                    const py::array& coef_y, const py::array& points,
                    py::array& out, bool centred, double x0, double y0,
                    double scale, double x0_out, double y0_out, int threads) {
  const std::size_t k = CoefficientCount(transform_type);
  const double* cx = In<double>(coef_x, "coef_x", k);
  const double* cy = In<double>(coef_y, "coef_y", k);
  Require(points.ndim() == 2 && points.shape(1) == 2,
          "points must have shape (n, 2)");
  const std::size_t n = static_cast<std::size_t>(points.shape(0));
  const double* p = In<double>(points, "points", 2 * n);
  double* q = Out<double>(out, "out", 2 * n);
  ParallelFor(
      n, threads,
      [&](std::size_t, std::size_t begin, std::size_t end) {
        // DoXYTransform takes the coordinates as separate columns.
        constexpr std::size_t kBlock = 256;
        double xs[kBlock], ys[kBlock], xt[kBlock], yt[kBlock];
        for (std::size_t start = begin; start < end; start += kBlock) {
          const std::size_t m = std::min(kBlock, end - start);
          const double* src = p + 2 * start;
          for (std::size_t i = 0; i < m; ++i) {
            xs[i] = centred ? (src[2 * i] - x0) * scale : src[2 * i];
            ys[i] = centred ? (src[2 * i + 1] - y0) * scale : src[2 * i + 1];
          }
          DoXYTransform(transform_type, cx, cy, static_cast<int>(m), xs, ys, xt,
                        yt);
          double* dst = q + 2 * start;
          for (std::size_t i = 0; i < m; ++i) {
            dst[2 * i] = centred ? xt[i] + x0_out : xt[i];
            dst[2 * i + 1] = centred ? yt[i] + y0_out : yt[i];
          }
        }
      },
      GrainFor(3.5));
}

// PolyFit. Returns (status, rms, chi_square); the outputs are written only
// when the status is 0, and residuals only at the used points.
py::tuple PolynomialFit(int degree, const py::array& use_flags,
                        const py::array& x, const py::array& y,
                        const py::array& sigmas, py::array& coefficients,
                        py::array& residuals) {
  Require(degree >= 0, "degree must not be negative");
  const std::size_t n = static_cast<std::size_t>(x.size());
  const int count = AsInt(n, "the number of points");
  const std::int32_t* use = In<std::int32_t>(use_flags, "use", n);
  const double* px = In<double>(x, "x", n);
  const double* py_ = In<double>(y, "y", n);
  const double* ps = In<double>(sigmas, "sigma", n);
  double* c = Out<double>(coefficients, "coefficients",
                          static_cast<std::size_t>(degree) + 1);
  double* r = Out<double>(residuals, "residuals", n);
  double rms = 0.0, chi_square = 0.0;
  int status;
  WithoutGil([&] {
    status = PolyFit(degree, count, use, px, py_, ps, c, r, &rms, &chi_square);
  });
  return py::make_tuple(status, rms, chi_square);
}

// Whether the design matrix of the used points of a transform is certainly
// of full rank: the points centred on their mean and divided by their
// largest offset (x and y each), the columns the transform's terms, each
// scaled to unit norm. The eigenvalues of its Gram matrix are the squared
// singular values; a smallest one above 1e-8 of the largest (bounded
// through the Cholesky factor, below) puts the singular values' ratio above
// 1e-4, far above the rank tolerance the package documents. false means "not
// certainly": the caller then computes the rank itself. Points that are not
// finite give false.
bool DesignClearlyFullRank(int transform_type, const py::array& use_flags,
                           const py::array& src) {
  const std::size_t k = CoefficientCount(transform_type);
  const std::size_t n = static_cast<std::size_t>(use_flags.size());
  const std::int32_t* use = In<std::int32_t>(use_flags, "use", n);
  const double* points = In<double>(src, "src", 2 * n);
  std::vector<double> x, y;
  for (std::size_t i = 0; i < n; ++i) {
    if (use[i] == 0) continue;
    x.push_back(points[2 * i]);
    y.push_back(points[2 * i + 1]);
  }
  const std::size_t m = x.size();
  if (m < k) return false;
  for (std::vector<double>* v : {&x, &y}) {
    double sum = 0.0;
    for (double value : *v) sum += value;
    const double mean = sum / static_cast<double>(m);
    double reach = 0.0;
    for (double& value : *v) {
      value -= mean;
      reach = std::max(reach, std::fabs(value));
    }
    if (!std::isfinite(reach)) return false;
    for (double& value : *v) value = reach > 0.0 ? value / reach : 0.0;
  }
  // The terms in the library's order (see Transform in _fit.py).
  static const int kPowers[4][10][2] = {
      {{1, 0}, {0, 1}, {0, 0}},
      {{1, 0}, {0, 1}, {1, 1}, {0, 0}},
      {{2, 0}, {0, 2}, {1, 1}, {1, 0}, {0, 1}, {0, 0}},
      {{3, 0},
       {0, 3},
       {2, 1},
       {1, 2},
       {2, 0},
       {0, 2},
       {1, 1},
       {1, 0},
       {0, 1},
       {0, 0}}};
  const auto& powers = kPowers[transform_type - 1];
  std::vector<double> design(m * k);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      double term = 1.0;
      for (int p = 0; p < powers[j][0]; ++p) term *= x[i];
      for (int p = 0; p < powers[j][1]; ++p) term *= y[i];
      design[i * k + j] = term;
    }
  }
  double gram[10][10] = {};
  for (std::size_t i = 0; i < m; ++i) {
    const double* row = &design[i * k];
    for (std::size_t a = 0; a < k; ++a) {
      for (std::size_t b = a; b < k; ++b) gram[a][b] += row[a] * row[b];
    }
  }
  double norm[10];
  for (std::size_t a = 0; a < k; ++a) {
    if (!(gram[a][a] > 0.0)) return false;  // a zero column
    norm[a] = std::sqrt(gram[a][a]);
  }
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t b = a; b < k; ++b) {
      gram[a][b] /= norm[a] * norm[b];
      gram[b][a] = gram[a][b];
    }
  }
  // G = L L' (Cholesky); then the smallest eigenvalue of G is
  // 1 / |G^-1|_2 >= 1 / |L^-1|_F^2, and the largest is at most the trace, k.
  double l[10][10] = {};
  for (std::size_t j = 0; j < k; ++j) {
    double d = gram[j][j];
    for (std::size_t p = 0; p < j; ++p) d -= l[j][p] * l[j][p];
    if (!(d > 0.0)) return false;
    l[j][j] = std::sqrt(d);
    for (std::size_t i = j + 1; i < k; ++i) {
      double v = gram[i][j];
      for (std::size_t p = 0; p < j; ++p) v -= l[i][p] * l[j][p];
      l[i][j] = v / l[j][j];
    }
  }
  // |L^-1|_F^2, column by column of the inverse (forward substitution).
  double inverse_norm = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    double column[10] = {};
    for (std::size_t i = c; i < k; ++i) {
      double v = i == c ? 1.0 : 0.0;
      for (std::size_t p = c; p < i; ++p) v -= l[i][p] * column[p];
      column[i] = v / l[i][i];
      inverse_norm += column[i] * column[i];
    }
  }
  // Rounding moves these figures by about the condition number times eps,
  // below 1e-7 wherever the test can pass; twice the bound covers it.
  return inverse_norm < 0.5e8 / static_cast<double>(k);
}

}  // namespace

void RegisterFit(py::module_& m) {
  using namespace pybind11::literals;
  m.def("fit_points", &FitPoints, "transform_type"_a, "use"_a, "src"_a, "dst"_a,
        "centred"_a, "coef_x"_a, "coef_y"_a, "residuals"_a,
        "residual_lengths"_a);
  m.def("design_clearly_full_rank", &DesignClearlyFullRank, "transform_type"_a,
        "use"_a, "src"_a);
  m.def("apply_transform", &ApplyTransform, "transform_type"_a, "coef_x"_a,
        "coef_y"_a, "points"_a, "out"_a, "centred"_a, "x0"_a, "y0"_a, "scale"_a,
        "x0_out"_a, "y0_out"_a, "threads"_a);
  m.def("poly_fit", &PolynomialFit, "degree"_a, "use"_a, "x"_a, "y"_a,
        "sigma"_a, "coefficients"_a, "residuals"_a);
}

}  // namespace zorpy
