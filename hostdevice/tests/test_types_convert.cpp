// Narrowing to binary16 / bfloat16: bit-exact expectations at the places where a rounding rule is
// easy to get wrong (ties, the subnormal range, overflow, NaN payloads, double inputs).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include <hostdevice/types.h>

namespace {

float bits_f(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
const float kInf = std::numeric_limits<float>::infinity();

struct Case {
  float in;
  unsigned short out;
};

TEST(HalfConvert, RoundsToNearestEvenAtEveryBoundary) {
  const Case cases[] = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f + 0x1p-11f, 0x3C00},          // tie, even stays
      {1.0f + 3 * 0x1p-11f, 0x3C02},      // tie, odd rounds up
      {1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},  // just above the tie
      {65504.0f, 0x7BFF},                 // largest finite
      {65519.996f, 0x7BFF},               // just below the midpoint to 2^16
      {65520.0f, 0x7C00},                 // midpoint: even is inf
      {1e6f, 0x7C00},
      {-1e6f, 0xFC00},
      {kInf, 0x7C00},
      {-kInf, 0xFC00},
      {0x1p-14f, 0x0400},                 // smallest normal
      {0x1p-14f - 0x1p-25f, 0x0400},      // tie between 0x3FF and 0x400
      {0x1p-14f - 0x1p-24f, 0x03FF},      // largest subnormal
      {0x1p-24f, 0x0001},                 // smallest subnormal
      {0x1p-25f, 0x0000},                 // tie with zero: even is zero
      {0x1.000002p-25f, 0x0001},          // above that tie
      {3 * 0x1p-25f, 0x0002},             // tie 1.5 ulp -> 2
      {-5 * 0x1p-25f, 0x8002},            // tie 2.5 ulp -> 2
      {0x1p-30f, 0x0000},
      {-0x1p-30f, 0x8000},
      {bits_f(0x00000001u), 0x0000},      // float subnormal
  };
  for (const Case& c : cases) {
    EXPECT_EQ(__half_as_ushort(__float2half_rn(c.in)), c.out) << c.in;
    EXPECT_EQ(__half_as_ushort(__float2half(c.in)), c.out) << c.in;
  }
}

TEST(Bf16Convert, RoundsToNearestEvenAtEveryBoundary) {
  const Case cases[] = {
      {1.0f, 0x3F80},
      {-0.0f, 0x8000},
      {1.0f + 0x1p-8f, 0x3F80},            // tie, even stays
      {1.0f + 3 * 0x1p-8f, 0x3F82},        // tie, odd rounds up
      {1.0f + 0x1p-8f + 0x1p-20f, 0x3F81},
      {bits_f(0x7F7F7FFFu), 0x7F7F},       // below the midpoint to inf
      {bits_f(0x7F7F8000u), 0x7F80},       // midpoint: even is inf
      {std::numeric_limits<float>::max(), 0x7F80},
      {-kInf, 0xFF80},
      {bits_f(0x00008000u), 0x0000},       // subnormal tie, even stays
      {bits_f(0x00018000u), 0x0002},       // subnormal tie, odd rounds up
      {bits_f(0x807F8000u), 0x8080},       // tie into the smallest normal
  };
  for (const Case& c : cases) {
    EXPECT_EQ(__bfloat16_as_ushort(__float2bfloat16(c.in)), c.out) << c.in;
    EXPECT_EQ(__bfloat16_as_ushort(__float2bfloat16_rn(c.in)), c.out) << c.in;
  }
}

