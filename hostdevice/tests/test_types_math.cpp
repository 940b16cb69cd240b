// Device intrinsics whose edge behaviour differs from a naive C++ spelling: saturating float-to-int
// conversions, fused multiply-add, NaN rules of max/min, the integer bit tricks, 16-bit arithmetic.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include <hostdevice/types.h>

namespace {

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(FloatToInt, RoundsAndSaturatesLikeCvt) {
  struct Case {
    float in;
    int rn, rz, rd, ru;
  };
  const Case cases[] = {
      {2.5f, 2, 2, 2, 3},      {3.5f, 4, 3, 3, 4},
      {-2.5f, -2, -2, -3, -2}, {-1.5f, -2, -1, -2, -1},
      {0.49999997f, 0, 0, 0, 1}, {-0.0f, 0, 0, 0, 0},
      {kNan, 0, 0, 0, 0},      {3e9f, INT_MAX, INT_MAX, INT_MAX, INT_MAX},
      {-3e9f, INT_MIN, INT_MIN, INT_MIN, INT_MIN}, {kInf, INT_MAX, INT_MAX, INT_MAX, INT_MAX},
      {2147483520.0f, 2147483520, 2147483520, 2147483520, 2147483520},  // largest float below 2^31
      {2147483648.0f, INT_MAX, INT_MAX, INT_MAX, INT_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(__float2int_rn(c.in), c.rn) << c.in;
    EXPECT_EQ(__float2int_rz(c.in), c.rz) << c.in;
    EXPECT_EQ(__float2int_rd(c.in), c.rd) << c.in;
    EXPECT_EQ(__float2int_ru(c.in), c.ru) << c.in;
  }
  EXPECT_EQ(__float2uint_rn(-1.0f), 0u);
  EXPECT_EQ(__float2uint_rn(4.5f), 4u);
  EXPECT_EQ(__float2uint_rn(5e9f), UINT_MAX);
  EXPECT_EQ(__float2uint_rn(kNan), 0u);
  EXPECT_EQ(__float2ll_rn(1e19f), LLONG_MAX);
  EXPECT_EQ(__float2ll_rn(-1e19f), LLONG_MIN);
  EXPECT_EQ(__float2ll_rn(-5e9f - 0.0f), -5000000000ll);
  EXPECT_EQ(__float2ll_rn(kNan), 0);
  EXPECT_EQ(__ll2float_rn((1ll << 40) + 1), 0x1p40f);
  EXPECT_EQ(__int2float_rn(16777217), 16777216.0f);  // tie to even
  EXPECT_EQ(__int2float_rn(16777219), 16777220.0f);
  EXPECT_EQ(__uint2float_rn(0xFFFFFFFFu), 4294967296.0f);
}

TEST(FloatOps, FusedAndSingleRounded) {
  const float a = 1.0f + 0x1p-23f, b = 1.0f - 0x1p-23f;
  EXPECT_EQ(fmaf(a, b, -1.0f), -0x1p-46f);  // unfused gives 0
  EXPECT_EQ(__fmaf_rn(a, b, -1.0f), -0x1p-46f);
  EXPECT_EQ(__fadd_rn(__fmul_rn(a, b), -1.0f), 0.0f);
  EXPECT_EQ(__frcp_rn(3.0f), 1.0f / 3.0f);
  EXPECT_EQ(__fsqrt_rn(2.0f), std::sqrt(2.0f));
  EXPECT_EQ(__frsqrt_rn(4.0f), 0.5f);
  EXPECT_TRUE(std::isinf(__frsqrt_rn(0.0f)));
  EXPECT_TRUE(std::isnan(rsqrtf(-1.0f)));
  EXPECT_EQ(__fdiv_rn(1.0f, 3.0f), 1.0f / 3.0f);
  // Away from its documented corner __fdividef is an ordinary quotient; in it, zero.
  EXPECT_EQ(__fdividef(6.0f, 3.0f), 2.0f);
  EXPECT_EQ(__fdividef(1.0f, 0x1p127f), 0.0f);
  EXPECT_TRUE(std::isnan(__fdividef(kInf, 0x1p127f)));
  EXPECT_EQ(__fdividef(1.0f, 0x1p125f), 0x1p-125f);
  EXPECT_EQ(__saturatef(kNan), 0.0f);
  EXPECT_EQ(__saturatef(-0.5f), 0.0f);
  EXPECT_FALSE(std::signbit(__saturatef(-0.0f)));
  EXPECT_EQ(__saturatef(1.5f), 1.0f);
  EXPECT_EQ(__saturatef(0.25f), 0.25f);
  EXPECT_NEAR(__expf(1.0f), 2.7182817f, 1e-6f);
  EXPECT_NEAR(__logf(10.0f), 2.3025851f, 1e-6f);
}

// Correct rounding checked in binary128, where r*r*x of floats (at most 74 bits) is exact: the
// midpoints to both neighbours must lie on opposite sides of 1/sqrt(x).
TEST(FloatOps, ReciprocalSqrtIsCorrectlyRounded) {
  for (std::uint64_t u = 1; u < 0x7F800000ull; u += 2039) {
    const float x = __uint_as_float(static_cast<std::uint32_t>(u));
    const float r = __frsqrt_rn(x);  // a float 1/sqrtf(x) would round twice
    const __float128 lo = (__float128(r) + __float128(std::nextafter(r, 0.0f))) / 2;
    const __float128 hi = (__float128(r) + __float128(std::nextafter(r, kInf))) / 2;
    ASSERT_TRUE(lo * lo * __float128(x) < 1 && hi * hi * __float128(x) > 1) << x;
  }
}

TEST(FloatOps, MaxMinFollowC99NanRules) {
  EXPECT_EQ(fmaxf(kNan, 1.0f), 1.0f);
  EXPECT_EQ(fmaxf(1.0f, kNan), 1.0f);
  EXPECT_EQ(fminf(kNan, -1.0f), -1.0f);
  EXPECT_TRUE(std::isnan(fmaxf(kNan, kNan)));
  EXPECT_EQ(max(kNan, 2.0f), 2.0f);
  EXPECT_EQ(min(3.0f, kNan), 3.0f);
  EXPECT_EQ(max(1.0, kNan), 1.0);
}

TEST(MinMax, OverloadsResolveAsOnTheDevice) {
  EXPECT_EQ(min(-1, 2), -1);
  EXPECT_EQ(max(-1, 1u), 0xFFFFFFFFu);  // mixed signedness compares as unsigned
  static_assert(std::is_same<decltype(min(1, 2u)), unsigned int>::value, "");
  static_assert(std::is_same<decltype(max(1ll, 2ull)), unsigned long long>::value, "");
  static_assert(std::is_same<decltype(min(1.0f, 2.0)), double>::value, "");
  EXPECT_EQ(max(1ll << 40, 3ll), 1ll << 40);
  EXPECT_EQ(min(5ul, 7ul), 5ul);
  EXPECT_EQ(max(-0.5f, -0.25f), -0.25f);
}

TEST(IntegerIntrinsics, BitCountsAndScans) {
  EXPECT_EQ(__popc(0u), 0);
  EXPECT_EQ(__popc(0xFFFFFFFFu), 32);
  EXPECT_EQ(__popcll(0xF0000000000000F1ull), 9);
  EXPECT_EQ(__ffs(0), 0);
  EXPECT_EQ(__ffs(1), 1);
  EXPECT_EQ(__ffs(INT_MIN), 32);
  EXPECT_EQ(__ffsll(1ll << 40), 41);
  EXPECT_EQ(__ffsll(0), 0);
  EXPECT_EQ(__clz(0), 32);
  EXPECT_EQ(__clz(1), 31);
  EXPECT_EQ(__clz(-1), 0);
  EXPECT_EQ(__clzll(0), 64);
  EXPECT_EQ(__clzll(1ll << 40), 23);
  EXPECT_EQ(__brev(1u), 0x80000000u);
  EXPECT_EQ(__brev(0x12345678u), 0x1E6A2C48u);
  EXPECT_EQ(__brevll(1ull), 0x8000000000000000ull);
  EXPECT_EQ(__brevll(0x0000000100000000ull), 0x0000000080000000ull);
  EXPECT_EQ(__byte_perm(0x33221100u, 0x77665544u, 0x3210u), 0x33221100u);
  EXPECT_EQ(__byte_perm(0x33221100u, 0x77665544u, 0x7654u), 0x77665544u);
  EXPECT_EQ(__byte_perm(0x33221100u, 0x77665544u, 0x0415u), 0x00441155u);
  EXPECT_EQ(__funnelshift_l(0x80000000u, 0x1u, 1), 0x3u);
  EXPECT_EQ(__funnelshift_r(0x1u, 0x1u, 1), 0x80000000u);
}

TEST(IntegerIntrinsics, MultipliesAndDotProducts) {
  EXPECT_EQ(__umulhi(0xFFFFFFFFu, 0xFFFFFFFFu), 0xFFFFFFFEu);
  EXPECT_EQ(__mulhi(-1, 1), -1);
  EXPECT_EQ(__mulhi(INT_MIN, INT_MIN), 0x40000000);
  EXPECT_EQ(__umul64hi(~0ull, 2ull), 1ull);
  EXPECT_EQ(__mul24(0x00FFFFFF, 2), -2);    // the low 24 bits are a signed -1
  EXPECT_EQ(__mul24(0x7F000003, 5), 15);    // the high byte is ignored
  EXPECT_EQ(__umul24(0xFF000003u, 5u), 15u);
  // Bytes: a = (-128, 127, -1, 2), b = (-128, -128, 3, 100).
  const int a = int(0x02FF7F80u), b = int(0x6403 << 16 | 0x8080);
  EXPECT_EQ(__dp4a(a, b, 10), 10 + 16384 - 16256 - 3 + 200);
  EXPECT_EQ(__dp4a(-1, -1, INT_MAX), INT_MIN + 3);  // four (-1)(-1), accumulate wraps
  EXPECT_EQ(__dp4a(0xFFFFFFFFu, 0x01020304u, 1u), 1u + 255u * 10u);
  EXPECT_EQ(__dp4a(make_char4(-3, 2, 0, 1), make_char4(5, 5, 9, -7), 0), -15 + 10 - 7);
}

TEST(Reinterpret, BitsAreMovedUntouched) {
  EXPECT_EQ(__float_as_uint(-0.0f), 0x80000000u);
  EXPECT_EQ(__uint_as_float(0x3F800000u), 1.0f);
  EXPECT_EQ(__float_as_int(-1.0f), int(0xBF800000u));
  EXPECT_EQ(__int_as_float(0x40000000), 2.0f);
  EXPECT_EQ(__double_as_longlong(1.0), 0x3FF0000000000000ll);
  EXPECT_EQ(__longlong_as_double(0x4000000000000000ll), 2.0);
  EXPECT_EQ(__hiloint2double(__double2hiint(-3.25), __double2loint(-3.25)), -3.25);
  const float data[2] = {7.0f, 8.0f};
  EXPECT_EQ(__ldg(data + 1), 8.0f);
}

TEST(HalfArithmetic, OneRoundingPerOperation) {
  EXPECT_EQ(__half2float(__hadd(__half(2048.0f), __half(1.0f))), 2048.0f);  // tie to even
  EXPECT_EQ(__half2float(__hadd(__half(2048.0f), __half(3.0f))), 2052.0f);
  EXPECT_EQ(__half2float(__hmul(__half(300.0f), __half(300.0f))), kInf);
  EXPECT_EQ(__half2float(__half(1.0f) / __half(3.0f)), __half2float(__half(1.0f / 3.0f)));
  // Fused: (1 + 3*2^-10)^2 - 1 keeps the low product bits that a rounded product loses.
  const __half a(1.0f + 3 * 0x1p-10f);
  EXPECT_EQ(__half2float(__hfma(a, a, __half(-1.0f))), 6 * 0x1p-10f + 0x1p-17f);
  EXPECT_EQ(__half2float(__hsub(__hmul(a, a), __half(-1.0f) * __half(-1.0f))), 6 * 0x1p-10f);
  const __nv_bfloat16 b(1.0f + 3 * 0x1p-7f);
  EXPECT_EQ(__bfloat162float(__hfma(b, b, __nv_bfloat16(-1.0f))), 6 * 0x1p-7f + 0x1p-11f);
  EXPECT_EQ(__bfloat162float(__hadd(__nv_bfloat16(256.0f), __nv_bfloat16(1.0f))), 256.0f);
  const __half2 s = __hadd2(__floats2half2_rn(1.0f, 2.0f), __floats2half2_rn(0.5f, -4.0f));
  EXPECT_EQ(__low2float(s), 1.5f);
  EXPECT_EQ(__high2float(s), -2.0f);
  __nv_bfloat162 acc = __floats2bfloat162_rn(1.0f, 1.0f);
  acc += __floats2bfloat162_rn(2.0f, -3.0f);
  EXPECT_EQ(__low2float(acc), 3.0f);
  EXPECT_EQ(__high2float(acc), -2.0f);
}

TEST(HalfArithmetic, MaxMinAbsAndComparisons) {
  const __half nan = __ushort_as_half(0x7E00), one(1.0f), pz(0.0f), nz(-0.0f);
  EXPECT_EQ(__half2float(__hmax(nan, one)), 1.0f);
  EXPECT_EQ(__half2float(__hmin(one, nan)), 1.0f);
  EXPECT_TRUE(__hisnan(__hmax(nan, nan)));
  EXPECT_TRUE(__hisnan(__hmax_nan(one, nan)));
  EXPECT_EQ(__half_as_ushort(__hmax(nz, pz)), 0x0000);
  EXPECT_EQ(__half_as_ushort(__hmin(pz, nz)), 0x8000);
  EXPECT_EQ(__half_as_ushort(__habs(nz)), 0x0000);
  EXPECT_EQ(__half_as_ushort(__habs(__half(-3.0f))), __half_as_ushort(__half(3.0f)));
  EXPECT_TRUE(__hisnan(__habs(nan)));
  EXPECT_EQ(__half_as_ushort(-pz), 0x8000);
  EXPECT_FALSE(nan == nan);
  EXPECT_TRUE(nan != nan);
  EXPECT_FALSE(nan < one);
  EXPECT_TRUE(pz == nz);
  const __nv_bfloat16 bnan = __ushort_as_bfloat16(0xFFC1), btwo(2.0f);
  EXPECT_EQ(__bfloat162float(__hmax(bnan, btwo)), 2.0f);
  EXPECT_EQ(__bfloat162float(__hmin(btwo, __nv_bfloat16(-5.0f))), -5.0f);
  EXPECT_EQ(__bfloat16_as_ushort(__habs(bnan)) & 0x8000u, 0u);
  EXPECT_TRUE(__hisnan(__habs(bnan)));
  EXPECT_EQ(__hisinf(__nv_bfloat16(-kInf)), -1);
}

// Vector types: sizes and alignments as nvcc lays them out (8- and 16-byte loads depend on them).
template <class T, std::size_t Size, std::size_t Align>
constexpr bool layout_is() {
  return sizeof(T) == Size && alignof(T) == Align && std::is_trivially_copyable<T>::value;
}
static_assert(layout_is<char1, 1, 1>() && layout_is<char2, 2, 2>() && layout_is<char3, 3, 1>() &&
                  layout_is<char4, 4, 4>() && layout_is<uchar2, 2, 2>() && layout_is<uchar4, 4, 4>(),
              "char vectors");
static_assert(layout_is<short2, 4, 4>() && layout_is<short4, 8, 8>() && layout_is<ushort2, 4, 4>() &&
                  layout_is<ushort4, 8, 8>(),
              "short vectors");
static_assert(layout_is<int1, 4, 4>() && layout_is<int2, 8, 8>() && layout_is<int3, 12, 4>() &&
                  layout_is<int4, 16, 16>() && layout_is<uint1, 4, 4>() && layout_is<uint2, 8, 8>() &&
                  layout_is<uint4, 16, 16>(),
              "int vectors");
static_assert(layout_is<long2, 16, 16>() && layout_is<longlong2, 16, 16>() &&
                  layout_is<ulonglong2, 16, 16>() && layout_is<double2, 16, 16>(),
              "64-bit vectors");
static_assert(layout_is<float1, 4, 4>() && layout_is<float2, 8, 8>() && layout_is<float3, 12, 4>() &&
                  layout_is<float4, 16, 16>(),
              "float vectors");

TEST(VectorTypes, MakeFillsFieldsInOrder) {
  const float4 f = make_float4(1, 2, 3, 4);
  EXPECT_EQ(f.x + 10 * f.y + 100 * f.z + 1000 * f.w, 4321.0f);
  const uchar4 u = make_uchar4(1, 2, 3, 4);
  unsigned bits;
  std::memcpy(&bits, &u, 4);
  EXPECT_EQ(bits, 0x04030201u);  // x is the lowest byte, as a 4-byte load sees it
  EXPECT_EQ(make_int3(1, 2, 3).z, 3);
  EXPECT_EQ(make_longlong2(-1, 5).y, 5);
}

}  // namespace
