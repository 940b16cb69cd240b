// Python functions of RMSNorm: CPU reference, staged call and the two raw launchers.
#include "elementwise/rmsnorm.h"
#include "elementwise/row_shape.h"
#include "frame/args.h"
#include "frame/function_table.h"
#include "frame/staging.h"

namespace quandrel {

namespace {

// 1-D or 2-D x, then a weight of cols elements.
row_shape checked_shape(const f32_array& x, const f32_array& weight) {
  const row_shape shape = rows_and_cols(x);
  if (!is_column_vector(weight, shape.cols))
    throw std::invalid_argument("weight must be 1-D with length cols");
  return shape;
}

f32_array checked_residual(const py::object& residual, const f32_array& x) {
  f32_array r = optional_f32_array(residual);
  if (r && !same_shape(r, x)) throw std::invalid_argument("residual must have the same shape as x");
  return r;
}

py::array_t<float> rmsnorm_cpu(const f32_array& x, const f32_array& weight,
                               const py::object& residual, float eps) {
  const row_shape shape = checked_shape(x, weight);
  const f32_array r = checked_residual(residual, x);
  const std::vector<float> rv = r ? to_vector_f32(r) : std::vector<float>();
  const std::vector<float> out =
      rmsnorm_reference(to_vector_f32(x), to_vector_f32(weight), static_cast<int>(shape.rows),
                        static_cast<int>(shape.cols), eps, r ? &rv : nullptr);
  return to_numpy_f32(out, shape_of(x));
}

py::array_t<float> rmsnorm_staged(const f32_array& x, const f32_array& weight,
                                  const py::object& residual, float eps) {
  const row_shape shape = checked_shape(x, weight);
  py::array_t<float> out(shape_of(x));
  if (shape.count() == 0) return out;
  const f32_array r = checked_residual(residual, x);
  const std::size_t row_bytes = static_cast<std::size_t>(shape.count()) * sizeof(float);
  const std::size_t weight_bytes = static_cast<std::size_t>(shape.cols) * sizeof(float);
  const int rows = static_cast<int>(shape.rows);
  const int cols = static_cast<int>(shape.cols);
  const auto launch = [&](const std::vector<void*>& ptrs) {
    const float* residual_dev = r ? static_cast<const float*>(ptrs[2]) : nullptr;
    launch_rmsnorm(static_cast<const float*>(ptrs[0]), static_cast<const float*>(ptrs[1]),
                   residual_dev, static_cast<float*>(ptrs.back()), rows, cols, eps, nullptr);
  };
  if (r)
    run_staged({{x.data(), row_bytes}, {weight.data(), weight_bytes}, {r.data(), row_bytes}}, out,
               "rmsnorm kernel", launch);
  else
    run_staged({{x.data(), row_bytes}, {weight.data(), weight_bytes}}, out, "rmsnorm kernel", launch);
  return out;
}

// Addresses convert residual first, then out, weight and x, so an out-of-range residual is the one
// reported when several are bad.
template <class T, void (*Launch)(const T*, const float*, const T*, T*, int, int, float, cudaStream_t)>
void rmsnorm_raw(const device_address& x, const device_address& weight, const py::object& residual,
                 const device_address& out, int32_size rows, int32_size cols, float eps,
                 stream_handle stream) {
  const T* residual_ptr = optional_device_ptr<const T>(residual);
  T* out_ptr = device_ptr<T>(out);
  const float* weight_ptr = device_ptr<const float>(weight);
  const T* x_ptr = device_ptr<const T>(x);
  Launch(x_ptr, weight_ptr, residual_ptr, out_ptr, rows, cols, eps, to_stream(stream));
}

}  // namespace

void register_rmsnorm_functions(function_table& table) {
  const float default_eps = 1e-6f;
  table.add("rmsnorm_launch_bf16", &rmsnorm_raw<__nv_bfloat16, &launch_rmsnorm_bf16>, py::arg("x"),
            py::arg("weight"), py::arg("residual"), py::arg("out"), py::arg("rows"), py::arg("cols"),
            py::arg("eps"), py::arg("stream") = 0);
  table.add("rmsnorm_cpu", &rmsnorm_cpu, py::arg("x"), py::arg("weight"),
            py::arg("residual") = py::none(), py::arg("eps") = default_eps);
  table.add("rmsnorm", &rmsnorm_staged, py::arg("x"), py::arg("weight"),
            py::arg("residual") = py::none(), py::arg("eps") = default_eps);
  table.add("rmsnorm_launch", &rmsnorm_raw<float, &launch_rmsnorm>, py::arg("x"), py::arg("weight"),
            py::arg("residual"), py::arg("out"), py::arg("rows"), py::arg("cols"), py::arg("eps"),
            py::arg("stream") = 0);
}

}  // namespace quandrel
