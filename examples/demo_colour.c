/* Colour and region tools on colours.txt: pixels through both HSI
 * conversions, pixels tested against a region of interest, and a few
 * values of the normal distribution, as a host's colour and statistics
 * panels would show them. */
#include <stdio.h>
#include <string.h>

#include "demo.h"
#include "zor_math.h"

enum { kMaxVertices = 32 };

static void show_pixel(int r, int g, int b) {
  int hue, saturation, intensity;
  unsigned char back[3];
  double fh, fs, fi, rgb[3];

  RGBtoHSI((unsigned char)r, (unsigned char)g, (unsigned char)b, &hue,
           &saturation, &intensity);
  /* HSItoRGB reads the hue in byte units (0..255 for 0..360 degrees). */
  HSItoRGB((unsigned char)(hue * 255 / 360), (unsigned char)saturation,
           (unsigned char)intensity, &back[0], &back[1], &back[2]);
  printf("  RGB (%3d, %3d, %3d)  byte HSI (%3d deg, %3d, %3d) -> RGB (%3d, "
         "%3d, %3d)\n",
         r, g, b, hue, saturation, intensity, back[0], back[1], back[2]);

  /* The floating pair uses two models: only greys come back unchanged. */
  RGB2HSI(r / 255.0, g / 255.0, b / 255.0, &fh, &fs, &fi);
  HSI2RGB(fh, fs, fi, &rgb[0], &rgb[1], &rgb[2]);
  printf("%23sfloat HSI (%7.3f deg, %.4f, %.4f) -> RGB (%.4f, %.4f, %.4f)\n",
         "", fh, fs, fi, rgb[0], rgb[1], rgb[2]);
}

int demo_colour(const char *data_dir) {
  char line[512], word[16];
  int xs[kMaxVertices], ys[kMaxVertices], vertex_count = 0;
  FILE *file = demo_open(data_dir, "colours.txt");
  if (file == NULL) return 1;

  while (fgets(line, sizeof line, file) != NULL) {
    char *cursor = line;
    int used, a, b, c;
    double x;
    if (line[0] == '#' || sscanf(line, "%15s%n", word, &used) != 1) continue;
    cursor += used;
    if (strcmp(word, "pixel") == 0 &&
        sscanf(cursor, "%d %d %d", &a, &b, &c) == 3) {
      show_pixel(a, b, c);
    } else if (strcmp(word, "roi") == 0) {
      vertex_count = 0;
      while (vertex_count < kMaxVertices &&
             sscanf(cursor, "%d %d%n", &xs[vertex_count], &ys[vertex_count],
                    &used) == 2) {
        ++vertex_count;
        cursor += used;
      }
      printf("  region of interest with %d vertices\n", vertex_count);
    } else if (strcmp(word, "test") == 0 && vertex_count > 0 &&
               sscanf(cursor, "%d %d", &a, &b) == 2) {
      printf("  pixel (%2d, %2d) is %s the region\n", a, b,
             IsInsidePolygon(a, b, vertex_count, xs, ys) ? "inside"
                                                          : "outside");
    } else if (strcmp(word, "prob") == 0 && sscanf(cursor, "%lf", &x) == 1) {
      printf("  P(X <= %5.2f) = %.10f\n", x, Normal_Prob(x));
    } else {
      fprintf(stderr, "bad line in colours.txt: %s", line);
      fclose(file);
      return 1;
    }
  }
  fclose(file);
  return 0;
}
