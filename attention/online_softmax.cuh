// Online softmax over a stream of scores: the state (m, l) of one query row is the largest score
// seen and the sum of exp(s - m) over the scores seen; the matching accumulator (the sum of
// exp(s - m) * v) lives with the caller, who rescales it with the factors returned here.
// An empty state is (-infinity, 0). `Exp` is the exponential the kernel uses (decode: the accurate
// expf; a kernel may pass another).
#pragma once

#include <cmath>

#include "frame/platform.h"

namespace quandrel {

struct accurate_exp {
  __device__ __forceinline__ float operator()(float x) const { return expf(x); }
};

struct softmax_stats {
  float m;  // largest score seen
  float l;  // sum of exp(s - m)
};

__device__ __forceinline__ softmax_stats empty_stats() { return softmax_stats{-INFINITY, 0.0f}; }

// Factors of one step: acc = acc * old_scale + new_weight * x.
struct softmax_step {
  float old_scale;
  float new_weight;
};

// Adds one score s: m' = max(m, s); old_scale = exp(m - m'); new_weight = exp(s - m');
// l = l * old_scale + new_weight.
template <class Exp = accurate_exp>
__device__ __forceinline__ softmax_step add_score(softmax_stats& st, float s, Exp ex = Exp()) {
  const float m_new = fmaxf(st.m, s);
  const softmax_step step{ex(st.m - m_new), ex(s - m_new)};
  st.l = st.l * step.old_scale + step.new_weight;
  st.m = m_new;
  return step;
}

// Merges a non-empty partial state (m_s, l_s) into st, which may be empty (l = 0: it takes the
// partial as it is, old_scale 0 and new_weight 1). Callers skip partials with l_s <= 0.
template <class Exp = accurate_exp>
__device__ __forceinline__ softmax_step merge_stats(softmax_stats& st, softmax_stats part,
                                                    Exp ex = Exp()) {
  if (st.l == 0.0f) {
    st = part;
    return softmax_step{0.0f, 1.0f};
  }
  const float m_new = fmaxf(st.m, part.m);
  const softmax_step step{ex(st.m - m_new), ex(part.m - m_new)};
  st.l = st.l * step.old_scale + part.l * step.new_weight;
  st.m = m_new;
  return step;
}

}  // namespace quandrel
