// Per-pixel cost of the classifiers: each decision rule with 6 bands and 16
// classes, and NeuralNet_Classify with 6 inputs, 16 hidden and 8 output
// nodes, in nanoseconds per call. Every call is paired with the same
// formula written inline here ("<name>/inline"); the covariance rules also
// with a formula whose sums run through the work arrays as the library's
// matrix product runs them ("<name>/inline_work_arrays"). After the runs a
// table gives the ratio of each library call to its inline formula. Before
// timing, both sides classify every pixel and must agree bit for bit.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zor_math.h"

namespace {

constexpr int kBands = 6;
constexpr int kClasses = 16;
constexpr int kHidden = 16;
constexpr int kOutputs = 8;
constexpr int kPixels = 64;  // cycled through, so no call sees a constant

// Class statistics and pixels, shared by every benchmark.
struct Data {
  std::vector<double> pixels;       // kPixels x kBands
  std::vector<double> means;        // kClasses x kBands
  std::vector<double> half_widths;  // kClasses x kBands
  std::vector<double> deviations;   // kPixels x kClasses x kBands
  std::vector<double> inverses;     // kClasses x kBands x kBands
  std::vector<double> priors, determinants, square_norms;  // kClasses
  std::vector<double> input_weights;                       // kBands x kHidden
  std::vector<double> output_weights;                      // kHidden x kOutputs
  double threshold = 0;
  // The sizes again, as values only known at run time.
  int bands = kBands, classes = kClasses, hidden = kHidden, outputs = kOutputs;

  Data() {
    std::mt19937_64 rng(6016);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto fill = [&](std::vector<double>& v, std::size_t n, double low,
                          double high) {
      v.resize(n);
      for (double& x : v) x = low + (high - low) * unit(rng);
    };
    fill(pixels, kPixels * kBands, 0, 255);
    fill(means, kClasses * kBands, 0, 255);
    fill(half_widths, kClasses * kBands, 20, 90);
    fill(priors, kClasses, 0.01, 0.2);
    fill(determinants, kClasses, 1e3, 1e9);
    fill(input_weights, kBands * kHidden, -0.25, 0.25);
    fill(output_weights, kHidden * kOutputs, -0.25, 0.25);
    // Inverse covariances: diagonally dominant, symmetric.
    inverses.assign(kClasses * kBands * kBands, 0.0);
    for (int c = 0; c < kClasses; ++c) {
      double* m = &inverses[c * kBands * kBands];
      for (int k = 0; k < kBands; ++k) {
        for (int j = k; j < kBands; ++j) {
          const double v =
              k == j ? 0.01 + 0.01 * unit(rng) : 0.002 * (unit(rng) - 0.5);
          m[k * kBands + j] = m[j * kBands + k] = v;
        }
      }
    }
    deviations.resize(kPixels * kClasses * kBands);
    for (int p = 0; p < kPixels; ++p) {
      for (int c = 0; c < kClasses; ++c) {
        for (int j = 0; j < kBands; ++j) {
          deviations[(p * kClasses + c) * kBands + j] =
              pixels[p * kBands + j] - means[c * kBands + j];
        }
      }
    }
    square_norms.resize(kClasses);
    for (int c = 0; c < kClasses; ++c) {
      double n = 0;
      for (int j = 0; j < kBands; ++j) {
        n = n + means[c * kBands + j] * means[c * kBands + j];
      }
      square_norms[c] = n;
    }
    threshold = 1e4;  // squared distance: rejects some pixels, not all
  }

