// Classification and the network: the five decision rules, Forward_Prop,
// NeuralNet_Classify, Calculate_Error, Backward_Prop, InitNNWeight.
//
// A decision rule's choice is checked against the rule applied to each
// class alone (a call with one class): the winner must be the first class
// with the best single-class value, its value the one written, and the
// rejection rules (start value, threshold, boxes) must decide -1 exactly
// as documented. The network's classification must agree with its own
// forward pass.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "harness.h"
#include "zor_math.h"

namespace {

using zor::fuzz::Block;
using zor::fuzz::Canary;
using zor::fuzz::Input;

using zor::fuzz::Extent;

struct Choice {
  int winner;
  double value;
};

// The class the rules must choose from the single-class values: the first
// strictly better than everything before it, starting from `start`.
Choice Expected(const std::vector<double>& values, bool largest, double start) {
  Choice c{-1, start};
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (largest ? values[i] > c.value : values[i] < c.value) {
      c = {static_cast<int>(i), values[i]};
    }
  }
  return c;
}

// Runs `classify(count, first_class, single, out)` for all classes and for
// each class alone (single: with its rejection rule off), with the value
// output filled with each canary, and checks the choice. Returns the best
// class and value that the single-class calls give.
template <class Classify>
Choice CheckRule(int class_count, bool largest, Classify classify) {
  const double start = largest ? -1e30 : 1e32;
  std::vector<Choice> runs;
  for (int canary : zor::fuzz::kCanaries) {
    double value = Canary<double>(canary);
    const int winner = classify(class_count, 0, false, &value);
    runs.push_back({winner, value});
  }
  ZOR_FUZZ_CHECK(runs[0].winner == runs[1].winner &&
                     zor::fuzz::SameBits(runs[0].value, runs[1].value),
                 "value not written, or result depends on it");
  const Choice full = runs[0];
  ZOR_FUZZ_CHECK(
      full.winner == -1 || (full.winner >= 0 && full.winner < class_count),
      "class number out of range");

  std::vector<double> singles;
  for (int i = 0; i < class_count; ++i) {
    double value = Canary<double>(0);
    classify(1, i, true, &value);
    singles.push_back(value);
  }
  const Choice best = Expected(singles, largest, start);
  ZOR_FUZZ_CHECK(zor::fuzz::SameBits(full.value, best.value),
                 "written value is not the best single-class value");
  // The caller decides the rejection; the winner can only be this class.
  ZOR_FUZZ_CHECK(full.winner == -1 || full.winner == best.winner,
                 "winner is not the first best class");
  return {best.winner, best.value};
}

// With the threshold enabled a best value above it rejects the pixel.
void CheckThreshold(const Choice& best, int winner, int use_threshold,
                    double threshold) {
  const bool rejected = use_threshold != 0 && best.value > threshold;
  ZOR_FUZZ_CHECK(winner == (rejected ? -1 : best.winner), "threshold rule");
}

struct Pixel {
  int bands;
  int classes;
  int use_threshold;
  double threshold;
};

Pixel DecodePixel(Input& in) {
  Pixel p;
  p.bands = in.Count(7);
  p.classes = in.Count(7);
  p.use_threshold = in.Flag() ? static_cast<std::int8_t>(in.Byte()) : 0;
  p.threshold = in.Double();
  return p;
}

void MinimumDistance(Input& in) {
  const Pixel p = DecodePixel(in);
  const std::size_t b = Extent(p.bands), c = Extent(p.classes);
  if (b > 4096 || c > 4096 || b * c > 4096) return;
  const Block<double> pixel = zor::fuzz::Doubles(in, b);
  const Block<double> means = zor::fuzz::Doubles(in, b * c);
  const Choice best = CheckRule(
      p.classes, false, [&](int count, int first, bool single, double* out) {
        return MinDis_Classify(p.bands, count, pixel.data(),
                               means.data() + first * b,
                               single ? 0 : p.use_threshold, p.threshold, out);
      });
  double value;
  CheckThreshold(best,
                 MinDis_Classify(p.bands, p.classes, pixel.data(), means.data(),
                                 p.use_threshold, p.threshold, &value),
                 p.use_threshold, p.threshold);
}

