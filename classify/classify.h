// Internal routines of the classifiers: the logistic activation and the
// choice of the best class that every decision rule and the network share.
#ifndef ZOR_MATH_CLASSIFY_CLASSIFY_H
#define ZOR_MATH_CLASSIFY_CLASSIFY_H

#include <cstddef>

#include "frame/cpu.h"
#include "zor_math_internal/network_weights.h"

namespace zor::classify {

// Logistic activation of the network: 1 / (exp(-x) + 1).
double Sigmoid(double x) noexcept;

// Class number meaning "not classified".
inline constexpr int kNotClassified = -1;

// Running choice of the best of a sequence of classes offered in ascending
// order. A class replaces the current best only when its value is strictly
// better, so among equal values the lowest class number stays, and a value
// that is not a number never wins. The winner stays kNotClassified until
// some value improves on the start value.
template <bool kLargestWins>
class BestClass {
 public:
  explicit BestClass(double start) noexcept : best_(start) {}

  // Whether a class improves on the best is hard to predict, so the choice
  // is written as two selects, which the compiler makes a minimum (or
  // maximum) instruction and a conditional move rather than a branch.
  void Offer(int index, double value) noexcept {
    const bool better = kLargestWins ? value > best_ : value < best_;
    best_ = better ? value : best_;
    winner_ = better ? index : winner_;
  }

  // The same choice without a branch whatever the loop around it. In some
  // loops the compiler turns one of Offer's selects into a branch, which
  // pays off where the processor predicts it (a class improves rarely once
  // a few are offered) and costs a misprediction each time a class does
  // improve. Here one comparison sets the flags for a conditional move of
  // the index, and a minimum (or maximum) instruction keeps the value:
  // minsd and maxsd return their second operand unless the first is
  // strictly better, which is Offer's select, not a number included.
  // kVex gives the same instructions in the VEX encoding, for code compiled
  // for AVX2 or AVX-512: there a legacy SSE instruction may wait on the
  // upper halves of the vector registers.
  template <bool kVex = false>
  void OfferWithoutBranch(int index, double value) noexcept {
#if defined(ZOR_HAVE_SSE2)
    // comisd reports "above" only when `greater` > `lesser`, both numbers.
    const double greater = kLargestWins ? value : best_;
    const double lesser = kLargestWins ? best_ : value;
    if (kVex) {
      asm("vcomisd %[lesser], %[greater]\n\tcmova %[index], %[winner]"
          : [winner] "+r"(winner_)
          : [greater] "x"(greater), [lesser] "x"(lesser), [index] "r"(index)
          : "cc");
    } else {
      asm("comisd %[lesser], %[greater]\n\tcmova %[index], %[winner]"
          : [winner] "+r"(winner_)
          : [greater] "x"(greater), [lesser] "x"(lesser), [index] "r"(index)
          : "cc");
    }
    if (kLargestWins && kVex) {
      asm("vmaxsd %[best], %[value], %[value]"
          : [value] "+x"(value)
          : [best] "x"(best_));
    } else if (kLargestWins) {
      asm("maxsd %[best], %[value]" : [value] "+x"(value) : [best] "x"(best_));
    } else if (kVex) {
      asm("vminsd %[best], %[value], %[value]"
          : [value] "+x"(value)
          : [best] "x"(best_));
    } else {
      asm("minsd %[best], %[value]" : [value] "+x"(value) : [best] "x"(best_));
    }
    best_ = value;
#else
    Offer(index, value);
#endif
  }

  double best() const noexcept { return best_; }
  int winner() const noexcept { return winner_; }

 private:
  double best_;
  int winner_ = kNotClassified;
};

using SmallestValue = BestClass<false>;
using LargestValue = BestClass<true>;

// A count as an array extent: counts below 1 give no elements, so offsets
// built from them stay inside the caller's arrays.
inline std::size_t Extent(int count) noexcept {
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

}  // namespace zor::classify

#endif  // ZOR_MATH_CLASSIFY_CLASSIFY_H
