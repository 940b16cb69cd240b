// sample_<strategy>_batched_cpu: a [rows, n] batch, the strategy's parameter rules on the float64
// values, then the batched reference with the scalars narrowed to float32.
#include <cstdint>
#include <stdexcept>

#include "frame/args.h"
#include "sampling/samplers/batched_reference.h"
#include "sampling/samplers/sampler_checks.h"
#include "sampling/samplers/sampler_cpu_bindings.h"
#include "sampling/samplers/sampling_checks.h"

namespace quandrel {
namespace {

using tokens_array = py::array_t<std::int64_t>;

// check_params() runs between the logits and the temperature checks; run(logits, seeds) samples.
template <class CheckParams, class Run>
tokens_array batched_cpu(const f32_array& logits, std::int32_t rows, std::int32_t n, double t,
                         const i64_array& seeds, CheckParams check_params, Run run) {
  // The order decides which error a caller sees when several arguments are wrong: logits, strategy
  // parameter, temperature, seeds. Nothing is converted or sampled until all four have passed.
  check_logits(logits, rows, n);
  check_params();
  check_temperature(t);
  check_seeds(seeds, rows);
  return to_numpy_i64(run(to_vector_f32(logits), to_vector_i64(seeds)));
}

// The strategies whose one parameter lies in (0, 1].
using unit_reference = batch_tokens (*)(const std::vector<float>&, std::int32_t, std::int32_t,
                                        float, float, const std::vector<std::int64_t>&);

// Registers one function whose parameter is called `param` both as the Python keyword and in the
// range check. The string must outlive the table, because the pointer itself is kept; the callers
// below pass literals.
void add_unit_batched_cpu(function_table& table, const char* name, const char* param,
                          unit_reference reference) {
  table.add(
      name,
      [param, reference](const f32_array& logits, int32_size rows, int32_size n, double x, double t,
                         const i64_array& seeds) {
        // The interval is tested on the float64 value: 1.00000001 is refused, although it would
        // round to exactly 1.0 as float32.
        return batched_cpu(
            logits, rows, n, t, seeds, [&] { check_unit_interval(param, x); },
            [&](const std::vector<float>& v, const std::vector<std::int64_t>& s) {
              return reference(v, rows, n, to_f32(x), to_f32(t), s);
            });
      },
      py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg(param), py::arg("t") = 1.0,
      py::arg("seeds"));
}

tokens_array sample_nsigma_batched_cpu(const f32_array& logits, int32_size rows, int32_size n,
                                       double nsigma, double t, const i64_array& seeds) {
  // nsigma has a lower bound only, unlike the unit-interval strategies, so it needs its own
  // function.
  return batched_cpu(
      logits, rows, n, t, seeds, [&] { check_positive(nsigma, "nsigma must be > 0"); },
      [&](const std::vector<float>& x, const std::vector<std::int64_t>& s) {
        return sample_nsigma_batched_reference(x, rows, n, to_f32(nsigma), to_f32(t), s);
      });
}

tokens_array sample_xtc_batched_cpu(const f32_array& logits, int32_size rows, int32_size n,
                                    int32_size top_n, double probability, double t,
                                    const i64_array& seeds) {
  // top_n is an integer and goes through as it is; only probability and t are narrowed, after
  // check_xtc_rules has seen the original probability.
  return batched_cpu(
      logits, rows, n, t, seeds,
      [&] { check_xtc_rules(top_n, probability); },
      [&](const std::vector<float>& x, const std::vector<std::int64_t>& s) {
        return sample_xtc_batched_reference(x, rows, n, top_n, to_f32(probability), to_f32(t), s);
      });
}

tokens_array sample_topk_batched_cpu(const f32_array& logits, int32_size rows, int32_size n,
                                     int32_size k, double t, const i64_array& seeds) {
  // k is likewise passed on unchanged, leaving t as the one scalar to narrow.
  return batched_cpu(
      logits, rows, n, t, seeds,
      [&] { check_top_k(k); },
      [&](const std::vector<float>& x, const std::vector<std::int64_t>& s) {
        return sample_topk_batched_reference(x, rows, n, k, to_f32(t), s);
      });
}

}  // namespace

void register_batched_sampler_cpu_functions(function_table& table) {
  // Built once and reused by the registrations that do not go through add_unit_batched_cpu, which
  // spells out the same pair. seeds has no default but follows t, which has one, so a caller who
  // leaves t out must pass seeds by keyword.
  const auto t = py::arg("t") = 1.0;
  const auto seeds = py::arg("seeds");
  add_unit_batched_cpu(table, "sample_topp_batched_cpu", "p", &sample_topp_batched_reference);
  table.add("sample_topk_batched_cpu", &sample_topk_batched_cpu, py::arg("logits"), py::arg("rows"),
            py::arg("n"), py::arg("k"), t, seeds);
  add_unit_batched_cpu(table, "sample_minp_batched_cpu", "min_p", &sample_minp_batched_reference);
  add_unit_batched_cpu(table, "sample_topa_batched_cpu", "top_a", &sample_topa_batched_reference);
  table.add("sample_nsigma_batched_cpu", &sample_nsigma_batched_cpu, py::arg("logits"),
            py::arg("rows"), py::arg("n"), py::arg("nsigma"), t, seeds);
  table.add("sample_xtc_batched_cpu", &sample_xtc_batched_cpu, py::arg("logits"), py::arg("rows"),
            py::arg("n"), py::arg("top_n"), py::arg("probability"), t, seeds);
  add_unit_batched_cpu(table, "sample_tfs_batched_cpu", "z", &sample_tfs_batched_reference);
  add_unit_batched_cpu(table, "sample_eta_batched_cpu", "eta", &sample_eta_batched_reference);
  // All the unit references share one signature, so a function paired with the wrong name here
  // would still compile.
  add_unit_batched_cpu(table, "sample_typical_batched_cpu", "typical",
                       &sample_typical_batched_reference);
}

}  // namespace quandrel
