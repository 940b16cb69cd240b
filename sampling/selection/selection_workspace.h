// The process-wide selection workspace: one device buffer of 64-bit words shared by every stream
// and every selection, sampling and argmax run. A run clears the 273-word control area on its
// stream; the regions after it depend on cap, the smallest power of two >= k.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/device_context.h"
#include "frame/platform.h"
#include "sampling/selection/selection_records.h"

namespace quandrel {

namespace ws_word {
constexpr int hist = 0;  // 256 bins
constexpr int ticket = 256;
constexpr int emitted = 257;
constexpr int ties = 258;
constexpr int threshold = 259;
constexpr int remaining = 260;
constexpr int state = 261;  // 0 running, 1 narrowed, 2 final
constexpr int cand_count = 262;
constexpr int token = 263;  // int32, low half
constexpr int max_code = 264;
constexpr int total = 265;    // float32, low half
constexpr int covered = 266;  // float32, low half
constexpr int narrow_digit = 267;
constexpr int argmax_best = 268;
constexpr int argmax_ticket = 269;                  // uint32, low half
constexpr int sum_wd = 270;                         // float32, low half (high: unmasked count)
constexpr int sum_d = 271;                          // float64
constexpr int sum_d2 = 272;                         // float64
constexpr int control = 273;                        // words in the control area
constexpr std::size_t control_bytes = control * 8;  // 2184
constexpr int candidates = 273;                     // 1024 keys
constexpr int max_candidates = 1024;
constexpr int sort_a = 1297;
constexpr int partial_count = 1024;  // float32 chunk sums

inline constexpr long long sort_b(long long cap) { return sort_a + cap; }
inline constexpr long long partials(long long cap) { return sort_a + 2 * cap; }
inline constexpr long long args(long long cap) { return 2 * cap + 1809; }
inline constexpr long long bitmap(long long cap) { return 2 * cap + 1814; }
// Extra words (beyond the control area) that a single-row selection with this cap requests.
inline constexpr std::uint64_t single_row_request(long long cap) {
  return static_cast<std::uint64_t>(2 * cap + 1541);
}
}  // namespace ws_word

// Smallest power of two >= k (1 for k <= 1).
inline long long selection_cap(long long k) {
  long long cap = 1;
  while (cap < k) cap *= 2;
  return cap;
}

// The watch over everything the sampling family keeps for the process: the workspace, the argument
// ring, the graph cache and its capture stream, the penalty counts and the DRY buffers.
device_context_watch& sampling_context();

// Device address of word 0 of a workspace holding at least extra_words + 273 words. A new buffer is
// fully zero before it is returned, on every stream. After a reset it is a new buffer.
sel_word* selection_workspace(std::uint64_t extra_words);

// Enqueues a zero fill on stream; failure raises "<label> memset failed: <error text>".
void memset_async_or_throw(void* address, std::size_t bytes, cudaStream_t stream,
                           const char* label);

}  // namespace quandrel
