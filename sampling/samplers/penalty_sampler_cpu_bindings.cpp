// sample_dry_cpu, sample_dry_batched_cpu and decode_step_batched_cpu: the samplers that rewrite
// the logits from a token history before they draw.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "frame/args.h"
#include "sampling/samplers/batched_reference.h"
#include "sampling/samplers/sampler_checks.h"
#include "sampling/samplers/sampler_cpu_bindings.h"
#include "sampling/samplers/sampler_reference.h"
#include "sampling/samplers/sampling_checks.h"

namespace quandrel {
namespace {

using tokens_array = py::array_t<std::int64_t>;

// Validates the NumPy arrays in place, then copies them into vectors for sample_dry_reference,
// which owns the checks of allowed_length and multiplier.
std::int64_t sample_dry_cpu(const f32_array& logits, const i64_array& token_ids,
                            int32_size allowed_length, double multiplier, double t,
                            std::uint64_t seed) {
  check_single_row(logits);
  const std::int64_t vocab = logits.shape(0);
  const std::int64_t count = element_count(token_ids);
  // The history is read as a one-dimensional array: the binding library's one-index check.
  if (count > 0 && token_ids.ndim() != 1) {
    throw py::index_error(
        "index dimension mismatch: 1 (ndim = " + std::to_string(token_ids.ndim()) + ")");
  }
  const std::int64_t* ids = token_ids.data();
  for (std::int64_t i = 0; i < count; ++i) {
    // The vocabulary is the length of the logits: with 5 logits, ids 0 to 4 pass while -1 and 5
    // throw.
    if (ids[i] < 0 || ids[i] >= vocab) {
      throw std::invalid_argument("token_ids values must be in [0, vocab)");
    }
  }
  return sample_dry_reference(to_vector_f32(logits), to_vector_i64(token_ids), allowed_length,
                              to_f32(multiplier), to_f32(t), seed);
}

// Leaves allowed_length and multiplier to sample_dry_batched_reference, which returns before
// checking them when rows = 0.
tokens_array sample_dry_batched_cpu(const f32_array& logits, int32_size rows, int32_size n,
                                    const i64_array& ids, const i64_array& offs,
                                    int32_size allowed_length, double multiplier, double t,
                                    const i64_array& seeds) {
  check_logits(logits, rows, n);
  check_id_lists(ids, offs, rows, n, "sampled_ids");
  // Needed here for rows = 0, where the reference function returns before its own temperature
  // check.
  check_temperature(t);
  check_seeds(seeds, rows);
  return to_numpy_i64(sample_dry_batched_reference(
      to_vector_f32(logits), rows, n, to_vector_i64(ids), to_vector_i64(offs), allowed_length,
      to_f32(multiplier), to_f32(t), to_vector_i64(seeds)));
}

tokens_array decode_step_batched_cpu(const f32_array& logits, int32_size rows, int32_size n,
                                     const i64_array& ids, const i64_array& offs, double penalty,
                                     double p, double t, const i64_array& seeds) {
  check_logits(logits, rows, n);
  check_id_lists(ids, offs, rows, n, "sampled_ids");
  check_penalty(penalty);
  // p and t are checked before the call because decode_step_batched_reference tests them inside
  // its row loop, which zero rows never enter.
  check_unit_interval("p", p);
  check_temperature(t);
  check_seeds(seeds, rows);
  return to_numpy_i64(decode_step_batched_reference(
      to_vector_f32(logits), rows, n, to_vector_i64(ids), to_vector_i64(offs), to_f32(penalty), to_f32(p),
      to_f32(t), to_vector_i64(seeds)));
}

}  // namespace

void register_penalty_sampler_cpu_functions(function_table& table) {
  // With these defaults a repeated run of 2 ids divides a positive follower logit by 1.75, and a
  // run of 3 by 1.75 squared, 3.0625.
  table.add("sample_dry_cpu", &sample_dry_cpu, py::arg("logits"), py::arg("token_ids"),
            py::arg("allowed_length") = 2, py::arg("multiplier") = 1.75, py::arg("t") = 1.0,
            py::arg("seed") = 0);
  // seeds has no default although it follows defaulted arguments, so a caller relying on those
  // defaults passes it by keyword.
  table.add("sample_dry_batched_cpu", &sample_dry_batched_cpu, py::arg("logits"), py::arg("rows"),
            py::arg("n"), py::arg("ids"), py::arg("offs"), py::arg("allowed_length") = 2,
            py::arg("multiplier") = 1.75, py::arg("t") = 1.0, py::arg("seeds"));
  // The default penalty of 1.0 leaves the logits unchanged, which makes this plain top-p sampling.
  table.add("decode_step_batched_cpu", &decode_step_batched_cpu, py::arg("logits"), py::arg("rows"),
            py::arg("n"), py::arg("ids"), py::arg("offs"), py::arg("penalty") = 1.0,
            py::arg("p") = 0.9, py::arg("t") = 1.0, py::arg("seeds"));
}

}  // namespace quandrel
