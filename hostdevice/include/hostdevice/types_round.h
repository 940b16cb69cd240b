// Bit-exact narrowing of float and double to binary16 and bfloat16, round-to-nearest-even, NaN kept
// a NaN (its sign and top payload bits survive, the quiet bit is forced so no NaN turns into inf).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include <hostdevice/qualifiers.h>

namespace hostdevice {
namespace detail {

inline std::uint32_t f32_bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
inline float f32_from_bits(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Rounds `value` (an unsigned magnitude) right by `shift` bits, ties to even.
inline std::uint32_t shift_round_even(std::uint32_t value, int shift) {
  const std::uint32_t q = value >> shift;
  const std::uint32_t rem = value & ((1u << shift) - 1u);
  const std::uint32_t half = 1u << (shift - 1);
  return (rem > half || (rem == half && (q & 1u))) ? q + 1u : q;
}

enum class round_mode { nearest_even, toward_zero };

inline std::uint16_t f32_to_f16_bits(float f, round_mode mode = round_mode::nearest_even) {
  const std::uint32_t u = f32_bits(f);
  const std::uint16_t sign = static_cast<std::uint16_t>((u >> 16) & 0x8000u);
  const std::uint32_t mag = u & 0x7FFFFFFFu;
  if (mag > 0x7F800000u)  // NaN
    return static_cast<std::uint16_t>(sign | 0x7E00u | ((mag >> 13) & 0x03FFu));
  if (mode == round_mode::toward_zero) {
    if (mag >= 0x47800000u)  // >= 65536: inf stays inf, finite saturates at 65504
      return static_cast<std::uint16_t>(sign | (mag == 0x7F800000u ? 0x7C00u : 0x7BFFu));
  } else if (mag >= 0x477FF000u) {  // >= 65520, the midpoint between 65504 and 2^16
    return static_cast<std::uint16_t>(sign | 0x7C00u);
  }
  const int exp = static_cast<int>(mag >> 23);
  const std::uint32_t mant = (mag & 0x007FFFFFu) | 0x00800000u;
  if (exp < 113) {  // below 2^-14: a binary16 subnormal, value = q * 2^-24
    const int shift = 126 - exp;
    if (shift > 24 || exp == 0) return sign;  // under half of the smallest subnormal
    const std::uint32_t q =
        mode == round_mode::toward_zero ? mant >> shift : shift_round_even(mant, shift);
    return static_cast<std::uint16_t>(sign | q);  // q == 0x400 is the smallest normal
  }
  const std::uint32_t base = (static_cast<std::uint32_t>(exp - 112) << 10) | ((mag >> 13) & 0x3FFu);
  if (mode == round_mode::toward_zero) return static_cast<std::uint16_t>(sign | base);
  const std::uint32_t rem = mag & 0x1FFFu;
  const std::uint32_t r = (rem > 0x1000u || (rem == 0x1000u && (base & 1u))) ? base + 1u : base;
  return static_cast<std::uint16_t>(sign | r);  // a carry moves into the exponent correctly
}

inline float f16_bits_to_f32(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t mant = h & 0x3FFu;
  if (exp == 0x1Fu) return f32_from_bits(sign | 0x7F800000u | (mant << 13));
  if (exp != 0) return f32_from_bits(sign | ((exp + 112u) << 23) | (mant << 13));
  if (mant == 0) return f32_from_bits(sign);
  int e = 113;  // normalise the subnormal
  while (!(mant & 0x400u)) {
    mant <<= 1;
    --e;
  }
  return f32_from_bits(sign | (static_cast<std::uint32_t>(e) << 23) | ((mant & 0x3FFu) << 13));
}

inline std::uint16_t f32_to_bf16_bits(float f, round_mode mode = round_mode::nearest_even) {
  const std::uint32_t u = f32_bits(f);
  if ((u & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((u >> 16) | 0x0040u);
  if (mode == round_mode::toward_zero) return static_cast<std::uint16_t>(u >> 16);
  // Adding 0x7FFF plus the kept LSB rounds to nearest even; overflow lands exactly on inf.
  return static_cast<std::uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

inline float bf16_bits_to_f32(std::uint16_t b) {
  return f32_from_bits(static_cast<std::uint32_t>(b) << 16);
}

// Double to float rounding to odd: the inexact case keeps a sticky LSB, so a second rounding to a
// format of 22 bits or fewer gives the correctly rounded result of the double.
inline float f64_to_f32_round_odd(double d) {
  if (std::isnan(d)) return static_cast<float>(d);
  float f = static_cast<float>(d);
  if (std::isinf(f) && !std::isinf(d)) f = std::copysign(3.40282346638528859812e+38f, f);
  if (static_cast<double>(f) == d) return f;
  if (std::fabs(static_cast<double>(f)) > std::fabs(d)) f = std::nextafter(f, 0.0f);
  return f32_from_bits(f32_bits(f) | 1u);
}

}  // namespace detail
}  // namespace hostdevice

namespace hostdevice {
namespace detail {

// max/min of two 16-bit floats (anything with a float conversion): a NaN operand yields the other
// one, two NaNs the canonical NaN 0x7FFF, and +0 counts as greater than -0.
template <class H>
std::uint16_t h16_bits(H h) {
  static_assert(sizeof(H) == 2, "16-bit float");
  std::uint16_t u;
  std::memcpy(&u, &h, sizeof u);
  return u;
}
template <class H>
H h16_from_bits(std::uint16_t u) {
  H h;
  std::memcpy(static_cast<void*>(&h), &u, sizeof u);
  return h;
}
template <class H>
H nan_aware_max(H a, H b) {
  const float fa = static_cast<float>(a), fb = static_cast<float>(b);
  if (std::isnan(fa)) return std::isnan(fb) ? h16_from_bits<H>(0x7FFFu) : b;
  if (std::isnan(fb) || fa > fb) return a;
  if (fb > fa) return b;
  return (h16_bits(a) & 0x8000u) ? b : a;
}
template <class H>
H nan_aware_min(H a, H b) {
  const float fa = static_cast<float>(a), fb = static_cast<float>(b);
  if (std::isnan(fa)) return std::isnan(fb) ? h16_from_bits<H>(0x7FFFu) : b;
  if (std::isnan(fb) || fa < fb) return a;
  if (fb < fa) return b;
  return (h16_bits(a) & 0x8000u) ? a : b;
}
template <class H>
H nan_propagating_max(H a, H b) {
  if (std::isnan(static_cast<float>(a)) || std::isnan(static_cast<float>(b))) return h16_from_bits<H>(0x7FFFu);
  return nan_aware_max(a, b);
}
template <class H>
H nan_propagating_min(H a, H b) {
  if (std::isnan(static_cast<float>(a)) || std::isnan(static_cast<float>(b))) return h16_from_bits<H>(0x7FFFu);
  return nan_aware_min(a, b);
}

}  // namespace detail
}  // namespace hostdevice
