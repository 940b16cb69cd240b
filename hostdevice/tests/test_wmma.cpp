// WMMA fragments on the host device: GEMMs in every operand/accumulator layout checked against
// plain loops, stores that stay inside their tile, and the collective/alignment rules that trap.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <hostdevice/wmma.h>

#include "test_ptx_support.h"

namespace {

using namespace nvcuda;
using qdtest::DeviceBuffer;
using qdtest::run;

template <class L>
constexpr bool is_row = std::is_same<L, wmma::row_major>::value;

// One warp per 16x16 output tile: D = -(A*B + C) over K, C loaded and D stored in `acc_layout`
// with leading dimension ldc (padding left untouched). A is MxK, B is KxN, each row- or
// column-major as LA/LB say, with leading dimensions lda/ldb.
template <class T, class Acc, class LA, class LB>
__global__ void gemm_kernel(const T* a, const T* b, const Acc* c, Acc* d, int k_total, unsigned lda, unsigned ldb,
                            unsigned ldc, int acc_col_major) {
  const int tm = blockIdx.y * 16, tn = blockIdx.x * 16;
  const wmma::layout_t acc_layout = acc_col_major ? wmma::mem_col_major : wmma::mem_row_major;
  auto at = [](unsigned r, unsigned col, unsigned ld, bool row) { return row ? r * ld + col : col * ld + r; };
  wmma::fragment<wmma::accumulator, 16, 16, 16, Acc> acc;
  wmma::load_matrix_sync(acc, c + at(tm, tn, ldc, !acc_col_major), ldc, acc_layout);
  for (int k = 0; k < k_total; k += 16) {
    wmma::fragment<wmma::matrix_a, 16, 16, 16, T, LA> fa;
    wmma::fragment<wmma::matrix_b, 16, 16, 16, T, LB> fb;
    wmma::load_matrix_sync(fa, a + at(tm, k, lda, is_row<LA>), lda);
    wmma::load_matrix_sync(fb, b + at(k, tn, ldb, is_row<LB>), ldb);
    wmma::mma_sync(acc, fa, fb, acc);
  }
  for (int i = 0; i < acc.num_elements; ++i) acc.x[i] = -acc.x[i];  // every element owned exactly once
  wmma::store_matrix_sync(d + at(tm, tn, ldc, !acc_col_major), acc, ldc, acc_layout);
}

template <class T, class Acc, class LA, class LB>
void check_gemm(int m, int n, int k, bool acc_col_major, T (*make)(int), Acc poison) {
  const unsigned lda = (is_row<LA> ? k : m) + 32, ldb = (is_row<LB> ? n : k) + 32;
  const unsigned ldc = (acc_col_major ? m : n) + 16;
  const std::size_t a_size = std::size_t(is_row<LA> ? m : k) * lda, b_size = std::size_t(is_row<LB> ? k : n) * ldb;
  const std::size_t c_size = std::size_t(acc_col_major ? n : m) * ldc;
  std::vector<T> a(a_size), b(b_size);
  std::vector<Acc> c(c_size);
  for (std::size_t i = 0; i < a_size; ++i) a[i] = make(int(i * 37 % 251));
  for (std::size_t i = 0; i < b_size; ++i) b[i] = make(int(i * 91 % 241));
  for (std::size_t i = 0; i < c_size; ++i) c[i] = Acc(int(i % 7) - 3);
  auto idx = [](int r, int col, unsigned ld, bool row) { return row ? std::size_t(r) * ld + col : std::size_t(col) * ld + r; };
  DeviceBuffer<T> da(a), db(b);
  DeviceBuffer<Acc> dc(c), dd(std::vector<Acc>(c_size, poison));
  ASSERT_TRUE((run<&gemm_kernel<T, Acc, LA, LB>>(dim3(n / 16, m / 16), dim3(32), static_cast<const T*>(da.get()),
                                                  static_cast<const T*>(db.get()),
                                                  static_cast<const Acc*>(dc.get()), dd.get(), k, lda, ldb, ldc,
                                                  int(acc_col_major))));
  const std::vector<Acc> d = dd.read();
  for (int r = 0; r < m; ++r)
    for (int col = 0; col < n; ++col) {
      double want = double(c[idx(r, col, ldc, !acc_col_major)]);
      for (int kk = 0; kk < k; ++kk)
        want += double(a[idx(r, kk, lda, is_row<LA>)]) * double(b[idx(kk, col, ldb, is_row<LB>)]);
      ASSERT_EQ(double(d[idx(r, col, ldc, !acc_col_major)]), -want) << r << "," << col;
    }
  // The padding beyond the tiles is never written.
  for (std::size_t i = 0; i < c_size; ++i) {
    const std::size_t inner = i % ldc, outer = i / ldc;
    if (inner >= std::size_t(acc_col_major ? m : n) || outer >= std::size_t(acc_col_major ? n : m)) {
      ASSERT_EQ(d[i], poison) << i;
    }
  }
}

signed char s8(int v) { return static_cast<signed char>(v - 128); }  // the full range, -128 included
unsigned char u8(int v) { return static_cast<unsigned char>(v); }
__half f16(int v) { return __half(float(v % 17 - 8) * 0.25f); }  // exact products and sums
__nv_bfloat16 bf16(int v) { return __nv_bfloat16(float(v % 9 - 4) * 0.5f); }

template <class LA, class LB>
void check_all_element_types(bool acc_col_major) {
  check_gemm<signed char, int, LA, LB>(32, 48, 64, acc_col_major, s8, 0x5A5A5A5A);
  check_gemm<unsigned char, int, LA, LB>(16, 32, 32, acc_col_major, u8, 0x5A5A5A5A);
  check_gemm<__half, float, LA, LB>(32, 16, 48, acc_col_major, f16, -777.0f);
  check_gemm<__nv_bfloat16, float, LA, LB>(16, 32, 32, acc_col_major, bf16, -777.0f);
}

TEST(Wmma, GemmRowMajorARowMajorB) { check_all_element_types<wmma::row_major, wmma::row_major>(false); }
TEST(Wmma, GemmRowMajorAColMajorB) { check_all_element_types<wmma::row_major, wmma::col_major>(true); }
TEST(Wmma, GemmColMajorARowMajorB) { check_all_element_types<wmma::col_major, wmma::row_major>(true); }
TEST(Wmma, GemmColMajorAColMajorB) { check_all_element_types<wmma::col_major, wmma::col_major>(false); }

// int8 accumulation wraps at 32 bits like the hardware's integer adder; satf clamps instead.
__global__ void saturation_kernel(const signed char* a, int* d, int satf) {
  wmma::fragment<wmma::matrix_a, 16, 16, 16, signed char, wmma::row_major> fa;
  wmma::fragment<wmma::matrix_b, 16, 16, 16, signed char, wmma::col_major> fb;
  wmma::fragment<wmma::accumulator, 16, 16, 16, int> acc;
  wmma::load_matrix_sync(fa, a, 16);
  wmma::load_matrix_sync(fb, a, 16);
  wmma::fill_fragment(acc, 0x7FFFFFFF - 1000);
  wmma::mma_sync(acc, fa, fb, acc, satf != 0);
  wmma::store_matrix_sync(d, acc, 16, wmma::mem_row_major);
}

TEST(Wmma, IntAccumulatorWrapsOrSaturates) {
  DeviceBuffer<signed char> a(std::vector<signed char>(256, -128));  // each dot product is 16 * 2^14
  DeviceBuffer<int> d(256);
  ASSERT_TRUE((run<&saturation_kernel>(dim3(1), dim3(32), static_cast<const signed char*>(a.get()), d.get(), 0)));
  const int wrapped = static_cast<int>(static_cast<std::uint32_t>(0x7FFFFFFF - 1000) + (16u << 14));
  for (int v : d.read()) ASSERT_EQ(v, wrapped);
  ASSERT_TRUE((run<&saturation_kernel>(dim3(1), dim3(32), static_cast<const signed char*>(a.get()), d.get(), 1)));
  for (int v : d.read()) ASSERT_EQ(v, 0x7FFFFFFF);
}

// Broken uses: which = 1 misaligned pointer, 2 rows misaligned by the stride, 3 lanes disagree on
// the pointer, 4 one lane never arrives, 5 misaligned store. 6 and 7 are legal: int8 rows need only
// 8-byte alignment (a k offset of 8 or 16 bytes), accumulator rows 16.
__global__ void misuse_kernel(const signed char* a, int* d, int which) {
  wmma::fragment<wmma::matrix_a, 16, 16, 16, signed char, wmma::row_major> fa;
  wmma::fragment<wmma::accumulator, 16, 16, 16, int> acc;
  wmma::fill_fragment(acc, 0);
  const signed char* p = a;
  unsigned ldm = 32;
  if (which == 1) p = a + 4;
  if (which == 2) ldm = 36;
  if (which == 6) p = a + 8, ldm = 24;
  if (which == 3 && threadIdx.x == 7) p = a + 32;
  if (which == 4 && threadIdx.x == 7) return;
  wmma::load_matrix_sync(fa, p, ldm);
  wmma::store_matrix_sync(d + (which == 5 ? 2 : which == 7 ? 4 : 0), acc, which == 7 ? 20 : 16, wmma::mem_row_major);
}

TEST(Wmma, MisuseTraps) {
  DeviceBuffer<signed char> a(32 * 32);
  DeviceBuffer<int> d(16 * 20 + 4);
  for (int which = 0; which <= 7; ++which)
    EXPECT_EQ((run<&misuse_kernel>(dim3(1), dim3(32), static_cast<const signed char*>(a.get()), d.get(), which)),
              which == 0 || which >= 6)
        << "case " << which;
}

}  // namespace
