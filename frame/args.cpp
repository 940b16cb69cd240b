#include "frame/args.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quandrel {

array_shape shape_of(const py::array& a) {
  return array_shape(a.shape(), a.shape() + a.ndim());
}

std::int64_t element_count(const py::array& a) {
  std::int64_t n = 1;
  for (py::ssize_t d = 0; d < a.ndim(); ++d) n *= static_cast<std::int64_t>(a.shape(d));
  return n;
}

namespace {
template <class T, class Array>
std::vector<T> copy_out(const Array& a) {
  const std::int64_t n = element_count(a);
  const T* data = a.data();
  return std::vector<T>(data, data + n);
}
}  // namespace

std::vector<float> to_vector_f32(const f32_array& a) { return copy_out<float>(a); }
std::vector<std::int32_t> to_vector_i32(const i32_array& a) { return copy_out<std::int32_t>(a); }
std::vector<std::int8_t> to_vector_i8(const i8_array& a) { return copy_out<std::int8_t>(a); }
std::vector<std::int64_t> to_vector_i64(const i64_array& a) { return copy_out<std::int64_t>(a); }

std::vector<std::uint64_t> to_vector_u64_bits(const i64_array& a) {
  const std::vector<std::int64_t> values = copy_out<std::int64_t>(a);
  return std::vector<std::uint64_t>(values.begin(), values.end());
}

py::array_t<float> to_numpy_f32(const std::vector<float>& data, const array_shape& shape) {
  py::array_t<float> out(std::vector<py::ssize_t>(shape.begin(), shape.end()));
  // A mismatch is a bug of the calling family; never copy past the array.
  if (static_cast<std::size_t>(out.size()) != data.size())
    throw std::logic_error("to_numpy_f32: the data does not fill the shape");
  if (!data.empty()) std::memcpy(out.mutable_data(), data.data(), data.size() * sizeof(float));
  return out;
}

py::array_t<std::int64_t> to_numpy_i64(const std::vector<std::int64_t>& data) {
  py::array_t<std::int64_t> out(static_cast<py::ssize_t>(data.size()));
  if (!data.empty())
    std::memcpy(out.mutable_data(), data.data(), data.size() * sizeof(std::int64_t));
  return out;
}

namespace {
// numpy's own conversion with the array kind's flags. Unlike the binding-level kinds (whose failures
// become TypeError) the exception that numpy raised reaches the caller unchanged.
template <class T, int Flags>
py::array_t<T, Flags> convert_optional(const py::object& obj) {
  if (obj.is_none()) return py::reinterpret_steal<py::array_t<T, Flags>>(py::handle());
  auto& api = py::detail::npy_api::get();
  PyObject* arr = api.PyArray_FromAny_(obj.ptr(), py::dtype::of<T>().release().ptr(), 0, 0,
                                       py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | Flags, nullptr);
  if (arr == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::array_t<T, Flags>>(arr);
}
constexpr int forced_c = py::array::c_style | py::array::forcecast;
}  // namespace

f32_array optional_f32_array(const py::object& obj) {
  return convert_optional<float, forced_c>(obj);
}
i32_array optional_i32_array(const py::object& obj) {
  return convert_optional<std::int32_t, forced_c>(obj);
}

std::uint64_t int_to_address(const device_address& address) {
  const unsigned long long value = PyLong_AsUnsignedLongLong(address.ptr());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<std::uint64_t>(value);
}

std::uint64_t optional_address(const py::object& obj) {
  if (obj.is_none()) return 0;
  if (PyLong_Check(obj.ptr())) return int_to_address(py::reinterpret_borrow<py::int_>(obj));
  // int() semantics: floats truncate toward zero, numeric strings parse, and int()'s own
  // TypeError or ValueError reaches the caller.
  PyObject* converted = PyNumber_Long(obj.ptr());
  if (converted == nullptr) throw py::error_already_set();
  return int_to_address(py::reinterpret_steal<py::int_>(converted));
}

}  // namespace quandrel
