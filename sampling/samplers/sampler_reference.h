// CPU reference samplers: each orders the whole row by token_order, keeps the strategy's share of
// the best tokens and draws one of them with splitmix_uniform(seed) in proportion to its weight
// exp(s - s_top). Scalars arrive as float32, the temperature as t (the routines multiply by the
// float32 reciprocal 1/t). Every routine checks its own arguments (std::invalid_argument) and keeps
// no state; the same row, parameters and seed always give the same token.
#pragma once

#include <cstdint>
#include <vector>

namespace quandrel {

struct mirostat_result {
  std::int64_t token;
  float mu;  // the updated mu
};

std::int64_t sample_topk_reference(const std::vector<float>& logits, std::int32_t k, float t,
                                   std::uint64_t seed);
std::int64_t sample_topp_reference(const std::vector<float>& logits, float p, float t,
                                   std::uint64_t seed);
std::int64_t sample_minp_reference(const std::vector<float>& logits, float min_p, float t,
                                   std::uint64_t seed);
std::int64_t sample_topa_reference(const std::vector<float>& logits, float top_a, float t,
                                   std::uint64_t seed);
std::int64_t sample_eta_reference(const std::vector<float>& logits, float eta, float t,
                                  std::uint64_t seed);
std::int64_t sample_nsigma_reference(const std::vector<float>& logits, float nsigma, float t,
                                     std::uint64_t seed);
std::int64_t sample_tfs_reference(const std::vector<float>& logits, float z, float t,
                                  std::uint64_t seed);
std::int64_t sample_typical_reference(const std::vector<float>& logits, float typical, float t,
                                      std::uint64_t seed);
std::int64_t sample_xtc_reference(const std::vector<float>& logits, std::int32_t top_n,
                                  float probability, float t, std::uint64_t seed);
mirostat_result sample_mirostat_reference(const std::vector<float>& logits, float mu, float tau,
                                          float eta, float t, std::uint64_t seed);

// The DRY penalty of a row: tokens that followed an earlier occurrence of the history's last run of
// at least allowed_length ids (searched within the last 64 ids) have their logit divided (positive)
// or multiplied (otherwise) by multiplier^e, e growing with the run length. Ids outside [0, n)
// never index the row; a zero logit stays zero even when multiplier^e overflows.
std::vector<float> apply_dry_penalty(const float* row, std::int32_t n, const std::int64_t* history,
                                     std::int64_t m, std::int32_t allowed_length, float multiplier);
// DRY penalty over the history, then min-p with 1e-9 on the penalised copy.
std::int64_t sample_dry_reference(const std::vector<float>& logits,
                                  const std::vector<std::int64_t>& token_ids,
                                  std::int32_t allowed_length, float multiplier, float t,
                                  std::uint64_t seed);

}  // namespace quandrel