TEST(HalfConvert, NanStaysNanWhateverItsPayload) {
  // A NaN whose payload sits only in the low bits would truncate to inf.
  for (std::uint32_t u : {0x7FC00000u, 0x7F800001u, 0xFF800001u, 0x7FFFFFFFu, 0x7F802000u}) {
    EXPECT_TRUE(__hisnan(__float2half(bits_f(u)))) << std::hex << u;
    EXPECT_TRUE(std::isnan(__half2float(__float2half(bits_f(u)))));
    EXPECT_TRUE(__hisnan(__float2bfloat16(bits_f(u)))) << std::hex << u;
    EXPECT_TRUE(std::isnan(__bfloat162float(__float2bfloat16(bits_f(u)))));
    EXPECT_TRUE(__hisnan(__float2half_rz(bits_f(u))));
    EXPECT_TRUE(__hisnan(__float2bfloat16_rz(bits_f(u))));
  }
}

// Every 16-bit pattern widens to float and narrows back to itself (NaNs to some NaN); the widening
// is checked against an independent formula.
TEST(HalfConvert, EveryPatternRoundTripsAndWidensExactly) {
  for (unsigned b = 0; b < 0x10000u; ++b) {
    const __half h = __ushort_as_half(static_cast<unsigned short>(b));
    const float f = __half2float(h);
    const unsigned e = (b >> 10) & 0x1F, m = b & 0x3FF;
    const double mag = e == 0 ? std::ldexp(double(m), -24) : std::ldexp(double(m | 0x400), int(e) - 25);
    if (e == 0x1F) {
      ASSERT_EQ(std::isnan(f), m != 0) << b;
      ASSERT_TRUE(__hisnan(__float2half(f)) == (m != 0)) << b;
      if (m != 0) continue;
      ASSERT_TRUE(std::isinf(f)) << b;
    } else {
      ASSERT_EQ(double(f), (b & 0x8000) ? -mag : mag) << b;
    }
    ASSERT_EQ(__half_as_ushort(__float2half(f)), b) << b;
    ASSERT_EQ(std::signbit(f), (b & 0x8000) != 0);
  }
}

TEST(Bf16Convert, EveryPatternRoundTrips) {
  for (unsigned b = 0; b < 0x10000u; ++b) {
    const float f = __bfloat162float(__ushort_as_bfloat16(static_cast<unsigned short>(b)));
    ASSERT_EQ(__float_as_uint(f), b << 16);
    if (std::isnan(f)) continue;
    ASSERT_EQ(__bfloat16_as_ushort(__float2bfloat16(f)), b) << b;
  }
}

// Independent check over a spread of floats: the result is a nearest representable value, and on
// a tie the even one.
template <class H, class ToBits, class FromBits>
void expect_nearest_even(ToBits to_bits, FromBits widen, unsigned short max_finite) {
  for (std::uint64_t u = 0; u < 0x100000000ull; u += 4099) {
    const float f = bits_f(static_cast<std::uint32_t>(u));
    if (std::isnan(f)) continue;
    const unsigned short b = to_bits(f);
    const unsigned short mag = b & 0x7FFF;
    const double got = widen(b);
    if (mag > max_finite) {  // inf: the value lies at or beyond the midpoint past the largest finite
      const double top = widen(max_finite), step = top - widen(max_finite - 1);
      ASSERT_GE(std::fabs(double(f)), top + step / 2) << f;
      continue;
    }
    const double err = std::fabs(double(f) - got);
    for (int d : {-1, 1}) {
      const int nm = int(mag) + d;
      if (nm < 0 || nm > max_finite) continue;
      const double other = widen(static_cast<unsigned short>((b & 0x8000) | nm));
      const double oerr = std::fabs(double(f) - other);
      ASSERT_LE(err, oerr) << f;
      if (err == oerr && err != 0) {
        ASSERT_EQ(mag & 1, 0) << f;
      }
    }
  }
}

TEST(HalfConvert, NearestEvenOverASpreadOfFloats) {
  expect_nearest_even<__half>([](float f) { return __half_as_ushort(__float2half(f)); },
                              [](unsigned short b) { return double(__half2float(__ushort_as_half(b))); }, 0x7BFF);
}

TEST(Bf16Convert, NearestEvenOverASpreadOfFloats) {
  expect_nearest_even<__nv_bfloat16>(
      [](float f) { return __bfloat16_as_ushort(__float2bfloat16(f)); },
      [](unsigned short b) { return double(__bfloat162float(__ushort_as_bfloat16(b))); }, 0x7F7F);
}

