// Status codes returned by the entry points that report success or failure.
#ifndef ZOR_MATH_FRAME_STATUS_H
#define ZOR_MATH_FRAME_STATUS_H

namespace zor {

inline constexpr int kStatusOk = 0;
// A rejected dimension or argument, an unknown pixel type, a singular
// system, no parameter to fit, or scratch memory that could not be had.
inline constexpr int kStatusRejected = 999;
// An unknown transformation type, or too few used points.
inline constexpr int kStatusTooFewPoints = 100;
// A pivot whose magnitude is not above the caller's threshold.
inline constexpr int kStatusPivotBelowThreshold = 1;

}  // namespace zor

#endif  // ZOR_MATH_FRAME_STATUS_H
