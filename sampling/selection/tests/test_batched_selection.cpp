// The batched twins of the selection kernels against the single-row kernels, row by row: a group
// shares one launch per step, yet each row must select, sort and draw exactly what the row alone
// gives, with its own penalty bitmap, and a row that sits out must stay untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "frame/platform.h"
#include "sampling/selection/selection_kernels.h"
#include "sampling/selection/selection_pipeline.h"
#include "sampling/selection/selection_workspace.h"

namespace quandrel {
namespace {

// Device copy of a host vector, owned by the caller, who must cudaFree it. The 8 spare bytes keep
// the request above zero even for an empty vector. The checks are EXPECT, not ASSERT, because a
// fatal assertion cannot return from a function that yields a value.
template <class T>
T* upload(const std::vector<T>& host) {
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, host.size() * sizeof(T) + 8), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(p, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice),
            cudaSuccess);
  return static_cast<T*>(p);
}

// Blocking copy back to the host. Callers synchronise the device first, so the kernels that write
// the source have finished.
template <class T>
std::vector<T> download(const T* device, std::size_t count) {
  std::vector<T> host(count);
  EXPECT_EQ(cudaMemcpy(host.data(), device, count * sizeof(T), cudaMemcpyDeviceToHost),
            cudaSuccess);
  return host;
}

// Fills memory that must stay untouched. It is not zero, so a kernel that wrongly clears a word is
// noticed as well.
constexpr sel_word kPoison = 0x5a5a5a5a5a5a5a5aull;

// Rows with repeated values (ties by index), a penalised set per row and one inactive row.
struct Group {
  int rows;
  int n;
  // Multiples of 1/8 from -5 to 5, exact in float32. That is only 81 levels, so a row of 3000
  // holds each about 37 times and the cut at k has to settle ties.
  std::vector<float> x;
  std::vector<sel_word> bitmaps;
  std::vector<std::int32_t> active;
  int words_per_row;

  // Needs at least two rows, because row 1 is the one switched off.
  Group(int rows_, int n_, unsigned seed) : rows(rows_), n(n_) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> level(-40, 40);
    x.resize(static_cast<std::size_t>(rows) * n);
    for (float& v : x) v = static_cast<float>(level(gen)) / 8.0f;
    // Rounded up to whole words: n = 3000 gives 47 words (3008 bits), n = 100 gives 2.
    words_per_row = (n + 63) / 64;
    bitmaps.assign(static_cast<std::size_t>(rows) * words_per_row, 0);
    std::uniform_int_distribution<int> token(0, n - 1);
    // Row r gets 5 + 3r draws (5 for row 0, 14 for row 3), so the rows' sets differ and reading
    // another row's bitmap would show. A token drawn twice just sets its bit again.
    for (int r = 0; r < rows; ++r)
      for (int j = 0; j < 5 + 3 * r; ++j) {
        const int t = token(gen);
        bitmaps[static_cast<std::size_t>(r) * words_per_row + t / 64] |= 1ull << (t % 64);
      }
    active.assign(rows, 1);
    // The inactive row lies between active ones, where a write straying from either neighbour
    // would land in it.
    active[1] = 0;
  }
};

// The single-row path: rounds (unless k == n), finalisation, emission and the sort, with the row's
// own bitmap; returns the k sorted keys.
std::vector<sel_word> single_row_sorted(const float* x, int n, int k, float scale,
                                        const sel_word* bitmap, float penalty) {
  const long long cap = selection_cap(k);
  // Fetched anew on each call, since a larger request may replace the shared buffer and end the
  // old pointer's life. For k = 700, cap is 1024 and the buffer has at least 3589 + 273 = 3862
  // words, with the arguments at word 3857.
  sel_word* ws = selection_workspace(ws_word::single_row_request(cap));
  SelArgs* args = reinterpret_cast<SelArgs*>(ws + ws_word::args(cap));
  // Only the input is set. The output pointers stay null because the keys are read from the
  // workspace.
  const SelArgs record{x, nullptr, nullptr, nullptr, 0.0f};
  EXPECT_EQ(cudaMemcpy(args, &record, sizeof(record), cudaMemcpyHostToDevice), cudaSuccess);
  // Clears only the first 273 words, so the argument record just written further up survives.
  EXPECT_EQ(cudaMemset(ws, 0, ws_word::control_bytes), cudaSuccess);
  const PenCtx pen{bitmap, penalty, 1};
  // With k == n every entry is selected and there is no threshold to find.
  if (k < n) {
    // Eight rounds from the top digit down cover a 64-bit key at 8 bits a digit, which matches the
    // 256 histogram bins.
    for (int digit = 7; digit >= 0; --digit)
      enqueue_select_round(args, ws, n, digit, k, scale, pen, nullptr);
    enqueue_select_finalize(args, ws, n, scale, pen, nullptr);
  }
  enqueue_emit(args, ws, n, k, scale, pen, nullptr);
  // The sort returns where its result ended up, so the pointer must be used rather than a fixed
  // offset.
  const sel_word* sorted = sort_selected_keys(ws, k, static_cast<int>(cap), nullptr);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  return download(sorted, static_cast<std::size_t>(k));
}

