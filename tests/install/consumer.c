/* A host: adds two matrices through the installed library. */
#include <stdio.h>

#include "zor_math.h"

int main(void) {
  const double a[4] = {1, 2, 3, 4}, b[4] = {10, 20, 30, 40};
  double sum[4];
  if (madd(a, b, sum, 2, 2) != 0 || sum[0] != 11 || sum[3] != 44) {
    fprintf(stderr, "madd gave the wrong answer\n");
    return 1;
  }
  printf("consumer ok\n");
  return 0;
}