// A double just above a tie must not round through float (which would land on the tie).
TEST(NarrowConvert, DoubleRoundsOnce) {
  EXPECT_EQ(__half_as_ushort(__half(1.0 + 0x1p-11 + 0x1p-40)), 0x3C01);
  EXPECT_EQ(__half_as_ushort(__half(1.0 + 0x1p-11)), 0x3C00);
  EXPECT_EQ(__half_as_ushort(__double2half(-(1.0 + 0x1p-11 + 0x1p-40))), 0xBC01);
  EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(1.0 + 0x1p-8 + 0x1p-40)), 0x3F81);
  EXPECT_EQ(__bfloat16_as_ushort(__double2bfloat16(1e300)), 0x7F80);
  EXPECT_EQ(__half_as_ushort(__half(65519.9999999)), 0x7BFF);
  EXPECT_EQ(__half_as_ushort(__half(65520.0)), 0x7C00);
  EXPECT_EQ(__half_as_ushort(__half(70000)), 0x7C00);  // integer constructors round too
  EXPECT_EQ(__half_as_ushort(__half(2049)), 0x6800);    // 2049 ties to 2048
  EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(16777217)), 0x4B80);
}

TEST(NarrowConvert, TowardZero) {
  EXPECT_EQ(__half_as_ushort(__float2half_rz(65535.0f)), 0x7BFF);
  EXPECT_EQ(__half_as_ushort(__float2half_rz(1e6f)), 0x7BFF);
  EXPECT_EQ(__half_as_ushort(__float2half_rz(-kInf)), 0xFC00);
  EXPECT_EQ(__half_as_ushort(__float2half_rz(1.0f + 0x1.ffp-11f)), 0x3C00);
  EXPECT_EQ(__half_as_ushort(__float2half_rz(0x1.fp-24f)), 0x0001);
  EXPECT_EQ(__bfloat16_as_ushort(__float2bfloat16_rz(bits_f(0x3F80FFFFu))), 0x3F80);
  EXPECT_EQ(__bfloat16_as_ushort(__float2bfloat16_rz(std::numeric_limits<float>::max())), 0x7F7F);
}

TEST(NarrowConvert, PairsKeepLowInXAndHighInY) {
  const __half2 h = __floats2half2_rn(1.5f, -2.0f);
  EXPECT_EQ(__low2float(h), 1.5f);
  EXPECT_EQ(__high2float(h), -2.0f);
  const float2 hf = __half22float2(__float22half2_rn(make_float2(0.25f, 3.0f)));
  EXPECT_EQ(hf.x, 0.25f);
  EXPECT_EQ(hf.y, 3.0f);
  const __nv_bfloat162 b = __floats2bfloat162_rn(1.0f + 3 * 0x1p-8f, -0.5f);
  EXPECT_EQ(__bfloat16_as_ushort(b.x), 0x3F82);
  EXPECT_EQ(__high2float(b), -0.5f);
  const float2 bf = __bfloat1622float2(__float22bfloat162_rn(make_float2(2.0f, -8.0f)));
  EXPECT_EQ(bf.x, 2.0f);
  EXPECT_EQ(bf.y, -8.0f);
  unsigned u;
  std::memcpy(&u, &b, 4);
  EXPECT_EQ(u & 0xFFFFu, 0x3F82u);  // x is the low half-word in memory
}

static_assert(std::is_trivially_copyable<__half>::value && std::is_trivially_copyable<__half2>::value &&
                  std::is_trivially_copyable<__nv_bfloat16>::value &&
                  std::is_trivially_copyable<__nv_bfloat162>::value,
              "16-bit floats must go through shuffles and memcpy");
static_assert(std::is_trivially_default_constructible<__half>::value, "usable in __shared__ arrays");

}  // namespace
