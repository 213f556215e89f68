// The neural-network classifier: InitNNWeight, Forward_Prop,
// Calculate_Error, Backward_Prop, NeuralNet_Classify and Sigmoid.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <vector>

#include "classify/classify.h"
#include "support/bits.h"
#include "zor_math.h"

namespace {

using ::testing::Each;
using zor::classify::Sigmoid;
using zor::testing::Bits;
using zor::testing::BitsOf;
using zor::testing::kSentinelBits;
using zor::testing::Sentinel;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> Random(std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = value(rng);
  return v;
}

TEST(Sigmoid, HalfAtZeroAndSaturatesWithoutNaN) {
  EXPECT_EQ(Sigmoid(0.0), 0.5);
  EXPECT_EQ(Sigmoid(-1000.0), 0.0);
  EXPECT_EQ(Sigmoid(1000.0), 1.0);
}

// Runs InitNNWeight until a call starts and ends within one second, and
// returns that second: the seed it used.
std::time_t InitWithinOneSecond(int inputs, int hiddens, int outputs,
                                std::vector<double>& input_weights,
                                std::vector<double>& output_weights) {
  for (;;) {
    const std::time_t before = std::time(nullptr);
    InitNNWeight(inputs, hiddens, outputs, input_weights.data(),
                 output_weights.data());
    if (std::time(nullptr) == before) return before;
  }
}

TEST(InitNNWeight, DrawsInTheDocumentedOrderAndScale) {
  constexpr int kInputs = 3, kHidden = 4, kOutputs = 2;
  std::vector<double> input_weights(kInputs * kHidden);
  std::vector<double> output_weights(kHidden * kOutputs);
  const std::time_t seed = InitWithinOneSecond(kInputs, kHidden, kOutputs,
                                               input_weights, output_weights);

  // The same generator, seeded with the same second, drawn in the same
  // order: input weights hidden node by hidden node, then output weights
  // output node by output node.
  std::srand(static_cast<unsigned>(seed));
  std::vector<double> in(kInputs * kHidden), out(kHidden * kOutputs);
  double largest = 0;
  for (int h = 0; h < kHidden; ++h) {
    for (int j = 0; j < kInputs; ++j) {
      in[j * kHidden + h] = std::rand();
      largest = std::max(largest, in[j * kHidden + h]);
    }
  }
  for (int o = 0; o < kOutputs; ++o) {
    for (int h = 0; h < kHidden; ++h) {
      out[h * kOutputs + o] = std::rand();
      largest = std::max(largest, out[h * kOutputs + o]);
    }
  }
  for (double& w : in) w = 0.5 * w / largest - 0.25;
  for (double& w : out) w = 0.5 * w / largest - 0.25;
  EXPECT_EQ(BitsOf(input_weights), BitsOf(in));
  EXPECT_EQ(BitsOf(output_weights), BitsOf(out));

  std::vector<double> all(input_weights);
  all.insert(all.end(), output_weights.begin(), output_weights.end());
  EXPECT_EQ(*std::max_element(all.begin(), all.end()), 0.25);
  EXPECT_GE(*std::min_element(all.begin(), all.end()), -0.25);
}

TEST(InitNNWeight, TwoCallsInTheSameSecondGiveTheSameWeights) {
  for (;;) {
    std::vector<double> a_in(12), a_out(8), b_in(12), b_out(8);
    const std::time_t before = std::time(nullptr);
    InitNNWeight(3, 4, 2, a_in.data(), a_out.data());
    std::rand();  // another user of the generator in between
    InitNNWeight(3, 4, 2, b_in.data(), b_out.data());
    if (std::time(nullptr) != before) continue;
    EXPECT_EQ(BitsOf(a_in), BitsOf(b_in));
    EXPECT_EQ(BitsOf(a_out), BitsOf(b_out));
    return;
  }
}

// The forward pass written out plainly.
void PlainForward(int inputs, int hiddens, int outputs,
                  const std::vector<double>& input,
                  const std::vector<double>& input_weights,
                  const std::vector<double>& output_weights,
                  std::vector<double>& hidden, std::vector<double>& output) {
  hidden.assign(hiddens, 0.0);
  output.assign(outputs, 0.0);
  for (int h = 0; h < hiddens; ++h) {
    double sum = 0;
    for (int j = 0; j < inputs; ++j) {
      sum = input[j] * input_weights[j * hiddens + h] + sum;
    }
    hidden[h] = 1.0 / (std::exp(-sum) + 1.0);
  }
  for (int o = 0; o < outputs; ++o) {
    double sum = 0;
    for (int h = 0; h < hiddens; ++h) {
      sum = hidden[h] * output_weights[h * outputs + o] + sum;
    }
    output[o] = 1.0 / (std::exp(-sum) + 1.0);
  }
}

TEST(ForwardPass, ForwardPropAndNeuralNetClassifyMatchAPlainLoop) {
  constexpr int kInputs = 6, kHidden = 16, kOutputs = 8;
  std::mt19937_64 rng(42);
  for (int trial = 0; trial < 20; ++trial) {
    const std::vector<double> input = Random(kInputs, rng);
    const std::vector<double> iw = Random(kInputs * kHidden, rng);
    const std::vector<double> ow = Random(kHidden * kOutputs, rng);
    std::vector<double> hidden, output;
    PlainForward(kInputs, kHidden, kOutputs, input, iw, ow, hidden, output);
    const int winner = static_cast<int>(
        std::max_element(output.begin(), output.end()) - output.begin());

    std::vector<double> h1(kHidden), o1(kOutputs), h2(kHidden), o2(kOutputs);
    Forward_Prop(kInputs, kHidden, kOutputs, input.data(), h1.data(), o1.data(),
                 iw.data(), ow.data());
    EXPECT_EQ(BitsOf(h1), BitsOf(hidden));
    EXPECT_EQ(BitsOf(o1), BitsOf(output));

    double activation = Sentinel();
    EXPECT_EQ(
        NeuralNet_Classify(kInputs, kHidden, kOutputs, iw.data(), ow.data(),
                           input.data(), h2.data(), o2.data(), &activation),
        winner);
    EXPECT_EQ(BitsOf(h2), BitsOf(hidden));
    EXPECT_EQ(BitsOf(o2), BitsOf(output));
    EXPECT_EQ(Bits(activation), Bits(output[winner]));
  }
}

TEST(ForwardPass, SumsAccumulateInTheCallersArrays) {
  // `hidden` is the input array itself: hidden[0] = 0 wipes input 0 before
  // it is read, and hidden node 1 then reads hidden node 0's activation.
  //   hidden[0] = Sigmoid(0 * 0.5 + 2 * 0.25) = Sigmoid(0.5)
  //   hidden[1] = Sigmoid(s * 1 + s * 1) with s = Sigmoid(0.5)
  std::vector<double> buffer = {1, 2};
  const double iw[4] = {0.5, 1, 0.25, 1};  // [j * 2 + h]
  const double ow[2] = {1, 1};
  double output;
  Forward_Prop(2, 2, 1, buffer.data(), buffer.data(), &output, iw, ow);
  const double s = Sigmoid(0.5);
  EXPECT_EQ(Bits(buffer[0]), Bits(s));
  EXPECT_EQ(Bits(buffer[1]), Bits(Sigmoid(s + s)));
}

TEST(NeuralNetClassify, EqualActivationsGoToTheLowerNode) {
  // Output nodes 1 and 2 have the same weights, node 0 smaller ones.
  const double iw[2] = {1, 1};
  const double ow[6] = {0.1, 0.5, 0.5, 0.2, 0.7, 0.7};
  const double input[1] = {1};
  double hidden[2], output[3], activation;
  EXPECT_EQ(
      NeuralNet_Classify(1, 2, 3, iw, ow, input, hidden, output, &activation),
      1);
  EXPECT_EQ(output[1], output[2]);
  EXPECT_EQ(activation, output[1]);
}

TEST(NeuralNetClassify, NoNodeOrNoNumberIsNotClassified) {
  const double iw[2] = {1, 1}, ow[4] = {kNaN, kNaN, kNaN, kNaN};
  const double input[1] = {1};
  double hidden[2], output[2], activation = Sentinel();
  EXPECT_EQ(
      NeuralNet_Classify(1, 2, 0, iw, ow, input, hidden, output, &activation),
      -1);
  EXPECT_EQ(activation, -1e32);
  activation = Sentinel();
  EXPECT_EQ(
      NeuralNet_Classify(1, 2, 2, iw, ow, input, hidden, output, &activation),
      -1);
  EXPECT_EQ(activation, -1e32);
}

// One call of Calculate_Error on three output nodes.
struct ErrorCase {
  const char* what;
  double label;
  std::vector<double> output;
  int target;  // the node given 0.9; -1 for none
  int expected_correct;
};

const ErrorCase kErrorCases[] = {
    {"target is the most active node", 1.0, {0.2, 0.6, 0.4}, 1, 1},
    {"target is not", 0.0, {0.2, 0.6, 0.4}, 0, 0},
    {"2.7 truncates to node 2", 2.7, {0.2, 0.6, 0.4}, 2, 0},
    {"1.9 truncates to node 1", 1.9, {0.2, 0.6, 0.4}, 1, 1},
    {"-0.5 truncates to node 0", -0.5, {0.7, 0.6, 0.4}, 0, 1},
    {"-1 names no node", -1.0, {0.7, 0.6, 0.4}, -1, 0},
    {"3 names no node", 3.0, {0.2, 0.6, 0.4}, -1, 0},
    {"a huge label names no node", 1e300, {0.2, 0.6, 0.4}, -1, 0},
    {"a label not a number names no node", kNaN, {0.2, 0.6, 0.4}, -1, 0},
    {"equal activations: the lower node wins", 1.0, {0.7, 0.7, 0.1}, 1, 0},
    {"equal activations: the lower node is the target",
     0.0,
     {0.7, 0.7, 0.1},
     0,
     1},
    {"no activation is a number", 0.0, {kNaN, kNaN, kNaN}, 0, 0},
    {"no number and no target node", 5.0, {kNaN, kNaN, kNaN}, -1, 0},
};

TEST(CalculateError, DeltasErrorsAndCorrectFlagPerLabel) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.what);
    // The label stands at index 1 of the label table.
    const double labels[3] = {Sentinel(), c.label, Sentinel()};
    std::vector<double> delta(3, Sentinel());
    std::vector<double> expected_delta(3);
    double sum = 0, largest = 0;
    for (int i = 0; i < 3; ++i) {
      const double o = c.output[i];
      const double e = (i == c.target ? 0.9 : 0.1) - o;
      expected_delta[i] = (1 - o) * e * o;
      sum += std::fabs(e);
      largest = std::max(largest, std::fabs(e));
    }
    double max_error = 0;
    int correct = -7;
    const double mean = Calculate_Error(1, 3, labels, c.output.data(),
                                        delta.data(), &max_error, &correct);
    EXPECT_EQ(BitsOf(delta), BitsOf(expected_delta));
    EXPECT_EQ(Bits(mean), Bits(sum / 3));
    if (!std::isnan(sum)) {
      EXPECT_EQ(max_error, largest);
    }
    EXPECT_EQ(correct, c.expected_correct);
  }
}

