/* Raster filtering and spline interpolation on raster.txt: a 3x3 blur of
 * an 8-bit band, and a natural spline through a brightness profile with
 * its first and second derivatives. */
#include <stdio.h>
#include <string.h>

#include "demo.h"
#include "zor_math.h"

enum { kMaxPixels = 256, kMaxWeights = 49, kMaxKnots = 32 };

struct raster_data {
  int width, height;
  unsigned char band[kMaxPixels];
  int kernel_width, kernel_height;
  float kernel[kMaxWeights];
  /* Index 0 is spare: the evaluators read the tables from index 1. */
  int knot_count;
  double knots_x[kMaxKnots + 1], knots_y[kMaxKnots + 1];
};

/* Reads "NAME a b" and then count numbers; returns 0 on success. */
static int read_section(FILE *file, const char *name, int *a, int *b) {
  char line[256], found[16];
  while (fgets(line, sizeof line, file) != NULL) {
    if (line[0] == '#' || line[0] == '\n') continue;
    if (sscanf(line, "%15s %d %d", found, a, b) >= 2 &&
        strcmp(found, name) == 0) {
      return 0;
    }
    break;
  }
  fprintf(stderr, "raster.txt: section %s missing\n", name);
  return 1;
}

static int read_data(FILE *file, struct raster_data *d) {
  int i, unused;
  if (read_section(file, "band", &d->width, &d->height) != 0 ||
      d->width < 1 || d->height < 1 || d->width * d->height > kMaxPixels) {
    return 1;
  }
  for (i = 0; i < d->width * d->height; ++i) {
    int v;
    if (fscanf(file, "%d", &v) != 1 || v < 0 || v > 255) return 1;
    d->band[i] = (unsigned char)v;
  }
  fscanf(file, "\n");
  if (read_section(file, "kernel", &d->kernel_width, &d->kernel_height) != 0 ||
      d->kernel_width < 1 || d->kernel_height < 1 ||
      d->kernel_width * d->kernel_height > kMaxWeights) {
    return 1;
  }
  for (i = 0; i < d->kernel_width * d->kernel_height; ++i) {
    if (fscanf(file, "%f", &d->kernel[i]) != 1) return 1;
  }
  fscanf(file, "\n");
  unused = 0;
  if (read_section(file, "knots", &d->knot_count, &unused) != 0 ||
      d->knot_count < 2 || d->knot_count > kMaxKnots) {
    return 1;
  }
  for (i = 0; i < d->knot_count; ++i) {
    if (fscanf(file, "%lf %lf", &d->knots_x[i + 1], &d->knots_y[i + 1]) != 2) {
      return 1;
    }
  }
  return 0;
}

static void print_band(const char *title, const unsigned char *band,
                       int width, int height) {
  int x, y;
  printf("%s (%d x %d)\n", title, width, height);
  for (y = 0; y < height; ++y) {
    printf("  ");
    for (x = 0; x < width; ++x) printf(" %4d", band[y * width + x]);
    printf("\n");
  }
}

int demo_raster(const char *data_dir) {
  struct raster_data d;
  unsigned char filtered[kMaxPixels];
  double curvatures[kMaxKnots + 1] = {0};
  const double natural = 1e30;
  double at;
  int failed;
  FILE *file = demo_open(data_dir, "raster.txt");
  if (file == NULL) return 1;
  failed = read_data(file, &d);
  fclose(file);
  if (failed) {
    fprintf(stderr, "raster.txt: malformed\n");
    return 1;
  }

  /* Pixels outside the filtered block keep what the target held: start
   * from a copy of the band, as a host filling a new layer would. */
  memcpy(filtered, d.band, (size_t)(d.width * d.height));
  if (convolve(d.band, filtered, d.width, d.height, d.kernel_width,
               d.kernel_height, d.kernel, 0.0f, 1) != 0) {
    return 1;
  }
  print_band("band", d.band, d.width, d.height);
  print_band("after the 3x3 blur", filtered, d.width, d.height);

  /* Natural spline through the profile: Spline fills the tables from
   * their second element, where the evaluators count from 1. */
  Spline(d.knots_x + 1, d.knots_y + 1, d.knot_count, natural, natural,
         curvatures + 1);
  printf("natural spline through %d knots\n", d.knot_count);
  printf("   %6s %10s %10s %10s\n", "x", "value", "slope", "curvature");
  for (at = 0.0; at <= 7.0; at += 0.5) {
    printf("   %6.2f %10.4f %10.4f %10.4f\n", at,
           Splint(d.knots_x, d.knots_y, curvatures, d.knot_count, at),
           SplintDerivOne(d.knots_x, d.knots_y, curvatures, d.knot_count, at),
           SplintDerivTwo(d.knots_x, d.knots_y, curvatures, d.knot_count, at));
  }
  return 0;
}
