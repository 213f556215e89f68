// Matrix inverse with determinant, linear solve and product.
#include <cstddef>
#include <vector>

#include "core.h"
#include "zor_math_internal/linear_algebra.h"
#include "zor_math.h"

namespace zorpy {
namespace {

std::size_t SquareOrder(const py::array& matrix, const char* name) {
  Require(matrix.ndim() == 2 && matrix.shape(0) == matrix.shape(1),
          std::string(name) + " must be a square 2-dimensional array");
  return static_cast<std::size_t>(matrix.shape(0));
}

// minver in place. Returns (status, determinant).
py::tuple Invert(py::array& matrix, double threshold) {
  const std::size_t n = SquareOrder(matrix, "a");
  const int order = AsInt(n, "the order");
  double* a = Out<double>(matrix, "a", n * n);
  double determinant = 0.0;
  const int status = minver(a, order, order, threshold, &determinant);
  return py::make_tuple(status, determinant);
}

// GaussJordan in place: matrix becomes its inverse, rhs (n x m) the
// solutions. Returns the status.
int Solve(py::array& matrix, py::array& rhs) {
  const std::size_t n = SquareOrder(matrix, "a");
  const int order = AsInt(n, "the order");
  Require(rhs.ndim() == 2 && static_cast<std::size_t>(rhs.shape(0)) == n,
          "b must have shape (" + std::to_string(n) + ", m)");
  const std::size_t m = static_cast<std::size_t>(rhs.shape(1));
  const int columns = AsInt(m, "the number of right-hand sides");
  double* a = Out<double>(matrix, "a", n * n);
  double* b = Out<double>(rhs, "b", n * m);
  std::vector<double*> a_rows(n), b_rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    a_rows[i] = a + i * n;
    b_rows[i] = b + i * m;
  }
  return WithoutGil([&] {
    return zor::linalg::GaussJordan(a_rows.data(), order, b_rows.data(), columns);
  });
}

// result = left * right through the library's product. Returns the status.
int Multiply(const py::array& left, const py::array& right, py::array& result) {
  Require(left.ndim() == 2 && right.ndim() == 2,
          "a and b must be 2-dimensional");
  const std::size_t rows = static_cast<std::size_t>(left.shape(0));
  const std::size_t inner = static_cast<std::size_t>(left.shape(1));
  const std::size_t right_rows = static_cast<std::size_t>(right.shape(0));
  const std::size_t columns = static_cast<std::size_t>(right.shape(1));
  Require(inner == right_rows, "a's columns must match b's rows");
  const double* l = In<double>(left, "a", rows * inner);
  const double* r = In<double>(right, "b", right_rows * columns);
  double* out = Out<double>(result, "out", rows * columns);
  const int lr = AsInt(rows, "a's rows"), lc = AsInt(inner, "a's columns");
  const int rc = AsInt(columns, "b's columns");
  return WithoutGil(
      [&] { return zor::linalg::Multiply(l, r, out, lr, lc, lc, rc); });
}

}  // namespace

void RegisterLinalg(py::module_& m) {
  using namespace pybind11::literals;
  m.def("invert", &Invert, "a"_a, "threshold"_a);
  m.def("solve", &Solve, "a"_a, "b"_a);
  m.def("multiply", &Multiply, "a"_a, "b"_a, "out"_a);
}

}  // namespace zorpy
