// Matrix arithmetic: madd, msub, mmul, mtra.
//
// A rejected dimension must be found before anything is touched, so those
// calls get fully poisoned blocks. Accepted calls get operands of exactly
// the named size and are checked element by element against the
// definition, across instruction sets, and for madd and msub with the
// result aliasing either operand.
#include <cstddef>
#include <cstdint>

#include "harness.h"
#include "zor_math.h"

namespace {

using zor::fuzz::Block;
using zor::fuzz::Canary;
using zor::fuzz::Input;

constexpr std::size_t kMaxElements = 1 << 12;

// Calls `call` on three fully poisoned one-element blocks: a rejected
// call must return 999 without reading or writing any of them.
template <class Call>
void ExpectRejected(Call&& call) {
  for (int which : zor::fuzz::kCanaries) {
    Block<double> a(1), b(1), result(1);
    a.Fill(1.0);
    b.Fill(2.0);
    result.Fill(Canary<double>(which));
    a.HideAll();
    b.HideAll();
    result.HideAll();
    ZOR_FUZZ_CHECK(call(a.data(), b.data(), result.data()) == 999,
                   "rejected dimensions");
    ZOR_FUZZ_CHECK(result.AllBits(Canary<double>(which)),
                   "result written on rejection");
  }
}

void ElementWise(Input& in, bool subtract) {
  const int rows = in.Count(9);
  const int columns = in.Count(9);
  const auto op = subtract ? &msub : &madd;
  if (rows < 1 || columns < 1) {
    ExpectRejected([&](const double* a, const double* b, double* r) {
      return op(a, b, r, rows, columns);
    });
    return;
  }
  const std::size_t n = static_cast<std::size_t>(rows) * columns;
  if (n > kMaxElements) return;
  const Block<double> left = zor::fuzz::Doubles(in, n);
  const Block<double> right = zor::fuzz::Doubles(in, n);

  const auto separate = [&] {
    Block<double> result(n);
    result.Fill(Canary<double>(0));
    ZOR_FUZZ_CHECK(
        op(left.data(), right.data(), result.data(), rows, columns) == 0,
        "accepted dimensions");
    return result;
  };
  const Block<double> result = separate();
  for (std::size_t i = 0; i < n; ++i) {
    const double expected = subtract ? left[i] - right[i] : left[i] + right[i];
    ZOR_FUZZ_CHECK(zor::fuzz::SameValue(result[i], expected), "element");
  }
  zor::fuzz::ForEachIsa(separate);

  // The result may be either operand itself.
  Block<double> in_left(left);
  ZOR_FUZZ_CHECK(
      op(in_left.data(), right.data(), in_left.data(), rows, columns) == 0,
      "in place on the left");
  Block<double> in_right(right);
  ZOR_FUZZ_CHECK(
      op(left.data(), in_right.data(), in_right.data(), rows, columns) == 0,
      "in place on the right");
  for (std::size_t i = 0; i < n; ++i) {
    ZOR_FUZZ_CHECK(zor::fuzz::SameValue(in_left[i], result[i]),
                   "in place on the left");
    ZOR_FUZZ_CHECK(zor::fuzz::SameValue(in_right[i], result[i]),
                   "in place on the right");
  }
}

void Multiply(Input& in) {
  const int left_rows = in.Count(9);
  // Mostly a matching inner dimension, so that products get computed.
  const int left_columns = in.Count(9);
  const int right_rows = in.Flag() ? left_columns : in.Count(9);
  const int right_columns = in.Count(12);
  if (left_rows < 1 || right_rows < 1 || right_columns < 1 ||
      left_columns != right_rows) {
    ExpectRejected([&](const double* a, const double* b, double* r) {
      return mmul(a, b, r, left_rows, left_columns, right_rows, right_columns);
    });
    return;
  }
  const std::size_t m = static_cast<std::size_t>(left_rows);
  const std::size_t k = static_cast<std::size_t>(left_columns);
  const std::size_t n = static_cast<std::size_t>(right_columns);
  if (m * k > kMaxElements || k * n > kMaxElements || m * n > kMaxElements) {
    return;
  }
  const Block<double> left = zor::fuzz::Doubles(in, m * k);
  const Block<double> right = zor::fuzz::Doubles(in, k * n);

  const auto call = [&] {
    Block<double> result(m * n);
    result.Fill(Canary<double>(0));
    ZOR_FUZZ_CHECK(mmul(left.data(), right.data(), result.data(), left_rows,
                        left_columns, right_rows, right_columns) == 0,
                   "accepted dimensions");
    return result;
  };
  const Block<double> result = call();
  // Each element is the sum over k ascending, from 0.
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (std::size_t t = 0; t < k; ++t) {
        sum = left[i * k + t] * right[t * n + j] + sum;
      }
      ZOR_FUZZ_CHECK(zor::fuzz::SameValue(result[i * n + j], sum),
                     "product element");
    }
  }
  zor::fuzz::ForEachIsa(call);
}

void Transpose(Input& in) {
  const int rows = in.Count(9);
  const int columns = in.Count(9);
  if (rows < 1 || columns < 1) {
    ExpectRejected([&](const double* a, const double*, double* r) {
      return mtra(a, r, rows, columns);
    });
    return;
  }
  const std::size_t m = static_cast<std::size_t>(rows);
  const std::size_t n = static_cast<std::size_t>(columns);
  if (m * n > kMaxElements) return;
  // Raw bits throughout: the copy must keep signalling NaNs and payloads.
  Block<double> source(m * n);
  for (std::size_t i = 0; i < m * n; ++i) source[i] = in.Raw<double>();
  Block<double> result(m * n);
  result.Fill(Canary<double>(1));
  ZOR_FUZZ_CHECK(mtra(source.data(), result.data(), rows, columns) == 0,
                 "accepted dimensions");
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      ZOR_FUZZ_CHECK(zor::fuzz::SameBits(result[j * m + i], source[i * n + j]),
                     "transposed element");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  Input in(data, size);
  switch (in.Below(4)) {
    case 0: ElementWise(in, false); break;
    case 1: ElementWise(in, true); break;
    case 2: Multiply(in); break;
    default: Transpose(in); break;
  }
  return 0;
}
