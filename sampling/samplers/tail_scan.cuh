// The one-thread tail of a single-row sampler: phase 1 walks the sorted window's weights to the end
// of the strategy's kept prefix, phase 2 draws a target from the seed and finds the first position
// whose running sum reaches it. Both phases add the same float32 weights in the same order, so a
// running sum is the same number wherever it is taken; the checkpoints of phase 1 let phase 2 skip
// straight to the last 32-group below the target. A row-of-a-batch tail calls the same functions.
#pragma once

#include <cstddef>

#include "frame/platform.h"
#include "sampling/selection/uniform_draw.h"

namespace quandrel {

// Weights are scanned in groups of 32; one checkpoint every `spacing` whole groups, at most 8192.
constexpr int kTailGroup = 32;
constexpr long long kMaxCheckpoints = 8192;

__host__ __device__ __forceinline__ long long tail_groups(long long w) {
  return (w + kTailGroup - 1) / kTailGroup;
}
__host__ __device__ __forceinline__ long long checkpoint_spacing(long long w) {
  return (tail_groups(w) + kMaxCheckpoints - 1) / kMaxCheckpoints;
}
// Dynamic shared memory of a tail over a window of w weights (at most 32768 bytes).
__host__ __device__ __forceinline__ std::size_t checkpoint_bytes(long long w) {
  const long long g = tail_groups(w);
  const long long s = checkpoint_spacing(w);
  return static_cast<std::size_t>(4 * ((g + s - 1) / s));
}

// Elements from `weights` to the next 16-byte boundary (0 to 3).
__device__ __forceinline__ int leading_scalars(const float* weights) {
  const unsigned long long address = reinterpret_cast<unsigned long long>(weights);
  return static_cast<int>(((16 - (address & 15ull)) & 15ull) / 4);
}

// The kept set of the threshold strategies (min-p, top-a, mirostat, n-sigma, eta): keep while not
// (w < threshold), so a NaN weight is kept. `top_mass_when_empty`: when position 0 already fails,
// the kept mass is w_0 (mirostat) instead of 0; either way position 0 is drawn.
struct ThresholdRule {
  float threshold;
  bool top_mass_when_empty;
  __device__ __forceinline__ bool keeps(float w) const { return !(w < threshold); }
  __device__ __forceinline__ bool closes(float) const { return false; }
};

// Where phase 1 stopped. `end` is the first position outside the kept set (w when open), `mass` the
// running sum through end - 1, `checkpoints` the number of complete checkpoints in cps.
struct KeptPrefix {
  int end;
  bool open;
  float mass;
  int checkpoints;
};

// Phase 1. A rule answers keeps(w) before an element is added (false ends the prefix before it) and
// closes(sum) after (true ends the prefix after it). cps receives the running sum through index
// lead + 32 * spacing * (k + 1) - 1 in cps[k].
template <class Rule>
__device__ __forceinline__ KeptPrefix scan_kept_prefix(const float* weights, int w,
                                                       const Rule& rule, float* cps) {
  const int lead = leading_scalars(weights);
  const int spacing = static_cast<int>(checkpoint_spacing(w));
  float sum = 0.0f;
  int checkpoints = 0;
  int countdown = spacing;
  int i = 0;
  for (; i < lead && i < w; ++i) {
    const float v = weights[i];
    if (!rule.keeps(v)) return KeptPrefix{i, false, sum, checkpoints};
    sum += v;
    if (rule.closes(sum)) return KeptPrefix{i + 1, false, sum, checkpoints};
  }
  for (; w - i >= kTailGroup; i += kTailGroup) {
    float v[kTailGroup];
    const float4* group = reinterpret_cast<const float4*>(weights + i);
#pragma unroll
    for (int q = 0; q < kTailGroup / 4; ++q) {
      const float4 f = group[q];
      v[4 * q] = f.x;
      v[4 * q + 1] = f.y;
      v[4 * q + 2] = f.z;
      v[4 * q + 3] = f.w;
    }
    float g = sum;
#pragma unroll
    for (int j = 0; j < kTailGroup; ++j) {
      if (!rule.keeps(v[j])) return KeptPrefix{i + j, false, g, checkpoints};
      g += v[j];
      if (rule.closes(g)) return KeptPrefix{i + j + 1, false, g, checkpoints};
    }
    cps[checkpoints] = g;
    if (--countdown == 0) {
      countdown = spacing;
      ++checkpoints;
    }
    sum = g;
  }
  for (; i < w; ++i) {
    const float v = weights[i];
    if (!rule.keeps(v)) return KeptPrefix{i, false, sum, checkpoints};
    sum += v;
    if (rule.closes(sum)) return KeptPrefix{i + 1, false, sum, checkpoints};
  }
  return KeptPrefix{w, true, sum, checkpoints};
}

// Phase 2 over positions [first, last]: target = mass * u; the first position whose running sum
// (acc, starting at position first) reaches the target, or last when none does. An equal running
// sum counts as reaching it; a NaN running sum never does.
__device__ __forceinline__ int walk_to_target(const float* weights, int first, int last, float acc,
                                              float target) {
  for (int i = first; i <= last; ++i) {
    acc += weights[i];
    if (acc >= target) return i;
  }
  return last;
}

// Phase 2 over a kept prefix of `kept` >= 1 of the window's w positions, starting from the last
// checkpoint below the target (checkpoints = 0: from position 0).
__device__ __forceinline__ int draw_from_prefix(const float* weights, int w, int kept, float mass,
                                                unsigned long long seed, const float* cps,
                                                int checkpoints) {
  const float target = mass * splitmix_uniform(seed);
  float acc = 0.0f;
  int start = 0;
  if (checkpoints > 0 && cps[0] < target) {
    int lo = 0;
    int hi = checkpoints - 1;
    int k = 0;
    while (lo <= hi) {
      const int mid = (lo + hi) / 2;
      if (cps[mid] < target) {
        k = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    acc = cps[k];
    start = leading_scalars(weights) +
            kTailGroup * static_cast<int>(checkpoint_spacing(w)) * (k + 1);
  }
  return walk_to_target(weights, start, kept - 1, acc, target);
}

// What a tail decided over its window: a drawn position, or "not covered" with the mass it saw.
struct PrefixDraw {
  bool covered;
  int position;  // valid when covered
  float mass;    // kept mass when covered, the window's mass otherwise
  int kept;      // K, valid when covered
};

// Phases 1 and 2 of a prefix strategy over a window of w of the row's n entries. An empty prefix
// keeps position 0 alone, with the mass the rule's top_mass_when_empty names.
template <class Rule>
__device__ __forceinline__ PrefixDraw prefix_draw(const float* weights, int w, int n,
                                                  const Rule& rule, unsigned long long seed,
                                                  float* cps) {
  const KeptPrefix prefix = scan_kept_prefix(weights, w, rule, cps);
  if (prefix.open && w < n) return PrefixDraw{false, -1, prefix.mass, 0};
  int kept = prefix.end;
  float mass = prefix.mass;
  if (kept == 0) {
    kept = 1;
    mass = rule.top_mass_when_empty ? weights[0] : 0.0f;
  }
  return PrefixDraw{true, draw_from_prefix(weights, w, kept, mass, seed, cps, prefix.checkpoints),
                    mass, kept};
}

}  // namespace quandrel
