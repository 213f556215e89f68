/* Stage 1: geometric correction.
 *
 * A distorted copy of the scene stands in for a raw, unrectified image.
 * Control points (gcps.csv) tie positions in it to map coordinates; the
 * four transformation types are fitted to them and compared on their
 * residuals, and the raw image is resampled onto the map grid through the
 * chosen fit and the cubic convolution kernel. */
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "demo.h"
#include "zor_math.h"

enum { kMaxPoints = DEMO_MAX_POINTS, kTypes = 4 };

static const char *const kTypeName[kTypes + 1] = {
    "", "affine", "bilinear", "second order", "third order"};
static const int kTerms[kTypes + 1] = {0, 3, 4, 6, 10};
/* The terms of each type in the order of its coefficients. */
static const char *const kTermName[kTypes + 1][10] = {
    {""},
    {"x", "y", "1"},
    {"x", "y", "xy", "1"},
    {"x^2", "y^2", "xy", "x", "y", "1"},
    {"x^3", "y^3", "x^2y", "xy^2", "x^2", "y^2", "xy", "x", "y", "1"}};

/* ---- The raw image ----
 *
 * Where a raw pixel position lies in the scene: corner coordinates (the
 * corner of pixel (c, r) is (c, r), its centre (c + 0.5, r + 0.5)) on both
 * sides. With u, v the position relative to the image centre, the raw image
 * is the scene turned by 3 degrees and bent by second-order terms that
 * move the corners by up to 11 pixels more:
 *   x = W/2 + cos(3°) u - sin(3°) v + 2.0e-4 u^2 + 1.5e-4 uv
 *   y = H/2 + sin(3°) u + cos(3°) v + 1.5e-4 v^2 - 1.0e-4 uv
 * The control points of gcps.csv were placed with the same formula. */
static void raw_to_scene(int width, int height, double c, double r, double *x,
                         double *y) {
  const double turn = 3.0 * 3.14159265358979323846 / 180.0;
  const double u = c - width / 2.0, v = r - height / 2.0;
  *x = width / 2.0 + cos(turn) * u - sin(turn) * v + 2.0e-4 * u * u +
       1.5e-4 * u * v;
  *y = height / 2.0 + sin(turn) * u + cos(turn) * v + 1.5e-4 * v * v -
       1.0e-4 * u * v;
}

/* Cubic convolution of one band at (x, y) in centre coordinates (the
 * centre of pixel (c, r) is (c, r)): the 4 x 4 pixels around the position,
 * each weighted by cubic_function of its distance along x times that along
 * y. Neighbours beyond the edge repeat the edge pixel. Returns 0 (no data)
 * outside the raster, else 1 to 255. */
static unsigned char sample_cubic(const unsigned char *band, int width,
                                  int height, double x, double y) {
  double wx[4], wy[4], sum = 0.0;
  int x0, y0, i, j;
  /* Tested before any conversion to int, which is undefined for positions
   * beyond the int range (and not a number fails the test too). */
  if (!(x >= -0.5 && y >= -0.5 && x <= width - 0.5 && y <= height - 0.5))
    return 0;
  x0 = (int)floor(x) - 1;
  y0 = (int)floor(y) - 1;
  for (i = 0; i < 4; ++i) {
    wx[i] = cubic_function(x - (x0 + i));
    wy[i] = cubic_function(y - (y0 + i));
  }
  for (j = 0; j < 4; ++j) {
    const int row = y0 + j < 0 ? 0 : y0 + j >= height ? height - 1 : y0 + j;
    double line = 0.0;
    for (i = 0; i < 4; ++i) {
      const int col = x0 + i < 0 ? 0 : x0 + i >= width ? width - 1 : x0 + i;
      line += wx[i] * band[row * width + col];
    }
    sum += wy[j] * line;
  }
  sum = floor(sum + 0.5);
  return (unsigned char)(sum >= 255.0 ? 255.0 : sum >= 1.0 ? sum : 1.0);
}

static int make_raw_image(const struct scene *scene, struct scene *raw) {
  int b, c, r;
  if (new_scene(raw, scene->width, scene->height, scene->band_count) != 0)
    return -1;
  for (r = 0; r < raw->height; ++r) {
    for (c = 0; c < raw->width; ++c) {
      double x, y;
      raw_to_scene(scene->width, scene->height, c + 0.5, r + 0.5, &x, &y);
      for (b = 0; b < raw->band_count; ++b)
        raw->band[b][r * raw->width + c] = sample_cubic(
            scene->band[b], scene->width, scene->height, x - 0.5, y - 0.5);
    }
  }
  return 0;
}

