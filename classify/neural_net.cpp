// The feed-forward network with one hidden layer: weight initialisation,
// forward pass, error, back-propagation and classification. The host owns
// every array and drives the training; these routines allocate nothing,
// keep nothing between calls and touch no module state. Every sum is
// accumulated in the caller's array that receives it, and every product is
// formed left to right as documented in the public header.
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <ctime>

#include "classify/classify.h"
#include "zor_math.h"

namespace zor::classify {

double Sigmoid(double x) noexcept { return 1.0 / (std::exp(-x) + 1.0); }

void InitWeights(int input_count, int hidden_count, int output_count,
                 double* input_weights, double* output_weights,
                 double (*draw)(void* context), void* context) noexcept {
  const std::size_t inputs = Extent(input_count);
  const std::size_t hiddens = Extent(hidden_count);
  const std::size_t outputs = Extent(output_count);

  // One draw per weight: input weights with the hidden node outermost,
  // then output weights with the output node outermost. m is the largest
  // draw of both matrices.
  double m = 0.0;
  const auto take = [&](double& weight) {
    weight = draw(context);
    if (weight > m) m = weight;
  };
  for (std::size_t h = 0; h < hiddens; ++h) {
    for (std::size_t j = 0; j < inputs; ++j)
      take(input_weights[j * hiddens + h]);
  }
  for (std::size_t o = 0; o < outputs; ++o) {
    for (std::size_t h = 0; h < hiddens; ++h)
      take(output_weights[h * outputs + o]);
  }

  // Scaled to [-0.25, +0.25]: the largest draw becomes +0.25 and a draw of
  // 0 becomes -0.25. When every draw is 0, 0.5 * 0 / 0 would not be a
  // number; every weight then becomes -0.25, what a draw of 0 gives
  // whenever there is a scale.
  const auto scale = [m](double& weight) {
    weight = m > 0.0 ? 0.5 * weight / m - 0.25 : -0.25;
  };
  for (std::size_t i = 0; i < inputs * hiddens; ++i) scale(input_weights[i]);
  for (std::size_t i = 0; i < hiddens * outputs; ++i) scale(output_weights[i]);
}

namespace {

// Start value of the choice of the most active output node in
// NeuralNet_Classify, and in Calculate_Error.
constexpr double kClassifyStart = -1e32;
constexpr double kErrorStart = -1e30;

// Training targets of the target class's node and of every other node.
constexpr double kTargetOn = 0.9;
constexpr double kTargetOff = 0.1;

// The forward pass. on_output(o, activation) is called as soon as output
// node o's activation is stored, before the next node is summed.
template <class OnOutput>
void ForwardPass(int input_count, int hidden_count, int output_count,
                 const double* input, double* hidden, double* output,
                 const double* input_weights, const double* output_weights,
                 OnOutput on_output) {
  const std::size_t inputs = Extent(input_count);
  const std::size_t hiddens = Extent(hidden_count);
  const std::size_t outputs = Extent(output_count);
  for (std::size_t h = 0; h < hiddens; ++h) {
    hidden[h] = 0.0;
    for (std::size_t j = 0; j < inputs; ++j) {
      hidden[h] = input[j] * input_weights[j * hiddens + h] + hidden[h];
    }
    hidden[h] = Sigmoid(hidden[h]);
  }
  for (std::size_t o = 0; o < outputs; ++o) {
    output[o] = 0.0;
    for (std::size_t h = 0; h < hiddens; ++h) {
      output[o] = hidden[h] * output_weights[h * outputs + o] + output[o];
    }
    const double activation = Sigmoid(output[o]);
    output[o] = activation;
    on_output(static_cast<int>(o), activation);
  }
}

// The output node that labels[label_index] names, truncated toward zero;
// -1 when it names none: below 0 or at or beyond output_count after
// truncation, infinite, or not a number. A label in (-1, output_count)
// truncates to a node, so only those labels are converted, and the
// conversion is always defined.
int TargetNode(double label, int output_count) {
  if (label > -1.0 && label < static_cast<double>(output_count)) {
    return static_cast<int>(label);
  }
  return -1;
}

}  // namespace
}  // namespace zor::classify

using zor::classify::Extent;
using zor::classify::LargestValue;

extern "C" {

void InitNNWeight(int input_count, int hidden_count, int output_count,
                  double* input_weights, double* output_weights) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  zor::classify::InitWeights(
      input_count, hidden_count, output_count, input_weights, output_weights,
      [](void*) { return static_cast<double>(std::rand()); }, nullptr);
}

void Forward_Prop(int input_count, int hidden_count, int output_count,
                  const double* input, double* hidden, double* output,
                  const double* input_weights, const double* output_weights) {
  zor::classify::ForwardPass(input_count, hidden_count, output_count, input,
                             hidden, output, input_weights, output_weights,
                             [](int, double) {});
}

double Calculate_Error(int label_index, int output_count, const double* labels,
                       const double* output, double* output_delta,
                       double* max_error, int* correct) {
  const int target =
      zor::classify::TargetNode(labels[label_index], output_count);
  double sum = 0.0;
  LargestValue most_active(zor::classify::kErrorStart);
  for (int i = 0; i < output_count; ++i) {
    const double activation = output[i];
    const double e =
        (i == target ? zor::classify::kTargetOn : zor::classify::kTargetOff) -
        activation;
    output_delta[i] = (1.0 - activation) * e * activation;
    const double a = std::fabs(e);
    sum = sum + a;
    if (a > *max_error) *max_error = a;
    most_active.Offer(i, activation);
  }
  // No most active node (no nodes, or no activation is a number) is never
  // the target.
  const int winner = most_active.winner();
  *correct = winner != zor::classify::kNotClassified && winner == target;
  if (output_count == 0) return 0.0;
  return sum / output_count;
}

void Backward_Prop(double learning_rate, int input_count, int hidden_count,
                   int output_count, const double* input, const double* hidden,
                   const double* /*output*/, double* input_weights,
                   double* output_weights, double* hidden_delta,
                   const double* output_delta) {
  const std::size_t inputs = Extent(input_count);
  const std::size_t hiddens = Extent(hidden_count);
  const std::size_t outputs = Extent(output_count);
  for (std::size_t h = 0; h < hiddens; ++h) {
    for (std::size_t o = 0; o < outputs; ++o) {
      double& w = output_weights[h * outputs + o];
      w = learning_rate * output_delta[o] * hidden[h] + w;
    }
  }
  // The hidden deltas see the output weights as just updated.
  for (std::size_t h = 0; h < hiddens; ++h) {
    double s = 0.0;
    for (std::size_t o = 0; o < outputs; ++o) {
      s = s + output_delta[o] * output_weights[h * outputs + o];
    }
    hidden_delta[h] = (1.0 - hidden[h]) * hidden[h] * s;
  }
  for (std::size_t j = 0; j < inputs; ++j) {
    for (std::size_t h = 0; h < hiddens; ++h) {
      double& w = input_weights[j * hiddens + h];
      w = learning_rate * hidden_delta[h] * input[j] + w;
    }
  }
}

int NeuralNet_Classify(int input_count, int hidden_count, int output_count,
                       const double* input_weights,
                       const double* output_weights, const double* input,
                       double* hidden, double* output, double* activation_out) {
  LargestValue most_active(zor::classify::kClassifyStart);
  zor::classify::ForwardPass(input_count, hidden_count, output_count, input,
                             hidden, output, input_weights, output_weights,
                             [&most_active](int o, double activation) {
                               most_active.Offer(o, activation);
                             });
  *activation_out = most_active.best();
  return most_active.winner();
}

}  // extern "C"
