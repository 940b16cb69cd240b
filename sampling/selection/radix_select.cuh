// Radix selection of the k largest keys of a row: eight rounds narrow the k-th largest key one
// 8-bit digit at a time (high digits are the value, low digits the index, so ties break toward the
// lower index), finalisation pins it exactly from at most 1024 candidates, and emission writes the
// k selected keys to sort_a. Each body works on one row view, so the single-row kernels and their
// batched twins run the same code with a different row, block-in-row and block count.
#pragma once

#include "frame/platform.h"
#include "sampling/selection/block_sync.cuh"
#include "sampling/selection/selection_key.cuh"
#include "sampling/selection/selection_workspace.h"
#include "sampling/selection/uniform_draw.h"

namespace quandrel {

// One row of a selection: its data, its workspace (or workspace slice) and this block's place in
// the blocks that share the row.
struct SelRow {
  const float* x;
  sel_word* ws;
  int n;
  int block;
  int blocks;
  RowPenalty pen;
  float scale;

  __device__ __forceinline__ sel_word key(int i) const {
    return make_key(scaled_value(x, i, scale, pen), i);
  }
  // Grid-stride positions are 64-bit so that a row close to 2^31 elements cannot wrap.
  __device__ __forceinline__ long long first() const {
    return static_cast<long long>(block) * kSelThreads + threadIdx.x;
  }
  __device__ __forceinline__ long long step() const {
    return static_cast<long long>(blocks) * kSelThreads;
  }
};

struct RoundShared {
  sel_word hist[256];
  unsigned int ticket;
};

__device__ __forceinline__ void select_round_body(const SelRow& row, int digit, sel_word k,
                                                  RoundShared& sh) {
  sel_word* ws = row.ws;
  if (ws[ws_word::state] != 0) return;
  const sel_word prefix = ws[ws_word::threshold];
  const sel_word need = digit == 7 ? k : ws[ws_word::remaining];
  const sel_word mask = digit == 7 ? 0ull : (~0ull << (8 * digit + 8));
  const int shift = 8 * digit;

  sh.hist[threadIdx.x] = 0;
  __syncthreads();
  const int lane = threadIdx.x & 31;
  // The tile loop is uniform over the block, so every lane of a warp reaches the ballot and the
  // match together.
  for (long long base = row.first() - threadIdx.x; base < row.n; base += row.step()) {
    const int i = static_cast<int>(base + threadIdx.x);
    bool matches = false;
    unsigned int d = 0;
    if (i < row.n) {
      const sel_word key = row.key(i);
      matches = (key & mask) == prefix;
      d = static_cast<unsigned int>(key >> shift) & 255u;
    }
    const unsigned int active = __ballot_sync(0xffffffffu, matches);
    if (matches) {
      const unsigned int peers = __match_any_sync(active, d);
      if (lane == __ffs(peers) - 1) atomicAdd(&sh.hist[d], static_cast<sel_word>(__popc(peers)));
    }
  }
  __syncthreads();
  if (sh.hist[threadIdx.x] != 0) atomicAdd(&ws[ws_word::hist + threadIdx.x], sh.hist[threadIdx.x]);

  if (!last_block_arrives(&ws[ws_word::ticket], &sh.ticket, row.blocks)) return;
  volatile sel_word* vws = ws;
  sh.hist[threadIdx.x] = vws[ws_word::hist + threadIdx.x];
  __syncthreads();
  if (threadIdx.x == 0) {
    sel_word c = 0;
    for (int dd = 255; dd >= 0; --dd) {
      const sel_word h = sh.hist[dd];
      if (c + h >= need) {
        ws[ws_word::threshold] = prefix | (static_cast<sel_word>(dd) << shift);
        ws[ws_word::remaining] = need - c;
        reinterpret_cast<long long*>(ws)[ws_word::narrow_digit] = digit;
        if (h <= static_cast<sel_word>(ws_word::max_candidates)) ws[ws_word::state] = 1;
        break;
      }
      c += h;
    }
  }
  ws[ws_word::hist + threadIdx.x] = 0;
  if (threadIdx.x == 0) ws[ws_word::ticket] = 0;
}

struct SortShared {
  sel_word sk[1024];
  unsigned int ticket;
};

__device__ __forceinline__ void select_finalize_body(const SelRow& row, SortShared& sh) {
  sel_word* ws = row.ws;
  const sel_word state = ws[ws_word::state];
  if (state == 2) return;
  if (state == 0) {
    // The other blocks of the row read the state too: it changes only once all of them have.
    if (last_block_arrives(&ws[ws_word::ticket], &sh.ticket, row.blocks) && threadIdx.x == 0) {
      ws[ws_word::state] = 2;
      ws[ws_word::ticket] = 0;
    }
    return;
  }
  const int digit = static_cast<int>(reinterpret_cast<const long long*>(ws)[ws_word::narrow_digit]);
  const sel_word mask = ~0ull << (8 * digit);
  const sel_word threshold = ws[ws_word::threshold];
  for (long long i = row.first(); i < row.n; i += row.step()) {
    const sel_word key = row.key(static_cast<int>(i));
    if ((key & mask) == threshold) {
      const sel_word slot = atomicAdd(&ws[ws_word::cand_count], 1ull);
      if (slot < static_cast<sel_word>(ws_word::max_candidates))
        ws[ws_word::candidates + slot] = key;
    }
  }
  if (!last_block_arrives(&ws[ws_word::ticket], &sh.ticket, row.blocks)) return;
  volatile sel_word* vws = ws;
  const sel_word claimed = vws[ws_word::cand_count];
  const int c = claimed < 1024ull ? static_cast<int>(claimed) : 1024;
  load_and_sort(sh.sk, ws + ws_word::candidates, c);
  if (threadIdx.x == 0) {
    // Within the contract 1 <= remaining <= c; a round that never ran (its launch failed, which
    // the host reports) leaves another count, and the load must not leave the staged keys.
    const sel_word remaining = vws[ws_word::remaining];
    if (remaining >= 1 && remaining <= static_cast<sel_word>(c))
      ws[ws_word::threshold] = sh.sk[remaining - 1];
    ws[ws_word::remaining] = 1;
    ws[ws_word::state] = 2;
    ws[ws_word::ticket] = 0;
  }
}

struct EmitShared {
  sel_word keys[kSelThreads];
  sel_word count;
  sel_word base;
};

// Writes the k selected keys to sort_a[0 .. k): keys above the threshold first (in no particular
// order), then the threshold key at the tail.
__device__ __forceinline__ void emit_selected(const SelRow& row, int k, EmitShared& sh) {
  sel_word* ws = row.ws;
  sel_word* out = ws + ws_word::sort_a;
  if (k == row.n) {
    for (long long i = row.first(); i < row.n; i += row.step())
      out[i] = row.key(static_cast<int>(i));
    return;
  }
  const sel_word threshold = ws[ws_word::threshold];
  const sel_word remaining = ws[ws_word::remaining];
  if (threadIdx.x == 0) sh.count = 0;
  __syncthreads();
  for (long long base = row.first() - threadIdx.x; base < row.n; base += row.step()) {
    const int i = static_cast<int>(base + threadIdx.x);
    if (i < row.n) {
      const sel_word key = row.key(i);
      if (key > threshold) {
        const sel_word slot = atomicAdd(&sh.count, 1ull);
        if (slot < static_cast<sel_word>(kSelThreads)) sh.keys[slot] = key;
      } else if (key == threshold && remaining != 0) {
        const sel_word t = atomicAdd(&ws[ws_word::ties], 1ull);
        if (t < remaining) out[static_cast<sel_word>(k) - remaining + t] = threshold;
      }
    }
    __syncthreads();
    const sel_word c = sh.count;
    if (c != 0) {
      if (threadIdx.x == 0) {
        __threadfence();
        sh.base = atomicAdd(&ws[ws_word::emitted], c);
      }
      __syncthreads();
      if (static_cast<sel_word>(threadIdx.x) < c &&
          sh.base + threadIdx.x < static_cast<sel_word>(k)) {
        out[sh.base + threadIdx.x] = sh.keys[threadIdx.x];
      }
    }
    __syncthreads();
    if (threadIdx.x == 0) sh.count = 0;
    __syncthreads();
  }
}

struct EmitFinishShared {
  EmitShared emit;
  SortShared sort;
};

// Length of the shortest prefix of the k sorted keys whose float32 running sum reaches p; k when
// none does.
__device__ __forceinline__ int sorted_nucleus_count(const sel_word* sk, int k, float p) {
  float sum = 0.0f;
  for (int j = 0; j < k; ++j) {
    sum += key_value(sk[j]);
    if (sum >= p) return j + 1;
  }
  return k;
}

struct NucleusDraw {
  bool covered;  // false: the window of k < n keys does not hold the target mass
  float mass;    // kept mass (the window's mass when not covered)
  int kept;
  int token;
};

// Draw from the nucleus of the k sorted keys: weights 2^((v - max) log2 e), the kept count is the
// first prefix whose mass reaches target, and the drawn position the first whose running weight
// reaches mass * u.
__device__ __forceinline__ NucleusDraw nucleus_draw(const sel_word* sk, int k, int n, float target,
                                                    unsigned long long seed) {
  const float m = key_value(sk[0]);
  NucleusDraw d{true, 0.0f, 0, -1};
  for (int j = 0; j < k; ++j) {
    d.mass += ptx::ex2_approx((key_value(sk[j]) - m) * 1.4426950f);
    if (d.mass >= target) {
      d.kept = j + 1;
      break;
    }
  }
  if (d.kept == 0) {
    if (k < n) {
      d.covered = false;
      return d;
    }
    d.kept = k;
  }
  const float r = d.mass * splitmix_uniform(seed);
  float acc = 0.0f;
  int pick = d.kept - 1;
  for (int j = 0; j < d.kept; ++j) {
    acc += ptx::ex2_approx((key_value(sk[j]) - m) * 1.4426950f);
    if (acc >= r) {
      pick = j;
      break;
    }
  }
  d.token = key_index(sk[pick]);
  return d;
}

// Emission, then in the row's last block the sort of the k <= 1024 selected keys into sh.sort.sk.
// True only in that last block, whose threads then all hold the sorted window.
__device__ __forceinline__ bool emit_and_sort_window(const SelRow& row, int k,
                                                     EmitFinishShared& sh) {
  emit_selected(row, k, sh.emit);
  sel_word* ws = row.ws;
  if (!last_block_arrives(&ws[ws_word::ticket], &sh.sort.ticket, row.blocks)) return false;
  load_and_sort(sh.sort.sk, ws + ws_word::sort_a, k);
  return true;
}

// Emission, then (last block) the sort of the k <= 1024 keys, the outputs that args names, and
// either the nucleus count (sample == 0) or a draw from the nucleus of the window (sample != 0).
__device__ __forceinline__ void emit_finish_body(const SelRow& row, const SelArgs& args, int k,
                                                 unsigned long long seed, int sample,
                                                 EmitFinishShared& sh) {
  if (!emit_and_sort_window(row, k, sh)) return;
  sel_word* ws = row.ws;
  const sel_word* sk = sh.sort.sk;
  for (int i = threadIdx.x; i < k; i += kSelThreads) {
    if (args.vals != nullptr) args.vals[i] = key_value(sk[i]);
    if (args.idxs != nullptr) args.idxs[i] = key_index(sk[i]);
  }
  if (threadIdx.x != 0) return;
  if (sample == 0) {
    if (args.p > 0.0f && args.count != nullptr) *args.count = sorted_nucleus_count(sk, k, args.p);
    return;
  }
  const float total = reinterpret_cast<const volatile float*>(ws + ws_word::total)[0];
  const NucleusDraw d = nucleus_draw(sk, k, row.n, args.p * total, seed);
  if (!d.covered) {
    reinterpret_cast<float*>(ws + ws_word::covered)[0] = d.mass;
    return;
  }
  reinterpret_cast<int*>(ws + ws_word::token)[0] = d.token;
  if (args.count != nullptr) *args.count = d.kept;
}

// The batched form always draws: its target, seed and results are the row's entries of the
// per-row arrays instead of control words.
__device__ __forceinline__ void emit_finish_row_body(const SelRow& row, int k, float target,
                                                     unsigned long long seed, std::int64_t* token,
                                                     float* covered, EmitFinishShared& sh) {
  if (!emit_and_sort_window(row, k, sh)) return;
  if (threadIdx.x != 0) return;
  const NucleusDraw d = nucleus_draw(sh.sort.sk, k, row.n, target, seed);
  if (!d.covered) {
    *covered = d.mass;
    return;
  }
  *token = static_cast<std::int64_t>(static_cast<unsigned int>(d.token));
}

}  // namespace quandrel
