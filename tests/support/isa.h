// The instruction sets that tests hold against the plain loops: which ones
// this build and processor can run, and forcing one for a while.
#ifndef ZOR_MATH_TESTS_SUPPORT_ISA_H
#define ZOR_MATH_TESTS_SUPPORT_ISA_H

#include <vector>

#include "frame/cpu.h"

namespace zor::testing {

// The vector instruction sets this build and processor can run (the plain
// loops, their reference, excluded).
inline std::vector<cpu::Isa> VectorIsas() {
  std::vector<cpu::Isa> isas;
  for (cpu::Isa isa :
       {cpu::Isa::kBaseline, cpu::Isa::kAvx2, cpu::Isa::kAvx512}) {
    if (cpu::Available(isa)) isas.push_back(isa);
  }
  return isas;
}

inline const char* IsaName(cpu::Isa isa) {
  switch (isa) {
    case cpu::Isa::kPlain: return "plain";
#if ZOR_HAVE_NEON
    case cpu::Isa::kBaseline: return "neon";
#else
    case cpu::Isa::kBaseline: return "sse2";
#endif
    case cpu::Isa::kAvx2: return "avx2";
    case cpu::Isa::kAvx512: return "avx512";
    default: return "automatic";
  }
}

// Forces an instruction set for the life of the object.
class ForcedIsa {
 public:
  explicit ForcedIsa(cpu::Isa isa) : previous_(cpu::SetForTesting(isa)) {}
  ~ForcedIsa() { cpu::SetForTesting(previous_); }
  ForcedIsa(const ForcedIsa&) = delete;
  ForcedIsa& operator=(const ForcedIsa&) = delete;

 private:
  cpu::Isa previous_;
};

}  // namespace zor::testing

#endif  // ZOR_MATH_TESTS_SUPPORT_ISA_H
