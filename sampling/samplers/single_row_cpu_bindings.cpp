// sample_<strategy>_cpu, sample_mirostat_cpu and sample_mirostat_batched_cpu.
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "frame/args.h"
#include "sampling/samplers/batched_reference.h"
#include "sampling/samplers/mirostat_arrays.h"
#include "sampling/samplers/sampler_checks.h"
#include "sampling/samplers/sampler_cpu_bindings.h"
#include "sampling/samplers/sampler_reference.h"
#include "sampling/samplers/sampling_checks.h"

namespace quandrel {
namespace {

// The single-row functions check only the rank; the reference checks the rest on float32 values.
std::vector<float> single_row(const f32_array& logits) {
  // The rank has to be tested here: the vector passed on carries a length but no shape, so the
  // reference could not tell a 2-D array from one long row.
  check_single_row(logits);
  return to_vector_f32(logits);
}

std::int64_t sample_topk_cpu(const f32_array& logits, int32_size k, double t, std::uint64_t seed) {
  return sample_topk_reference(single_row(logits), k, to_f32(t), seed);
}
std::int64_t sample_topp_cpu(const f32_array& logits, double p, double t, std::uint64_t seed) {
  // The range of p is judged after the narrowing, so 1.00000001 is tested as 1.0f. A range test on
  // the double placed here would refuse values that the reference accepts.
  return sample_topp_reference(single_row(logits), to_f32(p), to_f32(t), seed);
}
std::int64_t sample_minp_cpu(const f32_array& logits, double min_p, double t, std::uint64_t seed) {
  return sample_minp_reference(single_row(logits), to_f32(min_p), to_f32(t), seed);
}
std::int64_t sample_topa_cpu(const f32_array& logits, double top_a, double t, std::uint64_t seed) {
  return sample_topa_reference(single_row(logits), to_f32(top_a), to_f32(t), seed);
}
std::int64_t sample_nsigma_cpu(const f32_array& logits, double nsigma, double t,
                               std::uint64_t seed) {
  return sample_nsigma_reference(single_row(logits), to_f32(nsigma), to_f32(t), seed);
}
std::int64_t sample_xtc_cpu(const f32_array& logits, int32_size top_n, double probability, double t,
                            std::uint64_t seed) {
  return sample_xtc_reference(single_row(logits), top_n, to_f32(probability), to_f32(t), seed);
}
std::int64_t sample_tfs_cpu(const f32_array& logits, double z, double t, std::uint64_t seed) {
  return sample_tfs_reference(single_row(logits), to_f32(z), to_f32(t), seed);
}
std::int64_t sample_eta_cpu(const f32_array& logits, double eta, double t, std::uint64_t seed) {
  return sample_eta_reference(single_row(logits), to_f32(eta), to_f32(t), seed);
}
std::int64_t sample_typical_cpu(const f32_array& logits, double typical, double t,
                                std::uint64_t seed) {
  return sample_typical_reference(single_row(logits), to_f32(typical), to_f32(t), seed);
}

// One mirostat step on one row. Nothing is remembered between calls: the caller passes the
// returned mu back in with the next row, otherwise every step starts from the same mu.
std::pair<std::int64_t, float> sample_mirostat_cpu(const f32_array& logits, double mu, double tau,
                                                   double eta, double t, std::uint64_t seed) {
  const mirostat_result r =
      sample_mirostat_reference(single_row(logits), to_f32(mu), to_f32(tau), to_f32(eta), to_f32(t), seed);
  return {r.token, r.mu};
}

mirostat_arrays sample_mirostat_batched_cpu(
    const f32_array& logits, int32_size rows, int32_size n, const f32_array& mus, double tau,
    double eta, double t, const i64_array& seeds) {
  // The shape comes first because mus and seeds are then counted against rows. Unlike in the
  // single-row functions, the parameters are checked here before to_f32, and also for rows = 0, a
  // batch for which sample_mirostat_batched_reference examines none of them; dropping these checks
  // would let a bad tau or t through with an empty batch.
  check_logits(logits, rows, n);
  check_mirostat_rates(tau, eta);
  check_temperature(t);
  check_mus(mus, rows);
  check_seeds(seeds, rows);
  // The flat copy is in row order, so row r starts at r * n; the shape check above guarantees that
  // it holds rows * n values.
  return to_mirostat_arrays(sample_mirostat_batched_reference(
      to_vector_f32(logits), rows, n, to_vector_f32(mus), to_f32(tau), to_f32(eta), to_f32(t),
      to_vector_i64(seeds)));
}

}  // namespace

// pybind11 pairs the py::arg entries with the C++ parameters by position, so reordering a
// function's parameters means moving its names here as well.
void register_single_row_sampler_cpu_functions(function_table& table) {
  // Shared by the registrations below. The default seed is the constant 0, not a random value:
  // repeated calls that leave it out draw the same token from the same row.
  const auto t = py::arg("t") = 1.0;
  const auto seed = py::arg("seed") = 0;
  table.add("sample_topk_cpu", &sample_topk_cpu, py::arg("logits"), py::arg("k"), t, seed);
  table.add("sample_topp_cpu", &sample_topp_cpu, py::arg("logits"), py::arg("p"), t, seed);
  table.add("sample_minp_cpu", &sample_minp_cpu, py::arg("logits"), py::arg("min_p"), t, seed);
  table.add("sample_topa_cpu", &sample_topa_cpu, py::arg("logits"), py::arg("top_a"), t, seed);
  table.add("sample_nsigma_cpu", &sample_nsigma_cpu, py::arg("logits"), py::arg("nsigma"), t, seed);
  table.add("sample_xtc_cpu", &sample_xtc_cpu, py::arg("logits"), py::arg("top_n"),
            py::arg("probability"), t, seed);
  table.add("sample_tfs_cpu", &sample_tfs_cpu, py::arg("logits"), py::arg("z"), t, seed);
  table.add("sample_eta_cpu", &sample_eta_cpu, py::arg("logits"), py::arg("eta"), t, seed);
  table.add("sample_typical_cpu", &sample_typical_cpu, py::arg("logits"), py::arg("typical"), t,
            seed);
  // mu has no default because it is the running state that the previous call returned.
  table.add("sample_mirostat_cpu", &sample_mirostat_cpu, py::arg("logits"), py::arg("mu"),
            py::arg("tau") = 5.0, py::arg("eta") = 0.1, t, seed);
  // seeds stays required although it follows defaulted parameters, so a caller who leaves tau, eta
  // and t alone has to pass it by keyword.
  table.add("sample_mirostat_batched_cpu", &sample_mirostat_batched_cpu, py::arg("logits"),
            py::arg("rows"), py::arg("n"), py::arg("mus"), py::arg("tau") = 5.0,
            py::arg("eta") = 0.1, t, py::arg("seeds"));
}

}  // namespace quandrel
