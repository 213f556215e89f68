// Shared pieces of the fuzz harnesses: decoding the input into arguments,
// heap blocks of exact size, poisoning of elements a routine must not read,
// canaries for outputs that must stay untouched, and the checks.
//
// Every harness defines LLVMFuzzerTestOneInput. Built with libFuzzer it is
// driven by the fuzzer; in the regular suite replay_main.cpp feeds it each
// file of the harness's seed corpus. A failed check prints what failed and
// aborts, which both drivers report as a failure.
#ifndef ZOR_MATH_TESTS_FUZZ_HARNESS_H
#define ZOR_MATH_TESTS_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/cpu.h"
#include "frame/scratch.h"
#include "support/isa.h"

#if defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define ZOR_FUZZ_ASAN 1
#  endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#  define ZOR_FUZZ_ASAN 1
#endif
#if ZOR_FUZZ_ASAN
#  include <sanitizer/asan_interface.h>
#endif

#define ZOR_FUZZ_CHECK(condition, what)                                \
  do {                                                                 \
    if (!(condition)) {                                                \
      std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, \
                   __LINE__, #condition, what);                        \
      std::abort();                                                    \
    }                                                                  \
  } while (0)

namespace zor::fuzz {

// ---------------------------------------------------------------------------
// Decoding. Every value is taken from the front of the input; an exhausted
// input gives zeros, so every input decodes to some call.

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size) {}

  std::uint8_t Byte() { return size_ > 0 ? (--size_, *data_++) : 0; }

  bool Flag() { return (Byte() & 1) != 0; }

  template <class T>
  T Raw() {
    static_assert(std::is_trivially_copyable_v<T>);
    unsigned char bytes[sizeof(T)] = {};
    for (unsigned char& b : bytes) b = Byte();
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }

  // 0 .. limit - 1.
  int Below(int limit) { return static_cast<int>(Byte() % limit); }

  // A count or dimension: mostly small (0 .. small_limit - 1), sometimes
  // negative, sometimes an arbitrary int (huge, INT_MIN, INT_MAX).
  int Count(int small_limit) {
    const std::uint8_t tag = Byte();
    if (tag < 224) return static_cast<int>(tag % small_limit);
    if (tag < 240) return -static_cast<int>(Byte() % 4) - 1;
    return Raw<std::int32_t>();
  }

  // A double: usually one of few small exact values (so that ties and
  // exact cancellations happen), sometimes a special value, otherwise raw
  // bits: NaNs of any payload, infinities, subnormals, huge and tiny values.
  double Double() { return Number<double>(); }
  float Float() { return Number<float>(); }

 private:
  template <class T>
  T Number() {
    using limits = std::numeric_limits<T>;
    // clang-format off
    static const T kSpecial[] = {
        T(0), -T(0), limits::infinity(), -limits::infinity(),
        limits::quiet_NaN(), limits::signaling_NaN(),
        limits::denorm_min(), -limits::denorm_min(), limits::min(),
        limits::max(), -limits::max(), limits::epsilon(),
        T(0.5), T(-0.5), T(1e30), T(-1e30)};
    // clang-format on
    const std::uint8_t tag = Byte();
    if (tag < 160)
      return static_cast<T>(static_cast<std::int8_t>(Byte())) / T(4);
    if (tag < 192)
      return kSpecial[Byte() % (sizeof kSpecial / sizeof kSpecial[0])];
    return Raw<T>();
  }

  const std::uint8_t* data_;
  std::size_t size_;
};

// ---------------------------------------------------------------------------
// Memory.

// Marks bytes as not to be touched: AddressSanitizer reports any access.
// ASan works in 8-byte granules, so the marking is exact for 8-byte
// elements at their natural alignment and partial for smaller ones.
// Without ASan these do nothing.
inline void Poison(const void* p, std::size_t bytes) {
#if ZOR_FUZZ_ASAN
  ASAN_POISON_MEMORY_REGION(p, bytes);
#else
  static_cast<void>(p);
  static_cast<void>(bytes);
#endif
}
inline void Unpoison(const void* p, std::size_t bytes) {
#if ZOR_FUZZ_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, bytes);
#else
  static_cast<void>(p);
  static_cast<void>(bytes);
#endif
}

