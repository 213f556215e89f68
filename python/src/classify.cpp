// Whole-image classification: the five decision rules and the neural
// network, one library call per pixel.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include "core.h"
#include "zor_math.h"
#include "zor_math_internal/network_weights.h"

namespace zorpy {
namespace {

// An image of `bands` rows of `pixels` values each: (bands, pixels).
struct ImageShape {
  std::size_t bands;
  std::size_t pixels;
};

ImageShape ShapeOf(const py::array& image) {
  Require(image.ndim() == 2, "image must be 2-dimensional (bands, pixels)");
  const ImageShape shape{static_cast<std::size_t>(image.shape(0)),
                         static_cast<std::size_t>(image.shape(1))};
  Require(shape.bands >= 1, "image must have at least one band");
  AsInt(shape.bands, "the number of bands");
  return shape;
}

// The number of classes of a (classes, bands) table.
std::size_t ClassCount(const py::array& table, const char* name,
                       std::size_t bands) {
  Require(
      table.ndim() == 2 && static_cast<std::size_t>(table.shape(1)) == bands,
      std::string(name) + " must have shape (classes, " +
          std::to_string(bands) + ")");
  const std::size_t classes = static_cast<std::size_t>(table.shape(0));
  AsInt(classes, "the number of classes");
  return classes;
}

// Runs classify(pixel, scratch, value_out) for every pixel, pixel being the
// pixel's band values as doubles, and stores the class numbers and values.
// Each worker owns `scratch_size` doubles of scratch after its pixel.
// `steps` is about the multiply-adds a pixel takes (under a nanosecond
// each), which decides how many threads a small image is worth.
template <class Classify>
void ClassifyImage(const py::array& image, py::array& classes_out,
                   py::array& values_out, std::size_t scratch_size,
                   std::size_t steps, int threads, Classify classify) {
  const ImageShape shape = ShapeOf(image);
  std::int32_t* classes =
      Out<std::int32_t>(classes_out, "classes", shape.pixels);
  double* values = Out<double>(values_out, "values", shape.pixels);
  WithRasterType(image, "image", [&](auto zero) {
    using T = decltype(zero);
    const T* data = In<T>(image, "image", shape.bands * shape.pixels);
    WorkerScratch scratch(WorkerCount(shape.pixels, threads),
                          shape.bands + scratch_size);
    ParallelFor(
        shape.pixels, threads,
        [&](std::size_t worker, std::size_t begin, std::size_t end) {
          double* pixel = scratch[worker];
          double* work = pixel + shape.bands;
          for (std::size_t p = begin; p < end; ++p) {
            for (std::size_t b = 0; b < shape.bands; ++b) {
              pixel[b] = static_cast<double>(data[b * shape.pixels + p]);
            }
            classes[p] = classify(pixel, work, &values[p]);
          }
        },
        GrainFor(static_cast<double>(steps) + shape.bands));
  });
}

void MinimumDistance(const py::array& image, const py::array& means,
                     bool use_threshold, double threshold, py::array& classes,
                     py::array& values, int threads) {
  const ImageShape shape = ShapeOf(image);
  const std::size_t count = ClassCount(means, "means", shape.bands);
  const double* m = In<double>(means, "means", count * shape.bands);
  const int bands = static_cast<int>(shape.bands);
  const int class_count = static_cast<int>(count);
  ClassifyImage(image, classes, values, 0, count * shape.bands, threads,
                [=](const double* pixel, double*, double* value) {
                  return MinDis_Classify(bands, class_count, pixel, m,
                                         use_threshold, threshold, value);
                });
}

void Parallelepiped(const py::array& image, const py::array& means,
                    const py::array& half_widths, bool force_assign,
                    py::array& classes, py::array& values, int threads) {
  const ImageShape shape = ShapeOf(image);
  const std::size_t count = ClassCount(means, "means", shape.bands);
  const double* m = In<double>(means, "means", count * shape.bands);
  const double* w = In<double>(half_widths, "half_widths", count * shape.bands);
  const int bands = static_cast<int>(shape.bands);
  const int class_count = static_cast<int>(count);
  ClassifyImage(image, classes, values, 0, count * shape.bands, threads,
                [=](const double* pixel, double*, double* value) {
                  return Parallel_Classify(bands, class_count, pixel, m, w,
                                           force_assign, value);
                });
}

// Fills deviations (classes x bands) with pixel minus each class mean, as
// the quadratic-form rules take them.
void Deviations(const double* pixel, const double* means, std::size_t bands,
                std::size_t classes, double* deviations) {
  for (std::size_t c = 0; c < classes; ++c) {
    for (std::size_t b = 0; b < bands; ++b) {
      deviations[c * bands + b] = pixel[b] - means[c * bands + b];
    }
  }
}

// Runs a rule of the quadratic form: for each pixel, rule(bands, classes,
// deviations, inverse_covariances, work_row, value_out) with the pixel's
// deviations from every class mean and a work row of bands + 1 doubles.
template <class Rule>
void ClassifyByDeviations(const py::array& image, const py::array& means,
                          const py::array& inverse_covariances,
                          py::array& classes, py::array& values, int threads,
                          Rule rule) {
  const ImageShape shape = ShapeOf(image);
  const std::size_t count = ClassCount(means, "means", shape.bands);
  const std::size_t bands = shape.bands;
  const double* m = In<double>(means, "means", count * bands);
  const double* inverse = In<double>(inverse_covariances, "inverse_covariances",
                                     count * bands * bands);
  ClassifyImage(image, classes, values, count * bands + bands + 1,
                count * bands * (bands + 1), threads,
                [=](const double* pixel, double* work, double* value) {
                  double* deviations = work;
                  Deviations(pixel, m, bands, count, deviations);
                  return rule(static_cast<int>(bands), static_cast<int>(count),
                              deviations, inverse, deviations + count * bands,
                              value);
                });
}

void Mahalanobis(const py::array& image, const py::array& means,
                 const py::array& inverse_covariances, bool use_threshold,
                 double threshold, py::array& classes, py::array& values,
                 int threads) {
  ClassifyByDeviations(
      image, means, inverse_covariances, classes, values, threads,
      [=](int bands, int count, const double* deviations, const double* inverse,
          double* work_row, double* value) {
        return Mahala_Classify(bands, count, deviations, inverse, use_threshold,
                               threshold, value, work_row, work_row + bands);
      });
}

void MaximumLikelihood(const py::array& image, const py::array& means,
                       const py::array& inverse_covariances,
                       const py::array& priors, const py::array& determinants,
                       py::array& classes, py::array& values, int threads) {
  const std::size_t count = ClassCount(means, "means", ShapeOf(image).bands);
  const double* p = In<double>(priors, "priors", count);
  const double* d = In<double>(determinants, "determinants", count);
  ClassifyByDeviations(
      image, means, inverse_covariances, classes, values, threads,
      [=](int bands, int count, const double* deviations, const double* inverse,
          double* work_row, double* value) {
        return MaxLike_Classify(bands, count, deviations, inverse, p, d, value,
                                work_row, work_row + bands);
      });
}

void SpectralAngle(const py::array& image, const py::array& spectra,
                   const py::array& square_norms, bool use_threshold,
                   double threshold, py::array& classes, py::array& values,
                   int threads) {
  const ImageShape shape = ShapeOf(image);
  const std::size_t count = ClassCount(spectra, "spectra", shape.bands);
  const double* s = In<double>(spectra, "spectra", count * shape.bands);
  const double* n = In<double>(square_norms, "square_norms", count);
  const int bands = static_cast<int>(shape.bands);
  const int class_count = static_cast<int>(count);
  ClassifyImage(image, classes, values, 0, count * shape.bands, threads,
                [=](const double* pixel, double*, double* value) {
                  return SpectralAngle_Classify(bands, class_count, pixel, s, n,
                                                use_threshold, threshold,
                                                value);
                });
}

// The network's layer sizes, checked against its weight arrays.
struct Network {
  int inputs;
  int hiddens;
  int outputs;
  const double* input_weights;
  const double* output_weights;
};

Network NetworkOf(const py::array& input_weights,
                  const py::array& output_weights) {
  Require(input_weights.ndim() == 2 && output_weights.ndim() == 2 &&
              input_weights.shape(1) == output_weights.shape(0),
          "input_weights must be (inputs, hidden) and output_weights "
          "(hidden, outputs)");
  const std::size_t inputs = static_cast<std::size_t>(input_weights.shape(0));
  const std::size_t hiddens = static_cast<std::size_t>(input_weights.shape(1));
  const std::size_t outputs = static_cast<std::size_t>(output_weights.shape(1));
  return Network{
      AsInt(inputs, "the number of inputs"),
      AsInt(hiddens, "the number of hidden nodes"),
      AsInt(outputs, "the number of outputs"),
      In<double>(input_weights, "input_weights", inputs * hiddens),
      In<double>(output_weights, "output_weights", hiddens * outputs)};
}

// Seedable initialisation: the library's scaling of one draw per weight,
// the draws coming from a 64-bit Mersenne twister as doubles in [0, 1).
void NetworkInit(py::array& input_weights, py::array& output_weights,
                 std::uint64_t seed) {
  const Network net = NetworkOf(input_weights, output_weights);
  double* in = Out<double>(input_weights, "input_weights",
                           static_cast<std::size_t>(net.inputs) * net.hiddens);
  double* out =
      Out<double>(output_weights, "output_weights",
                  static_cast<std::size_t>(net.hiddens) * net.outputs);
  std::mt19937_64 generator(seed);
  zor::classify::InitWeights(
      net.inputs, net.hiddens, net.outputs, in, out,
      [](void* context) {
        auto& g = *static_cast<std::mt19937_64*>(context);
        return static_cast<double>(g() >> 11) * 0x1.0p-53;
      },
      &generator);
}

// Trains the network in place for `epochs` passes over the samples, each
// sample in turn: forward pass, error against its label, back-propagation.
// history (epochs x 3) receives per epoch the mean of the samples' errors,
// the largest node error and the fraction of samples classified correctly
// before their update. A signal (Ctrl-C) stops the training between two
// samples, the weights as the samples before updated them.
void NetworkTrain(py::array& input_weights, py::array& output_weights,
                  const py::array& samples, const py::array& labels, int epochs,
                  double learning_rate, py::array& history) {
  const Network net = NetworkOf(input_weights, output_weights);
  double* in = Out<double>(input_weights, "input_weights",
                           static_cast<std::size_t>(net.inputs) * net.hiddens);
  double* out =
      Out<double>(output_weights, "output_weights",
                  static_cast<std::size_t>(net.hiddens) * net.outputs);
  Require(samples.ndim() == 2 && samples.shape(1) == net.inputs,
          "samples must have shape (n, " + std::to_string(net.inputs) + ")");
  const std::size_t n = static_cast<std::size_t>(samples.shape(0));
  AsInt(n, "the number of samples");
  Require(epochs >= 0, "epochs must not be negative");
  const double* x = In<double>(samples, "samples", n * net.inputs);
  const double* y = In<double>(labels, "labels", n);
  double* h =
      Out<double>(history, "history", static_cast<std::size_t>(epochs) * 3);
  std::vector<double> hidden(net.hiddens), output(net.outputs),
      hidden_delta(net.hiddens), output_delta(net.outputs);

  WithoutGilUntilSignal([&](detail::SignalWatch& watch) {
    for (int epoch = 0; epoch < epochs; ++epoch) {
      double error_sum = 0.0;
      double max_error = 0.0;
      std::size_t correct_count = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (watch.Stopped()) return;
        const double* input = x + i * net.inputs;
        Forward_Prop(net.inputs, net.hiddens, net.outputs, input, hidden.data(),
                     output.data(), in, out);
        int correct = 0;
        error_sum +=
            Calculate_Error(static_cast<int>(i), net.outputs, y, output.data(),
                            output_delta.data(), &max_error, &correct);
        correct_count += correct != 0;
        Backward_Prop(learning_rate, net.inputs, net.hiddens, net.outputs,
                      input, hidden.data(), output.data(), in, out,
                      hidden_delta.data(), output_delta.data());
      }
      const double count = static_cast<double>(n);
      h[3 * epoch] = n > 0 ? error_sum / count : 0.0;
      h[3 * epoch + 1] = max_error;
      h[3 * epoch + 2] =
          n > 0 ? static_cast<double>(correct_count) / count : 0.0;
    }
  });
}

void NetworkClassify(const py::array& input_weights,
                     const py::array& output_weights, const py::array& image,
                     py::array& classes, py::array& values, int threads) {
  const Network net = NetworkOf(input_weights, output_weights);
  Require(ShapeOf(image).bands == static_cast<std::size_t>(net.inputs),
          "image must have one band per network input (" +
              std::to_string(net.inputs) + ")");
  ClassifyImage(
      image, classes, values,
      static_cast<std::size_t>(net.hiddens) + net.outputs,
      (static_cast<std::size_t>(net.inputs) + net.outputs + 20) *
          static_cast<std::size_t>(net.hiddens),
      threads, [net](const double* pixel, double* work, double* value) {
        return NeuralNet_Classify(net.inputs, net.hiddens, net.outputs,
                                  net.input_weights, net.output_weights, pixel,
                                  work, work + net.hiddens, value);
      });
}

}  // namespace

