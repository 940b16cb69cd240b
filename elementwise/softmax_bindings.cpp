// Python face of row softmax: CPU reference, staged call on stream 0, raw launchers.
#include "elementwise/row_shape.h"
#include "elementwise/softmax.h"
#include "frame/args.h"
#include "frame/function_table.h"
#include "frame/staging.h"

namespace quandrel {
namespace {

py::array_t<float> softmax_cpu(const f32_array& x) {
  const row_shape shape = rows_and_cols(x);
  const std::vector<float> result = softmax_reference(
      to_vector_f32(x), static_cast<int>(shape.rows), static_cast<int>(shape.cols));
  return to_numpy_f32(result, shape_of(x));
}

py::array_t<float> softmax_staged(const f32_array& x) {
  const row_shape shape = rows_and_cols(x);
  py::array_t<float> out(shape_of(x));
  if (shape.count() == 0) return out;
  const std::size_t bytes = static_cast<std::size_t>(shape.count()) * sizeof(float);
  run_staged({{x.data(), bytes}}, out, "softmax kernel", [&](const std::vector<void*>& p) {
    launch_softmax(static_cast<const float*>(p[0]), static_cast<float*>(p[1]),
                   static_cast<int>(shape.rows), static_cast<int>(shape.cols), nullptr);
  });
  return out;
}

template <class T, class Launcher>
void add_softmax_launch(function_table& table, const char* name, Launcher launcher) {
  table.add(name,
            [launcher](const device_address& in, const device_address& out, int32_size rows,
                       int32_size cols, stream_handle stream) {
              T* out_ptr = device_ptr<T>(out);
              const T* in_ptr = device_ptr<const T>(in);
              launcher(in_ptr, out_ptr, rows, cols, to_stream(stream));
            },
            py::arg("in"), py::arg("out"), py::arg("rows"), py::arg("cols"), py::arg("stream") = 0);
}

}  // namespace

void register_softmax_functions(function_table& table) {
  table.add("softmax_cpu", &softmax_cpu, py::arg("x"));
  table.add("softmax", &softmax_staged, py::arg("x"));
  add_softmax_launch<float>(table, "softmax_launch", &launch_softmax);
  add_softmax_launch<__nv_bfloat16>(table, "softmax_launch_bf16", &launch_softmax_bf16);
}

}  // namespace quandrel