TEST(CalculateError, OnTargetGivesNoErrorAndLeavesTheMaximum) {
  const double labels[1] = {1};
  const double output[3] = {0.1, 0.9, 0.1};
  std::vector<double> delta(3, Sentinel());
  double max_error = 0;
  int correct = 0;
  EXPECT_EQ(
      Calculate_Error(0, 3, labels, output, delta.data(), &max_error, &correct),
      0.0);
  EXPECT_THAT(delta, Each(0.0));
  EXPECT_EQ(max_error, 0.0);
  EXPECT_EQ(correct, 1);
}

TEST(CalculateError, RaisesTheRunningMaximumOnly) {
  const double labels[1] = {0};
  const double output[2] = {0.5, 0.3};  // errors 0.4 and 0.2
  double delta[2];
  int correct;
  double max_error = 0.75;
  Calculate_Error(0, 2, labels, output, delta, &max_error, &correct);
  EXPECT_EQ(max_error, 0.75);
  max_error = 0.3;
  Calculate_Error(0, 2, labels, output, delta, &max_error, &correct);
  EXPECT_EQ(max_error, 0.9 - 0.5);
}

TEST(CalculateError, NoOutputNodesGiveZeroAndNotCorrect) {
  const double labels[1] = {0};
  double delta = Sentinel(), max_error = 0.5;
  int correct = 1;
  const double mean =
      Calculate_Error(0, 0, labels, nullptr, &delta, &max_error, &correct);
  EXPECT_EQ(Bits(mean), Bits(0.0));
  EXPECT_EQ(correct, 0);
  EXPECT_EQ(Bits(delta), kSentinelBits);
  EXPECT_EQ(max_error, 0.5);
}