/* Every point must lie in the raw image (which has the scene's size), and
 * its map position within the scene's extent widened by that extent on
 * each side: farther off it is a typing error, not a feature of this
 * scene. */
static int check_positions(const char *path, const struct points *points,
                           const struct scene *scene) {
  const double *gt = scene->geotransform;
  const double e0 = fmin(gt[0], gt[0] + scene->width * gt[1]);
  const double e1 = fmax(gt[0], gt[0] + scene->width * gt[1]);
  const double n0 = fmin(gt[3], gt[3] + scene->height * gt[5]);
  const double n1 = fmax(gt[3], gt[3] + scene->height * gt[5]);
  static const char kRaw[] = "the raw image, corner coordinates";
  static const char kMap[] =
      "the scene's extent widened by itself on each side";
  struct range {
    const char *field, *what;
    double value, low, high;
  };
  int i, k;
  for (i = 0; i < points->count; ++i) {
    const struct range ranges[4] = {
        {"pixel", kRaw, points->pixel[i], 0.0, scene->width},
        {"line", kRaw, points->line[i], 0.0, scene->height},
        {"easting", kMap, points->easting[i], 2 * e0 - e1, 2 * e1 - e0},
        {"northing", kMap, points->northing[i], 2 * n0 - n1, 2 * n1 - n0}};
    for (k = 0; k < 4; ++k) {
      const struct range *r = &ranges[k];
      if (r->value >= r->low && r->value <= r->high) continue;
      fail("%s:%d: field '%s': %.10g lies outside %.10g to %.10g (%s)", path,
           points->line_number[i], r->field, r->value, r->low, r->high,
           r->what);
      return -1;
    }
  }
  return 0;
}

/* ---- Fits ---- */

struct fit {
  int type;
  double coef_x[10], coef_y[10];
  double resid_x[kMaxPoints], resid_y[kMaxPoints];
  double rms_x, rms_y, rms_total;       /* over the control points */
  double check_x, check_y, check_total; /* over the check points */
};

/* RMS of the residuals of the check points, the same way CalcTransCoeff
 * forms its RMS over the control points. */
static void check_rms(const struct points *points, struct fit *fit) {
  double sx = 0.0, sy = 0.0;
  int i, n = 0;
  for (i = 0; i < points->count; ++i) {
    if (points->use[i]) continue;
    sx += fit->resid_x[i] * fit->resid_x[i];
    sy += fit->resid_y[i] * fit->resid_y[i];
    ++n;
  }
  fit->check_x = n ? sqrt(sx / n) : 0.0;
  fit->check_y = n ? sqrt(sy / n) : 0.0;
  fit->check_total = n ? sqrt((sx + sy) / n) : 0.0;
}

/* The terms of `type` at (u, v), in layout order. */
static void terms(int type, double u, double v, double *out) {
  const double cubic[10] = {u * u * u, v * v * v, u * u * v, u * v * v, u * u,
                            v * v,     u * v,     u,         v,         1.0};
  const double quadratic[6] = {u * u, v * v, u * v, u, v, 1.0};
  const double bilinear[4] = {u, v, u * v, 1.0};
  const double affine[3] = {u, v, 1.0};
  const double *const all[kTypes + 1] = {NULL, affine, bilinear, quadratic,
                                         cubic};
  memcpy(out, all[type], sizeof(double) * kTerms[type]);
}

/* The rank of the design matrix of a `type` fit over the control points:
 * one row per used point, one column per term in layout order. The terms
 * are formed from the source coordinates relative to their mean and
 * divided by their largest deviation, so that every column is of order 1
 * (this changes no rank in exact arithmetic, but keeps x^3 from swamping
 * 1 with map coordinates in the hundreds of kilometres). CalcTransCoeff
 * calls a system singular only at an exactly zero pivot, which rounding
 * seldom leaves: collinear points pass it with rounding-sized pivots. */
static int design_rank(const struct points *points, int type,
                       const double *src_x, const double *src_y,
                       double *tolerance) {
  double design[kMaxPoints * 10], mean_x = 0.0, mean_y = 0.0, scale = 0.0;
  int i, row = 0;
  for (i = 0; i < points->count; ++i) {
    if (!points->use[i]) continue;
    mean_x += src_x[i] / points->used;
    mean_y += src_y[i] / points->used;
  }
  for (i = 0; i < points->count; ++i) {
    if (!points->use[i]) continue;
    scale = fmax(scale, fmax(fabs(src_x[i] - mean_x), fabs(src_y[i] - mean_y)));
  }
  if (scale == 0.0) scale = 1.0;
  for (i = 0; i < points->count; ++i) {
    const double u = (src_x[i] - mean_x) / scale;
    const double v = (src_y[i] - mean_y) / scale;
    if (points->use[i]) terms(type, u, v, &design[row++ * kTerms[type]]);
  }
  return matrix_rank(design, row, kTerms[type], tolerance);
}

