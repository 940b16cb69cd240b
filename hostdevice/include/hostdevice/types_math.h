// Device math intrinsics, integer intrinsics and CUDA's global min/max overloads. The standard
// <cmath> functions (expf, erff, tanhf, fmaf, fmaxf, ...) come from the host library: glibc's fmaf
// is fused and its fmaxf/fminf follow C99 (a NaN operand yields the other one).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <hostdevice/qualifiers.h>
#include <hostdevice/types_bf16.h>
#include <hostdevice/types_fp16.h>

// Reinterpretation.
__host__ __device__ inline unsigned int __float_as_uint(float f) {
  unsigned int u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
__host__ __device__ inline int __float_as_int(float f) {
  int i;
  std::memcpy(&i, &f, sizeof i);
  return i;
}
__host__ __device__ inline float __uint_as_float(unsigned int u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}
__host__ __device__ inline float __int_as_float(int i) {
  float f;
  std::memcpy(&f, &i, sizeof f);
  return f;
}
__host__ __device__ inline long long __double_as_longlong(double d) {
  long long l;
  std::memcpy(&l, &d, sizeof l);
  return l;
}
__host__ __device__ inline double __longlong_as_double(long long l) {
  double d;
  std::memcpy(&d, &l, sizeof d);
  return d;
}
__host__ __device__ inline int __double2hiint(double d) {
  return static_cast<int>(static_cast<unsigned long long>(__double_as_longlong(d)) >> 32);
}
__host__ __device__ inline int __double2loint(double d) {
  return static_cast<int>(static_cast<unsigned int>(__double_as_longlong(d)));
}
__host__ __device__ inline double __hiloint2double(int hi, int lo) {
  return __longlong_as_double(static_cast<long long>(
      (static_cast<unsigned long long>(static_cast<unsigned int>(hi)) << 32) | static_cast<unsigned int>(lo)));
}

// Float to integer as cvt does it: NaN gives 0, out-of-range values saturate.
namespace hostdevice {
namespace detail {
template <class I>
inline I saturating_convert(double rounded) {
  if (std::isnan(rounded)) return 0;
  if (rounded <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (rounded >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(rounded);
}
}  // namespace detail
}  // namespace hostdevice

// Rounding a float to an integral value is exact in double, so only the saturation is left.
__host__ __device__ inline int __float2int_rn(float f) { return ::hostdevice::detail::saturating_convert<int>(std::nearbyint(double(f))); }
__host__ __device__ inline int __float2int_rz(float f) { return ::hostdevice::detail::saturating_convert<int>(std::trunc(double(f))); }
__host__ __device__ inline int __float2int_rd(float f) { return ::hostdevice::detail::saturating_convert<int>(std::floor(double(f))); }
__host__ __device__ inline int __float2int_ru(float f) { return ::hostdevice::detail::saturating_convert<int>(std::ceil(double(f))); }
__host__ __device__ inline unsigned int __float2uint_rn(float f) { return ::hostdevice::detail::saturating_convert<unsigned int>(std::nearbyint(double(f))); }
__host__ __device__ inline unsigned int __float2uint_rz(float f) { return ::hostdevice::detail::saturating_convert<unsigned int>(std::trunc(double(f))); }
__host__ __device__ inline long long __float2ll_rn(float f) { return ::hostdevice::detail::saturating_convert<long long>(std::nearbyint(double(f))); }
__host__ __device__ inline long long __float2ll_rz(float f) { return ::hostdevice::detail::saturating_convert<long long>(std::trunc(double(f))); }
__host__ __device__ inline unsigned long long __float2ull_rn(float f) { return ::hostdevice::detail::saturating_convert<unsigned long long>(std::nearbyint(double(f))); }
__host__ __device__ inline int __double2int_rn(double d) { return ::hostdevice::detail::saturating_convert<int>(std::nearbyint(d)); }
__host__ __device__ inline int __double2int_rz(double d) { return ::hostdevice::detail::saturating_convert<int>(std::trunc(d)); }
__host__ __device__ inline int __half2int_rn(__half h) { return __float2int_rn(float(h)); }
__host__ __device__ inline int __half2int_rz(__half h) { return __float2int_rz(float(h)); }
__host__ __device__ inline int __bfloat162int_rn(__nv_bfloat16 h) { return __float2int_rn(float(h)); }
__host__ __device__ inline int __bfloat162int_rz(__nv_bfloat16 h) { return __float2int_rz(float(h)); }
// The host's default rounding mode is to nearest even, which is what the _rn conversions ask for.
__host__ __device__ inline float __int2float_rn(int i) { return static_cast<float>(i); }
__host__ __device__ inline float __uint2float_rn(unsigned int u) { return static_cast<float>(u); }
__host__ __device__ inline float __ll2float_rn(long long l) { return static_cast<float>(l); }
__host__ __device__ inline float __ull2float_rn(unsigned long long u) { return static_cast<float>(u); }
__host__ __device__ inline double __int2double_rn(int i) { return static_cast<double>(i); }
__host__ __device__ inline float __double2float_rn(double d) { return static_cast<float>(d); }

// IEEE operations with the rounding named (never contracted into an fma).
__host__ __device__ inline float __fadd_rn(float a, float b) { return a + b; }
__host__ __device__ inline float __fsub_rn(float a, float b) { return a - b; }
__host__ __device__ inline float __fmul_rn(float a, float b) { return a * b; }
__host__ __device__ inline float __fdiv_rn(float a, float b) { return a / b; }
__host__ __device__ inline float __frcp_rn(float a) { return 1.0f / a; }
__host__ __device__ inline float __fsqrt_rn(float a) { return std::sqrt(a); }
__host__ __device__ inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
__host__ __device__ inline double __dadd_rn(double a, double b) { return a + b; }
__host__ __device__ inline double __dmul_rn(double a, double b) { return a * b; }
__host__ __device__ inline double __fma_rn(double a, double b, double c) { return std::fma(a, b, c); }
// 1/sqrt(x) through double, rounded once to float: correctly rounded for every float (checked
// exhaustively over [1, 4), which covers every significand at both exponent parities).
__host__ __device__ inline float __frsqrt_rn(float a) { return static_cast<float>(1.0 / std::sqrt(double(a))); }
__host__ __device__ inline float rsqrtf(float a) { return static_cast<float>(1.0 / std::sqrt(double(a))); }
__host__ __device__ inline double rsqrt(double a) { return 1.0 / std::sqrt(a); }
__host__ __device__ inline float rcbrtf(float a) { return 1.0f / std::cbrt(a); }

// The fast approximate intrinsics, computed the way the hardware composes them (ex2/lg2 with a
// float scale), so the large-argument error behaves like the device's.
__host__ __device__ inline float __expf(float x) { return std::exp2(x * 1.44269504088896340736f); }
__host__ __device__ inline float __exp10f(float x) { return std::exp2(x * 3.32192809488736234787f); }
__host__ __device__ inline float __logf(float x) { return std::log2(x) * 0.693147180559945309417f; }
__host__ __device__ inline float __log2f(float x) { return std::log2(x); }
__host__ __device__ inline float __log10f(float x) { return std::log2(x) * 0.301029995663981195214f; }
__host__ __device__ inline float __powf(float x, float y) { return std::exp2(y * std::log2(x)); }
__host__ __device__ inline float __sinf(float x) { return std::sin(x); }
__host__ __device__ inline float __cosf(float x) { return std::cos(x); }
__host__ __device__ inline float __tanf(float x) { return std::tan(x); }
__host__ __device__ inline void __sincosf(float x, float* s, float* c) {
  *s = std::sin(x);
  *c = std::cos(x);
}
// x/y, but 0 for 2^126 < |y| < 2^128 (the device takes the reciprocal first, which underflows).
__host__ __device__ inline float __fdividef(float x, float y) {
  const float ay = std::fabs(y);
  if (ay > 8.50705917302346158658e+37f && ay < std::numeric_limits<float>::infinity())
    return std::isinf(x) ? std::numeric_limits<float>::quiet_NaN() : x * 0.0f;
  return x / y;
}
__host__ __device__ inline float __saturatef(float x) {
  if (!(x > 0.0f)) return 0.0f;  // NaN and negatives, -0 included
  return x > 1.0f ? 1.0f : x;
}

// Integer intrinsics.
__host__ __device__ inline int __popc(unsigned int x) { return __builtin_popcount(x); }
__host__ __device__ inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
__host__ __device__ inline int __ffs(int x) { return __builtin_ffs(x); }
__host__ __device__ inline int __ffsll(long long x) { return __builtin_ffsll(x); }
__host__ __device__ inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned int>(x)); }
__host__ __device__ inline int __clzll(long long x) {
  return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x));
}
__host__ __device__ inline unsigned int __brev(unsigned int x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  return __builtin_bswap32(x);
}
__host__ __device__ inline unsigned long long __brevll(unsigned long long x) {
  return (static_cast<unsigned long long>(__brev(static_cast<unsigned int>(x))) << 32) |
         __brev(static_cast<unsigned int>(x >> 32));
}
__host__ __device__ inline unsigned int __byte_perm(unsigned int x, unsigned int y, unsigned int s) {
  const unsigned long long bytes = (static_cast<unsigned long long>(y) << 32) | x;
  unsigned int r = 0;
  for (int i = 0; i < 4; ++i) r |= static_cast<unsigned int>((bytes >> (((s >> (4 * i)) & 7u) * 8)) & 0xFFu) << (8 * i);
  return r;
}
__host__ __device__ inline unsigned int __funnelshift_l(unsigned int lo, unsigned int hi, unsigned int shift) {
  const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned int>((v << (shift & 31u)) >> 32);
}
__host__ __device__ inline unsigned int __funnelshift_r(unsigned int lo, unsigned int hi, unsigned int shift) {
  const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned int>(v >> (shift & 31u));
}
// Four-way byte dot product with 32-bit accumulate (wrapping, as the hardware does).
__host__ __device__ inline int __dp4a(int a, int b, int c) {
  unsigned int acc = static_cast<unsigned int>(c);
  for (int i = 0; i < 4; ++i)
    acc += static_cast<unsigned int>(static_cast<int>(static_cast<signed char>(a >> (8 * i))) *
                                     static_cast<int>(static_cast<signed char>(b >> (8 * i))));
  return static_cast<int>(acc);
}
__host__ __device__ inline unsigned int __dp4a(unsigned int a, unsigned int b, unsigned int c) {
  for (int i = 0; i < 4; ++i) c += ((a >> (8 * i)) & 0xFFu) * ((b >> (8 * i)) & 0xFFu);
  return c;
}
__host__ __device__ inline int __dp4a(char4 a, char4 b, int c) {
  int ia, ib;
  std::memcpy(&ia, &a, 4);
  std::memcpy(&ib, &b, 4);
  return __dp4a(ia, ib, c);
}
__host__ __device__ inline unsigned int __dp4a(uchar4 a, uchar4 b, unsigned int c) {
  unsigned int ua, ub;
  std::memcpy(&ua, &a, 4);
  std::memcpy(&ub, &b, 4);
  return __dp4a(ua, ub, c);
}
__host__ __device__ inline unsigned int __umulhi(unsigned int a, unsigned int b) {
  return static_cast<unsigned int>((static_cast<unsigned long long>(a) * b) >> 32);
}
__host__ __device__ inline int __mulhi(int a, int b) {
  return static_cast<int>((static_cast<long long>(a) * b) >> 32);
}
namespace hostdevice {
namespace detail {
__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;
}  // namespace detail
}  // namespace hostdevice
__host__ __device__ inline unsigned long long __umul64hi(unsigned long long a, unsigned long long b) {
  return static_cast<unsigned long long>((static_cast<::hostdevice::detail::u128>(a) * b) >> 64);
}
__host__ __device__ inline long long __mul64hi(long long a, long long b) {
  return static_cast<long long>((static_cast<::hostdevice::detail::i128>(a) * b) >> 64);
}
// Product of the low 24 bits of each operand (sign-extended), low 32 bits of the result.
__host__ __device__ inline int __mul24(int a, int b) {
  const long long sa = static_cast<long long>(static_cast<unsigned int>(a) << 8) << 32 >> 40;
  const long long sb = static_cast<long long>(static_cast<unsigned int>(b) << 8) << 32 >> 40;
  return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long long>(sa * sb)));
}
__host__ __device__ inline unsigned int __umul24(unsigned int a, unsigned int b) {
  return (a & 0xFFFFFFu) * (b & 0xFFFFFFu);
}
__host__ __device__ inline unsigned int __sad(int a, int b, unsigned int c) {
  return c + static_cast<unsigned int>(a > b ? static_cast<long long>(a) - b : static_cast<long long>(b) - a);
}
__host__ __device__ inline unsigned int __usad(unsigned int a, unsigned int b, unsigned int c) {
  return c + (a > b ? a - b : b - a);
}

