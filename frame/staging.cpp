#include "frame/staging.h"

#include <stdexcept>

namespace quandrel {

bool same_shape(const pybind11::array& a, const pybind11::array& b) {
  if (a.ndim() != b.ndim()) return false;
  for (pybind11::ssize_t d = 0; d < a.ndim(); ++d)
    if (a.shape(d) != b.shape(d)) return false;
  return true;
}

void* writable_data(pybind11::array& a) {
  // mutable_data() raises std::domain_error for a read-only array; the text and the Python type
  // (ValueError) must be the module's own.
  if (!a.writeable()) throw std::invalid_argument("array is not writeable");
  return a.mutable_data();
}

}  // namespace quandrel
