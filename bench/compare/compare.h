// The comparison program's harness: each case times one of our calls and
// the same work done by a peer library, in one run on one machine,
// alternating the two sides so that drift of the machine cancels, and
// reports the medians and their ratio. A case also says whether our output
// on that run equals the library's plain loops bit for bit.
//
// A group of cases is written as
//
//   ZOR_COMPARE_GROUP(linalg) {
//     std::vector<zor::compare::Case> cases;
//     auto data = std::make_shared<...>(...);   // shared by the lambdas
//     cases.push_back({...});
//     return cases;
//   }
//
// Groups are built only when they run, one at a time, so their data is
// freed before the next group allocates its own.
#ifndef ZOR_MATH_BENCH_COMPARE_COMPARE_H
#define ZOR_MATH_BENCH_COMPARE_COMPARE_H

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace zor::compare {

struct Case {
  std::string name;   // what is measured, e.g. "mmul 256x256"
  std::string peer;   // the peer's routine, e.g. "dgemm (1 thread)"
  std::string unit;   // the unit of `work`, e.g. "Mflop", "Mpixel"
  double work = 1;    // units of work in one call of either side
  double target = 0;  // the ratio to reach (ours / peer speed); 0: report only
  std::function<void()> ours;
  std::function<void()> theirs;
  // Run after the timing: true when our output equals that of the plain
  // loops (see WithPlainLoops). May be empty when there is nothing to
  // compare (then the table says "-").
  std::function<bool()> exact;
};

using Factory = std::vector<Case> (*)();

struct Registrar {
  Registrar(const char* group, Factory factory);
};

// Runs `f` with every vector path of the library switched off, restoring
// the normal choice afterwards: what it computes is the plain loops'
// reference.
void WithPlainLoops(const std::function<void()>& f);

// Keeps the compiler from dropping a computation whose result is unused.
template <class T>
inline void KeepAlive(const T& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

// Whether two arrays hold the same bytes.
template <class T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

}  // namespace zor::compare

#define ZOR_COMPARE_GROUP(group)                                        \
  static std::vector<::zor::compare::Case> ZorCompareGroup_##group();   \
  static const ::zor::compare::Registrar zor_compare_registrar_##group( \
      #group, ZorCompareGroup_##group);                                 \
  static std::vector<::zor::compare::Case> ZorCompareGroup_##group()

#endif  // ZOR_MATH_BENCH_COMPARE_COMPARE_H
