// The instruction sets that the library's vector paths may use, and the
// one place where a routine asks which of them to run.
//
// Every vector path computes independent results side by side and keeps
// the arithmetic of each result exactly as its plain loop has it, so the
// choice changes speed only. Tests force each available choice in turn and
// compare the results with the plain loop bit for bit.
#ifndef ZOR_MATH_FRAME_CPU_H
#define ZOR_MATH_FRAME_CPU_H

// Compile-time availability: ZOR_HAVE_SSE2 where the baseline x86 vector
// unit can be used, ZOR_HAVE_AVX2 and ZOR_HAVE_AVX512 where this compiler
// can build functions for AVX2 and for AVX-512 (chosen at run time),
// ZOR_HAVE_NEON on 64-bit ARM.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__SSE2__)
#  define ZOR_HAVE_SSE2 1
// GCC does not realign the stack for 32-byte spills on 64-bit Windows, so
// AVX2 code is left out there.
#  if (defined(__x86_64__) || defined(__i386__)) && \
      !(defined(_WIN64) && !defined(__clang__))
#    define ZOR_HAVE_AVX2 1
#  endif
// AVX-512 on 64-bit Unix-like systems only: the 32-bit builds have eight
// vector registers, and Windows does not align the stack for 64-byte spills.
#  if defined(__x86_64__) && !defined(_WIN32)
#    define ZOR_HAVE_AVX512 1
#  endif
#endif
#if (defined(__GNUC__) || defined(__clang__)) && defined(__aarch64__) && \
    defined(__ARM_NEON)
#  define ZOR_HAVE_NEON 1
#endif

namespace zor::cpu {

enum class Isa {
  kAutomatic,  // the widest set this build and processor offer
  kPlain,      // the plain loops: the reference for every other path
  kBaseline,   // the architecture's baseline vectors (SSE2 on x86, NEON on ARM)
  kAvx2,       // 256-bit vectors, where the processor has AVX2
  kAvx512,     // 512-bit vectors, where the processor has AVX-512 F, BW,
               // DQ and VL
};

// Whether this build and this processor can run `isa` (kAutomatic and
// kPlain always can).
bool Available(Isa isa) noexcept;

// The set a routine should run now: the one forced for testing when it is
// available, else the widest available. Never kAutomatic.
Isa Chosen() noexcept;

// The next narrower set below a vector set (kPlain below kBaseline).
constexpr Isa Narrower(Isa isa) noexcept {
  switch (isa) {
    case Isa::kAvx512: return Isa::kAvx2;
    case Isa::kAvx2: return Isa::kBaseline;
    default: return Isa::kPlain;
  }
}

// Internal hook for tests: forces the set of later calls on every thread
// (kAutomatic restores the normal choice). A set that is not available
// falls back to kPlain. Returns the previous setting.
Isa SetForTesting(Isa isa) noexcept;

}  // namespace zor::cpu

#endif  // ZOR_MATH_FRAME_CPU_H
