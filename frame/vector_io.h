// Element and vector access shared by the elementwise, row-wise and attention kernels.
//
// The wide kernels move 16 bytes (float4, eight bfloat16 in a uint4) or 8 bytes (four bfloat16 or
// float16 in a ushort4) per thread in one aligned access. Which width a launch may use depends on every pointer of
// the call at once, so the alignment test takes them all together. bfloat16 and float16 are widened to
// float32 exactly and narrowed with round-to-nearest-even, one element at a time, so a result never depends
// on the access width that carried it.
#pragma once

#include <cstdint>
#include <cstring>

#include "frame/platform.h"

namespace quandrel {

// True when every pointer is aligned to `Bytes` (a power of two): the low bits of their bitwise OR
// are zero. It decides the kernel instance on the host, or a kernel's copy width for its own
// pointers; it never validates memory.
template <std::uintptr_t Bytes, class... P>
__host__ __device__ inline bool all_aligned(const P*... ptrs) {
  static_assert(Bytes != 0 && (Bytes & (Bytes - 1)) == 0, "alignment must be a power of two");
  const std::uintptr_t bits = (std::uintptr_t{0} | ... | reinterpret_cast<std::uintptr_t>(ptrs));
  return (bits & (Bytes - 1)) == 0;
}

// Loads through the read-only data path (the kernel must not write what it reads this way, except
// the element the same thread reads before it writes it).
template <class T>
__device__ __forceinline__ T load_readonly(const T* p) {
  return __ldg(p);
}

// Scalar element conversions: every computation is float32.
__device__ __forceinline__ float to_float(float v) { return v; }
__device__ __forceinline__ float to_float(__nv_bfloat16 v) { return __bfloat162float(v); }
__device__ __forceinline__ float to_float(__half v) { return __half2float(v); }

template <class T>
__device__ __forceinline__ T from_float(float v);
template <>
__device__ __forceinline__ float from_float<float>(float v) {
  return v;
}
template <>
__device__ __forceinline__ __nv_bfloat16 from_float<__nv_bfloat16>(float v) {
  return __float2bfloat16_rn(v);
}
template <>
__device__ __forceinline__ __half from_float<__half>(float v) {
  return __float2half_rn(v);
}

// Bit-level bfloat16 conversions used by the packed vectors.
__device__ __forceinline__ float bf16_bits_to_float(unsigned short bits) {
  return __uint_as_float(static_cast<unsigned int>(bits) << 16);
}
__device__ __forceinline__ unsigned short float_to_bf16_bits(float v) {
  const __nv_bfloat16 h = __float2bfloat16_rn(v);
  unsigned short bits;
  memcpy(&bits, &h, sizeof(bits));
  return bits;
}

// Four bfloat16 in address order: component x is the element at the lowest address.
__device__ __forceinline__ void unpack_bf16x4(const ushort4& v, float (&f)[4]) {
  f[0] = bf16_bits_to_float(v.x);
  f[1] = bf16_bits_to_float(v.y);
  f[2] = bf16_bits_to_float(v.z);
  f[3] = bf16_bits_to_float(v.w);
}
__device__ __forceinline__ ushort4 pack_bf16x4(const float (&f)[4]) {
  ushort4 v;
  v.x = float_to_bf16_bits(f[0]);
  v.y = float_to_bf16_bits(f[1]);
  v.z = float_to_bf16_bits(f[2]);
  v.w = float_to_bf16_bits(f[3]);
  return v;
}

// Bit-level float16 conversions and four float16 in address order, as for bfloat16.
__device__ __forceinline__ float half_bits_to_float(unsigned short bits) {
  return __half2float(__ushort_as_half(bits));
}
__device__ __forceinline__ unsigned short float_to_half_bits(float v) {
  return __half_as_ushort(__float2half_rn(v));
}
__device__ __forceinline__ void unpack_half4(const ushort4& v, float (&f)[4]) {
  f[0] = half_bits_to_float(v.x);
  f[1] = half_bits_to_float(v.y);
  f[2] = half_bits_to_float(v.z);
  f[3] = half_bits_to_float(v.w);
}
__device__ __forceinline__ ushort4 pack_half4(const float (&f)[4]) {
  ushort4 v;
  v.x = float_to_half_bits(f[0]);
  v.y = float_to_half_bits(f[1]);
  v.z = float_to_half_bits(f[2]);
  v.w = float_to_half_bits(f[3]);
  return v;
}

// Eight bfloat16 packed two to a 32-bit word; in each word the lower-address element is in the low
// 16 bits (the little-endian memory image of eight consecutive elements).
__device__ __forceinline__ void unpack_bf16_pair(unsigned int w, float& lo, float& hi) {
  lo = bf16_bits_to_float(static_cast<unsigned short>(w & 0xFFFFu));
  hi = bf16_bits_to_float(static_cast<unsigned short>(w >> 16));
}
__device__ __forceinline__ unsigned int pack_bf16_pair(float lo, float hi) {
  return static_cast<unsigned int>(float_to_bf16_bits(lo)) |
         (static_cast<unsigned int>(float_to_bf16_bits(hi)) << 16);
}
__device__ __forceinline__ void unpack_bf16x8(const uint4& v, float (&f)[8]) {
  unpack_bf16_pair(v.x, f[0], f[1]);
  unpack_bf16_pair(v.y, f[2], f[3]);
  unpack_bf16_pair(v.z, f[4], f[5]);
  unpack_bf16_pair(v.w, f[6], f[7]);
}
__device__ __forceinline__ uint4 pack_bf16x8(const float (&f)[8]) {
  uint4 v;
  v.x = pack_bf16_pair(f[0], f[1]);
  v.y = pack_bf16_pair(f[2], f[3]);
  v.z = pack_bf16_pair(f[4], f[5]);
  v.w = pack_bf16_pair(f[6], f[7]);
  return v;
}

}  // namespace quandrel
