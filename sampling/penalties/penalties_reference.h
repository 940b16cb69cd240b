// CPU references of the logit penalties: plain loops in the order the rules give, on host vectors.
// Argument errors raise std::invalid_argument.
#pragma once

#include <cstdint>
#include <vector>

namespace quandrel {

// Every id, in list order, must lie in [0, n): "token id out of range".
void check_token_ids_in_range(const std::vector<std::int64_t>& ids, std::int64_t n);

std::vector<float> repetition_penalty_reference(const std::vector<float>& logits,
                                                const std::vector<std::int64_t>& ids, float penalty);

std::vector<float> logit_penalties_reference(const std::vector<float>& logits,
                                             const std::vector<std::int64_t>& ids, float repetition,
                                             float presence, float frequency);

// `logits` holds at least rows x n values; rows >= 0 is the caller's guarantee.
std::vector<float> logit_penalties_batched_reference(const std::vector<float>& logits,
                                                     std::int32_t rows, std::int32_t n,
                                                     const std::vector<std::int64_t>& ids,
                                                     const std::vector<std::int64_t>& offsets,
                                                     float repetition, float presence,
                                                     float frequency);

}  // namespace quandrel
