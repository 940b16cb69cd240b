// The staged and raw flavours of the single-row samplers: sample_<strategy> (numpy row in, device
// buffer, stream 0, token out) and sample_<strategy>_launch (device address and stream). Each
// checks its arguments in its flavour's order before anything reaches the device; the launcher
// repeats the checks on the float32-rounded values.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "frame/args.h"
#include "frame/function_table.h"
#include "frame/staging.h"
#include "sampling/samplers/mirostat_arrays.h"
#include "sampling/samplers/sampler_checks.h"
#include "sampling/samplers/sampler_launchers.h"
#include "sampling/samplers/sampling_checks.h"

namespace quandrel {
namespace {

using mirostat_pair = std::pair<std::int64_t, float>;

// The staged protocol of a single row after the flavour's argument checks: 1-D logits, a non-empty
// row, one device buffer, the launcher on stream 0 (which waits and reads the token back), then the
// device wait check with the strategy's label.
template <class Launch>
auto staged_row(const f32_array& logits, const char* wait_label, Launch&& launch) {
  // The shape is checked before shape(0) is read as the row length.
  check_single_row(logits);
  const std::int64_t count = logits.shape(0);
  check_not_empty(count);
  // Launchers take the length as an int, so a row longer than 2^31 - 1 is refused before the
  // narrowing cast below.
  if (count > std::numeric_limits<std::int32_t>::max())
    throw std::invalid_argument("sample input too large");
  const int n = static_cast<int>(count);
  const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
  // Declared in this scope so that the device row outlives both the launch and the wait check that
  // follows it.
  buffer_stack buffers;
  void* dx = buffers.push(bytes);
  copy_to_device(dx, logits.data(), bytes);
  auto result = launch(static_cast<const float*>(dx), n);
  // Runs before the result is handed back and while the buffer is still in scope.
  sync_and_check(wait_label);
  return result;
}

// k and t are checked before the row is looked at, so an empty row with k = 0 raises the message
// about k, not the one about empty logits.
std::int64_t sample_topk_staged(const f32_array& logits, int32_size k, double t,
                                std::uint64_t seed) {
  check_top_k(k);
  check_temperature(t);
  return staged_row(logits, "sample topk kernel", [&](const float* x, int n) {
    return launch_sample_topk(x, n, k, to_f32(t), seed, nullptr);
  });
}

// Checks the length first, so n = 0 with k = 0 raises the message about empty logits, the reverse
// of the staged flavour. A bare address carries no shape: the caller must make sure that n floats
// lie behind it.
std::int64_t sample_topk_raw(const device_address& x, int32_size n, int32_size k, double t,
                             std::uint64_t seed, stream_handle stream) {
  check_not_empty(n);
  check_top_k(k);
  check_temperature(t);
  return launch_sample_topk(device_ptr<const float>(x), n, k, to_f32(t), seed, to_stream(stream));
}

// The strategies with one float parameter in (0, 1] or > 0 share their two flavours.
using one_parameter_launcher = std::int64_t (*)(const float*, int, float, float, std::uint64_t,
                                                cudaStream_t);
// positive sets no upper bound: 2.0 passes there and is refused under open_unit.
enum class parameter_range { open_unit, positive };

// Describes one strategy as data: its launcher, the range and message of its parameter, and the
// label of its wait check. A new one-parameter strategy needs a constant of this type and a
// registration line, with no new flavour code.
struct one_parameter_sampler {
  one_parameter_launcher launch;
  parameter_range range;
  const char* message;
  const char* wait_label;

