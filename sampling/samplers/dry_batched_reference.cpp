/*
 * Draws one token per row after penalising the row's logits from its own slice of a shared id
 * list. The arguments are checked before the first row is copied, so a bad id in a late row stops
 * the call before any sampling. Each row is then copied, passed through apply_dry_penalty into a
 * new vector and drawn from with that row's seed.
 */
#include <stdexcept>

#include "sampling/samplers/batched_reference.h"
#include "sampling/samplers/reference_frame.h"

namespace quandrel {

batch_tokens sample_dry_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                          std::int32_t n, const std::vector<std::int64_t>& ids,
                                          const std::vector<std::int64_t>& offsets,
                                          std::int32_t allowed_length, float multiplier, float t,
                                          const std::vector<std::int64_t>& seeds) {
  check_rows(rows);
  if (rows == 0) return {};
  check_not_empty(n);
  check_dry_arguments(allowed_length, multiplier);
  check_temperature(t);
  const auto id_count = static_cast<std::int64_t>(ids.size());
  // The count is tested first, and the short circuit keeps offsets[0] and offsets[rows] from being
  // read when it is wrong.
  if (!count_is(offsets.size(), static_cast<std::int64_t>(rows) + 1) || offsets[0] != 0 ||
      offsets[static_cast<std::size_t>(rows)] != id_count) {
    throw std::invalid_argument(
        "token_ids offsets must have rows + 1 entries, start at 0 and end at the id count");
  }
  for (std::int32_t i = 1; i <= rows; ++i) {
    if (offsets[static_cast<std::size_t>(i)] < offsets[static_cast<std::size_t>(i) - 1]) {
      throw std::invalid_argument("token_ids offsets must be non-decreasing");
    }
  }
  for (const std::int64_t id : ids) {
    if (id < 0 || id >= n) throw std::invalid_argument("token_ids values must be in [0, vocab)");
  }
  check_buffer_holds_rows(logits, rows, n);
  // The Python function checks the seed count first; a direct caller must not read past them.
  if (seeds.size() < static_cast<std::size_t>(rows)) {
    throw std::invalid_argument("seeds must have one entry per row");
  }
  batch_tokens tokens;
  tokens.reserve(static_cast<std::size_t>(rows));
  for (std::int32_t i = 0; i < rows; ++i) {
    const auto r = static_cast<std::size_t>(i);
    const std::int64_t first = offsets[r];
    const std::vector<float> row = copy_row(logits, i, n);
    // An empty slice returns the row unchanged, and a long one is matched on its last 64 ids only.
    const std::vector<float> penalised = apply_dry_penalty(
        row.data(), n, ids.data() + first, offsets[r + 1] - first, allowed_length, multiplier);
    tokens.push_back(
        sample_minp_reference(penalised, 1e-9f, t, static_cast<std::uint64_t>(seeds[r])));
  }
  return tokens;
}

}  // namespace quandrel
