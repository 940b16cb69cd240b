// 16-bit floats and their pairs travel through warp shuffles unchanged (2- and 4-byte moves).
#include <gtest/gtest.h>

#include <vector>

#include "test_ptx_support.h"

namespace {

using qdtest::DeviceBuffer;
using qdtest::run;

__global__ void shuffle_halves_kernel(const unsigned short* in, unsigned short* out) {
  const unsigned t = threadIdx.x;
  const __half h = __ushort_as_half(in[t]);
  const __nv_bfloat16 b = __ushort_as_bfloat16(in[t]);
  const __nv_bfloat162 pair(b, __hneg(b));
  out[t] = __half_as_ushort(__shfl_xor_sync(0xFFFFFFFFu, h, 5));
  const __nv_bfloat162 got = __shfl_sync(0xFFFFFFFFu, pair, (t + 3) % 32);
  out[32 + t] = __bfloat16_as_ushort(got.x);
  out[64 + t] = __bfloat16_as_ushort(got.y);
}

TEST(HalfTypes, SurviveWarpShuffles) {
  std::vector<unsigned short> in(32);
  for (unsigned t = 0; t < 32; ++t) in[t] = static_cast<unsigned short>(0x3C00u + t * 0x0111u);
  in[9] = 0x7E01;  // a NaN payload moves bit for bit
  DeviceBuffer<unsigned short> din(in), dout(96);
  ASSERT_TRUE((run<&shuffle_halves_kernel>(dim3(1), dim3(32), static_cast<const unsigned short*>(din.get()),
                                           dout.get())));
  const std::vector<unsigned short> out = dout.read();
  for (unsigned t = 0; t < 32; ++t) {
    EXPECT_EQ(out[t], in[t ^ 5]) << t;
    EXPECT_EQ(out[32 + t], in[(t + 3) % 32]) << t;
    EXPECT_EQ(out[64 + t], in[(t + 3) % 32] ^ 0x8000u) << t;
  }
}

}  // namespace