/* Fits `type` from (src_x, src_y) to (dst_x, dst_y). Stops unless the
 * control points determine the fit: its design matrix must have full rank
 * (design_rank). */
static int fit_points(const char *path, const struct points *points, int type,
                      const double *src_x, const double *src_y,
                      const double *dst_x, const double *dst_y,
                      struct fit *fit) {
  double tolerance = 0.0;
  int status, rank;
  fit->type = type;
  status =
      CalcTransCoeff(type, points->count, points->use, src_x, src_y, dst_x,
                     dst_y, fit->coef_x, fit->coef_y, fit->resid_x,
                     fit->resid_y, &fit->rms_x, &fit->rms_y, &fit->rms_total);
  if (status == ZOR_MATH_TOO_FEW_POINTS) {
    fail(
        "%s: %d control points in use (use = 1); the %s fit needs at "
        "least %d",
        path, points->used, kTypeName[type], kTerms[type]);
    return -1;
  }
  rank = design_rank(points, type, src_x, src_y, &tolerance);
  if (status != ZOR_MATH_OK || rank < kTerms[type]) {
    fail(
        "%s: the control points do not determine the %s fit (they lie on a "
        "line or curve of too low an order): its design matrix has rank "
        "%d of %d (singular values above %.3g)",
        path, kTypeName[type], rank, kTerms[type], tolerance);
    return -1;
  }
  check_rms(points, fit);
  return 0;
}

static void print_residuals(const struct points *points, const struct fit *fit,
                            double pixel_size) {
  int i;
  say("Type %d, %s: residuals (fitted minus surveyed position)\n", fit->type,
      kTypeName[fit->type]);
  say("  %-5s %-7s %9s %9s %9s %8s\n", "point", "role", "dE (m)", "dN (m)",
      "total (m)", "(px)");
  for (i = 0; i < points->count; ++i) {
    const double total = hypot(fit->resid_x[i], fit->resid_y[i]);
    say("  %-5s %-7s %9.2f %9.2f %9.2f %8.2f\n", points->id[i],
        points->use[i] ? "control" : "check", fit->resid_x[i], fit->resid_y[i],
        total, total / pixel_size);
  }
}

/* The residuals of one fit as arrows from each point's place in the raw
 * image, over its quicklook. */
static int write_residual_picture(const char *name, const char *quicklook,
                                  const struct scene *raw,
                                  const struct points *points,
                                  const struct fit *fit, double pixel_size,
                                  double scale) {
  const int zoom = 2, width = raw->width * zoom, height = raw->height * zoom;
  const char *path = output_path(name);
  FILE *file = fopen(path, "w");
  int i;
  if (file == NULL) {
    fail("%s: cannot write: %s", path, strerror(errno));
    return -1;
  }
  fprintf(file,
          "<svg xmlns=\"http://www.w3.org/2000/svg\" "
          "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"%d\" "
          "height=\"%d\" viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" "
          "font-size=\"13\">\n"
          "<defs><marker id=\"head\" markerWidth=\"8\" markerHeight=\"8\" "
          "refX=\"6\" refY=\"3\" orient=\"auto\"><path d=\"M0,0 L6,3 L0,6 "
          "z\" fill=\"#ff0\"/></marker></defs>\n"
          "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
          "<image width=\"%d\" height=\"%d\" "
          "style=\"image-rendering:pixelated\" "
          "xlink:href=\"data:image/png;base64,",
          width, height + 30, width, height + 30, width, height);
  if (embed_staged_file(file, quicklook) != 0) {
    fclose(file);
    return -1;
  }
  fprintf(file, "\"/>\n");
  for (i = 0; i < points->count; ++i) {
    /* East is +x in the picture, north is -y. */
    const double x = points->pixel[i] * zoom, y = points->line[i] * zoom;
    const double dx = fit->resid_x[i] / pixel_size * zoom * scale;
    const double dy = -fit->resid_y[i] / pixel_size * zoom * scale;
    const char *colour = points->use[i] ? "#ff0" : "#0ff";
    fprintf(file,
            "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"none\" "
            "stroke=\"%s\"/>\n"
            "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" "
            "stroke=\"%s\" stroke-width=\"2\" marker-end=\"url(#head)\"/>\n"
            "<text x=\"%.1f\" y=\"%.1f\" fill=\"%s\">%s</text>\n",
            x, y, colour, x, y, x + dx, y + dy, colour, x + 5, y - 5, colour,
            points->id[i]);
  }
  fprintf(file,
          "<text x=\"4\" y=\"%d\" fill=\"black\">type %d (%s): residuals drawn "
          "%g times "
          "their length; yellow control points, cyan check points</text>\n"
          "</svg>\n",
          height + 20, fit->type, kTypeName[fit->type], scale);
  if (fclose(file) != 0) {
    fail("%s: cannot write", path);
    return -1;
  }
  return 0;
}

