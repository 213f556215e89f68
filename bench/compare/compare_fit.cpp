// Fitting and geometric correction against their peers: DoXYTransform and
// CalcTransCoeff against GDAL's GCP transformer, LinearLeastSquares
// against LAPACK's dgels.
//
// GDAL's transformer maps in place, so its side alternates the forward and
// the reverse mapping: every call does the same work and the coordinates
// stay near their start. Creating the transformer fits both directions;
// that is the peer's cost of a fit as a host meets it.
#include <gdal.h>
#include <gdal_alg.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/compare/compare.h"
#include "fit/fit.h"
#include "zor_math.h"

extern "C" void dgels_(const char* trans, const int* m, const int* n,
                       const int* nrhs, double* a, const int* lda, double* b,
                       const int* ldb, double* work, const int* lwork,
                       int* info);

namespace {

using zor::compare::Case;
using zor::compare::KeepAlive;
using zor::compare::SameBits;
using zor::compare::WithPlainLoops;

constexpr int kTermsPerAxis[] = {0, 3, 4, 6, 10};
// GDAL's polynomial order of our transformation types 1, 3 and 4.
int GdalOrder(int type) { return type == 1 ? 1 : type == 3 ? 2 : 3; }

// Control points of a scanned map sheet: pixel positions on a 4000 x 4000
// raster mapped to projected metres by a mildly curved transformation,
// with half a metre of noise; every tenth point is a check point.
struct ControlPoints {
  int count;
  std::vector<int> use;
  std::vector<double> src_x, src_y, dst_x, dst_y;
  std::vector<GDAL_GCP> gcps;  // the used points, for the peer

  explicit ControlPoints(int n)
      : count(n), use(n), src_x(n), src_y(n), dst_x(n), dst_y(n) {
    std::mt19937_64 rng(static_cast<unsigned>(n));
    std::uniform_real_distribution<double> position(0.0, 4000.0);
    std::normal_distribution<double> noise(0.0, 0.5);
    for (int i = 0; i < n; ++i) {
      const double x = position(rng), y = position(rng);
      src_x[i] = x;
      src_y[i] = y;
      dst_x[i] = 500000.0 + 2.5 * x - 0.1 * y + 1e-5 * x * y + noise(rng);
      dst_y[i] = 4200000.0 - 0.2 * x - 2.5 * y + 1e-9 * y * y * y + noise(rng);
      use[i] = i % 10 != 0;
      if (use[i] == 0) continue;
      GDAL_GCP g;
      std::memset(&g, 0, sizeof g);
      g.pszId = const_cast<char*>("");
      g.pszInfo = const_cast<char*>("");
      g.dfGCPPixel = x;
      g.dfGCPLine = y;
      g.dfGCPX = dst_x[i];
      g.dfGCPY = dst_y[i];
      gcps.push_back(g);
    }
  }
};

// Everything CalcTransCoeff writes, to compare runs bit for bit.
struct FitResult {
  std::vector<double> values;

  static FitResult Of(int type, const ControlPoints& p) {
    const int n = p.count;
    std::vector<double> coef(20), resid(2 * static_cast<std::size_t>(n)),
        rms(3);
    const int status = CalcTransCoeff(
        type, n, p.use.data(), p.src_x.data(), p.src_y.data(), p.dst_x.data(),
        p.dst_y.data(), coef.data(), coef.data() + 10, resid.data(),
        resid.data() + n, &rms[0], &rms[1], &rms[2]);
    FitResult r;
    r.values = coef;
    r.values.insert(r.values.end(), resid.begin(), resid.end());
    r.values.insert(r.values.end(), rms.begin(), rms.end());
    r.values.push_back(status);
    return r;
  }
};

void AddFitCases(std::vector<Case>& cases, int type, int count) {
  auto points = std::make_shared<ControlPoints>(count);
  auto ours = std::make_shared<FitResult>();
  Case c;
  c.name = "CalcTransCoeff type " + std::to_string(type) + ", " +
           std::to_string(count) + " points";
  c.peer = "GDALCreateGCPTransformer order " + std::to_string(GdalOrder(type));
  c.unit = "fits";
  c.work = 1;
  c.target = 2.0;
  c.ours = [=] { *ours = FitResult::Of(type, *points); };
  c.theirs = [=] {
    void* t =
        GDALCreateGCPTransformer(static_cast<int>(points->gcps.size()),
                                 points->gcps.data(), GdalOrder(type), FALSE);
    KeepAlive(t);
    GDALDestroyGCPTransformer(t);
  };
  c.exact = [=] {
    FitResult plain;
    WithPlainLoops([&] { plain = FitResult::Of(type, *points); });
    return SameBits(ours->values, plain.values);
  };
  cases.push_back(std::move(c));
}

// Ten million positions on the raster, shared by the three mapping cases.
struct Positions {
  static constexpr int kCount = 10'000'000;
  std::vector<double> src_x, src_y, dst_x, dst_y;
  std::vector<double> gdal_x, gdal_y, gdal_z;
  std::vector<int> success;

