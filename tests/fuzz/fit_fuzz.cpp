// Fitting and transformation: CalcTransCoeff, DoXYTransform, PolyFit and
// the least-squares routine behind both fits.
//
// Every call is made twice, its outputs first filled with one canary and
// then with the other: a failure must leave both intact, a success must
// give the same bits both times (and leave the residuals of unused
// points alone where the routine says so). Scratch failures are injected
// at the request the input names.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fit/fit.h"
#include "harness.h"
#include "zor_math.h"

namespace {

using zor::fuzz::Block;
using zor::fuzz::Canary;
using zor::fuzz::Input;
using zor::fuzz::Rows;

// Coefficients per axis of a transformation type; 0 for an unknown one.
int TermsPerAxis(int type) {
  switch (type) {
    case 1: return 3;
    case 2: return 4;
    case 3: return 6;
    case 4: return 10;
    default: return 0;
  }
}

int TransformType(Input& in) {
  return in.Below(16) == 0 ? in.Raw<std::int32_t>() : in.Below(7) - 1;
}

Block<int> UseFlags(Input& in, std::size_t count) {
  Block<int> flags(count);
  // Any nonzero value means "used", negative ones included.
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t b = in.Byte();
    flags[i] = b < 64 ? 0 : static_cast<std::int8_t>(b);
  }
  return flags;
}

using zor::fuzz::Extent;

// An output block of `count` elements holding a canary, or when the call
// must not write it at all, one poisoned element.
Block<double> Output(std::size_t count, int canary, bool untouchable) {
  Block<double> block(untouchable ? 1 : count);
  block.Fill(Canary<double>(canary));
  if (untouchable) block.HideAll();
  return block;
}

struct TransformFit {
  int status;
  Block<double> coef_x, coef_y, resid_x, resid_y, rms;

  bool SameBits(const TransformFit& o) const {
    return status == o.status && coef_x.SameBits(o.coef_x) &&
           coef_y.SameBits(o.coef_y) && resid_x.SameBits(o.resid_x) &&
           resid_y.SameBits(o.resid_y) && rms.SameBits(o.rms);
  }
  bool Untouched(int canary) const {
    const double c = Canary<double>(canary);
    return coef_x.AllBits(c) && coef_y.AllBits(c) && resid_x.AllBits(c) &&
           resid_y.AllBits(c) && rms.AllBits(c);
  }
};

void Transform(Input& in) {
  const int type = TransformType(in);
  const int point_count = in.Count(24);
  const int fail_after = zor::fuzz::ScratchFailureFrom(in);
  const std::size_t n = Extent(point_count);
  if (n > 64) return;
  const Block<int> flags = UseFlags(in, n);
  const Block<double> src_x = zor::fuzz::Doubles(in, n);
  const Block<double> src_y = zor::fuzz::Doubles(in, n);
  const Block<double> dst_x = zor::fuzz::Doubles(in, n);
  const Block<double> dst_y = zor::fuzz::Doubles(in, n);

  const int per_axis = TermsPerAxis(type);
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) used += flags[i] != 0;
  const bool too_few =
      per_axis == 0 || used < static_cast<std::size_t>(per_axis);

  const auto fit = [&](int canary, int fail) {
    TransformFit r{-1,
                   Output(per_axis, canary, too_few),
                   Output(per_axis, canary, too_few),
                   Output(n, canary, too_few),
                   Output(n, canary, too_few),
                   Output(3, canary, too_few)};
    const zor::fuzz::ScratchFailure failure(fail);
    r.status = CalcTransCoeff(
        type, point_count, flags.data(), src_x.data(), src_y.data(),
        dst_x.data(), dst_y.data(), r.coef_x.data(), r.coef_y.data(),
        r.resid_x.data(), r.resid_y.data(), &r.rms[0], &r.rms[1], &r.rms[2]);
    return r;
  };

  std::vector<TransformFit> fits;
  for (int canary : zor::fuzz::kCanaries) fits.push_back(fit(canary, -1));
  for (int canary : zor::fuzz::kCanaries) {
    const TransformFit& r = fits[canary];
    if (too_few) {
      ZOR_FUZZ_CHECK(r.status == 100, "unknown type or too few points");
    } else {
      ZOR_FUZZ_CHECK(r.status == 0 || r.status == 999, "status");
    }
    if (r.status != 0)
      ZOR_FUZZ_CHECK(r.Untouched(canary), "written on failure");
  }
  ZOR_FUZZ_CHECK(fits[0].SameBits(fits[1]) || fits[0].status != 0,
                 "result depends on the outputs' previous contents");

  const TransformFit& plain = fits[0];
  if (plain.status == 0) {
    // Mapping the control points through the fitted coefficients
    // reproduces the residuals bit for bit: both evaluate alike.
    Block<double> mapped_x(n), mapped_y(n);
    DoXYTransform(type, plain.coef_x.data(), plain.coef_y.data(), point_count,
                  src_x.data(), src_y.data(), mapped_x.data(), mapped_y.data());
    for (std::size_t i = 0; i < n; ++i) {
      ZOR_FUZZ_CHECK(
          zor::fuzz::SameValue(mapped_x[i] - dst_x[i], plain.resid_x[i]),
          "mapped x differs from the fit");
      ZOR_FUZZ_CHECK(
          zor::fuzz::SameValue(mapped_y[i] - dst_y[i], plain.resid_y[i]),
          "mapped y differs from the fit");
    }
  }
  zor::fuzz::ForEachIsa([&] { return fit(0, -1); });
  if (!too_few) zor::fuzz::CheckScratchFailure(fail_after, fit, fits.data());
}

