// Python functions of the quantization: CPU references and raw launchers (no staged form).
#include <cstring>

#include "frame/args.h"
#include "frame/function_table.h"
#include "int8/int8_bindings.h"
#include "int8/quantize.h"

namespace quandrel {
namespace {

py::tuple quantize_int8_cpu(const f32_array& x) {
  const quantized_int8 r = quantize_int8_reference(to_vector_f32(x));
  py::array_t<std::int8_t> q(static_cast<py::ssize_t>(r.values.size()));
  if (!r.values.empty()) std::memcpy(q.mutable_data(), r.values.data(), r.values.size());
  return py::make_tuple(q, r.scale);
}

py::array_t<float> dequantize_int8_cpu(const i8_array& q, float scale) {
  return to_numpy_f32(dequantize_int8_reference(to_vector_i8(q), scale), shape_of(q));
}

void quantize_launch(const device_address& x, const device_address& q, const device_address& scale,
                     int64_size n, stream_handle stream) {
  launch_quantize(device_ptr<const float>(x), device_ptr<std::int8_t>(q), device_ptr<float>(scale), n,
                  to_stream(stream));
}

void dequantize_launch(const device_address& q, const device_address& x, float scale, int64_size n,
                       stream_handle stream) {
  launch_dequantize(device_ptr<const std::int8_t>(q), device_ptr<float>(x), scale, n, to_stream(stream));
}

void qadd_launch(const device_address& qa, const device_address& qb, float sa, float sb,
                 const device_address& qy, const device_address& out_scale, int64_size n,
                 stream_handle stream) {
  launch_qadd(device_ptr<const std::int8_t>(qa), device_ptr<const std::int8_t>(qb), sa, sb,
              device_ptr<std::int8_t>(qy), device_ptr<float>(out_scale), n, to_stream(stream));
}

}  // namespace

void register_quantize_functions(function_table& table) {
  table.add("quantize_int8_cpu", &quantize_int8_cpu, py::arg("x"));
  table.add("dequantize_int8_cpu", &dequantize_int8_cpu, py::arg("q"), py::arg("scale"));
  table.add("quantize_launch", &quantize_launch, py::arg("x"), py::arg("q"), py::arg("scale"), py::arg("n"),
            py::arg("stream") = 0);
  table.add("dequantize_launch", &dequantize_launch, py::arg("q"), py::arg("x"), py::arg("scale"),
            py::arg("n"), py::arg("stream") = 0);
  table.add("qadd_launch", &qadd_launch, py::arg("qa"), py::arg("qb"), py::arg("sa"), py::arg("sb"),
            py::arg("qy"), py::arg("out_scale"), py::arg("n"), py::arg("stream") = 0);
}

}  // namespace quandrel
