// Python functions of the int8 product: CPU references, staged calls and raw launchers.
#include <stdexcept>

#include "frame/args.h"
#include "frame/function_table.h"
#include "frame/staging.h"
#include "int8/int8_bindings.h"
#include "int8/qgemm.h"

namespace quandrel {
namespace {

void check_operand_counts(const i8_array& a, const i8_array& b, int m, int n, int k) {
  if (element_count(a) != std::int64_t{m} * k || element_count(b) != std::int64_t{n} * k) {
    throw std::invalid_argument("qgemm operand size mismatch");
  }
}

void check_scale_count(const f32_array& sb, int n) {
  if (element_count(sb) != n) throw std::invalid_argument("per-channel scale vector must have n entries");
}

array_shape output_shape(int m, int n) { return {m, n}; }

py::array_t<float> qgemm_cpu(const i8_array& a, const i8_array& b, int32_size m, int32_size n, int32_size k,
                             float sa, float sb) {
  check_operand_counts(a, b, m, n, k);
  return to_numpy_f32(qgemm_reference(to_vector_i8(a), to_vector_i8(b), m, n, k, sa, sb), output_shape(m, n));
}

py::array_t<float> qgemm_perchannel_cpu(const i8_array& a, const i8_array& b, const f32_array& sb,
                                        int32_size m, int32_size n, int32_size k, float sa) {
  check_operand_counts(a, b, m, n, k);
  check_scale_count(sb, n);
  return to_numpy_f32(
      qgemm_perchannel_reference(to_vector_i8(a), to_vector_i8(b), to_vector_f32(sb), m, n, k, sa),
      output_shape(m, n));
}

// The staged product: the output array is created only after the launch, so that sizes whose
// products match the operands but are negative launch nothing and fail at its creation; the device
// wait check runs also for an empty result. `launch(a, b, y)` takes the device pointers.
template <class Launch>
py::array_t<float> run_qgemm_staged(const i8_array& a, const i8_array& b, int m, int n, int k,
                                    const char* kernel_label, Launch&& launch) {
  check_operand_counts(a, b, m, n, k);
  if (qgemm_work_exceeds_limit(m, k, n)) throw std::invalid_argument("qgemm operands too large");
  buffer_stack buffers;
  const auto a_bytes = static_cast<std::size_t>(a.nbytes());
  const auto b_bytes = static_cast<std::size_t>(b.nbytes());
  void* da = buffers.push(a_bytes);
  void* db = buffers.push(b_bytes);
  copy_to_device(da, a.data(), a_bytes);
  copy_to_device(db, b.data(), b_bytes);
  const bool launches = m > 0 && n > 0;
  const std::size_t y_bytes =
      launches ? static_cast<std::size_t>(m) * static_cast<std::size_t>(n) * sizeof(float) : 0;
  void* dy = buffers.push(y_bytes);
  if (launches) {
    launch(static_cast<const std::int8_t*>(da), static_cast<const std::int8_t*>(db), static_cast<float*>(dy));
  }
  py::array_t<float> y(std::vector<py::ssize_t>{m, n});
  if (y_bytes > 0) copy_to_host(writable_data(y), dy, y_bytes);
  sync_and_check(kernel_label);
  return y;
}

py::array_t<float> qgemm(const i8_array& a, const i8_array& b, int32_size m, int32_size n, int32_size k,
                         float sa, float sb) {
  return run_qgemm_staged(a, b, m, n, k, "qgemm kernel", [&](const std::int8_t* da, const std::int8_t* db, float* dy) {
    launch_qgemm(da, db, dy, m, n, k, sa, sb, nullptr);
  });
}

py::array_t<float> run_qgemm_perchannel_staged(const i8_array& a, const i8_array& b, const float* dsb, int m,
                                               int n, int k, float sa) {
  return run_qgemm_staged(a, b, m, n, k, "qgemm per-channel kernel",
                          [&](const std::int8_t* da, const std::int8_t* db, float* dy) {
                            launch_qgemm_perchannel(da, db, dsb, dy, m, n, k, sa, nullptr);
                          });
}

py::array_t<float> qgemm_perchannel(const i8_array& a, const i8_array& b, const f32_array& sb, int32_size m,
                                    int32_size n, int32_size k, float sa) {
  check_scale_count(sb, n);
  const auto sb_bytes = static_cast<std::size_t>(sb.nbytes());
  device_buffer dsb(sb_bytes);  // released after the operand buffers
  copy_to_device(dsb.get(), sb.data(), sb_bytes);
  return run_qgemm_perchannel_staged(a, b, dsb.as<float>(), m, n, k, sa);
}

void qgemm_launch(const device_address& a, const device_address& b, const device_address& y, int32_size m,
                  int32_size n, int32_size k, float sa, float sb, stream_handle stream) {
  launch_qgemm(device_ptr<const std::int8_t>(a), device_ptr<const std::int8_t>(b), device_ptr<float>(y), m, n,
               k, sa, sb, to_stream(stream));
}

void qgemm_perchannel_launch(const device_address& a, const device_address& b, const device_address& sb,
                             const device_address& y, int32_size m, int32_size n, int32_size k, float sa,
                             stream_handle stream) {
  launch_qgemm_perchannel(device_ptr<const std::int8_t>(a), device_ptr<const std::int8_t>(b),
                          device_ptr<const float>(sb), device_ptr<float>(y), m, n, k, sa, to_stream(stream));
}

}  // namespace

void register_qgemm_functions(function_table& table) {
  table.add("qgemm_cpu", &qgemm_cpu, py::arg("a"), py::arg("b"), py::arg("m"), py::arg("n"), py::arg("k"),
            py::arg("sa"), py::arg("sb"));
  table.add("qgemm", &qgemm, py::arg("a"), py::arg("b"), py::arg("m"), py::arg("n"), py::arg("k"),
            py::arg("sa"), py::arg("sb"));
  table.add("qgemm_launch", &qgemm_launch, py::arg("a"), py::arg("b"), py::arg("y"), py::arg("m"), py::arg("n"),
            py::arg("k"), py::arg("sa"), py::arg("sb"), py::arg("stream") = 0);
  table.add("qgemm_perchannel_cpu", &qgemm_perchannel_cpu, py::arg("a"), py::arg("b"), py::arg("sb"),
            py::arg("m"), py::arg("n"), py::arg("k"), py::arg("sa"));
  table.add("qgemm_perchannel", &qgemm_perchannel, py::arg("a"), py::arg("b"), py::arg("sb"), py::arg("m"),
            py::arg("n"), py::arg("k"), py::arg("sa"));
  table.add("qgemm_perchannel_launch", &qgemm_perchannel_launch, py::arg("a"), py::arg("b"), py::arg("sb"),
            py::arg("y"), py::arg("m"), py::arg("n"), py::arg("k"), py::arg("sa"), py::arg("stream") = 0);
}

}  // namespace quandrel