struct SortCase {
  int n;
  int k;
  float scale;
};

TEST(BatchedSelection, EachActiveRowSortsWhatTheSingleRowPathSorts) {
  // windows below and above 1024 keys (no merge, one merge level), the whole row (no rounds, two
  // merge levels) and a short row
  const std::vector<SortCase> cases = {
      {3000, 700, 1.0f}, {3000, 1500, 0.5f}, {3000, 3000, 1.0f}, {100, 37, -2.0f}};
  for (const SortCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " k " << c.k);
    const Group g(4, c.n, static_cast<unsigned>(c.n + c.k));
    const long long cap = selection_cap(c.k);
    // One row's span: 273 control words, 1024 candidates and two sort areas of cap keys. For k =
    // 1500, cap is 2048 and the stride 5393.
    const long long stride = 2 * cap + 1297;
    const std::size_t words = static_cast<std::size_t>(stride) * g.rows;
    // Active rows get a cleared control area, as a single-row run does. Everything else stays
    // poisoned, so a kernel that counts on zeros beyond that area would give different keys.
    std::vector<sel_word> poisoned(words, kPoison);
    for (int r = 0; r < g.rows; ++r)
      if (g.active[r] != 0)
        std::fill_n(poisoned.begin() + r * stride, ws_word::control, sel_word{0});
    sel_word* ws = upload(poisoned);
    float* x = upload(g.x);
    sel_word* bits = upload(g.bitmaps);
    std::int32_t* active = upload(g.active);
    const PenCtxB pen{bits, 3.0f, 1, g.words_per_row};
    const int bpr = selection_blocks(c.n);
    if (c.k < c.n) {
      for (int digit = 7; digit >= 0; --digit)
        enqueue_select_round_b(x, ws, stride, c.n, digit, c.k, c.scale, g.rows, bpr, active, pen,
                               nullptr);
      enqueue_select_finalize_b(x, ws, stride, c.n, c.scale, g.rows, bpr, active, pen, nullptr);
    }
    enqueue_emit_b(x, ws, stride, c.n, c.k, c.scale, g.rows, bpr, active, pen, nullptr);
    // One offset serves all rows, counted from the start of each row's slice.
    const int sorted_off =
        sort_selected_keys_b(ws, stride, c.k, static_cast<int>(cap), g.rows, active, nullptr);
    // The first check catches a launch that was refused, the second a kernel that failed while
    // running.
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<sel_word> after = download(ws, words);
    for (int r = 0; r < g.rows; ++r) {
      const auto slice = after.begin() + r * stride;
      if (g.active[r] == 0) {
        // Compares the full stride, control area included.
        EXPECT_EQ(std::vector<sel_word>(slice, slice + stride),
                  std::vector<sel_word>(stride, kPoison))
            << "inactive row " << r;
        continue;
      }
      // The row's data and bitmap are reached by offsetting the device pointers, and the penalty
      // must equal the one in pen above.
      const std::vector<sel_word> expected =
          single_row_sorted(x + static_cast<std::size_t>(r) * c.n, c.n, c.k, c.scale,
                            bits + static_cast<std::size_t>(r) * g.words_per_row, 3.0f);
      // Compares whole 64-bit keys for equality, so order and tie-breaking must agree too, not
      // just the selected set.
      EXPECT_EQ(std::vector<sel_word>(slice + sorted_off, slice + sorted_off + c.k), expected)
          << "row " << r;
    }
    // The workspace of the single-row path is not in this list: it belongs to the process and must
    // not be freed here.
    for (void* p : {static_cast<void*>(ws), static_cast<void*>(x), static_cast<void*>(bits),
                    static_cast<void*>(active)}) {
      cudaFree(p);
    }
  }
}

