// Whole arrays of spline evaluations, for in-tree hosts: the Python
// package's CubicSpline calls it, as the library's three evaluators share
// its formulas (raster/spline.cpp).
#ifndef ZOR_MATH_INTERNAL_SPLINES_H
#define ZOR_MATH_INTERNAL_SPLINES_H

#include <cstddef>

namespace zor::raster {

// results[i] = the value (derivative 0), slope (1) or second derivative
// (2) of the spline at points[i], with the bits of Splint, SplintDerivOne
// and SplintDerivTwo, for a one-based table of point_count knots that are
// strictly increasing. A point that lies in the interval of the point
// before, or a few knots after it, takes that interval without a search,
// so ascending points cost a comparison or two each. No module-state
// scope is opened.
void EvaluateSpline(int derivative, const double* knots_x,
                    const double* knots_y, const double* curvatures,
                    int point_count, const double* points, double* results,
                    std::size_t count) noexcept;

}  // namespace zor::raster

#endif  // ZOR_MATH_INTERNAL_SPLINES_H
