// The five statistical decision rules. Each call compares one pixel with
// every class, keeps the best value by the shared BestClass choice, writes
// that value through its one result pointer exactly once and decides the
// class number by the rule's rejection test. Nothing is allocated and no
// module state is touched.
#include <cmath>
#include <cstddef>

#include "classify/classify.h"
#include "frame/lanes.h"
#include "zor_math.h"

namespace zor::classify {
namespace {

// Start values of the choice. A class wins only by improving on its start
// strictly, so a distance at or above 1e32, or a score at or below -1e30,
// never wins: with no winner the caller receives the start value itself.
constexpr double kSmallestStart = 1e32;
constexpr double kLargestStart = -1e30;

// Offers classes 0..class_count-1, value_of(i) giving class i's value, and
// writes the best value through best_out (the start value when no class
// improves on it).
template <class Choice, class ValueOf>
Choice Select(int class_count, double start, ValueOf value_of,
              double* best_out) {
  Choice choice(start);
  for (int i = 0; i < class_count; ++i) choice.Offer(i, value_of(i));
  *best_out = choice.best();
  return choice;
}

// The winner, unless the threshold is enabled and the best value lies
// strictly above it (a value equal to the threshold is accepted).
int AcceptUnderThreshold(const SmallestValue& choice, int use_threshold,
                         double threshold) {
  if (use_threshold != 0 && choice.best() > threshold) return kNotClassified;
  return choice.winner();
}

// The squared distance of the pixel to one mean: the bands in ascending
// order, the sum starting at 0.
double SquaredDistance(std::size_t bands, const double* pixel,
                       const double* mean) {
  double sum = 0.0;
  for (std::size_t j = 0; j < bands; ++j) {
    const double d = pixel[j] - mean[j];
    sum = sum + d * d;
  }
  return sum;
}

// Offers classes first, first + 1, ... two at a time while two remain and
// returns the first class not offered. The two sums run side by side, each
// over the bands in ascending order, so that the processor overlaps their
// chains of additions.
int OfferPairs(std::size_t bands, int first, int class_count,
               const double* pixel, const double* class_means,
               SmallestValue& choice) {
  int i = first;
  for (; i + 2 <= class_count; i += 2) {
    const double* mean = class_means + static_cast<std::size_t>(i) * bands;
    const double* next = mean + bands;
    double sum = 0.0;
    double next_sum = 0.0;
    for (std::size_t j = 0; j < bands; ++j) {
      const double d = pixel[j] - mean[j];
      const double next_d = pixel[j] - next[j];
      sum = sum + d * d;
      next_sum = next_sum + next_d * next_d;
    }
    choice.OfferWithoutBranch(i, sum);
    choice.OfferWithoutBranch(i + 1, next_sum);
  }
  return i;
}

#if ZOR_HAVE_SSE2
// OfferPairs from class 0 with the two sums in the lanes of one register:
// lane 0 holds class i, lane 1 class i + 1, and each lane computes
// d = pixel - mean and sum = sum + d * d exactly as the plain loop does.
// pixel_band(j) gives band j of the pixel in both lanes.
template <class PixelBand>
inline int OfferPairLanes(std::size_t bands, int class_count,
                          const double* class_means, PixelBand pixel_band,
                          SmallestValue& choice) {
  SmallestValue kept = choice;  // held in registers through the loop
  const auto offer_lanes = [&kept](int i, __m128d sum) {
    kept.OfferWithoutBranch(i, _mm_cvtsd_f64(sum));
    kept.OfferWithoutBranch(i + 1, _mm_cvtsd_f64(_mm_unpackhi_pd(sum, sum)));
  };
  int i = 0;
  // Two pairs per pass: two independent chains of additions in flight,
  // one spread pixel band for both.
  for (; i + 4 <= class_count; i += 4) {
    const double* m0 = class_means + static_cast<std::size_t>(i) * bands;
    const double* m1 = m0 + bands;
    const double* m2 = m1 + bands;
    const double* m3 = m2 + bands;
    __m128d sum = _mm_setzero_pd();
    __m128d next_sum = _mm_setzero_pd();
    for (std::size_t j = 0; j < bands; ++j) {
      const __m128d x = pixel_band(j);
      const __m128d d = _mm_sub_pd(x, _mm_loadh_pd(_mm_load_sd(m0 + j), m1 + j));
      const __m128d e = _mm_sub_pd(x, _mm_loadh_pd(_mm_load_sd(m2 + j), m3 + j));
      sum = _mm_add_pd(sum, _mm_mul_pd(d, d));
      next_sum = _mm_add_pd(next_sum, _mm_mul_pd(e, e));
    }
    offer_lanes(i, sum);
    offer_lanes(i + 2, next_sum);
  }
  for (; i + 2 <= class_count; i += 2) {
    const double* mean = class_means + static_cast<std::size_t>(i) * bands;
    const double* next = mean + bands;
    __m128d sum = _mm_setzero_pd();
    for (std::size_t j = 0; j < bands; ++j) {
      const __m128d means = _mm_loadh_pd(_mm_load_sd(mean + j), next + j);
      const __m128d d = _mm_sub_pd(pixel_band(j), means);
      sum = _mm_add_pd(sum, _mm_mul_pd(d, d));
    }
    offer_lanes(i, sum);
  }
  choice = kept;
  return i;
}

// OfferPairLanes with the pixel's bands spread over both lanes once for
// all classes where they fit in a small table, else for each pair. The
// one vector path: a pair of classes reads two rows of means, which wider
// vectors would have to gather.
namespace baseline {
ZOR_TARGET_BASELINE int OfferPairs(std::size_t bands, int class_count,
                                   const double* pixel,
                                   const double* class_means,
                                   SmallestValue& choice) {
  constexpr std::size_t kHeldBands = 64;
  if (bands > kHeldBands || class_count < 4) {
    return OfferPairLanes(
        bands, class_count, class_means,
        [pixel](std::size_t j) { return _mm_set1_pd(pixel[j]); }, choice);
  }
  __m128d held[kHeldBands];
  for (std::size_t j = 0; j < bands; ++j) held[j] = _mm_set1_pd(pixel[j]);
  return OfferPairLanes(
      bands, class_count, class_means,
      [&held](std::size_t j) { return held[j]; }, choice);
}
}  // namespace baseline
#endif

// v^T * M * v into the caller's work arrays: work_row = v^T * M, then
// work_scalar[0] = work_row * v, with the sums and roundings of mmul (each
// sum starts at 0 and adds its products in ascending order), written out
// here so that the short loops of a pixel pay no call. With band_count
// below 1 the form is the empty sum, 0, and the work arrays are neither
// read nor written (mmul would form no product there, and what the caller
// left in work_scalar[0] is no value of this pixel).
double QuadraticForm(int band_count, const double* v, const double* m,
                     double* work_row, double* work_scalar) {
  if (band_count < 1) return 0.0;
  const std::size_t n = static_cast<std::size_t>(band_count);
  // Four columns at a time: four independent sums, each in its own order.
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    double sum[4] = {};
    for (std::size_t k = 0; k < n; ++k) {
      for (std::size_t t = 0; t < 4; ++t) {
        sum[t] = v[k] * m[k * n + j + t] + sum[t];
      }
    }
    for (std::size_t t = 0; t < 4; ++t) work_row[j + t] = sum[t];
  }
  for (; j < n; ++j) {
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) sum = v[k] * m[k * n + j] + sum;
    work_row[j] = sum;
  }
  double form = 0.0;
  for (std::size_t j = 0; j < n; ++j) form = work_row[j] * v[j] + form;
  work_scalar[0] = form;
  return form;
}

