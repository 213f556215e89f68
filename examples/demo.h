/* The demonstration host: shared types and helpers of its stages.
 *
 * Every stage takes the scene (and what earlier stages found), prints what
 * a host would show its user, adds the same to the report, writes its
 * pictures and returns 0, or prints an error naming the file, line and
 * field at fault and returns -1. */
#ifndef ZOR_MATH_DEMO_H
#define ZOR_MATH_DEMO_H

#include <stddef.h>
#include <stdio.h>

enum { DEMO_BANDS = 6, DEMO_MAX_CLASSES = 8, DEMO_MAX_POINTS = 64 };

/* An 8-bit multi-band raster. Pixel (column c, row r) of band b is
 * band[b][r * width + c]. The geotransform is GDAL's: the map position of
 * the pixel corner (c, r) is
 *   easting  = geotransform[0] + c * geotransform[1] + r * geotransform[2]
 *   northing = geotransform[3] + c * geotransform[4] + r * geotransform[5]
 * so the centre of pixel (c, r) lies at the corner (c + 0.5, r + 0.5). */
struct scene {
  int width, height, band_count;
  double geotransform[6];
  char projection[4096]; /* WKT, empty when the raster is not georeferenced */
  unsigned char *band[DEMO_BANDS];
};

/* Control and check points: pixel and line are corner coordinates in the
 * raw image (the top left corner of the image is 0, 0), easting and
 * northing map metres; use is 1 for a control point that takes part in the
 * fit and 0 for a check point. */
struct points {
  int count, used;
  char id[DEMO_MAX_POINTS][16];
  int line_number[DEMO_MAX_POINTS]; /* where each point stands in the file */
  int use[DEMO_MAX_POINTS];
  double pixel[DEMO_MAX_POINTS], line[DEMO_MAX_POINTS];
  double easting[DEMO_MAX_POINTS], northing[DEMO_MAX_POINTS];
};

/* Reads the points of a CSV file (demo_points.c); returns 0 or -1 with a
 * message naming the file, line and field at fault. */
int read_points(const char *path, struct points *points);

/* The training and test regions and the class statistics taken from the
 * training pixels (stage 2, used again by stage 4). */
struct classes {
  char source[4096]; /* the file they were read from */
  int count;
  char name[DEMO_MAX_CLASSES][32];
  unsigned char colour[DEMO_MAX_CLASSES][3];
  /* Per pixel: the class of the training (or test) polygon that holds it,
   * -1 for none. */
  signed char *training, *test;
  int training_pixels[DEMO_MAX_CLASSES], test_pixels[DEMO_MAX_CLASSES];
  double mean[DEMO_MAX_CLASSES][DEMO_BANDS];
  double covariance[DEMO_MAX_CLASSES][DEMO_BANDS * DEMO_BANDS];
};

void free_classes(struct classes *classes);

