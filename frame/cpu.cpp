#include "frame/cpu.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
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

// The widest set that ZOR_MATH_ISA allows; kAutomatic when it sets none.
Isa Cap() noexcept {
  static const Isa cap = [] {
    const char* value = std::getenv("ZOR_MATH_ISA");
    if (value == nullptr) return Isa::kAutomatic;
    const struct {
      const char* name;
      Isa isa;
    } names[] = {{"plain", Isa::kPlain},
                 {"baseline", Isa::kBaseline},
                 {"avx2", Isa::kAvx2},
                 {"avx512", Isa::kAvx512}};
    for (const auto& n : names) {
      if (std::strcmp(value, n.name) == 0) return n.isa;
    }
    return Isa::kAutomatic;
  }();
  return cap;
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
  // Decided once: the sets in order from the widest, the cap, when set,
  // skipping those above it.
  static const Isa automatic = [] {
    const Isa cap = Cap();
    bool allowed = cap == Isa::kAutomatic;
    for (Isa isa : {Isa::kAvx512, Isa::kAvx2, Isa::kBaseline}) {
      allowed = allowed || isa == cap;
      if (allowed && Available(isa)) return isa;
    }
    return Isa::kPlain;
  }();
  return automatic;
}

Isa SetForTesting(Isa isa) noexcept { return g_forced.exchange(isa); }

}  // namespace zor::cpu
