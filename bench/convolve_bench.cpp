// convolve on a 4096 x 4096 raster with 3x3 and 5x5 kernels, for pixel
// types 1 (uint8), 4 (int16), 6 (float) and 7 (double), in megapixels per
// second; next to it a plain one-window-at-a-time loop with the same
// arithmetic, to show what the library's vector drivers gain.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "zor_math.h"

namespace {

constexpr int kSide = 4096;

template <class T>
std::vector<T> RandomRaster() {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> value(-200, 200);
  std::vector<T> raster(static_cast<std::size_t>(kSide) * kSide);
  for (T& p : raster) {
    const int v = value(rng);
    p = static_cast<T>(std::is_signed_v<T> ? v : (v < 0 ? -v : v));
  }
  return raster;
}

std::vector<float> Kernel(int side) {
  std::vector<float> kernel(static_cast<std::size_t>(side) * side);
  for (std::size_t k = 0; k < kernel.size(); ++k) {
    kernel[k] = 0.01f * static_cast<float>(k + 1);
  }
  return kernel;
}

// Clamps integer results to the type's range before the conversion.
template <class T>
T Store(float v) {
  if constexpr (std::is_integral_v<T>) {
    constexpr float kHigh = static_cast<float>(std::numeric_limits<T>::max());
    constexpr float kLow = std::is_signed_v<T> ? -kHigh : 0.0f;
    if (v < kLow) v = kLow;
    if (v > kHigh) v = kHigh;
  }
  return static_cast<T>(v);
}

// Plain reference: the same arithmetic, one window at a time.
template <class T>
void PlainConvolve(const T* source, T* target, int width, int height, int side,
                   const float* kernel, float bias) {
  for (int y = 0; y < height - side; ++y) {
    for (int x = 0; x < width - side; ++x) {
      float sum = 0.0f;
      for (int i = 0; i < side; ++i) {
        const T* row = source + static_cast<std::size_t>(y + i) * width + x;
        for (int j = 0; j < side; ++j) {
          sum =
              static_cast<float>(static_cast<double>(sum) +
                                 static_cast<double>(row[j]) *
                                     static_cast<double>(kernel[i * side + j]));
        }
      }
      const float v = static_cast<float>(static_cast<double>(sum) + bias);
      target[static_cast<std::size_t>(y + side / 2) * width + x + side / 2] =
          Store<T>(v);
    }
  }
}

void ReportRate(benchmark::State& state) {
  state.counters["Mpixel/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSide * kSide / 1e6,
      benchmark::Counter::kIsRate);
}

template <class T, int kPixelType>
void BM_convolve(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const std::vector<T> source = RandomRaster<T>();
  std::vector<T> target(source.size());
  const std::vector<float> kernel = Kernel(side);
  for (auto _ : state) {
    benchmark::DoNotOptimize(convolve(source.data(), target.data(), kSide,
                                      kSide, side, side, kernel.data(), 0.5f,
                                      kPixelType));
    benchmark::ClobberMemory();
  }
  ReportRate(state);
}

template <class T>
void BM_plain_loop(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const std::vector<T> source = RandomRaster<T>();
  std::vector<T> target(source.size());
  const std::vector<float> kernel = Kernel(side);
  for (auto _ : state) {
    PlainConvolve(source.data(), target.data(), kSide, kSide, side,
                  kernel.data(), 0.5f);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  ReportRate(state);
}

#define ZOR_CONVOLVE_BENCH(T, code)        \
  BENCHMARK_TEMPLATE(BM_convolve, T, code) \
      ->Arg(3)                             \
      ->Arg(5)                             \
      ->Unit(benchmark::kMillisecond)      \
      ->UseRealTime();                     \
  BENCHMARK_TEMPLATE(BM_plain_loop, T)     \
      ->Arg(3)                             \
      ->Arg(5)                             \
      ->Unit(benchmark::kMillisecond)      \
      ->UseRealTime()

ZOR_CONVOLVE_BENCH(std::uint8_t, 1);
ZOR_CONVOLVE_BENCH(std::int16_t, 4);
ZOR_CONVOLVE_BENCH(float, 6);
ZOR_CONVOLVE_BENCH(double, 7);

}  // namespace