// Results are compared bit for bit. Only where results of different
// instruction sets are compared (ForEachIsa) do two NaNs count as equal
// whatever their payloads: when an operation meets two NaNs, which one it
// passes on depends on the operand order, and a vector path may order
// them otherwise than the plain loop.
inline thread_local bool t_nans_alike = false;

template <class T>
bool SameElements(const T* a, const T* b, std::size_t count) {
  if (std::memcmp(a, b, count * sizeof(T)) == 0) return true;
  if constexpr (std::is_floating_point_v<T>) {
    if (!t_nans_alike) return false;
    for (std::size_t i = 0; i < count; ++i) {
      const bool both_nan = a[i] != a[i] && b[i] != b[i];
      if (!both_nan && std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return false;
    }
    return true;
  }
  return false;
}

// A count as an array extent: counts below 1 give no elements.
inline std::size_t Extent(int count) {
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

// A heap block of exactly `count` elements, so that the sanitizer catches
// an access one element past either end. A block of 0 elements is still a
// distinct allocation that no access may touch.
template <class T>
class Block {
 public:
  static_assert(std::is_trivially_copyable_v<T>);

  explicit Block(std::size_t count = 0)
      : data_(static_cast<T*>(std::malloc(count * sizeof(T) + (count == 0)))),
        count_(count) {
    if (data_ == nullptr) std::abort();
    if (count == 0) Poison(data_, 1);
  }
  Block(std::initializer_list<T> values) : Block(values.size()) {
    std::size_t i = 0;
    for (const T& v : values) data_[i++] = v;
  }
  // A copy of every element; the original's poisoning is lifted.
  Block(const Block& other) : Block(other.count_) {
    other.Expose();
    std::memcpy(data_, other.data_, count_ * sizeof(T));
  }
  // Moving keeps the block, its poisoning included.
  Block(Block&& other) noexcept : data_(other.data_), count_(other.count_) {
    other.data_ = nullptr;
    other.count_ = 0;
  }
  Block& operator=(const Block&) = delete;
  ~Block() {
    if (data_ != nullptr) Unpoison(data_, count_ == 0 ? 1 : count_ * sizeof(T));
    std::free(data_);
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return count_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

  void Fill(T value) {
    for (std::size_t i = 0; i < count_; ++i) data_[i] = value;
  }

  // Poisons elements [first, first + count).
  void Hide(std::size_t first, std::size_t count) const {
    Poison(data_ + first, count * sizeof(T));
  }
  void HideAll() const { Hide(0, count_); }
  // Makes every element accessible again.
  void Expose() const { Unpoison(data_, count_ * sizeof(T)); }

  bool SameBits(const Block& other) const {
    if (count_ != other.count_) return false;
    Expose();
    other.Expose();
    return SameElements(data_, other.data_, count_);
  }

  // Every element has the bits of `value`.
  bool AllBits(T value) const {
    Expose();
    for (std::size_t i = 0; i < count_; ++i) {
      if (std::memcmp(&data_[i], &value, sizeof(T)) != 0) return false;
    }
    return true;
  }

 private:
  T* data_;
  std::size_t count_;
};

inline bool SameBits(double a, double b) { return SameElements(&a, &b, 1); }

// Equal bits, or both not a number: which NaN an operation returns when
// both operands are NaN may depend on the operand order the compiler chose.
inline bool SameValue(double a, double b) {
  return SameBits(a, b) || (a != a && b != b);
}

// `count` doubles decoded from the input.
inline Block<double> Doubles(Input& in, std::size_t count) {
  Block<double> block(count);
  for (std::size_t i = 0; i < count; ++i) block[i] = in.Double();
  return block;
}

// A row-pointer matrix whose rows are separate blocks of `columns` elements
// followed by `spare` poisoned ones (standing for the rest of a larger
// matrix that a routine given this order must not touch), behind a block
// of exactly `rows` row pointers.
class Rows {
 public:
  Rows(std::size_t rows, std::size_t columns, std::size_t spare)
      : columns_(columns), spare_(spare), pointers_(rows) {
    rows_.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      rows_.emplace_back(columns + spare);
      rows_[i].Fill(0.0);
      rows_[i].Hide(columns, spare);
      pointers_[i] = rows_[i].data();
    }
  }
  Rows(const Rows& other) : Rows(other.rows(), other.columns_, other.spare_) {
    for (std::size_t i = 0; i < rows(); ++i) {
      std::memcpy(rows_[i].data(), other.rows_[i].data(),
                  columns_ * sizeof(double));
    }
  }
  Rows& operator=(const Rows&) = delete;

  std::size_t rows() const { return pointers_.size(); }
  std::size_t columns() const { return columns_; }
  double** pointers() { return pointers_.data(); }
  double& operator()(std::size_t i, std::size_t j) { return rows_[i][j]; }
  double operator()(std::size_t i, std::size_t j) const { return rows_[i][j]; }

  void FillFrom(Input& in) {
    for (std::size_t i = 0; i < rows(); ++i) {
      for (std::size_t j = 0; j < columns_; ++j) rows_[i][j] = in.Double();
    }
  }
  void Fill(double value) {
    for (std::size_t i = 0; i < rows(); ++i) {
      for (std::size_t j = 0; j < columns_; ++j) rows_[i][j] = value;
    }
  }

  bool SameBits(const Rows& other) const {
    if (rows() != other.rows() || columns_ != other.columns_) return false;
    for (std::size_t i = 0; i < rows(); ++i) {
      if (!SameElements(rows_[i].data(), other.rows_[i].data(), columns_)) {
        return false;
      }
    }
    return true;
  }

  // The row pointers still point at their own rows.
  bool PointersIntact() const {
    for (std::size_t i = 0; i < rows(); ++i) {
      if (pointers_[i] != rows_[i].data()) return false;
    }
    return true;
  }

 private:
  std::size_t columns_;
  std::size_t spare_;
  Block<double*> pointers_;
  std::vector<Block<double>> rows_;
};

// ---------------------------------------------------------------------------
// Canaries: an output that must stay untouched is filled with one of two
// different values, and each call is made once with each; an output left
// alone keeps whichever was there, one written by the routine cannot match
// both.

template <class T>
T Canary(int which) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memset(&value, which == 0 ? 0x5A : 0xA5, sizeof value);
  return value;
}

inline constexpr int kCanaries[] = {0, 1};

// ---------------------------------------------------------------------------
// Instruction sets: every vector path must give the bits of the plain loop.

// Runs call() once with each available instruction set forced, the plain
// loop first; every result must have the plain loop's bits (its SameBits
// member says so; NaNs alike, see above). The automatic choice is restored
// afterwards.
template <class Call>
void ForEachIsa(Call&& call) {
  const auto plain = [&] {
    const testing::ForcedIsa forced(cpu::Isa::kPlain);
    return call();
  }();
  for (cpu::Isa isa : testing::VectorIsas()) {
    const testing::ForcedIsa forced(isa);
    const auto result = call();
    t_nans_alike = true;
    const bool same = result.SameBits(plain);
    t_nans_alike = false;
    ZOR_FUZZ_CHECK(same, "vector path differs from the plain loop");
  }
}

// ---------------------------------------------------------------------------
// Scratch failures.

// While alive, the scratch request after the first `successes` on this
// thread fails (a negative value injects nothing).
class ScratchFailure {
 public:
  explicit ScratchFailure(int successes) {
    frame::FailScratchAfterForTesting(successes);
  }
  ~ScratchFailure() { frame::FailScratchAfterForTesting(-1); }
  ScratchFailure(const ScratchFailure&) = delete;
  ScratchFailure& operator=(const ScratchFailure&) = delete;
};

// Checks a call made with scratch request `fail_after` failing, once with
// each canary in the outputs: call(canary, fail_after) returns a result
// with status, SameBits and Untouched(canary). The call must fail with 999
// writing nothing, or, when it makes fewer requests than that, give the
// result `unfailed[canary]` of the same call without a failure.
template <class Call, class Result>
void CheckScratchFailure(int fail_after, Call&& call, const Result* unfailed) {
  if (fail_after < 0) return;
  for (int canary : kCanaries) {
    const auto failed = call(canary, fail_after);
    if (failed.status == 999) {
      ZOR_FUZZ_CHECK(failed.Untouched(canary), "written on scratch failure");
    } else {
      ZOR_FUZZ_CHECK(failed.SameBits(unfailed[canary]), "scratch failure");
    }
  }
}

// Which scratch request of a call to fail: none (-1) most of the time,
// otherwise one of the first few.
inline int ScratchFailureFrom(Input& in) {
  const std::uint8_t b = in.Byte();
  return b < 128 ? -1 : (b & 15);
}

}  // namespace zor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size);

#endif  // ZOR_MATH_TESTS_FUZZ_HARNESS_H
