// General linear least squares: normal equations accumulated point by
// point, solved by Gauss-Jordan elimination, covariance spread back to
// full parameter order.
#include <cstddef>

#include "fit/fit.h"
#include "frame/status.h"
#include "linalg/linalg.h"

namespace zor::fit {

int LinearLeastSquares(const double* const* design, const double* observations,
                       const double* sigmas, std::size_t point_count,
                       double* params, const int* param_use_flags,
                       int param_count, double** covariance,
                       double* chi_square) noexcept {
  int fitted = 0;
  for (int l = 0; l < param_count; ++l) {
    if (param_use_flags[l] != 0) ++fitted;
  }
  if (fitted == 0) return kStatusRejected;

  // The right-hand side, param_count x 1, of which the first `fitted` rows
  // are used.
  ScratchMatrix rhs(static_cast<std::size_t>(param_count), 1);
  if (!rhs.ok()) return kStatusRejected;
  double** beta = rhs.rows();

  for (int j = 0; j < fitted; ++j) {
    for (int m = 0; m < fitted; ++m) covariance[j][m] = 0.0;
    beta[j][0] = 0.0;
  }

  // Normal equations, lower triangle only. j and m are the packed numbers
  // of the fitted parameters l and e.
  for (std::size_t k = 0; k < point_count; ++k) {
    const double* basis = design[k];
    double reduced = observations[k];
    if (fitted < param_count) {
      for (int l = 0; l < param_count; ++l) {
        if (param_use_flags[l] == 0) reduced -= params[l] * basis[l];
      }
    }
    const double weight = 1.0 / (sigmas[k] * sigmas[k]);
    int j = 0;
    for (int l = 0; l < param_count; ++l) {
      if (param_use_flags[l] == 0) continue;
      const double t = weight * basis[l];
      int m = 0;
      for (int e = 0; e <= l; ++e) {
        if (param_use_flags[e] == 0) continue;
        covariance[j][m] += t * basis[e];
        ++m;
      }
      beta[j][0] += reduced * t;
      ++j;
    }
  }
  for (int j = 1; j < fitted; ++j) {
    for (int m = 0; m < j; ++m) covariance[m][j] = covariance[j][m];
  }

  if (linalg::GaussJordan(covariance, fitted, beta, 1) != kStatusOk) {
    return kStatusRejected;
  }

  for (int l = 0, j = 0; l < param_count; ++l) {
    if (param_use_flags[l] != 0) params[l] = beta[j++][0];
  }

  double chi = 0.0;
  for (std::size_t k = 0; k < point_count; ++k) {
    const double* basis = design[k];
    double fit = 0.0;
    for (int l = 0; l < param_count; ++l) fit += params[l] * basis[l];
    const double scaled = (observations[k] - fit) / sigmas[k];
    chi += scaled * scaled;
  }
  *chi_square = chi;

  linalg::SpreadCovariance(covariance, param_count, param_use_flags, fitted);
  return kStatusOk;
}

}  // namespace zor::fit