  const double* Pixel(int p) const { return &pixels[p * kBands]; }
  const double* Deviations(int p) const {
    return &deviations[p * kClasses * kBands];
  }
};

const Data& Shared() {
  static const Data data;
  return data;
}

// One way of classifying pixel p: returns the class, writes the value.
using Classifier = int (*)(const Data&, int p, double* value);

// Rejection thresholds of the rules that have one: each rejects some of the
// pixels and accepts others.
constexpr double kMahalaThreshold = 200.0;
constexpr double kAngleThreshold = 0.3;

// ---- Library calls -------------------------------------------------------

int LibraryMinDis(const Data& d, int p, double* value) {
  return MinDis_Classify(kBands, kClasses, d.Pixel(p), d.means.data(), 1,
                         d.threshold, value);
}

int LibraryParallel(const Data& d, int p, double* value) {
  return Parallel_Classify(kBands, kClasses, d.Pixel(p), d.means.data(),
                           d.half_widths.data(), 0, value);
}

int LibraryMahala(const Data& d, int p, double* value) {
  double work_row[kBands], work_scalar;
  return Mahala_Classify(kBands, kClasses, d.Deviations(p), d.inverses.data(),
                         1, kMahalaThreshold, value, work_row, &work_scalar);
}

int LibraryMaxLike(const Data& d, int p, double* value) {
  double work_row[kBands], work_scalar;
  return MaxLike_Classify(kBands, kClasses, d.Deviations(p), d.inverses.data(),
                          d.priors.data(), d.determinants.data(), value,
                          work_row, &work_scalar);
}

int LibrarySpectralAngle(const Data& d, int p, double* value) {
  return SpectralAngle_Classify(kBands, kClasses, d.Pixel(p), d.means.data(),
                                d.square_norms.data(), 1, kAngleThreshold,
                                value);
}

int LibraryNeuralNet(const Data& d, int p, double* value) {
  double hidden[kHidden], output[kOutputs];
  return NeuralNet_Classify(kBands, kHidden, kOutputs, d.input_weights.data(),
                            d.output_weights.data(), d.Pixel(p), hidden, output,
                            value);
}

// ---- The same formulas inline --------------------------------------------
// The sizes are read from the data at run time, as a host's own loop would
// have them, so the compiler cannot unroll for a known band count.

int InlineMinDis(const Data& d, int p, double* value) {
  const int bands = d.bands;
  const double* x = d.Pixel(p);
  double best = 1e32;
  int winner = -1;
  for (int i = 0; i < d.classes; ++i) {
    const double* m = &d.means[i * bands];
    double s = 0.0;
    for (int j = 0; j < bands; ++j) {
      const double t = x[j] - m[j];
      s = s + t * t;
    }
    if (s < best) best = s, winner = i;
  }
  *value = best;
  return best > d.threshold ? -1 : winner;
}

int InlineParallel(const Data& d, int p, double* value) {
  const int bands = d.bands;
  const double* x = d.Pixel(p);
  double best = 1e32;
  int winner = -1;
  bool found = false;
  for (int i = 0; i < d.classes; ++i) {
    const double* m = &d.means[i * bands];
    const double* w = &d.half_widths[i * bands];
    bool inside = true;
    double s = 0.0;
    for (int j = 0; j < bands; ++j) {
      const double a = std::fabs(x[j] - m[j]);
      if (a > w[j]) inside = false;
      s = s + a * a;
    }
    if (inside) found = true;
    const double v = std::sqrt(s);
    if (v < best) best = v, winner = i;
  }
  *value = best;
  return found ? winner : -1;
}

// v^T * M * v with the row v^T * M held in a local array.
double InlineQuadraticForm(int n, const double* v, const double* m) {
  double row[kBands];
  for (int j = 0; j < n; ++j) row[j] = 0.0;
  for (int k = 0; k < n; ++k) {
    for (int j = 0; j < n; ++j) row[j] = v[k] * m[k * n + j] + row[j];
  }
  double s = 0.0;
  for (int j = 0; j < n; ++j) s = row[j] * v[j] + s;
  return s;
}

// The same, with the sums accumulating in the work arrays as the library's
// matrix product accumulates them: the compiler must assume that the arrays
// may share storage with the operands, so every step goes through memory.
// File-scope arrays keep it from proving otherwise.
double g_work_row[kBands];
double g_work_scalar[1];

double InlineQuadraticFormInWorkArrays(int n, const double* v,
                                       const double* m) {
  double* row = g_work_row;
  for (int j = 0; j < n; ++j) row[j] = 0.0;
  for (int k = 0; k < n; ++k) {
    for (int j = 0; j < n; ++j) row[j] = v[k] * m[k * n + j] + row[j];
  }
  g_work_scalar[0] = 0.0;
  for (int j = 0; j < n; ++j) {
    g_work_scalar[0] = row[j] * v[j] + g_work_scalar[0];
  }
  return g_work_scalar[0];
}

using QuadraticFormFn = double (*)(int n, const double* v, const double* m);

template <QuadraticFormFn kForm>
int InlineMahala(const Data& d, int p, double* value) {
  const int bands = d.bands;
  const double* dev = d.Deviations(p);
  double best = 1e32;
  int winner = -1;
  for (int i = 0; i < d.classes; ++i) {
    const double q =
        kForm(bands, &dev[i * bands], &d.inverses[i * bands * bands]);
    if (q < best) best = q, winner = i;
  }
  *value = best;
  return best > kMahalaThreshold ? -1 : winner;
}

template <QuadraticFormFn kForm>
int InlineMaxLike(const Data& d, int p, double* value) {
  const int bands = d.bands;
  const double* dev = d.Deviations(p);
  double best = -1e30;
  int winner = -1;
  for (int i = 0; i < d.classes; ++i) {
    const double q =
        kForm(bands, &dev[i * bands], &d.inverses[i * bands * bands]);
    const double score = (std::log(std::fabs(d.priors[i])) -
                          0.5 * std::log(std::fabs(d.determinants[i]))) -
                         0.5 * q;
    if (score > best) best = score, winner = i;
  }
  *value = best;
  return winner;
}

int InlineSpectralAngle(const Data& d, int p, double* value) {
  const int bands = d.bands;
  const double* x = d.Pixel(p);
  double ss = 0.0;
  for (int j = 0; j < bands; ++j) ss = ss + x[j] * x[j];
  const double pixel_norm = std::sqrt(ss);
  double best = 1e32;
  int winner = -1;
  for (int i = 0; i < d.classes; ++i) {
    const double* s = &d.means[i * bands];
    double dot = 0.0;
    for (int j = 0; j < bands; ++j) dot = dot + x[j] * s[j];
    const double angle =
        std::fabs(std::acos(dot / (std::sqrt(d.square_norms[i]) * pixel_norm)));
    if (angle < best) best = angle, winner = i;
  }
  *value = best;
  return best > kAngleThreshold ? -1 : winner;
}

// The forward pass with its sums in the hidden and output arrays.
int InlineNeuralNet(const Data& d, int p, double* value) {
  const int inputs = d.bands, hiddens = d.hidden, outputs = d.outputs;
  const double* x = d.Pixel(p);
  const double* iw = d.input_weights.data();
  const double* ow = d.output_weights.data();
  double hidden[kHidden], output[kOutputs];
  for (int h = 0; h < hiddens; ++h) {
    hidden[h] = 0.0;
    for (int j = 0; j < inputs; ++j) {
      hidden[h] = x[j] * iw[j * hiddens + h] + hidden[h];
    }
    hidden[h] = 1.0 / (std::exp(-hidden[h]) + 1.0);
  }
  double best = -1e32;
  int winner = -1;
  for (int o = 0; o < outputs; ++o) {
    output[o] = 0.0;
    for (int h = 0; h < hiddens; ++h) {
      output[o] = hidden[h] * ow[h * outputs + o] + output[o];
    }
    output[o] = 1.0 / (std::exp(-output[o]) + 1.0);
    if (output[o] > best) best = output[o], winner = o;
  }
  benchmark::DoNotOptimize(output);
  *value = best;
  return winner;
}

// One timed way of classifying, by benchmark name.
struct Timed {
  const char* name;
  Classifier classify;
};

const Timed kTimed[] = {
    {"MinDis_Classify/library", LibraryMinDis},
    {"MinDis_Classify/inline", InlineMinDis},
    {"Parallel_Classify/library", LibraryParallel},
    {"Parallel_Classify/inline", InlineParallel},
    {"Mahala_Classify/library", LibraryMahala},
    {"Mahala_Classify/inline", InlineMahala<InlineQuadraticForm>},
    {"Mahala_Classify/inline_work_arrays",
     InlineMahala<InlineQuadraticFormInWorkArrays>},
    {"MaxLike_Classify/library", LibraryMaxLike},
    {"MaxLike_Classify/inline", InlineMaxLike<InlineQuadraticForm>},
    {"MaxLike_Classify/inline_work_arrays",
     InlineMaxLike<InlineQuadraticFormInWorkArrays>},
    {"SpectralAngle_Classify/library", LibrarySpectralAngle},
    {"SpectralAngle_Classify/inline", InlineSpectralAngle},
    {"NeuralNet_Classify/library", LibraryNeuralNet},
    {"NeuralNet_Classify/inline", InlineNeuralNet},
};

// A row of the ratio table: a library call against an inline formula, by
// benchmark name.
struct Ratio {
  const char* label;
  const char* library;
  const char* formula;
};

const Ratio kRatios[] = {
    {"MinDis_Classify", "MinDis_Classify/library", "MinDis_Classify/inline"},
    {"Parallel_Classify", "Parallel_Classify/library",
     "Parallel_Classify/inline"},
    {"Mahala_Classify", "Mahala_Classify/library", "Mahala_Classify/inline"},
    {"  sums in work arrays", "Mahala_Classify/library",
     "Mahala_Classify/inline_work_arrays"},
    {"MaxLike_Classify", "MaxLike_Classify/library", "MaxLike_Classify/inline"},
    {"  sums in work arrays", "MaxLike_Classify/library",
     "MaxLike_Classify/inline_work_arrays"},
    {"SpectralAngle_Classify", "SpectralAngle_Classify/library",
     "SpectralAngle_Classify/inline"},
    {"NeuralNet_Classify", "NeuralNet_Classify/library",
     "NeuralNet_Classify/inline"},
};

Classifier Find(const char* name) {
  for (const Timed& timed : kTimed) {
    if (std::strcmp(timed.name, name) == 0) return timed.classify;
  }
  return nullptr;
}

void Classify(benchmark::State& state, Classifier classify) {
  const Data& d = Shared();
  int p = 0;
  for (auto _ : state) {
    double value;
    benchmark::DoNotOptimize(classify(d, p, &value));
    benchmark::DoNotOptimize(value);
    p = (p + 1) % kPixels;
  }
}

std::uint64_t Bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Every inline formula gives the same class and value bits per pixel as
// the library call it is compared with.
bool FormulasAgree() {
  bool agree = true;
  for (const Ratio& ratio : kRatios) {
    const Classifier library = Find(ratio.library);
    const Classifier formula = Find(ratio.formula);
    for (int p = 0; p < kPixels; ++p) {
      double a = 0, b = 0;
      const int ca = library(Shared(), p, &a);
      const int cb = formula(Shared(), p, &b);
      if (ca != cb || Bits(a) != Bits(b)) {
        std::fprintf(stderr,
                     "%s: pixel %d: library %d %.17g, inline %d %.17g\n",
                     ratio.formula, p, ca, a, cb, b);
        agree = false;
      }
    }
  }
  return agree;
}

// The console output, plus the real time per call of every benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With --benchmark_repetitions the median of the repetitions counts,
      // otherwise the one run.
      const bool median =
          run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median ||
          (run.run_type == Run::RT_Iteration && run.repetitions <= 1)) {
        nanoseconds_[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
  }

  void PrintRatios() const {
    std::printf("\n%-24s %12s %12s %8s\n", "call", "library ns", "inline ns",
                "ratio");
    for (const Ratio& ratio : kRatios) {
      const auto library = nanoseconds_.find(ratio.library);
      const auto formula = nanoseconds_.find(ratio.formula);
      if (library == nanoseconds_.end() || formula == nanoseconds_.end()) {
        continue;
      }
      std::printf("%-24s %12.1f %12.1f %8.2f\n", ratio.label, library->second,
                  formula->second, library->second / formula->second);
    }
  }

 private:
  std::map<std::string, double> nanoseconds_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!FormulasAgree()) return 1;
  for (const Timed& timed : kTimed) {
    benchmark::RegisterBenchmark(timed.name, Classify, timed.classify)
        ->Unit(benchmark::kNanosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
