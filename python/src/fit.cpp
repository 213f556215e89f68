// Control-point transformations and the polynomial curve fit.
#include <cstddef>
#include <cstdint>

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

// CalcTransCoeff over point columns. Returns (status, rms_x, rms_y,
// rms_total); the outputs are written only when the status is 0.
py::tuple FitTransform(int transform_type, const py::array& use_flags,
                       const py::array& src_x, const py::array& src_y,
                       const py::array& dst_x, const py::array& dst_y,
                       py::array& coef_x, py::array& coef_y,
                       py::array& resid_x, py::array& resid_y) {
  const std::size_t k = CoefficientCount(transform_type);
  const std::size_t n = static_cast<std::size_t>(src_x.size());
  const int count = AsInt(n, "the number of points");
  const std::int32_t* use = In<std::int32_t>(use_flags, "use", n);
  const double* sx = In<double>(src_x, "src_x", n);
  const double* sy = In<double>(src_y, "src_y", n);
  const double* dx = In<double>(dst_x, "dst_x", n);
  const double* dy = In<double>(dst_y, "dst_y", n);
  double* cx = Out<double>(coef_x, "coef_x", k);
  double* cy = Out<double>(coef_y, "coef_y", k);
  double* rx = Out<double>(resid_x, "resid_x", n);
  double* ry = Out<double>(resid_y, "resid_y", n);
  double rms_x = 0.0, rms_y = 0.0, rms_total = 0.0;
  int status;
  WithoutGil([&] {
    status = CalcTransCoeff(transform_type, count, use, sx, sy, dx, dy, cx, cy,
                            rx, ry, &rms_x, &rms_y, &rms_total);
  });
  return py::make_tuple(status, rms_x, rms_y, rms_total);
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
  ParallelFor(n, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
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
      DoXYTransform(transform_type, cx, cy, static_cast<int>(m), xs, ys, xt, yt);
      double* dst = q + 2 * start;
      for (std::size_t i = 0; i < m; ++i) {
        dst[2 * i] = centred ? xt[i] + x0_out : xt[i];
        dst[2 * i + 1] = centred ? yt[i] + y0_out : yt[i];
      }
    }
  }, GrainFor(3.5));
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

}  // namespace

void RegisterFit(py::module_& m) {
  using namespace pybind11::literals;
  m.def("fit_transform", &FitTransform, "transform_type"_a, "use"_a, "src_x"_a,
        "src_y"_a, "dst_x"_a, "dst_y"_a, "coef_x"_a, "coef_y"_a, "resid_x"_a,
        "resid_y"_a);
  m.def("apply_transform", &ApplyTransform, "transform_type"_a, "coef_x"_a,
        "coef_y"_a, "points"_a, "out"_a, "centred"_a, "x0"_a, "y0"_a,
        "scale"_a, "x0_out"_a, "y0_out"_a, "threads"_a);
  m.def("poly_fit", &PolynomialFit, "degree"_a, "use"_a, "x"_a, "y"_a,
        "sigma"_a, "coefficients"_a, "residuals"_a);
}

}  // namespace zorpy