// Back-propagation written out plainly, in the documented order.
struct Network {
  std::vector<double> input, hidden, input_weights, output_weights,
      output_delta;
};

void PlainBackward(double rate, int inputs, int hiddens, int outputs,
                   Network& n, std::vector<double>& hidden_delta,
                   bool deltas_from_updated_weights) {
  const std::vector<double> before = n.output_weights;
  for (int h = 0; h < hiddens; ++h) {
    for (int o = 0; o < outputs; ++o) {
      double& w = n.output_weights[h * outputs + o];
      w = rate * n.output_delta[o] * n.hidden[h] + w;
    }
  }
  const std::vector<double>& seen =
      deltas_from_updated_weights ? n.output_weights : before;
  hidden_delta.assign(hiddens, 0.0);
  for (int h = 0; h < hiddens; ++h) {
    double s = 0;
    for (int o = 0; o < outputs; ++o) {
      s = s + n.output_delta[o] * seen[h * outputs + o];
    }
    hidden_delta[h] = (1 - n.hidden[h]) * n.hidden[h] * s;
  }
  for (int j = 0; j < inputs; ++j) {
    for (int h = 0; h < hiddens; ++h) {
      double& w = n.input_weights[j * hiddens + h];
      w = rate * hidden_delta[h] * n.input[j] + w;
    }
  }
}

