// Scratch memory of the fitting family: how much each call asks for, and
// that a failed call writes nothing.
//
// The library takes its scratch through the nothrow operator new. This
// program replaces that one allocation function to note the sizes asked
// for while a Recorder is alive; it otherwise behaves as the default does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "fit/fit.h"
#include "support/bits.h"
#include "support/outputs.h"
#include "support/row_matrix.h"
#include "zor_math.h"

namespace {

thread_local std::vector<std::size_t>* t_sizes = nullptr;

// Notes the size of every nothrow allocation on this thread while alive.
class Recorder {
 public:
  Recorder() { t_sizes = &sizes_; }
  ~Recorder() { t_sizes = nullptr; }
  std::vector<std::size_t> sizes() const { return sizes_; }

 private:
  std::vector<std::size_t> sizes_;
};

}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (std::vector<std::size_t>* sizes = t_sizes) {
    t_sizes = nullptr;  // the note itself may allocate
    sizes->push_back(size);
    t_sizes = sizes;
  }
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

using ::testing::Each;
using zor::testing::BitsOf;
using zor::testing::kSentinelBits;
using zor::testing::RowMatrix;
using zor::testing::Sentinel;

// The scratch requests of CalcTransCoeff with `count` points, all used.
std::vector<std::size_t> CalcTransCoeffRequests(int type, int count) {
  std::vector<int> use(count, 1);
  std::vector<double> sx(count), sy(count), tx(count), ty(count);
  for (int i = 0; i < count; ++i) {
    sx[i] = i % 97;
    sy[i] = i / 97 + 0.5 * (i % 3);
    tx[i] = 2 * sx[i] - sy[i] + 0.01 * sx[i] * sy[i];
    ty[i] = sx[i] + 3 * sy[i];
  }
  std::vector<double> coef(20), resid(2 * static_cast<std::size_t>(count));
  double rms[3];
  const Recorder recorder;
  EXPECT_EQ(
      CalcTransCoeff(type, count, use.data(), sx.data(), sy.data(), tx.data(),
                     ty.data(), coef.data(), coef.data() + 10, resid.data(),
                     resid.data() + count, &rms[0], &rms[1], &rms[2]),
      0);
  return recorder.sizes();
}

std::vector<std::size_t> PolyFitRequests(int degree, int count) {
  std::vector<int> use(count, 1);
  std::vector<double> x(count), y(count), sigmas(count, 1.0),
      coefficients(degree + 1), residuals(count);
  for (int i = 0; i < count; ++i) {
    x[i] = 0.001 * i;
    y[i] = 1 + x[i] * x[i];
  }
  double rms, chi_square;
  const Recorder recorder;
  EXPECT_EQ(
      PolyFit(degree, count, use.data(), x.data(), y.data(), sigmas.data(),
              coefficients.data(), residuals.data(), &rms, &chi_square),
      0);
  return recorder.sizes();
}

TEST(FitScratch, GrowsWithTheTermsNotWithThePoints) {
  for (int type = 1; type <= 4; ++type) {
    const std::vector<std::size_t> few = CalcTransCoeffRequests(type, 200);
    EXPECT_FALSE(few.empty());
    EXPECT_EQ(CalcTransCoeffRequests(type, 200'000), few) << "type " << type;
  }
  for (int degree : {0, 3, 9}) {
    const std::vector<std::size_t> few = PolyFitRequests(degree, 200);
    EXPECT_FALSE(few.empty());
    EXPECT_EQ(PolyFitRequests(degree, 200'000), few) << "degree " << degree;
  }
}

// A LinearLeastSquares problem with every output filled with sentinels.
struct Problem {
  RowMatrix design;
  std::vector<double> observations;
  std::vector<int> flags;
  std::vector<double> params = std::vector<double>(flags.size(), Sentinel());
  RowMatrix covariance = RowMatrix(static_cast<int>(flags.size()),
                                   static_cast<int>(flags.size()), Sentinel());
  double chi_square = Sentinel();

  int Solve() {
    const std::vector<double> sigmas(observations.size(), 1.0);
    return zor::fit::LinearLeastSquares(
        design.pointers(), observations.data(), sigmas.data(),
        observations.size(), params.data(), flags.data(),
        static_cast<int>(flags.size()), covariance.pointers(), &chi_square);
  }

  void ExpectNothingWritten() const {
    EXPECT_THAT(BitsOf(params), Each(kSentinelBits));
    EXPECT_THAT(BitsOf(covariance.values()), Each(kSentinelBits));
    EXPECT_EQ(zor::testing::Bits(chi_square), kSentinelBits);
  }
};

TEST(FitScratch, LinearLeastSquaresWritesNothingWhenItFails) {
  // Each scratch request failing in turn, the solver's own included.
  const Problem problems[] = {
      {{{1, 0}, {1, 1}, {1, 2}}, {1, 3, 5}, {1, 1}},
      {{{1, 0, 2}, {1, 1, 2}, {1, 2, 2}}, {1, 3, 5}, {1, 1, 0}},
  };
  for (const Problem& problem : problems) {
    const int failures = zor::testing::FailEachScratchRequest([&] {
      Problem p = problem;
      const int status = p.Solve();
      if (status == 0) return true;
      EXPECT_EQ(status, 999);
      p.ExpectNothingWritten();
      return false;
    });
    EXPECT_GT(failures, 1);  // the routine's request and the solver's
  }

  // A singular system: the elimination meets a zero pivot.
  Problem singular{{{1, 2}, {1, 2}}, {1, 2}, {1, 1}};
  EXPECT_EQ(singular.Solve(), 999);
  singular.ExpectNothingWritten();
}

}  // namespace