void Parallelepiped(Input& in) {
  const Pixel p = DecodePixel(in);
  const std::size_t b = Extent(p.bands), c = Extent(p.classes);
  if (b > 4096 || c > 4096 || b * c > 4096) return;
  const Block<double> pixel = zor::fuzz::Doubles(in, b);
  const Block<double> means = zor::fuzz::Doubles(in, b * c);
  const Block<double> halves = zor::fuzz::Doubles(in, b * c);
  const int force = p.use_threshold;
  const Choice best = CheckRule(
      p.classes, false, [&](int count, int first, bool single, double* out) {
        return Parallel_Classify(
            p.bands, count, pixel.data(), means.data() + first * b,
            halves.data() + first * b, single ? 1 : force, out);
      });
  // Forced, the nearest class wins whether or not a box holds the pixel.
  double value;
  const int winner =
      Parallel_Classify(p.bands, p.classes, pixel.data(), means.data(),
                        halves.data(), force, &value);
  if (force != 0) ZOR_FUZZ_CHECK(winner == best.winner, "forced assignment");
}

// Mahalanobis and maximum likelihood share their inputs; both need at
// least one band.
void Quadratic(Input& in, bool likelihood) {
  const Pixel p = DecodePixel(in);
  const int bands = p.bands < 1 ? 1 : p.bands;
  const std::size_t b = static_cast<std::size_t>(bands), c = Extent(p.classes);
  if (b > 64 || c > 4096 || b * b * c > 4096) return;
  const Block<double> deviations = zor::fuzz::Doubles(in, b * c);
  const Block<double> inverses = zor::fuzz::Doubles(in, b * b * c);
  const Block<double> priors = zor::fuzz::Doubles(in, c);
  const Block<double> determinants = zor::fuzz::Doubles(in, c);

  // The work arrays hold the last class's products afterwards, whatever
  // they held before.
  std::vector<Block<double>> work;
  const auto classify = [&](int count, int first, bool single, double* out,
                            int canary) {
    Block<double> row(b), scalar(1);
    row.Fill(Canary<double>(canary));
    scalar.Fill(Canary<double>(canary));
    const double* dev = deviations.data() + first * b;
    const double* inv = inverses.data() + first * b * b;
    const int winner =
        likelihood
            ? MaxLike_Classify(bands, count, dev, inv, priors.data() + first,
                               determinants.data() + first, out, row.data(),
                               scalar.data())
            : Mahala_Classify(bands, count, dev, inv,
                              single ? 0 : p.use_threshold, p.threshold, out,
                              row.data(), scalar.data());
    if (!single) {
      work.push_back(row);
      work.push_back(scalar);
    }
    return winner;
  };
  const Choice best =
      CheckRule(p.classes, likelihood,
                [&](int count, int first, bool single, double* out) {
                  return classify(count, first, single, out, 0);
                });
  double value;
  const int winner = classify(p.classes, 0, false, &value, 1);
  if (likelihood) {
    ZOR_FUZZ_CHECK(winner == best.winner, "largest score");
  } else {
    CheckThreshold(best, winner, p.use_threshold, p.threshold);
  }
  if (p.classes >= 1) {
    ZOR_FUZZ_CHECK(work.front().SameBits(work[work.size() - 2]) &&
                       work[1].SameBits(work.back()),
                   "work arrays depend on their previous contents");
  }
}

void SpectralAngle(Input& in) {
  const Pixel p = DecodePixel(in);
  const std::size_t b = Extent(p.bands), c = Extent(p.classes);
  if (b > 4096 || c > 4096 || b * c > 4096) return;
  Block<double> pixel = zor::fuzz::Doubles(in, b);
  const Block<double> spectra = zor::fuzz::Doubles(in, b * c);
  const Block<double> norms = zor::fuzz::Doubles(in, c);
  if (c == 0) pixel.HideAll();  // without classes the pixel is not read
  const Choice best = CheckRule(
      p.classes, false, [&](int count, int first, bool single, double* out) {
        if (count > 0) pixel.Expose();
        return SpectralAngle_Classify(
            p.bands, count, pixel.data(), spectra.data() + first * b,
            norms.data() + first, single ? 0 : p.use_threshold, p.threshold,
            out);
      });
  double value;
  CheckThreshold(best,
                 SpectralAngle_Classify(p.bands, p.classes, pixel.data(),
                                        spectra.data(), norms.data(),
                                        p.use_threshold, p.threshold, &value),
                 p.use_threshold, p.threshold);
}

