// Argument kinds of the bindings and the conversions between numpy arrays, host vectors and device
// addresses. Every binding declares its parameters with these types.
#pragma once

#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "frame/platform.h"

namespace quandrel {
namespace py = pybind11;

using f32_array = py::array_t<float, py::array::c_style | py::array::forcecast>;
using i32_array = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using i64_array = py::array_t<std::int64_t, py::array::c_style>;  // safe casts only
using i8_array = py::array_t<std::int8_t, py::array::c_style>;    // safe casts only
using device_address = py::int_;        // Python int (or subclass); OverflowError outside [0, 2^64)
using optional_object = py::object;     // None = absent
using stream_handle = std::uint64_t;    // refuses floats and negatives (TypeError)
using int32_size = std::int32_t;
using int64_size = std::int64_t;
using sequence = py::sequence;
using array_shape = std::vector<std::int64_t>;

array_shape shape_of(const py::array& a);
std::int64_t element_count(const py::array& a);

std::vector<float> to_vector_f32(const f32_array& a);
std::vector<std::int32_t> to_vector_i32(const i32_array& a);
std::vector<std::int8_t> to_vector_i8(const i8_array& a);
std::vector<std::int64_t> to_vector_i64(const i64_array& a);
// The int64 values as their uint64 bit patterns (the seeds of the batched functions).
std::vector<std::uint64_t> to_vector_u64_bits(const i64_array& a);

// A Python float rounded to the float32 that the kernels and the CPU references receive.
inline float to_f32(double x) { return static_cast<float>(x); }

py::array_t<float> to_numpy_f32(const std::vector<float>& data, const array_shape& shape);
py::array_t<std::int64_t> to_numpy_i64(const std::vector<std::int64_t>& data);

// Optional arrays of the CPU and staged flavours: None gives a null handle (`!result` is true);
// anything else is converted like the matching array kind, and a failing conversion raises numpy's
// own exception.
f32_array optional_f32_array(const py::object& obj);
i32_array optional_i32_array(const py::object& obj);

std::uint64_t int_to_address(const device_address& address);
std::uint64_t optional_address(const py::object& obj);

template <class T>
T* device_ptr(const device_address& address) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(int_to_address(address)));
}
template <class T>
T* optional_device_ptr(const py::object& obj) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(optional_address(obj)));
}
inline cudaStream_t to_stream(stream_handle s) {
  return reinterpret_cast<cudaStream_t>(static_cast<std::uintptr_t>(s));
}

}  // namespace quandrel
