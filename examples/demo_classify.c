/* Stage 2b: the whole scene by each of the five decision rules, scored on
 * the test regions. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "demo.h"
#include "zor_math.h"

enum { kRules = 5 };

/* Rejection limits, in the unit of each rule's value. */
static const double kMinDisLimit = 40.0 * 40.0; /* squared DN distance */
static const double kMahalaLimit = 22.46; /* chi-square, 6 bands, 99.9 % */
static const double kAngleLimit = 0.15;   /* radians */
static const double kBoxSigmas = 3.0;     /* parallelepiped half width */

int report_class_map(const struct scene *scene, const struct classes *classes,
                     const char *key, const char *title, const signed char *map,
                     const char *caption) {
  const size_t pixels = (size_t)scene->width * (size_t)scene->height;
  const int n = classes->count;
  long confusion[DEMO_MAX_CLASSES][DEMO_MAX_CLASSES + 1];
  long unclassified = 0, correct = 0, tested = 0;
  char figure[256], text[1024];
  size_t i;
  int t, a;
  memset(confusion, 0, sizeof confusion);
  for (i = 0; i < pixels; ++i) {
    const int truth = classes->test[i], got = map[i];
    if (got < 0) ++unclassified;
    if (truth < 0) continue;
    ++confusion[truth][got < 0 ? n : got];
    ++tested;
    if (got == truth) ++correct;
  }
  say("%s: accuracy on the %ld test pixels %.1f %%", title, tested,
      100.0 * correct / tested);
  say(", unclassified %.1f %% of the scene\n",
      100.0 * unclassified / (double)pixels);
  say("  %-12s", "test \\ map");
  for (a = 0; a < n; ++a) say(" %9.9s", classes->name[a]);
  say(" %9s\n", "none");
  for (t = 0; t < n; ++t) {
    say("  %-12s", classes->name[t]);
    for (a = 0; a <= n; ++a) say(" %9ld", confusion[t][a]);
    say("\n");
  }
  say("\n");
  accuracy_record(title, (const long(*)[DEMO_MAX_CLASSES + 1]) confusion,
                  (double)unclassified / (double)pixels);
  if (write_class_map(key, scene, classes, map) != 0) return -1;
  snprintf(figure, sizeof figure, "%s.png", key);
  snprintf(text, sizeof text,
           "<b>%s</b>: %.1f %% of the test pixels right. %s "
           "(<a href=\"%s.tif\">GeoTIFF</a>)",
           title, 100.0 * correct / tested, caption, key);
  report_map_later(figure, text);
  return 0;
}

/* What the host prepares once per class for the rules. */
struct rule_tables {
  double means[DEMO_MAX_CLASSES * DEMO_BANDS];
  double half_widths[DEMO_MAX_CLASSES * DEMO_BANDS];
  double inverses[DEMO_MAX_CLASSES * DEMO_BANDS * DEMO_BANDS];
  double determinants[DEMO_MAX_CLASSES], priors[DEMO_MAX_CLASSES];
  double square_norms[DEMO_MAX_CLASSES];
};

static int prepare(const struct classes *classes, int bands,
                   struct rule_tables *tables) {
  int c, j;
  for (c = 0; c < classes->count; ++c) {
    double *inverse = &tables->inverses[c * bands * bands];
    double tolerance;
    int rank, status;
    tables->square_norms[c] = 0.0;
    for (j = 0; j < bands; ++j) {
      const double m = classes->mean[c][j];
      tables->means[c * bands + j] = m;
      tables->half_widths[c * bands + j] =
          kBoxSigmas * sqrt(classes->covariance[c][j * bands + j]);
      tables->square_norms[c] += m * m;
    }
    /* minver stops only at a pivot not above its absolute threshold, and
     * rounding leaves the pivots of a singular covariance just above it:
     * the rank comes first, by singular values (matrix_rank). */
    rank = matrix_rank(classes->covariance[c], bands, bands, &tolerance);
    /* minver inverts in place: hand it a copy. The threshold is an
     * absolute bound on the pivots, which are variances of DN here. */
    memcpy(inverse, classes->covariance[c], sizeof(double) * bands * bands);
    status = rank < bands ? ZOR_MATH_PIVOT_NOT_ABOVE_THRESHOLD
                          : minver(inverse, bands, bands, 1e-9,
                                   &tables->determinants[c]);
    if (status != ZOR_MATH_OK) {
      fail(
          "%s: class \"%s\": the covariance matrix of its training pixels "
          "has rank %d of %d (singular values above %.3g) and cannot be "
          "inverted: the pixels do not vary independently in every band",
          classes->source, classes->name[c], rank, bands, tolerance);
      return -1;
    }
    tables->priors[c] = 1.0 / classes->count;
  }
  return 0;
}

