/* Pixel classification on the classes and pixels of classes.txt: each pixel
 * by the five decision rules, then by a small network trained on the class
 * means, as a host's supervised-classification tool would run them. */
#include <stdio.h>
#include <string.h>

#include "demo.h"
#include "zor_math.h"

enum { kBands = 4, kMaxClasses = 8, kMaxPixels = 16, kHidden = 6 };

struct classes {
  int count;
  char names[kMaxClasses][16];
  double priors[kMaxClasses];
  double means[kMaxClasses * kBands];
  double deviations[kMaxClasses * kBands]; /* standard deviation per band */
};

struct pixels {
  int count;
  char names[kMaxPixels][16];
  double values[kMaxPixels * kBands];
};

/* Reads "class NAME PRIOR MEAN... SD..." and "pixel NAME BAND..." lines;
 * lines starting with '#' are comments. */
static int read_data(FILE *file, struct classes *classes,
                     struct pixels *pixels) {
  char line[512], kind[16], name[16];
  classes->count = 0;
  pixels->count = 0;
  while (fgets(line, sizeof line, file) != NULL) {
    double v[2 * kBands + 1];
    int n;
    if (line[0] == '#' || line[0] == '\n') continue;
    n = sscanf(line, "%15s %15s %lf %lf %lf %lf %lf %lf %lf %lf %lf", kind,
               name, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7],
               &v[8]);
    if (strcmp(kind, "class") == 0 && n == 2 + 2 * kBands + 1 &&
        classes->count < kMaxClasses) {
      const int c = classes->count++;
      strcpy(classes->names[c], name);
      classes->priors[c] = v[0];
      memcpy(&classes->means[c * kBands], &v[1], kBands * sizeof(double));
      memcpy(&classes->deviations[c * kBands], &v[1 + kBands],
             kBands * sizeof(double));
    } else if (strcmp(kind, "pixel") == 0 && n == 2 + kBands &&
               pixels->count < kMaxPixels) {
      const int p = pixels->count++;
      strcpy(pixels->names[p], name);
      memcpy(&pixels->values[p * kBands], v, kBands * sizeof(double));
    } else {
      fprintf(stderr, "bad line: %s", line);
      return -1;
    }
  }
  return 0;
}

static const char *class_name(const struct classes *classes, int c) {
  return c < 0 ? "(none)" : classes->names[c];
}

static void print_result(const struct classes *classes, const char *rule,
                         int c, const char *unit, double value) {
  printf("    %-20s %-8s %s %.4f\n", rule, class_name(classes, c), unit, value);
}

/* The five decision rules on one pixel. Covariances are diagonal: the
 * inverse holds 1/sd^2 on its diagonal and the determinant is the product
 * of the variances. Boxes are two standard deviations wide each way. */
static void classify_by_rules(const struct classes *cl, const double *pixel) {
  const int n = cl->count;
  double widths[kMaxClasses * kBands], deviations[kMaxClasses * kBands];
  double inverses[kMaxClasses * kBands * kBands], determinants[kMaxClasses];
  double norms[kMaxClasses], work_row[kBands], work_scalar, value;
  int c, j, k;
  memset(inverses, 0, sizeof inverses);
  for (c = 0; c < n; ++c) {
    determinants[c] = 1.0;
    norms[c] = 0.0;
    for (j = 0; j < kBands; ++j) {
      const double sd = cl->deviations[c * kBands + j];
      const double mean = cl->means[c * kBands + j];
      widths[c * kBands + j] = 2.0 * sd;
      deviations[c * kBands + j] = pixel[j] - mean;
      for (k = 0; k < kBands; ++k) {
        inverses[(c * kBands + j) * kBands + k] = j == k ? 1.0 / (sd * sd) : 0;
      }
      determinants[c] *= sd * sd;
      norms[c] += mean * mean;
    }
  }
  c = MinDis_Classify(kBands, n, pixel, cl->means, 1, 2500.0, &value);
  print_result(cl, "minimum distance", c, "squared distance", value);
  c = Parallel_Classify(kBands, n, pixel, cl->means, widths, 0, &value);
  print_result(cl, "parallelepiped", c, "distance", value);
  c = Mahala_Classify(kBands, n, deviations, inverses, 1, 25.0, &value,
                      work_row, &work_scalar);
  print_result(cl, "Mahalanobis", c, "quadratic form", value);
  c = MaxLike_Classify(kBands, n, deviations, inverses, cl->priors,
                       determinants, &value, work_row, &work_scalar);
  print_result(cl, "maximum likelihood", c, "score", value);
  c = SpectralAngle_Classify(kBands, n, pixel, cl->means, norms, 1, 0.2,
                             &value);
  print_result(cl, "spectral angle", c, "radians", value);
}

