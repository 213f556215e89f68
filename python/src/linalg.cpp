// Matrix inverse with determinant, linear solve and product, over stacks
// of matrices: the stack is shared out over threads, and a large product
// or inversion shares out its independent rows or columns. Every element
// keeps the library's operations in the library's order, so the bits are
// those of minver, GAUSSJ and mmul called matrix by matrix.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core.h"
#include "zor_math.h"
#include "zor_math_internal/linear_algebra.h"

namespace zorpy {
namespace {

// Orders from which one inversion shares out its columns rather than a
// stack sharing out its matrices. Each panel of eight columns is one
// round of work for the threads, and below this order a round is too
// short to gain from them (at 500, on this machine's 15 cores shared with
// other work, no faster than one thread; at 1000 a fifth faster).
constexpr std::size_t kSpreadOrder = 768;

// The items worth a second thread when each takes `steps` multiply-adds:
// about a third of a nanosecond each in the library's kernels, and 100 ns
// more a call (a 6 x 6 inversion takes 180 ns).
std::size_t Grain(std::size_t steps) {
  return GrainFor(100.0 + 0.3 * static_cast<double>(steps));
}

// (count, n, m) of a C-ordered 3-dimensional stack.
struct StackShape {
  std::size_t count, rows, columns;
};

StackShape Shape3(const py::array& stack, const char* name) {
  Require(stack.ndim() == 3,
          std::string(name) + " must be 3-dimensional (stack, rows, columns)");
  return {static_cast<std::size_t>(stack.shape(0)),
          static_cast<std::size_t>(stack.shape(1)),
          static_cast<std::size_t>(stack.shape(2))};
}

// linalg::Spread over the module's threads, for a caller without the GIL.
struct PoolSpread {
  std::size_t workers;