void RegisterClassify(py::module_& m) {
  using namespace pybind11::literals;
  m.def("minimum_distance", &MinimumDistance, "image"_a, "means"_a,
        "use_threshold"_a, "threshold"_a, "classes"_a, "values"_a, "threads"_a);
  m.def("parallelepiped", &Parallelepiped, "image"_a, "means"_a,
        "half_widths"_a, "force_assign"_a, "classes"_a, "values"_a,
        "threads"_a);
  m.def("mahalanobis", &Mahalanobis, "image"_a, "means"_a,
        "inverse_covariances"_a, "use_threshold"_a, "threshold"_a, "classes"_a,
        "values"_a, "threads"_a);
  m.def("maximum_likelihood", &MaximumLikelihood, "image"_a, "means"_a,
        "inverse_covariances"_a, "priors"_a, "determinants"_a, "classes"_a,
        "values"_a, "threads"_a);
  m.def("spectral_angle", &SpectralAngle, "image"_a, "spectra"_a,
        "square_norms"_a, "use_threshold"_a, "threshold"_a, "classes"_a,
        "values"_a, "threads"_a);
  m.def("network_init", &NetworkInit, "input_weights"_a, "output_weights"_a,
        "seed"_a);
  m.def("network_train", &NetworkTrain, "input_weights"_a, "output_weights"_a,
        "samples"_a, "labels"_a, "epochs"_a, "learning_rate"_a, "history"_a);
  m.def("network_classify", &NetworkClassify, "input_weights"_a,
        "output_weights"_a, "image"_a, "classes"_a, "values"_a, "threads"_a);
}

}  // namespace zorpy