/* Trains a kBands-kHidden-classes network on the class means (bands scaled
 * to 0..1) with the library's five steps; returns the last pass's mean
 * error. */
static double train_network(const struct classes *cl, double *input_weights,
                            double *output_weights) {
  double inputs[kMaxClasses * kBands], labels[kMaxClasses];
  double hidden[kHidden], output[kMaxClasses];
  double hidden_delta[kHidden], output_delta[kMaxClasses];
  double mean_error = 0.0;
  int c, j, pass;
  for (c = 0; c < cl->count; ++c) {
    labels[c] = c;
    for (j = 0; j < kBands; ++j) {
      inputs[c * kBands + j] = cl->means[c * kBands + j] / 255.0;
    }
  }
  InitNNWeight(kBands, kHidden, cl->count, input_weights, output_weights);
  for (pass = 0; pass < 2000; ++pass) {
    double max_error = 0.0, sum = 0.0;
    int correct;
    for (c = 0; c < cl->count; ++c) {
      const double *input = &inputs[c * kBands];
      Forward_Prop(kBands, kHidden, cl->count, input, hidden, output,
                   input_weights, output_weights);
      sum += Calculate_Error(c, cl->count, labels, output, output_delta,
                             &max_error, &correct);
      Backward_Prop(0.5, kBands, kHidden, cl->count, input, hidden, output,
                    input_weights, output_weights, hidden_delta,
                    output_delta);
    }
    mean_error = sum / cl->count;
  }
  return mean_error;
}

int demo_classify(const char *data_dir) {
  struct classes classes;
  struct pixels pixels;
  double input_weights[kBands * kHidden], output_weights[kHidden * kMaxClasses];
  double hidden[kHidden], output[kMaxClasses], scaled[kBands], activation;
  int p, j, status;
  FILE *file = demo_open(data_dir, "classes.txt");
  if (file == NULL) return 1;
  status = read_data(file, &classes, &pixels);
  fclose(file);
  if (status != 0 || classes.count == 0) return 1;

  printf("Decision rules (thresholds: squared distance 2500, quadratic form "
         "25, angle 0.2; boxes of 2 standard deviations)\n");
  for (p = 0; p < pixels.count; ++p) {
    const double *pixel = &pixels.values[p * kBands];
    printf("  pixel %-6s (%g %g %g %g)\n", pixels.names[p], pixel[0],
           pixel[1], pixel[2], pixel[3]);
    classify_by_rules(&classes, pixel);
  }

  printf("Network %d-%d-%d trained on the class means: mean error %.4f\n",
         kBands, kHidden, classes.count,
         train_network(&classes, input_weights, output_weights));
  for (p = 0; p < pixels.count; ++p) {
    int c;
    for (j = 0; j < kBands; ++j) {
      scaled[j] = pixels.values[p * kBands + j] / 255.0;
    }
    c = NeuralNet_Classify(kBands, kHidden, classes.count, input_weights,
                           output_weights, scaled, hidden, output,
                           &activation);
    printf("  pixel %-6s %-8s activation %.2f\n", pixels.names[p],
           class_name(&classes, c), activation);
  }
  return 0;
}