  Positions()
      : src_x(kCount),
        src_y(kCount),
        dst_x(kCount),
        dst_y(kCount),
        gdal_z(kCount, 0.0),
        success(kCount) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> position(0.0, 4000.0);
    for (int i = 0; i < kCount; ++i) {
      src_x[i] = position(rng);
      src_y[i] = position(rng);
    }
    gdal_x = src_x;
    gdal_y = src_y;
  }
};

// One transformation fitted to the control points above, on both sides.
struct Mapping {
  std::shared_ptr<Positions> at;
  std::vector<double> coef_x = std::vector<double>(10);
  std::vector<double> coef_y = std::vector<double>(10);
  void* transformer = nullptr;
  bool reverse = false;

  Mapping(int type, std::shared_ptr<Positions> positions)
      : at(std::move(positions)) {
    const ControlPoints points(400);
    std::vector<double> resid(2 * 400);
    double rms[3];
    CalcTransCoeff(type, points.count, points.use.data(), points.src_x.data(),
                   points.src_y.data(), points.dst_x.data(),
                   points.dst_y.data(), coef_x.data(), coef_y.data(),
                   resid.data(), resid.data() + 400, &rms[0], &rms[1], &rms[2]);
    transformer =
        GDALCreateGCPTransformer(static_cast<int>(points.gcps.size()),
                                 points.gcps.data(), GdalOrder(type), FALSE);
  }
  ~Mapping() { GDALDestroyGCPTransformer(transformer); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
};

void AddMappingCase(std::vector<Case>& cases, int type,
                    const std::shared_ptr<Positions>& positions) {
  auto m = std::make_shared<Mapping>(type, positions);
  constexpr int kCount = Positions::kCount;
  Case c;
  c.name = "DoXYTransform type " + std::to_string(type) + ", 10M points";
  c.peer = "GDALGCPTransform order " + std::to_string(GdalOrder(type));
  c.unit = "Mpoint";
  c.work = kCount / 1e6;
  c.target = 2.0;
  c.ours = [=] {
    Positions& p = *m->at;
    DoXYTransform(type, m->coef_x.data(), m->coef_y.data(), kCount,
                  p.src_x.data(), p.src_y.data(), p.dst_x.data(),
                  p.dst_y.data());
    KeepAlive(p.dst_y.back());
  };
  c.theirs = [=] {
    Positions& p = *m->at;
    GDALGCPTransform(m->transformer, m->reverse, kCount, p.gdal_x.data(),
                     p.gdal_y.data(), p.gdal_z.data(), p.success.data());
    m->reverse = !m->reverse;
    KeepAlive(p.gdal_y.back());
  };
  // The plain loops map slice by slice into a small buffer. Run right
  // after the timing, while the outputs are this case's.
  c.exact = [=] {
    const Positions& p = *m->at;
    constexpr int kSlice = 1 << 20;
    std::vector<double> x(kSlice), y(kSlice);
    bool same = true;
    for (int start = 0; start < kCount; start += kSlice) {
      const int n = std::min(kSlice, kCount - start);
      WithPlainLoops([&] {
        DoXYTransform(type, m->coef_x.data(), m->coef_y.data(), n,
                      p.src_x.data() + start, p.src_y.data() + start, x.data(),
                      y.data());
      });
      const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(double);
      same = same &&
             std::memcmp(x.data(), p.dst_x.data() + start, bytes) == 0 &&
             std::memcmp(y.data(), p.dst_y.data() + start, bytes) == 0;
    }
    return same;
  };
  cases.push_back(std::move(c));
}

// A 30-parameter linear model fitted to 10,000 rows with unit sigmas: our
// normal equations against LAPACK's QR solve. dgels overwrites its
// matrix, so its side copies the matrix in first (a small share of its
// time).
struct LeastSquares {
  static constexpr int kRows = 10'000;
  static constexpr int kParams = 30;
  std::vector<double> design;  // row after row
  std::vector<double*> rows;
  std::vector<double> observations, sigmas;
  std::vector<int> flags = std::vector<int>(kParams, 1);
  std::vector<double> column_major, a, b, work;
  std::vector<double> params = std::vector<double>(kParams);
  std::vector<double> covariance =
      std::vector<double>(static_cast<std::size_t>(kParams) * kParams);
  std::vector<double*> covariance_rows = std::vector<double*>(kParams);
  double chi_square = 0;