// Runs QuadraticForm for class i over row i of `deviations` and block i of
// `inverse_covariances`.
class QuadraticForms {
 public:
  QuadraticForms(int band_count, const double* deviations,
                 const double* inverse_covariances, double* work_row,
                 double* work_scalar) noexcept
      : band_count_(band_count),
        row_stride_(Extent(band_count)),
        deviations_(deviations),
        inverse_covariances_(inverse_covariances),
        work_row_(work_row),
        work_scalar_(work_scalar) {}

  double operator()(int i) const {
    const std::size_t index = static_cast<std::size_t>(i);
    return QuadraticForm(band_count_, deviations_ + index * row_stride_,
                         inverse_covariances_ +
                             index * row_stride_ * row_stride_,
                         work_row_, work_scalar_);
  }

 private:
  int band_count_;
  std::size_t row_stride_;
  const double* deviations_;
  const double* inverse_covariances_;
  double* work_row_;
  double* work_scalar_;
};

}  // namespace
}  // namespace zor::classify

using zor::classify::Extent;
using zor::classify::kNotClassified;
using zor::classify::LargestValue;
using zor::classify::SmallestValue;

extern "C" {

int MinDis_Classify(int band_count, int class_count, const double* pixel,
                    const double* class_means, int use_threshold,
                    double threshold, double* distance_out) {
  const std::size_t bands = Extent(band_count);
  zor::classify::SmallestValue choice(zor::classify::kSmallestStart);
  int i = 0;
#if ZOR_HAVE_SSE2
  // The one vector path, called directly rather than through cpu::Pick:
  // a call of a few dozen nanoseconds feels the indirect call.
  if (zor::cpu::Chosen() != zor::cpu::Isa::kPlain) {
    i = zor::classify::baseline::OfferPairs(bands, class_count, pixel,
                                            class_means, choice);
  }
#endif
  i = zor::classify::OfferPairs(bands, i, class_count, pixel, class_means,
                                choice);
  if (i < class_count) {
    const double* mean = class_means + static_cast<std::size_t>(i) * bands;
    choice.OfferWithoutBranch(
        i, zor::classify::SquaredDistance(bands, pixel, mean));
  }
  *distance_out = choice.best();
  return zor::classify::AcceptUnderThreshold(choice, use_threshold,
                                             threshold);
}

int Parallel_Classify(int band_count, int class_count, const double* pixel,
                      const double* class_means,
                      const double* box_half_widths, int force_assign,
                      double* distance_out) {
  const std::size_t bands = Extent(band_count);
  // Set by the first box that holds the pixel, for the whole call. The
  // boxes decide only whether the pixel is accepted, not which class wins.
  bool found = false;
  const auto distance = [&](int i) {
    const std::size_t row = static_cast<std::size_t>(i) * bands;
    bool inside = true;
    double sum = 0.0;
    for (std::size_t j = 0; j < bands; ++j) {
      const double a = std::fabs(pixel[j] - class_means[row + j]);
      if (a > box_half_widths[row + j]) inside = false;
      sum = sum + a * a;
    }
    if (inside) found = true;
    return std::sqrt(sum);
  };
  const SmallestValue choice = zor::classify::Select<SmallestValue>(
      class_count, zor::classify::kSmallestStart, distance, distance_out);
  if (found || force_assign != 0) return choice.winner();
  return kNotClassified;
}

int Mahala_Classify(int band_count, int class_count, const double* deviations,
                    const double* inverse_covariances, int use_threshold,
                    double threshold, double* distance_out, double* work_row,
                    double* work_scalar) {
  const zor::classify::QuadraticForms form(
      band_count, deviations, inverse_covariances, work_row, work_scalar);
  const SmallestValue choice = zor::classify::Select<SmallestValue>(
      class_count, zor::classify::kSmallestStart, form, distance_out);
  return zor::classify::AcceptUnderThreshold(choice, use_threshold,
                                             threshold);
}

int MaxLike_Classify(int band_count, int class_count, const double* deviations,
                     const double* inverse_covariances, const double* priors,
                     const double* determinants, double* score_out,
                     double* work_row, double* work_scalar) {
  const zor::classify::QuadraticForms form(
      band_count, deviations, inverse_covariances, work_row, work_scalar);
  // A prior of 0 scores minus infinity and never wins.
  const auto score = [&](int i) {
    const double d = form(i);
    return (std::log(std::fabs(priors[i])) -
            0.5 * std::log(std::fabs(determinants[i]))) -
           0.5 * d;
  };
  return zor::classify::Select<LargestValue>(
             class_count, zor::classify::kLargestStart, score, score_out)
      .winner();
}

int SpectralAngle_Classify(int band_count, int class_count,
                           const double* pixel, const double* class_spectra,
                           const double* class_square_norms,
                           int use_threshold, double threshold,
                           double* angle_out) {
  const std::size_t bands = Extent(band_count);
  // The pixel's length is the same for every class: formed once, from the
  // same sum in the same order. Without classes the pixel is not read.
  double pixel_norm = 0.0;
  if (class_count > 0) {
    double pixel_square = 0.0;
    for (std::size_t j = 0; j < bands; ++j) {
      pixel_square = pixel_square + pixel[j] * pixel[j];
    }
    pixel_norm = std::sqrt(pixel_square);
  }
  // A zero-length pixel or spectrum, or a cosine rounded beyond +-1, gives
  // an angle that is not a number, which never wins.
  const auto angle = [&](int i) {
    const double* spectrum =
        class_spectra + static_cast<std::size_t>(i) * bands;
    double dot = 0.0;
    for (std::size_t j = 0; j < bands; ++j) {
      dot = dot + pixel[j] * spectrum[j];
    }
    const double cosine =
        dot / (std::sqrt(class_square_norms[i]) * pixel_norm);
    return std::fabs(std::acos(cosine));
  };
  const SmallestValue choice = zor::classify::Select<SmallestValue>(
      class_count, zor::classify::kSmallestStart, angle, angle_out);
  return zor::classify::AcceptUnderThreshold(choice, use_threshold,
                                             threshold);
}

}  // extern "C"
