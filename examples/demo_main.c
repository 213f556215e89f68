/* zor_math demonstration host.
 *
 *   zor_math_demo [--data FOLDER] [OUTPUT_FOLDER]
 *
 * Georeferences, classifies and filters the Landsat 7 scene in FOLDER
 * (default: the examples/data folder it was built from) with the zor_math
 * library and writes pictures, GeoTIFFs and report.html into OUTPUT_FOLDER
 * (default: demo-output), replacing an earlier output there as a whole.
 * Exits with 0 on success and 1 on any error, which leaves OUTPUT_FOLDER as
 * it was. */
#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>
#include <ogr_api.h>
#include <stdio.h>
#include <string.h>

#include "demo.h"
#include "zor_math.h"

#ifndef DEMO_DATA_FOLDER
#  define DEMO_DATA_FOLDER "examples/data"
#endif

static int run(const char *data_folder) {
  struct scene scene;
  struct classes classes;
  char path[4096];
  int status;

  snprintf(path, sizeof path, "%s/L7_ETMs.tif", data_folder);
  if (read_scene(path, &scene) != 0) return -1;
  report_html("<h1>zor_math %d.%d.%d on a Landsat 7 scene</h1>",
              ZOR_MATH_VERSION_MAJOR, ZOR_MATH_VERSION_MINOR,
              ZOR_MATH_VERSION_PATCH);
  report_html(
      "<p>Written by the library's demonstration host "
      "(<code>examples/</code>), a C program that calls the "
      "library's entry points and reads and writes files with "
      "GDAL. The scene is Landsat 7 ETM+ sample data of Debian's "
      "<code>r-cran-stars</code> package (Apache License 2.0). "
      "Every picture links to its file; the text blocks are what "
      "the program printed.</p>");
  report_summary_here();
  say("Scene %s: %d x %d pixels, %d bands (ETM+ 1, 2, 3, 4, 5, 7),\n"
      "%.1f m pixels, upper left corner at E %.2f, N %.2f.\n",
      path, scene.width, scene.height, scene.band_count, scene.geotransform[1],
      scene.geotransform[0], scene.geotransform[3]);

  memset(&classes, 0, sizeof classes);
  status = stage_geocorrect(data_folder, &scene);
  if (status == 0) status = stage_training(data_folder, &scene, &classes);
  if (status == 0) status = stage_classify(&scene, &classes);
  if (status == 0) status = stage_network(&scene, &classes);
  if (status == 0) status = stage_filter(&scene);
  if (status == 0) status = stage_spectra(&classes);
  if (status == 0) report_accuracy_summary(&classes);
  free_classes(&classes);
  free_scene(&scene);
  return status;
}

int main(int argc, char **argv) {
  const char *data_folder = DEMO_DATA_FOLDER, *output_folder = "demo-output";
  int i, status;
  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
      data_folder = argv[++i];
    } else if (argv[i][0] != '-' && i == argc - 1) {
      output_folder = argv[i];
    } else {
      fprintf(stderr, "usage: %s [--data FOLDER] [OUTPUT_FOLDER]\n", argv[0]);
      return 2;
    }
  }

  /* GDAL's own messages would repeat ours; each failure is reported once,
   * with CPLGetLastErrorMsg() where GDAL knows the cause. */
  CPLSetErrorHandler(CPLQuietErrorHandler);
  GDALAllRegister();
  if (output_open(output_folder) != 0) return 1;
  status = run(data_folder);
  if (status == 0) status = output_commit();
  if (status != 0) {
    output_discard();
    fail("stopped; %s is left as it was", output_folder);
  } else {
    printf("\nWrote %s/report.html\n", output_folder);
  }
  GDALDestroyDriverManager();
  OGRCleanupAll();
  return status == 0 ? 0 : 1;
}
