/* Stage 3: a true-colour composite through the byte HSI conversion and
 * back, a saturation stretch in HSI, and band 4 sharpened and smoothed
 * with convolve. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "demo.h"
#include "zor_math.h"

/* The hue of RGBtoHSI in degrees (0..359) as the hue byte of HSItoRGB,
 * which reads 0..255 for 0..360 degrees. HSItoRGB turns the byte back into
 * whole degrees with (byte * 360) / 255, truncated, so rounding up here
 * lands on the same degree or the next one. */
static unsigned char hue_byte(int degrees) {
  return (unsigned char)((degrees * 255 + 359) / 360);
}

static int colour_pictures(const struct scene *scene) {
  static const int kBand[3] = {2, 1, 0}; /* ETM+ 3, 2, 1 */
  const size_t count = (size_t)scene->width * (size_t)scene->height;
  unsigned char *rgb[3], *back[3], *vivid[3];
  int *hue = malloc(count * sizeof *hue), *sat = malloc(count * sizeof *sat);
  int *inten = malloc(count * sizeof *inten);
  size_t i;
  int c, worst = 0, status = -1;
  for (c = 0; c < 3; ++c) {
    rgb[c] = malloc(count);
    back[c] = malloc(count);
    vivid[c] = malloc(count);
  }
  for (c = 0; c < 3; ++c) {
    if (rgb[c] == NULL || back[c] == NULL || vivid[c] == NULL) break;
  }
  if (c < 3 || hue == NULL || sat == NULL || inten == NULL) {
    fail("out of memory");
    goto done;
  }
  for (c = 0; c < 3; ++c) {
    const struct stretch stretch = percentile_stretch(scene, kBand[c]);
    for (i = 0; i < count; ++i)
      rgb[c][i] = apply_stretch(stretch, scene->band[kBand[c]][i]);
  }
  for (i = 0; i < count; ++i) {
    RGBtoHSI(rgb[0][i], rgb[1][i], rgb[2][i], &hue[i], &sat[i], &inten[i]);
    HSItoRGB(hue_byte(hue[i]), (unsigned char)sat[i], (unsigned char)inten[i],
             &back[0][i], &back[1][i], &back[2][i]);
    for (c = 0; c < 3; ++c) {
      const int d = abs(back[c][i] - rgb[c][i]);
      if (d > worst) worst = d;
    }
  }
  for (i = 0; i < count; ++i) {
    const int s = sat[i] * 3 / 2;
    HSItoRGB(hue_byte(hue[i]), (unsigned char)(s > 255 ? 255 : s),
             (unsigned char)inten[i], &vivid[0][i], &vivid[1][i], &vivid[2][i]);
  }
  say("True colour (ETM+ 3, 2, 1, each band stretched from its 2nd to its "
      "98th percentile).\nThrough RGBtoHSI and HSItoRGB and back: largest "
      "channel change %d (hue rescaled\nfrom degrees to the byte unit, "
      "which keeps about 1.4 degrees per step).\nSaturation raised by half "
      "(at most 255), hue and intensity kept.\n",
      worst);
  if (write_png("truecolour.png", scene->width, scene->height, 3, rgb) != 0 ||
      write_png("truecolour_hsi.png", scene->width, scene->height, 3, back) !=
          0 ||
      write_png("saturated.png", scene->width, scene->height, 3, vivid) != 0)
    goto done;
  report_figure("truecolour.png", "True colour, ETM+ bands 3, 2, 1.");
  report_figure("truecolour_hsi.png",
                "The same through RGBtoHSI and HSItoRGB: the hue leaves in "
                "degrees and comes back as a byte (0..255 for 0..360&deg;).");
  report_figure("saturated.png",
                "Saturation raised by half in HSI, hue and intensity kept.");
  status = 0;
done:
  for (c = 0; c < 3; ++c) {
    free(rgb[c]);
    free(back[c]);
    free(vivid[c]);
  }
  free(hue);
  free(sat);
  free(inten);
  return status;
}

/* Filters band 4 (near infrared) with a kernel. convolve writes only the
 * pixels whose window lies inside the raster and does not include the last
 * row or the last column: the target starts as a copy of the band, so the
 * border keeps the unfiltered values. */
static int filter_band(const struct scene *scene, const char *name,
                       const float *kernel, int size, float bias) {
  const int w = scene->width, h = scene->height, half = size / 2;
  unsigned char *target = malloc((size_t)w * h);
  int status;
  if (target == NULL) {
    fail("out of memory");
    return -1;
  }
  memcpy(target, scene->band[3], (size_t)w * h);
  status = convolve(scene->band[3], target, w, h, size, size, kernel, bias,
                    ZOR_MATH_PIXEL_UINT8);
  if (status != ZOR_MATH_OK) {
    fail("convolve returned %d", status);
    free(target);
    return -1;
  }
  say("%s, %d x %d: rows %d to %d and columns %d to %d written; rows 0..%d "
      "and %d..%d,\ncolumns 0..%d and %d..%d keep the band's values.\n",
      name, size, size, half, half + h - size - 1, half, half + w - size - 1,
      half - 1, half + h - size, h - 1, half - 1, half + w - size, w - 1);
  {
    char file[64];
    snprintf(file, sizeof file, "band4_%s.png", name);
    status = write_png(file, w, h, 1, &target);
  }
  free(target);
  return status;
}

int stage_filter(const struct scene *scene) {
  static const float kSharpen[9] = {0, -1, 0, -1, 5, -1, 0, -1, 0};
  float smooth[25];
  unsigned char *band4 = scene->band[3];
  char caption[512];
  int i, j;
  /* Binomial weights 1 4 6 4 1 in each direction, summing to 1. */
  static const float kBinomial[5] = {1, 4, 6, 4, 1};
  for (i = 0; i < 5; ++i)
    for (j = 0; j < 5; ++j)
      smooth[i * 5 + j] = kBinomial[i] * kBinomial[j] / 256.0f;

  report_heading("3. Colour and filtering");
  if (colour_pictures(scene) != 0) return -1;
  say("\nBand 4 through convolve (unsigned 8-bit, sums truncated toward "
      "zero, clamped to 0..255):\n");
  if (write_png("band4.png", scene->width, scene->height, 1, &band4) != 0 ||
      filter_band(scene, "sharpen", kSharpen, 3, 0.0f) != 0 ||
      filter_band(scene, "smooth", smooth, 5, 0.0f) != 0)
    return -1;
  report_figure("band4.png", "Band 4 (near infrared) as recorded.");
  snprintf(caption, sizeof caption,
           "Sharpened, 3&times;3 kernel 0 -1 0 / -1 5 -1 / 0 -1 0. convolve "
           "leaves row 0, column 0 and the last two rows and columns "
           "unwritten (they keep the band's values).");
  report_figure("band4_sharpen.png", caption);
  report_figure("band4_smooth.png",
                "Smoothed, 5&times;5 binomial kernel (1 4 6 4 1)&sup2;/256. "
                "Rows and columns 0 and 1 and the last three keep the "
                "band's values.");
  return 0;
}
