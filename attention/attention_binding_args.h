// The argument helpers of the attention family's Python functions: arrays are flat element
// sequences, so only their element counts are checked, never their ranks or extents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "attention/attention_shapes.h"
#include "frame/args.h"

namespace quandrel {

inline bool count_is(const py::array& a, std::int64_t count) { return element_count(a) == count; }

inline std::size_t bytes_of(const py::array& a) { return static_cast<std::size_t>(a.nbytes()); }

// q [batch, hq, dim] against the caches k and v [batch, hkv, t_seq, dim] of a decode step, else
// "attention operand size mismatch".
inline void check_decode_operands(const py::array& q, const py::array& k, const py::array& v,
                                  int batch, int hq, int hkv, int t_seq, int dim) {
  const std::int64_t cache_count = product({batch, hkv, t_seq, dim});
  if (!count_is(q, product({batch, hq, dim})) || !count_is(k, cache_count) ||
      !count_is(v, cache_count))
    throw std::invalid_argument("attention operand size mismatch");
}

// q [batch, hq, seq, dim] against k and v [batch, hkv, seq, dim] of a prefill, else
// "attention operand size mismatch".
inline void check_prefill_operands(const py::array& q, const py::array& k, const py::array& v,
                                   int batch, int hq, int hkv, int seq, int dim) {
  const std::int64_t kv_count = product({batch, hkv, seq, dim});
  if (!count_is(q, product({batch, hq, seq, dim})) || !count_is(k, kv_count) ||
      !count_is(v, kv_count))
    throw std::invalid_argument("attention operand size mismatch");
}

// None stays absent; anything else becomes an int32 array of exactly batch entries.
inline i32_array checked_lens(const py::object& lens, int batch) {
  i32_array l = optional_i32_array(lens);
  if (l && element_count(l) != batch) throw std::invalid_argument("lens must have batch entries");
  return l;
}

// Every length within [0, rows], else `message`.
inline void check_lens_within(const i32_array& lens, std::int64_t rows, const char* message) {
  check_lens_within(lens.data(), element_count(lens), rows, message);
}

}  // namespace quandrel
