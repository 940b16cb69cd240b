// Shape rules shared by every attention operation: the validator that every decode and prefill
// launcher and CPU reference calls first, the paged cache's capacity rule, and the rules that keep
// negative sizes away from address arithmetic in the KV appends and the staged outputs.
// All of them raise std::invalid_argument (Python ValueError) with the message of the first failing
// rule.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>

namespace quandrel {

// Largest paged cache length (page * tbl_width) any paged operation accepts.
constexpr std::int64_t kMaxPagedRows = std::int64_t{1} << 30;

// Returns the group size G = hq / hkv. `rows` is the attended cache length (t_seq, the paged
// capacity or seq).
int check_attention_shapes(int batch, int hq, int hkv, int rows, int dim);

// page * tbl_width in 64 bits; above kMaxPagedRows raises "table capacity too large". The result is
// the cache length the validator sees: the product itself, or -1 for a negative product, so that
// negative factors fail with the validator's shape message instead of wrapping to a valid length.
int paged_rows(int page, int tbl_width);

// KV append takes hkv, dim and the row extents (t_rows or tbl_width) as signed sizes that it never
// gives to the validator: a negative one is refused here, before any size product or row offset
// is formed from it.
void check_append_sizes_not_negative(std::initializer_list<int> sizes);

// A staged call creates its output array from these extents before the launcher validates: a
// negative extent fails with the validator's shape message rather than numpy's error.
void check_output_extents(std::initializer_list<int> extents);

// Each of lens[0 .. count) within [0, rows], else `message`: the kernels attend exactly lens[b]
// rows, so a longer length would read past the cache.
void check_lens_within(const std::int32_t* lens, std::int64_t count, std::int64_t rows,
                       const char* message);

// Element counts of the layouts, in 64 bits (products of negative factors are only ever compared,
// never used as sizes). Four int32 factors can pass 2^63: such a product saturates, keeping its
// sign, so that it still compares as larger than any operand instead of wrapping to a small count.
inline std::int64_t product(std::initializer_list<int> factors) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t p = 1;
  bool negative = false;
  for (int f : factors) {
    if (f == 0) return 0;
    negative = negative != (f < 0);
    const std::int64_t magnitude = f < 0 ? -static_cast<std::int64_t>(f) : f;
    p = p > kMax / magnitude ? kMax : p * magnitude;
  }
  return negative ? -p : p;
}

}  // namespace quandrel
