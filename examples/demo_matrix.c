/* Matrix arithmetic on the matrices of matrices.txt: sums, products and
 * transposes, as a host's band-math tool would call them. */
#include <stdio.h>
#include <string.h>

#include "demo.h"
#include "zor_math.h"

enum { kMaxMatrices = 8, kMaxElements = 64 };

struct matrix {
  char name[16];
  int rows, columns;
  double values[kMaxElements];
};

/* File format: one matrix per line, "NAME ROWS COLUMNS v0 v1 ...", row
 * after row; lines starting with '#' are comments. */
static int read_matrices(FILE *file, struct matrix *out, int capacity) {
  char line[2048];
  int count = 0;
  while (count < capacity && fgets(line, sizeof line, file) != NULL) {
    struct matrix *m = &out[count];
    char *cursor = line;
    int used, i;
    if (line[0] == '#' || line[0] == '\n') continue;
    if (sscanf(cursor, "%15s %d %d%n", m->name, &m->rows, &m->columns,
               &used) != 3 ||
        m->rows < 1 || m->columns < 1 ||
        m->rows * m->columns > kMaxElements) {
      fprintf(stderr, "bad matrix line: %s", line);
      return -1;
    }
    cursor += used;
    for (i = 0; i < m->rows * m->columns; ++i) {
      if (sscanf(cursor, "%lf%n", &m->values[i], &used) != 1) {
        fprintf(stderr, "matrix %s has too few values\n", m->name);
        return -1;
      }
      cursor += used;
    }
    ++count;
  }
  return count;
}

static const struct matrix *find(const struct matrix *all, int count,
                                 const char *name) {
  int i;
  for (i = 0; i < count; ++i) {
    if (strcmp(all[i].name, name) == 0) return &all[i];
  }
  fprintf(stderr, "matrix %s is missing\n", name);
  return NULL;
}

int demo_matrix(const char *data_dir) {
  struct matrix all[kMaxMatrices];
  double result[kMaxElements];
  const struct matrix *a, *b, *c;
  int count;
  FILE *file = demo_open(data_dir, "matrices.txt");
  if (file == NULL) return 1;
  count = read_matrices(file, all, kMaxMatrices);
  fclose(file);
  if (count < 0) return 1;
  a = find(all, count, "A");
  b = find(all, count, "B");
  c = find(all, count, "C");
  if (a == NULL || b == NULL || c == NULL) return 1;

  demo_print_matrix("A", a->values, a->rows, a->columns);
  demo_print_matrix("B", b->values, b->rows, b->columns);
  demo_print_matrix("C", c->values, c->rows, c->columns);

  if (madd(a->values, b->values, result, a->rows, a->columns) != 0) return 1;
  demo_print_matrix("A + B", result, a->rows, a->columns);

  if (mmul(a->values, c->values, result, a->rows, a->columns, c->rows,
           c->columns) != 0) {
    return 1;
  }
  demo_print_matrix("A * C", result, a->rows, c->columns);

  if (mtra(a->values, result, a->rows, a->columns) != 0) return 1;
  demo_print_matrix("A transposed", result, a->columns, a->rows);

  printf("A * A (inner sizes differ) returns %d\n",
         mmul(a->values, a->values, result, a->rows, a->columns, a->rows,
              a->columns));
  return 0;
}
