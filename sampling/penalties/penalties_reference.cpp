/*
 * Computes the penalties on host vectors, using the same inline arithmetic as the kernels so that
 * results can be compared. Each function validates its arguments before computing and returns a
 * new vector, leaving the input untouched. The batched form checks the offsets, cuts out each row
 * with its ids and hands both to the single-row form.
 */
#include "sampling/penalties/penalties_reference.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "sampling/penalties/penalty_rule.h"
#include "sampling/samplers/sampler_checks.h"

namespace quandrel {
void check_token_ids_in_range(const std::vector<std::int64_t>& ids, std::int64_t n) {
  for (const std::int64_t id : ids) {
    if (id < 0 || id >= n) throw std::invalid_argument("token id out of range");
  }
}

std::vector<float> repetition_penalty_reference(const std::vector<float>& logits,
                                                const std::vector<std::int64_t>& ids,
                                                float penalty) {
  check_penalty(penalty);
  check_token_ids_in_range(ids, static_cast<std::int64_t>(logits.size()));
  // Ids that are not listed keep this copied value.
  std::vector<float> result = logits;
  // Always from the input logit, so an id listed twice is penalised once.
  for (const std::int64_t id : ids) {
    const std::size_t i = static_cast<std::size_t>(id);
    // With penalty 2, a logit of -2 becomes -4 however often its id is listed; reading result[i]
    // instead would give -8 on the second occurrence.
    result[i] = apply_penalty_factor(logits[i], penalty);
  }
  return result;
}

std::vector<float> logit_penalties_reference(const std::vector<float>& logits,
                                             const std::vector<std::int64_t>& ids, float repetition,
                                             float presence, float frequency) {
  check_repetition(repetition);
  check_token_ids_in_range(ids, static_cast<std::int64_t>(logits.size()));
  std::vector<std::int32_t> counts(logits.size(), 0);
  // Indexes without a bounds test, relying on the range check above.
  for (const std::int64_t id : ids) ++counts[static_cast<std::size_t>(id)];
  std::vector<float> result = logits;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    // An absent id must be skipped, or presence would be subtracted from it too. With logit 2,
    // count 3, repetition 2, presence 0.5 and frequency 0.25: 2 / 2 = 1, then 0.5, then 0.5 - 0.75
    // = -0.25.
    if (counts[i] >= 1)
      result[i] = penalised_logit(logits[i], counts[i], repetition, presence, frequency);
  }
  return result;
}

std::vector<float> logit_penalties_batched_reference(const std::vector<float>& logits,
                                                     std::int32_t rows, std::int32_t n,
                                                     const std::vector<std::int64_t>& ids,
                                                     const std::vector<std::int64_t>& offsets,
                                                     float repetition, float presence,
                                                     float frequency) {
  check_repetition(repetition);
  // A negative n counts as 0, since casting it directly would wrap to a huge width.
  const std::size_t width = n > 0 ? static_cast<std::size_t>(n) : 0;
  const std::size_t total = static_cast<std::size_t>(rows) * width;
  if (logits.size() < total) throw std::invalid_argument("logits size must be at least rows * n");
  // The size test comes first because the other two operands index offsets.
  if (offsets.size() != static_cast<std::size_t>(rows) + 1 || offsets[0] != 0 ||
      offsets[static_cast<std::size_t>(rows)] != static_cast<std::int64_t>(ids.size()))
    throw std::invalid_argument(
        "token_ids offsets must have rows + 1 entries, start at 0 and end at the id count");
  // Together with the fixed ends this keeps every slice inside ids. Equal neighbours are an empty
  // history: {0, 2, 2, 5} gives row 1 no ids.
  for (std::size_t r = 1; r < offsets.size(); ++r) {
    if (offsets[r] < offsets[r - 1])
      throw std::invalid_argument("token_ids offsets must be non-decreasing");
  }
  check_token_ids_in_range(ids, static_cast<std::int64_t>(width));
  std::vector<float> result(total, 0.0f);
  for (std::size_t r = 0; r < static_cast<std::size_t>(rows); ++r) {
    const std::vector<float> row(logits.begin() + r * width, logits.begin() + (r + 1) * width);
    const std::vector<std::int64_t> row_ids(ids.begin() + offsets[r], ids.begin() + offsets[r + 1]);
    const std::vector<float> penalised =
        logit_penalties_reference(row, row_ids, repetition, presence, frequency);
    std::copy(penalised.begin(), penalised.end(), result.begin() + r * width);
  }
  return result;
}

}  // namespace quandrel
