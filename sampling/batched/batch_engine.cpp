#include "sampling/batched/batch_engine.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "frame/errors.h"
#include "sampling/batched/batch_group.h"
#include "sampling/samplers/window_growth.h"
#include "sampling/selection/selection_kernels.h"
#include "sampling/selection/selection_pipeline.h"
#include "sampling/selection/selection_workspace.h"

namespace quandrel {
namespace {

// The fixed texts of one form of the engine: the batched samplers or the batched decode step.
struct group_texts {
  const char* upload;
  const char* selection_launch;
  const char* mass_launch;
  const char* emit_finish_launch;
  const char* tail_launch;
  const char* wait;
  const char* token_readback;
  const char* not_covered;
  const char* cum_readback;
  const char* total_readback;
};

constexpr group_texts kSamplerTexts{
    "batch args upload failed: ",  "batch selection launch",
    "batch mass launch",           "batch emit+finish launch",
    "batch tail launch",           "batch sampling failed: ",
    "batch token readback failed", "batch sampling nucleus not covered",
    "batch cum readback failed",   "batch total readback failed"};

constexpr group_texts kDecodeTexts{
    "batch decode args upload failed: ", "batch decode selection launch",
    "batch decode mass launch",          "batch decode emit+finish launch",
    "batch decode tail launch",          "batch decode failed: ",
    "batch decode readback failed",      "batch decode nucleus not covered",
    "batch decode cum readback failed",  "batch decode total readback failed"};

[[noreturn]] void raise_with_error(const char* prefix, cudaError_t err) {
  cudaGetLastError();
  throw std::runtime_error(std::string(prefix) + cudaGetErrorString(err));
}

void upload_async(void* dst, const void* src, std::size_t bytes, cudaStream_t stream,
                  const char* text) {
  const cudaError_t err = cudaMemcpyAsync(dst, src, bytes, cudaMemcpyHostToDevice, stream);
  if (err != cudaSuccess) raise_with_error(text, err);
}

void read_back(void* dst, const void* src, std::size_t bytes, const char* text) {
  if (cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToHost) != cudaSuccess) {
    cudaGetLastError();
    throw std::runtime_error(text);
  }
}

void wait_for(cudaStream_t stream, const char* text) {
  const cudaError_t err = cudaStreamSynchronize(stream);
  if (err != cudaSuccess) raise_with_error(text, err);
}

bool mode_has_stats(batch_mode mode) {
  return mode == batch_mode::eta || mode == batch_mode::typical || mode == batch_mode::nsigma;
}
bool mode_has_total(batch_mode mode) {
  return mode == batch_mode::topp || mode == batch_mode::topa;
}

struct group_spec {
  const float* logits;
  int rows;
  int n;
  float param;
  float scale;
  batch_mode mode;
  const std::uint64_t* seeds;
  int top_n;
  const GroupPenalty* penalty;  // the decode step only
  const group_texts& texts;
  cudaStream_t stream;
};

// The decode step's words between the slices and the per-row arrays: the bitmaps, the group's ids
// and its rows + 1 int32 offsets.
struct penalty_words {
  int words_per_row = 0;
  long long bitmap_words = 0;
  long long total = 0;
  bool enabled = false;
};

penalty_words penalty_region(const group_spec& s) {
  penalty_words p;
  if (s.penalty == nullptr) return p;
  p.words_per_row = static_cast<int>((static_cast<long long>(s.n) + 63) / 64);
  p.bitmap_words = static_cast<long long>(s.rows) * p.words_per_row;
  p.total = p.bitmap_words + s.penalty->count + (s.rows + 2) / 2;
  p.enabled = s.penalty->count > 0 && s.penalty->penalty != 1.0f;
  return p;
}

// The host's view of a group across attempts: the tokens found so far, which rows still need one,
// and each row's total once it has been read.
struct group_state {
  std::vector<std::int64_t> result;
  std::vector<std::int32_t> pending;
  std::vector<double> totals;