// The draw of emit_finish_b_kernel against the single-row nucleus draw of emit_finish_kernel: the
// same token for the same seed and target, the window's mass when the target is out of reach, and
// no write at all for an inactive row.
TEST(BatchedSelection, TheBatchedNucleusDrawIsTheSingleRowDraw) {
  const int n = 2500;
  const int k = 512;
  const Group g(4, n, 11);
  const long long stride = 2 * selection_cap(k) + 1297;
  sel_word* ws = upload(std::vector<sel_word>(static_cast<std::size_t>(stride) * g.rows, 0));
  float* x = upload(g.x);
  sel_word* bits = upload(g.bitmaps);
  std::int32_t* active = upload(g.active);
  // The value 1ull << 63 has only its top bit set, which a seed narrowed to 32 bits would lose.
  const std::vector<std::uint64_t> seeds = {3, 0xffffffffffffffffull, 17, 1ull << 63};
  // row 2's target is beyond any window of 512 weights of at most 1
  const std::vector<float> totals = {40.0f, 40.0f, 4000.0f, 7.5f};
  // The targets p * total are 20, 20, 2000 and 3.75.
  const float p = 0.5f;
  std::uint64_t* dseeds = upload(seeds);
  float* dtotals = upload(totals);
  // Neither preset can be a real result, as tokens and masses are not negative, so an entry that
  // was never written is recognisable.
  std::int64_t* tokens = upload(std::vector<std::int64_t>(g.rows, -7));
  float* covered = upload(std::vector<float>(g.rows, -3.0f));
  const PenCtxB pen{bits, 2.0f, 1, g.words_per_row};
  const int bpr = selection_blocks(n);
  for (int digit = 7; digit >= 0; --digit)
    enqueue_select_round_b(x, ws, stride, n, digit, k, 1.0f, g.rows, bpr, active, pen, nullptr);
  enqueue_select_finalize_b(x, ws, stride, n, 1.0f, g.rows, bpr, active, pen, nullptr);
  enqueue_emit_finish_b(x, ws, stride, n, k, 1.0f, p, dseeds, tokens, covered, dtotals, g.rows, bpr,
                        active, pen, nullptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<std::int64_t> got = download(tokens, g.rows);
  const std::vector<float> got_covered = download(covered, g.rows);
  EXPECT_EQ(got[1], -7);
  EXPECT_EQ(got_covered[1], -3.0f);
  for (int r : {0, 2, 3}) {
    SCOPED_TRACE(testing::Message() << "row " << r);
    const long long cap = selection_cap(k);
    sel_word* sws = selection_workspace(ws_word::single_row_request(cap));
    SelArgs* args = reinterpret_cast<SelArgs*>(sws + ws_word::args(cap));
    const float* xr = x + static_cast<std::size_t>(r) * n;
    const SelArgs record{xr, nullptr, nullptr, nullptr, p};
    ASSERT_EQ(cudaMemcpy(args, &record, sizeof(record), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemset(sws, 0, ws_word::control_bytes), cudaSuccess);
    // A cleared token word would read as token 0, a valid index. The preset and the total both lie
    // in the control area, so they must be written after the clear.
    const std::int32_t preset = -1;
    ASSERT_EQ(cudaMemcpy(sws + ws_word::token, &preset, 4, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(sws + ws_word::total, &totals[r], 4, cudaMemcpyHostToDevice), cudaSuccess);
    const PenCtx single{bits + static_cast<std::size_t>(r) * g.words_per_row, 2.0f, 1};
    for (int digit = 7; digit >= 0; --digit)
      enqueue_select_round(args, sws, n, digit, k, 1.0f, single, nullptr);
    enqueue_select_finalize(args, sws, n, 1.0f, single, nullptr);
    enqueue_emit_finish(args, sws, n, k, 1.0f, seeds[r], 1, single, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::int32_t token = 0;
    float mass = 0.0f;
    ASSERT_EQ(cudaMemcpy(&token, sws + ws_word::token, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(&mass, sws + ws_word::covered, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    // A window that falls short leaves the token alone and reports its mass; a window that reaches
    // the target does the opposite.
    if (r == 2) {
      EXPECT_EQ(token, -1);
      EXPECT_EQ(got[r], -7) << "the token entry keeps its preset";
      EXPECT_EQ(got_covered[r], mass);
      EXPECT_GT(mass, 0.0f);
    } else {
      EXPECT_GE(token, 0);
      EXPECT_EQ(got[r], token);
      EXPECT_EQ(got_covered[r], -3.0f);
    }
  }
  for (void* q :
       {static_cast<void*>(ws), static_cast<void*>(x), static_cast<void*>(bits),
        static_cast<void*>(active), static_cast<void*>(dseeds), static_cast<void*>(dtotals),
        static_cast<void*>(tokens), static_cast<void*>(covered)}) {
    cudaFree(q);
  }
}

}  // namespace
}  // namespace quandrel
