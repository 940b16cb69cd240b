// __half and __half2 as CUDA C++ sees them: 2-byte trivially copyable values, implicit conversion
// from float and the integer types (round to nearest even) and to float, arithmetic done in float
// and rounded once (float holds every exact sum/product/quotient of halves closely enough that the
// single rounding to binary16 is the correctly rounded result).
#pragma once

#include <cmath>
#include <cstdint>

#include <hostdevice/qualifiers.h>
#include <hostdevice/types_round.h>
#include <hostdevice/types_vector.h>

struct __half_raw {
  unsigned short x;
};
struct __half2_raw {
  unsigned short x, y;
};

struct alignas(2) __half {
  __half() = default;
  __host__ __device__ __half(__half_raw r) : bits_(r.x) {}
  __host__ __device__ __half(float f) : bits_(::hostdevice::detail::f32_to_f16_bits(f)) {}
  __host__ __device__ __half(double d)
      : bits_(::hostdevice::detail::f32_to_f16_bits(::hostdevice::detail::f64_to_f32_round_odd(d))) {}
  __host__ __device__ __half(short v) : __half(static_cast<float>(v)) {}
  __host__ __device__ __half(unsigned short v) : __half(static_cast<float>(v)) {}
  __host__ __device__ __half(int v) : __half(static_cast<double>(v)) {}
  __host__ __device__ __half(unsigned int v) : __half(static_cast<double>(v)) {}
  __host__ __device__ __half(long v) : __half(static_cast<double>(v)) {}
  __host__ __device__ __half(unsigned long v) : __half(static_cast<double>(v)) {}
  __host__ __device__ __half(long long v) : __half(static_cast<double>(v)) {}
  __host__ __device__ __half(unsigned long long v) : __half(static_cast<double>(v)) {}

  __host__ __device__ __half& operator=(__half_raw r) {
    bits_ = r.x;
    return *this;
  }
  __host__ __device__ operator __half_raw() const { return __half_raw{bits_}; }
  __host__ __device__ operator float() const { return ::hostdevice::detail::f16_bits_to_f32(bits_); }

 private:
  unsigned short bits_;
};

struct alignas(4) __half2 {
  __half x, y;
  __half2() = default;
  __host__ __device__ __half2(__half a, __half b) : x(a), y(b) {}
  __host__ __device__ __half2(__half2_raw r) : x(__half_raw{r.x}), y(__half_raw{r.y}) {}
  __host__ __device__ operator __half2_raw() const {
    return __half2_raw{static_cast<__half_raw>(x).x, static_cast<__half_raw>(y).x};
  }
};

static_assert(sizeof(__half) == 2 && alignof(__half) == 2, "__half layout");
static_assert(sizeof(__half2) == 4 && alignof(__half2) == 4, "__half2 layout");

// Conversions.
__host__ __device__ inline __half __float2half(float f) { return __half(f); }
__host__ __device__ inline __half __float2half_rn(float f) { return __half(f); }
__host__ __device__ inline __half __float2half_rz(float f) {
  return __half_raw{::hostdevice::detail::f32_to_f16_bits(f, ::hostdevice::detail::round_mode::toward_zero)};
}
__host__ __device__ inline __half __double2half(double d) { return __half(d); }
__host__ __device__ inline float __half2float(__half h) { return static_cast<float>(h); }
__host__ __device__ inline __half2 __float2half2_rn(float f) { return __half2(__half(f), __half(f)); }
__host__ __device__ inline __half2 __floats2half2_rn(float a, float b) { return __half2(__half(a), __half(b)); }
__host__ __device__ inline __half2 __float22half2_rn(float2 v) { return __half2(__half(v.x), __half(v.y)); }
__host__ __device__ inline float2 __half22float2(__half2 h) { return make_float2(float(h.x), float(h.y)); }
__host__ __device__ inline float __low2float(__half2 h) { return float(h.x); }
__host__ __device__ inline float __high2float(__half2 h) { return float(h.y); }
__host__ __device__ inline __half __low2half(__half2 h) { return h.x; }
__host__ __device__ inline __half __high2half(__half2 h) { return h.y; }
__host__ __device__ inline __half2 __halves2half2(__half a, __half b) { return __half2(a, b); }
__host__ __device__ inline __half2 __half2half2(__half a) { return __half2(a, a); }
__host__ __device__ inline __half2 make_half2(__half x, __half y) { return __half2(x, y); }
__host__ __device__ inline __half2 __lows2half2(__half2 a, __half2 b) { return __half2(a.x, b.x); }
__host__ __device__ inline __half2 __highs2half2(__half2 a, __half2 b) { return __half2(a.y, b.y); }
__host__ __device__ inline unsigned short __half_as_ushort(__half h) { return static_cast<__half_raw>(h).x; }
__host__ __device__ inline short __half_as_short(__half h) {
  return static_cast<short>(static_cast<__half_raw>(h).x);
}
__host__ __device__ inline __half __ushort_as_half(unsigned short u) { return __half_raw{u}; }
__host__ __device__ inline __half __short_as_half(short s) {
  return __half_raw{static_cast<unsigned short>(s)};
}
__host__ __device__ inline __half __int2half_rn(int v) { return __half(v); }

