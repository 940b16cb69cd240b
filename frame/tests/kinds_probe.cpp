// A test-only extension module: one function per argument kind of the bindings, each returning what
// the kind made of its argument (an array argument used without a copy comes back as the same
// object), so the kinds' accepted and refused cases can be checked from Python
// without depending on which families are built.
#include <pybind11/pybind11.h>

#include "frame/args.h"
#include "frame/staging.h"

namespace py = pybind11;
using namespace quandrel;

PYBIND11_MODULE(quandrel_kinds_probe, m) {
  m.def("f32_array", [](f32_array a) { return a; });
  m.def("i32_array", [](i32_array a) { return a; });
  m.def("i64_array", [](i64_array a) { return a; });
  m.def("i8_array", [](i8_array a) { return a; });
  m.def("device_address", [](device_address a) { return int_to_address(a); });
  m.def("optional_address", [](optional_object o) { return optional_address(o); });
  m.def("optional_f32_array", [](optional_object o) -> py::object {
    f32_array a = optional_f32_array(o);
    if (!a) return py::none();
    return std::move(a);
  });
  m.def("stream_handle", [](stream_handle s) { return s; });
  m.def("int32_size", [](int32_size n) { return n; });
  m.def("int64_size", [](int64_size n) { return n; });
  m.def("float32_scalar", [](float v) { return static_cast<double>(v); });
  m.def("float64_scalar", [](double v) { return v; });
  m.def("boolean", [](bool b) { return b; });
  m.def("sequence", [](sequence s) { return py::len(s); });
  m.def("same_shape", [](py::array a, py::array b) { return same_shape(a, b); });
  m.def("writable_data", [](py::array a) { writable_data(a); });
}
