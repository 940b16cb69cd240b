// sample_<s>_batched and sample_<s>_batched_launch for top-p, min-p, eta, typical, top-a, n-sigma,
// tail-free, XTC and top-k.
#include "sampling/batched/batched_bindings.h"

#include <cstdint>
#include <vector>

#include "frame/args.h"
#include "frame/staging.h"
#include "sampling/batched/batched_launchers.h"
#include "sampling/samplers/sampler_checks.h"
#include "sampling/samplers/sampling_checks.h"

namespace quandrel {
namespace {

using token_array = py::array_t<std::int64_t>;

// The staged protocol of the batched samplers: the logits on the device, the launcher (which
// reads the tokens back itself), the device wait check, and only then the output array.
template <class Launch>
token_array staged_tokens(const f32_array& logits, int rows, int n, const i64_array& seeds,
                          const char* label, const Launch& launch) {
  // An empty batch ends here, after the caller's checks, without touching the device.
  if (rows == 0) return token_array(0);
  // Widened before multiplying: 1000 rows of 3,000,000 logits are 3e9 entries, beyond the range of
  // int. The 4 is the size of a float32.
  const std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(n) * 4;
  device_buffer dlogits(bytes);
  copy_to_device(dlogits.get(), logits.data(), bytes);
  // The tokens are already in host memory when this returns, so dlogits has to live only through
  // this call and the check after it. An exception from either one leaves before a numpy array
  // exists.
  const std::vector<std::int64_t> tokens = launch(dlogits.as<const float>(), to_vector_i64(seeds));
  sync_and_check(label);
  return to_numpy_i64(tokens);
}

// A raw device address carries no length, so only the two counts can be checked; the caller must
// have rows * n float32 values there. Zero rows pass, but n is still checked for them.
void check_raw_shape(int rows, int n) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  check_not_empty(n);
}

// One-parameter strategies, by engine mode.
struct one_parameter {
  // Selects both the engine's strategy and, through parameter_of, the rule and keyword of the
  // parameter.
  batch_mode mode;
  const char* label;  // device wait check of the staged flavour
};

// Checks the double values as Python passed them; the launcher repeats the parameter and
// temperature checks after narrowing to float32. The two can differ at the edges of (0, 1]: 1 +
// 1e-12 fails here although it narrows to 1, while 1e-50 passes here, narrows to 0 and is refused
// there.
token_array staged_one(const one_parameter& s, const f32_array& logits, int32_size rows,
                       int32_size n, double param, double t, const i64_array& seeds) {
  check_logits(logits, rows, n);
  check_batched_parameter(s.mode, param);
  check_temperature(t);
  check_seeds(seeds, rows);
  // Capturing by reference works because staged_tokens calls the lambda before it returns. The
  // null stream is the default one.
  return staged_tokens(logits, rows, n, seeds, s.label,
                       [&](const float* x, const std::vector<std::int64_t>& seed_list) {
                         return launch_sample_batched(s.mode, x, rows, n, static_cast<float>(param),
                                                      static_cast<float>(t), seed_list, nullptr);
                       });
}

// Copies no logits and leaves s.label unread, since the device wait check belongs to the staged
// flavour. The launcher waits for the caller's stream, so the returned array holds finished
// tokens.
token_array raw_one(const one_parameter& s, const device_address& logits, int32_size rows,
                    int32_size n, double param, double t, const i64_array& seeds,
                    stream_handle stream) {
  check_raw_shape(rows, n);
  check_batched_parameter(s.mode, param);
  check_temperature(t);
  check_seeds(seeds, rows);
  const std::vector<std::int64_t> seed_list = to_vector_i64(seeds);
  // Zero rows still go through the launcher, which returns an empty vector before it reads the
  // address.
  return to_numpy_i64(launch_sample_batched(s.mode, device_ptr<const float>(logits), rows, n,
                                            static_cast<float>(param), static_cast<float>(t),
                                            seed_list, to_stream(stream)));
}

// XTC takes an integer and a probability, so it cannot go through one_parameter and has its own
// staged and raw pair. Unlike the (0, 1] parameters, its probability may be 0.
token_array staged_xtc(const f32_array& logits, int32_size rows, int32_size n, int32_size top_n,
                       double probability, double t, const i64_array& seeds) {
  check_logits(logits, rows, n);
  check_xtc_parameters(top_n, probability);
  check_temperature(t);
  check_seeds(seeds, rows);
  return staged_tokens(logits, rows, n, seeds, "sample xtc batched kernel",
                       [&](const float* x, const std::vector<std::int64_t>& seed_list) {
                         return launch_sample_xtc_batched(
                             x, rows, n, top_n, static_cast<float>(probability),
                             static_cast<float>(t), seed_list, nullptr);
                       });
}

// Follows the check order of staged_xtc, with the counts alone standing in for the check of the
// logits array.
token_array raw_xtc(const device_address& logits, int32_size rows, int32_size n, int32_size top_n,
                    double probability, double t, const i64_array& seeds, stream_handle stream) {
  check_raw_shape(rows, n);
  check_xtc_parameters(top_n, probability);
  check_temperature(t);
  check_seeds(seeds, rows);
  const std::vector<std::int64_t> seed_list = to_vector_i64(seeds);
  return to_numpy_i64(launch_sample_xtc_batched(
      device_ptr<const float>(logits), rows, n, top_n, static_cast<float>(probability),
      static_cast<float>(t), seed_list, to_stream(stream)));
}

token_array staged_topk(const f32_array& logits, int32_size rows, int32_size n, int32_size k,
                        double t, const i64_array& seeds) {
  check_logits(logits, rows, n);
  // k is checked on its own and not against n, because the launcher lowers it: k = 50 on rows of
  // 10 logits keeps all 10.
  check_top_k(k);
  check_temperature(t);
  check_seeds(seeds, rows);
  return staged_tokens(logits, rows, n, seeds, "sample topk batched kernel",
                       [&](const float* x, const std::vector<std::int64_t>& seed_list) {
                         return launch_sample_topk_batched(x, rows, n, k, static_cast<float>(t),
                                                           seed_list, nullptr);
                       });
}

// The logits stay on the device but the tokens come back to the host, so the call blocks until the
// stream's work is done.
token_array raw_topk(const device_address& logits, int32_size rows, int32_size n, int32_size k,
                     double t, const i64_array& seeds, stream_handle stream) {
  check_raw_shape(rows, n);
  check_top_k(k);
  check_temperature(t);
  check_seeds(seeds, rows);
  const std::vector<std::int64_t> seed_list = to_vector_i64(seeds);
  return to_numpy_i64(launch_sample_topk_batched(device_ptr<const float>(logits), rows, n, k,
                                                 static_cast<float>(t), seed_list,
                                                 to_stream(stream)));
}

// A reference template argument needs an object with static storage, which namespace scope gives
// these constants. The mode of each one must also have its entry in the launchers' parameter
// table.
constexpr one_parameter kTopp{batch_mode::topp, "sample topp batched kernel"};
constexpr one_parameter kMinp{batch_mode::minp, "sample minp batched kernel"};
constexpr one_parameter kEta{batch_mode::eta, "sample eta batched kernel"};
constexpr one_parameter kTypical{batch_mode::typical, "sample typical batched kernel"};
constexpr one_parameter kTopa{batch_mode::topa, "sample topa batched kernel"};
constexpr one_parameter kNsigma{batch_mode::nsigma, "sample nsigma batched kernel"};
constexpr one_parameter kTfs{batch_mode::tfs, "sample tfs batched kernel"};

// Binds S at compile time, so each strategy yields its own plain function pointer for the table,
// with no state to capture.
template <const one_parameter& S>
token_array staged(const f32_array& logits, int32_size rows, int32_size n, double param, double t,
                   const i64_array& seeds) {
  return staged_one(S, logits, rows, n, param, t, seeds);
}

template <const one_parameter& S>
token_array raw(const device_address& logits, int32_size rows, int32_size n, double param, double t,
                const i64_array& seeds, stream_handle stream) {
  return raw_one(S, logits, rows, n, param, t, seeds, stream);
}

// Adds the staged and raw functions of a one-parameter strategy.
template <const one_parameter& S>
void add_one(function_table& table, const char* staged_name, const char* raw_name) {
  // The Python keyword comes from the same table as the error text, so sample_minp_batched takes
  // min_p and its error names min_p too.
  const char* param = parameter_of(S.mode).name;
  // t has a default while seeds after it has none, so a call that omits t must pass seeds by
  // keyword.
  table.add(staged_name, &staged<S>, py::arg("logits"), py::arg("rows"), py::arg("n"),
            py::arg(param), py::arg("t") = 1.0, py::arg("seeds"));
  table.add(raw_name, &raw<S>, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg(param),
            py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
}

}  // namespace

void register_batched_sampler_functions(function_table& table) {
  add_one<kTopp>(table, "sample_topp_batched", "sample_topp_batched_launch");
  add_one<kMinp>(table, "sample_minp_batched", "sample_minp_batched_launch");
  add_one<kEta>(table, "sample_eta_batched", "sample_eta_batched_launch");
  add_one<kTypical>(table, "sample_typical_batched", "sample_typical_batched_launch");
  add_one<kTopa>(table, "sample_topa_batched", "sample_topa_batched_launch");
  add_one<kNsigma>(table, "sample_nsigma_batched", "sample_nsigma_batched_launch");
  add_one<kTfs>(table, "sample_tfs_batched", "sample_tfs_batched_launch");
  // XTC and top-k have parameter lists that add_one cannot express. The py::arg names must follow
  // the order of the C++ parameters: swapping two of the same type, such as n and top_n, would
  // still compile and bind the values wrongly.
  table.add("sample_xtc_batched", &staged_xtc, py::arg("logits"), py::arg("rows"), py::arg("n"),
            py::arg("top_n"), py::arg("probability"), py::arg("t") = 1.0, py::arg("seeds"));
  table.add("sample_xtc_batched_launch", &raw_xtc, py::arg("logits"), py::arg("rows"), py::arg("n"),
            py::arg("top_n"), py::arg("probability"), py::arg("t") = 1.0, py::arg("seeds"),
            py::arg("stream") = 0);
  table.add("sample_topk_batched", &staged_topk, py::arg("logits"), py::arg("rows"), py::arg("n"),
            py::arg("k"), py::arg("t") = 1.0, py::arg("seeds"));
  table.add("sample_topk_batched_launch", &raw_topk, py::arg("logits"), py::arg("rows"),
            py::arg("n"), py::arg("k"), py::arg("t") = 1.0, py::arg("seeds"),
            py::arg("stream") = 0);
}

}  // namespace quandrel
