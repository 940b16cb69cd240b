/*
 * Computes contiguous decode attention on the host, giving one output row of dim floats per
 * (sequence, query head). Operand sizes and lens are checked before the output is allocated. Each
 * query head then goes through attend_row with the row count of its sequence and two callbacks
 * that locate the key and value rows of its kv head, and all calls share one score buffer.
 */
#include <stdexcept>

#include "attention/attention_layout.h"
#include "attention/attention_reference.h"
#include "attention/attention_rule_reference.h"
#include "attention/attention_shapes.h"

namespace quandrel {

host_floats attention_decode_reference(const host_floats& q, const host_floats& k,
                                       const host_floats& v, const host_ints* lens, int batch,
                                       int hq, int hkv, int t_seq, int dim) {
  const int group = check_attention_shapes(batch, hq, hkv, t_seq, dim);
  const std::int64_t cache_count = product({batch, hkv, t_seq, dim});
  if (static_cast<std::int64_t>(q.size()) < product({batch, hq, dim}) ||
      static_cast<std::int64_t>(k.size()) < cache_count ||
      static_cast<std::int64_t>(v.size()) < cache_count)
    throw std::invalid_argument("attention operand size mismatch");
  if (lens != nullptr) {
    if (static_cast<std::int64_t>(lens->size()) < batch)
      throw std::invalid_argument("lens must have batch entries");
    check_lens_within(lens->data(), batch, t_seq, "lens entries must be within [0, cache rows]");
  }

  host_floats out(static_cast<std::size_t>(product({batch, hq, dim})), 0.0f);
  std::vector<float> scores(static_cast<std::size_t>(t_seq > 0 ? t_seq : 1));
  const float scale = attention_scale(dim);
  for (int b = 0; b < batch; ++b) {
    const int n = lens != nullptr ? (*lens)[b] : t_seq;
    for (int h = 0; h < hq; ++h) {
      // Consecutive query heads share a kv head: with group 4, heads 0 to 3 read kv head 0 and
      // head 5 reads kv head 1.
      const int kvh = h / group;
      const auto key_row = [&](int j) { return k.data() + head_row_offset(b, hkv, kvh, t_seq, j, dim); };
      const auto value_row = [&](int j) { return v.data() + head_row_offset(b, hkv, kvh, t_seq, j, dim); };
      const std::int64_t row = head_offset(b, hq, h, dim);
      attend_row(q.data() + row, n, dim, scale, key_row, value_row, scores, out.data() + row);
    }
  }
  return out;
}

}  // namespace quandrel
