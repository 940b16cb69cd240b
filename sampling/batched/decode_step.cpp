#include "sampling/batched/decode_step.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "frame/errors.h"
#include "sampling/batched/batch_engine.h"
#include "sampling/batched/batch_group.h"
#include "sampling/batched/batched_kernels.h"
#include "sampling/samplers/sampler_checks.h"
#include "sampling/samplers/sampler_kernels.h"
#include "sampling/samplers/sampler_launchers.h"
#include "sampling/selection/selection_kernels.h"
#include "sampling/selection/selection_launch.h"
#include "sampling/selection/selection_pipeline.h"
#include "sampling/selection/selection_workspace.h"

namespace quandrel {
namespace {

[[noreturn]] void raise_with_error(const char* prefix, cudaError_t err) {
  cudaGetLastError();
  throw std::runtime_error(std::string(prefix) + cudaGetErrorString(err));
}

void check_penalty_p_t(float penalty, float p, float t) {
  check_positive(penalty, "penalty must be > 0");
  check_open_unit(p, "p must be in (0, 1]");
  check_temperature(t);
}

// One attempt of the single row over a window of w; returns the token word's value.
std::int32_t decode_attempt(const float* x, const std::int64_t* ids, int n, int m, float penalty,
                            bool enabled, float p, float scale, std::uint64_t seed, int w,
                            cudaStream_t stream, sel_word** ws_out) {
  const long long wide_cap = selection_cap(w);
  // A window above 2^30 keys needs sort buffers the kernels' 32-bit sizes cannot address: refused
  // as the allocation it would be.
  if (wide_cap > (1LL << 30))
    raise_with_error("selection workspace alloc failed: ", cudaErrorMemoryAllocation);
  const int cap = static_cast<int>(wide_cap);
  const long long words_per_row = (static_cast<long long>(n) + 63) / 64;
  sel_word* ws = selection_workspace(ws_word::single_row_request(cap) +
                                     static_cast<std::uint64_t>(words_per_row));
  *ws_out = ws;
  memset_async_or_throw(ws, static_cast<std::size_t>(ws_word::bitmap(cap) + words_per_row) * 8,
                        stream, "workspace memset");
  static const std::int32_t preset = -1;
  std::int32_t* token = reinterpret_cast<std::int32_t*>(ws + ws_word::token);
  if (cudaMemcpyAsync(token, &preset, sizeof(preset), cudaMemcpyHostToDevice, stream) !=
      cudaSuccess) {
    cudaGetLastError();
    throw std::runtime_error("token preset upload failed");
  }
  SelArgs* args = reinterpret_cast<SelArgs*>(ws + ws_word::args(cap));
  upload_sel_args(stream, args, x, nullptr, nullptr, nullptr, p);
  sel_word* bitmap = ws + ws_word::bitmap(cap);
  if (enabled) enqueue_penalty_bitmap(ids, m, n, bitmap, stream);
  const PenCtx pen{bitmap, penalty, enabled ? 1 : 0};
  if (w < n) {
    for (int digit = 7; digit >= 0; --digit) {
      enqueue_select_round(args, ws, n, digit, static_cast<std::uint64_t>(w), scale, pen, stream);
    }
    enqueue_select_finalize(args, ws, n, scale, pen, stream);
  }
  enqueue_expmax(x, ws, n, scale, pen, stream);
  enqueue_exptotal(x, ws, n, scale, pen, stream);
  check_launch("decode step round launch");
  if (w < n && w <= 1024) {
    enqueue_emit_finish(args, ws, n, w, scale, seed, 1, pen, stream);
    check_launch("decode step finish launch");
  } else {
    enqueue_emit(args, ws, n, w, scale, pen, stream);
    const sel_word* sorted = sort_selected_keys(ws, w, cap, stream);
    float* weights = reinterpret_cast<float*>(
        sorted == ws + ws_word::sort_a ? ws + ws_word::sort_b(cap) : ws + ws_word::sort_a);
    enqueue_exp_window(sorted, weights, w, stream);
    enqueue_topp_tail(sorted, weights, ws, w, n, p, seed, token, nullptr, stream);
    check_launch("decode step tail launch");
  }
  const cudaError_t err = cudaStreamSynchronize(stream);
  if (err != cudaSuccess) raise_with_error("decode step kernel failed: ", err);
  std::int32_t drawn = -1;
  if (cudaMemcpy(&drawn, token, sizeof(drawn), cudaMemcpyDeviceToHost) != cudaSuccess) {
    cudaGetLastError();
    throw std::runtime_error("decode step readback failed");
  }
  return drawn;
}

}  // namespace

std::int64_t launch_decode_step(const float* x, const std::int64_t* ids, int n, int m,
                                float penalty, float p, float t, std::uint64_t seed,
                                cudaStream_t stream) {
  if (n < 1) throw std::invalid_argument("decode_step of empty logits");
  if (m < 0) throw std::invalid_argument("sampled_ids size must be >= 0");
  check_penalty_p_t(penalty, p, t);
  const bool enabled = m > 0 && penalty != 1.0f;
  const float scale = 1.0f / t;
  int w = std::min(n, 1024);
  for (;;) {
    sel_word* ws = nullptr;
    const std::int32_t token =
        decode_attempt(x, ids, n, m, penalty, enabled, p, scale, seed, w, stream, &ws);
    if (token >= 0) return token;
    if (w == n) throw std::runtime_error("decode step nucleus not covered");
    w = grow_topp_window(w, n, p, ws);
  }
}

std::vector<std::int64_t> launch_decode_step_batched(const float* logits, int rows, int n,
                                                     const std::vector<std::int64_t>& ids,
                                                     const std::vector<std::int64_t>& offs,
                                                     float penalty, float p, float t,
                                                     const std::vector<std::int64_t>& seeds,
                                                     cudaStream_t stream) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (rows == 0) return {};
  if (n <= 0) throw std::invalid_argument("decode_step of empty logits");
  check_penalty_p_t(penalty, p, t);
  if (seeds.size() != static_cast<std::size_t>(rows)) {
    throw std::invalid_argument("seeds must have one entry per row");
  }
  if (offs.size() != static_cast<std::size_t>(rows) + 1) {
    throw std::invalid_argument("sampled_ids offsets must have rows + 1 entries");
  }
  if (offs[0] != 0 || offs[rows] != static_cast<std::int64_t>(ids.size())) {
    throw std::invalid_argument("sampled_ids offsets must start at 0 and end at its length");
  }
  for (int r = 1; r <= rows; ++r) {
    if (offs[r] < offs[r - 1])
      throw std::invalid_argument("sampled_ids offsets must be non-decreasing");
  }
  std::vector<std::int64_t> result(rows, 0);
  std::vector<std::int32_t> rel(kGroupRows + 1);
  for (int g0 = 0; g0 < rows; g0 += kGroupRows) {
    const int c = std::min(kGroupRows, rows - g0);
    for (int j = 0; j <= c; ++j) rel[j] = static_cast<std::int32_t>(offs[g0 + j] - offs[g0]);
    const GroupPenalty pen{ids.data() + offs[g0], rel.data(), rel[c], penalty};
    const std::vector<std::int64_t> tokens = decode_step_batched_group(
        logits + static_cast<long long>(g0) * n, c, n, pen, p, t,
        reinterpret_cast<const std::uint64_t*>(seeds.data() + g0), stream);
    std::copy(tokens.begin(), tokens.end(), result.begin() + g0);
  }
  return result;
}

}  // namespace quandrel
