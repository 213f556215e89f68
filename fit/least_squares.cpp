// General linear least squares: normal equations accumulated point by
// point, solved by Gauss-Jordan elimination, covariance spread back to
// full parameter order.
#include <cstddef>
#include <utility>

#include "fit/fit.h"
#include "frame/scratch.h"
#include "frame/status.h"

namespace zor::fit {

void SpreadCovariance(double** covariance, int param_count,
                      const int* param_use_flags, int fitted_count) noexcept {
  for (int i = fitted_count; i < param_count; ++i) {
    for (int j = 0; j <= i; ++j) {
      covariance[j][i] = 0.0;
      covariance[i][j] = 0.0;
    }
  }
  // Walk the parameters from the last down, moving the last unplaced row
  // and column of the block to the position of each fitted parameter.
  int k = fitted_count - 1;
  for (int j = param_count - 1; j >= 0; --j) {
    if (param_use_flags[j] == 0) continue;
    for (int r = 0; r < param_count; ++r) {
      std::swap(covariance[r][k], covariance[r][j]);
    }
    for (int c = 0; c < param_count; ++c) {
      std::swap(covariance[k][c], covariance[j][c]);
    }
    --k;
  }
}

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

  // The normal equations of the fitted parameters, numbered 0 .. fitted-1
  // in position order; `packed` holds one row's values of those.
  NormalEquations normal(fitted, 1);
  frame::ScratchArray<double> packed(static_cast<std::size_t>(fitted));
  if (!normal.ok() || !packed.ok()) return kStatusRejected;

  for (std::size_t k = 0; k < point_count; ++k) {
    const double* basis = design[k];
    double reduced = observations[k];
    if (fitted < param_count) {
      for (int l = 0, j = 0; l < param_count; ++l) {
        if (param_use_flags[l] == 0) {
          reduced -= params[l] * basis[l];
        } else {
          packed[static_cast<std::size_t>(j++)] = basis[l];
        }
      }
      basis = packed.data();
    }
    const double weight = 1.0 / (sigmas[k] * sigmas[k]);
    normal.Add(basis, &reduced, weight);
  }
  if (normal.Solve() != kStatusOk) return kStatusRejected;

  // Solved: every output is written from here on.
  for (int l = 0, j = 0; l < param_count; ++l) {
    if (param_use_flags[l] != 0) params[l] = normal.solution(j++, 0);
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

  double** const inverse = normal.inverse();
  for (int j = 0; j < fitted; ++j) {
    for (int m = 0; m < fitted; ++m) covariance[j][m] = inverse[j][m];
  }
  SpreadCovariance(covariance, param_count, param_use_flags, fitted);
  return kStatusOk;
}

}  // namespace zor::fit
