/* zor_math demonstration host.
 *
 * Usage: zor_math_demo DATA_DIR
 *
 * Runs each family of the library on the sample data in DATA_DIR (the
 * bundled examples/data) and prints the results. */
#include <stdio.h>
#include <string.h>

#include "demo.h"

FILE *demo_open(const char *data_dir, const char *name) {
  char path[1024];
  FILE *file;
  if (snprintf(path, sizeof path, "%s/%s", data_dir, name) >= (int)sizeof path) {
    fprintf(stderr, "path too long: %s/%s\n", data_dir, name);
    return NULL;
  }
  file = fopen(path, "r");
  if (file == NULL) fprintf(stderr, "cannot open %s\n", path);
  return file;
}

void demo_print_matrix(const char *title, const double *values, int rows,
                       int columns) {
  int i, j;
  printf("%s (%d x %d)\n", title, rows, columns);
  for (i = 0; i < rows; ++i) {
    printf("  ");
    for (j = 0; j < columns; ++j) printf(" %10.4f", values[i * columns + j]);
    printf("\n");
  }
}

int main(int argc, char **argv) {
  struct {
    const char *title;
    int (*run)(const char *data_dir);
  } const sections[] = {
      {"Matrix arithmetic", demo_matrix},
      {"Colour and regions", demo_colour},
      {"Geometric correction", demo_geocorrect},
      {"Pixel classification", demo_classify},
      {"Raster filtering and splines", demo_raster},
  };
  size_t i;
  int failures = 0;

  if (argc != 2) {
    fprintf(stderr, "usage: %s DATA_DIR\n", argv[0]);
    return 2;
  }
  for (i = 0; i < sizeof sections / sizeof sections[0]; ++i) {
    printf("== %s ==\n", sections[i].title);
    if (sections[i].run(argv[1]) != 0) {
      printf("   failed\n");
      ++failures;
    }
    printf("\n");
  }
  return failures == 0 ? 0 : 1;
}