// The read-only data path is a plain load here.
template <class T>
__host__ __device__ inline T __ldg(const T* p) {
  return *p;
}

// CUDA's global min/max: same-type overloads plus the signed/unsigned mixes that CUDA resolves to
// the unsigned type; float ones follow fminf/fmaxf.
#define QD_MINMAX(T)                                                \
  __host__ __device__ inline T min(T a, T b) { return b < a ? b : a; } \
  __host__ __device__ inline T max(T a, T b) { return a < b ? b : a; }
QD_MINMAX(int)
QD_MINMAX(unsigned int)
QD_MINMAX(long)
QD_MINMAX(unsigned long)
QD_MINMAX(long long)
QD_MINMAX(unsigned long long)
#undef QD_MINMAX
#define QD_MINMAX_MIXED(S, U)                                                              \
  __host__ __device__ inline U min(S a, U b) { return min(static_cast<U>(a), b); }        \
  __host__ __device__ inline U min(U a, S b) { return min(a, static_cast<U>(b)); }        \
  __host__ __device__ inline U max(S a, U b) { return max(static_cast<U>(a), b); }        \
  __host__ __device__ inline U max(U a, S b) { return max(a, static_cast<U>(b)); }
QD_MINMAX_MIXED(int, unsigned int)
QD_MINMAX_MIXED(long, unsigned long)
QD_MINMAX_MIXED(long long, unsigned long long)
#undef QD_MINMAX_MIXED
__host__ __device__ inline float min(float a, float b) { return std::fmin(a, b); }
__host__ __device__ inline float max(float a, float b) { return std::fmax(a, b); }
__host__ __device__ inline double min(double a, double b) { return std::fmin(a, b); }
__host__ __device__ inline double max(double a, double b) { return std::fmax(a, b); }
__host__ __device__ inline double min(float a, double b) { return std::fmin(double(a), b); }
__host__ __device__ inline double min(double a, float b) { return std::fmin(a, double(b)); }
__host__ __device__ inline double max(float a, double b) { return std::fmax(double(a), b); }
__host__ __device__ inline double max(double a, float b) { return std::fmax(a, double(b)); }