int stage_classify(const struct scene *scene, const struct classes *classes) {
  static const char *const kKey[kRules] = {"class_mindist", "class_parallel",
                                           "class_mahalanobis", "class_maxlike",
                                           "class_angle"};
  static const char *const kTitle[kRules] = {
      "Minimum distance", "Parallelepiped", "Mahalanobis", "Maximum likelihood",
      "Spectral angle"};
  static const char *const kValue[kRules] = {
      "squared Euclidean distance to the class mean (DN^2)",
      "Euclidean distance to the nearest class mean (DN)",
      "quadratic form (x-m)' S^-1 (x-m), a squared distance in standard "
      "deviations",
      "log-likelihood score ln p - ln|S|/2 - (x-m)' S^-1 (x-m)/2 (larger "
      "is likelier)",
      "angle between the pixel and the class spectrum (radians)"};
  static const char *const kCaption[kRules] = {
      "The nearest class mean; black: farther than 40 DN from every mean.",
      "Accepted when any class box (&plusmn;3 standard deviations) holds "
      "the pixel; then the nearest mean wins, whether or not its own box "
      "holds it. Black: in no box.",
      "The smallest quadratic form; black: outside the 99.9 % ellipsoid of "
      "every class.",
      "The largest score (equal priors); every pixel is assigned.",
      "The smallest angle; black: more than 0.15 rad from every class "
      "spectrum."};
  const int bands = scene->band_count, n = classes->count;
  const size_t pixels = (size_t)scene->width * (size_t)scene->height;
  struct rule_tables tables;
  signed char *maps[kRules] = {0};
  double value_sum[kRules] = {0};
  size_t i;
  int r, c, j, status = -1;

  if (prepare(classes, bands, &tables) != 0) return -1;
  for (r = 0; r < kRules; ++r) {
    if ((maps[r] = malloc(pixels)) == NULL) {
      fail("out of memory");
      goto done;
    }
  }
  say("\nEqual priors; covariance determinants from minver:");
  for (c = 0; c < n; ++c)
    say(" %s %.3g", classes->name[c], tables.determinants[c]);
  say("\nRejection: minimum distance beyond %.0f DN^2 (40 DN), Mahalanobis "
      "beyond %.2f\n(chi-square, 6 bands, 99.9 %%), spectral angle beyond "
      "%.2f rad, parallelepiped outside\nevery box of +-%.0f standard "
      "deviations; maximum likelihood rejects nothing.\n\n",
      kMinDisLimit, kMahalaLimit, kAngleLimit, kBoxSigmas);
  say("Confusion matrices: one row per class of the test polygons, one "
      "column per class\nassigned, \"none\" for pixels left unclassified; "
      "the diagonal is right.\n\n");

  for (i = 0; i < pixels; ++i) {
    double pixel[DEMO_BANDS], deviations[DEMO_MAX_CLASSES * DEMO_BANDS];
    double values[kRules], work_row[DEMO_BANDS], work_scalar;
    for (j = 0; j < bands; ++j) pixel[j] = scene->band[j][i];
    /* The covariance rules take each class's deviation from its mean,
     * formed by the host. */
    for (c = 0; c < n; ++c)
      for (j = 0; j < bands; ++j)
        deviations[c * bands + j] = pixel[j] - tables.means[c * bands + j];
    maps[0][i] = (signed char)MinDis_Classify(bands, n, pixel, tables.means, 1,
                                              kMinDisLimit, &values[0]);
    maps[1][i] = (signed char)Parallel_Classify(
        bands, n, pixel, tables.means, tables.half_widths, 0, &values[1]);
    maps[2][i] = (signed char)Mahala_Classify(
        bands, n, deviations, tables.inverses, 1, kMahalaLimit, &values[2],
        work_row, &work_scalar);
    maps[3][i] = (signed char)MaxLike_Classify(
        bands, n, deviations, tables.inverses, tables.priors,
        tables.determinants, &values[3], work_row, &work_scalar);
    maps[4][i] = (signed char)SpectralAngle_Classify(
        bands, n, pixel, tables.means, tables.square_norms, 1, kAngleLimit,
        &values[4]);
    for (r = 0; r < kRules; ++r) value_sum[r] += values[r];
  }

  for (r = 0; r < kRules; ++r) {
    say("%s: winning value per pixel is the %s;\nmean over the scene "
        "%.4g.\n",
        kTitle[r], kValue[r], value_sum[r] / (double)pixels);
    if (report_class_map(scene, classes, kKey[r], kTitle[r], maps[r],
                         kCaption[r]) != 0)
      goto done;
  }
  status = 0;
done:
  for (r = 0; r < kRules; ++r) free(maps[r]);
  return status;
}