TEST(BackwardProp, HiddenDeltasUseTheUpdatedOutputWeights) {
  constexpr int kInputs = 4, kHidden = 5, kOutputs = 3;
  std::mt19937_64 rng(7);
  Network start;
  start.input = Random(kInputs, rng);
  start.hidden = Random(kHidden, rng);
  start.input_weights = Random(kInputs * kHidden, rng);
  start.output_weights = Random(kHidden * kOutputs, rng);
  start.output_delta = Random(kOutputs, rng);

  Network expected = start, stale = start;
  std::vector<double> expected_delta, stale_delta;
  PlainBackward(0.5, kInputs, kHidden, kOutputs, expected, expected_delta,
                true);
  PlainBackward(0.5, kInputs, kHidden, kOutputs, stale, stale_delta, false);
  ASSERT_NE(BitsOf(expected_delta), BitsOf(stale_delta));

  Network n = start;
  std::vector<double> hidden_delta(kHidden, Sentinel());
  // The output activations are not read.
  Backward_Prop(0.5, kInputs, kHidden, kOutputs, n.input.data(),
                n.hidden.data(), nullptr, n.input_weights.data(),
                n.output_weights.data(), hidden_delta.data(),
                n.output_delta.data());
  EXPECT_EQ(BitsOf(n.output_weights), BitsOf(expected.output_weights));
  EXPECT_EQ(BitsOf(hidden_delta), BitsOf(expected_delta));
  EXPECT_EQ(BitsOf(n.input_weights), BitsOf(expected.input_weights));
}

