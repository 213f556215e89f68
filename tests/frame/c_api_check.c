/* Compiles as C89 and as C99: the public header declares every entry point
 * usably from C, and each can be called with arguments of the declared
 * types. */
#include <stddef.h>

#include "zor_math.h"

void zor_math_call_every_entry_point(void);

void zor_math_call_every_entry_point(void) {
  double d[64] = {0};
  double *rows[3], *rhs[3];
  int flags[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  int xs[4] = {0, 10, 10, 0}, ys[4] = {0, 0, 10, 10};
  int hue = 0, saturation = 0, intensity = 0, correct = 0;
  unsigned char r = 0, g = 0, b = 0;
  unsigned short shorts[2] = {1, 2};
  float kernel[9] = {0};
  unsigned char pixels[16] = {0}, filtered[16] = {0};
  double x;

  rows[0] = d;
  rows[1] = d + 3;
  rows[2] = d + 6;
  rhs[0] = d + 9;
  rhs[1] = d + 10;
  rhs[2] = d + 11;
  Backward_Prop(0.5, 2, 2, 2, d, d, d, d, d, d, d);
  ByteOrderShort(shorts, 2);
  (void)CalcTransCoeff(1, 4, flags, d, d, d, d, d, d, d, d, d, d, d);
  x = Calculate_Error(0, 2, d, d, d, d, &correct);
  x = Deg2Rad(x);
  DoXYTransform(1, d, d, 4, d, d, d + 8, d + 16);
  Forward_Prop(2, 2, 2, d, d, d, d, d);
  GAUSSJ(rows, 3, rhs, 1);
  HSI2RGB(0.0, 0.0, 0.0, d, d + 1, d + 2);
  HSItoRGB(0, 0, 0, &r, &g, &b);
  InitNNWeight(2, 2, 2, d, d + 4);
  (void)IsInsidePolygon(5, 5, 4, xs, ys);
  (void)Mahala_Classify(2, 1, d, d, 0, 0.0, d, d, d);
  (void)MaxLike_Classify(2, 1, d, d, d, d, d, d, d);
  (void)MinDis_Classify(2, 1, d, d, 0, 0.0, d);
  (void)NeuralNet_Classify(2, 2, 2, d, d, d, d, d, d);
  NonLinearNewton33(rows, 1.0, 2.0, 3.0, d);
  x = Normal_Prob(x);
  (void)Parallel_Classify(2, 1, d, d, d, 0, d);
  (void)PolyFit(1, 4, flags, d, d, d, d, d, d, d);
  RGB2HSI(0.0, 0.0, 0.0, d, d + 1, d + 2);
  RGBtoHSI(0, 0, 0, &hue, &saturation, &intensity);
  x = Round(x);
  (void)SpectralAngle_Classify(2, 1, d, d, d, 0, 0.0, d);
  Spline(d, d, 4, 1e30, 1e30, d);
  x = Splint(d, d, d, 4, x);
  x = SplintDerivOne(d, d, d, 4, x);
  x = SplintDerivTwo(d, d, d, 4, x);
  (void)convolve(pixels, filtered, 4, 4, 3, 3, kernel, 0.0f,
                 ZOR_MATH_PIXEL_UINT8);
  x = cubic_function(x);
  x = distance(x, x, 1, 2);
  (void)madd(d, d, d, 2, 2);
  (void)minver(d, 2, 2, 1e-10, d);
  (void)mmul(d, d, d, 2, 2, 2, 2);
  (void)msub(d, d, d, 2, 2);
  (void)mtra(d, d + 4, 2, 2);
  d[0] = x;
  d[1] = ZOR_MATH_OK + ZOR_MATH_REJECTED + ZOR_MATH_TOO_FEW_POINTS +
         ZOR_MATH_PIVOT_NOT_ABOVE_THRESHOLD;
}

/* The version macros work in the preprocessor. */
#if ZOR_MATH_VERSION != ZOR_MATH_VERSION_MAJOR * 10000 +   \
                            ZOR_MATH_VERSION_MINOR * 100 + \
                            ZOR_MATH_VERSION_PATCH
#  error "ZOR_MATH_VERSION does not combine the version parts"
#endif
