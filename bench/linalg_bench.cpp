// Matrix product: a pixel vector times a band matrix (1x64 * 64x64), and a
// full 256x256 product.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "zor_math.h"

namespace {

std::vector<double> RandomMatrix(int rows, int columns, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> m(static_cast<std::size_t>(rows) * columns);
  for (double& x : m) x = value(rng);
  return m;
}

void BM_mmul(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int inner = static_cast<int>(state.range(1));
  const int columns = inner;
  const std::vector<double> a = RandomMatrix(rows, inner, 1);
  const std::vector<double> b = RandomMatrix(inner, columns, 2);
  std::vector<double> c(static_cast<std::size_t>(rows) * columns);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        mmul(a.data(), b.data(), c.data(), rows, inner, inner, columns));
    benchmark::ClobberMemory();
  }
  const double flops = 2.0 * rows * inner * columns;
  state.counters["flop/s"] =
      benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(sizeof(double)) *
                          (a.size() + b.size() + c.size()));
}
BENCHMARK(BM_mmul)->Args({1, 64})->Args({256, 256});

}  // namespace
