// CPU references of the attention family: plain float32 loops in the order the attention rule
// gives them, on host vectors. They define what the GPU paths compute, up to summation order (and
// the exponential in prefill). Every bad argument raises std::invalid_argument (ValueError).
#pragma once

#include <cstdint>
#include <vector>

namespace quandrel {

using host_floats = std::vector<float>;
using host_ints = std::vector<std::int32_t>;

// `lens` may be null: every sequence attends all t_seq rows.
host_floats attention_decode_reference(const host_floats& q, const host_floats& k,
                                       const host_floats& v, const host_ints* lens, int batch,
                                       int hq, int hkv, int t_seq, int dim);

// `lens` may be null: every sequence attends all tbl_width * page rows.
host_floats attention_decode_paged_reference(const host_floats& q, const host_floats& k_pool,
                                             const host_floats& v_pool, const host_ints& table,
                                             const host_ints* lens, int batch, int hq, int hkv,
                                             int page, int tbl_width, int num_blocks, int dim);

host_floats attention_prefill_reference(const host_floats& q, const host_floats& k,
                                        const host_floats& v, int batch, int hq, int hkv, int seq,
                                        int dim, bool causal);

// Write the new rows into the caches in place, sequence by sequence; a bad lens or table entry is
// found after the earlier sequences were written.
void kv_append_reference(const host_floats& k_new, const host_floats& v_new, const host_ints& lens,
                         host_floats& k_cache, host_floats& v_cache, int batch, int hkv, int dim,
                         int t_rows);
void kv_append_paged_reference(const host_floats& k_new, const host_floats& v_new,
                               const host_ints& table, const host_ints& lens, host_floats& k_pool,
                               host_floats& v_pool, int batch, int hkv, int dim, int page,
                               int tbl_width, int num_blocks);

}  // namespace quandrel