struct Network {
  int inputs, hiddens, outputs;
  std::size_t i, h, o;
};

Network DecodeNetwork(Input& in) {
  Network n;
  n.inputs = in.Count(6);
  n.hiddens = in.Count(6);
  n.outputs = in.Count(6);
  n.i = Extent(n.inputs);
  n.h = Extent(n.hiddens);
  n.o = Extent(n.outputs);
  return n;
}

void Forward(Input& in) {
  const Network n = DecodeNetwork(in);
  if (n.i > 4096 || n.h > 4096 || n.o > 4096 || n.i * n.h > 4096 ||
      n.h * n.o > 4096)
    return;
  const Block<double> input = zor::fuzz::Doubles(in, n.i);
  const Block<double> input_weights = zor::fuzz::Doubles(in, n.i * n.h);
  const Block<double> output_weights = zor::fuzz::Doubles(in, n.h * n.o);

  std::vector<Block<double>> passes;
  for (int canary : zor::fuzz::kCanaries) {
    Block<double> hidden(n.h), output(n.o);
    hidden.Fill(Canary<double>(canary));
    output.Fill(Canary<double>(canary));
    Forward_Prop(n.inputs, n.hiddens, n.outputs, input.data(), hidden.data(),
                 output.data(), input_weights.data(), output_weights.data());
    passes.push_back(hidden);
    passes.push_back(output);
  }
  ZOR_FUZZ_CHECK(passes[0].SameBits(passes[2]) && passes[1].SameBits(passes[3]),
                 "forward pass depends on the outputs' previous contents");

  // Classification runs the same pass and picks the first most active node.
  Block<double> hidden(n.h), output(n.o);
  double activation = Canary<double>(1);
  const int winner =
      NeuralNet_Classify(n.inputs, n.hiddens, n.outputs, input_weights.data(),
                         output_weights.data(), input.data(), hidden.data(),
                         output.data(), &activation);
  ZOR_FUZZ_CHECK(hidden.SameBits(passes[0]) && output.SameBits(passes[1]),
                 "classification's pass differs from Forward_Prop");
  Choice expected{-1, -1e32};
  for (std::size_t k = 0; k < n.o; ++k) {
    if (output[k] > expected.value) expected = {static_cast<int>(k), output[k]};
  }
  ZOR_FUZZ_CHECK(winner == expected.winner &&
                     zor::fuzz::SameBits(activation, expected.value),
                 "most active node");
}

void Error(Input& in) {
  const int outputs = in.Count(8);
  const std::size_t o = Extent(outputs);
  if (o > 4096) return;
  const std::size_t label_count = 1 + static_cast<std::size_t>(in.Below(4));
  const int label_index = in.Below(static_cast<int>(label_count));
  Block<double> labels(label_count);
  for (std::size_t k = 0; k < label_count; ++k) {
    // Labels are node numbers, or anything else.
    labels[k] =
        in.Flag() ? static_cast<double>(in.Below(10)) - 1.0 : in.Double();
  }
  // Only the named label is read.
  labels.Hide(0, static_cast<std::size_t>(label_index));
  labels.Hide(label_index + 1, label_count - label_index - 1);
  const Block<double> output = zor::fuzz::Doubles(in, o);
  const double max_error_in = in.Double();

  struct Result {
    double mean, max_error;
    int correct;
    Block<double> delta;
  };
  std::vector<Result> results;
  for (int canary : zor::fuzz::kCanaries) {
    Result r{0.0, max_error_in, Canary<int>(canary), Block<double>(o)};
    r.delta.Fill(Canary<double>(canary));
    r.mean = Calculate_Error(label_index, outputs, labels.data(), output.data(),
                             r.delta.data(), &r.max_error, &r.correct);
    results.push_back(r);
  }
  const Result& r = results[0];
  ZOR_FUZZ_CHECK(zor::fuzz::SameBits(r.mean, results[1].mean) &&
                     zor::fuzz::SameBits(r.max_error, results[1].max_error) &&
                     r.correct == results[1].correct &&
                     r.delta.SameBits(results[1].delta),
                 "result depends on the outputs' previous contents");
  ZOR_FUZZ_CHECK(r.correct == 0 || r.correct == 1, "correct flag");
  // The maximum error is only ever raised, and only to a node's error.
  ZOR_FUZZ_CHECK(zor::fuzz::SameBits(r.max_error, max_error_in) ||
                     r.max_error > max_error_in,
                 "maximum error lowered");
  if (outputs == 0) {
    ZOR_FUZZ_CHECK(zor::fuzz::SameBits(r.mean, 0.0) && r.correct == 0,
                   "no nodes");
  }
  labels.Expose();
  const double label = labels[label_index];
  if (!(label > -1.0 && label < static_cast<double>(outputs))) {
    ZOR_FUZZ_CHECK(r.correct == 0, "a label naming no node is never correct");
  }
}

