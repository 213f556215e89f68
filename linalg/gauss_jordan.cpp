// Gauss-Jordan elimination with full pivoting and the two entry points
// built on the solver.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "frame/cpu.h"
#include "frame/lanes.h"
#include "frame/module_state.h"
#include "frame/scratch.h"
#include "frame/status.h"
#include "linalg/linalg.h"
#include "zor_math.h"

namespace zor::linalg {
namespace {

void SwapRows(double** matrix, int first, int second, int columns) noexcept {
  for (int l = 0; l < columns; ++l) {
    std::swap(matrix[first][l], matrix[second][l]);
  }
}

double FromBits(std::uint64_t bits) noexcept {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// A row and the largest candidate magnitude in it; row -1 for none.
struct RowLargest {
  int row = -1;
  double largest = 0.0;
};

// Where the next pivot stands; column -1 when no candidate is a number.
struct Pivot {
  int row = -1;
  int column = -1;
};

// Columns where they stand in the matrix.
struct SameColumns {
  int operator[](int column) const noexcept { return column; }
};

// The pivot search: over the rows and columns not used yet, the entry of
// largest magnitude; of equal magnitudes the last one met scanning row by
// row wins, and an entry that is not a number is never taken. A column
// serves as pivot at most once (each step takes a fresh one or stops), so
// every use count is 0 or 1. Column k of row j stands at matrix[j][at[k]].
template <class Positions>
Pivot Search(double* const* matrix, int n, const int* use_counts,
             const Positions& at) noexcept {
  double largest = 0.0;
  Pivot pivot;
#pragma GCC unroll 3
  for (int j = 0; j < n; ++j) {
    if (use_counts[j] == 1) continue;
#pragma GCC unroll 3
    for (int k = 0; k < n; ++k) {
      if (use_counts[k] != 0) continue;
      const double magnitude = std::fabs(matrix[j][at[k]]);
      if (magnitude >= largest) {  // false for a value that is not a number
        largest = magnitude;
        pivot.row = j;
        pivot.column = k;
      }
    }
  }
  return pivot;
}

// The elimination of one step once the pivot stands at (p, p): row p
// scaled by the inverse of the pivot (with 1.0 at (p, p) first), then
// row p times each other row's element in column p taken from that row.
// A positive kOrder is n, known when compiling.
template <int kOrder>
void PlainEliminate(double** matrix, int order, double** rhs, int rhs_count,
                    int p) noexcept {
  const int n = kOrder > 0 ? kOrder : order;
  const double inverse = 1.0 / matrix[p][p];
  matrix[p][p] = 1.0;
#pragma GCC unroll 3
  for (int l = 0; l < n; ++l) matrix[p][l] *= inverse;
  for (int l = 0; l < rhs_count; ++l) rhs[p][l] *= inverse;

  const double* pivot_row = matrix[p];
#pragma GCC unroll 3
  for (int r = 0; r < n; ++r) {
    if (r == p) continue;
    double* target = matrix[r];
    const double factor = target[p];
    target[p] = 0.0;
#pragma GCC unroll 3
    for (int l = 0; l < n; ++l) target[l] -= factor * pivot_row[l];
    for (int l = 0; l < rhs_count; ++l) rhs[r][l] -= factor * rhs[p][l];
  }
}

// Exchanges the columns of `row` as the end of a successful elimination
// does: for the steps from the last down, the pivot row's and the pivot
// column's index of each step that found its pivot off the diagonal.
template <class T>
void UnscrambleRow(T* row, int n, const int* pivot_rows,
                   const int* pivot_columns) noexcept {
#pragma GCC unroll 3
  for (int l = n - 1; l >= 0; --l) {
    if (pivot_rows[l] != pivot_columns[l]) {
      std::swap(row[pivot_rows[l]], row[pivot_columns[l]]);
    }
  }
}

// GaussJordan by the plain loops, with its three arrays of n ints. A
// positive kOrder is the order, known when compiling: the loops here, in
// Search and in PlainEliminate are unrolled by three, so that those of an
// order-3 system (NonLinearNewton33) unroll completely.
template <int kOrder>
int PlainSolve(double** matrix, int order, double** rhs, int rhs_count,
               int* pivot_rows, int* pivot_columns, int* use_counts) noexcept {
  const int n = kOrder > 0 ? kOrder : order;
  for (int k = 0; k < n; ++k) use_counts[k] = 0;
  for (int i = 0; i < n; ++i) {
    const Pivot pivot = Search(matrix, n, use_counts, SameColumns{});
    if (pivot.column < 0) return kStatusRejected;
    const int p = pivot.column;
    ++use_counts[p];
    if (pivot.row != p) {
      SwapRows(matrix, pivot.row, p, n);
      SwapRows(rhs, pivot.row, p, rhs_count);
    }
    pivot_rows[i] = pivot.row;
    pivot_columns[i] = p;
    if (!(matrix[p][p] != 0.0)) return kStatusRejected;
    PlainEliminate<kOrder>(matrix, n, rhs, rhs_count, p);
  }
#pragma GCC unroll 3
  for (int r = 0; r < n; ++r) {
    UnscrambleRow(matrix[r], n, pivot_rows, pivot_columns);
  }
  return kStatusOk;
}

// Steps whose deferred updates wait together (see VectorSolve).
constexpr std::size_t kDeferredSteps = 8;

#define ZOR_KERNELS "linalg/gauss_jordan_kernels.inc"
#include ZOR_LANES_INSTANTIATE

// The vector steps of one instruction set.
struct VectorSteps {
  RowLargest (*eliminate)(double**, std::size_t, double**, std::size_t,
                          std::size_t, std::size_t, std::size_t, std::size_t,
                          const int*, std::size_t, const double*, double*,
                          double*);
  void (*apply)(double*, std::size_t, const double*, std::size_t, const double*,
                std::size_t);
  void (*catch_up)(double*, double*, std::size_t, std::size_t, const double*,
                   std::size_t, std::size_t, std::size_t);
  void (*catch_up_side_by_side)(double* const*, double* const*, std::size_t,
                                std::size_t, const double*, std::size_t,
                                std::size_t);
  std::size_t lanes;  // the rows catch_up_side_by_side takes
  void (*swap_rows)(double*, double*, std::size_t);
  double (*largest)(const double*, std::size_t);
};

// Below this order the plain loops are as fast.
constexpr int kVectorOrder = 8;

// The most lanes of any instruction set's vectors.
constexpr std::size_t kMostLanes = 8;

// The steps of each set, kSteps in the namespace of its kernels.
#define ZOR_STEPS(ns)                                                   \
  namespace ns {                                                        \
  constexpr VectorSteps kSteps{Eliminate,         Apply,  CatchUp,      \
                               CatchUpSideBySide, kLanes, ExchangeRows, \
                               LargestMagnitude};                       \
  static_assert(kLanes <= kMostLanes);                                  \
  }
#if ZOR_HAVE_BASELINE_LANES
ZOR_STEPS(baseline)
#endif
#if ZOR_HAVE_AVX2
ZOR_STEPS(avx2)
#endif
#if ZOR_HAVE_AVX512
ZOR_STEPS(avx512)
#endif
#undef ZOR_STEPS

// The chosen set's steps, or null for the plain loops.
const VectorSteps* ChosenSteps(int n) noexcept {
  if (n < kVectorOrder) return nullptr;
  return cpu::Pick<const VectorSteps*>(nullptr, ZOR_BASELINE_PATH(kSteps),
                                       ZOR_AVX2_PATH(kSteps),
                                       ZOR_AVX512_PATH(kSteps));
}

// The workspace of the vector steps, by working position of the columns
// (see VectorSolve).
struct VectorWork {
  double* column_masks;  // n: all bits but the sign where a pivot may stand
  double* snapshots;     // kDeferredSteps x (n + rhs_count): scaled pivot rows
  double* factors;       // n x kDeferredSteps: each row's factor of each step
  double* row;           // n: one row while its columns are put back
  int* first_missed;     // n: the first step a used row has not had, or -1
  int* position;         // n: where each column stands
  int* column_at;        // n: which column stands at each position
  int* candidates;       // n: the rows that may still give a pivot, in order
};

// The size of the doubles of the workspace; the largest size_t, which no
// request can meet, where the count itself would not fit.
std::size_t VectorWorkDoubles(std::size_t n, std::size_t rhs_count) noexcept {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const std::size_t factor = 2 * kDeferredSteps + 2;
  if (n > kMax / factor || rhs_count > (kMax - factor * n) / kDeferredSteps) {
    return kMax;
  }
  return factor * n + kDeferredSteps * rhs_count;
}

// The pivot of the next step from the vector pass's row: the last row
// holding the overall largest candidate magnitude, in which the last
// candidate column holding it is where Search would stop. The candidates
// stand at positions `first_candidate` on. Search itself decides when
// nothing is above 0.0, since the pass counts used columns as 0.0.
Pivot ChooseAfterPass(double* const* matrix, int n, const int* use_counts,
                      const VectorWork& work, int first_candidate,
                      RowLargest best) noexcept {
  if (!(best.largest > 0.0)) {
    return Search(matrix, n, use_counts, work.position);
  }
  Pivot pivot;
  pivot.row = best.row;
  const double* const row = matrix[best.row];
  for (int q = first_candidate; q < n; ++q) {
    if (std::fabs(row[q]) == best.largest && work.column_at[q] > pivot.column) {
      pivot.column = work.column_at[q];
    }
  }
  return pivot;
}

// GaussJordan by the vector steps, with its three arrays of n ints and
// `work`; the same operations on every element, in the same order, as
// PlainSolve.
//
// The columns of the matrix stand in a working order while it runs: step
// i moves its pivot column to position i, so that the used columns stand
// before the ones that may still give a pivot. Moving the columns of
// every row and of the waiting snapshots alike keeps each element with
// its own updates; `position` and `column_at` say where each column went,
// and the rows are put back in column order at the end, or when a step
// fails.
//
// The steps go in blocks of kDeferredSteps. Each step updates the rows
// that may still give a pivot from the first column of its block on
// (Eliminate); their columns before it, all used, wait for the block's
// end, with the rows' factors of each step kept in `work.factors`, or
// catch up at once when the row becomes a pivot row. Rows that have given
// their pivot wait for the block's end in every column (CatchUp).
int VectorSolve(double** matrix, int n, double** rhs, int rhs_count,
                int* pivot_rows, int* pivot_columns, int* use_counts,
                const VectorSteps& steps, const VectorWork& work) noexcept {
  // The bits of the magnitude: a candidate column's mask.
  const double all_but_sign = FromBits(0x7FFFFFFFFFFFFFFFull);
  for (int k = 0; k < n; ++k) {
    use_counts[k] = 0;
    work.column_masks[k] = all_but_sign;
    work.first_missed[k] = -1;
    work.position[k] = k;
    work.column_at[k] = k;
    work.candidates[k] = k;
  }
  int candidate_count = n;
  const std::size_t size = static_cast<std::size_t>(n);
  const std::size_t width = static_cast<std::size_t>(n + rhs_count);
  auto snapshot = [&](int step, int begin) {
    return work.snapshots + static_cast<std::size_t>(step - begin) * width;
  };
  auto factors = [&](int row) {
    return work.factors + static_cast<std::size_t>(row) * kDeferredSteps;
  };
  // Where each step of the current block found its pivot column.
  int moves[kDeferredSteps];
  // Gives every row the steps from `begin` to `end` - 1 that it has not
  // had: a used row those from the step after its own pivot on, in every
  // column, after their moves of columns (those that missed the whole
  // block a lane each, side by side); any other row the columns before
  // `begin`.
  auto catch_up = [&](int begin, int end) {
    if (end == begin) return;
    // Rows that missed the whole block, waiting to catch up side by side.
    double* group[kMostLanes];
    double* group_rhs[kMostLanes];
    std::size_t grouped = 0;
    const bool whole_block = end - begin == static_cast<int>(kDeferredSteps);
    for (int r = 0; r < n; ++r) {
      const int from = work.first_missed[r];
      if (from < 0) {
        if (begin == 0) continue;
        steps.apply(matrix[r], static_cast<std::size_t>(begin),
                    snapshot(begin, begin), width, factors(r),
                    static_cast<std::size_t>(end - begin));
      } else if (from < end) {
        double* const row = matrix[r];
        double* const rhs_row = rhs_count > 0 ? rhs[r] : nullptr;
        for (int t = from; t < end; ++t) {
          std::swap(row[moves[t - begin]], row[t]);
        }
        work.first_missed[r] = end;
        if (whole_block && from == begin) {
          group[grouped] = row;
          group_rhs[grouped] = rhs_row;
          if (++grouped < steps.lanes) continue;
          steps.catch_up_side_by_side(
              group, group_rhs, size, static_cast<std::size_t>(rhs_count),
              snapshot(begin, begin), width, static_cast<std::size_t>(begin));
          grouped = 0;
          continue;
        }
        steps.catch_up(row, rhs_row, size, static_cast<std::size_t>(rhs_count),
                       snapshot(from, begin), width,
                       static_cast<std::size_t>(from),
                       static_cast<std::size_t>(end - from));
      }
    }
    for (std::size_t g = 0; g < grouped; ++g) {
      steps.catch_up(group[g], group_rhs[g], size,
                     static_cast<std::size_t>(rhs_count),
                     snapshot(begin, begin), width,
                     static_cast<std::size_t>(begin), kDeferredSteps);
    }
  };
  // Puts every row's columns back in order, then, with `unscramble`, the
  // column exchanges of a successful elimination: one gather per row,
  // from the positions column_at now names for the result.
  auto put_back = [&](bool unscramble) {
    int* const from = work.column_at;
    for (int k = 0; k < n; ++k) from[k] = work.position[k];
    if (unscramble) UnscrambleRow(from, n, pivot_rows, pivot_columns);
    for (int r = 0; r < n; ++r) {
      double* const row = matrix[r];
      std::memcpy(work.row, row, size * sizeof(double));
      for (int k = 0; k < n; ++k) row[k] = work.row[from[k]];
    }
  };
  auto fail = [&](int begin, int step) {
    catch_up(begin, step);
    put_back(false);
    return kStatusRejected;
  };

  RowLargest first;
  for (int r = 0; r < n; ++r) {
    const double largest = steps.largest(matrix[r], size);
    if (largest >= first.largest) first = RowLargest{r, largest};
  }
  Pivot next = ChooseAfterPass(matrix, n, use_counts, work, 0, first);
  int begin = 0;  // the first step of the current block
  for (int i = 0; i < n; ++i) {
    if (next.column < 0) return fail(begin, i);
    const int p = next.column;
    ++use_counts[p];
    if (next.row != p) {
      steps.swap_rows(matrix[next.row], matrix[p], size);
      SwapRows(rhs, next.row, p, rhs_count);
      // Both rows may give a pivot; their factors of the block go along.
      std::swap_ranges(factors(next.row), factors(next.row) + (i - begin),
                       factors(p));
    }
    pivot_rows[i] = next.row;
    pivot_columns[i] = p;

    double* const pivot_row = matrix[p];
    const int from = work.position[p];
    if (!(pivot_row[from] != 0.0)) return fail(begin, i);
    // Column p to position i: here in the pivot row and the waiting
    // snapshots, in the other rows that may give a pivot by Eliminate, in
    // the used rows when they catch up.
    moves[i - begin] = from;
    if (from != i) {
      std::swap(pivot_row[from], pivot_row[i]);
      for (int t = begin; t < i; ++t) {
        std::swap(snapshot(t, begin)[from], snapshot(t, begin)[i]);
      }
      const int moved = work.column_at[i];
      work.column_at[i] = p;
      work.column_at[from] = moved;
      work.position[moved] = from;
      work.position[p] = i;
    }
    if (i > begin) {
      steps.apply(pivot_row, static_cast<std::size_t>(begin),
                  snapshot(begin, begin), width, factors(p),
                  static_cast<std::size_t>(i - begin));
    }
    work.column_masks[i] = 0.0;
    // Row p gives its pivot: out of the candidates, keeping their order.
    int* const end = work.candidates + candidate_count;
    int* const leaving = std::find(work.candidates, end, p);
    std::copy(leaving + 1, end, leaving);
    --candidate_count;
    const RowLargest best = steps.eliminate(
        matrix, size, rhs, static_cast<std::size_t>(rhs_count),
        static_cast<std::size_t>(p), static_cast<std::size_t>(i),
        static_cast<std::size_t>(from), static_cast<std::size_t>(begin),
        work.candidates, static_cast<std::size_t>(candidate_count),
        work.column_masks, snapshot(i, begin), work.factors + (i - begin));
    work.first_missed[p] = i + 1;
    if (i + 1 - begin == static_cast<int>(kDeferredSteps)) {
      catch_up(begin, i + 1);
      begin = i + 1;
    }
    if (i + 1 < n) {
      next = ChooseAfterPass(matrix, n, use_counts, work, i + 1, best);
    }
  }
  catch_up(begin, n);
  put_back(true);
  return kStatusOk;
}

}  // namespace

int GaussJordan(double** matrix, int order, double** rhs,
                int rhs_count) noexcept {
  // A count below 1 is no right-hand side at all: rhs is then never read.
  if (rhs_count < 0) rhs_count = 0;
  const std::size_t n = static_cast<std::size_t>(order);
  frame::ScratchArray<int> pivot_rows(n);
  frame::ScratchArray<int> pivot_columns(n);
  frame::ScratchArray<int> use_counts(n);
  if (!pivot_rows.ok() || !pivot_columns.ok() || !use_counts.ok()) {
    return kStatusRejected;
  }
  const VectorSteps* const steps = ChosenSteps(order);
  if (steps == nullptr) {
    return PlainSolve<0>(matrix, order, rhs, rhs_count, pivot_rows.data(),
                         pivot_columns.data(), use_counts.data());
  }
  frame::ScratchArray<int> first_missed(n);
  frame::ScratchArray<int> position(n);
  frame::ScratchArray<int> column_at(n);
  frame::ScratchArray<int> candidates(n);
  frame::ScratchArray<double> doubles(
      VectorWorkDoubles(n, static_cast<std::size_t>(rhs_count)));
  if (!first_missed.ok() || !position.ok() || !column_at.ok() ||
      !candidates.ok() || !doubles.ok()) {
    return kStatusRejected;
  }
  const std::size_t width = n + static_cast<std::size_t>(rhs_count);
  double* const masks = doubles.data();
  double* const snapshots = masks + n;
  double* const factors = snapshots + kDeferredSteps * width;
  double* const row = factors + kDeferredSteps * n;
  const VectorWork work{masks,
                        snapshots,
                        factors,
                        row,
                        first_missed.data(),
                        position.data(),
                        column_at.data(),
                        candidates.data()};
  return VectorSolve(matrix, order, rhs, rhs_count, pivot_rows.data(),
                     pivot_columns.data(), use_counts.data(), *steps, work);
}

}  // namespace zor::linalg

extern "C" {

void GAUSSJ(double** matrix, int order, double** rhs, int rhs_count) {
  const zor::frame::ModuleStateScope scope;
  zor::linalg::GaussJordan(matrix, order, rhs, rhs_count);
}

void NonLinearNewton33(double** jacobian, double residual_0, double residual_1,
                       double residual_2, double* correction) {
  const zor::frame::ModuleStateScope scope;
  // Only the inverse is needed, so no right-hand side is eliminated along,
  // and the workspace of three steps lives on the stack.
  int pivot_rows[3], pivot_columns[3], use_counts[3];
  if (zor::linalg::PlainSolve<3>(jacobian, 3, nullptr, 0, pivot_rows,
                                 pivot_columns, use_counts) != zor::kStatusOk) {
    // The export has no status: a correction formed from a half-reduced
    // matrix would pass for a valid one, so report the failure as NaN.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int i = 0; i < 3; ++i) correction[i] = nan;
    return;
  }
  for (int i = 0; i < 3; ++i) {
    correction[i] =
        (residual_0 * jacobian[i][0] + residual_1 * jacobian[i][1]) +
        residual_2 * jacobian[i][2];
  }
}

}  // extern "C"
