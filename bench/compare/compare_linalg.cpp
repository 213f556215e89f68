// Matrix product, inversion and the Gauss-Jordan solver against OpenBLAS
// and its LAPACK; the 3 x 3 Newton step against the same arithmetic
// written inline.
#include <cmath>
#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/compare/compare.h"
#include "zor_math.h"

extern "C" {
void dgemm_(const char* transa, const char* transb, const int* m, const int* n,
            const int* k, const double* alpha, const double* a, const int* lda,
            const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv,
             int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv,
             double* work, const int* lwork, int* info);
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv,
            double* b, const int* ldb, int* info);
}

namespace {

using zor::compare::Case;
using zor::compare::KeepAlive;
using zor::compare::SameBits;
using zor::compare::WithPlainLoops;

std::vector<double> Random(std::size_t count, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> v(count);
  for (double& x : v) x = value(rng);
  return v;
}

// A square matrix held as rows with their row pointers, refilled from a
// fixed input before every call.
struct RowMatrix {
  RowMatrix(const std::vector<double>& input, int order, int columns)
      : input(input), values(input), rows(order) {
    for (int i = 0; i < order; ++i) rows[i] = values.data() + i * columns;
  }
  double** Reset() {
    values = input;
    return rows.data();
  }
  std::vector<double> input, values;
  std::vector<double*> rows;
};

Case MultiplyCase(int n) {
  struct Data {
    std::vector<double> a, b, c;
  };
  auto d = std::make_shared<Data>();
  const std::size_t count = static_cast<std::size_t>(n) * n;
  d->a = Random(count, 1);
  d->b = Random(count, 2);
  d->c.assign(count, 0.0);
  const std::string size = std::to_string(n);
  return Case{"mmul " + size + "x" + size,
              "dgemm (1 thread)",
              "Mflop",
              2.0 * n * n * n / 1e6,
              0.5,
              [d, n] {
                mmul(d->a.data(), d->b.data(), d->c.data(), n, n, n, n);
                KeepAlive(d->c[0]);
              },
              [d, n] {
                // Row-major C = A B is column-major C^T = B^T A^T.
                const double one = 1.0, zero = 0.0;
                dgemm_("N", "N", &n, &n, &n, &one, d->b.data(), &n, d->a.data(),
                       &n, &zero, d->c.data(), &n);
                KeepAlive(d->c[0]);
              },
              [d, n] {
                std::vector<double> fast(d->c.size()), plain(d->c.size());
                mmul(d->a.data(), d->b.data(), fast.data(), n, n, n, n);
                WithPlainLoops([&] {
                  mmul(d->a.data(), d->b.data(), plain.data(), n, n, n, n);
                });
                return SameBits(fast, plain);
              }};
}

Case InversionCase(int n) {
  struct Data {
    std::vector<double> input, m;
    std::vector<int> pivots;
    std::vector<double> work;
    double det = 0;
  };
  auto d = std::make_shared<Data>();
  d->input = Random(static_cast<std::size_t>(n) * n, 3);
  d->m = d->input;
  d->pivots.resize(n);
  d->work.resize(static_cast<std::size_t>(n) * 64);
  return Case{"minver " + std::to_string(n),
              "dgetrf+dgetri",
              "inverse",
              1.0,
              0.5,
              [d, n] {
                d->m = d->input;
                minver(d->m.data(), n, n, 1e-300, &d->det);
                KeepAlive(d->m[0]);
              },
              [d, n] {
                d->m = d->input;
                int info = 0;
                const int lwork = static_cast<int>(d->work.size());
                dgetrf_(&n, &n, d->m.data(), &n, d->pivots.data(), &info);
                dgetri_(&n, d->m.data(), &n, d->pivots.data(), d->work.data(),
                        &lwork, &info);
                KeepAlive(d->m[0]);
              },
              [d, n] {
                std::vector<double> fast = d->input, plain = d->input;
                double det_fast = 0, det_plain = 0;
                const int status = minver(fast.data(), n, n, 1e-300, &det_fast);
                int plain_status = -1;
                WithPlainLoops([&] {
                  plain_status = minver(plain.data(), n, n, 1e-300, &det_plain);
                });
                fast.push_back(det_fast);
                plain.push_back(det_plain);
                return status == 0 && plain_status == 0 &&
                       SameBits(fast, plain);
              }};
}

Case SolverCase(int n, double target) {
  struct Data {
    std::unique_ptr<RowMatrix> a, b;
    std::vector<double> lu, x;
    std::vector<int> pivots;
  };
  auto d = std::make_shared<Data>();
  const std::vector<double> a = Random(static_cast<std::size_t>(n) * n, 4);
  const std::vector<double> b = Random(static_cast<std::size_t>(n), 5);
  d->a = std::make_unique<RowMatrix>(a, n, n);
  d->b = std::make_unique<RowMatrix>(b, n, 1);
  d->pivots.resize(n);
  return Case{
      "GAUSSJ " + std::to_string(n) + ", 1 rhs",
      "dgesv",
      "system",
      1.0,
      target,
      [d, n] {
        GAUSSJ(d->a->Reset(), n, d->b->Reset(), 1);
        KeepAlive(d->b->values[0]);
      },
      [d, n] {
        // dgesv reads column-major storage: it solves the transposed
        // system, which is the same work.
        d->lu = d->a->input;
        d->x = d->b->input;
        const int one = 1;
        int info = 0;
        dgesv_(&n, &one, d->lu.data(), &n, d->pivots.data(), d->x.data(), &n,
               &info);
        KeepAlive(d->x[0]);
      },
      [d, n] {
        GAUSSJ(d->a->Reset(), n, d->b->Reset(), 1);
        std::vector<double> fast = d->a->values;
        fast.insert(fast.end(), d->b->values.begin(), d->b->values.end());
        WithPlainLoops([&] { GAUSSJ(d->a->Reset(), n, d->b->Reset(), 1); });
        std::vector<double> plain = d->a->values;
        plain.insert(plain.end(), d->b->values.begin(), d->b->values.end());
        return SameBits(fast, plain);
      }};
}

// The Newton step written out: Gauss-Jordan elimination with full
// pivoting of a 3 x 3 matrix in place, then the inverse times the
// residuals, with the operations of the export in the same order.
inline void InlineNewton33(double* const* j, double f0, double f1, double f2,
                           double* correction) {
  int pivot_rows[3], pivot_columns[3], used[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    double largest = 0.0;
    int row = -1, column = -1;
    for (int r = 0; r < 3; ++r) {
      if (used[r] == 1) continue;
      for (int k = 0; k < 3; ++k) {
        if (used[k] == 0 && std::fabs(j[r][k]) >= largest) {
          largest = std::fabs(j[r][k]);
          row = r;
          column = k;
        }
      }
    }
    if (column < 0) return;
    ++used[column];
    if (row != column) {
      for (int l = 0; l < 3; ++l) std::swap(j[row][l], j[column][l]);
    }
    pivot_rows[i] = row;
    pivot_columns[i] = column;
    const int p = column;
    if (!(j[p][p] != 0.0)) return;
    const double inverse = 1.0 / j[p][p];
    j[p][p] = 1.0;
    for (int l = 0; l < 3; ++l) j[p][l] *= inverse;
    for (int r = 0; r < 3; ++r) {
      if (r == p) continue;
      const double factor = j[r][p];
      j[r][p] = 0.0;
      for (int l = 0; l < 3; ++l) j[r][l] -= factor * j[p][l];
    }
  }
  for (int l = 2; l >= 0; --l) {
    if (pivot_rows[l] != pivot_columns[l]) {
      for (int r = 0; r < 3; ++r) {
        std::swap(j[r][pivot_rows[l]], j[r][pivot_columns[l]]);
      }
    }
  }
  for (int i = 0; i < 3; ++i) {
    correction[i] = (f0 * j[i][0] + f1 * j[i][1]) + f2 * j[i][2];
  }
}

Case NewtonCase() {
  struct Data {
    std::unique_ptr<RowMatrix> j;
    double correction[3];
  };
  auto d = std::make_shared<Data>();
  d->j = std::make_unique<RowMatrix>(
      std::vector<double>{2, 1, 0.5, -1, 3, 0.25, 0.5, -0.75, 4}, 3, 3);
  return Case{"NonLinearNewton33",
              "the same arithmetic inline",
              "step",
              1.0,
              0.8,
              [d] {
                NonLinearNewton33(d->j->Reset(), 0.3, -1.1, 2.5, d->correction);
                KeepAlive(d->correction[0]);
              },
              [d] {
                InlineNewton33(d->j->Reset(), 0.3, -1.1, 2.5, d->correction);
                KeepAlive(d->correction[0]);
              },
              [d] {
                NonLinearNewton33(d->j->Reset(), 0.3, -1.1, 2.5, d->correction);
                std::vector<double> fast = d->j->values;
                fast.insert(fast.end(), d->correction, d->correction + 3);
                InlineNewton33(d->j->Reset(), 0.3, -1.1, 2.5, d->correction);
                std::vector<double> inline_steps = d->j->values;
                inline_steps.insert(inline_steps.end(), d->correction,
                                    d->correction + 3);
                return SameBits(fast, inline_steps);
              }};
}

}  // namespace

ZOR_COMPARE_GROUP(linalg) {
  std::vector<Case> cases;
  cases.push_back(MultiplyCase(256));
  cases.push_back(MultiplyCase(1000));
  cases.push_back(InversionCase(100));
  cases.push_back(InversionCase(500));
  cases.push_back(SolverCase(100, 0.5));
  cases.push_back(SolverCase(500, 0.08));
  cases.push_back(NewtonCase());
  return cases;
}