void Backward(Input& in) {
  const Network n = DecodeNetwork(in);
  if (n.i > 4096 || n.h > 4096 || n.o > 4096 || n.i * n.h > 4096 ||
      n.h * n.o > 4096)
    return;
  const double rate = in.Double();
  const Block<double> input = zor::fuzz::Doubles(in, n.i);
  const Block<double> hidden = zor::fuzz::Doubles(in, n.h);
  const Block<double> output_delta = zor::fuzz::Doubles(in, n.o);
  const Block<double> input_weights = zor::fuzz::Doubles(in, n.i * n.h);
  const Block<double> output_weights = zor::fuzz::Doubles(in, n.h * n.o);
  // `output` is not read.
  Block<double> output(n.o);
  output.HideAll();

  std::vector<Block<double>> results;
  for (int canary : zor::fuzz::kCanaries) {
    Block<double> iw(input_weights), ow(output_weights), hidden_delta(n.h);
    hidden_delta.Fill(Canary<double>(canary));
    Backward_Prop(rate, n.inputs, n.hiddens, n.outputs, input.data(),
                  hidden.data(), output.data(), iw.data(), ow.data(),
                  hidden_delta.data(), output_delta.data());
    results.push_back(iw);
    results.push_back(ow);
    results.push_back(hidden_delta);
  }
  for (std::size_t k = 0; k < 3; ++k) {
    ZOR_FUZZ_CHECK(results[k].SameBits(results[k + 3]),
                   "update depends on the outputs' previous contents");
  }
}

// Seeded from the clock, so only its invariants can be checked: every
// weight in [-0.25, 0.25], the largest draw at +0.25 exactly (all -0.25
// when every draw is 0), and nothing outside the two matrices written.
void Initialise(Input& in) {
  const Network n = DecodeNetwork(in);
  if (n.i > 4096 || n.h > 4096 || n.o > 4096 || n.i * n.h > 4096 ||
      n.h * n.o > 4096)
    return;
  Block<double> input_weights(n.i * n.h), output_weights(n.h * n.o);
  input_weights.Fill(Canary<double>(0));
  output_weights.Fill(Canary<double>(1));
  InitNNWeight(n.inputs, n.hiddens, n.outputs, input_weights.data(),
               output_weights.data());
  double largest = -1.0;
  bool all_low = true;
  for (const Block<double>* block : {&input_weights, &output_weights}) {
    for (std::size_t k = 0; k < block->size(); ++k) {
      const double w = (*block)[k];
      ZOR_FUZZ_CHECK(w >= -0.25 && w <= 0.25, "weight out of range");
      if (w > largest) largest = w;
      if (w != -0.25) all_low = false;
    }
  }
  if (input_weights.size() + output_weights.size() > 0) {
    ZOR_FUZZ_CHECK(largest == 0.25 || all_low, "largest draw not at +0.25");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  Input in(data, size);
  switch (in.Below(10)) {
    case 0: MinimumDistance(in); break;
    case 1: Parallelepiped(in); break;
    case 2: Quadratic(in, false); break;
    case 3: Quadratic(in, true); break;
    case 4: SpectralAngle(in); break;
    case 5: Forward(in); break;
    case 6: Error(in); break;
    case 7: Backward(in); break;
    default: Initialise(in); break;
  }
  return 0;
}
