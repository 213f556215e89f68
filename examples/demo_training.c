/* Stage 2a: training and test regions from a GeoJSON file, rasterised with
 * IsInsidePolygon, and the class statistics of the training pixels. */
#include <cpl_error.h>
#include <errno.h>
#include <gdal.h>
#include <math.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "demo.h"
#include "zor_math.h"

enum { kMaxVertices = 1024 };
/* IsInsidePolygon holds vertices as floats: beyond 2^24 pixels they lose
 * exactness, and far beyond they no longer fit an int. */
static const double kMaxVertexPixels = 16777216.0;

void free_classes(struct classes *classes) {
  free(classes->training);
  free(classes->test);
  classes->training = classes->test = NULL;
}

static int class_index(struct classes *classes, const char *name,
                       const char *colour) {
  unsigned red, green, blue;
  int c;
  for (c = 0; c < classes->count; ++c)
    if (strcmp(classes->name[c], name) == 0) return c;
  if (classes->count == DEMO_MAX_CLASSES || strlen(name) >= 32 ||
      sscanf(colour, "#%2x%2x%2x", &red, &green, &blue) != 3)
    return -1;
  c = classes->count++;
  strcpy(classes->name[c], name);
  classes->colour[c][0] = (unsigned char)red;
  classes->colour[c][1] = (unsigned char)green;
  classes->colour[c][2] = (unsigned char)blue;
  return c;
}

/* Whether the vertices span an area: not all on one line (nor all at one
 * point). Coordinates within 2^24 keep the products within 2^50. */
static int spans_area(const int *xs, const int *ys, int count) {
  int i, k = 1;
  while (k < count && xs[k] == xs[0] && ys[k] == ys[0]) ++k;
  for (i = k + 1; i < count; ++i) {
    if ((long long)(xs[k] - xs[0]) * (ys[i] - ys[0]) !=
        (long long)(ys[k] - ys[0]) * (xs[i] - xs[0]))
      return 1;
  }
  return 0;
}

/* Marks every pixel whose centre lies in the polygon with class c. The
 * vertices go to the pixel grid the way the pixels are tested: pixel
 * (col, row) is the integer point (col, row), so a vertex at map position
 * (E, N) becomes the nearest point of (E - E0) / dx - 0.5 and
 * (N - N0) / dy - 0.5. Returns the number of pixels marked, -1 when a
 * pixel already belongs to another polygon, -2 for too many vertices, -3
 * for a polygon without area on the pixel grid (fewer than 3 vertices, or
 * all on one line), -4 for a vertex farther than kMaxVertexPixels from the
 * scene's corner (its number in *vertex). */
static int rasterise(const struct scene *scene, OGRGeometryH ring, int c,
                     signed char *labels, int *vertex) {
  static int xs[kMaxVertices], ys[kMaxVertices];
  const double *gt = scene->geotransform;
  int count = OGR_G_GetPointCount(ring), i, col, row, marked = 0;
  int left = scene->width, right = -1, top = scene->height, bottom = -1;
  /* A closed ring repeats its first vertex; the test closes the outline
   * itself. */
  if (count > 1 && OGR_G_GetX(ring, 0) == OGR_G_GetX(ring, count - 1) &&
      OGR_G_GetY(ring, 0) == OGR_G_GetY(ring, count - 1))
    --count;
  if (count > kMaxVertices) return -2;
  for (i = 0; i < count; ++i) {
    const double x = Round((OGR_G_GetX(ring, i) - gt[0]) / gt[1] - 0.5);
    const double y = Round((OGR_G_GetY(ring, i) - gt[3]) / gt[5] - 0.5);
    if (!(fabs(x) <= kMaxVertexPixels && fabs(y) <= kMaxVertexPixels)) {
      *vertex = i + 1;
      return -4;
    }
    xs[i] = (int)x;
    ys[i] = (int)y;
    if (xs[i] < left) left = xs[i];
    if (xs[i] > right) right = xs[i];
    if (ys[i] < top) top = ys[i];
    if (ys[i] > bottom) bottom = ys[i];
  }
  if (count < 3 || !spans_area(xs, ys, count)) return -3;
  if (left < 0) left = 0;
  if (top < 0) top = 0;
  if (right >= scene->width) right = scene->width - 1;
  if (bottom >= scene->height) bottom = scene->height - 1;
  for (row = top; row <= bottom; ++row) {
    for (col = left; col <= right; ++col) {
      signed char *label = &labels[row * scene->width + col];
      if (!IsInsidePolygon(col, row, count, xs, ys)) continue;
      if (*label >= 0 && *label != c) return -1;
      *label = (signed char)c;
      ++marked;
    }
  }
  return marked;
}

/* Reads every feature: a Polygon with the properties "class" (the class
 * name), "role" ("training" or "test") and "colour" ("#rrggbb", the class's
 * colour in the maps; taken from its first feature). */
