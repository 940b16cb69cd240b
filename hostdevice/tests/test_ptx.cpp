// The inline-PTX wrappers on the host device: async copies land only at the wait that retires their
// group and trap when misaligned; the m16n8k16 MMA and ldmatrix follow the documented per-lane
// fragment layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <hostdevice/ptx.h>

#include "test_ptx_support.h"

namespace {

using qdtest::DeviceBuffer;
using qdtest::run;
namespace ptx = quandrel::ptx;

constexpr unsigned kSentinel = 0xDEADBEEFu;

// Each thread copies three groups into its own shared slots and records, after every wait, which
// slots already hold the copied data (bit g set: group g landed).
__global__ void group_landing_kernel(const unsigned* g, unsigned* seen) {
  __shared__ __align__(16) unsigned s[32][8];
  const unsigned t = threadIdx.x;
  for (unsigned i = 0; i < 8; ++i) s[t][i] = kSentinel;
  const unsigned* src = g + t * 8;
  auto landed = [&] {
    return unsigned(s[t][0] == src[0] && s[t][3] == src[3]) | unsigned(s[t][4] == src[4] && s[t][5] == src[5]) << 1 |
           unsigned(s[t][6] == src[6]) << 2 | unsigned(s[t][7] == src[7]) << 3;
  };
  ptx::cp_async_cg16(&s[t][0], src);            // group 0: 16 bytes
  ptx::cp_async_commit();
  ptx::cp_async_ca<8>(&s[t][4], src + 4);       // group 1: 8 bytes
  ptx::cp_async_commit();
  ptx::cp_async_ca<4>(&s[t][6], src + 6);       // group 2: 4 bytes
  ptx::cp_async_commit();
  ptx::cp_async_ca<4>(&s[t][7], src + 7);       // not committed
  seen[t * 5 + 0] = landed();
  ptx::cp_async_wait<2>();
  seen[t * 5 + 1] = landed();
  ptx::cp_async_wait<1>();
  seen[t * 5 + 2] = landed();
  ptx::cp_async_wait<0>();                      // retires committed groups only
  seen[t * 5 + 3] = landed();
  ptx::cp_async_wait_all();
  seen[t * 5 + 4] = landed();
}

TEST(AsyncCopy, DataLandsOnlyAtTheWaitThatRetiresItsGroup) {
#if defined(QDHD_SANITIZE_THREAD)
  GTEST_SKIP() << "reads copy destinations before their wait: the race checker reports it (test_race_checker.cpp)";
#endif
  std::vector<unsigned> src(32 * 8);
  for (unsigned i = 0; i < src.size(); ++i) src[i] = 0x1000u + i;
  DeviceBuffer<unsigned> g(src), seen(32 * 5);
  ASSERT_TRUE((run<&group_landing_kernel>(dim3(1), dim3(32), g.get(), seen.get())));
  const std::vector<unsigned> got = seen.read();
  for (unsigned t = 0; t < 32; ++t) {
    EXPECT_EQ(got[t * 5 + 0], 0u) << t;
    EXPECT_EQ(got[t * 5 + 1], 1u) << t;
    EXPECT_EQ(got[t * 5 + 2], 3u) << t;
    EXPECT_EQ(got[t * 5 + 3], 7u) << t;
    EXPECT_EQ(got[t * 5 + 4], 15u) << t;
  }
}

// One thread issues a copy of `bytes` at the given byte offsets into shared and global memory.
__global__ void misaligned_copy_kernel(const unsigned char* g, int bytes, int smem_off, int gmem_off) {
  __shared__ __align__(16) unsigned char s[64];
  if (bytes == 16) ptx::cp_async_cg16(s + smem_off, g + gmem_off);
  if (bytes == 8) ptx::cp_async_ca<8>(s + smem_off, g + gmem_off);
  if (bytes == 4) ptx::cp_async_ca<4>(s + smem_off, g + gmem_off);
  ptx::cp_async_wait_all();
}

TEST(AsyncCopy, MisalignedAddressesTrap) {
  struct Case {
    int bytes, smem_off, gmem_off;
    bool ok;
  };
  const Case cases[] = {
      {16, 16, 32, true}, {16, 8, 0, false}, {16, 0, 4, false}, {8, 8, 24, true},
      {8, 4, 0, false},   {8, 0, 12, false}, {4, 4, 8, true},   {4, 2, 0, false}, {4, 0, 1, false},
  };
  DeviceBuffer<unsigned char> g(64);
  for (const Case& c : cases)
    EXPECT_EQ((run<&misaligned_copy_kernel>(dim3(1), dim3(1), static_cast<const unsigned char*>(g.get()), c.bytes,
                                            c.smem_off, c.gmem_off)),
              c.ok)
        << c.bytes << " bytes at smem+" << c.smem_off << ", gmem+" << c.gmem_off;
}

// Packs A (16x16 row-major) and B (16x8, stored as B^T row-major, i.e. column-major B) into the
// documented per-lane registers, runs one MMA with C, and scatters D back to row-major 16x8.
template <class T, bool Bf16>
__global__ void mma_kernel(const T* a, const T* bt, const float* c, float* d, int alias) {
  const unsigned lane = threadIdx.x, g = lane / 4, t = lane % 4;
  auto pack = [](T lo, T hi) {
    unsigned short l, h;
    std::memcpy(&l, &lo, 2);
    std::memcpy(&h, &hi, 2);
    return unsigned(l) | unsigned(h) << 16;
  };
  unsigned ra[4], rb[2];
  for (unsigned r = 0; r < 4; ++r) {
    // elements a_{2r}, a_{2r+1}: rows g (i in 0,1,4,5) or g+8; columns 2t+(i&1), +8 for i >= 4
    const unsigned i = 2 * r, row = (i % 4 < 2) ? g : g + 8, col = 2 * t + (i >= 4 ? 8 : 0);
    ra[r] = pack(a[row * 16 + col], a[row * 16 + col + 1]);
  }
  for (unsigned r = 0; r < 2; ++r) {
    const unsigned k = 2 * t + (r ? 8 : 0);  // rows of b_{2r}, b_{2r+1}; column g
    rb[r] = pack(bt[g * 16 + k], bt[g * 16 + k + 1]);
  }
  float acc[4], out[4];
  for (unsigned i = 0; i < 4; ++i) acc[i] = c[(g + (i >= 2 ? 8 : 0)) * 8 + 2 * t + (i & 1)];
  float* dst = alias ? acc : out;
  if (Bf16) ptx::mma_m16n8k16_bf16(dst, ra, rb, acc);
  else ptx::mma_m16n8k16_f16(dst, ra, rb, acc);
  for (unsigned i = 0; i < 4; ++i) d[(g + (i >= 2 ? 8 : 0)) * 8 + 2 * t + (i & 1)] = dst[i];
}

template <class T, bool Bf16>
void check_mma(int alias) {
  // Small integers and halves: every product and partial sum is exact, so the result is too.
  std::vector<T> a(256), bt(128);
  std::vector<float> fa(256), fb(128), c(128);
  for (int i = 0; i < 256; ++i) fa[i] = float((i * 7 + i / 16) % 11 - 5) * 0.5f;
  for (int i = 0; i < 128; ++i) fb[i] = float((i * 5 + 3 * (i / 16)) % 9 - 4);
  for (int i = 0; i < 128; ++i) c[i] = float(i % 13) - 6.0f;
  for (int i = 0; i < 256; ++i) a[i] = T(fa[i]);
  for (int i = 0; i < 128; ++i) bt[i] = T(fb[i]);
  DeviceBuffer<T> da(a), db(bt);
  DeviceBuffer<float> dc(c), dd(128);
  ASSERT_TRUE((run<&mma_kernel<T, Bf16>>(dim3(1), dim3(32), static_cast<const T*>(da.get()),
                                         static_cast<const T*>(db.get()), static_cast<const float*>(dc.get()),
                                         dd.get(), alias)));
  const std::vector<float> d = dd.read();
  for (int m = 0; m < 16; ++m)
    for (int n = 0; n < 8; ++n) {
      double want = c[m * 8 + n];
      for (int k = 0; k < 16; ++k) want += double(fa[m * 16 + k]) * fb[n * 16 + k];
      ASSERT_EQ(double(d[m * 8 + n]), want) << "row " << m << " col " << n;
    }
}

TEST(Mma, F16FollowsThePerLaneFragmentLayout) {
  check_mma<__half, false>(0);
  check_mma<__half, false>(1);  // d aliasing c
}

TEST(Mma, Bf16FollowsThePerLaneFragmentLayout) { check_mma<__nv_bfloat16, true>(0); }

__global__ void mma_missing_lane_kernel(float* d) {
  if (threadIdx.x == 31) return;
  const unsigned a[4] = {0, 0, 0, 0}, b[2] = {0, 0};
  float acc[4] = {0, 0, 0, 0};
  ptx::mma_m16n8k16_f16(acc, a, b, acc);
  d[threadIdx.x] = acc[0];
}

TEST(Mma, IsAWarpCollective) {
  DeviceBuffer<float> d(32);
  EXPECT_FALSE((run<&mma_missing_lane_kernel>(dim3(1), dim3(32), d.get())));
}

// Four 8x8 matrices in shared rows of 24 elements (48 bytes), element (m, r, c) = m * 256 + r * 16 + c;
// lane 8m + r names row r of matrix m, `misalign` elements off for lane 5.
__global__ void ldmatrix_kernel(unsigned* out, int trans, int misalign) {
  __shared__ __align__(16) unsigned short tile[4 * 8 * 24];
  const unsigned lane = threadIdx.x;
  for (unsigned i = lane; i < 4 * 8 * 24; i += 32)
    tile[i] = static_cast<unsigned short>((i / 192) * 256 + (i / 24 % 8) * 16 + i % 24);
  __syncwarp();
  const unsigned short* row = tile + lane * 24 + (lane == 5 ? misalign : 0);
  unsigned r[4];
  if (trans) ptx::ldmatrix_x4_trans(r, row);
  else ptx::ldmatrix_x4(r, row);
  for (unsigned i = 0; i < 4; ++i) out[lane * 4 + i] = r[i];
}

TEST(Ldmatrix, FollowsThePerLaneFragmentLayout) {
  for (int trans = 0; trans < 2; ++trans) {
    DeviceBuffer<unsigned> out(128);
    ASSERT_TRUE((run<&ldmatrix_kernel>(dim3(1), dim3(32), out.get(), trans, 0)));
    const std::vector<unsigned> got = out.read();
    for (unsigned lane = 0; lane < 32; ++lane) {
      const unsigned g = lane / 4, t = lane % 4;
      for (unsigned m = 0; m < 4; ++m) {
        // plain: row g, columns 2t and 2t + 1; transposed: rows 2t and 2t + 1, column g
        const unsigned lo = trans ? m * 256 + (2 * t) * 16 + g : m * 256 + g * 16 + 2 * t;
        const unsigned hi = trans ? lo + 16 : lo + 1;
        EXPECT_EQ(got[lane * 4 + m], lo | hi << 16) << "trans " << trans << " lane " << lane << " matrix " << m;
      }
    }
  }
}

TEST(Ldmatrix, MisalignedRowTraps) {
  DeviceBuffer<unsigned> out(128);
  EXPECT_FALSE((run<&ldmatrix_kernel>(dim3(1), dim3(32), out.get(), 0, 4)));  // 8 bytes off
  EXPECT_FALSE((run<&ldmatrix_kernel>(dim3(1), dim3(32), out.get(), 1, 1)));
}

__global__ void ex2_kernel(float* out) {
  out[0] = ptx::ex2_approx(3.0f);
  out[1] = ptx::ex2_approx(-INFINITY);
  out[2] = ptx::ex2_approx(-1.5f);
}

TEST(Ex2Approx, IsTheBaseTwoExponential) {
  DeviceBuffer<float> out(3);
  ASSERT_TRUE((run<&ex2_kernel>(dim3(1), dim3(1), out.get())));
  const std::vector<float> v = out.read();
  EXPECT_EQ(v[0], 8.0f);
  EXPECT_EQ(v[1], 0.0f);
  EXPECT_NEAR(v[2], 0.35355339f, 1e-6f);
}

}  // namespace
