/*
 * Validates a whole batch once, then feeds it to the engine group by group and joins the tokens in
 * row order. Each launcher checks the row count, n, the strategy's parameters, the temperature and
 * the seed count before any group runs, because the engine relies on validated input. The callback
 * given to run_in_groups moves logits and seeds forward by the same first row, which keeps every
 * row with its own seed.
 */
#include "sampling/batched/batched_launchers.h"

#include <algorithm>
#include <stdexcept>

#include "sampling/batched/batch_engine.h"
#include "sampling/batched/batch_group.h"
#include "sampling/samplers/sampler_checks.h"

namespace quandrel {
namespace {

// Indexed by the value of batch_mode, so the entries must keep the enum's order from topp = 0 to
// tfs = 6. XTC, value 7, has no entry and must not be looked up here.
const batched_parameter kParameters[] = {
    {"p", "p must be in (0, 1]", true},              // top-p
    {"min_p", "min_p must be in (0, 1]", true},      // min-p
    {"eta", "eta must be in (0, 1]", true},          // eta
    {"typical", "typical must be in (0, 1]", true},  // typical
    {"top_a", "top_a must be in (0, 1]", true},      // top-a
    {"nsigma", "nsigma must be > 0", false},         // n-sigma
    {"z", "z must be in (0, 1]", true},              // tail-free
};

// rows < 0 refused; rows == 0 means nothing else is looked at (false).
bool has_rows(int rows) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  return rows > 0;
}

// The engine receives a bare pointer into the seeds, so a shorter list would be read past its end.
void check_seed_count(const std::vector<std::int64_t>& seeds, int rows) {
  if (seeds.size() != static_cast<std::size_t>(rows)) {
    throw std::invalid_argument("seeds must have one entry per row");
  }
}

// Groups of 32 rows, each run to completion before the next; group(g0, c) returns its c tokens.
template <class Group>
std::vector<std::int64_t> run_in_groups(int rows, const Group& group) {
  std::vector<std::int64_t> result(rows, 0);
  // 70 rows run as groups of 32, 32 and 6, starting at rows 0, 32 and 64. A callback must return
  // no more than c tokens, or the copy would run into the next group's places or past the end.
  for (int g0 = 0; g0 < rows; g0 += kGroupRows) {
    const int c = std::min(kGroupRows, rows - g0);
    const std::vector<std::int64_t> tokens = group(g0, c);
    std::copy(tokens.begin(), tokens.end(), result.begin() + g0);
  }
  return result;
}

// Reinterprets the bits without converting or copying: a seed of -1 is read as 2^64 - 1. The
// pointer is valid only while the caller's vector lives.
const std::uint64_t* seed_bits(const std::vector<std::int64_t>& seeds, int g0) {
  return reinterpret_cast<const std::uint64_t*>(seeds.data() + g0);
}

// Widened before multiplying: with n = 3,000,000, row 1024 starts at entry 3,072,000,000, which
// int cannot hold.
const float* group_rows(const float* logits, int g0, int n) {
  return logits + static_cast<long long>(g0) * n;
}

}  // namespace

const batched_parameter& parameter_of(batch_mode mode) {
  return kParameters[static_cast<int>(mode)];
}

void check_batched_parameter(batch_mode mode, double value) {
  const batched_parameter& rule = parameter_of(mode);
  // The n-sigma parameter counts standard deviations, so it has no upper limit, unlike the
  // fractions.
  if (rule.unit_interval) {
    check_open_unit(value, rule.message);
  } else {
    check_positive(value, rule.message);
  }
}

void check_xtc_parameters(int top_n, double probability) {
  check_top_n(top_n);
  check_closed_unit(probability, "probability must be in [0, 1]");
}

std::vector<std::int64_t> launch_sample_batched(batch_mode mode, const float* logits, int rows,
                                                int n, float param, float t,
                                                const std::vector<std::int64_t>& seeds,
                                                cudaStream_t stream) {
  if (!has_rows(rows)) return {};
  check_not_empty(n);
  check_batched_parameter(mode, param);
  check_temperature(t);
  check_seed_count(seeds, rows);
  return run_in_groups(rows, [&](int g0, int c) {
    return sample_batched_group(group_rows(logits, g0, n), c, n, param, t, mode,
                                seed_bits(seeds, g0), stream, 0);
  });
}

std::vector<std::int64_t> launch_sample_xtc_batched(const float* logits, int rows, int n, int top_n,
                                                    float probability, float t,
                                                    const std::vector<std::int64_t>& seeds,
                                                    cudaStream_t stream) {
  if (!has_rows(rows)) return {};
  check_not_empty(n);
  check_xtc_parameters(top_n, probability);
  check_temperature(t);
  check_seed_count(seeds, rows);
  return run_in_groups(rows, [&](int g0, int c) {
    // The probability travels in the engine's single param slot, and top_n takes the last
    // argument.
    return sample_batched_group(group_rows(logits, g0, n), c, n, probability, t, batch_mode::xtc,
                                seed_bits(seeds, g0), stream, top_n);
  });
}

std::vector<std::int64_t> launch_sample_topk_batched(const float* logits, int rows, int n, int k,
                                                     float t,
                                                     const std::vector<std::int64_t>& seeds,
                                                     cudaStream_t stream) {
  if (!has_rows(rows)) return {};
  check_not_empty(n);
  check_top_k(k);
  check_temperature(t);
  check_seed_count(seeds, rows);
  // The top-k engine requires k <= n, so a larger k means the whole row.
  const int kept = std::min(k, n);
  return run_in_groups(rows, [&](int g0, int c) {
    return sample_topk_batched_group(group_rows(logits, g0, n), c, n, kept, t, seed_bits(seeds, g0),
                                     stream);
  });
}

}  // namespace quandrel
