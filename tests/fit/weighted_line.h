// The weighted straight-line fit y = a + b x in closed form, as an
// independent answer for the least-squares routines.
#ifndef ZOR_MATH_TESTS_FIT_WEIGHTED_LINE_H
#define ZOR_MATH_TESTS_FIT_WEIGHTED_LINE_H

#include <cstddef>
#include <vector>

namespace zor::testing {

struct LineFit {
  double a, b;                  // intercept, slope
  double var_a, var_b, cov_ab;  // covariance of (a, b)
  double chi_square;
};

inline LineFit FitLine(const std::vector<double>& x,
                       const std::vector<double>& y,
                       const std::vector<double>& sigma) {
  double s = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double w = 1.0 / (sigma[i] * sigma[i]);
    s += w;
    sx += w * x[i];
    sy += w * y[i];
    sxx += w * x[i] * x[i];
    sxy += w * x[i] * y[i];
  }
  const double delta = s * sxx - sx * sx;
  LineFit fit{(sxx * sy - sx * sxy) / delta,
              (s * sxy - sx * sy) / delta,
              sxx / delta,
              s / delta,
              -sx / delta,
              0.0};
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double r = (y[i] - fit.a - fit.b * x[i]) / sigma[i];
    fit.chi_square += r * r;
  }
  return fit;
}

}  // namespace zor::testing

#endif  // ZOR_MATH_TESTS_FIT_WEIGHTED_LINE_H