TEST(BackwardProp, ZeroRateKeepsTheWeightsButWritesTheHiddenDeltas) {
  std::mt19937_64 rng(8);
  Network n;
  n.input = Random(2, rng);
  n.hidden = Random(3, rng);
  n.input_weights = Random(6, rng);
  n.output_weights = Random(6, rng);
  n.output_delta = Random(2, rng);
  const Network start = n;
  std::vector<double> hidden_delta(3, Sentinel()), expected;
  Network copy = n;
  PlainBackward(0.0, 2, 3, 2, copy, expected, true);
  Backward_Prop(0.0, 2, 3, 2, n.input.data(), n.hidden.data(), nullptr,
                n.input_weights.data(), n.output_weights.data(),
                hidden_delta.data(), n.output_delta.data());
  EXPECT_EQ(BitsOf(n.input_weights), BitsOf(start.input_weights));
  EXPECT_EQ(BitsOf(n.output_weights), BitsOf(start.output_weights));
  EXPECT_EQ(BitsOf(hidden_delta), BitsOf(expected));
}

// Three well-separated classes of 4-band pixels, trained the way a host
// drives the five steps.
class Training : public ::testing::Test {
 protected:
  static constexpr int kBands = 4, kHidden = 8, kClasses = 3;

  void SetUp() override {
    const double centres[kClasses][kBands] = {
        {0.9, 0.1, 0.1, 0.1}, {0.1, 0.9, 0.1, 0.5}, {0.1, 0.1, 0.9, 0.9}};
    std::mt19937_64 rng(2026);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    const auto add = [&](std::vector<double>& pixels,
                         std::vector<double>& labels, int count) {
      for (int n = 0; n < count; ++n) {
        for (int c = 0; c < kClasses; ++c) {
          for (int b = 0; b < kBands; ++b) {
            pixels.push_back(centres[c][b] + noise(rng));
          }
          labels.push_back(c);
        }
      }
    };
    add(train_pixels_, train_labels_, 10);
    add(held_out_pixels_, held_out_labels_, 5);
  }

  // One pass over the training samples; returns the mean of the samples'
  // errors and counts the samples classified correctly.
  double Pass(double rate, int& correct_count) {
    double sum = 0, max_error = 0;
    correct_count = 0;
    const int samples = static_cast<int>(train_labels_.size());
    for (int s = 0; s < samples; ++s) {
      const double* input = &train_pixels_[s * kBands];
      int correct = 0;
      Forward_Prop(kBands, kHidden, kClasses, input, hidden_, output_,
                   input_weights_, output_weights_);
      sum += Calculate_Error(s, kClasses, train_labels_.data(), output_,
                             output_delta_, &max_error, &correct);
      correct_count += correct;
      Backward_Prop(rate, kBands, kHidden, kClasses, input, hidden_, output_,
                    input_weights_, output_weights_, hidden_delta_,
                    output_delta_);
    }
    return sum / samples;
  }

  std::vector<double> train_pixels_, train_labels_;
  std::vector<double> held_out_pixels_, held_out_labels_;
  double input_weights_[kBands * kHidden], output_weights_[kHidden * kClasses];
  double hidden_[kHidden], output_[kClasses];
  double hidden_delta_[kHidden], output_delta_[kClasses];
};

TEST_F(Training, ErrorFallsAndHeldOutPixelsAreClassified) {
  InitNNWeight(kBands, kHidden, kClasses, input_weights_, output_weights_);
  int correct = 0;
  const double first = Pass(0.5, correct);
  double last = first;
  for (int pass = 1; pass < 400; ++pass) last = Pass(0.5, correct);
  EXPECT_LT(last, 0.5 * first);
  EXPECT_EQ(correct, static_cast<int>(train_labels_.size()));

  for (std::size_t s = 0; s < held_out_labels_.size(); ++s) {
    double activation;
    EXPECT_EQ(NeuralNet_Classify(kBands, kHidden, kClasses, input_weights_,
                                 output_weights_, &held_out_pixels_[s * kBands],
                                 hidden_, output_, &activation),
              static_cast<int>(held_out_labels_[s]))
        << "held-out pixel " << s;
    EXPECT_GT(activation, 0.5);
  }
}

}  // namespace
