/*
 * Appends key and value rows on the host, to a contiguous cache or to a paged pool. Both functions
 * check operand sizes first, then walk the batch in order, work out the destination of each
 * sequence and let copy_rows move the rows of its heads. Entries of lens and of the table are
 * checked inside that walk, so a bad one throws after the rows of earlier sequences have been
 * written.
 */
#include <algorithm>
#include <stdexcept>

#include "attention/attention_layout.h"
#include "attention/attention_reference.h"
#include "attention/attention_shapes.h"

namespace quandrel {

namespace {

[[noreturn]] void size_mismatch() { throw std::invalid_argument("kv append operand size mismatch"); }

// The size is cast to signed so that a negative count stays negative: as an unsigned value, -4
// would be huge and make any vector look too short. Longer vectors than needed are accepted.
bool fewer(const std::vector<float>& v, std::int64_t count) {
  return static_cast<std::int64_t>(v.size()) < count;
}

// Copies the new key and value rows of every kv head of sequence b to destination rows that start
// at `k_dst` / `v_dst` offsets given per head by `dst_row`. Rows of no values copy nothing, however
// many heads: with dim 0 no operand size bounds hkv.
template <class DstRow>
void copy_rows(const host_floats& k_new, const host_floats& v_new, host_floats& k_dst,
               host_floats& v_dst, int b, int hkv, int dim, DstRow dst_row) {
  if (dim == 0) return;
  for (int h = 0; h < hkv; ++h) {
    const std::int64_t src = head_offset(b, hkv, h, dim);
    // One offset serves both destinations, since the key and value stores share a layout.
    const std::int64_t dst = dst_row(h);
    std::copy_n(k_new.begin() + src, dim, k_dst.begin() + dst);
    std::copy_n(v_new.begin() + src, dim, v_dst.begin() + dst);
  }
}

}  // namespace

void kv_append_reference(const host_floats& k_new, const host_floats& v_new, const host_ints& lens,
                         host_floats& k_cache, host_floats& v_cache, int batch, int hkv, int dim,
                         int t_rows) {
  // The remainder of -4 is 0, so negative multiples of 4 pass here and are refused by the next
  // check.
  if (dim % 4 != 0) throw std::invalid_argument("dim must be a multiple of 4");
  check_append_sizes_not_negative({hkv, dim, t_rows});
  if (static_cast<std::int64_t>(lens.size()) < batch) size_mismatch();
  const std::int64_t new_count = product({batch, hkv, dim});
  if (fewer(k_new, new_count) || fewer(v_new, new_count)) size_mismatch();
  const std::int64_t cache_count = product({batch, hkv, t_rows, dim});
  if (fewer(k_cache, cache_count) || fewer(v_cache, cache_count)) size_mismatch();
  // Reached only after the rules above, so a bad dim is reported even for an empty batch, whereas
  // launch_kv_append returns before looking at it.
  if (batch <= 0) return;
  for (int b = 0; b < batch; ++b) {
    const int r = lens[b];
    if (r < 0 || r >= t_rows) throw std::invalid_argument("lens entries must be within [0, cache rows)");
    // Every head of the sequence writes to the same row r; only the head part of the offset
    // changes between calls.
    copy_rows(k_new, v_new, k_cache, v_cache, b, hkv, dim,
              [&](int h) { return head_row_offset(b, hkv, h, t_rows, r, dim); });
  }
}

void kv_append_paged_reference(const host_floats& k_new, const host_floats& v_new,
                               const host_ints& table, const host_ints& lens, host_floats& k_pool,
                               host_floats& v_pool, int batch, int hkv, int dim, int page,
                               int tbl_width, int num_blocks) {
  if (dim % 4 != 0) throw std::invalid_argument("dim must be a multiple of 4");
  check_append_sizes_not_negative({hkv, dim, tbl_width});
  // Unlike the sizes above, page may not be 0, because a row is located by dividing by it.
  if (page < 1) throw std::invalid_argument("page size must be >= 1");
  if (static_cast<std::int64_t>(lens.size()) < batch) size_mismatch();
  if (static_cast<std::int64_t>(table.size()) < product({batch, tbl_width})) size_mismatch();
  const std::int64_t new_count = product({batch, hkv, dim});
  if (fewer(k_new, new_count) || fewer(v_new, new_count)) size_mismatch();
  const std::int64_t pool_count = product({num_blocks, hkv, page, dim});
  if (fewer(k_pool, pool_count) || fewer(v_pool, pool_count)) size_mismatch();
  if (batch <= 0) return;
  const std::int64_t capacity = static_cast<std::int64_t>(page) * tbl_width;
  for (int b = 0; b < batch; ++b) {
    const int r = lens[b];
    if (r < 0 || r >= capacity)
      throw std::invalid_argument("lens entries must be within [0, table width * page)");
    // The range test on r has to come first, as it keeps this index inside the table entries of
    // sequence b.
    const int blk = table[static_cast<std::size_t>(table_index(b, tbl_width, r, page))];
    if (blk < 0 || blk >= num_blocks)
      throw std::invalid_argument("block table entries must be valid pool block ids");
    // The destination depends on the block and not on b. If two sequences name the same block and
    // row, the later one overwrites the earlier.
    copy_rows(k_new, v_new, k_pool, v_pool, b, hkv, dim,
              [&](int h) { return paged_row_offset(blk, hkv, h, page, r, dim); });
  }
}

}  // namespace quandrel
