// CUDA vector types with the sizes and alignments nvcc gives them, and their make_* functions.
// uint3 and dim3 belong to the runtime header (they describe launch geometry there).
#pragma once

#include <hostdevice/qualifiers.h>

#define QD_VECTOR1(name, T, align)                                     \
  struct alignas(align) name {                                         \
    T x;                                                               \
  };                                                                   \
  __host__ __device__ inline name make_##name(T x) { return name{x}; }
#define QD_VECTOR2(name, T, align)                                               \
  struct alignas(align) name {                                                   \
    T x, y;                                                                      \
  };                                                                             \
  __host__ __device__ inline name make_##name(T x, T y) { return name{x, y}; }
#define QD_VECTOR3(name, T, align)                                                       \
  struct alignas(align) name {                                                           \
    T x, y, z;                                                                           \
  };                                                                                     \
  __host__ __device__ inline name make_##name(T x, T y, T z) { return name{x, y, z}; }
#define QD_VECTOR4(name, T, align)                                                               \
  struct alignas(align) name {                                                                   \
    T x, y, z, w;                                                                                \
  };                                                                                             \
  __host__ __device__ inline name make_##name(T x, T y, T z, T w) { return name{x, y, z, w}; }

QD_VECTOR1(char1, signed char, 1)
QD_VECTOR2(char2, signed char, 2)
QD_VECTOR3(char3, signed char, 1)
QD_VECTOR4(char4, signed char, 4)
QD_VECTOR1(uchar1, unsigned char, 1)
QD_VECTOR2(uchar2, unsigned char, 2)
QD_VECTOR3(uchar3, unsigned char, 1)
QD_VECTOR4(uchar4, unsigned char, 4)
QD_VECTOR1(short1, short, 2)
QD_VECTOR2(short2, short, 4)
QD_VECTOR3(short3, short, 2)
QD_VECTOR4(short4, short, 8)
QD_VECTOR1(ushort1, unsigned short, 2)
QD_VECTOR2(ushort2, unsigned short, 4)
QD_VECTOR3(ushort3, unsigned short, 2)
QD_VECTOR4(ushort4, unsigned short, 8)
QD_VECTOR1(int1, int, 4)
QD_VECTOR2(int2, int, 8)
QD_VECTOR3(int3, int, 4)
QD_VECTOR4(int4, int, 16)
QD_VECTOR1(uint1, unsigned int, 4)
QD_VECTOR2(uint2, unsigned int, 8)
QD_VECTOR4(uint4, unsigned int, 16)
QD_VECTOR1(long1, long, 8)
QD_VECTOR2(long2, long, 16)
QD_VECTOR1(ulong1, unsigned long, 8)
QD_VECTOR2(ulong2, unsigned long, 16)
QD_VECTOR1(longlong1, long long, 8)
QD_VECTOR2(longlong2, long long, 16)
QD_VECTOR1(ulonglong1, unsigned long long, 8)
QD_VECTOR2(ulonglong2, unsigned long long, 16)
QD_VECTOR1(float1, float, 4)
QD_VECTOR2(float2, float, 8)
QD_VECTOR3(float3, float, 4)
QD_VECTOR4(float4, float, 16)
QD_VECTOR1(double1, double, 8)
QD_VECTOR2(double2, double, 16)

#undef QD_VECTOR1
#undef QD_VECTOR2
#undef QD_VECTOR3
#undef QD_VECTOR4