// Predicates and comparisons: the ordered forms are false on NaN, the `u` forms true.
__host__ __device__ inline bool __hisnan(__half a) { return std::isnan(float(a)); }
__host__ __device__ inline int __hisinf(__half a) {
  const float f = float(a);
  return std::isinf(f) ? (f < 0 ? -1 : 1) : 0;
}
__host__ __device__ inline bool __heq(__half a, __half b) { return float(a) == float(b); }
__host__ __device__ inline bool __hne(__half a, __half b) {
  return float(a) < float(b) || float(a) > float(b);
}
__host__ __device__ inline bool __hlt(__half a, __half b) { return float(a) < float(b); }
__host__ __device__ inline bool __hle(__half a, __half b) { return float(a) <= float(b); }
__host__ __device__ inline bool __hgt(__half a, __half b) { return float(a) > float(b); }
__host__ __device__ inline bool __hge(__half a, __half b) { return float(a) >= float(b); }
__host__ __device__ inline bool __hneu(__half a, __half b) { return !(float(a) == float(b)); }

// Arithmetic, one rounding per operation.
__host__ __device__ inline __half __hadd(__half a, __half b) { return __half(float(a) + float(b)); }
__host__ __device__ inline __half __hsub(__half a, __half b) { return __half(float(a) - float(b)); }
__host__ __device__ inline __half __hmul(__half a, __half b) { return __half(float(a) * float(b)); }
__host__ __device__ inline __half __hdiv(__half a, __half b) { return __half(float(a) / float(b)); }
__host__ __device__ inline __half __hadd_rn(__half a, __half b) { return __hadd(a, b); }  // never contracted here
__host__ __device__ inline __half __hsub_rn(__half a, __half b) { return __hsub(a, b); }  // never contracted here
__host__ __device__ inline __half __hmul_rn(__half a, __half b) { return __hmul(a, b); }  // never contracted here
__host__ __device__ inline __half __hfma(__half a, __half b, __half c) {
  return __half(std::fma(double(float(a)), double(float(b)), double(float(c))));
}
__host__ __device__ inline __half __hneg(__half a) { return __ushort_as_half(__half_as_ushort(a) ^ 0x8000u); }
__host__ __device__ inline __half __habs(__half a) { return __ushort_as_half(__half_as_ushort(a) & 0x7FFFu); }
__host__ __device__ inline __half __hmax(__half a, __half b) { return ::hostdevice::detail::nan_aware_max(a, b); }
__host__ __device__ inline __half __hmin(__half a, __half b) { return ::hostdevice::detail::nan_aware_min(a, b); }
__host__ __device__ inline __half __hmax_nan(__half a, __half b) { return ::hostdevice::detail::nan_propagating_max(a, b); }
__host__ __device__ inline __half __hmin_nan(__half a, __half b) { return ::hostdevice::detail::nan_propagating_min(a, b); }
__host__ __device__ inline __half hsqrt(__half a) { return __half(std::sqrt(float(a))); }
__host__ __device__ inline __half hexp(__half a) { return __half(std::exp(float(a))); }
__host__ __device__ inline __half hlog(__half a) { return __half(std::log(float(a))); }