static int read_regions(const char *path, const struct scene *scene,
                        struct classes *classes) {
  const size_t pixels = (size_t)scene->width * (size_t)scene->height;
  GDALDatasetH dataset = GDALOpenEx(path, GDAL_OF_VECTOR, NULL, NULL, NULL);
  OGRLayerH layer;
  OGRFeatureH feature;
  OGRSpatialReferenceH layer_srs, scene_srs;
  int number = 0, status = 0;
  if (dataset == NULL) {
    /* GDAL says nothing when no driver recognises the file; say whether
     * it could be read at all. */
    FILE *file = fopen(path, "rb");
    const char *reason = CPLGetLastErrorMsg();
    if (file == NULL) {
      fail("%s: cannot open: %s", path, strerror(errno));
    } else if (fgetc(file) == EOF) {
      if (ferror(file))
        fail("%s: cannot read: %s", path, strerror(errno));
      else
        fail("%s: empty file", path);
    } else if (reason[0] != '\0') {
      fail("%s: cannot open as a vector file: %s", path, reason);
    } else {
      fail(
          "%s: cannot open as a vector file: not GeoJSON or any other "
          "vector format that GDAL recognises",
          path);
    }
    if (file != NULL) fclose(file);
    return -1;
  }
  layer = GDALDatasetGetLayer(dataset, 0);
  if (layer == NULL) {
    fail("%s: no layer", path);
    GDALClose(dataset);
    return -1;
  }
  layer_srs = OGR_L_GetSpatialRef(layer);
  scene_srs = OSRNewSpatialReference(scene->projection);
  if (layer_srs == NULL || scene_srs == NULL ||
      !OSRIsSame(layer_srs, scene_srs)) {
    fail(
        "%s: the coordinates must be in the scene's reference system "
        "(EPSG:31985, a \"crs\" member naming it)",
        path);
    OSRDestroySpatialReference(scene_srs);
    GDALClose(dataset);
    return -1;
  }
  OSRDestroySpatialReference(scene_srs);
  classes->training = malloc(pixels);
  classes->test = malloc(pixels);
  if (classes->training == NULL || classes->test == NULL) {
    fail("out of memory");
    GDALClose(dataset);
    return -1;
  }
  memset(classes->training, -1, pixels);
  memset(classes->test, -1, pixels);

  OGR_L_ResetReading(layer);
  while (status == 0 && (feature = OGR_L_GetNextFeature(layer)) != NULL) {
    const int name_field = OGR_F_GetFieldIndex(feature, "class");
    const int role_field = OGR_F_GetFieldIndex(feature, "role");
    const int colour_field = OGR_F_GetFieldIndex(feature, "colour");
    OGRGeometryH geometry = OGR_F_GetGeometryRef(feature);
    const char *name, *role, *colour;
    int c, marked, test;
    ++number;
    if (name_field < 0 || role_field < 0 || colour_field < 0) {
      fail(
          "%s: feature %d: needs the properties 'class', 'role' and "
          "'colour'",
          path, number);
      status = -1;
    } else {
      name = OGR_F_GetFieldAsString(feature, name_field);
      role = OGR_F_GetFieldAsString(feature, role_field);
      colour = OGR_F_GetFieldAsString(feature, colour_field);
      test = strcmp(role, "test") == 0;
      c = class_index(classes, name, colour);
      if (!test && strcmp(role, "training") != 0) {
        fail(
            "%s: feature %d (class \"%s\"): property 'role': \"%s\", "
            "expected \"training\" or \"test\"",
            path, number, name, role);
        status = -1;
      } else if (c < 0) {
        fail(
            "%s: feature %d: property 'class' or 'colour': \"%s\", \"%s\" "
            "(at most %d classes, names under 32 characters, colours "
            "#rrggbb)",
            path, number, name, colour, DEMO_MAX_CLASSES);
        status = -1;
      } else if (geometry == NULL ||
                 wkbFlatten(OGR_G_GetGeometryType(geometry)) != wkbPolygon ||
                 OGR_G_GetGeometryCount(geometry) != 1) {
        fail(
            "%s: feature %d (class \"%s\"): geometry: expected a Polygon "
            "without holes",
            path, number, name);
        status = -1;
      } else {
        int vertex = 0;
        marked = rasterise(scene, OGR_G_GetGeometryRef(geometry, 0), c,
                           test ? classes->test : classes->training, &vertex);
        if (marked == -4) {
          fail(
              "%s: feature %d (class \"%s\"): geometry: vertex %d lies "
              "more than %.0f pixels from the scene",
              path, number, name, vertex, kMaxVertexPixels);
          status = -1;
        } else if (marked == -3) {
          fail(
              "%s: feature %d (class \"%s\"): geometry: the polygon has "
              "no area on the pixel grid (fewer than 3 vertices, or all on "
              "one line)",
              path, number, name);
          status = -1;
        } else if (marked == -2) {
          fail(
              "%s: feature %d (class \"%s\"): geometry: more than %d "
              "vertices",
              path, number, name, kMaxVertices);
          status = -1;
        } else if (marked < 0) {
          fail(
              "%s: feature %d (class \"%s\"): geometry: overlaps a %s "
              "polygon of another class",
              path, number, name, role);
          status = -1;
        } else if (marked == 0) {
          fail(
              "%s: feature %d (class \"%s\"): geometry: the polygon holds "
              "no pixel centre of the scene",
              path, number, name);
          status = -1;
        } else if (test) {
          classes->test_pixels[c] += marked;
        } else {
          classes->training_pixels[c] += marked;
        }
      }
    }
    OGR_F_Destroy(feature);
  }
  GDALClose(dataset);
  if (status == 0 && classes->count == 0) {
    fail(
        "%s: no features: needs a training and a test polygon of each "
        "class",
        path);
    status = -1;
  }
  return status;
}

