// Solvers and geometric correction: minver and GAUSSJ on 100 x 100 and
// 500 x 500 matrices, a third-order fit to 10,000 control points, and a
// second-order mapping of 10 million coordinate pairs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "zor_math.h"

namespace {

// Random entries with a dominant diagonal: well conditioned at any order.
std::vector<double> RegularMatrix(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> m(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) m[i * n + j] = value(rng) + (i == j ? n : 0);
  }
  return m;
}

// Each iteration restores the input (a copy of n^2 doubles, small beside
// the n^3 elimination) and inverts it.
void BM_minver(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<double> input = RegularMatrix(n, 1);
  std::vector<double> work(input.size());
  double determinant = 0;
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), work.begin());
    benchmark::DoNotOptimize(minver(work.data(), n, n, 1e-12, &determinant));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_minver)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_GAUSSJ(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<double> input = RegularMatrix(n, 2);
  std::vector<double> work(input.size()), rhs(static_cast<std::size_t>(n));
  std::vector<double*> rows(static_cast<std::size_t>(n));
  std::vector<double*> rhs_rows(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    rows[i] = work.data() + static_cast<std::size_t>(i) * n;
    rhs_rows[i] = rhs.data() + i;
  }
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), work.begin());
    std::fill(rhs.begin(), rhs.end(), 1.0);
    GAUSSJ(rows.data(), n, rhs_rows.data(), 1);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GAUSSJ)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_CalcTransCoeff_ThirdOrder(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> position(0.0, 4000.0);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::vector<int> use(n, 1);
  std::vector<double> sx(n), sy(n), tx(n), ty(n), rx(n), ry(n);
  for (int i = 0; i < n; ++i) {
    sx[i] = position(rng);
    sy[i] = position(rng);
    tx[i] = 500000.0 + 2.5 * sx[i] - 0.1 * sy[i] + 1e-5 * sx[i] * sy[i] +
            noise(rng);
    ty[i] = 4200000.0 - 0.2 * sx[i] - 2.5 * sy[i] +
            1e-9 * sy[i] * sy[i] * sy[i] + noise(rng);
    use[i] = i % 10 != 0;
  }
  double cx[10], cy[10], rms_x, rms_y, rms_total;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CalcTransCoeff(
        4, n, use.data(), sx.data(), sy.data(), tx.data(), ty.data(), cx, cy,
        rx.data(), ry.data(), &rms_x, &rms_y, &rms_total));
    benchmark::ClobberMemory();
  }
  state.counters["points/s"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CalcTransCoeff_ThirdOrder)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

void BM_DoXYTransform_SecondOrder(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const double cx[6] = {1e-6, -2e-6, 3e-7, 2.5, -0.1, 500000.0};
  const double cy[6] = {-3e-7, 1e-6, 2e-6, -0.2, -2.5, 4200000.0};
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> position(0.0, 10000.0);
  std::vector<double> sx(n), sy(n), dx(n), dy(n);
  for (int i = 0; i < n; ++i) {
    sx[i] = position(rng);
    sy[i] = position(rng);
  }
  for (auto _ : state) {
    DoXYTransform(3, cx, cy, n, sx.data(), sy.data(), dx.data(), dy.data());
    benchmark::ClobberMemory();
  }
  state.counters["pairs/s"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n) *
                          4 * static_cast<std::int64_t>(sizeof(double)));
}
BENCHMARK(BM_DoXYTransform_SecondOrder)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