  explicit group_state(int rows) : result(rows, -1), pending(rows, 1), totals(rows, -1.0) {}
  bool done() const {
    return std::none_of(pending.begin(), pending.end(), [](std::int32_t f) { return f != 0; });
  }
};

// The eight radix rounds and the finalisation: every active row narrowed to its w largest keys.
void narrow_rows(const GroupRows& g, int w, float scale, const GroupArrays& a, PenCtxB pen,
                 cudaStream_t stream) {
  for (int digit = 7; digit >= 0; --digit) {
    enqueue_select_round_b(g.x, g.ws, g.stride, g.n, digit, static_cast<std::uint64_t>(w), scale,
                           g.rows, g.bpr, a.active, pen, stream);
  }
  enqueue_select_finalize_b(g.x, g.ws, g.stride, g.n, scale, g.rows, g.bpr, a.active, pen, stream);
}

// Word offsets inside a slice of the sorted window keys and of their weights.
struct sorted_window {
  int keys;
  int weights;
};

// Emission of each active row's w keys, their sort and their weights; unchecked (the tail's
// launch check covers them).
sorted_window sort_and_weigh(const GroupRows& g, int w, int cap, float scale, const GroupArrays& a,
                             PenCtxB pen, cudaStream_t stream) {
  enqueue_emit_b(g.x, g.ws, g.stride, g.n, w, scale, g.rows, g.bpr, a.active, pen, stream);
  const int keys = sort_selected_keys_b(g.ws, g.stride, w, cap, g.rows, a.active, stream);
  const int weights =
      keys == ws_word::sort_a ? static_cast<int>(ws_word::sort_b(cap)) : ws_word::sort_a;
  enqueue_exp_window_b(g, keys, weights, w, a, stream);
  return sorted_window{keys, weights};
}

void run_row_kernels(const group_spec& s, const GroupRows& g, const GroupLayout& layout,
                     const GroupArrays& a, PenCtxB pen) {
  const int w = static_cast<int>(layout.window);
  if (w < s.n) {
    narrow_rows(g, w, s.scale, a, pen, s.stream);
    check_launch(s.texts.selection_launch);
  }
  if (mode_has_total(s.mode) || mode_has_stats(s.mode)) {
    enqueue_expmax_b(g, s.scale, a, pen, s.stream);
    if (mode_has_total(s.mode)) {
      enqueue_exptotal_b(g, s.scale, a, pen, s.stream);
    } else {
      enqueue_mass_stats_b(g, s.scale, a, s.stream);
    }
    check_launch(s.texts.mass_launch);
  }
  if (s.mode == batch_mode::topp && w < s.n && w <= 1024) {
    enqueue_emit_finish_b(g.x, g.ws, g.stride, g.n, w, s.scale, s.param, a.seeds, a.tokens,
                          a.covered, a.totals, g.rows, g.bpr, a.active, pen, s.stream);
    check_launch(s.texts.emit_finish_launch);
    return;
  }
  const sorted_window win =
      sort_and_weigh(g, w, static_cast<int>(layout.cap), s.scale, a, pen, s.stream);
  enqueue_batch_tail(s.mode, g, win.keys, win.weights, w, s.param, s.top_n, a, s.stream);
  check_launch(s.texts.tail_launch);
}

// After an undecided attempt: the reports of the rows still pending and the window they demand.
int grown_window(const group_spec& s, const GroupRows& g, const GroupArrays& a, PenCtxB pen,
                 group_state& st, int window) {
  const int rows = s.rows;
  std::vector<float> covered(rows);
  read_back(covered.data(), a.covered, rows * sizeof(float), s.texts.cum_readback);
  bool unknown_total = false;
  for (int r = 0; r < rows; ++r) unknown_total |= st.pending[r] != 0 && st.totals[r] < 0.0;
  if (unknown_total) {
    if (s.mode == batch_mode::minp) {
      enqueue_expmax_b(g, s.scale, a, pen, s.stream);
      enqueue_exptotal_b(g, s.scale, a, pen, s.stream);
      check_launch(s.texts.mass_launch);
      wait_for(s.stream, "batch mass failed: ");
    }
    std::vector<float> totals(rows);
    read_back(totals.data(), a.totals, rows * sizeof(float), s.texts.total_readback);
    for (int r = 0; r < rows; ++r)
      if (st.pending[r] != 0) st.totals[r] = static_cast<double>(totals[r]);
  }
  std::vector<float> sums_wd(rows, 0.0f);
  std::vector<double> sums_d(rows, 0.0);
  std::vector<double> sums_d2(rows, 0.0);
  std::vector<unsigned long long> live(rows, 0);
  if (s.mode == batch_mode::eta) {
    read_back(sums_wd.data(), a.sums_wd, rows * sizeof(float), "batch svals readback failed");
  } else if (s.mode == batch_mode::nsigma) {
    read_back(sums_d.data(), a.sums_d, rows * sizeof(double), "batch nvals readback failed");
    read_back(sums_d2.data(), a.sums_d2, rows * sizeof(double), "batch nvals readback failed");
    read_back(live.data(), a.live, rows * sizeof(unsigned long long),
              "batch nvals readback failed");
  }
  // The window is shared: every pending row of the next attempt gets the largest demand.
  double target = 8.0 * window;
  for (int r = 0; r < rows; ++r) {
    if (st.pending[r] == 0) continue;
    const RowReport report{
        st.totals[r], static_cast<double>(covered[r]), static_cast<double>(sums_wd[r]), sums_d[r],
        sums_d2[r],   static_cast<double>(live[r])};
    target =
        std::max(target, row_target(s.mode, report, static_cast<double>(s.param), window, s.n));
  }
  return next_window(target, s.n);
}

std::vector<std::int64_t> run_group(const group_spec& s) {
  const int rows = s.rows;
  const penalty_words pw = penalty_region(s);
  group_state st(rows);
  std::vector<std::int64_t> tokens(rows);
  int window = s.mode == batch_mode::xtc ? s.n : first_window(s.n);
  for (;;) {
    const GroupLayout layout = group_layout(rows, window, pw.total);
    sel_word* ws = selection_workspace(layout.request());
    const GroupArrays a = layout.arrays(ws);
    sel_word* bitmaps = ws + layout.slice_words();
    std::int64_t* ids = reinterpret_cast<std::int64_t*>(bitmaps + pw.bitmap_words);
    std::int32_t* offs =
        s.penalty != nullptr ? reinterpret_cast<std::int32_t*>(ids + s.penalty->count) : nullptr;
    upload_async(a.seeds, s.seeds, rows * sizeof(std::uint64_t), s.stream, s.texts.upload);
    upload_async(a.active, st.pending.data(), rows * sizeof(std::int32_t), s.stream,
                 s.texts.upload);
    if (s.penalty != nullptr) {
      if (s.penalty->count > 0) {
        upload_async(ids, s.penalty->ids, s.penalty->count * sizeof(std::int64_t), s.stream,
                     s.texts.upload);
      }
      upload_async(offs, s.penalty->offs, (rows + 1) * sizeof(std::int32_t), s.stream,
                   s.texts.upload);
    }
    enqueue_batch_preset(a, rows, s.stream);
    memset_async_or_throw(ws, static_cast<std::size_t>(layout.slice_words() + pw.bitmap_words) * 8,
                          s.stream, "workspace memset");
    PenCtxB pen{nullptr, 1.0f, 0, 0};
    if (s.penalty != nullptr) {
      pen = PenCtxB{bitmaps, s.penalty->penalty, pw.enabled ? 1 : 0, pw.words_per_row};
      if (pw.enabled) {
        enqueue_penalty_bitmap_b(ids, offs, rows, pw.words_per_row, s.penalty->count, bitmaps,
                                 s.stream);
      }
    }
    const GroupRows g{s.logits, ws, layout.stride, rows, s.n, group_blocks_per_row(s.n)};
    run_row_kernels(s, g, layout, a, pen);
    wait_for(s.stream, s.texts.wait);
    read_back(tokens.data(), a.tokens, rows * sizeof(std::int64_t), s.texts.token_readback);
    for (int r = 0; r < rows; ++r) {
      if (st.pending[r] != 0 && tokens[r] >= 0) {
        st.result[r] = tokens[r];
        st.pending[r] = 0;
      }
    }
    if (st.done()) return st.result;
    if (window == s.n) throw std::runtime_error(s.texts.not_covered);
    window = grown_window(s, g, a, pen, st, window);
  }
}

}  // namespace

