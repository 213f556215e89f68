/* Raster input and output through GDAL. */
#include <cpl_conv.h>
#include <cpl_error.h>
#include <errno.h>
#include <gdal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "demo.h"

int new_scene(struct scene *scene, int width, int height, int band_count) {
  int b;
  memset(scene, 0, sizeof *scene);
  scene->width = width;
  scene->height = height;
  scene->band_count = band_count;
  scene->geotransform[1] = 1.0;
  scene->geotransform[5] = 1.0;
  for (b = 0; b < band_count; ++b) {
    scene->band[b] = calloc((size_t)width * (size_t)height, 1);
    if (scene->band[b] == NULL) {
      free_scene(scene);
      fail("out of memory");
      return -1;
    }
  }
  return 0;
}

void free_scene(struct scene *scene) {
  int b;
  for (b = 0; b < DEMO_BANDS; ++b) free(scene->band[b]);
  memset(scene, 0, sizeof *scene);
}

int read_scene(const char *path, struct scene *scene) {
  GDALDatasetH dataset = GDALOpen(path, GA_ReadOnly);
  const char *projection;
  int b, width, height;
  if (dataset == NULL) {
    fail("%s: cannot open the scene: %s", path, CPLGetLastErrorMsg());
    return -1;
  }
  width = GDALGetRasterXSize(dataset);
  height = GDALGetRasterYSize(dataset);
  if (GDALGetRasterCount(dataset) != DEMO_BANDS) {
    fail(
        "%s: %d bands, the demonstration needs the %d of an ETM+ scene "
        "(bands 1, 2, 3, 4, 5, 7)",
        path, GDALGetRasterCount(dataset), DEMO_BANDS);
    GDALClose(dataset);
    return -1;
  }
  if (new_scene(scene, width, height, DEMO_BANDS) != 0) {
    GDALClose(dataset);
    return -1;
  }
  if (GDALGetGeoTransform(dataset, scene->geotransform) != CE_None ||
      scene->geotransform[2] != 0.0 || scene->geotransform[4] != 0.0) {
    fail("%s: not georeferenced on a north-up grid", path);
    GDALClose(dataset);
    free_scene(scene);
    return -1;
  }
  projection = GDALGetProjectionRef(dataset);
  if (projection != NULL && strlen(projection) < sizeof scene->projection)
    strcpy(scene->projection, projection);
  for (b = 0; b < DEMO_BANDS; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(dataset, b + 1);
    if (GDALGetRasterDataType(band) != GDT_Byte ||
        GDALRasterIO(band, GF_Read, 0, 0, width, height, scene->band[b], width,
                     height, GDT_Byte, 0, 0) != CE_None) {
      fail("%s: band %d: not 8-bit or unreadable", path, b + 1);
      GDALClose(dataset);
      free_scene(scene);
      return -1;
    }
  }
  GDALClose(dataset);
  return 0;
}

static int set_class_table(GDALRasterBandH band,
                           const struct classes *classes) {
  /* Category names are indexed by pixel value: 256 entries, most empty. */
  static char *names[257];
  GDALColorTableH table = GDALCreateColorTable(GPI_RGB);
  int c, status;
  for (c = 0; c < 256; ++c) names[c] = "";
  names[256] = NULL;
  for (c = 0; c < classes->count; ++c) {
    GDALColorEntry entry;
    entry.c1 = classes->colour[c][0];
    entry.c2 = classes->colour[c][1];
    entry.c3 = classes->colour[c][2];
    entry.c4 = 255;
    GDALSetColorEntry(table, c, &entry);
    names[c] = (char *)classes->name[c];
  }
  names[255] = "unclassified";
  status = GDALSetRasterColorTable(band, table) == CE_None &&
                   GDALSetRasterCategoryNames(band, names) == CE_None
               ? 0
               : -1;
  GDALDestroyColorTable(table);
  return status;
}

