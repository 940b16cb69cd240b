// DRY scan and rewrite kernels. The scan is a single thread per row over a window of at most 64 ids
// (fewer than 64 run lengths, starts and comparisons each), kept with its list in shared memory:
// the warp stages the window, thread 0 scans it, the warp writes the list out. The rewrite touches
// every logit once and looks it up in at most 64 entries, which every thread reads in the same
// order (broadcast loads).
#include <cstdint>

#include "frame/errors.h"
#include "sampling/penalties/dry.h"
#include "sampling/penalties/penalty_rule.h"

namespace quandrel {
namespace {

constexpr int kScanThreads = 32;
constexpr int kApplyThreads = 256;
constexpr long long kApplyMaxBlocks = 4096;

// Thread 0 of the block fills `list` from the window win[0 .. w-1] (the last w ids of a history of
// m ids). For each run length len >= L and each earlier start j, a match of win[j .. j+len-1] with
// the final len ids lists the id that followed it, win[j + len], with exponent len - L + 1; a token
// keeps the largest exponent of any run it followed.
__device__ void scan_window(const std::int64_t* win, int w, int allowed_length,
                            std::int32_t* list) {
  int c = 0;
  for (int len = allowed_length; len < w; ++len) {
    for (int j = 0; j + len < w; ++j) {
      int t = 0;
      while (t < len && win[j + t] == win[w - len + t]) ++t;
      if (t < len) continue;
      // Range-tested before narrowing: an id of 2^32 + 5 must not become token 5. No vocabulary
      // index lies outside [0, 2^31), so such a follower can have no effect and is not listed.
      const std::int64_t follower = win[j + len];
      if (follower < 0 || follower > INT32_MAX) continue;
      const std::int32_t token = static_cast<std::int32_t>(follower);
      const std::int32_t exponent = len - allowed_length + 1;
      int k = 0;
      while (k < c && list[1 + 2 * k] != token) ++k;
      if (k < c) {
        if (list[2 + 2 * k] <= len - allowed_length) list[2 + 2 * k] = exponent;
      } else {
        list[1 + 2 * k] = token;
        list[2 + 2 * k] = exponent;
        ++c;
      }
    }
  }
  list[0] = c;
}

// The whole block: the last min(m, 64) ids of history[0 .. m-1] are staged, scanned by thread 0 and
// the list (its count and c entries) written to `pairs`.
__device__ __forceinline__ void scan_row(const std::int64_t* history, long long m,
                                         int allowed_length, std::int32_t* pairs) {
  __shared__ std::int64_t window[kDryWindow];
  __shared__ std::int32_t list[kDryListInts];
  const int w = static_cast<int>(m < kDryWindow ? (m > 0 ? m : 0) : kDryWindow);
  const std::int64_t* first = history + (m - w);
  for (int k = static_cast<int>(threadIdx.x); k < w; k += kScanThreads) window[k] = first[k];
  __syncthreads();
  if (threadIdx.x == 0) {
    if (w > allowed_length) {
      scan_window(window, w, allowed_length, list);
    } else {
      list[0] = 0;
    }
  }
  __syncthreads();
  const int used = 1 + 2 * list[0];
  for (int k = static_cast<int>(threadIdx.x); k < used; k += kScanThreads) pairs[k] = list[k];
}

// v penalised by multiplier^e when the list holds token i with exponent e (the first entry that
// names it); the factor is the product of e float32 multiplications.
__device__ __forceinline__ float dry_rewritten(float v, long long i, const std::int32_t* list,
                                               float multiplier) {
  const int c = list[0];
  for (int k = 0; k < c; ++k) {
    if (static_cast<long long>(list[1 + 2 * k]) != i) continue;
    const int e = list[2 + 2 * k];
    float f = 1.0f;
    for (int r = 0; r < e; ++r) f = f * multiplier;
    return apply_penalty_factor(v, f);
  }
  return v;
}

dim3 apply_blocks(long long count, long long cap) {
  long long blocks = (count + (kApplyThreads - 1)) / kApplyThreads;
  if (cap > 0 && blocks > cap) blocks = cap;
  return dim3(static_cast<unsigned int>(blocks));
}

}  // namespace

__global__ void __launch_bounds__(kScanThreads)
    dry_scan_kernel(const std::int64_t* ids, long long m, int allowed_length, std::int32_t* pairs) {
  if (blockIdx.x != 0) return;
  scan_row(ids, m, allowed_length, pairs);
}

__global__ void __launch_bounds__(kApplyThreads)
    dry_apply_kernel(const float* x, float* out, const std::int32_t* pairs, int n,
                     float multiplier) {
  const long long step = static_cast<long long>(gridDim.x) * kApplyThreads;
  for (long long i = static_cast<long long>(blockIdx.x) * kApplyThreads + threadIdx.x; i < n;
       i += step) {
    out[i] = dry_rewritten(x[i], i, pairs, multiplier);
  }
}

__global__ void __launch_bounds__(kScanThreads)
    dry_scan_b_kernel(const std::int64_t* ids, const std::int32_t* offs, int allowed_length,
                      std::int32_t* pairs) {
  const long long row = blockIdx.x;
  const std::int32_t start = offs[row];
  scan_row(ids + start, static_cast<long long>(offs[row + 1]) - start, allowed_length,
           pairs + row * kDryListInts);
}

__global__ void __launch_bounds__(kApplyThreads)
    dry_apply_b_kernel(const float* x, float* out, const std::int32_t* pairs, long long total, int n,
                       float multiplier) {
  const long long step = static_cast<long long>(gridDim.x) * kApplyThreads;
  for (long long q = static_cast<long long>(blockIdx.x) * kApplyThreads + threadIdx.x; q < total;
       q += step) {
    const long long row = q / n;
    out[q] = dry_rewritten(x[q], q - row * n, pairs + row * kDryListInts, multiplier);
  }
}

float* enqueue_dry_rewrite(const float* x, int n, const std::int64_t* ids, int m,
                           int allowed_length, float multiplier, cudaStream_t stream) {
  float* scratch = dry_scratch_buffer(static_cast<std::uint64_t>(n));
  std::int32_t* pairs = dry_pairs_buffer(1);
  launch_kernel<&dry_scan_kernel>(dim3(1), kScanThreads, 0, stream, ids,
                                  static_cast<long long>(m), allowed_length, pairs);
  launch_kernel<&dry_apply_kernel>(apply_blocks(n, 0), kApplyThreads, 0, stream, x, scratch, pairs,
                                   n, multiplier);
  check_launch("dry rewrite launch");
  return scratch;
}

float* enqueue_dry_rewrite_rows(const float* x, int rows, int n, const std::int64_t* ids,
                                const std::int32_t* offs, int allowed_length, float multiplier,
                                cudaStream_t stream) {
  const long long total = static_cast<long long>(rows) * n;
  float* scratch = dry_scratch_buffer(static_cast<std::uint64_t>(total));
  std::int32_t* pairs = dry_pairs_buffer(static_cast<std::uint64_t>(rows));
  launch_kernel<&dry_scan_b_kernel>(dim3(static_cast<unsigned int>(rows)), kScanThreads, 0, stream,
                                    ids, offs, allowed_length, pairs);
  launch_kernel<&dry_apply_b_kernel>(apply_blocks(total, kApplyMaxBlocks), kApplyThreads, 0, stream,
                                     x, scratch, pairs, total, n, multiplier);
  check_launch("dry batched rewrite launch");
  return scratch;
}

}  // namespace quandrel
