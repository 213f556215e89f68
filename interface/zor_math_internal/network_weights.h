// The network's weight initialisation, for in-tree hosts: the Python
// package seeds it with its own random source; InitNNWeight (classify/)
// calls it with rand().
#ifndef ZOR_MATH_INTERNAL_NETWORK_WEIGHTS_H
#define ZOR_MATH_INTERNAL_NETWORK_WEIGHTS_H

namespace zor::classify {

// The network's weight initialisation with the random source given:
// draw(context) is called once per weight, input weights with the hidden
// node outermost, then output weights with the output node outermost, and
// must return a value of at least 0 (as rand() does). The draws are then
// scaled to [-0.25, +0.25], the largest to +0.25. InitNNWeight is this with
// rand() after seeding it from the clock.
void InitWeights(int input_count, int hidden_count, int output_count,
                 double* input_weights, double* output_weights,
                 double (*draw)(void* context), void* context) noexcept;

}  // namespace zor::classify

#endif  // ZOR_MATH_INTERNAL_NETWORK_WEIGHTS_H
