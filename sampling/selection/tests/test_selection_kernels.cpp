// Paths of the selection kernels that the samplers use: keys of penalised and scaled values, and
// the nucleus draw of emit_finish_kernel with its "window not covered" result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "frame/platform.h"
#include "sampling/selection/selection_kernels.h"
#include "sampling/selection/selection_workspace.h"
#include "sampling/selection/uniform_draw.h"

namespace quandrel {
namespace {

template <class T>
T* upload(const std::vector<T>& host) {
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, host.size() * sizeof(T)), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(p, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice),
            cudaSuccess);
  return static_cast<T*>(p);
}

template <class T>
T read_word(const sel_word* ws, int word) {
  T value{};
  EXPECT_EQ(cudaMemcpy(&value, ws + word, sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return value;
}

template <class T>
void write_word(sel_word* ws, int word, T value) {
  EXPECT_EQ(cudaMemcpy(ws + word, &value, sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
}

struct Window {
  sel_word* ws;
  SelArgs* args;
};

// Clears the control area, presets the token, stores the total mass and the arguments, and runs
// the rounds (unless k == n), finalisation and emit_finish_kernel.
Window run_window(const float* x, int n, int k, float scale, PenCtx pen, const SelArgs& record,
                  float total, std::uint64_t seed, int sample) {
  const long long cap = selection_cap(k);
  sel_word* ws = selection_workspace(ws_word::single_row_request(cap));
  SelArgs* args = reinterpret_cast<SelArgs*>(ws + ws_word::args(cap));
  EXPECT_EQ(cudaMemset(ws, 0, ws_word::control_bytes), cudaSuccess);
  write_word<std::int32_t>(ws, ws_word::token, -1);
  write_word<float>(ws, ws_word::total, total);
  EXPECT_EQ(cudaMemcpy(args, &record, sizeof(record), cudaMemcpyHostToDevice), cudaSuccess);
  if (k < n) {
    for (int digit = 7; digit >= 0; --digit) {
      enqueue_select_round(args, ws, n, digit, k, scale, pen, nullptr);
    }
    enqueue_select_finalize(args, ws, n, scale, pen, nullptr);
  }
  enqueue_emit_finish(args, ws, n, k, scale, seed, sample, pen, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  return Window{ws, args};
}

struct PenaltyCase {
  std::vector<float> x;
  std::vector<int> penalised;
  float penalty;
  float scale;
  std::vector<std::int64_t> order;  // top-3 indices
};

TEST(SelectionKeys, PenaltyBitmapAndScaleDecideTheOrder) {
  const std::vector<PenaltyCase> cases = {
      // positive values are divided, others multiplied
      {{3.0f, 2.0f, 1.0f, 0.5f}, {0}, 2.0f, 1.0f, {1, 0, 2}},
      {{-1.0f, -3.0f, -2.5f, -9.0f}, {0}, 4.0f, 1.0f, {2, 1, 0}},
      {{0.0f, -0.0f, 1.0f, -1.0f}, {2}, 8.0f, 1.0f, {2, 0, 1}},
      // a bit in the second bitmap word
      {std::vector<float>(70, 1.0f), {0, 1, 65}, 2.0f, 1.0f, {2, 3, 4}},
      // a negative scale reverses the order of the scaled values
      {{1.0f, 2.0f, 3.0f, 4.0f}, {}, 1.0f, -1.0f, {0, 1, 2}},
  };
  for (const PenaltyCase& c : cases) {
    const int n = static_cast<int>(c.x.size());
    std::vector<sel_word> bitmap((n + 63) / 64, 0);
    for (int i : c.penalised) bitmap[i / 64] |= 1ull << (i % 64);
    float* x = upload(c.x);
    sel_word* bits = upload(bitmap);
    float* vals = upload(std::vector<float>(3, -1.0f));
    std::int64_t* idxs = upload(std::vector<std::int64_t>(3, -1));
    const PenCtx pen{bits, c.penalty, c.penalised.empty() ? 0 : 1};
    run_window(x, n, 3, c.scale, pen, SelArgs{x, vals, idxs, nullptr, 0.0f}, 0.0f, 0, 0);
    std::vector<std::int64_t> got(3);
    ASSERT_EQ(cudaMemcpy(got.data(), idxs, sizeof(std::int64_t) * 3, cudaMemcpyDeviceToHost),
              cudaSuccess);
    EXPECT_EQ(got, c.order);
    for (void* p : {static_cast<void*>(x), static_cast<void*>(bits), static_cast<void*>(vals),
                    static_cast<void*>(idxs)}) {
      cudaFree(p);
    }
  }
}

// With equal values every weight is exactly 1, so the kept count and the drawn position follow
// from the target mass and the uniform draw alone.
TEST(NucleusDraw, EqualWeightsKeepTheTargetMassAndDrawWithTheSeed) {
  const int n = 16;
  float* x = upload(std::vector<float>(n, 0.75f));
  std::int32_t* count = upload(std::vector<std::int32_t>(1, -1));
  std::vector<int> seen(4, 0);
  for (std::uint64_t seed : {1ull, 2ull, 3ull, 5ull, 8ull, 13ull, 21ull, 34ull, 55ull, 89ull}) {
    // target = 0.25 * 16 = 4 of a window of 8
    const Window w = run_window(x, n, 8, 1.0f, PenCtx{nullptr, 1.0f, 0},
                                SelArgs{x, nullptr, nullptr, count, 0.25f}, 16.0f, seed, 1);
    const float r = 4.0f * splitmix_uniform(seed);
    int expected = 3;
    for (int j = 0; j < 4; ++j) {
      if (static_cast<float>(j + 1) >= r) {
        expected = j;
        break;
      }
    }
    EXPECT_EQ(read_word<std::int32_t>(w.ws, ws_word::token), expected) << "seed " << seed;
    std::int32_t kept = 0;
    ASSERT_EQ(cudaMemcpy(&kept, count, sizeof(kept), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(kept, 4);
    ++seen[expected];
  }
  EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](int s) { return s > 0; }), 2);
  cudaFree(x);
  cudaFree(count);
}

TEST(NucleusDraw, AWindowShortOfTheTargetReportsItsMassAndDrawsNothing) {
  const int n = 16;
  float* x = upload(std::vector<float>(n, 0.75f));
  std::int32_t* count = upload(std::vector<std::int32_t>(1, -1));
  // target 16 > the window's mass 8
  const Window w = run_window(x, n, 8, 1.0f, PenCtx{nullptr, 1.0f, 0},
                              SelArgs{x, nullptr, nullptr, count, 1.0f}, 16.0f, 7, 1);
  EXPECT_EQ(read_word<std::int32_t>(w.ws, ws_word::token), -1);
  EXPECT_EQ(read_word<float>(w.ws, ws_word::covered), 8.0f);
  std::int32_t kept = 0;
  ASSERT_EQ(cudaMemcpy(&kept, count, sizeof(kept), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(kept, -1);
  // the whole row as the window: the draw happens over all of it
  const Window whole = run_window(x, n, n, 1.0f, PenCtx{nullptr, 1.0f, 0},
                                  SelArgs{x, nullptr, nullptr, count, 1.0f}, 32.0f, 7, 1);
  const std::int32_t token = read_word<std::int32_t>(whole.ws, ws_word::token);
  EXPECT_GE(token, 0);
  EXPECT_LT(token, n);
  ASSERT_EQ(cudaMemcpy(&kept, count, sizeof(kept), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(kept, n);
  cudaFree(x);
  cudaFree(count);
}

}  // namespace
}  // namespace quandrel
