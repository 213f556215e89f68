/* Sections of the demonstration host, one per family of routines. Each
 * reads its input from the data directory and prints what a host would
 * show its user; each returns 0 on success. */
#ifndef ZOR_MATH_DEMO_H
#define ZOR_MATH_DEMO_H

#include <stdio.h>

/* Opens data_dir/name for reading, or reports why it cannot. */
FILE *demo_open(const char *data_dir, const char *name);

/* Prints a rows x columns flat matrix under a title. */
void demo_print_matrix(const char *title, const double *values, int rows,
                       int columns);

int demo_matrix(const char *data_dir);
int demo_colour(const char *data_dir);
int demo_geocorrect(const char *data_dir);
int demo_classify(const char *data_dir);
int demo_raster(const char *data_dir);

#endif
