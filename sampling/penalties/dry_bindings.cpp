// The staged and raw flavours of DRY sampling (the CPU flavours belong to the CPU reference
// samplers).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "frame/args.h"
#include "frame/staging.h"
#include "sampling/penalties/dry_sampling.h"
#include "sampling/penalties/penalties_bindings.h"
#include "sampling/samplers/sampler_checks.h"
#include "sampling/samplers/sampling_checks.h"

namespace quandrel {
namespace {

std::int64_t sample_dry_staged(const f32_array& logits, const i64_array& token_ids,
                               int32_size allowed_length, double multiplier, double t,
                               std::uint64_t seed) {
  check_single_row(logits);
  const std::int64_t n = logits.shape(0);
  check_not_empty(n);
  if (n > std::numeric_limits<std::int32_t>::max())
    throw std::invalid_argument("sample input too large");
  const std::int64_t m = element_count(token_ids);
  const std::int64_t* ids = token_ids.data();
  for (std::int64_t i = 0; i < m; ++i) {
    if (ids[i] < 0 || ids[i] >= n)
      throw std::invalid_argument("token_ids values must be in [0, vocab)");
  }
  const std::size_t logit_bytes = static_cast<std::size_t>(n) * sizeof(float);
  const std::size_t id_bytes = static_cast<std::size_t>(m) * sizeof(std::int64_t);
  buffer_stack buffers;
  void* dx = buffers.push(logit_bytes);
  void* dids = buffers.push(id_bytes);
  copy_to_device(dx, logits.data(), logit_bytes);
  copy_to_device(dids, ids, id_bytes);
  // allowed_length, multiplier and t are checked by the launcher, after the copies.
  const std::int64_t token = launch_sample_dry(
      static_cast<const float*>(dx), static_cast<int>(n), static_cast<const std::int64_t*>(dids),
      static_cast<int>(m), allowed_length, to_f32(multiplier), to_f32(t), seed, nullptr);
  sync_and_check("sample dry kernel");
  return token;
}

std::int64_t sample_dry_raw(const device_address& logits, int32_size n,
                            const device_address& token_ids, int32_size m,
                            int32_size allowed_length, double multiplier, double t,
                            std::uint64_t seed, stream_handle stream) {
  const std::int64_t* ids = device_ptr<const std::int64_t>(token_ids);
  const float* x = device_ptr<const float>(logits);
  return launch_sample_dry(x, n, ids, m, allowed_length, to_f32(multiplier), to_f32(t), seed,
                           to_stream(stream));
}

// The checks that the staged and raw batched functions share, after their own logits checks.
void check_batched_rows(const i64_array& ids, const i64_array& offs, int32_size rows, int32_size n,
                        double t, const i64_array& seeds) {
  check_id_lists(ids, offs, rows, n, "sampled_ids");
  check_temperature(t);
  check_seeds(seeds, rows);
}

py::array_t<std::int64_t> sample_dry_batched_staged(const f32_array& logits, int32_size rows,
                                                    int32_size n, const i64_array& ids,
                                                    const i64_array& offs,
                                                    int32_size allowed_length, double multiplier,
                                                    double t, const i64_array& seeds) {
  check_logits(logits, rows, n);
  check_batched_rows(ids, offs, rows, n, t, seeds);
  if (rows == 0) return to_numpy_i64({});
  const std::size_t logit_bytes =
      static_cast<std::size_t>(rows) * static_cast<std::size_t>(n) * sizeof(float);
  std::vector<std::int64_t> tokens;
  {
    buffer_stack buffers;
    void* dx = buffers.push(logit_bytes);
    copy_to_device(dx, logits.data(), logit_bytes);
    tokens = launch_sample_dry_batched(static_cast<const float*>(dx), rows, n, to_vector_i64(ids),
                                       to_vector_i64(offs), allowed_length, to_f32(multiplier),
                                       to_f32(t), to_vector_u64_bits(seeds), nullptr);
    sync_and_check("sample dry batched kernel");
  }
  return to_numpy_i64(tokens);
}

py::array_t<std::int64_t> sample_dry_batched_raw(const device_address& logits, int32_size rows,
                                                 int32_size n, const i64_array& ids,
                                                 const i64_array& offs, int32_size allowed_length,
                                                 double multiplier, double t,
                                                 const i64_array& seeds, stream_handle stream) {
  check_rows(rows);
  check_not_empty(n);
  check_batched_rows(ids, offs, rows, n, t, seeds);
  const float* x = device_ptr<const float>(logits);
  return to_numpy_i64(launch_sample_dry_batched(x, rows, n, to_vector_i64(ids),
                                                to_vector_i64(offs), allowed_length,
                                                to_f32(multiplier), to_f32(t), to_vector_u64_bits(seeds),
                                                to_stream(stream)));
}

}  // namespace

void register_dry_functions(function_table& table) {
  table.add("sample_dry", &sample_dry_staged, py::arg("logits"), py::arg("token_ids"),
            py::arg("allowed_length") = 2, py::arg("multiplier") = 1.75, py::arg("t") = 1.0,
            py::arg("seed") = 0);
  table.add("sample_dry_launch", &sample_dry_raw, py::arg("logits"), py::arg("n"),
            py::arg("token_ids"), py::arg("m"), py::arg("allowed_length") = 2,
            py::arg("multiplier") = 1.75, py::arg("t") = 1.0, py::arg("seed") = 0,
            py::arg("stream") = 0);
  table.add("sample_dry_batched", &sample_dry_batched_staged, py::arg("logits"), py::arg("rows"),
            py::arg("n"), py::arg("ids"), py::arg("offs"), py::arg("allowed_length") = 2,
            py::arg("multiplier") = 1.75, py::arg("t") = 1.0, py::arg("seeds"));
  table.add("sample_dry_batched_launch", &sample_dry_batched_raw, py::arg("logits"),
            py::arg("rows"), py::arg("n"), py::arg("ids"), py::arg("offs"),
            py::arg("allowed_length") = 2, py::arg("multiplier") = 1.75, py::arg("t") = 1.0,
            py::arg("seeds"), py::arg("stream") = 0);
}

}  // namespace quandrel
