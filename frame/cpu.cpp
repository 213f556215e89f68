#include "frame/cpu.h"

#include <atomic>
#include <initializer_list>

namespace zor::cpu {
namespace {

// __builtin_cpu_supports also checks that the operating system saves the
// wider registers.
bool ProcessorHasAvx2() noexcept {
#if ZOR_HAVE_AVX2
  static const bool has_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has_avx2;
#else
  return false;
#endif
}

bool ProcessorHasAvx512() noexcept {
#if ZOR_HAVE_AVX512
  static const bool has_avx512 = [] {
    __builtin_cpu_init();
    return ProcessorHasAvx2() && __builtin_cpu_supports("avx512f") != 0 &&
           __builtin_cpu_supports("avx512bw") != 0 &&
           __builtin_cpu_supports("avx512dq") != 0 &&
           __builtin_cpu_supports("avx512vl") != 0;
  }();
  return has_avx512;
#else
  return false;
#endif
}

std::atomic<Isa> g_forced{Isa::kAutomatic};

}  // namespace

bool Available(Isa isa) noexcept {
  switch (isa) {
    case Isa::kAutomatic:
    case Isa::kPlain: return true;
    case Isa::kBaseline:
#if ZOR_HAVE_SSE2 || ZOR_HAVE_NEON
      return true;
#else
      return false;
#endif
    case Isa::kAvx2: return ProcessorHasAvx2();
    case Isa::kAvx512: return ProcessorHasAvx512();
  }
  return false;
}

Isa Chosen() noexcept {
  const Isa forced = g_forced.load(std::memory_order_relaxed);
  if (forced != Isa::kAutomatic) {
    return Available(forced) ? forced : Isa::kPlain;
  }
  // Decided once: the widest set available.
  static const Isa automatic = [] {
    for (Isa isa : {Isa::kAvx512, Isa::kAvx2, Isa::kBaseline}) {
      if (Available(isa)) return isa;
    }
    return Isa::kPlain;
  }();
  return automatic;
}

Isa SetForTesting(Isa isa) noexcept { return g_forced.exchange(isa); }

}  // namespace zor::cpu