  LeastSquares()
      : design(static_cast<std::size_t>(kRows) * kParams),
        rows(kRows),
        observations(kRows),
        sigmas(kRows, 1.0),
        column_major(design.size()),
        a(design.size()),
        b(kRows) {
    std::mt19937_64 rng(30);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (int k = 0; k < kRows; ++k) {
      rows[k] = design.data() + static_cast<std::size_t>(k) * kParams;
      for (int l = 0; l < kParams; ++l) {
        rows[k][l] = value(rng);
        column_major[static_cast<std::size_t>(l) * kRows + k] = rows[k][l];
      }
      observations[k] = value(rng);
    }
    for (int l = 0; l < kParams; ++l) {
      covariance_rows[l] =
          covariance.data() + static_cast<std::size_t>(l) * kParams;
    }
    int m = kRows, n = kParams, nrhs = 1, query = -1, info = 0;
    double size = 0;
    dgels_("N", &m, &n, &nrhs, a.data(), &m, b.data(), &m, &size, &query,
           &info);
    work.resize(static_cast<std::size_t>(size));
  }

  std::vector<double> Ours() {
    zor::fit::LinearLeastSquares(
        rows.data(), observations.data(), sigmas.data(), kRows, params.data(),
        flags.data(), kParams, covariance_rows.data(), &chi_square);
    std::vector<double> out = params;
    out.insert(out.end(), covariance.begin(), covariance.end());
    out.push_back(chi_square);
    return out;
  }
};

void AddLeastSquaresCase(std::vector<Case>& cases) {
  auto p = std::make_shared<LeastSquares>();
  auto ours = std::make_shared<std::vector<double>>();
  Case c;
  c.name = "LinearLeastSquares 30 parameters, 10,000 rows";
  c.peer = "dgels (QR)";
  c.unit = "fits";
  c.work = 1;
  c.ours = [=] { *ours = p->Ours(); };
  c.theirs = [=] {
    std::copy(p->column_major.begin(), p->column_major.end(), p->a.begin());
    std::copy(p->observations.begin(), p->observations.end(), p->b.begin());
    int m = LeastSquares::kRows, n = LeastSquares::kParams, nrhs = 1, info = 0;
    const int lwork = static_cast<int>(p->work.size());
    dgels_("N", &m, &n, &nrhs, p->a.data(), &m, p->b.data(), &m, p->work.data(),
           &lwork, &info);
    KeepAlive(p->b[0]);
  };
  c.exact = [=] {
    std::vector<double> plain;
    WithPlainLoops([&] { plain = p->Ours(); });
    return SameBits(*ours, plain);
  };
  cases.push_back(std::move(c));
}

}  // namespace

ZOR_COMPARE_GROUP(fit) {
  std::vector<Case> cases;
  auto positions = std::make_shared<Positions>();
  for (int type : {1, 3, 4}) AddMappingCase(cases, type, positions);
  for (int count : {400, 10'000}) {
    for (int type : {1, 3, 4}) AddFitCases(cases, type, count);
  }
  AddLeastSquaresCase(cases);
  return cases;
}
