// Batched CPU reference samplers: a row-major [rows, n] buffer sampled row by row (row i with
// seeds[i], the int64 seed's bit pattern as the unsigned seed), each row copied into a vector of
// its own and handed to the single-row routine. Results come in row order; a routine that throws at
// some row returns nothing.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "sampling/samplers/sampler_checks.h"
#include "sampling/samplers/sampler_reference.h"

namespace quandrel {

// Row i of the buffer (n values from i * n, offsets in 64 bits); empty when n <= 0.
std::vector<float> copy_row(const std::vector<float>& logits, std::int32_t i, std::int32_t n);

// "logits size must be at least rows * n" unless the buffer holds rows * n values (64-bit product).
void check_buffer_holds_rows(const std::vector<float>& logits, std::int32_t rows, std::int32_t n);

// Counts of seeds, mus and offsets are compared with rows as 32-bit integers.
inline bool count_is(std::size_t count, std::int64_t expected) {
  return static_cast<std::int64_t>(static_cast<std::int32_t>(count)) == expected;
}

// sample_row(row, seed) -> token: the single-row routine with its strategy parameters and t bound;
// it checks them at the first row, so with rows = 0 they are never examined.
template <class RowSampler>
std::vector<std::int64_t> sample_rows_reference(const std::vector<float>& logits, std::int32_t rows,
                                                std::int32_t n,
                                                const std::vector<std::int64_t>& seeds,
                                                RowSampler&& sample_row) {
  check_rows(rows);
  if (!count_is(seeds.size(), rows))
    throw std::invalid_argument("seeds must have one entry per row");
  check_buffer_holds_rows(logits, rows, n);
  std::vector<std::int64_t> tokens;
  tokens.reserve(static_cast<std::size_t>(rows));
  for (std::int32_t i = 0; i < rows; ++i) {
    tokens.push_back(sample_row(copy_row(logits, i, n),
                                static_cast<std::uint64_t>(seeds[static_cast<std::size_t>(i)])));
  }
  return tokens;
}

using batch_tokens = std::vector<std::int64_t>;

batch_tokens sample_topk_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                           std::int32_t n, std::int32_t k, float t,
                                           const std::vector<std::int64_t>& seeds);
batch_tokens sample_topp_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                           std::int32_t n, float p, float t,
                                           const std::vector<std::int64_t>& seeds);
batch_tokens sample_minp_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                           std::int32_t n, float min_p, float t,
                                           const std::vector<std::int64_t>& seeds);
batch_tokens sample_topa_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                           std::int32_t n, float top_a, float t,
                                           const std::vector<std::int64_t>& seeds);
batch_tokens sample_eta_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                          std::int32_t n, float eta, float t,
                                          const std::vector<std::int64_t>& seeds);
batch_tokens sample_nsigma_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                             std::int32_t n, float nsigma, float t,
                                             const std::vector<std::int64_t>& seeds);
batch_tokens sample_tfs_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                          std::int32_t n, float z, float t,
                                          const std::vector<std::int64_t>& seeds);
batch_tokens sample_typical_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                              std::int32_t n, float typical, float t,
                                              const std::vector<std::int64_t>& seeds);
batch_tokens sample_xtc_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                          std::int32_t n, std::int32_t top_n, float probability,
                                          float t, const std::vector<std::int64_t>& seeds);

// Checks rows, n, tau, eta, t, the mu count, every mu, the seed count and the buffer, in this
// order (rows = 0 returns at once), then samples mirostat row by row with mus[i].
std::vector<mirostat_result> sample_mirostat_batched_reference(
    const std::vector<float>& logits, std::int32_t rows, std::int32_t n,
    const std::vector<float>& mus, float tau, float eta, float t,
    const std::vector<std::int64_t>& seeds);

// Per row: the DRY penalty over the row's ids (ids[offsets[r] .. offsets[r+1])), then min-p with
// 1e-9. rows = 0 returns at once; there must be at least one seed per row.
batch_tokens sample_dry_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                          std::int32_t n, const std::vector<std::int64_t>& ids,
                                          const std::vector<std::int64_t>& offsets,
                                          std::int32_t allowed_length, float multiplier, float t,
                                          const std::vector<std::int64_t>& seeds);

// Per row: a repetition penalty over the row's listed ids (each penalised once, from its
// unpenalised value; a zero logit stays zero), then top-p sampling with seeds[i].
batch_tokens decode_step_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                           std::int32_t n,
                                           const std::vector<std::int64_t>& sampled_ids,
                                           const std::vector<std::int64_t>& offsets, float penalty,
                                           float p, float t,
                                           const std::vector<std::int64_t>& seeds);

}  // namespace quandrel
