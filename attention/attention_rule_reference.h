// The attention rule of the CPU references for one query row over n key rows, float32 throughout:
// scores dot(q, k_j) * scale in key order, a running fmaxf maximum, Z = sum of expf(s_j - m) in key
// order, then out += (expf(s_j - m) / Z) * v_j key by key. n = 0 leaves the output row at zero.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace quandrel {

inline float attention_scale(int dim) { return 1.0f / std::sqrt(static_cast<float>(dim)); }

// `key_row(j)` and `value_row(j)` give the start of key and value row j (dim floats each);
// `scores` holds at least n floats; `out` is the zeroed output row.
template <class KeyRow, class ValueRow>
void attend_row(const float* q, int n, int dim, float scale, KeyRow key_row, ValueRow value_row,
                std::vector<float>& scores, float* out) {
  if (n <= 0) return;
  float m = -INFINITY;
  for (int j = 0; j < n; ++j) {
    const float* k = key_row(j);
    float dot = 0.0f;
    for (int d = 0; d < dim; ++d) dot += q[d] * k[d];
    scores[j] = dot * scale;
    m = std::fmax(m, scores[j]);
  }
  float z = 0.0f;
  for (int j = 0; j < n; ++j) z += std::exp(scores[j] - m);
  for (int j = 0; j < n; ++j) {
    const float w = std::exp(scores[j] - m) / z;
    const float* v = value_row(j);
    for (int d = 0; d < dim; ++d) out[d] += w * v[d];
  }
}

}  // namespace quandrel
