// The project's inline-PTX wrappers, host-device side (frame/ptx_cuda.h has the same signatures as
// inline assembly). Asynchronous copies stay pending per device thread and land only at the wait
// that retires their group, so reading shared memory before the wait sees the old contents, as a
// missing wait would on a GPU; the race checker reports such a read with the copy. The MMA gathers
// the warp's fragments and computes each lane's own accumulator elements with the documented
// per-lane fragment layout; ldmatrix gathers the warp's row addresses and hands each lane its
// elements in the same documented layout. Each wrapper that touches memory is an ordinary call that
// reads or writes it where the kernel calls it, in program order with the kernel's own loads and
// stores, as the "memory" clobbers of the GPU wrappers keep it there.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <hostdevice/device.h>
#include <hostdevice/types.h>

namespace hostdevice {
namespace detail {

// Lane of the calling device thread within its warp (warps are consecutive linear thread ids).
inline unsigned lane_id() {
  return (threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z)) & 31u;
}

#if defined(QDHD_SANITIZE_THREAD)
// For the race checker (src/checker_accesses.cpp): a copy counts as a read of its source and a write
// of its destination by the device thread's copy unit when it is issued, ordered after what the
// thread did before; a group's completion is released at its commit and acquired at its wait. The
// bytes themselves move unseen.
QDHD_API void checker_async_copy_issued(void* smem, const void* gmem, unsigned size);
QDHD_API void checker_async_group_committed(const void* group);
QDHD_API void checker_async_group_landed(const void* group);
QDHD_API void checker_copy_unseen(void* dst, const void* src, unsigned size);
inline void copy_bytes(void* dst, const void* src, unsigned size) { checker_copy_unseen(dst, src, size); }
#else
inline void checker_async_copy_issued(void*, const void*, unsigned) {}
inline void checker_async_group_committed(const void*) {}
inline void checker_async_group_landed(const void*) {}
inline void copy_bytes(void* dst, const void* src, unsigned size) { std::memcpy(dst, src, size); }
#endif

struct PendingCopy {
  void* dst;
  unsigned size;
  unsigned char data[16];
};

struct AsyncCopies {
  // Issued copies in issue order, each committed group closed by a marker (size 0); those before
  // `next` have landed. One queue for every group, so that a thread allocates for its copies once.
  std::vector<PendingCopy> queue;
  std::size_t next = 0;
  unsigned committed = 0;  // groups committed so far
  unsigned retired = 0;    // groups landed so far
  // Copies issued and not counted yet, by width (4, 8, 16 bytes): counted at the next commit or when
  // the thread ends, so that a copy costs no update of the shared counters.
  unsigned long long uncounted[3] = {0, 0, 0};
  // The race checker's objects for the completion of groups, by their order of commit, and of what
  // is still pending when the thread ends. Groups kMarks commits apart share one: only with more
  // than kMarks groups pending would the wait for the older one also order the newer one's copies.
  static constexpr unsigned kMarks = 64;
  char marks[kMarks] = {};
  char finished = 0;

  std::size_t pending() const { return committed - retired; }
  void issue(const PendingCopy& c) {
    if (queue.capacity() == 0) queue.reserve(32);
    queue.push_back(c);
    ++uncounted[c.size == 16 ? 2 : c.size == 8 ? 1 : 0];
  }
  void count_issued() {
    for (unsigned i = 0; i < 3; ++i) {
      if (uncounted[i] != 0) count_async_copies(4u << i, uncounted[i]);
      uncounted[i] = 0;
    }
  }
  void commit() {
    count_issued();
    queue.push_back(PendingCopy{nullptr, 0, {}});
    checker_async_group_committed(&marks[committed++ % kMarks]);
  }
  void land_oldest() {
    for (; queue[next].size != 0; ++next) {
      const PendingCopy& c = queue[next];
      switch (c.size) {  // (fixed sizes, so that each copy is a move, not a call)
        case 16: copy_bytes(c.dst, c.data, 16); break;
        case 8: copy_bytes(c.dst, c.data, 8); break;
        default: copy_bytes(c.dst, c.data, 4); break;
      }
    }
    ++next;  // past the group's marker
    checker_async_group_landed(&marks[retired++ % kMarks]);
    // What has landed goes once it is most of the queue: a pipeline that never drains its groups
    // keeps a queue of bounded length.
    if (next == queue.size()) {
      queue.clear();
      next = 0;
    } else if (next >= 64 && 2 * next >= queue.size()) {
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(next));
      next = 0;
    }
  }
  // Copies still pending when the thread ends complete with it, for the checker too.
  ~AsyncCopies() {
    count_issued();
    checker_async_group_committed(&finished);
    checker_async_group_landed(&finished);
  }
};

// Both addresses must be aligned to the copy size, as cp.async requires; otherwise the kernel traps.
// (Inlined into the kernel, so that the race checker's report of a copy names the kernel's line.)
__attribute__((always_inline)) inline void issue_async_copy(void* smem, const void* gmem, unsigned size) {
  if ((reinterpret_cast<std::uintptr_t>(smem) | reinterpret_cast<std::uintptr_t>(gmem)) & (size - 1u)) __trap();
  PendingCopy c;
  c.dst = smem;
  c.size = size;
  checker_async_copy_issued(smem, gmem, size);
  copy_bytes(c.data, gmem, size);
  per_thread<AsyncCopies>().issue(c);
}

template <class Elem>
inline float mma_element(unsigned reg, unsigned which) {
  const unsigned short bits = static_cast<unsigned short>(which ? reg >> 16 : reg & 0xFFFFu);
  if constexpr (std::is_same<Elem, __half>::value) return f16_bits_to_f32(bits);
  else return bf16_bits_to_f32(bits);
}