__host__ __device__ inline __half2 __hadd2(__half2 a, __half2 b) { return __half2(__hadd(a.x, b.x), __hadd(a.y, b.y)); }
__host__ __device__ inline __half2 __hsub2(__half2 a, __half2 b) { return __half2(__hsub(a.x, b.x), __hsub(a.y, b.y)); }
__host__ __device__ inline __half2 __hmul2(__half2 a, __half2 b) { return __half2(__hmul(a.x, b.x), __hmul(a.y, b.y)); }
__host__ __device__ inline __half2 __h2div(__half2 a, __half2 b) { return __half2(__hdiv(a.x, b.x), __hdiv(a.y, b.y)); }
__host__ __device__ inline __half2 __hfma2(__half2 a, __half2 b, __half2 c) {
  return __half2(__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y));
}
__host__ __device__ inline __half2 __hneg2(__half2 a) { return __half2(__hneg(a.x), __hneg(a.y)); }
__host__ __device__ inline __half2 __habs2(__half2 a) { return __half2(__habs(a.x), __habs(a.y)); }
__host__ __device__ inline __half2 __hmax2(__half2 a, __half2 b) { return __half2(__hmax(a.x, b.x), __hmax(a.y, b.y)); }
__host__ __device__ inline __half2 __hmin2(__half2 a, __half2 b) { return __half2(__hmin(a.x, b.x), __hmin(a.y, b.y)); }

// Operators as the CUDA headers declare them (half op half; mixing with float is ambiguous there too).
__host__ __device__ inline __half operator+(__half a, __half b) { return __hadd(a, b); }
__host__ __device__ inline __half operator-(__half a, __half b) { return __hsub(a, b); }
__host__ __device__ inline __half operator*(__half a, __half b) { return __hmul(a, b); }
__host__ __device__ inline __half operator/(__half a, __half b) { return __hdiv(a, b); }
__host__ __device__ inline __half operator-(__half a) { return __hneg(a); }
__host__ __device__ inline __half operator+(__half a) { return a; }
__host__ __device__ inline __half& operator+=(__half& a, __half b) { return a = __hadd(a, b); }
__host__ __device__ inline __half& operator-=(__half& a, __half b) { return a = __hsub(a, b); }
__host__ __device__ inline __half& operator*=(__half& a, __half b) { return a = __hmul(a, b); }
__host__ __device__ inline __half& operator/=(__half& a, __half b) { return a = __hdiv(a, b); }
__host__ __device__ inline bool operator==(__half a, __half b) { return __heq(a, b); }
__host__ __device__ inline bool operator!=(__half a, __half b) { return __hneu(a, b); }
__host__ __device__ inline bool operator<(__half a, __half b) { return __hlt(a, b); }
__host__ __device__ inline bool operator<=(__half a, __half b) { return __hle(a, b); }
__host__ __device__ inline bool operator>(__half a, __half b) { return __hgt(a, b); }
__host__ __device__ inline bool operator>=(__half a, __half b) { return __hge(a, b); }
__host__ __device__ inline __half2 operator+(__half2 a, __half2 b) { return __hadd2(a, b); }
__host__ __device__ inline __half2 operator-(__half2 a, __half2 b) { return __hsub2(a, b); }
__host__ __device__ inline __half2 operator*(__half2 a, __half2 b) { return __hmul2(a, b); }
__host__ __device__ inline __half2 operator/(__half2 a, __half2 b) { return __h2div(a, b); }
__host__ __device__ inline __half2 operator-(__half2 a) { return __hneg2(a); }
__host__ __device__ inline __half2& operator+=(__half2& a, __half2 b) { return a = __hadd2(a, b); }
__host__ __device__ inline __half2& operator-=(__half2& a, __half2 b) { return a = __hsub2(a, b); }
__host__ __device__ inline __half2& operator*=(__half2& a, __half2 b) { return a = __hmul2(a, b); }
__host__ __device__ inline __half2& operator/=(__half2& a, __half2 b) { return a = __h2div(a, b); }
