// Typical: an interval of window positions grown around the most typical entry (the weight whose
// surprise is closest to the row's entropy) until it holds T * typical. All arithmetic is float32.
//
// A window of w < n entries decides the interval only when no larger window could change it: the
// start must be final (the window's last entry is already no more surprising than the entropy,
// ln w_(w-1) <= o, so every later entry lies further from it) and the growth must never have stood
// at the window's right end while still short of its mass (a larger window would offer the next
// entry there). A side is missing only at the ends of the window; the interval never leaves it.
#pragma once

#include <cmath>

#include "frame/platform.h"
#include "sampling/samplers/tail_scan.cuh"
#include "sampling/selection/uniform_draw.h"

namespace quandrel {

struct TypicalInterval {
  bool covered;  // false: a larger window could change the interval
  int lo;
  int hi;
  float mass;  // F, added in growth order
};

// |ln w - o|; ln 0 = -infinity gives +infinity.
__device__ __forceinline__ float typical_deviation(float weight, float o) {
  return fabsf(logf(weight) - o);
}

// total: T; sum_wd: S; the window holds w of the row's n entries.
__device__ __forceinline__ TypicalInterval typical_interval(const float* weights, int w, int n,
                                                           float total, float sum_wd,
                                                           float typical) {
  const float o = sum_wd / total;
  int start = 0;
  if (w >= 2) {
    float best = typical_deviation(weights[0], o);
    for (int j = 1; j < w; ++j) {
      const float d = typical_deviation(weights[j], o);
      if (d < best) {
        best = d;
        start = j;
      }
    }
  }
  const bool partial = w < n;
  bool covered = !partial || logf(weights[w - 1]) <= o;
  const float goal = total * typical;
  int lo = start;
  int hi = start;
  float mass = weights[start];
  while (mass < goal) {
    const bool has_left = lo >= 1;
    const bool has_right = hi < w - 1;
    if (!has_right && partial) {
      covered = false;
      break;
    }
    if (!has_left && !has_right) break;
    bool right;
    if (!has_left) {
      right = true;
    } else if (!has_right) {
      right = false;
    } else {
      const float dl = typical_deviation(weights[lo - 1], o);
      const float dr = typical_deviation(weights[hi + 1], o);
      // dl != dl: NaN
      right = dl > dr || dl != dl || dr != dr;
    }
    if (right) {
      ++hi;
      mass += weights[hi];
    } else {
      --lo;
      mass += weights[lo];
    }
  }
  return TypicalInterval{covered, lo, hi, mass};
}

// The first position of [lo, hi] whose running sum reaches F * u; hi when none does.
__device__ __forceinline__ int typical_draw(const float* weights, const TypicalInterval& interval,
                                            unsigned long long seed) {
  const float target = interval.mass * splitmix_uniform(seed);
  float acc = 0.0f;
  for (int j = interval.lo; j <= interval.hi; ++j) {
    acc += weights[j];
    if (acc >= target) return j;
  }
  return interval.hi;
}

// The interval and its draw; not covered carries F. K is the interval's length.
__device__ __forceinline__ PrefixDraw typical_window_draw(const float* weights, int w, int n,
                                                          float total, float sum_wd, float typical,
                                                          unsigned long long seed) {
  const TypicalInterval interval = typical_interval(weights, w, n, total, sum_wd, typical);
  if (!interval.covered) return PrefixDraw{false, -1, interval.mass, 0};
  return PrefixDraw{true, typical_draw(weights, interval, seed), interval.mass,
                    interval.hi - interval.lo + 1};
}

}  // namespace quandrel
