// The five statistical decision rules. Each call compares one pixel with
// every class, keeps the best value by the shared BestClass choice, writes
// that value through its one result pointer exactly once and decides the
// class number by the rule's rejection test. Nothing is allocated and no
// module state is touched.
//
// The plain loops below are the reference. The vector paths
// (decision_rules_kernels.inc, one instantiation per instruction set) give
// each class the same operations in a lane of their own and offer the
// classes in the same order; each call picks its path once, and the
// covariance rules once per block of classes.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>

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
Choice Select(int class_count, double start, ValueOf&& value_of,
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

// The minimum-distance rule, class by class (in pairs): the reference of
// the vector paths.
int PlainMinDis(int band_count, int class_count, const double* pixel,
                const double* class_means, int use_threshold, double threshold,
                double* distance_out) {
  const std::size_t bands = Extent(band_count);
  SmallestValue choice(kSmallestStart);
  const int i = OfferPairs(bands, 0, class_count, pixel, class_means, choice);
  if (i < class_count) {
    const double* mean = class_means + static_cast<std::size_t>(i) * bands;
    choice.OfferWithoutBranch(i, SquaredDistance(bands, pixel, mean));
  }
  *distance_out = choice.best();
  return AcceptUnderThreshold(choice, use_threshold, threshold);
}

// The parallelepiped's distance of the pixel to class i's centre, the
// bands in ascending order, the sum starting at 0. `found` is set when the
// class's box holds the pixel (|x - m| not above the half-width in any
// band) and never cleared.
double BoxDistance(std::size_t bands, int i, const double* pixel,
                   const double* class_means, const double* box_half_widths,
                   bool& found) {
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
}

// The winner if some box holds the pixel or the class is forced, else none.
int AcceptInABox(const SmallestValue& choice, bool found, int force_assign) {
  if (found || force_assign != 0) return choice.winner();
  return kNotClassified;
}

int PlainParallel(int band_count, int class_count, const double* pixel,
                  const double* class_means, const double* box_half_widths,
                  int force_assign, double* distance_out) {
  const std::size_t bands = Extent(band_count);
  // Set by the first box that holds the pixel, for the whole call. The
  // boxes decide only whether the pixel is accepted, not which class wins.
  bool found = false;
  const auto distance = [&](int i) {
    return BoxDistance(bands, i, pixel, class_means, box_half_widths, found);
  };
  const SmallestValue choice = Select<SmallestValue>(
      class_count, kSmallestStart, distance, distance_out);
  return AcceptInABox(choice, found, force_assign);
}

// The pixel's length, the same for every class: formed once, from the sum
// of its squares over the bands in ascending order. Without classes the
// pixel is not read.
double PixelNorm(std::size_t bands, int class_count, const double* pixel) {
  if (class_count <= 0) return 0.0;
  double pixel_square = 0.0;
  for (std::size_t j = 0; j < bands; ++j) {
    pixel_square = pixel_square + pixel[j] * pixel[j];
  }
  return std::sqrt(pixel_square);
}

// The cosine of the angle between the pixel and class i's spectrum: the
// dot product over the bands in ascending order, from 0, divided by the
// product of the two lengths.
double Cosine(std::size_t bands, int i, const double* pixel,
              const double* class_spectra, const double* class_square_norms,
              double pixel_norm) {
  const double* spectrum = class_spectra + static_cast<std::size_t>(i) * bands;
  double dot = 0.0;
  for (std::size_t j = 0; j < bands; ++j) dot = dot + pixel[j] * spectrum[j];
  return dot / (std::sqrt(class_square_norms[i]) * pixel_norm);
}

// The angle of a cosine. A zero-length pixel or spectrum, or a cosine
// rounded beyond +-1, gives an angle that is not a number, which never
// wins.
double Angle(double cosine) { return std::fabs(std::acos(cosine)); }

int PlainSpectralAngle(int band_count, int class_count, const double* pixel,
                       const double* class_spectra,
                       const double* class_square_norms, int use_threshold,
                       double threshold, double* angle_out) {
  const std::size_t bands = Extent(band_count);
  const double pixel_norm = PixelNorm(bands, class_count, pixel);
  const auto angle = [&](int i) {
    return Angle(
        Cosine(bands, i, pixel, class_spectra, class_square_norms, pixel_norm));
  };
  const SmallestValue choice =
      Select<SmallestValue>(class_count, kSmallestStart, angle, angle_out);
  return AcceptUnderThreshold(choice, use_threshold, threshold);
}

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

// Classes whose forms one call of a forms path computes.
constexpr int kFormBlock = 32;

// The forms of classes first, ..., first + count - 1 (count at most
// kFormBlock) into forms[0], ..., forms[count - 1], class by class in
// ascending order through the work arrays: the reference of the vector
// paths.
void PlainForms(int band_count, int first, int count, const double* deviations,
                const double* inverse_covariances, double* work_row,
                double* work_scalar, double* forms) {
  const std::size_t stride = Extent(band_count);
  for (int t = 0; t < count; ++t) {
    const std::size_t i = static_cast<std::size_t>(first + t);
    forms[t] = QuadraticForm(band_count, deviations + i * stride,
                             inverse_covariances + i * stride * stride,
                             work_row, work_scalar);
  }
}

// The vector paths' narrower lanes, for the columns or classes that do not
// fill a vector of the wider ones (void below the baseline).
template <class Lanes>
struct NarrowerLanes {
  using type = void;
};
#if ZOR_HAVE_AVX2
template <>
struct NarrowerLanes<lanes::Avx2F64> {
  using type = lanes::Sse2F64;
};
#endif
#if ZOR_HAVE_AVX512
template <>
struct NarrowerLanes<lanes::Avx512F64> {
  using type = lanes::Avx2F64;
};
#endif
template <class Lanes>
using Narrower = typename NarrowerLanes<Lanes>::type;

#define ZOR_KERNELS "classify/decision_rules_kernels.inc"
#include ZOR_LANES_INSTANTIATE

// The quadratic form of class i for i = 0, 1, ... in ascending order,
// computed kFormBlock classes at a time by the path chosen once per call.
class QuadraticForms {
 public:
  QuadraticForms(int band_count, int class_count, const double* deviations,
                 const double* inverse_covariances, double* work_row,
                 double* work_scalar) noexcept
      : band_count_(band_count),
        class_count_(class_count),
        deviations_(deviations),
        inverse_covariances_(inverse_covariances),
        work_row_(work_row),
        work_scalar_(work_scalar),
        path_(cpu::Pick(ZOR_PATHS(PlainForms, Forms))) {}

  double operator()(int i) {
    if (i >= end_) {
      first_ = i;
      const int count = std::min(kFormBlock, class_count_ - i);
      path_(band_count_, i, count, deviations_, inverse_covariances_, work_row_,
            work_scalar_, forms_);
      end_ = i + count;
    }
    return forms_[i - first_];
  }

 private:
  int band_count_;
  int class_count_;
  const double* deviations_;
  const double* inverse_covariances_;
  double* work_row_;
  double* work_scalar_;
  decltype(&PlainForms) path_;
  int first_ = 0;
  int end_ = 0;
  double forms_[kFormBlock];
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
  using namespace zor::classify;
  // AVX-512 runs the AVX2 path: with the classes in blocks of eight the
  // lanes wait longer to be offered one by one, and the rule gains nothing
  // from the wider vectors (16 classes run a tenth slower on them).
  return zor::cpu::Pick(&PlainMinDis, ZOR_BASELINE_PATH(MinDis),
                        ZOR_AVX2_PATH(MinDis), ZOR_AVX2_PATH(MinDis))(
      band_count, class_count, pixel, class_means, use_threshold, threshold,
      distance_out);
}

int Parallel_Classify(int band_count, int class_count, const double* pixel,
                      const double* class_means, const double* box_half_widths,
                      int force_assign, double* distance_out) {
  using namespace zor::classify;
  return zor::cpu::Pick(ZOR_PATHS(PlainParallel, Parallel))(
      band_count, class_count, pixel, class_means, box_half_widths,
      force_assign, distance_out);
}

int Mahala_Classify(int band_count, int class_count, const double* deviations,
                    const double* inverse_covariances, int use_threshold,
                    double threshold, double* distance_out, double* work_row,
                    double* work_scalar) {
  zor::classify::QuadraticForms form(band_count, class_count, deviations,
                                     inverse_covariances, work_row,
                                     work_scalar);
  const SmallestValue choice = zor::classify::Select<SmallestValue>(
      class_count, zor::classify::kSmallestStart, form, distance_out);
  return zor::classify::AcceptUnderThreshold(choice, use_threshold, threshold);
}

int MaxLike_Classify(int band_count, int class_count, const double* deviations,
                     const double* inverse_covariances, const double* priors,
                     const double* determinants, double* score_out,
                     double* work_row, double* work_scalar) {
  zor::classify::QuadraticForms form(band_count, class_count, deviations,
                                     inverse_covariances, work_row,
                                     work_scalar);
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

int SpectralAngle_Classify(int band_count, int class_count, const double* pixel,
                           const double* class_spectra,
                           const double* class_square_norms, int use_threshold,
                           double threshold, double* angle_out) {
  using namespace zor::classify;
  return zor::cpu::Pick(ZOR_PATHS(PlainSpectralAngle, SpectralAngle))(
      band_count, class_count, pixel, class_spectra, class_square_norms,
      use_threshold, threshold, angle_out);
}

}  // extern "C"
