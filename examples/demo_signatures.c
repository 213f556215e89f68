/* Stage 4: each class's mean spectrum at the six band centres, joined by a
 * natural cubic spline (Spline, Splint) and drawn as a plot. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "demo.h"
#include "zor_math.h"

/* ETM+ bands 1, 2, 3, 4, 5, 7: centre wavelengths in micrometres. */
static const double kCentre[DEMO_BANDS] = {0.485, 0.56, 0.66,
                                           0.835, 1.65, 2.22};

/* Plot frame in SVG units. */
enum {
  kWidth = 640,
  kHeight = 400,
  kLeft = 60,
  kRight = 20,
  kTop = 20,
  kBottom = 50
};
/* Below 0: the spline may swing under the lowest mean between bands. */
static const double kMinX = 0.4, kMaxX = 2.3, kMinY = -20.0, kMaxY = 160.0;

static double px(double micrometres) {
  return kLeft +
         (micrometres - kMinX) / (kMaxX - kMinX) * (kWidth - kLeft - kRight);
}
static double py(double dn) {
  return kHeight - kBottom -
         (dn - kMinY) / (kMaxY - kMinY) * (kHeight - kTop - kBottom);
}

int stage_spectra(const struct classes *classes) {
  /* Spline fills its tables from index 0; the evaluators read theirs from
   * index 1 to point_count. One spare element in front serves both: Spline
   * gets the arrays + 1, the evaluators the arrays themselves. */
  double x[DEMO_BANDS + 1], y[DEMO_BANDS + 1], curvature[DEMO_BANDS + 1];
  const char *path = output_path("spectra.svg");
  FILE *file;
  int c, j, k;

  report_heading("4. Spectra");
  memcpy(x + 1, kCentre, sizeof kCentre);
  file = fopen(path, "w");
  if (file == NULL) {
    fail("%s: cannot write: %s", path, strerror(errno));
    return -1;
  }
  fprintf(file,
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" "
          "height=\"%d\" viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" "
          "font-size=\"12\">\n<rect width=\"100%%\" height=\"100%%\" "
          "fill=\"white\"/>\n",
          kWidth, kHeight, kWidth, kHeight);
  /* Axes, ticks and labels. */
  fprintf(file,
          "<path d=\"M%d,%d V%.1f H%d\" fill=\"none\" stroke=\"black\"/>\n",
          kLeft, kTop, py(kMinY), kWidth - kRight);
  for (k = -1; k <= 8; ++k) {
    const double dn = k * 20.0;
    fprintf(file,
            "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" "
            "stroke=\"#ddd\"/><text x=\"%d\" y=\"%.1f\" "
            "text-anchor=\"end\">%.0f</text>\n",
            kLeft, py(dn), kWidth - kRight, py(dn), kLeft - 5, py(dn) + 4, dn);
  }
  for (k = 4; k <= 22; k += 2) {
    fprintf(file,
            "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" "
            "stroke=\"black\"/><text x=\"%.1f\" y=\"%.1f\" "
            "text-anchor=\"middle\">%.1f</text>\n",
            px(k / 10.0), py(kMinY), px(k / 10.0), py(kMinY) + 5, px(k / 10.0),
            py(kMinY) + 18, k / 10.0);
  }
  fprintf(file,
          "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">wavelength "
          "(&#181;m)</text>\n<text x=\"15\" y=\"%.1f\" "
          "transform=\"rotate(-90 15 %.1f)\" text-anchor=\"middle\">mean of "
          "the training pixels (DN)</text>\n",
          px((kMinX + kMaxX) / 2), kHeight - 10, py((kMinY + kMaxY) / 2),
          py((kMinY + kMaxY) / 2));

  say("Class means at the band centres, and the spline between them at "
      "1.2 um (no band):\n");
  say("  %-12s", "class");
  for (j = 0; j < DEMO_BANDS; ++j) say(" %6.3f", kCentre[j]);
  say("    1.2 um\n");
  for (c = 0; c < classes->count; ++c) {
    const unsigned char *rgb = classes->colour[c];
    memcpy(y + 1, classes->mean[c], sizeof kCentre);
    /* Slopes above 9.9e29 select natural ends (no curvature there). */
    Spline(x + 1, y + 1, DEMO_BANDS, 1e30, 1e30, curvature + 1);
    fprintf(file,
            "<path fill=\"none\" stroke=\"#%02x%02x%02x\" "
            "stroke-width=\"2\" d=\"",
            rgb[0], rgb[1], rgb[2]);
    for (k = 0; k <= 200; ++k) {
      const double at =
          kCentre[0] + (kCentre[DEMO_BANDS - 1] - kCentre[0]) * k / 200.0;
      fprintf(file, "%c%.1f,%.1f", k == 0 ? 'M' : 'L', px(at),
              py(Splint(x, y, curvature, DEMO_BANDS, at)));
    }
    fprintf(file, "\"/>\n");
    say("  %-12s", classes->name[c]);
    for (j = 0; j < DEMO_BANDS; ++j) {
      fprintf(file,
              "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\" "
              "fill=\"#%02x%02x%02x\"/>\n",
              px(kCentre[j]), py(y[j + 1]), rgb[0], rgb[1], rgb[2]);
      say(" %6.1f", y[j + 1]);
    }
    say("  %8.1f\n", Splint(x, y, curvature, DEMO_BANDS, 1.2));
    fprintf(file,
            "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"12\" "
            "fill=\"#%02x%02x%02x\"/><text x=\"%d\" y=\"%d\">%s</text>\n",
            kWidth - 150, kTop + 5 + 18 * c, rgb[0], rgb[1], rgb[2],
            kWidth - 132, kTop + 16 + 18 * c, html_escape(classes->name[c]));
  }
  fprintf(file, "</svg>\n");
  if (fclose(file) != 0) {
    fail("%s: cannot write", path);
    return -1;
  }
  report_figure("spectra.svg",
                "Mean spectrum of each class: dots at the six band centres, "
                "a natural cubic spline between them. There is no band "
                "between 0.9 and 1.5 &#181;m; the curve there is the "
                "spline's, not a measurement.");
  return 0;
}
