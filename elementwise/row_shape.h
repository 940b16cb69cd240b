// Rows and columns of the row-wise operations' input: a 1-D array of n elements is one row of n
// columns, a 2-D array is rows x cols; any other rank is refused.
#pragma once

#include <cstdint>
#include <stdexcept>

#include <pybind11/numpy.h>

namespace quandrel {

struct row_shape {
  std::int64_t rows;
  std::int64_t cols;
  std::int64_t count() const { return rows * cols; }
};

inline row_shape rows_and_cols(const pybind11::array& x) {
  if (x.ndim() == 1) return {1, static_cast<std::int64_t>(x.shape(0))};
  if (x.ndim() == 2) return {static_cast<std::int64_t>(x.shape(0)), static_cast<std::int64_t>(x.shape(1))};
  throw std::invalid_argument("expected a 1-D or 2-D array");
}

// A per-column parameter vector: 1-D with exactly cols elements.
inline bool is_column_vector(const pybind11::array& v, std::int64_t cols) {
  return v.ndim() == 1 && static_cast<std::int64_t>(v.shape(0)) == cols;
}

}  // namespace quandrel
