// Weighted least-squares fit of a polynomial in one variable.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fit/fit.h"
#include "frame/module_state.h"
#include "frame/scratch.h"
#include "frame/status.h"
#include "zor_math.h"

extern "C" int PolyFit(int degree, int point_count, const int* use_flags,
                       const double* x, const double* y, const double* sigmas,
                       double* coefficients, double* residuals, double* rms,
                       double* chi_square) {
  const zor::frame::ModuleStateScope scope;
  // In 64 bits: degree + 1 overflows an int at the largest degree.
  const std::int64_t terms = static_cast<std::int64_t>(degree) + 1;

  std::int64_t used = 0;
  for (int i = 0; i < point_count; ++i) {
    if (use_flags[i] != 0) ++used;
  }
  if (used < terms) return zor::kStatusTooFewPoints;
  // Degree -1 leaves no coefficient to fit (lower degrees likewise).
  if (terms < 1) return zor::kStatusRejected;

  const std::size_t m = static_cast<std::size_t>(terms);
  const std::size_t u_count = static_cast<std::size_t>(used);
  zor::fit::ScratchMatrix design(u_count, m);
  zor::fit::ScratchMatrix work(m, m);
  zor::frame::ScratchArray<double> observations(u_count);
  zor::frame::ScratchArray<double> packed_sigmas(u_count);
  zor::frame::ScratchArray<double> params(m);
  zor::frame::ScratchArray<int> param_flags(m);
  if (!design.ok() || !work.ok() || !observations.ok() || !packed_sigmas.ok() ||
      !params.ok() || !param_flags.ok()) {
    return zor::kStatusRejected;
  }

  // Row u holds x^p of the u-th used point, p = 0 .. degree, from the
  // power function (so x^0 is 1, also for x = 0).
  for (std::size_t i = 0, u = 0; i < static_cast<std::size_t>(point_count);
       ++i) {
    if (use_flags[i] == 0) continue;
    double* row = design.rows()[u];
    for (std::size_t p = 0; p < m; ++p) {
      row[p] = std::pow(x[i], static_cast<double>(p));
    }
    observations[u] = y[i];
    packed_sigmas[u] = sigmas[i];
    ++u;
  }
  for (std::size_t p = 0; p < m; ++p) param_flags[p] = 1;

  double chi = 0.0;
  if (zor::fit::LinearLeastSquares(design.rows(), observations.data(),
                                   packed_sigmas.data(), u_count, params.data(),
                                   param_flags.data(), static_cast<int>(m),
                                   work.rows(), &chi) != zor::kStatusOk) {
    return zor::kStatusRejected;
  }
  for (std::size_t p = 0; p < m; ++p) coefficients[p] = params[p];

  // Residuals are observed minus fitted; the design rows hold the powers.
  double sum = 0.0;
  for (std::size_t i = 0, u = 0; i < static_cast<std::size_t>(point_count);
       ++i) {
    if (use_flags[i] == 0) continue;
    const double* powers = design.rows()[u++];
    double fitted = 0.0;
    for (std::size_t p = 0; p < m; ++p) fitted += powers[p] * params[p];
    residuals[i] = y[i] - fitted;
    sum += residuals[i] * residuals[i];
  }
  *rms = std::sqrt(sum / static_cast<double>(used));
  *chi_square = chi;
  return zor::kStatusOk;
}
