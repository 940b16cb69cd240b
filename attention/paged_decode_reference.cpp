/*
 * Computes paged decode attention on the host, finding each key and value row through the block
 * table. Sizes, lengths and the table entries that the lengths reach are all checked before any
 * output is computed, so the attention loop follows the table without further tests. Each query
 * head then gets its output row from attend_row.
 */
#include <algorithm>
#include <stdexcept>

#include "attention/attention_layout.h"
#include "attention/attention_reference.h"
#include "attention/attention_rule_reference.h"
#include "attention/attention_shapes.h"

namespace quandrel {

host_floats attention_decode_paged_reference(const host_floats& q, const host_floats& k_pool,
                                             const host_floats& v_pool, const host_ints& table,
                                             const host_ints* lens, int batch, int hq, int hkv,
                                             int page, int tbl_width, int num_blocks, int dim) {
  // The capacity is formed in 64 bits: a product that would wrap to a small 32-bit length is
  // refused, and a negative one reaches the validator as a negative length.
  const int rows = paged_rows(page, tbl_width);
  const int group = check_attention_shapes(batch, hq, hkv, rows, dim);
  if (page < 1) throw std::invalid_argument("page size must be >= 1");
  const std::int64_t pool_count = product({num_blocks, hkv, page, dim});
  if (static_cast<std::int64_t>(q.size()) < product({batch, hq, dim}) ||
      static_cast<std::int64_t>(k_pool.size()) < pool_count ||
      static_cast<std::int64_t>(v_pool.size()) < pool_count)
    throw std::invalid_argument("attention operand size mismatch");
  if (static_cast<std::int64_t>(table.size()) < product({batch, tbl_width}))
    throw std::invalid_argument("block table must be [batch, tbl_width]");
  if (lens != nullptr) {
    if (static_cast<std::int64_t>(lens->size()) < batch)
      throw std::invalid_argument("lens must have batch entries");
    // The upper bound is included, unlike in the append, because a length here counts rows to
    // read: a completely full table is valid.
    check_lens_within(lens->data(), batch, rows,
                      "lens entries must be within [0, table width * page]");
  }
  int longest = 0;
  for (int b = 0; b < batch; ++b) {
    const int n = lens != nullptr ? (*lens)[b] : rows;
    longest = std::max(longest, n);
    // Pages touched by n rows, rounded up: with page 16, 33 rows use 3 entries and 0 rows use
    // none. Entries beyond that are not looked at and may hold anything. The sum is 64-bit because
    // n + page could pass the int range.
    const int used = static_cast<int>((static_cast<std::int64_t>(n) + page - 1) / page);
    for (int e = 0; e < used; ++e) {
      const int blk = table[static_cast<std::size_t>(b) * tbl_width + e];
      if (blk < 0 || blk >= num_blocks)
        throw std::invalid_argument("block table entries must be valid pool block ids");
    }
  }

  host_floats out(static_cast<std::size_t>(product({batch, hq, dim})), 0.0f);
  // Scores of one row: as many as the longest attended length, not the table's capacity.
  std::vector<float> scores(static_cast<std::size_t>(std::max(longest, 1)));
  const float scale = attention_scale(dim);
  for (int b = 0; b < batch; ++b) {
    const int n = lens != nullptr ? (*lens)[b] : rows;
    for (int h = 0; h < hq; ++h) {
      const int kvh = h / group;
      const auto row_of = [&](const host_floats& pool, int j) {
        // Looked up again for each row, since neighbouring rows can lie in unrelated blocks: with
        // page 16, rows 15 and 16 come from different table entries.
        const int blk = table[static_cast<std::size_t>(table_index(b, tbl_width, j, page))];
        return pool.data() + paged_row_offset(blk, hkv, kvh, page, j, dim);
      };
      // Both pools go through the same table, so a block id must mean the same block in each.
      const auto key_row = [&](int j) { return row_of(k_pool, j); };
      const auto value_row = [&](int j) { return row_of(v_pool, j); };
      // The query and the output have the same shape, so one offset serves both.
      const std::int64_t row = head_offset(b, hq, h, dim);
      attend_row(q.data() + row, n, dim, scale, key_row, value_row, scores, out.data() + row);
    }
  }
  return out;
}

}  // namespace quandrel