int write_geotiff(const char *name, const struct scene *scene,
                  const struct classes *classes, int nodata) {
  char *options[] = {"COMPRESS=DEFLATE", NULL};
  const char *path = output_path(name);
  GDALDatasetH dataset =
      GDALCreate(GDALGetDriverByName("GTiff"), path, scene->width,
                 scene->height, scene->band_count, GDT_Byte, options);
  int b, status = 0;
  if (dataset == NULL) {
    fail("%s: cannot create: %s", path, CPLGetLastErrorMsg());
    return -1;
  }
  if (GDALSetGeoTransform(dataset, (double *)scene->geotransform) != CE_None ||
      GDALSetProjection(dataset, scene->projection) != CE_None)
    status = -1;
  for (b = 0; b < scene->band_count && status == 0; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(dataset, b + 1);
    if (GDALRasterIO(band, GF_Write, 0, 0, scene->width, scene->height,
                     scene->band[b], scene->width, scene->height, GDT_Byte, 0,
                     0) != CE_None)
      status = -1;
    if (nodata >= 0 && GDALSetRasterNoDataValue(band, nodata) != CE_None)
      status = -1;
    if (classes != NULL && set_class_table(band, classes) != 0) status = -1;
  }
  CPLErrorReset();
  GDALClose(dataset);
  if (CPLGetLastErrorType() >= CE_Failure) status = -1;
  if (status != 0) fail("%s: cannot write: %s", path, CPLGetLastErrorMsg());
  return status;
}

int write_qgis_style(const char *name, const struct classes *classes) {
  char file[256];
  const char *path;
  FILE *out;
  int c;
  snprintf(file, sizeof file, "%s.qml", name);
  path = output_path(file);
  out = fopen(path, "w");
  if (out == NULL) {
    fail("%s: cannot write: %s", path, strerror(errno));
    return -1;
  }
  /* The renderer QGIS itself saves for a paletted (unique values) band;
   * the legend lists the palette entries, and the unclassified value,
   * being nodata, is transparent. */
  fputs(
      "<!DOCTYPE qgis PUBLIC 'http://mrcc.com/qgis.dtd' 'SYSTEM'>\n"
      "<qgis version=\"3.22.0\" styleCategories=\"Symbology\">\n"
      "  <pipe>\n"
      "    <rasterrenderer type=\"paletted\" band=\"1\" opacity=\"1\""
      " alphaBand=\"-1\" nodataColor=\"\">\n"
      "      <rasterTransparency/>\n"
      "      <colorPalette>\n",
      out);
  for (c = 0; c < classes->count; ++c)
    fprintf(out,
            "        <paletteEntry value=\"%d\" color=\"#%02x%02x%02x\""
            " alpha=\"255\" label=\"%s\"/>\n",
            c, classes->colour[c][0], classes->colour[c][1],
            classes->colour[c][2], html_escape(classes->name[c]));
  fputs(
      "      </colorPalette>\n"
      "    </rasterrenderer>\n"
      "    <brightnesscontrast brightness=\"0\" contrast=\"0\""
      " gamma=\"1\"/>\n"
      "    <huesaturation saturation=\"0\" grayscaleMode=\"0\""
      " colorizeOn=\"0\" invertColors=\"0\"/>\n"
      "    <rasterresampler maxOversample=\"2\"/>\n"
      "  </pipe>\n"
      "  <blendMode>0</blendMode>\n"
      "</qgis>\n",
      out);
  if (ferror(out) | (fclose(out) != 0)) {
    fail("%s: cannot write", path);
    return -1;
  }
  return 0;
}

int write_png(const char *name, int width, int height, int band_count,
              unsigned char *const *band) {
  const char *path = output_path(name);
  GDALDatasetH memory = GDALCreate(GDALGetDriverByName("MEM"), "", width,
                                   height, band_count, GDT_Byte, NULL);
  GDALDatasetH png = NULL;
  int b, status = 0;
  if (memory == NULL) {
    fail("%s: cannot create: %s", path, CPLGetLastErrorMsg());
    return -1;
  }
  for (b = 0; b < band_count && status == 0; ++b) {
    if (GDALRasterIO(GDALGetRasterBand(memory, b + 1), GF_Write, 0, 0, width,
                     height, band[b], width, height, GDT_Byte, 0, 0) != CE_None)
      status = -1;
  }
  if (status == 0) {
    png = GDALCreateCopy(GDALGetDriverByName("PNG"), path, memory, FALSE, NULL,
                         NULL, NULL);
    if (png == NULL) status = -1;
  }
  if (png != NULL) {
    /* The PNG is encoded as the copy closes. */
    CPLErrorReset();
    GDALClose(png);
    if (CPLGetLastErrorType() >= CE_Failure) status = -1;
  }
  GDALClose(memory);
  if (status != 0) fail("%s: cannot write: %s", path, CPLGetLastErrorMsg());
  return status;
}