std::vector<std::int64_t> sample_batched_group(const float* logits, int rows, int n, float param,
                                               float t, batch_mode mode, const std::uint64_t* seeds,
                                               cudaStream_t stream, int top_n) {
  const group_spec spec{logits, rows,  n,       param,         1.0f / t, mode,
                        seeds,  top_n, nullptr, kSamplerTexts, stream};
  return run_group(spec);
}

std::vector<std::int64_t> decode_step_batched_group(const float* logits, int rows, int n,
                                                    const GroupPenalty& penalty, float p, float t,
                                                    const std::uint64_t* seeds,
                                                    cudaStream_t stream) {
  const group_spec spec{logits,   rows,         n,     p, 1.0f / t, batch_mode::topp, seeds, 0,
                        &penalty, kDecodeTexts, stream};
  return run_group(spec);
}

std::vector<std::int64_t> sample_topk_batched_group(const float* logits, int rows, int n, int k,
                                                    float t, const std::uint64_t* seeds,
                                                    cudaStream_t stream) {
  const GroupLayout layout = group_layout(rows, k, 0);
  sel_word* ws = selection_workspace(layout.request());
  const GroupArrays a = layout.arrays(ws);
  const std::vector<std::int32_t> all(rows, 1);
  upload_async(a.seeds, seeds, rows * sizeof(std::uint64_t), stream, kSamplerTexts.upload);
  upload_async(a.active, all.data(), rows * sizeof(std::int32_t), stream, kSamplerTexts.upload);
  enqueue_batch_preset(a, rows, stream);
  memset_async_or_throw(ws, static_cast<std::size_t>(layout.slice_words()) * 8, stream,
                        "workspace memset");
  const float scale = 1.0f / t;
  const PenCtxB pen{nullptr, 1.0f, 0, 0};
  const GroupRows g{logits, ws, layout.stride, rows, n, group_blocks_per_row(n)};
  if (k < n) {
    narrow_rows(g, k, scale, a, pen, stream);
    check_launch(kSamplerTexts.selection_launch);
  }
  const sorted_window win =
      sort_and_weigh(g, k, static_cast<int>(layout.cap), scale, a, pen, stream);
  enqueue_topk_tail_b(g, win.keys, win.weights, k, a, stream);
  check_launch(kSamplerTexts.tail_launch);
  wait_for(stream, "batch top-k failed: ");
  std::vector<std::int64_t> tokens(rows);
  read_back(tokens.data(), a.tokens, rows * sizeof(std::int64_t), kSamplerTexts.token_readback);
  for (std::int64_t token : tokens)
    if (token < 0) throw std::runtime_error("batch top-k produced no token");
  return tokens;
}

}  // namespace quandrel
