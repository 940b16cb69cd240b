// Logit penalty kernels. Every kernel runs 256-thread blocks with one thread per listed id or per
// logit; the count-based pair (count, then apply) lets a thread read an element's count and logit
// before it writes the same element, so the counts may live in `out` itself when no workspace can
// be had, as long as `out` is not the logits buffer.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "frame/errors.h"
#include "sampling/penalties/penalties.h"
#include "sampling/penalties/penalty_rule.h"
#include "sampling/penalties/penalty_workspaces.h"
#include "sampling/samplers/sampler_checks.h"
#include "sampling/selection/selection_workspace.h"

namespace quandrel {
namespace {

constexpr int kPenaltyThreads = 256;

dim3 blocks_for(long long count) {
  return dim3(static_cast<unsigned int>((count + (kPenaltyThreads - 1)) >> 8));
}

__device__ __forceinline__ long long global_index() {
  return static_cast<long long>(blockIdx.x) * kPenaltyThreads + static_cast<long long>(threadIdx.x);
}

__device__ __forceinline__ bool in_vocabulary(std::int64_t id, int n) {
  return id >= 0 && id < static_cast<std::int64_t>(n);
}

__global__ void __launch_bounds__(kPenaltyThreads)
    copy_kernel(const float* src, float* dst, long long n) {
  const long long i = global_index();
  if (i < n) dst[i] = src[i];
}

// Only the first listing of an id reads and writes its logit: in place a repeated id is still
// penalised once, and out of place no two threads store to the same element (equal values stored
// by several threads are still a data race).
__global__ void __launch_bounds__(kPenaltyThreads)
    repetition_penalty_kernel(const float* logits, const std::int64_t* ids, int n, int m,
                              float penalty, float* out) {
  const long long i = global_index();
  if (i >= m) return;
  const std::int64_t id = ids[i];
  if (!in_vocabulary(id, n)) return;
  for (long long j = 0; j < i; ++j) {
    if (ids[j] == id) return;
  }
  out[id] = apply_penalty_factor(logits[id], penalty);
}

__global__ void __launch_bounds__(kPenaltyThreads)
    penalty_count_kernel(const std::int64_t* ids, int n, int m, std::int32_t* counts) {
  const long long i = global_index();
  if (i >= m) return;
  const std::int64_t id = ids[i];
  if (in_vocabulary(id, n)) atomicAdd(counts + id, 1);
}

// counts and out may be the same buffer (see the top of this file): no restrict qualifiers.
__global__ void __launch_bounds__(kPenaltyThreads)
    logit_penalties_kernel(const float* logits, const std::int32_t* counts, int n, float repetition,
                           float presence, float frequency, float* out) {
  const long long i = global_index();
  if (i >= n) return;
  const float x = logits[i];
  const std::int32_t c = counts[i];
  out[i] = c >= 1 ? penalised_logit(x, c, repetition, presence, frequency) : x;
}

// One block per row; the offsets are absolute positions in ids.
__global__ void __launch_bounds__(kPenaltyThreads)
    penalty_count_b_kernel(const std::int64_t* ids, const std::int64_t* offsets, int n,
                           std::int32_t* counts) {
  const long long row = blockIdx.x;
  const std::int64_t start = offsets[row];
  const std::int64_t len = offsets[row + 1] - start;
  std::int32_t* row_counts = counts + row * static_cast<long long>(n);
  for (std::int64_t t = threadIdx.x; t < len; t += kPenaltyThreads) {
    const std::int64_t id = ids[start + t];
    if (in_vocabulary(id, n)) atomicAdd(row_counts + id, 1);
  }
}

__global__ void __launch_bounds__(kPenaltyThreads)
    logit_penalties_b_kernel(const float* logits, const std::int32_t* counts, long long total,
                             int n, float repetition, float presence, float frequency, float* out) {
  (void)n;  // counts and logits share the row-major layout: element i of both is row i / n
  const long long i = global_index();
  if (i >= total) return;
  const float x = logits[i];
  const std::int32_t c = counts[i];
  out[i] = c >= 1 ? penalised_logit(x, c, repetition, presence, frequency) : x;
}

void clear_counts(std::int32_t* counts, long long count, cudaStream_t stream, const char* label) {
  const cudaError_t err =
      cudaMemsetAsync(counts, 0, static_cast<std::size_t>(count) * sizeof(std::int32_t), stream);
  if (err != cudaSuccess) {
    (void)cudaGetLastError();
    throw std::runtime_error(std::string(label) + ": " + cudaGetErrorString(err));
  }
}

// The counts buffer of a call: the table's buffer for `key`, a new one added to the table, or null
// when the call must count into `out` (first use under capture, or a failed allocation, which is
// cleared and not reported). The caller holds the table's mutex.
template <class Key>
std::int32_t* find_or_add_counts(counts_workspace_table<Key>& table, const Key& key,
                                 long long count, const float* logits, const float* out,
                                 cudaStream_t stream, const char* function) {
  if (table.context.new_context(sampling_context())) table.buffers.clear();
  const auto found = table.buffers.find(key);
  if (found != table.buffers.end()) return found->second;
  if (stream_is_capturing(stream)) {
    if (out == logits)
      throw std::invalid_argument(std::string(function) +
                                  ": out must not alias logits when capture races first use; "
                                  "call once outside capture first");
    return nullptr;
  }
  void* fresh = nullptr;
  if (cudaMalloc(&fresh, static_cast<std::size_t>(count) * sizeof(std::int32_t)) != cudaSuccess) {
    (void)cudaGetLastError();
    if (out == logits)
      throw std::invalid_argument(std::string(function) +
                                  ": out must not alias logits when the counts workspace cannot "
                                  "be allocated");
    return nullptr;
  }
  std::int32_t* counts = static_cast<std::int32_t*>(fresh);
  table.buffers.emplace(key, counts);
  return counts;
}

void enqueue_batched(const float* logits, const std::int64_t* ids, const std::int64_t* offsets,
                     int rows, int n, float repetition, float presence, float frequency,
                     float* out, std::int32_t* counts, cudaStream_t stream) {
  const char* label = "logit_penalties_batched kernel launch";
  const long long total = static_cast<long long>(rows) * static_cast<long long>(n);
  clear_counts(counts, total, stream, label);
  launch_kernel<&penalty_count_b_kernel>(dim3(static_cast<unsigned int>(rows)), kPenaltyThreads, 0,
                                         stream, ids, offsets, n, counts);
  launch_kernel<&logit_penalties_b_kernel>(blocks_for(total), kPenaltyThreads, 0, stream, logits,
                                           counts, total, n, repetition, presence, frequency, out);
  check_launch(label);
}

}  // namespace

void launch_repetition_penalty(const float* logits, const std::int64_t* ids, int n, int m,
                               float penalty, float* out, cudaStream_t stream) {
  if (n <= 0) return;
  const char* label = "repetition_penalty kernel launch";
  launch_kernel<&copy_kernel>(blocks_for(n), kPenaltyThreads, 0, stream, logits, out,
                              static_cast<long long>(n));
  check_launch(label);
  if (m <= 0) return;
  launch_kernel<&repetition_penalty_kernel>(blocks_for(m), kPenaltyThreads, 0, stream, logits, ids,
                                            n, m, penalty, out);
  check_launch(label);
}

void launch_logit_penalties(const float* logits, const std::int64_t* ids, int n, int m,
                            float repetition, float presence, float frequency, float* out,
                            cudaStream_t stream) {
  if (n <= 0) return;
  check_repetition(repetition);
  std::int32_t* counts = nullptr;
  {
    penalty_workspace_table& table = penalty_workspaces();
    std::lock_guard<std::mutex> lock(table.mutex);
    counts = find_or_add_counts(table, std::int32_t{n}, n, logits, out, stream, "logit_penalties");
  }
  if (counts == nullptr) counts = reinterpret_cast<std::int32_t*>(out);
  const char* label = "logit_penalties kernel launch";
  clear_counts(counts, n, stream, label);
  if (m > 0)
    launch_kernel<&penalty_count_kernel>(blocks_for(m), kPenaltyThreads, 0, stream, ids, n, m,
                                         counts);
  launch_kernel<&logit_penalties_kernel>(blocks_for(n), kPenaltyThreads, 0, stream, logits, counts,
                                         n, repetition, presence, frequency, out);
  check_launch(label);
}

void launch_logit_penalties_batched(const float* logits, const std::int64_t* ids,
                                    const std::int64_t* offsets, int rows, int n, float repetition,
                                    float presence, float frequency, float* out,
                                    cudaStream_t stream) {
  if (rows <= 0 || n <= 0) return;
  check_repetition(repetition);
  std::int32_t* counts = nullptr;
  {
    batched_penalty_workspace_table& table = batched_penalty_workspaces();
    std::lock_guard<std::mutex> lock(table.mutex);
    counts = find_or_add_counts(table, std::make_pair(std::int32_t{rows}, std::int32_t{n}),
                                static_cast<long long>(rows) * n, logits, out, stream,
                                "logit_penalties_batched");
    // Counting into out is enqueued under the lock, like the table's own buffers are found there.
    if (counts == nullptr) {
      launch_logit_penalties_batched_fallback(logits, ids, offsets, rows, n, repetition, presence,
                                              frequency, out, stream);
      return;
    }
  }
  enqueue_batched(logits, ids, offsets, rows, n, repetition, presence, frequency, out, counts,
                  stream);
}

void launch_logit_penalties_batched_fallback(const float* logits, const std::int64_t* ids,
                                             const std::int64_t* offsets, int rows, int n,
                                             float repetition, float presence, float frequency,
                                             float* out, cudaStream_t stream) {
  enqueue_batched(logits, ids, offsets, rows, n, repetition, presence, frequency, out,
                  reinterpret_cast<std::int32_t*>(out), stream);
}

}  // namespace quandrel
