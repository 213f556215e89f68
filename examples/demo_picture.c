/* Pictures shared by the stages: contrast stretch, true-colour quicklook,
 * class maps. */
#include <stdio.h>
#include <stdlib.h>

#include "demo.h"

struct stretch percentile_stretch(const struct scene *scene, int band) {
  const size_t count = (size_t)scene->width * (size_t)scene->height;
  size_t histogram[256] = {0}, seen = 0, i;
  struct stretch stretch = {0.0, 255.0};
  int value, have_low = 0;
  for (i = 0; i < count; ++i) ++histogram[scene->band[band][i]];
  for (value = 0; value < 256; ++value) {
    seen += histogram[value];
    if (!have_low && seen * 50 >= count) {
      stretch.low = value;
      have_low = 1;
    }
    if (seen * 50 >= count * 49) {
      stretch.high = value;
      break;
    }
  }
  if (stretch.high <= stretch.low) stretch.high = stretch.low + 1.0;
  return stretch;
}

unsigned char apply_stretch(struct stretch stretch, unsigned char value) {
  double v = (value - stretch.low) * 255.0 / (stretch.high - stretch.low);
  return (unsigned char)(v < 0.0 ? 0.0 : v > 255.0 ? 255.0 : v + 0.5);
}

int write_quicklook(const char *name, const struct scene *scene,
                    const struct stretch stretches[3]) {
  /* ETM+ bands 3, 2, 1 (red, green, blue) are the file's bands 2, 1, 0. */
  static const int kBand[3] = {2, 1, 0};
  const size_t count = (size_t)scene->width * (size_t)scene->height;
  unsigned char *rgb[3];
  int c, status = -1;
  size_t i;
  for (c = 0; c < 3; ++c) rgb[c] = malloc(count);
  if (rgb[0] != NULL && rgb[1] != NULL && rgb[2] != NULL) {
    for (c = 0; c < 3; ++c) {
      for (i = 0; i < count; ++i) {
        /* 0 marks pixels outside the image (rectified output). */
        const unsigned char v = scene->band[kBand[c]][i];
        rgb[c][i] = v == 0 ? 0 : apply_stretch(stretches[c], v);
      }
    }
    status = write_png(name, scene->width, scene->height, 3, rgb);
  } else {
    fail("out of memory");
  }
  for (c = 0; c < 3; ++c) free(rgb[c]);
  return status;
}

int write_class_map(const char *name, const struct scene *scene,
                    const struct classes *classes, const signed char *map) {
  const size_t count = (size_t)scene->width * (size_t)scene->height;
  char file[256];
  struct scene classified;
  unsigned char *rgb[3];
  int c, status = -1;
  size_t i;
  if (new_scene(&classified, scene->width, scene->height, 1) != 0) return -1;
  for (c = 0; c < 6; ++c) classified.geotransform[c] = scene->geotransform[c];
  snprintf(classified.projection, sizeof classified.projection, "%s",
           scene->projection);
  for (c = 0; c < 3; ++c) rgb[c] = malloc(count);
  if (rgb[0] == NULL || rgb[1] == NULL || rgb[2] == NULL) {
    fail("out of memory");
    goto done;
  }
  for (i = 0; i < count; ++i) {
    const int k = map[i];
    classified.band[0][i] = k < 0 ? 255 : (unsigned char)k;
    for (c = 0; c < 3; ++c) rgb[c][i] = k < 0 ? 0 : classes->colour[k][c];
  }
  snprintf(file, sizeof file, "%s.tif", name);
  if (write_geotiff(file, &classified, classes, 255) != 0 ||
      write_qgis_style(name, classes) != 0)
    goto done;
  snprintf(file, sizeof file, "%s.png", name);
  status = write_png(file, scene->width, scene->height, 3, rgb);
done:
  for (c = 0; c < 3; ++c) free(rgb[c]);
  free_scene(&classified);
  return status;
}
