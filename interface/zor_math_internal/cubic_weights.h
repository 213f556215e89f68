// Whole arrays of cubic convolution weights, for in-tree hosts: the Python
// package's rectification calls it for the taps of its vector paths.
// raster/cubic_weights.cpp implements it; raster/scalar.cpp implements
// CubicWeight, the body of cubic_function, whose bits it gives.
#ifndef ZOR_MATH_INTERNAL_CUBIC_WEIGHTS_H
#define ZOR_MATH_INTERNAL_CUBIC_WEIGHTS_H

#include <cstddef>

namespace zor::raster {

// The code that computes the weights: the widest available (the set that
// the library's other routines run now), the plain loop, or a set of
// vector instructions. A set that this build or processor lacks runs the
// next narrower one, the plain loop last.
enum class WeightPath { kAutomatic, kPlain, kBaseline, kAvx2, kAvx512 };

// The body of the exported cubic_function: the kernel's weight at signed
// distance x. Routines of the library call this one, so that their calls
// bind inside the library rather than through the exported symbol.
double CubicWeight(double x) noexcept;

// weights[i] = cubic_function(distances[i]) for i < count, bit for bit.
// The vector paths square and cube |distance| exactly in two doubles each
// and round that to the nearest double, which is the C library's power
// function's result wherever the exact value is clear of a rounding
// midpoint; the other lanes (and all of them on C libraries whose power
// function is not known to be that close) call cubic_function itself.
// `weights` may be `distances`; otherwise the two do not overlap.
void CubicWeights(const double* distances, double* weights, std::size_t count,
                  WeightPath path = WeightPath::kAutomatic) noexcept;

}  // namespace zor::raster

#endif  // ZOR_MATH_INTERNAL_CUBIC_WEIGHTS_H