/* A growing string. */
struct text {
  char *data;
  size_t length, capacity;
};
void text_append(struct text *text, const char *bytes, size_t count);
void text_printf(struct text *text, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void text_free(struct text *text);

/* The numerical rank of a rows x columns flat matrix (demo_rank.c): the
 * number of its singular values above *tolerance = (largest singular
 * value) * max(rows, columns) * DBL_EPSILON, the convention of NumPy's
 * matrix_rank. The entries must be finite. */
int matrix_rank(const double *matrix, int rows, int columns, double *tolerance);

/* ---- Output folder and report (demo_output.c) ----
 *
 * Files are written into a staging folder beside the output folder
 * (FOLDER.incomplete), which replaces the output folder as a whole only
 * when every stage has succeeded: a failed run leaves an earlier output
 * exactly as it was. */

/* Prepares the staging folder (after putting back what an interrupted run
 * left); returns 0 or -1 with a message. */
int output_open(const char *folder);
/* Path (in the staging folder) under which to write the output `name`. */
const char *output_path(const char *name);
/* Writes report.html and puts the staging folder in the output folder's
 * place; returns 0 or -1 (the output folder then as it was). */
int output_commit(void);
/* Removes the staging folder and everything in it. */
void output_discard(void);

/* Writes the staged output `name` to `out` in base64, for a data: URI
 * (a picture shown through <img> cannot load other files). */
int embed_staged_file(FILE *out, const char *name);

/* Printed to standard output and added to the report as preformatted
 * text (consecutive calls share one block). */
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* A section heading in the report (and on standard output). */
void report_heading(const char *title);
/* A paragraph of the report, HTML allowed; not printed. */
void report_html(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Marks the place, near the top of the report, where the HTML of
 * report_summary goes (which can so be added at the end of the run). */
void report_summary_here(void);
void report_summary(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
/* A folded part of the report (the text within is still printed). */
void report_details_begin(const char *summary);
void report_details_end(void);
/* A picture of the report with its caption (HTML allowed). */
void report_figure(const char *file, const char *caption);
/* A class map held back, to be shown with the others by report_maps. */
void report_map_later(const char *file, const char *caption);
void report_maps(void);
/* Escapes &, <, > and " for HTML. */
const char *html_escape(const char *text);

/* An error: printed to standard error as "zor_math_demo: MESSAGE". */
void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* ---- Raster files through GDAL (demo_gdal.c) ---- */

/* Reads every band of an 8-bit raster; returns 0 or -1 with a message. */
int read_scene(const char *path, struct scene *scene);
void free_scene(struct scene *scene);
/* Allocates a scene of the given size, every pixel 0, with no
 * georeferencing. */
int new_scene(struct scene *scene, int width, int height, int band_count);
/* Writes every band as a GeoTIFF with the scene's georeferencing. With
 * classes given, the one band is a class map: a colour table and the class
 * names, value 255 for pixels left unclassified. nodata < 0: none. */
int write_geotiff(const char *name, const struct scene *scene,
                  const struct classes *classes, int nodata);
/* Writes the QGIS layer style of a class map: the file name.qml beside
 * name.tif, a paletted renderer listing the classes with their colours and
 * names (and nothing for the unclassified value, which is nodata). */
int write_qgis_style(const char *name, const struct classes *classes);
/* Writes a grey (1 band) or colour (3 bands, red first) PNG. */
int write_png(const char *name, int width, int height, int band_count,
              unsigned char *const *band);

/* ---- Pictures (demo_picture.c) ---- */

/* Linear stretch of one band: the 2nd and 98th percentiles of the scene's
 * band b go to 0 and 255. */
struct stretch {
  double low, high;
};
struct stretch percentile_stretch(const struct scene *scene, int band);
unsigned char apply_stretch(struct stretch stretch, unsigned char value);
/* A true-colour quicklook (bands 3, 2, 1, each stretched as the original
 * scene's) written as PNG. */
int write_quicklook(const char *name, const struct scene *scene,
                    const struct stretch stretches[3]);

/* ---- The stages ---- */

/* 1. Geometric correction of a distorted copy of the scene. */
int stage_geocorrect(const char *data_folder, const struct scene *scene);
/* 2. Training regions and class statistics, then the whole scene by every
 * rule and by the network. */
int stage_training(const char *data_folder, const struct scene *scene,
                   struct classes *classes);
int stage_classify(const struct scene *scene, const struct classes *classes);
int stage_network(const struct scene *scene, const struct classes *classes);
/* 3. Colour composite through HSI, and filters of band 4. */
int stage_filter(const struct scene *scene);
/* 4. The classes' mean spectra through a cubic spline. */
int stage_spectra(const struct classes *classes);

/* Prints the accuracy and the confusion matrix of a class map (value per
 * pixel, -1 unclassified) on the test regions, writes it as name.tif and
 * name.png and adds it to the report. */
int report_class_map(const struct scene *scene, const struct classes *classes,
                     const char *name, const char *title,
                     const signed char *map, const char *caption);
/* Writes a class map as GeoTIFF and PNG under name.tif and name.png. */
int write_class_map(const char *name, const struct scene *scene,
                    const struct classes *classes, const signed char *map);

/* ---- Accuracy (demo_accuracy.c) ---- */

/* The figures of one class map on the test regions, from its confusion
 * matrix (rows: the reference class; columns: the class assigned, the last
 * one "unclassified"). A share whose denominator is 0 is NaN. */
struct accuracy {
  long tested, correct, unclassified;
  double overall, kappa;
  double producer[DEMO_MAX_CLASSES], user[DEMO_MAX_CLASSES];
};
void accuracy_compute(const long confusion[][DEMO_MAX_CLASSES + 1], int n,
                      struct accuracy *accuracy);
/* Keeps a class map's confusion matrix for the summary. */
void accuracy_record(const char *title,
                     const long confusion[][DEMO_MAX_CLASSES + 1],
                     double unclassified_scene);
/* Prints the summary table of every class map recorded and puts it at the
 * mark of report_summary_here. */
void report_accuracy_summary(const struct classes *classes);

#endif
