// Python face of LayerNorm: CPU reference, staged call on stream 0, raw launchers.
#include <stdexcept>

#include "elementwise/layernorm.h"
#include "elementwise/row_shape.h"
#include "frame/args.h"
#include "frame/function_table.h"
#include "frame/staging.h"

namespace quandrel {
namespace {

row_shape checked_shape(const f32_array& x, const f32_array& weight, const f32_array& bias) {
  const row_shape shape = rows_and_cols(x);
  if (!is_column_vector(weight, shape.cols) || !is_column_vector(bias, shape.cols))
    throw std::invalid_argument("weight/bias must be 1-D with length cols");
  return shape;
}

py::array_t<float> layernorm_cpu(const f32_array& x, const f32_array& weight, const f32_array& bias,
                                 float eps) {
  const row_shape shape = checked_shape(x, weight, bias);
  const std::vector<float> result =
      layernorm_reference(to_vector_f32(x), to_vector_f32(weight), to_vector_f32(bias),
                          static_cast<int>(shape.rows), static_cast<int>(shape.cols), eps);
  return to_numpy_f32(result, shape_of(x));
}

py::array_t<float> layernorm_staged(const f32_array& x, const f32_array& weight,
                                    const f32_array& bias, float eps) {
  const row_shape shape = checked_shape(x, weight, bias);
  py::array_t<float> out(shape_of(x));
  if (shape.count() == 0) return out;
  const std::size_t row_bytes = static_cast<std::size_t>(shape.count()) * sizeof(float);
  const std::size_t col_bytes = static_cast<std::size_t>(shape.cols) * sizeof(float);
  run_staged({{x.data(), row_bytes}, {weight.data(), col_bytes}, {bias.data(), col_bytes}}, out,
             "layernorm kernel", [&](const std::vector<void*>& p) {
               launch_layernorm(static_cast<const float*>(p[0]), static_cast<const float*>(p[1]),
                                static_cast<const float*>(p[2]), static_cast<float*>(p[3]),
                                static_cast<int>(shape.rows), static_cast<int>(shape.cols), eps,
                                nullptr);
             });
  return out;
}

template <class T, class Launcher>
void add_layernorm_launch(function_table& table, const char* name, Launcher launcher) {
  table.add(name,
            [launcher](const device_address& x, const device_address& weight,
                       const device_address& bias, const device_address& out, int32_size rows,
                       int32_size cols, float eps, stream_handle stream) {
              T* out_ptr = device_ptr<T>(out);
              const float* bias_ptr = device_ptr<const float>(bias);
              const float* weight_ptr = device_ptr<const float>(weight);
              const T* x_ptr = device_ptr<const T>(x);
              launcher(x_ptr, weight_ptr, bias_ptr, out_ptr, rows, cols, eps, to_stream(stream));
            },
            py::arg("x"), py::arg("weight"), py::arg("bias"), py::arg("out"), py::arg("rows"),
            py::arg("cols"), py::arg("eps"), py::arg("stream") = 0);
}

}  // namespace

void register_layernorm_functions(function_table& table) {
  table.add("layernorm_cpu", &layernorm_cpu, py::arg("x"), py::arg("weight"), py::arg("bias"),
            py::arg("eps") = 1e-6f);
  table.add("layernorm", &layernorm_staged, py::arg("x"), py::arg("weight"), py::arg("bias"),
            py::arg("eps") = 1e-6f);
  add_layernorm_launch<float>(table, "layernorm_launch", &launch_layernorm);
  add_layernorm_launch<__nv_bfloat16>(table, "layernorm_launch_bf16", &launch_layernorm_bf16);
}

}  // namespace quandrel