/* The lowest type whose check-point RMS comes within 10 % of the best:
 * more terms than that fit the control points' errors, not the image. */
static int choose_type(const struct fit fits[kTypes + 1]) {
  double best = fits[1].check_total;
  int t;
  for (t = 2; t <= kTypes; ++t)
    if (fits[t].check_total < best) best = fits[t].check_total;
  for (t = 1; t < kTypes; ++t)
    if (fits[t].check_total <= 1.1 * best) break;
  return t;
}

/* ---- Resampling onto the map grid ---- */

/* The map-to-raw fit on map coordinates relative to the control points'
 * centre. Normal equations on raw UTM coordinates (hundreds of kilometres)
 * square terms of 1e13 against terms of 1 and lose most of the fit's
 * digits; relative to the centre the terms stay within the scene's few
 * kilometres. */
struct inverse_fit {
  struct fit fit;
  double centre_e, centre_n;
};

static int fit_inverse(const char *path, const struct points *points, int type,
                       struct inverse_fit *inverse) {
  double e[kMaxPoints], n[kMaxPoints];
  int i;
  inverse->centre_e = inverse->centre_n = 0.0;
  for (i = 0; i < points->count; ++i) {
    if (!points->use[i]) continue;
    inverse->centre_e += points->easting[i] / points->used;
    inverse->centre_n += points->northing[i] / points->used;
  }
  for (i = 0; i < points->count; ++i) {
    e[i] = points->easting[i] - inverse->centre_e;
    n[i] = points->northing[i] - inverse->centre_n;
  }
  return fit_points(path, points, type, e, n, points->pixel, points->line,
                    &inverse->fit);
}

/* Every pixel of the map grid (the scene's own) from the raw image: the
 * pixel centres of one row go through DoXYTransform at once. */
static int rectify(const struct scene *scene, const struct scene *raw,
                   const struct inverse_fit *inverse, struct scene *rectified) {
  const double *gt = scene->geotransform;
  const int width = scene->width;
  double *e = malloc(4 * (size_t)width * sizeof *e);
  double *n = e + width, *pixel = e + 2 * width, *line = e + 3 * width;
  int b, c, r;
  if (e == NULL ||
      new_scene(rectified, width, scene->height, raw->band_count) != 0) {
    free(e);
    if (e == NULL) fail("out of memory");
    return -1;
  }
  memcpy(rectified->geotransform, scene->geotransform,
         sizeof scene->geotransform);
  strcpy(rectified->projection, scene->projection);
  for (r = 0; r < scene->height; ++r) {
    for (c = 0; c < width; ++c) {
      e[c] = gt[0] + (c + 0.5) * gt[1] - inverse->centre_e;
      n[c] = gt[3] + (r + 0.5) * gt[5] - inverse->centre_n;
    }
    /* The outputs must not share storage with the inputs. */
    DoXYTransform(inverse->fit.type, inverse->fit.coef_x, inverse->fit.coef_y,
                  width, e, n, pixel, line);
    for (c = 0; c < width; ++c) {
      /* The fit gives corner coordinates; the sampler takes centre ones. */
      for (b = 0; b < raw->band_count; ++b)
        rectified->band[b][r * width + c] =
            sample_cubic(raw->band[b], raw->width, raw->height, pixel[c] - 0.5,
                         line[c] - 0.5);
    }
  }
  free(e);
  return 0;
}

