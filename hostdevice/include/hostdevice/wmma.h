// Warp matrix fragments (nvcuda::wmma) of shape 16x16x16 on the host device: int8 (signed or
// unsigned) with int accumulators, __half and __nv_bfloat16 with float accumulators.
//
// The element-to-lane mapping is unspecified on CUDA; here lane l holds elements 8l .. 8l+7 of the
// tile in row-major order (row l/2, columns 8(l%2) ..). Loads, stores and mma_sync are collectives
// of the whole warp: a lane that does not arrive is a detected deadlock, and lanes that disagree on
// the pointer, stride or layout, or a row/column start that breaks the alignment rule, trap.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include <hostdevice/device.h>
#include <hostdevice/ptx.h>
#include <hostdevice/types.h>

namespace nvcuda {
namespace wmma {

struct matrix_a {};
struct matrix_b {};
struct accumulator {};
struct row_major {};
struct col_major {};
enum layout_t { mem_row_major, mem_col_major };

namespace detail {
template <class Use, class T>
constexpr bool valid_element() {
  if constexpr (std::is_same<Use, accumulator>::value)
    return std::is_same<T, int>::value || std::is_same<T, float>::value;
  else
    return std::is_same<T, signed char>::value || std::is_same<T, unsigned char>::value ||
           std::is_same<T, __half>::value || std::is_same<T, __nv_bfloat16>::value;
}
}  // namespace detail

template <class Use, int M, int N, int K, class T, class Layout = void>
class fragment {
  static_assert(M == 16 && N == 16 && K == 16, "the host device provides 16x16x16 fragments only");
  static_assert(detail::valid_element<Use, T>(),
                "fragments hold signed/unsigned char, __half or __nv_bfloat16 operands and int or "
                "float accumulators");
  static_assert(std::is_same<Use, accumulator>::value ? std::is_void<Layout>::value
                                                      : (std::is_same<Layout, row_major>::value ||
                                                         std::is_same<Layout, col_major>::value),
                "matrix_a/matrix_b fragments need row_major or col_major; accumulators take none");