void Apply(Input& in) {
  const int type = TransformType(in);
  const int count = in.Count(24);
  const std::size_t n = Extent(count);
  if (n > 256) return;
  const int per_axis = TermsPerAxis(type);
  // With an unknown type nothing is read or written.
  const bool idle = per_axis == 0 || n == 0;
  Block<double> coef_x = zor::fuzz::Doubles(in, idle ? 1 : per_axis);
  Block<double> coef_y = zor::fuzz::Doubles(in, idle ? 1 : per_axis);
  Block<double> src_x = zor::fuzz::Doubles(in, n);
  Block<double> src_y = zor::fuzz::Doubles(in, n);
  if (idle) {
    coef_x.HideAll();
    coef_y.HideAll();
    src_x.HideAll();
    src_y.HideAll();
  }
  std::vector<Block<double>> results;
  for (int canary : zor::fuzz::kCanaries) {
    Block<double> dst_x(n), dst_y(n);
    dst_x.Fill(Canary<double>(canary));
    dst_y.Fill(Canary<double>(canary));
    if (idle) {
      dst_x.HideAll();
      dst_y.HideAll();
    }
    DoXYTransform(type, coef_x.data(), coef_y.data(), count, src_x.data(),
                  src_y.data(), dst_x.data(), dst_y.data());
    if (idle) {
      ZOR_FUZZ_CHECK(dst_x.AllBits(Canary<double>(canary)) &&
                         dst_y.AllBits(Canary<double>(canary)),
                     "written with an unknown type");
    }
    results.push_back(dst_x);
    results.push_back(dst_y);
  }
  if (!idle) {
    ZOR_FUZZ_CHECK(
        results[0].SameBits(results[2]) && results[1].SameBits(results[3]),
        "result depends on the outputs' previous contents");
  }
}

struct CurveFit {
  int status;
  Block<double> coefficients, residuals, rms_chi;

  bool SameBits(const CurveFit& o) const {
    return status == o.status && coefficients.SameBits(o.coefficients) &&
           residuals.SameBits(o.residuals) && rms_chi.SameBits(o.rms_chi);
  }
  bool Untouched(int canary) const {
    const double c = Canary<double>(canary);
    return coefficients.AllBits(c) && residuals.AllBits(c) &&
           rms_chi.AllBits(c);
  }
};

void Polynomial(Input& in) {
  const int degree =
      in.Below(8) == 0 ? in.Raw<std::int32_t>() : in.Below(10) - 2;
  const int point_count = in.Count(24);
  const int fail_after = zor::fuzz::ScratchFailureFrom(in);
  const std::size_t n = Extent(point_count);
  if (n > 64) return;
  const Block<int> flags = UseFlags(in, n);
  const Block<double> x = zor::fuzz::Doubles(in, n);
  const Block<double> y = zor::fuzz::Doubles(in, n);
  const Block<double> sigmas = zor::fuzz::Doubles(in, n);

  std::int64_t used = 0;
  for (std::size_t i = 0; i < n; ++i) used += flags[i] != 0;
  const std::int64_t terms = std::int64_t{degree} + 1;
  const bool too_few = used < terms;
  const bool no_terms = !too_few && terms < 1;
  const bool untouchable = too_few || no_terms;

  const auto fit = [&](int canary, int fail) {
    CurveFit r{-1,
               Output(static_cast<std::size_t>(untouchable ? 1 : terms), canary,
                      untouchable),
               Output(n, canary, untouchable), Output(2, canary, untouchable)};
    const zor::fuzz::ScratchFailure failure(fail);
    r.status = PolyFit(degree, point_count, flags.data(), x.data(), y.data(),
                       sigmas.data(), r.coefficients.data(), r.residuals.data(),
                       &r.rms_chi[0], &r.rms_chi[1]);
    return r;
  };
  std::vector<CurveFit> fits;
  for (int canary : zor::fuzz::kCanaries) fits.push_back(fit(canary, -1));
  for (int canary : zor::fuzz::kCanaries) {
    const CurveFit& r = fits[canary];
    if (too_few) {
      ZOR_FUZZ_CHECK(r.status == 100, "too few points");
    } else if (no_terms) {
      ZOR_FUZZ_CHECK(r.status == 999, "no coefficient to fit");
    } else {
      ZOR_FUZZ_CHECK(r.status == 0 || r.status == 999, "status");
    }
    if (r.status != 0)
      ZOR_FUZZ_CHECK(r.Untouched(canary), "written on failure");
    if (r.status == 0) {
      // Residuals of unused points stay as they were.
      for (std::size_t i = 0; i < n; ++i) {
        if (flags[i] != 0) continue;
        ZOR_FUZZ_CHECK(
            zor::fuzz::SameBits(r.residuals[i], Canary<double>(canary)),
            "residual of an unused point written");
      }
    }
  }
  if (fits[0].status == 0) {
    // Equal apart from the untouched residuals.
    CurveFit a{fits[0].status, fits[0].coefficients, fits[0].residuals,
               fits[0].rms_chi};
    for (std::size_t i = 0; i < n; ++i) {
      if (flags[i] == 0) a.residuals[i] = fits[1].residuals[i];
    }
    ZOR_FUZZ_CHECK(a.SameBits(fits[1]),
                   "result depends on the outputs' previous contents");
  }
  zor::fuzz::ForEachIsa([&] { return fit(0, -1); });
  if (!untouchable)
    zor::fuzz::CheckScratchFailure(fail_after, fit, fits.data());
}

