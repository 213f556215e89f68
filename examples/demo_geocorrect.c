/* Geometric correction on the control points of gcps.txt: an affine and a
 * second-order transformation from image to map coordinates, with their
 * residuals and RMS errors, then the scene corners mapped through the
 * second-order fit. */
#include <stdio.h>

#include "demo.h"
#include "zor_math.h"

enum { kMaxPoints = 32 };

struct gcps {
  int count;
  char id[kMaxPoints][8];
  int use[kMaxPoints];
  double col[kMaxPoints], row[kMaxPoints];
  double east[kMaxPoints], north[kMaxPoints];
};

/* File format: "ID USE COLUMN ROW EASTING NORTHING" per line; lines
 * starting with '#' are comments. */
static int read_gcps(FILE *file, struct gcps *g) {
  char line[256];
  g->count = 0;
  while (fgets(line, sizeof line, file) != NULL) {
    int i = g->count;
    if (line[0] == '#' || line[0] == '\n') continue;
    if (i == kMaxPoints) {
      fprintf(stderr, "more than %d control points\n", kMaxPoints);
      return -1;
    }
    if (sscanf(line, "%7s %d %lf %lf %lf %lf", g->id[i], &g->use[i],
               &g->col[i], &g->row[i], &g->east[i], &g->north[i]) != 6) {
      fprintf(stderr, "bad control point line: %s", line);
      return -1;
    }
    ++g->count;
  }
  return 0;
}

static int fit_and_report(const struct gcps *g, int type, const char *title,
                          double *coef_x, double *coef_y) {
  static const int kTerms[] = {0, 3, 4, 6, 10};
  double resid_x[kMaxPoints], resid_y[kMaxPoints];
  double rms_x, rms_y, rms_total;
  int i;
  int status = CalcTransCoeff(type, g->count, g->use, g->col, g->row, g->east,
                              g->north, coef_x, coef_y, resid_x, resid_y,
                              &rms_x, &rms_y, &rms_total);
  printf("%s (type %d)\n", title, type);
  if (status != 0) {
    printf("  CalcTransCoeff returned %d\n", status);
    return 1;
  }
  printf("  %-4s %16s %16s\n", "term", "easting", "northing");
  for (i = 0; i < kTerms[type]; ++i) {
    printf("  k%-3d %16.9g %16.9g\n", i, coef_x[i], coef_y[i]);
  }
  printf("  %-4s %9s %9s\n", "GCP", "dE (m)", "dN (m)");
  for (i = 0; i < g->count; ++i) {
    printf("  %-4s %9.2f %9.2f%s\n", g->id[i], resid_x[i], resid_y[i],
           g->use[i] ? "" : "   check point");
  }
  printf("  RMS over used points: E %.2f m, N %.2f m, total %.2f m\n", rms_x,
         rms_y, rms_total);
  return 0;
}

int demo_geocorrect(const char *data_dir) {
  struct gcps g;
  double affine_x[3], affine_y[3], second_x[6], second_y[6];
  const double corner_col[4] = {0, 2000, 0, 2000};
  const double corner_row[4] = {0, 0, 2000, 2000};
  double east[4], north[4];
  int i;
  FILE *file = demo_open(data_dir, "gcps.txt");
  if (file == NULL) return 1;
  i = read_gcps(file, &g);
  fclose(file);
  if (i != 0) return 1;

  if (fit_and_report(&g, 1, "Affine", affine_x, affine_y) != 0) return 1;
  if (fit_and_report(&g, 3, "Second order", second_x, second_y) != 0) return 1;

  DoXYTransform(3, second_x, second_y, 4, corner_col, corner_row, east, north);
  printf("Scene corners through the second-order fit\n");
  for (i = 0; i < 4; ++i) {
    printf("  (%4.0f, %4.0f) -> E %.2f, N %.2f\n", corner_col[i],
           corner_row[i], east[i], north[i]);
  }
  return 0;
}