/* Mean and covariance (divisor n - 1) of each class's training pixels. */
static int class_statistics(const struct scene *scene, struct classes *classes,
                            const char *path) {
  const size_t pixels = (size_t)scene->width * (size_t)scene->height;
  const int bands = scene->band_count;
  size_t i;
  int c, j, k;
  for (c = 0; c < classes->count; ++c) {
    if (classes->training_pixels[c] <= bands || classes->test_pixels[c] == 0) {
      fail(
          "%s: class \"%s\": %d training and %d test pixels; needs more "
          "than %d training pixels and some test pixels",
          path, classes->name[c], classes->training_pixels[c],
          classes->test_pixels[c], bands);
      return -1;
    }
  }
  for (i = 0; i < pixels; ++i) {
    if ((c = classes->training[i]) < 0) continue;
    for (j = 0; j < bands; ++j) classes->mean[c][j] += scene->band[j][i];
  }
  for (c = 0; c < classes->count; ++c)
    for (j = 0; j < bands; ++j)
      classes->mean[c][j] /= classes->training_pixels[c];
  for (i = 0; i < pixels; ++i) {
    if ((c = classes->training[i]) < 0) continue;
    for (j = 0; j < bands; ++j)
      for (k = 0; k < bands; ++k)
        classes->covariance[c][j * bands + k] +=
            (scene->band[j][i] - classes->mean[c][j]) *
            (scene->band[k][i] - classes->mean[c][k]);
  }
  for (c = 0; c < classes->count; ++c)
    for (j = 0; j < bands * bands; ++j)
      classes->covariance[c][j] /= classes->training_pixels[c] - 1;
  return 0;
}

/* The true-colour quicklook with the outline of every region: training
 * regions in their class colour, test regions in white. */
static int write_region_picture(const struct scene *scene,
                                const struct classes *classes) {
  static const int kBand[3] = {2, 1, 0};
  const int w = scene->width, h = scene->height;
  unsigned char *rgb[3];
  int c, x, y, status = -1;
  for (c = 0; c < 3; ++c) rgb[c] = malloc((size_t)w * h);
  if (rgb[0] == NULL || rgb[1] == NULL || rgb[2] == NULL) {
    fail("out of memory");
    goto done;
  }
  for (c = 0; c < 3; ++c) {
    const struct stretch stretch = percentile_stretch(scene, kBand[c]);
    for (x = 0; x < w * h; ++x)
      rgb[c][x] = apply_stretch(stretch, scene->band[kBand[c]][x]);
  }
  for (y = 0; y < h; ++y) {
    for (x = 0; x < w; ++x) {
      const signed char *labels[2] = {classes->training, classes->test};
      int set;
      for (set = 0; set < 2; ++set) {
        const int k = labels[set][y * w + x];
        int edge;
        if (k < 0) continue;
        edge = x == 0 || y == 0 || x == w - 1 || y == h - 1 ||
               labels[set][y * w + x - 1] != k ||
               labels[set][y * w + x + 1] != k ||
               labels[set][(y - 1) * w + x] != k ||
               labels[set][(y + 1) * w + x] != k;
        if (!edge) continue;
        for (c = 0; c < 3; ++c)
          rgb[c][y * w + x] = set == 0 ? classes->colour[k][c] : 255;
      }
    }
  }
  status = write_png("regions.png", w, h, 3, rgb);
done:
  for (c = 0; c < 3; ++c) free(rgb[c]);
  return status;
}

int stage_training(const char *data_folder, const struct scene *scene,
                   struct classes *classes) {
  char path[4096];
  int c, j;
  report_heading("2. Classification");
  snprintf(path, sizeof path, "%s/regions.geojson", data_folder);
  snprintf(classes->source, sizeof classes->source, "%s", path);
  if (read_regions(path, scene, classes) != 0 ||
      class_statistics(scene, classes, path) != 0)
    return -1;
  say("%d classes from %s (pixel centres inside each polygon, by "
      "IsInsidePolygon):\n",
      classes->count, path);
  say("  %-12s %9s %6s   mean of the training pixels, ETM+ bands "
      "1 2 3 4 5 7 (DN)\n",
      "class", "training", "test");
  for (c = 0; c < classes->count; ++c) {
    say("  %-12s %9d %6d  ", classes->name[c], classes->training_pixels[c],
        classes->test_pixels[c]);
    for (j = 0; j < scene->band_count; ++j) say(" %6.1f", classes->mean[c][j]);
    say("\n");
  }
  if (write_region_picture(scene, classes) != 0) return -1;
  report_figure("regions.png",
                "Training regions outlined in their class colour, test "
                "regions in white.");
  return 0;
}
