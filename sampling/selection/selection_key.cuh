// The selection key: one 64-bit integer per vocabulary entry whose unsigned order is "larger scaled
// value first, lower index first among equal values". Every selection, sampling and argmax kernel
// ranks by it, so that ranking, tie-breaking and the ±0/NaN order are decided in exactly one place.
#pragma once

#include <cstdint>

#include "frame/platform.h"
#include "sampling/selection/selection_records.h"

namespace quandrel {

// The penalty of one row: PenCtx as is, PenCtxB advanced to the row's bitmap words.
struct RowPenalty {
  const sel_word* bitmap;
  float penalty;
  std::int32_t enabled;
};

__host__ __device__ __forceinline__ RowPenalty row_penalty(const PenCtx& pen) {
  return RowPenalty{pen.bitmap, pen.penalty, pen.enabled};
}

__host__ __device__ __forceinline__ RowPenalty row_penalty(const PenCtxB& pen, long long row) {
  const sel_word* bitmap = pen.enabled ? pen.bitmap + row * pen.words_per_row : pen.bitmap;
  return RowPenalty{bitmap, pen.penalty, pen.enabled};
}

__device__ __forceinline__ float scaled_value(const float* x, int i, float scale,
                                              const RowPenalty& pen) {
  float v = x[i];
  if (pen.enabled != 0 && ((pen.bitmap[i >> 6] >> (i & 63)) & 1ull) != 0) {
    // A zero stays as it is: the product it would get is the same zero for every finite penalty,
    // and NaN for an infinite one.
    if (v > 0.0f) {
      v = v / pen.penalty;
    } else if (v != 0.0f) {
      v = v * pen.penalty;
    }
  }
  // A product with 1 is the value itself except for NaN, which the GPU would replace by its
  // canonical NaN (and the host would quiet): skipping it keeps every input's bits, so NaNs rank by
  // their own sign and decode unchanged in the selection functions (c = 1).
  return scale == 1.0f ? v : v * scale;
}

// Unsigned order of float32 bit patterns: -0 just below +0, sign-clear NaN above +inf, sign-set NaN
// below -inf.
__device__ __forceinline__ unsigned int order_code(float s) {
  const int b = __float_as_int(s);
  return b < 0 ? ~static_cast<unsigned int>(b) : (static_cast<unsigned int>(b) | 0x80000000u);
}

// The low half is ~i, whose top bit is set for every i < 2^31: no key is 0, so 0 marks padding.
__device__ __forceinline__ sel_word make_key(float s, int i) {
  return (static_cast<sel_word>(order_code(s)) << 32) |
         static_cast<sel_word>(~static_cast<unsigned int>(i));
}

__device__ __forceinline__ float key_value(sel_word key) {
  const unsigned int h = static_cast<unsigned int>(key >> 32);
  const unsigned int bits = (h & 0x80000000u) ? (h & 0x7fffffffu) : ~h;
  return __uint_as_float(bits);
}

__device__ __forceinline__ int key_index(sel_word key) {
  return static_cast<int>(~static_cast<unsigned int>(key));
}

}  // namespace quandrel
