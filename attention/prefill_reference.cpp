#include <stdexcept>

#include "attention/attention_layout.h"
#include "attention/attention_reference.h"
#include "attention/attention_rule_reference.h"
#include "attention/attention_shapes.h"

namespace quandrel {

host_floats attention_prefill_reference(const host_floats& q, const host_floats& k,
                                        const host_floats& v, int batch, int hq, int hkv, int seq,
                                        int dim, bool causal) {
  const int group = check_attention_shapes(batch, hq, hkv, seq, dim);
  const std::int64_t kv_count = product({batch, hkv, seq, dim});
  if (static_cast<std::int64_t>(q.size()) < product({batch, hq, seq, dim}) ||
      static_cast<std::int64_t>(k.size()) < kv_count ||
      static_cast<std::int64_t>(v.size()) < kv_count)
    throw std::invalid_argument("attention operand size mismatch");

  host_floats out(static_cast<std::size_t>(product({batch, hq, seq, dim})), 0.0f);
  std::vector<float> scores(static_cast<std::size_t>(seq > 0 ? seq : 1));
  const float scale = attention_scale(dim);
  for (int b = 0; b < batch; ++b) {
    for (int h = 0; h < hq; ++h) {
      const int kvh = h / group;
      const auto key_row = [&](int j) { return k.data() + head_row_offset(b, hkv, kvh, seq, j, dim); };
      const auto value_row = [&](int j) { return v.data() + head_row_offset(b, hkv, kvh, seq, j, dim); };
      for (int i = 0; i < seq; ++i) {
        const std::int64_t row = head_row_offset(b, hq, h, seq, i, dim);
        const int n = causal ? i + 1 : seq;
        attend_row(q.data() + row, n, dim, scale, key_row, value_row, scores, out.data() + row);
      }
    }
  }
  return out;
}

}  // namespace quandrel
