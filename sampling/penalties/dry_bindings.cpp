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

namespace quandrel {
namespace {

float narrow(double x) { return static_cast<float>(x); }

std::int64_t sample_dry_staged(const f32_array& logits, const i64_array& token_ids,
                               int32_size allowed_length, double multiplier, double t,
                               std::uint64_t seed) {
  if (logits.ndim() != 1) throw std::invalid_argument("logits must be 1-D");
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
      static_cast<int>(m), allowed_length, narrow(multiplier), narrow(t), seed, nullptr);
  sync_and_check("sample dry kernel");
  return token;
}

std::int64_t sample_dry_raw(const device_address& logits, int32_size n,
                            const device_address& token_ids, int32_size m,
                            int32_size allowed_length, double multiplier, double t,
                            std::uint64_t seed, stream_handle stream) {
  const std::int64_t* ids = device_ptr<const std::int64_t>(token_ids);
  const float* x = device_ptr<const float>(logits);
  return launch_sample_dry(x, n, ids, m, allowed_length, narrow(multiplier), narrow(t), seed,
                           to_stream(stream));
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
}

}  // namespace quandrel
