// The standard normal distribution function: Normal_Prob.
//
// p, the probability of |X| <= |x|, comes from one of two polynomials of
// y = |x|/2 (Algorithm 209 of the ACM collected algorithms), each evaluated
// by Horner's rule from the highest power down.
#include <cmath>
#include <cstddef>

#include "frame/module_state.h"
#include "zor_math.h"

namespace {

// In w = y^2, for y < 1; the result is multiplied by 2y.
constexpr double kBelowOne[] = {
    0.000124818987,  -0.001075204047, 0.005198775019,
    -0.019198292004, 0.059054035642,  -0.151968751364,
    0.319152932694,  -0.531923007300, 0.797884560593,
};

// In u = y - 2, for 1 <= y < 3.
constexpr double kOneToThree[] = {
    -0.000045255659, 0.000152529290,  -0.000019538132, -0.000676904986,
    0.001390604284,  -0.000794620820, -0.002034254874, 0.006549791214,
    -0.010557625006, 0.011630447319,  -0.009279453341, 0.005353579108,
    -0.002141268741, 0.000535310849,  0.999936657524,
};

template <std::size_t N>
double Horner(const double (&coefficients)[N], double argument) {
  double p = coefficients[0];
  for (std::size_t i = 1; i < N; ++i) p = p * argument + coefficients[i];
  return p;
}

}  // namespace

extern "C" {

double Normal_Prob(double x) {
  const zor::frame::ModuleStateScope scope;
  double p = 0.0;
  if (x != 0.0) {
    const double y = std::fabs(x) * 0.5;
    if (y >= 3.0) {
      p = 1.0;
    } else if (y < 1.0) {
      p = (y + y) * Horner(kBelowOne, y * y);
    } else {
      p = Horner(kOneToThree, y - 2.0);
    }
  }
  return x >= 0.0 ? (1.0 + p) * 0.5 : (1.0 - p) * 0.5;
}

}  // extern "C"