int stage_geocorrect(const char *data_folder, const struct scene *scene) {
  const double pixel_size = scene->geotransform[1];
  struct stretch stretches[3];
  struct scene raw = {0}, rectified = {0};
  struct points points;
  struct fit fits[kTypes + 1];
  struct inverse_fit inverse;
  struct fit uncentred;
  char path[4096], caption[512];
  double difference = 0.0;
  long compared = 0;
  int t, chosen, i, status = -1;

  report_heading("1. Geometric correction");
  snprintf(path, sizeof path, "%s/gcps.csv", data_folder);
  if (read_points(path, &points) != 0 ||
      check_positions(path, &points, scene) != 0)
    return -1;
  say("%d points from %s: %d control points (use = 1), %d check points.\n",
      points.count, path, points.used, points.count - points.used);
  say("Source: pixel and line in the raw image; target: easting and "
      "northing (m).\n\n");
  for (t = 1; t <= kTypes; ++t) {
    if (fit_points(path, &points, t, points.pixel, points.line, points.easting,
                   points.northing, &fits[t]) != 0)
      return -1;
  }
  say("RMS of the residuals, metres (pixels of %.1f m):\n", pixel_size);
  say("  %-16s %26s   %26s\n", "type", "control points: E, N, total",
      "check points: E, N, total");
  for (t = 1; t <= kTypes; ++t) {
    say("  %d %-14s %7.2f %7.2f %7.2f (%5.2f px)   %7.2f %7.2f %7.2f "
        "(%5.2f px)\n",
        t, kTypeName[t], fits[t].rms_x, fits[t].rms_y, fits[t].rms_total,
        fits[t].rms_total / pixel_size, fits[t].check_x, fits[t].check_y,
        fits[t].check_total, fits[t].check_total / pixel_size);
  }
  chosen = choose_type(fits);
  say("\nThe residuals call for type %d (%s): the lowest order whose "
      "check-point RMS\n(%.2f m) comes within 10 %% of the best; lower "
      "orders leave the image's bending\nin the residuals, higher ones "
      "follow the control points' picking errors.\n",
      chosen, kTypeName[chosen], fits[chosen].check_total);
  report_details_begin("The residual of every point, for each type");
  for (t = 1; t <= kTypes; ++t) {
    say("\n");
    print_residuals(&points, &fits[t], pixel_size);
  }
  report_details_end();

  if (fit_inverse(path, &points, chosen, &inverse) != 0) return -1;
  say("\nResampling fit, map to raw image (type %d), on map coordinates "
      "relative to\nE %.1f, N %.1f (the control points' centre):\n",
      chosen, inverse.centre_e, inverse.centre_n);
  say("  %-6s %16s %16s\n", "term", "pixel", "line");
  for (i = 0; i < kTerms[chosen]; ++i)
    say("  %-6s %16.9g %16.9g\n", kTermName[chosen][i], inverse.fit.coef_x[i],
        inverse.fit.coef_y[i]);
  say("  RMS over control points %.3f px, over check points %.3f px\n",
      inverse.fit.rms_total, inverse.fit.check_total);
  if (fit_points(path, &points, chosen, points.easting, points.northing,
                 points.pixel, points.line, &uncentred) != 0)
    return -1;
  say("  (the same fit on uncentred coordinates: %.3f px and %.3f px)\n",
      uncentred.rms_total, uncentred.check_total);

  for (i = 0; i < 3; ++i) stretches[i] = percentile_stretch(scene, 2 - i);
  if (make_raw_image(scene, &raw) != 0 ||
      rectify(scene, &raw, &inverse, &rectified) != 0)
    goto done;
  for (i = 0; i < scene->width * scene->height; ++i) {
    if (rectified.band[3][i] == 0) continue;
    difference += abs(rectified.band[3][i] - scene->band[3][i]);
    ++compared;
  }
  say("\nRectified band 4 against the original scene: mean |difference| "
      "%.2f DN over %ld pixels\n",
      difference / compared, compared);

  if (write_quicklook("raw.png", &raw, stretches) != 0 ||
      write_quicklook("rectified.png", &rectified, stretches) != 0 ||
      write_geotiff("rectified.tif", &rectified, NULL, 0) != 0 ||
      write_residual_picture("residuals_affine.svg", "raw.png", &raw, &points,
                             &fits[1], pixel_size, 10.0) != 0 ||
      write_residual_picture("residuals_chosen.svg", "raw.png", &raw, &points,
                             &fits[chosen], pixel_size, 100.0) != 0)
    goto done;
  report_figure("raw.png",
                "The raw image: the scene turned by 3&deg; and bent by "
                "second-order terms (bands 3, 2, 1).");
  report_figure("rectified.png",
                "Rectified onto the map grid through the chosen fit and "
                "cubic convolution; all six bands are in "
                "<a href=\"rectified.tif\">rectified.tif</a> with their "
                "georeferencing (0 marks no data).");
  report_figure("residuals_affine.svg",
                "Affine residuals (10&times;): the systematic pattern of a "
                "bending that a first-order fit cannot follow.");
  snprintf(caption, sizeof caption,
           "Residuals of the chosen type %d (100&times;): picking errors "
           "without a pattern.",
           chosen);
  report_figure("residuals_chosen.svg", caption);
  status = 0;
done:
  free_scene(&raw);
  free_scene(&rectified);
  return status;
}