  // Judges the float64 values as given, the parameter before the temperature. A value of 1e-50
  // passes as positive here but becomes 0 in float32, which is why a check after rounding is not
  // redundant.
  void check(double value, double t) const {
    if (range == parameter_range::open_unit) {
      check_open_unit(value, message);
    } else {
      check_positive(value, message);
    }
    check_temperature(t);
  }
  // The parameter and temperature are checked before staged_row looks at the array, so their
  // errors come ahead of shape and length errors. The null stream passed to launch is stream 0,
  // the one staged_row's protocol waits on.
  std::int64_t staged(const f32_array& logits, double value, double t, std::uint64_t seed) const {
    check(value, t);
    return staged_row(logits, wait_label, [&](const float* x, int n) {
      return launch(x, n, to_f32(value), to_f32(t), seed, nullptr);
    });
  }
  // Checks the length ahead of the parameter, the opposite of staged. wait_label plays no part
  // here, as this path makes no wait check of its own.
  std::int64_t raw(const device_address& x, int n, double value, double t, std::uint64_t seed,
                   stream_handle stream) const {
    check_not_empty(n);
    check(value, t);
    return launch(device_ptr<const float>(x), n, to_f32(value), to_f32(t), seed, to_stream(stream));
  }
};

// These constants have static storage, which lets add_one_parameter take them as reference
// template arguments. The messages name the parameter as Python callers see it, so they must
// change together with the names given at registration.
constexpr one_parameter_sampler kTopp{&launch_sample_topp, parameter_range::open_unit,
                                      "p must be in (0, 1]", "sample topp kernel"};
constexpr one_parameter_sampler kMinp{&launch_sample_minp, parameter_range::open_unit,
                                      "min_p must be in (0, 1]", "sample minp kernel"};
constexpr one_parameter_sampler kTopa{&launch_sample_topa, parameter_range::open_unit,
                                      "top_a must be in (0, 1]", "sample topa kernel"};
// The one entry with the positive range: a number of standard deviations may well exceed 1.
constexpr one_parameter_sampler kNsigma{&launch_sample_nsigma, parameter_range::positive,
                                        "nsigma must be > 0", "sample nsigma kernel"};
constexpr one_parameter_sampler kTfs{&launch_sample_tfs, parameter_range::open_unit,
                                     "z must be in (0, 1]", "sample tfs kernel"};
constexpr one_parameter_sampler kEta{&launch_sample_eta, parameter_range::open_unit,
                                     "eta must be in (0, 1]", "sample eta kernel"};
constexpr one_parameter_sampler kTypical{&launch_sample_typical, parameter_range::open_unit,
                                         "typical must be in (0, 1]", "sample typical kernel"};

// Fixes one order for both flavours: top_n, then probability, then temperature. The bounds are
// inclusive, so top_n = 0 and a probability of exactly 0 or 1 are accepted.
void check_xtc(std::int32_t top_n, double probability, double t) {
  check_xtc_rules(top_n, probability);
  check_temperature(t);
}

// The three argument rules come before the row's shape and length, as in the other staged samplers
// with a single token result.
std::int64_t sample_xtc_staged(const f32_array& logits, int32_size top_n, double probability,
                               double t, std::uint64_t seed) {
  check_xtc(top_n, probability, t);
  return staged_row(logits, "sample xtc kernel", [&](const float* x, int n) {
    return launch_sample_xtc(x, n, top_n, to_f32(probability), to_f32(t), seed, nullptr);
  });
}

// The length is checked before the strategy's arguments, so n = 0 is reported even when top_n is
// negative too.
std::int64_t sample_xtc_raw(const device_address& x, int32_size n, int32_size top_n,
                            double probability, double t, std::uint64_t seed,
                            stream_handle stream) {
  check_not_empty(n);
  check_xtc(top_n, probability, t);
  return launch_sample_xtc(device_ptr<const float>(x), n, top_n, to_f32(probability), to_f32(t),
                           seed, to_stream(stream));
}

// The shape check comes first here, though staged_row repeats it: a 2-D array is thus reported
// ahead of a bad tau, unlike in the other staged samplers. An empty row is still found last, after
// the rates, mu and temperature.
mirostat_pair sample_mirostat_staged(const f32_array& logits, double mu, double tau, double eta,
                                     double t, std::uint64_t seed) {
  check_single_row(logits);
  check_mirostat_rates(tau, eta);
  check_finite_mu(mu);
  check_temperature(t);
  const mirostat_draw d = staged_row(logits, "sample mirostat kernel", [&](const float* x, int n) {
    return launch_sample_mirostat(x, n, to_f32(mu), to_f32(tau), to_f32(eta), to_f32(t), seed,
                                  nullptr);
  });
  // The pair carries mu back because mirostat keeps its state with the caller, who passes it into
  // the next draw.
  return {d.token, d.mu};
}

mirostat_pair sample_mirostat_raw(const device_address& logits, int32_size n, double mu,
                                  double tau, double eta, double t, std::uint64_t seed,
                                  stream_handle stream) {
  const float* x = device_ptr<const float>(logits);
  const mirostat_draw d = launch_sample_mirostat(x, n, to_f32(mu), to_f32(tau), to_f32(eta),
                                                 to_f32(t), seed, to_stream(stream));
  return {d.token, d.mu};
}

// Holds the rules shared by a whole batch. mu is absent because it differs from row to row and
// goes through check_mus instead.
void check_mirostat_arguments(double tau, double eta, double t) {
  check_mirostat_rates(tau, eta);
  check_temperature(t);
}

// The common end of both batched flavours, called after their checks. It reads mus as one
// contiguous run and copies it into a vector for the launcher, while tau, eta and t are rounded
// once and shared by the rows.
std::vector<mirostat_draw> launch_mirostat_rows(const float* x, int rows, int n,
                                                const f32_array& mus, double tau, double eta,
                                                double t, const i64_array& seeds,
                                                cudaStream_t stream) {
  const std::vector<float> mu_values(mus.data(), mus.data() + mus.size());
  return launch_sample_mirostat_batched(x, rows, n, mu_values, to_f32(tau), to_f32(eta), to_f32(t),
                                        to_vector_u64_bits(seeds), stream);
}

// The launcher waits for stream 0 once per row and attempt, so there is no device wait check.
mirostat_arrays sample_mirostat_batched_staged(const f32_array& logits, int32_size rows,
                                               int32_size n, const f32_array& mus, double tau,
                                               double eta, double t, const i64_array& seeds) {
  // The array's shape is checked against rows and n before the size computed from them is used to
  // copy out of it.
  check_logits(logits, rows, n);
  check_mirostat_arguments(tau, eta, t);
  check_mus(mus, rows);
  check_seeds(seeds, rows);
  // An empty batch returns before a buffer is requested. It comes after the checks, so a bad tau
  // raises even with zero rows.
  if (rows == 0) return to_mirostat_arrays({});
  // Both factors are widened before multiplying: 70000 rows of 32000 tokens make 2.24e9 entries,
  // already past the 32-bit int limit of about 2.15e9 before the 4 bytes per float.
  const std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(n) * 4;
  // Stays in scope until the launcher's draws have been turned into arrays, so the device rows
  // remain available for the whole batch.
  buffer_stack buffers;
  void* dx = buffers.push(bytes);
  copy_to_device(dx, logits.data(), bytes);
  return to_mirostat_arrays(
      launch_mirostat_rows(static_cast<const float*>(dx), rows, n, mus, tau, eta, t, seeds,
                           nullptr));
}

mirostat_arrays sample_mirostat_batched_raw(const device_address& logits, int32_size rows,
                                            int32_size n, const f32_array& mus, double tau,
                                            double eta, double t, const i64_array& seeds,
                                            stream_handle stream) {
  // With an address instead of an array there is no shape to compare, so rows and n are checked by
  // themselves. The caller must provide rows * n floats behind the address.
  check_rows(rows);
  check_not_empty(n);
  check_mirostat_arguments(tau, eta, t);
  check_mus(mus, rows);
  check_seeds(seeds, rows);
  const float* x = device_ptr<const float>(logits);
  return to_mirostat_arrays(
      launch_mirostat_rows(x, rows, n, mus, tau, eta, t, seeds, to_stream(stream)));
}

// The sampler is a template argument, not a function argument, so the lambdas below can name S
// without capturing it, and each strategy gets its own pair of callables. parameter and address
// become Python keyword names.
template <const one_parameter_sampler& S>
void add_one_parameter(function_table& table, const char* staged_name, const char* raw_name,
                       const char* parameter, const char* address) {
  table.add(
      staged_name,
      [](const f32_array& logits, double value, double t, std::uint64_t seed) {
        return S.staged(logits, value, t, seed);
      },
      py::arg("logits"), py::arg(parameter), py::arg("t") = 1.0, py::arg("seed") = 0);
  table.add(
      raw_name,
      [](const device_address& x, int32_size n, double value, double t, std::uint64_t seed,
         stream_handle stream) { return S.raw(x, n, value, t, seed, stream); },
      py::arg(address), py::arg("n"), py::arg(parameter), py::arg("t") = 1.0, py::arg("seed") = 0,
      py::arg("stream") = 0);
}

}  // namespace

// The py::arg entries are matched to the C++ parameters by position, so reordering a function's
// parameters means reordering its entries too. Names and defaults form the Python interface:
// changing one can break keyword callers or alter the result of calls that leave it out.
void register_sampler_device_functions(function_table& table) {
  table.add("sample_topk", &sample_topk_staged, py::arg("logits"), py::arg("k"),
            py::arg("t") = 1.0, py::arg("seed") = 0);
  table.add("sample_topk_launch", &sample_topk_raw, py::arg("x"), py::arg("n"), py::arg("k"),
            py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
  // The raw top-p function calls its address logits, while the other one-parameter samplers call
  // it x; keyword callers depend on that difference.
  add_one_parameter<kTopp>(table, "sample_topp", "sample_topp_launch", "p", "logits");
  add_one_parameter<kMinp>(table, "sample_minp", "sample_minp_launch", "min_p", "x");
  add_one_parameter<kTopa>(table, "sample_topa", "sample_topa_launch", "top_a", "x");
  add_one_parameter<kNsigma>(table, "sample_nsigma", "sample_nsigma_launch", "nsigma", "x");
  add_one_parameter<kTfs>(table, "sample_tfs", "sample_tfs_launch", "z", "x");
  add_one_parameter<kEta>(table, "sample_eta", "sample_eta_launch", "eta", "x");
  add_one_parameter<kTypical>(table, "sample_typical", "sample_typical_launch", "typical", "x");
  table.add("sample_xtc", &sample_xtc_staged, py::arg("logits"), py::arg("top_n"),
            py::arg("probability"), py::arg("t") = 1.0, py::arg("seed") = 0);
  table.add("sample_xtc_launch", &sample_xtc_raw, py::arg("x"), py::arg("n"), py::arg("top_n"),
            py::arg("probability"), py::arg("t") = 1.0, py::arg("seed") = 0,
            py::arg("stream") = 0);
  // mu has no default because it is the state carried from draw to draw, whereas tau and eta are
  // settings.
  table.add("sample_mirostat", &sample_mirostat_staged, py::arg("logits"), py::arg("mu"),
            py::arg("tau") = 5.0, py::arg("eta") = 0.1, py::arg("t") = 1.0, py::arg("seed") = 0);
  table.add("sample_mirostat_launch", &sample_mirostat_raw, py::arg("logits"), py::arg("n"),
            py::arg("mu"), py::arg("tau") = 5.0, py::arg("eta") = 0.1, py::arg("t") = 1.0,
            py::arg("seed") = 0, py::arg("stream") = 0);
  // seeds has no default although it follows arguments that do, so a caller who leaves out tau,
  // eta or t has to pass it by keyword.
  table.add("sample_mirostat_batched", &sample_mirostat_batched_staged, py::arg("logits"),
            py::arg("rows"), py::arg("n"), py::arg("mus"), py::arg("tau") = 5.0,
            py::arg("eta") = 0.1, py::arg("t") = 1.0, py::arg("seeds"));
  table.add("sample_mirostat_batched_launch", &sample_mirostat_batched_raw, py::arg("logits"),
            py::arg("rows"), py::arg("n"), py::arg("mus"), py::arg("tau") = 5.0,
            py::arg("eta") = 0.1, py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
}

}  // namespace quandrel
