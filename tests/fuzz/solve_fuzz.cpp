// Solvers and inversion: GAUSSJ, NonLinearNewton33, minver.
//
// Row-pointer matrices have each row in its own block with the columns
// beyond the order poisoned; minver's matrix is one block of exactly the
// elements its order and stride reach, the gaps between rows poisoned.
// A scratch failure injected into a solver call must leave it untouched;
// otherwise every call must repeat bit for bit, across instruction sets.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "harness.h"
#include "zor_math.h"

namespace {

using zor::fuzz::Block;
using zor::fuzz::Canary;
using zor::fuzz::Input;
using zor::fuzz::Rows;

struct Solved {
  Rows matrix;
  Rows rhs;
  bool SameBits(const Solved& other) const {
    return matrix.SameBits(other.matrix) && rhs.SameBits(other.rhs);
  }
};

void GaussJordanExport(Input& in) {
  const int order = in.Count(8);
  const int rhs_count = in.Count(4);
  const std::size_t spare = static_cast<std::size_t>(in.Below(3));
  const int fail_after = zor::fuzz::ScratchFailureFrom(in);
  if (order > 64 || rhs_count > 64) return;
  const std::size_t n = zor::fuzz::Extent(order);
  const std::size_t r = zor::fuzz::Extent(rhs_count);

  Rows matrix(n, n, spare);
  Rows rhs(n, r, spare);
  matrix.FillFrom(in);
  rhs.FillFrom(in);
  // Without columns no rhs row is read, and rhs may then be null.
  const bool null_rhs = r == 0 && in.Flag();

  const auto solve = [&](int fail) {
    Solved s{matrix, rhs};
    const zor::fuzz::ScratchFailure failure(fail);
    GAUSSJ(s.matrix.pointers(), order, null_rhs ? nullptr : s.rhs.pointers(),
           rhs_count);
    ZOR_FUZZ_CHECK(s.matrix.PointersIntact() && s.rhs.PointersIntact(),
                   "row pointers changed");
    return s;
  };
  const Solved plain = solve(-1);
  ZOR_FUZZ_CHECK(solve(-1).SameBits(plain), "second call differs");
  zor::fuzz::ForEachIsa([&] { return solve(-1); });
  if (fail_after >= 0) {
    const Solved failed = solve(fail_after);
    const bool untouched =
        failed.matrix.SameBits(matrix) && failed.rhs.SameBits(rhs);
    ZOR_FUZZ_CHECK(untouched || failed.SameBits(plain),
                   "scratch failure left a partial result");
  }
}

bool QuietNaN(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return v != v && (bits & (std::uint64_t{1} << 51)) != 0;
}

void Newton(Input& in) {
  const std::size_t spare = static_cast<std::size_t>(in.Below(3));
  const int fail_after = zor::fuzz::ScratchFailureFrom(in);
  Rows jacobian(3, 3, spare);
  jacobian.FillFrom(in);
  const double f0 = in.Double(), f1 = in.Double(), f2 = in.Double();

  struct Result {
    Rows jacobian;
    Block<double> correction;
    bool SameBits(const Result& other) const {
      return jacobian.SameBits(other.jacobian) &&
             correction.SameBits(other.correction);
    }
  };
  const auto call = [&](int fail, int canary) {
    Result result{jacobian, Block<double>(3)};
    result.correction.Fill(Canary<double>(canary));
    const zor::fuzz::ScratchFailure failure(fail);
    NonLinearNewton33(result.jacobian.pointers(), f0, f1, f2,
                      result.correction.data());
    return result;
  };
  // All three corrections are written on every call.
  const Result plain = call(-1, 0);
  ZOR_FUZZ_CHECK(call(-1, 1).SameBits(plain), "second call differs");
  zor::fuzz::ForEachIsa([&] { return call(-1, 0); });
  if (fail_after >= 0) {
    const Result failed = call(fail_after, 1);
    const bool reported =
        failed.jacobian.SameBits(jacobian) && QuietNaN(failed.correction[0]) &&
        QuietNaN(failed.correction[1]) && QuietNaN(failed.correction[2]);
    ZOR_FUZZ_CHECK(reported || failed.SameBits(plain),
                   "scratch failure not reported as NaN");
  }
}

void Inversion(Input& in) {
  int order;
  switch (in.Below(8)) {
    case 0: order = 500; break;  // the largest accepted order
    case 1: order = 501; break;
    default: order = in.Count(9); break;
  }
  int leading_dimension;
  switch (in.Below(4)) {
    case 0: leading_dimension = in.Count(10); break;  // often below order
    case 1: leading_dimension = in.Raw<std::int32_t>(); break;
    default:
      leading_dimension = order < 1000 ? order + in.Below(3) : order;
      break;
  }
  const double threshold =
      in.Flag() ? std::ldexp(1.0, -in.Below(64)) : in.Double();

  const bool rejected = order < 2 || order > 500 || !(threshold > 0.0) ||
                        leading_dimension < order;
  if (rejected) {
    for (int which : zor::fuzz::kCanaries) {
      Block<double> matrix(1), determinant(1);
      matrix.Fill(1.0);
      determinant.Fill(Canary<double>(which));
      matrix.HideAll();
      determinant.HideAll();
      ZOR_FUZZ_CHECK(minver(matrix.data(), order, leading_dimension, threshold,
                            determinant.data()) == 999,
                     "rejected arguments");
      ZOR_FUZZ_CHECK(determinant.AllBits(Canary<double>(which)),
                     "determinant written on rejection");
    }
    return;
  }
  const std::size_t n = static_cast<std::size_t>(order);
  const std::size_t stride = static_cast<std::size_t>(leading_dimension);
  if (n > 16 || stride > 32) return;
  // Exactly the elements that rows 0..n-1, columns 0..n-1 reach.
  const std::size_t elements = (n - 1) * stride + n;
  Block<double> input(elements);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < stride && i * stride + j < elements; ++j) {
      input[i * stride + j] = j < n ? in.Double() : Canary<double>(0);
    }
  }

  struct Result {
    Block<double> matrix;
    double determinant;
    int status;
    bool SameBits(const Result& other) const {
      return status == other.status && matrix.SameBits(other.matrix) &&
             zor::fuzz::SameBits(determinant, other.determinant);
    }
  };
  const auto call = [&](int canary) {
    Result result{input, Canary<double>(canary), -1};
    for (std::size_t i = 0; i + 1 < n; ++i) {
      result.matrix.Hide(i * stride + n, stride - n);
    }
    result.status = minver(result.matrix.data(), order, leading_dimension,
                           threshold, &result.determinant);
    result.matrix.Expose();
    return result;
  };
  const Result plain = call(0);
  ZOR_FUZZ_CHECK(plain.status == 0 || plain.status == 1, "status");
  // The determinant is written on both paths, the gaps never.
  ZOR_FUZZ_CHECK(call(1).SameBits(plain), "second call differs");
  for (std::size_t i = 0; i + 1 < n; ++i) {
    for (std::size_t j = n; j < stride; ++j) {
      ZOR_FUZZ_CHECK(
          zor::fuzz::SameBits(plain.matrix[i * stride + j], Canary<double>(0)),
          "element outside the matrix written");
    }
  }
  zor::fuzz::ForEachIsa([&] { return call(0); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  Input in(data, size);
  switch (in.Below(3)) {
    case 0: GaussJordanExport(in); break;
    case 1: Newton(in); break;
    default: Inversion(in); break;
  }
  return 0;
}
