// decode_step, decode_step_launch, decode_step_batched and decode_step_batched_launch.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "frame/args.h"
#include "frame/staging.h"
#include "sampling/batched/batched_bindings.h"
#include "sampling/batched/decode_step.h"
#include "sampling/samplers/sampler_checks.h"
#include "sampling/samplers/sampling_checks.h"

namespace quandrel {
namespace {

std::int64_t decode_step_staged(const f32_array& logits, const i64_array& sampled_ids,
                                double penalty, double p, double t, std::uint64_t seed) {
  if (logits.ndim() != 1) throw std::invalid_argument("logits must be 1-D");
  const int n = static_cast<int>(logits.size());
  if (n == 0) throw std::invalid_argument("decode_step of empty logits");
  const int m = static_cast<int>(sampled_ids.size());
  const std::int64_t* id = sampled_ids.data();
  for (int i = 0; i < m; ++i) {
    if (id[i] < 0 || id[i] >= n) throw std::invalid_argument("token id out of range");
  }
  buffer_stack buffers;
  void* dx = buffers.push(static_cast<std::size_t>(n) * sizeof(float));
  void* dids = buffers.push(static_cast<std::size_t>(m) * sizeof(std::int64_t));
  copy_to_device(dx, logits.data(), static_cast<std::size_t>(n) * sizeof(float));
  copy_to_device(dids, id, static_cast<std::size_t>(m) * sizeof(std::int64_t));
  const std::int64_t token = launch_decode_step(
      static_cast<const float*>(dx), static_cast<const std::int64_t*>(dids), n, m,
      static_cast<float>(penalty), static_cast<float>(p), static_cast<float>(t), seed, nullptr);
  sync_and_check("decode step kernel");
  return token;
}

std::int64_t decode_step_raw(const device_address& x, const device_address& ids, int32_size n,
                             int32_size m, double penalty, double p, double t, std::uint64_t seed,
                             stream_handle stream) {
  const std::int64_t* dids = device_ptr<const std::int64_t>(ids);
  const float* dx = device_ptr<const float>(x);
  return launch_decode_step(dx, dids, n, m, static_cast<float>(penalty), static_cast<float>(p),
                            static_cast<float>(t), seed, to_stream(stream));
}

// The checks after the shape, shared by the staged and raw batched forms.
void check_batched_arguments(const i64_array& ids, const i64_array& offs, int rows, int n,
                             double penalty, double p, double t, const i64_array& seeds) {
  check_id_lists(ids, offs, rows, n, "sampled_ids");
  check_positive(penalty, "penalty must be > 0");
  check_unit_interval("p", p);
  check_temperature(t);
  check_seeds(seeds, rows);
}

py::array_t<std::int64_t> decode_step_batched_staged(const f32_array& logits, int32_size rows,
                                                     int32_size n, const i64_array& ids,
                                                     const i64_array& offs, double penalty,
                                                     double p, double t, const i64_array& seeds) {
  check_logits(logits, rows, n);
  check_batched_arguments(ids, offs, rows, n, penalty, p, t, seeds);
  if (rows == 0) return py::array_t<std::int64_t>(0);
  const std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(n) * 4;
  device_buffer dlogits(bytes);
  copy_to_device(dlogits.get(), logits.data(), bytes);
  const std::vector<std::int64_t> tokens = launch_decode_step_batched(
      dlogits.as<const float>(), rows, n, to_vector_i64(ids), to_vector_i64(offs),
      static_cast<float>(penalty), static_cast<float>(p), static_cast<float>(t),
      to_vector_i64(seeds), nullptr);
  sync_and_check("decode step batched kernel");
  return to_numpy_i64(tokens);
}

py::array_t<std::int64_t> decode_step_batched_raw(const device_address& logits, int32_size rows,
                                                  int32_size n, const i64_array& ids,
                                                  const i64_array& offs, double penalty, double p,
                                                  double t, const i64_array& seeds,
                                                  stream_handle stream) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (n <= 0) throw std::invalid_argument("sample of empty logits");
  check_batched_arguments(ids, offs, rows, n, penalty, p, t, seeds);
  const std::vector<std::int64_t> seed_list = to_vector_i64(seeds);
  const std::vector<std::int64_t> id_list = to_vector_i64(ids);
  const std::vector<std::int64_t> offsets = to_vector_i64(offs);
  return to_numpy_i64(launch_decode_step_batched(
      device_ptr<const float>(logits), rows, n, id_list, offsets, static_cast<float>(penalty),
      static_cast<float>(p), static_cast<float>(t), seed_list, to_stream(stream)));
}

}  // namespace

void register_decode_step_functions(function_table& table) {
  table.add("decode_step", &decode_step_staged, py::arg("logits"), py::arg("sampled_ids"),
            py::arg("penalty") = 1.0, py::arg("p") = 0.9, py::arg("t") = 1.0, py::arg("seed") = 0);
  table.add("decode_step_launch", &decode_step_raw, py::arg("x"), py::arg("ids"), py::arg("n"),
            py::arg("m"), py::arg("penalty") = 1.0, py::arg("p") = 0.9, py::arg("t") = 1.0,
            py::arg("seed") = 0, py::arg("stream") = 0);
  table.add("decode_step_batched", &decode_step_batched_staged, py::arg("logits"), py::arg("rows"),
            py::arg("n"), py::arg("ids"), py::arg("offs"), py::arg("penalty") = 1.0,
            py::arg("p") = 0.9, py::arg("t") = 1.0, py::arg("seeds"));
  table.add("decode_step_batched_launch", &decode_step_batched_raw, py::arg("logits"),
            py::arg("rows"), py::arg("n"), py::arg("ids"), py::arg("offs"),
            py::arg("penalty") = 1.0, py::arg("p") = 0.9, py::arg("t") = 1.0, py::arg("seeds"),
            py::arg("stream") = 0);
}

}  // namespace quandrel
