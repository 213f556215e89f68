// Row-pointer matrices over owned storage.
#ifndef ZOR_MATH_TESTS_SUPPORT_ROW_MATRIX_H
#define ZOR_MATH_TESTS_SUPPORT_ROW_MATRIX_H

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace zor::testing {

// A rows x columns matrix stored row after row, with the row pointers that
// the library's row-pointer routines take.
class RowMatrix {
 public:
  RowMatrix(int rows, int columns, double fill = 0.0)
      : rows_(rows),
        columns_(columns),
        values_(static_cast<std::size_t>(rows) * columns, fill) {
    Point();
  }
  RowMatrix(std::initializer_list<std::initializer_list<double>> rows)
      : rows_(static_cast<int>(rows.size())),
        columns_(rows.size() == 0 ? 0
                                  : static_cast<int>(rows.begin()->size())) {
    for (const auto& row : rows) values_.insert(values_.end(), row);
    Point();
  }
  RowMatrix(const RowMatrix& other)
      : rows_(other.rows_), columns_(other.columns_), values_(other.values_) {
    Point();
  }
  RowMatrix& operator=(const RowMatrix& other) {
    rows_ = other.rows_;
    columns_ = other.columns_;
    values_ = other.values_;
    Point();
    return *this;
  }

  int rows() const { return rows_; }
  int columns() const { return columns_; }
  double** pointers() { return pointers_.data(); }
  double& operator()(int i, int j) { return values_[Index(i, j)]; }
  double operator()(int i, int j) const { return values_[Index(i, j)]; }
  // The elements row after row.
  const std::vector<double>& values() const { return values_; }

 private:
  std::size_t Index(int i, int j) const {
    return static_cast<std::size_t>(i) * columns_ + j;
  }
  void Point() {
    pointers_.assign(static_cast<std::size_t>(rows_), nullptr);
    for (int i = 0; i < rows_; ++i) pointers_[i] = values_.data() + Index(i, 0);
  }

  int rows_;
  int columns_;
  std::vector<double> values_;
  std::vector<double*> pointers_;
};

}  // namespace zor::testing

#endif  // ZOR_MATH_TESTS_SUPPORT_ROW_MATRIX_H
