/* Stage 2c: a small neural network trained on the training pixels through
 * the library's steps (Forward_Prop, Calculate_Error, Backward_Prop), then
 * the whole scene by NeuralNet_Classify. */
#include <stdio.h>
#include <stdlib.h>

#include "demo.h"
#include "zor_math.h"

enum { kHidden = 10, kEpochs = 150, kReportEvery = 25 };
static const double kLearningRate = 0.5;

/* A fixed-seed generator (a 64-bit linear congruential one), so that every
 * run trains the same network. InitNNWeight would seed the C library's
 * generator from the clock: a different network, and different results,
 * each second. */
static unsigned long long generator_state = 20260101ULL;
static double next_uniform(void) {
  generator_state =
      generator_state * 6364136223846793005ULL + 1442695040888963407ULL;
  return (double)(generator_state >> 11) / 9007199254740992.0; /* [0, 1) */
}

int stage_network(const struct scene *scene, const struct classes *classes) {
  const int bands = scene->band_count, n = classes->count;
  const size_t pixels = (size_t)scene->width * (size_t)scene->height;
  double input_weights[DEMO_BANDS * kHidden];
  double output_weights[kHidden * DEMO_MAX_CLASSES];
  double input[DEMO_BANDS], hidden[kHidden], output[DEMO_MAX_CLASSES];
  double hidden_delta[kHidden], output_delta[DEMO_MAX_CLASSES];
  double labels[1];
  size_t *samples = NULL, count = 0, i;
  signed char *map = NULL;
  int epoch, j, status = -1;

  for (j = 0; j < bands * kHidden; ++j)
    input_weights[j] = 0.5 * next_uniform() - 0.25;
  for (j = 0; j < kHidden * n; ++j)
    output_weights[j] = 0.5 * next_uniform() - 0.25;

  samples = malloc(pixels * sizeof *samples);
  map = malloc(pixels);
  if (samples == NULL || map == NULL) {
    fail("out of memory");
    goto done;
  }
  for (i = 0; i < pixels; ++i)
    if (classes->training[i] >= 0) samples[count++] = i;

  say("Network %d-%d-%d, inputs DN / 255, learning rate %.2f, %d passes "
      "over the %zu\ntraining pixels in a shuffled order. Node error: "
      "target (0.9 for the pixel's class,\n0.1 for the others) minus "
      "activation.\n",
      bands, kHidden, n, kLearningRate, kEpochs, count);
  say("  %5s %22s %22s %10s\n", "pass", "mean |node error|",
      "largest |node error|", "right");
  for (epoch = 1; epoch <= kEpochs; ++epoch) {
    double error_sum = 0.0, max_error = 0.0; /* max_error is never reset
                                              * by the library */
    long right = 0;
    for (i = count; i > 1; --i) { /* Fisher-Yates shuffle */
      const size_t k = (size_t)(next_uniform() * i);
      const size_t t = samples[i - 1];
      samples[i - 1] = samples[k];
      samples[k] = t;
    }
    for (i = 0; i < count; ++i) {
      int correct;
      for (j = 0; j < bands; ++j) input[j] = scene->band[j][samples[i]] / 255.0;
      /* Calculate_Error reads the class from a table of labels; one entry
       * is enough. */
      labels[0] = classes->training[samples[i]];
      Forward_Prop(bands, kHidden, n, input, hidden, output, input_weights,
                   output_weights);
      error_sum += Calculate_Error(0, n, labels, output, output_delta,
                                   &max_error, &correct);
      right += correct;
      Backward_Prop(kLearningRate, bands, kHidden, n, input, hidden, output,
                    input_weights, output_weights, hidden_delta, output_delta);
    }
    if (epoch == 1 || epoch % kReportEvery == 0)
      say("  %5d %22.4f %22.4f %9.1f%%\n", epoch, error_sum / count, max_error,
          100.0 * right / count);
  }
  say("\n");

  for (i = 0; i < pixels; ++i) {
    double activation;
    for (j = 0; j < bands; ++j) input[j] = scene->band[j][i] / 255.0;
    /* Weights before vectors here, the reverse of Forward_Prop. */
    map[i] = (signed char)NeuralNet_Classify(bands, kHidden, n, input_weights,
                                             output_weights, input, hidden,
                                             output, &activation);
  }
  status = report_class_map(scene, classes, "class_network", "Network", map,
                            "The most active output node wins; every pixel "
                            "is assigned.");
  if (status == 0) {
    /* The six maps side by side, under their legend. */
    report_html(
        "<p>Class maps, each also a GeoTIFF with a colour table and "
        "the class names:");
    for (j = 0; j < n; ++j)
      report_html(
          "<span class=\"swatch\" style=\"background: "
          "#%02x%02x%02x\"></span>%s",
          classes->colour[j][0], classes->colour[j][1], classes->colour[j][2],
          html_escape(classes->name[j]));
    report_html(
        "<span class=\"swatch\" style=\"background: #000\">"
        "</span>unclassified</p>");
    report_maps();
  }
done:
  free(samples);
  free(map);
  return status;
}