// The internal routine: on failure it writes nothing at all, neither the
// parameters nor the covariance nor the chi-square.
void LeastSquares(Input& in) {
  const std::size_t points = static_cast<std::size_t>(in.Below(12));
  const int param_count = in.Below(7);
  const std::size_t spare = static_cast<std::size_t>(in.Below(2));
  const int fail_after = zor::fuzz::ScratchFailureFrom(in);
  const std::size_t m = static_cast<std::size_t>(param_count);

  Rows design(points, m, spare);
  design.FillFrom(in);
  const Block<double> observations = zor::fuzz::Doubles(in, points);
  const Block<double> sigmas = zor::fuzz::Doubles(in, points);
  const Block<int> flags = UseFlags(in, m);
  const Block<double> start = zor::fuzz::Doubles(in, m);
  int fitted = 0;
  for (std::size_t l = 0; l < m; ++l) fitted += flags[l] != 0;

  struct Result {
    int status;
    Block<double> params;
    Rows covariance;
    double chi;
    const Block<double>* start;

    bool SameBits(const Result& o) const {
      return status == o.status && params.SameBits(o.params) &&
             covariance.SameBits(o.covariance) &&
             zor::fuzz::SameBits(chi, o.chi);
    }
    bool Untouched(int canary) const {
      Rows untouched(covariance.rows(), covariance.columns(), 0);
      untouched.Fill(Canary<double>(canary));
      return params.SameBits(*start) && covariance.SameBits(untouched) &&
             zor::fuzz::SameBits(chi, Canary<double>(canary));
    }
  };
  const auto solve = [&](int canary, int fail) {
    Result r{-1, start, Rows(m, m, spare), Canary<double>(canary), &start};
    r.covariance.Fill(Canary<double>(canary));
    const zor::fuzz::ScratchFailure failure(fail);
    r.status = zor::fit::LinearLeastSquares(
        design.pointers(), observations.data(), sigmas.data(), points,
        r.params.data(), flags.data(), param_count, r.covariance.pointers(),
        &r.chi);
    return r;
  };

  std::vector<Result> results;
  for (int canary : zor::fuzz::kCanaries) {
    const Result r = solve(canary, -1);
    ZOR_FUZZ_CHECK(r.status == 0 || r.status == 999, "status");
    if (fitted == 0) ZOR_FUZZ_CHECK(r.status == 999, "nothing to fit");
    if (r.status != 0)
      ZOR_FUZZ_CHECK(r.Untouched(canary), "written on failure");
    results.push_back(r);
  }
  if (results[0].status == 0) {
    ZOR_FUZZ_CHECK(results[0].SameBits(results[1]),
                   "result depends on the outputs' previous contents");
    for (std::size_t l = 0; l < m; ++l) {
      if (flags[l] == 0) {
        ZOR_FUZZ_CHECK(zor::fuzz::SameBits(results[0].params[l], start[l]),
                       "fixed parameter changed");
      }
    }
  }
  zor::fuzz::CheckScratchFailure(fail_after, solve, results.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  Input in(data, size);
  switch (in.Below(4)) {
    case 0: Transform(in); break;
    case 1: Apply(in); break;
    case 2: Polynomial(in); break;
    default: LeastSquares(in); break;
  }
  return 0;
}
