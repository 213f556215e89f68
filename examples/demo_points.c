/* Control points from a CSV file, with a message naming the file, line
 * and field of the first fault. */
#define _POSIX_C_SOURCE 200809L
#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "demo.h"

static const char *const kField[6] = {"id",      "pixel",    "line",
                                      "easting", "northing", "use"};

/* Whether `text` is a decimal number as a person writes one: an optional
 * sign, digits with at most one decimal point, an optional exponent, and
 * spaces around. strtod alone would also take hexadecimal ("0x10"),
 * "inf", "nan" and the like. */
static int is_decimal(const char *text) {
  int digits = 0;
  while (*text == ' ') ++text;
  if (*text == '+' || *text == '-') ++text;
  while (isdigit((unsigned char)*text)) ++text, ++digits;
  if (*text == '.') {
    ++text;
    while (isdigit((unsigned char)*text)) ++text, ++digits;
  }
  if (digits == 0) return 0;
  if (*text == 'e' || *text == 'E') {
    ++text;
    if (*text == '+' || *text == '-') ++text;
    if (!isdigit((unsigned char)*text)) return 0;
    while (isdigit((unsigned char)*text)) ++text;
  }
  while (*text == ' ') ++text;
  return *text == '\0';
}

/* Parses one field as a finite decimal number, or says which field of
 * which line is wrong. */
static int parse_number(const char *path, int line_number, int field,
                        const char *text, double *value) {
  errno = 0;
  *value = is_decimal(text) ? strtod(text, NULL) : NAN;
  if (errno != 0 || !isfinite(*value)) {
    fail("%s:%d: field '%s': \"%s\" is not a number", path, line_number,
         kField[field], text);
    return -1;
  }
  return 0;
}

/* Checks and takes one line (its line ending removed) of `length` bytes.
 * Returns 0, or -1 after a message. */
static int take_line(const char *path, int line_number, char *text,
                     size_t length, struct points *points) {
  char *field[6], *cursor;
  double number[6];
  int n = 0, k;
  if (strlen(text) != length) {
    fail("%s:%d: column %d: a NUL byte (not a text file?)", path, line_number,
         (int)strlen(text) + 1);
    return -1;
  }
  /* A byte order mark that some editors put before UTF-8 text. */
  if (line_number == 1 && strncmp(text, "\xEF\xBB\xBF", 3) == 0) text += 3;
  if (text[0] == '\0') return 0;
  cursor = text;
  while (n < 6 && cursor != NULL) {
    field[n++] = cursor;
    cursor = strchr(cursor, ',');
    if (cursor != NULL) *cursor++ = '\0';
  }
  if (n != 6 || cursor != NULL) {
    fail("%s:%d: expected the 6 fields id,pixel,line,easting,northing,use",
         path, line_number);
    return -1;
  }
  if (line_number == 1) {
    for (k = 0; k < 6 && strcmp(field[k], kField[k]) == 0; ++k) continue;
    if (k < 6) {
      fail("%s:1: field %d: header \"%s\", expected \"%s\"", path, k + 1,
           field[k], kField[k]);
      return -1;
    }
    return 0;
  }
  if (points->count == DEMO_MAX_POINTS) {
    fail("%s:%d: more than %d points", path, line_number, DEMO_MAX_POINTS);
    return -1;
  }
  if (field[0][0] == '\0' || strlen(field[0]) >= sizeof points->id[0]) {
    fail("%s:%d: field 'id': empty or longer than %d characters", path,
         line_number, (int)sizeof points->id[0] - 1);
    return -1;
  }
  for (k = 1; k < 6; ++k) {
    if (parse_number(path, line_number, k, field[k], &number[k]) != 0)
      return -1;
  }
  if (number[5] != 0.0 && number[5] != 1.0) {
    fail(
        "%s:%d: field 'use': \"%s\", expected 1 (control point) or 0 "
        "(check point)",
        path, line_number, field[5]);
    return -1;
  }
  k = points->count++;
  strcpy(points->id[k], field[0]);
  points->line_number[k] = line_number;
  points->pixel[k] = number[1];
  points->line[k] = number[2];
  points->easting[k] = number[3];
  points->northing[k] = number[4];
  points->use[k] = number[5] == 1.0;
  points->used += points->use[k];
  return 0;
}

/* Reads "id,pixel,line,easting,northing,use" lines after a header line of
 * those names. */
int read_points(const char *path, struct points *points) {
  char *text = NULL;
  size_t capacity = 0;
  ssize_t length;
  int line_number = 0, status = 0;
  FILE *file = fopen(path, "r");
  if (file == NULL) {
    fail("%s: cannot open: %s", path, strerror(errno));
    return -1;
  }
  memset(points, 0, sizeof *points);
  while (status == 0 && (length = getline(&text, &capacity, file)) >= 0) {
    ++line_number;
    if (length > 0 && text[length - 1] == '\n') text[--length] = '\0';
    if (length > 0 && text[length - 1] == '\r') text[--length] = '\0';
    status = take_line(path, line_number, text, (size_t)length, points);
  }
  if (status == 0 && ferror(file)) {
    fail("%s: cannot read: %s", path, strerror(errno));
    status = -1;
  }
  free(text);
  fclose(file);
  if (status == 0 && line_number == 0) {
    fail("%s: empty file", path);
    status = -1;
  }
  return status;
}