 public:
  using element_type = T;
  static constexpr int num_elements = 8;
  T x[num_elements];
};

namespace detail {

constexpr int kTile = 16;
constexpr int kPerLane = 8;

struct CallSite {
  const void* ptr;
  unsigned ldm;
  int layout;
};

// The collective part of a load or store: every lane of the warp arrives with the same arguments,
// and every row (column) start, ptr + i * ldm, is aligned to the per-lane fragment size of the
// PTX instruction (8 bytes for int8 operands), capped at the 16 bytes that the CUDA guide's stride
// rule (a multiple of 16 bytes) guarantees; padded shared-memory tiles rely on that cap.
inline void agree_on_call(const void* ptr, unsigned ldm, int layout, std::size_t elem_bytes, std::size_t align) {
  const CallSite mine{ptr, ldm, layout};
  CallSite warp[32];
  ::hostdevice::warp_exchange(0xFFFFFFFFu, &mine, warp, sizeof(CallSite));
  for (const CallSite& other : warp)
    if (other.ptr != ptr || other.ldm != ldm || other.layout != layout) __trap();
  if ((reinterpret_cast<std::uintptr_t>(ptr) % align) != 0 || (ldm * elem_bytes) % align != 0) __trap();
}

template <class T>
constexpr std::size_t row_alignment() {
  return sizeof(T) == 1 ? 8 : 16;
}

// Offset of logical element (r, c) of a 16x16 tile stored row- or column-major with stride ldm.
inline std::size_t offset(int r, int c, unsigned ldm, bool row_major_memory) {
  return row_major_memory ? static_cast<std::size_t>(r) * ldm + c : static_cast<std::size_t>(c) * ldm + r;
}

template <class T, class F>
inline void load_tile(F& frag, const T* ptr, unsigned ldm, bool row_major_memory, int layout_tag) {
  agree_on_call(ptr, ldm, layout_tag, sizeof(T), row_alignment<T>());
  const int base = static_cast<int>(::hostdevice::detail::lane_id()) * kPerLane;
  for (int i = 0; i < kPerLane; ++i) {
    const int e = base + i;
    frag.x[i] = ptr[offset(e / kTile, e % kTile, ldm, row_major_memory)];
  }
}

template <class T>
inline float to_float(T v) {
  return static_cast<float>(v);
}

template <class T>
struct Operands {
  T a[kPerLane];
  T b[kPerLane];
};

}  // namespace detail

template <class Use, class T, class Layout>
inline void load_matrix_sync(fragment<Use, 16, 16, 16, T, Layout>& a, const T* mptr, unsigned ldm) {
  static_assert(!std::is_same<Use, accumulator>::value, "accumulator loads take a layout_t");
  detail::load_tile(a, mptr, ldm, std::is_same<Layout, row_major>::value, std::is_same<Layout, row_major>::value ? 0 : 1);
}

template <class T>
inline void load_matrix_sync(fragment<accumulator, 16, 16, 16, T>& a, const T* mptr, unsigned ldm, layout_t layout) {
  detail::load_tile(a, mptr, ldm, layout == mem_row_major, static_cast<int>(layout));
}

template <class T>
inline void store_matrix_sync(T* mptr, const fragment<accumulator, 16, 16, 16, T>& a, unsigned ldm, layout_t layout) {
  detail::agree_on_call(mptr, ldm, static_cast<int>(layout), sizeof(T), detail::row_alignment<T>());
  const int base = static_cast<int>(::hostdevice::detail::lane_id()) * detail::kPerLane;
  for (int i = 0; i < detail::kPerLane; ++i) {
    const int e = base + i;
    mptr[detail::offset(e / detail::kTile, e % detail::kTile, ldm, layout == mem_row_major)] = a.x[i];
  }
}

template <class Use, class T, class Layout>
inline void fill_fragment(fragment<Use, 16, 16, 16, T, Layout>& a, const T& v) {
  for (T& e : a.x) e = v;
}
// fill_fragment(frag, 0) and similar: the value converts to the fragment's element type.
template <class Use, class T, class Layout, class V,
          class = std::enable_if_t<!std::is_same<std::decay_t<V>, T>::value && std::is_convertible<V, T>::value>>
inline void fill_fragment(fragment<Use, 16, 16, 16, T, Layout>& a, const V& v) {
  fill_fragment(a, static_cast<T>(v));
}

// D = A * B + C over the whole warp. int8 products accumulate in wrapping 32-bit integers (satf
// clamps the result instead); 16-bit float products are exact in float and accumulate in float.
template <class T, class LayoutA, class LayoutB, class Acc>
inline void mma_sync(fragment<accumulator, 16, 16, 16, Acc>& d, const fragment<matrix_a, 16, 16, 16, T, LayoutA>& a,
                     const fragment<matrix_b, 16, 16, 16, T, LayoutB>& b,
                     const fragment<accumulator, 16, 16, 16, Acc>& c, bool satf = false) {
  constexpr bool is_int = std::is_same<T, signed char>::value || std::is_same<T, unsigned char>::value;
  static_assert(is_int ? std::is_same<Acc, int>::value : std::is_same<Acc, float>::value,
                "int8 fragments accumulate in int, 16-bit float fragments in float");
  constexpr int P = detail::kPerLane, S = detail::kTile;
  detail::Operands<T> mine;
  std::memcpy(mine.a, a.x, sizeof mine.a);
  std::memcpy(mine.b, b.x, sizeof mine.b);
  detail::Operands<T> warp[32];
  ::hostdevice::warp_exchange(0xFFFFFFFFu, &mine, warp, sizeof(mine));
  const int lane = static_cast<int>(::hostdevice::detail::lane_id());
  const int row = lane * P / S, col0 = lane * P % S;
  Acc out[P];
  if constexpr (is_int) {
    int arow[S], bcols[S][P];
    for (int k = 0; k < S; ++k) {
      const int ea = row * S + k, eb = k * S + col0;
      arow[k] = warp[ea / P].a[ea % P];
      for (int j = 0; j < P; ++j) bcols[k][j] = warp[(eb + j) / P].b[(eb + j) % P];
    }
    for (int j = 0; j < P; ++j) {
      long long acc = c.x[j];
      for (int k = 0; k < S; ++k) acc += arow[k] * bcols[k][j];  // |acc| stays far below 2^62
      if (satf)
        acc = acc > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
              : acc < std::numeric_limits<int>::min() ? std::numeric_limits<int>::min() : acc;
      out[j] = static_cast<int>(static_cast<std::uint32_t>(static_cast<unsigned long long>(acc)));
    }
  } else {
    float arow[S], bcols[S][P];
    for (int k = 0; k < S; ++k) {
      const int ea = row * S + k, eb = k * S + col0;
      arow[k] = detail::to_float(warp[ea / P].a[ea % P]);
      for (int j = 0; j < P; ++j) bcols[k][j] = detail::to_float(warp[(eb + j) / P].b[(eb + j) % P]);
    }
    for (int j = 0; j < P; ++j) {
      float acc = c.x[j];
      for (int k = 0; k < S; ++k) acc += arow[k] * bcols[k][j];
      if (satf) {
        if (std::isnan(acc)) acc = 0.0f;
        else if (std::isinf(acc)) acc = acc > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
      }
      out[j] = acc;
    }
  }
  for (int j = 0; j < P; ++j) d.x[j] = out[j];
}

}  // namespace wmma
}  // namespace nvcuda