  static void Run(void* self, std::size_t count, zor::linalg::Spread::Work work,
                  void* context) noexcept {
    const std::size_t workers =
        std::min(static_cast<PoolSpread*>(self)->workers, count);
    ParallelForReleased(count, workers,
                        [=](std::size_t, std::size_t begin, std::size_t end) {
                          work(context, begin, end);
                        });
  }
};

// minver's inversion of every matrix of `stack` (count, n, n), in place,
// for any n >= 1; status[i] and determinant[i] of each.
void InvertStack(py::array& stack, double threshold, py::array& status,
                 py::array& determinant, int threads) {
  const StackShape shape = Shape3(stack, "a");
  Require(shape.rows == shape.columns, "a must hold square matrices");
  Require(threshold > 0.0, "threshold must be positive");
  const std::size_t n = shape.rows, count = shape.count;
  AsInt(n, "the order");
  double* a = Out<double>(stack, "a", count * n * n);
  std::int32_t* codes = Out<std::int32_t>(status, "status", count);
  double* dets = Out<double>(determinant, "determinant", count);
  if (count == 0 || n == 0) return;
  const std::size_t workers =
      n >= kSpreadOrder ? WorkerCount(n, threads)
                        : GrainedWorkers(count, threads, Grain(n * n * n));
  // Each worker's scratch: record, exchanges, factors.
  const std::size_t per_worker = n >= kSpreadOrder ? 1 : workers;
  std::vector<int> ints(per_worker * 3 * n);
  std::vector<double> factors(per_worker * zor::linalg::kInversionPanel * n);
  const auto scratch = [&](std::size_t worker) {
    int* base = ints.data() + worker * 3 * n;
    return zor::linalg::InversionScratch{
        base, factors.data() + worker * zor::linalg::kInversionPanel * n,
        base + n};
  };
  WithoutGil([&] {
    if (n >= kSpreadOrder) {
      // One matrix at a time, its columns shared out.
      PoolSpread pool{workers};
      const zor::linalg::Spread spread{&PoolSpread::Run, &pool};
      for (std::size_t i = 0; i < count; ++i) {
        codes[i] = zor::linalg::InvertInPlace(a + i * n * n, n, n, threshold,
                                              &dets[i], scratch(0),
                                              workers > 1 ? &spread : nullptr);
      }
      return;
    }
    ParallelForReleased(
        count, workers,
        [&](std::size_t worker, std::size_t begin, std::size_t end) {
          const zor::linalg::InversionScratch s = scratch(worker);
          for (std::size_t i = begin; i < end; ++i) {
            codes[i] = zor::linalg::InvertInPlace(
                a + i * n * n, n, n, threshold, &dets[i], s, nullptr);
          }
        });
  });
}

// GaussJordan on every pair of `a` (count, n, n) and `b` (count, n, m), in
// place: a becomes its inverse, b the solutions; status[i] of each.
void SolveStack(py::array& a_stack, py::array& b_stack, py::array& status,
                int threads) {
  const StackShape a_shape = Shape3(a_stack, "a");
  const StackShape b_shape = Shape3(b_stack, "b");
  Require(a_shape.rows == a_shape.columns, "a must hold square matrices");
  Require(b_shape.count == a_shape.count && b_shape.rows == a_shape.rows,
          "b must have shape (" + std::to_string(a_shape.count) + ", " +
              std::to_string(a_shape.rows) + ", m)");
  const std::size_t n = a_shape.rows, m = b_shape.columns,
                    count = a_shape.count;
  const int order = AsInt(n, "the order");
  const int columns = AsInt(m, "the number of right-hand sides");
  double* a = Out<double>(a_stack, "a", count * n * n);
  double* b = Out<double>(b_stack, "b", count * n * m);
  std::int32_t* codes = Out<std::int32_t>(status, "status", count);
  if (count == 0) return;
  const std::size_t workers =
      GrainedWorkers(count, threads, Grain(n * n * (n + m)));
  std::vector<double*> rows(workers * 2 * n);
  WithoutGil([&] {
    ParallelForReleased(
        count, workers,
        [&](std::size_t worker, std::size_t begin, std::size_t end) {
          double** a_rows = rows.data() + worker * 2 * n;
          double** b_rows = a_rows + n;
          for (std::size_t i = begin; i < end; ++i) {
            for (std::size_t r = 0; r < n; ++r) {
              a_rows[r] = a + (i * n + r) * n;
              b_rows[r] = b + (i * n + r) * m;
            }
            codes[i] = zor::linalg::GaussJordan(a_rows, order, b_rows, columns);
          }
        });
  });
}

// out[i] (n x p) = a[a_offsets[i]..] (n x k) times b[b_offsets[i]..]
// (k x p) through the library's product, for the `count` matrices of out;
// the offsets count elements of the flat arrays a and b. A product of few
// matrices shares out blocks of rows: each row of the result is summed
// alone. Returns the status of the product (999 for a rejected size).
int MultiplyStack(const py::array& a_flat, const py::array& a_offsets,
                  const py::array& b_flat, const py::array& b_offsets,
                  py::array& result, std::size_t inner, int threads) {
  const StackShape shape = Shape3(result, "out");
  const std::size_t count = shape.count, rows = shape.rows,
                    columns = shape.columns;
  const int lr = AsInt(rows, "a's rows"), lc = AsInt(inner, "a's columns");
  const int rc = AsInt(columns, "b's columns");
  if (lr < 1 || lc < 1 || rc < 1) return ZOR_MATH_REJECTED;
  const std::size_t a_size = static_cast<std::size_t>(a_flat.size());
  const std::size_t b_size = static_cast<std::size_t>(b_flat.size());
  const double* l = In<double>(a_flat, "a", a_size);
  const double* r = In<double>(b_flat, "b", b_size);
  const std::int64_t* lo = In<std::int64_t>(a_offsets, "a_offsets", count);
  const std::int64_t* ro = In<std::int64_t>(b_offsets, "b_offsets", count);
  for (std::size_t i = 0; i < count; ++i) {
    Require(lo[i] >= 0 && static_cast<std::size_t>(lo[i]) <= a_size &&
                rows * inner <= a_size - static_cast<std::size_t>(lo[i]),
            "a_offsets must lie within a");
    Require(ro[i] >= 0 && static_cast<std::size_t>(ro[i]) <= b_size &&
                inner * columns <= b_size - static_cast<std::size_t>(ro[i]),
            "b_offsets must lie within b");
  }
  double* out = Out<double>(result, "out", count * rows * columns);
  if (count == 0) return 0;
  // Blocks of rows: whole matrices when the stack alone gives every thread
  // work, else as many blocks a matrix as it takes, in whole tiles of
  // eight rows.
  const std::size_t wanted = WorkerCount(count * rows, threads);
  std::size_t block = rows;
  if (count < wanted) {
    const std::size_t per_matrix = (wanted + count - 1) / count;
    block = std::min(rows, ((rows + per_matrix - 1) / per_matrix + 7) / 8 * 8);
  }
  const std::size_t blocks = (rows + block - 1) / block;
  ParallelFor(
      count * blocks, threads,
      [=](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t item = begin; item < end; ++item) {
          const std::size_t i = item / blocks;
          const std::size_t first = item % blocks * block;
          const std::size_t height = std::min(block, rows - first);
          zor::linalg::Multiply(l + lo[i] + first * inner, r + ro[i],
                                out + (i * rows + first) * columns,
                                static_cast<int>(height), lc, lc, rc);
        }
      },
      Grain(block * inner * columns));
  return 0;
}

}  // namespace

void RegisterLinalg(py::module_& m) {
  using namespace pybind11::literals;
  m.def("invert_stack", &InvertStack, "a"_a, "threshold"_a, "status"_a,
        "determinant"_a, "threads"_a);
  m.def("solve_stack", &SolveStack, "a"_a, "b"_a, "status"_a, "threads"_a);
  m.def("multiply_stack", &MultiplyStack, "a"_a, "a_offsets"_a, "b"_a,
        "b_offsets"_a, "out"_a, "inner"_a, "threads"_a);
}

}  // namespace zorpy