// D = A * B + C for one m16n8k16 tile, A row-major 16x16, B column-major 16x8, f32 accumulators.
// Per-lane layout (groupID g = lane / 4, t = lane % 4):
//   A: reg r holds row g + 8*(r & 1), columns 2t + 8*(r >> 1) and the next one (low half first);
//   B: reg r holds rows 2t + 8*r and the next one, column g;
//   C/D: element i is row g + 8*(i >> 1), column 2t + (i & 1).
template <class Elem>
inline void mma_m16n8k16(float d[4], const unsigned a[4], const unsigned b[2], const float c[4]) {
  struct Fragments {
    unsigned a[4];
    unsigned b[2];
  };
  const Fragments mine{{a[0], a[1], a[2], a[3]}, {b[0], b[1]}};
  Fragments warp[32];
  warp_exchange(0xFFFFFFFFu, &mine, warp, sizeof(Fragments));
  const unsigned lane = lane_id(), g = lane >> 2, t = lane & 3u;
  float out[4];
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned row = g + 8u * (i >> 1), col = 2u * t + (i & 1u);
    float acc = c[i];
    for (unsigned k = 0; k < 16; ++k) {
      const Fragments& fa = warp[(row & 7u) * 4u + ((k & 7u) >> 1)];
      const Fragments& fb = warp[col * 4u + ((k & 7u) >> 1)];
      const float av = mma_element<Elem>(fa.a[(row >> 3) + 2u * (k >> 3)], k & 1u);
      const float bv = mma_element<Elem>(fb.b[k >> 3], k & 1u);
      acc += av * bv;  // the product of two 16-bit floats is exact in float
    }
    out[i] = acc;
  }
  for (unsigned i = 0; i < 4; ++i) d[i] = out[i];
}

// ldmatrix.x4 (.b16, m8n8): lane 8i + j names row j of matrix i (8 elements, 16-byte aligned, else
// the kernel traps); lane l receives in r[i] the elements (l / 4, 2 * (l % 4)) and (l / 4,
// 2 * (l % 4) + 1) of matrix i, or with `trans` the elements (2 * (l % 4), l / 4) and
// (2 * (l % 4) + 1, l / 4), the lower one in the low half.
inline void ldmatrix_x4(unsigned r[4], const void* row, bool trans) {
  if (reinterpret_cast<std::uintptr_t>(row) & 15u) __trap();
  const void* rows[32];
  warp_exchange(0xFFFFFFFFu, &row, rows, sizeof(const void*));
  const unsigned lane = lane_id(), g = lane >> 2, t = lane & 3u;
  auto element = [&](unsigned matrix, unsigned m_row, unsigned m_col) {
    unsigned short v;
    std::memcpy(&v, static_cast<const unsigned char*>(rows[8u * matrix + m_row]) + 2u * m_col, 2);
    return static_cast<unsigned>(v);
  };
  for (unsigned i = 0; i < 4; ++i) {
    r[i] = trans ? element(i, 2u * t, g) | element(i, 2u * t + 1u, g) << 16
                 : element(i, g, 2u * t) | element(i, g, 2u * t + 1u) << 16;
  }
}

}  // namespace detail
}  // namespace hostdevice

namespace quandrel {
namespace ptx {

// The hardware base-2 exponential (an approximation there; the host library's exp2 here).
inline float ex2_approx(float x) { return std::exp2(x); }

// 16 bytes global -> shared, bypassing L1.
__attribute__((always_inline)) inline void cp_async_cg16(void* smem, const void* gmem) { ::hostdevice::detail::issue_async_copy(smem, gmem, 16); }

// 4, 8 or 16 bytes global -> shared, cached at all levels.
template <int Bytes>
__attribute__((always_inline)) inline void cp_async_ca(void* smem, const void* gmem) {
  static_assert(Bytes == 4 || Bytes == 8 || Bytes == 16, "cp.async.ca copies 4, 8 or 16 bytes");
  ::hostdevice::detail::issue_async_copy(smem, gmem, Bytes);
}

// Closes the copies issued since the last commit into one group (possibly empty).
inline void cp_async_commit() { ::hostdevice::per_thread<::hostdevice::detail::AsyncCopies>().commit(); }

// Waits until at most N committed groups are still pending; the older ones land now.
template <int N>
inline void cp_async_wait() {
  static_assert(N >= 0 && N <= 7, "cp.async.wait_group takes 0..7");
  auto& q = ::hostdevice::per_thread<::hostdevice::detail::AsyncCopies>();
  while (q.pending() > static_cast<std::size_t>(N)) q.land_oldest();
}

// Every copy issued so far lands, committed or not.
inline void cp_async_wait_all() {
  cp_async_commit();
  cp_async_wait<0>();
}

// Warp-wide tensor-core multiply-accumulate m16n8k16, row.col, f32 accumulate; d may alias c.
inline void mma_m16n8k16_f16(float d[4], const unsigned a[4], const unsigned b[2], const float c[4]) {
  ::hostdevice::detail::mma_m16n8k16<__half>(d, a, b, c);
}
inline void mma_m16n8k16_bf16(float d[4], const unsigned a[4], const unsigned b[2], const float c[4]) {
  ::hostdevice::detail::mma_m16n8k16<__nv_bfloat16>(d, a, b, c);
}

// Warp-wide load of four 8x8 matrices of 16-bit elements from shared memory into fragment
// registers; `row` is this lane's row address (lane 8i + j: row j of matrix i).
inline void ldmatrix_x4(unsigned r[4], const void* row) { ::hostdevice::detail::ldmatrix_x4(r, row, false); }
// The same with every matrix transposed.
inline void ldmatrix_x4_trans(unsigned r[4], const void* row) { ::hostdevice::detail::ldmatrix_x4(r, row, true); }

}  // namespace ptx
}  // namespace quandrel
