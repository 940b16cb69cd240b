// Python face of the elementwise operations: CPU references, staged calls on stream 0 and raw
// launchers on the caller's stream.
#include <stdexcept>

#include "elementwise/elementwise.h"
#include "elementwise/elementwise_reference.h"
#include "frame/args.h"
#include "frame/function_table.h"
#include "frame/staging.h"
#include "frame/temperature_rule.h"

namespace quandrel {
namespace {

constexpr const char* kKernelLabel = "elementwise kernel";

using unary_launcher = void (*)(const float*, float*, long long, cudaStream_t);
using binary_launcher = void (*)(const float*, const float*, float*, long long, cudaStream_t);
using unary_reference = std::vector<float> (*)(const std::vector<float>&);
using binary_reference = std::vector<float> (*)(const std::vector<float>&,
                                                const std::vector<float>&);
using bf16_unary_launcher = void (*)(const __nv_bfloat16*, __nv_bfloat16*, long long, cudaStream_t);
using bf16_binary_launcher = void (*)(const __nv_bfloat16*, const __nv_bfloat16*, __nv_bfloat16*,
                                      long long, cudaStream_t);

// One input, one output of the same shape; `launch(in, out, n)` enqueues on stream 0.
template <class Launch>
py::array_t<float> run_single_input_staged(const f32_array& x, Launch&& launch) {
  py::array_t<float> out(shape_of(x));
  const long long n = element_count(x);
  if (n == 0) return out;
  const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
  run_staged({{x.data(), bytes}}, out, kKernelLabel, [&](const std::vector<void*>& p) {
    launch(static_cast<const float*>(p[0]), static_cast<float*>(p[1]), n);
  });
  return out;
}

py::array_t<float> run_unary_staged(const f32_array& x, unary_launcher launcher) {
  return run_single_input_staged(
      x, [&](const float* in, float* out, long long n) { launcher(in, out, n, nullptr); });
}

py::array_t<float> run_axpy_staged(const f32_array& x, float a, float b) {
  return run_single_input_staged(
      x, [&](const float* in, float* out, long long n) { launch_axpy(in, out, n, a, b, nullptr); });
}

py::array_t<float> run_temperature_staged(const f32_array& x, float t) {
  return run_single_input_staged(x, [&](const float* in, float* out, long long n) {
    launch_temperature(in, out, n, t, nullptr);
  });
}

py::array_t<float> run_binary_staged(const f32_array& a, const f32_array& b,
                                     binary_launcher launcher) {
  if (!same_shape(a, b)) throw std::invalid_argument("inputs must have the same shape");
  py::array_t<float> out(shape_of(a));
  const long long n = element_count(a);
  if (n == 0) return out;
  const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
  run_staged({{a.data(), bytes}, {b.data(), bytes}}, out, kKernelLabel,
             [&](const std::vector<void*>& p) {
               launcher(static_cast<const float*>(p[0]), static_cast<const float*>(p[1]),
                        static_cast<float*>(p[2]), n, nullptr);
             });
  return out;
}

py::array_t<float> cpu_unary(const f32_array& x, unary_reference reference) {
  const array_shape shape = shape_of(x);
  return to_numpy_f32(reference(to_vector_f32(x)), shape);
}

py::array_t<float> cpu_binary(const f32_array& a, const f32_array& b, binary_reference reference) {
  const array_shape shape = shape_of(a);
  return to_numpy_f32(reference(to_vector_f32(a), to_vector_f32(b)), shape);
}

void add_unary(function_table& table, const char* cpu_name, const char* staged_name,
               unary_reference reference, unary_launcher launcher) {
  table.add(cpu_name, [reference](const f32_array& x) { return cpu_unary(x, reference); },
            py::arg("x"));
  table.add(staged_name, [launcher](const f32_array& x) { return run_unary_staged(x, launcher); },
            py::arg("x"));
}

void add_binary(function_table& table, const char* cpu_name, const char* staged_name,
                binary_reference reference, binary_launcher launcher) {
  table.add(cpu_name,
            [reference](const f32_array& a, const f32_array& b) {
              return cpu_binary(a, b, reference);
            },
            py::arg("a"), py::arg("b"));
  table.add(staged_name,
            [launcher](const f32_array& a, const f32_array& b) {
              return run_binary_staged(a, b, launcher);
            },
            py::arg("a"), py::arg("b"));
}

template <class T, class Launcher>
void add_unary_launch(function_table& table, const char* name, Launcher launcher) {
  table.add(name,
            [launcher](const device_address& in, const device_address& out, int64_size n,
                       stream_handle stream) {
              T* out_ptr = device_ptr<T>(out);
              const T* in_ptr = device_ptr<const T>(in);
              launcher(in_ptr, out_ptr, n, to_stream(stream));
            },
            py::arg("in"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
}

template <class T, class Launcher>
void add_binary_launch(function_table& table, const char* name, const char* first,
                       const char* second, Launcher launcher) {
  table.add(name,
            [launcher](const device_address& a, const device_address& b, const device_address& out,
                       int64_size n, stream_handle stream) {
              T* out_ptr = device_ptr<T>(out);
              const T* b_ptr = device_ptr<const T>(b);
              const T* a_ptr = device_ptr<const T>(a);
              launcher(a_ptr, b_ptr, out_ptr, n, to_stream(stream));
            },
            py::arg(first), py::arg(second), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
}

}  // namespace

void register_elementwise_functions(function_table& table) {
  table.add("axpy_cpu",
            [](const f32_array& x, float a, float b) {
              const array_shape shape = shape_of(x);
              return to_numpy_f32(axpy_reference(to_vector_f32(x), a, b), shape);
            },
            py::arg("x"), py::arg("a"), py::arg("b"));
  table.add("axpy", &run_axpy_staged, py::arg("x"), py::arg("a"), py::arg("b"));
  add_unary(table, "silu_cpu", "silu", &silu_reference, &launch_silu);
  add_unary(table, "gelu_cpu", "gelu", &gelu_reference, &launch_gelu);
  add_unary(table, "gelu_tanh_cpu", "gelu_tanh", &gelu_tanh_reference, &launch_gelu_tanh);
  add_unary(table, "relu_cpu", "relu", &relu_reference, &launch_relu);
  add_unary(table, "tanh_cpu", "tanh", &tanh_reference, &launch_tanh);
  add_unary(table, "sigmoid_cpu", "sigmoid", &sigmoid_reference, &launch_sigmoid);
  table.add("temperature_cpu",
            [](const f32_array& x, float t) {
              const array_shape shape = shape_of(x);
              return to_numpy_f32(temperature_reference(to_vector_f32(x), t), shape);
            },
            py::arg("x"), py::arg("t"));
  table.add("temperature",
            [](const f32_array& x, float t) {
              check_temperature(t);
              return run_temperature_staged(x, t);
            },
            py::arg("x"), py::arg("t"));
  add_binary(table, "add_cpu", "add", &add_reference, &launch_add);
  add_binary(table, "mul_cpu", "mul", &mul_reference, &launch_mul);
  table.add("swiglu_cpu",
            [](const f32_array& gate, const f32_array& up) {
              if (!same_shape(gate, up))
                throw std::invalid_argument("gate and up must have the same shape");
              return cpu_binary(gate, up, &swiglu_reference);
            },
            py::arg("gate"), py::arg("up"));
  table.add("swiglu",
            [](const f32_array& gate, const f32_array& up) {
              if (!same_shape(gate, up))
                throw std::invalid_argument("gate and up must have the same shape");
              return run_binary_staged(gate, up, &launch_swiglu);
            },
            py::arg("gate"), py::arg("up"));

  table.add("axpy_launch",
            [](const device_address& in, const device_address& out, int64_size n, float a, float b,
               stream_handle stream) {
              float* out_ptr = device_ptr<float>(out);
              const float* in_ptr = device_ptr<const float>(in);
              launch_axpy(in_ptr, out_ptr, n, a, b, to_stream(stream));
            },
            py::arg("in"), py::arg("out"), py::arg("n"), py::arg("a"), py::arg("b"),
            py::arg("stream") = 0);
  add_unary_launch<float>(table, "silu_launch", &launch_silu);
  add_unary_launch<float>(table, "gelu_launch", &launch_gelu);
  add_unary_launch<float>(table, "gelu_tanh_launch", &launch_gelu_tanh);
  add_unary_launch<float>(table, "relu_launch", &launch_relu);
  add_unary_launch<float>(table, "tanh_launch", &launch_tanh);
  add_unary_launch<float>(table, "sigmoid_launch", &launch_sigmoid);
  table.add("temperature_launch",
            [](const device_address& in, const device_address& out, int64_size n, float t,
               stream_handle stream) {
              check_temperature(t);
              float* out_ptr = device_ptr<float>(out);
              const float* in_ptr = device_ptr<const float>(in);
              launch_temperature(in_ptr, out_ptr, n, t, to_stream(stream));
            },
            py::arg("in"), py::arg("out"), py::arg("n"), py::arg("t"), py::arg("stream") = 0);
  add_binary_launch<float>(table, "add_launch", "a", "b", &launch_add);
  add_binary_launch<float>(table, "mul_launch", "a", "b", &launch_mul);
  add_binary_launch<float>(table, "swiglu_launch", "gate", "up", &launch_swiglu);

  add_unary_launch<__nv_bfloat16>(table, "silu_launch_bf16", &launch_silu_bf16);
  add_unary_launch<__nv_bfloat16>(table, "gelu_launch_bf16", &launch_gelu_bf16);
  add_unary_launch<__nv_bfloat16>(table, "gelu_tanh_launch_bf16", &launch_gelu_tanh_bf16);
  add_unary_launch<__nv_bfloat16>(table, "relu_launch_bf16", &launch_relu_bf16);
  add_unary_launch<__nv_bfloat16>(table, "tanh_launch_bf16", &launch_tanh_bf16);
  add_unary_launch<__nv_bfloat16>(table, "sigmoid_launch_bf16", &launch_sigmoid_bf16);
  add_binary_launch<__nv_bfloat16>(table, "add_launch_bf16", "a", "b", &launch_add_bf16);
  add_binary_launch<__nv_bfloat16>(table, "mul_launch_bf16", "a", "b", &launch_mul_bf16);
  add_binary_launch<__nv_bfloat16>(table, "swiglu_launch_bf16", "gate", "up", &launch_swiglu_bf16);
}

}  // namespace quandrel
