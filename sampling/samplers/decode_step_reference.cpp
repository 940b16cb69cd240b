// The batched decode step: a repetition penalty over each row's sampled ids, then top-p.
#include <stdexcept>

#include "sampling/samplers/batched_reference.h"
#include "sampling/samplers/reference_frame.h"

namespace quandrel {

// Shapes, offsets and the penalty are checked before the loop, but ids, n, p and t inside it. With
// rows = 0 those four are therefore not examined, and a bad id in row 1 throws after row 0 has
// been sampled, whose token is then lost.
batch_tokens decode_step_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                           std::int32_t n,
                                           const std::vector<std::int64_t>& sampled_ids,
                                           const std::vector<std::int64_t>& offsets, float penalty,
                                           float p, float t,
                                           const std::vector<std::int64_t>& seeds) {
  check_rows(rows);
  if (!count_is(seeds.size(), rows))
    throw std::invalid_argument("seeds must have one entry per row");
  check_buffer_holds_rows(logits, rows, n);
  // Must precede the reads of offsets[0] and offsets[rows]. The sum is taken in 64 bits because
  // rows + 1 would overflow at the largest 32-bit value.
  if (!count_is(offsets.size(), static_cast<std::int64_t>(rows) + 1)) {
    throw std::invalid_argument("sampled_ids offsets must have rows + 1 entries");
  }
  if (offsets[0] != 0 ||
      offsets[static_cast<std::size_t>(rows)] != static_cast<std::int64_t>(sampled_ids.size())) {
    throw std::invalid_argument("sampled_ids offsets must start at 0 and end at its length");
  }
  // With both ends fixed, non-decreasing offsets keep each slice inside sampled_ids. For three
  // rows, offsets 0, 2, 2, 5 give slices of 2, 0 and 3 ids.
  for (std::int32_t i = 1; i <= rows; ++i) {
    if (offsets[static_cast<std::size_t>(i)] < offsets[static_cast<std::size_t>(i) - 1]) {
      throw std::invalid_argument("sampled_ids offsets must be non-decreasing");
    }
  }
  check_penalty(penalty);
  batch_tokens tokens;
  tokens.reserve(static_cast<std::size_t>(rows));
  for (std::int32_t i = 0; i < rows; ++i) {
    const auto r = static_cast<std::size_t>(i);
    const std::int64_t* first = sampled_ids.data() + offsets[r];
    const std::int64_t* last = sampled_ids.data() + offsets[r + 1];
    if (!sampled_ids.empty()) {
      for (const std::int64_t* id = first; id != last; ++id) {
        // The id becomes an index into the row below, so the whole slice is tested before any
        // logit is read.
        if (*id < 0 || *id >= n) throw std::invalid_argument("token id out of range");
      }
    }
    check_not_empty(n);
    const std::vector<float> row = copy_row(logits, i, n);
    std::vector<float> penalised = row;
    if (!sampled_ids.empty()) {
      for (const std::int64_t* id = first; id != last; ++id) {
        const float old = row[static_cast<std::size_t>(*id)];
        // From the unpenalised value, so a repeated id is penalised once; a zero stays zero,
        // where a penalty of +inf would make it NaN.
        if (old > 0.0f) {
          // Division here and multiplication below both lower the logit when the penalty is above
          // 1: with penalty 2, a logit of 3 becomes 1.5 and one of -3 becomes -6.
          penalised[static_cast<std::size_t>(*id)] = old / penalty;
        } else if (old != 0.0f) {
          penalised[static_cast<std::size_t>(*id)] = old * penalty;
        }
      }
    }
    check_open_unit(p, "p must be in (0, 1]");
    check_temperature(t);
    tokens.push_back(sample_topp_reference(penalised, p, t, static_cast<std::uint64_t>(seeds[r])));
  }
  return tokens;
}

}  // namespace quandrel
