/* The numerical rank of a small matrix from its singular values, by
 * one-sided Jacobi rotations. */
#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "demo.h"

/* One-sided Jacobi (Hestenes): plane rotations of pairs of columns until
 * every pair is orthogonal to within the rounding; the singular values are
 * then the lengths of the columns. Accurate to the rounding of the entries
 * for the few columns here, and needs nothing but the matrix. */
static void singular_values(double *a, int rows, int columns, double *values) {
  enum { kMaxSweeps = 60 };
  int sweep, p, q, i, rotated = 1;
  for (sweep = 0; sweep < kMaxSweeps && rotated; ++sweep) {
    rotated = 0;
    for (p = 0; p < columns; ++p) {
      for (q = p + 1; q < columns; ++q) {
        double alpha = 0.0, beta = 0.0, gamma = 0.0, zeta, t, c, s;
        for (i = 0; i < rows; ++i) {
          const double x = a[i * columns + p], y = a[i * columns + q];
          alpha += x * x;
          beta += y * y;
          gamma += x * y;
        }
        if (gamma == 0.0 || fabs(gamma) <= DBL_EPSILON * sqrt(alpha * beta))
          continue;
        rotated = 1;
        zeta = (beta - alpha) / (2.0 * gamma);
        /* The smaller root of t^2 + 2 zeta t - 1 = 0 (zeta^2 would
         * overflow beyond 1e150, where t is 1 / (2 zeta) to the rounding). */
        if (fabs(zeta) < 1e150)
          t = (zeta >= 0.0 ? 1.0 : -1.0) /
              (fabs(zeta) + sqrt(1.0 + zeta * zeta));
        else
          t = 0.5 / zeta;
        c = 1.0 / sqrt(1.0 + t * t);
        s = c * t;
        for (i = 0; i < rows; ++i) {
          const double x = a[i * columns + p], y = a[i * columns + q];
          a[i * columns + p] = c * x - s * y;
          a[i * columns + q] = s * x + c * y;
        }
      }
    }
  }
  for (p = 0; p < columns; ++p) {
    double sum = 0.0;
    for (i = 0; i < rows; ++i) sum += a[i * columns + p] * a[i * columns + p];
    values[p] = sqrt(sum);
  }
}

int matrix_rank(const double *matrix, int rows, int columns,
                double *tolerance) {
  double *a = malloc(sizeof *a * (size_t)rows * (size_t)columns);
  double *values = malloc(sizeof *values * (size_t)columns);
  double largest = 0.0;
  int j, rank = 0;
  if (a == NULL || values == NULL) {
    free(a);
    free(values);
    fail("out of memory");
    exit(1);
  }
  memcpy(a, matrix, sizeof *a * (size_t)rows * (size_t)columns);
  singular_values(a, rows, columns, values);
  for (j = 0; j < columns; ++j)
    if (values[j] > largest) largest = values[j];
  *tolerance = largest * (rows > columns ? rows : columns) * DBL_EPSILON;
  for (j = 0; j < columns; ++j)
    if (values[j] > *tolerance) ++rank;
  free(a);
  free(values);
  return rank;
}
