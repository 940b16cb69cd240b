// Four-element chunks of the attention tensors: every row of q, k, v and out moves as chunks of 4
// consecutive elements, 16 bytes for float and 8 bytes for the 16-bit types, in one aligned access
// (tensors must start at 4-element-aligned addresses). Values are float32 in registers: 16-bit
// elements are widened exactly and narrowed with round-to-nearest-even.
#pragma once

#include "frame/platform.h"
#include "frame/vector_io.h"

namespace quandrel {

struct chunk4 {
  float v[4];
};

// Loads chunk c of a row through the read-only data path.
template <class T>
__device__ __forceinline__ chunk4 load_chunk(const T* row, int c);

template <>
__device__ __forceinline__ chunk4 load_chunk<float>(const float* row, int c) {
  const float4 x = load_readonly(reinterpret_cast<const float4*>(row) + c);
  return chunk4{{x.x, x.y, x.z, x.w}};
}
template <>
__device__ __forceinline__ chunk4 load_chunk<__nv_bfloat16>(const __nv_bfloat16* row, int c) {
  chunk4 out;
  unpack_bf16x4(load_readonly(reinterpret_cast<const ushort4*>(row) + c), out.v);
  return out;
}
template <>
__device__ __forceinline__ chunk4 load_chunk<__half>(const __half* row, int c) {
  chunk4 out;
  unpack_half4(load_readonly(reinterpret_cast<const ushort4*>(row) + c), out.v);
  return out;
}

// Stores chunk c of a row.
template <class T>
__device__ __forceinline__ void store_chunk(T* row, int c, const chunk4& x);

template <>
__device__ __forceinline__ void store_chunk<float>(float* row, int c, const chunk4& x) {
  reinterpret_cast<float4*>(row)[c] = make_float4(x.v[0], x.v[1], x.v[2], x.v[3]);
}
template <>
__device__ __forceinline__ void store_chunk<__nv_bfloat16>(__nv_bfloat16* row, int c, const chunk4& x) {
  reinterpret_cast<ushort4*>(row)[c] = pack_bf16x4(x.v);
}
template <>
__device__ __forceinline__ void store_chunk<__half>(__half* row, int c, const chunk4& x) {
  reinterpret_cast<ushort4*>(row)[c] = pack_half4(x.v);
}

}  // namespace quandrel
