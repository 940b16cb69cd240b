// Warp matrix fragments (nvcuda::wmma) of shape 16x16x16 on the host device: int8 (signed or
// unsigned) with int accumulators, __half and __nv_bfloat16 with float accumulators.
//
// The element-to-lane mapping is unspecified on CUDA and differs between fragment kinds there; here
// slot s = 8 * lane + i of x[] holds tile element (s * M + C) mod 256 (row-major in the 16x16 tile)
// with different odd M and C for matrix_a, matrix_b and accumulators, so code that assumes some
// mapping, or moves x[] between fragment kinds, computes garbage here as it would on some GPU.
// Loads, stores and mma_sync are collectives of the whole warp: a lane that does not arrive is a
// detected deadlock, and lanes that disagree on the pointer, stride or layout, or a row/column start
// that breaks the alignment rule, trap.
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

// The slot <-> element bijection of each fragment kind: element = (slot * M + C) mod 256, and
// slot = ((element - C) * M^-1) mod 256.
template <class Use>
struct slot_map;
template <>
struct slot_map<matrix_a> {
  static constexpr int M = 37, M_inverse = 173, C = 11;
};
template <>
struct slot_map<matrix_b> {
  static constexpr int M = 53, M_inverse = 29, C = 5;
};
template <>
struct slot_map<accumulator> {
  static constexpr int M = 97, M_inverse = 161, C = 77;
};
template <class Use>
constexpr int element_of_slot(int slot) {
  return (slot * slot_map<Use>::M + slot_map<Use>::C) & 255;
}
template <class Use>
constexpr int slot_of_element(int element) {
  return ((element - slot_map<Use>::C) * slot_map<Use>::M_inverse) & 255;
}
static_assert(slot_of_element<matrix_a>(element_of_slot<matrix_a>(200)) == 200 &&
                  slot_of_element<matrix_b>(element_of_slot<matrix_b>(3)) == 3 &&
                  slot_of_element<accumulator>(element_of_slot<accumulator>(255)) == 255,
              "slot maps are bijections");

template <class Use, class T, class F>
inline void load_tile(F& frag, const T* ptr, unsigned ldm, bool row_major_memory, int layout_tag) {
  agree_on_call(ptr, ldm, layout_tag, sizeof(T), row_alignment<T>());
  const int base = static_cast<int>(::hostdevice::detail::lane_id()) * kPerLane;
  for (int i = 0; i < kPerLane; ++i) {
    const int e = element_of_slot<Use>(base + i);
    frag.x[i] = ptr[offset(e / kTile, e % kTile, ldm, row_major_memory)];
  }
}

template <class Wide, class T>
inline Wide to_float_or_int(T v) {
  if constexpr (std::is_same<Wide, int>::value) return static_cast<int>(v);
  else return static_cast<float>(v);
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
  detail::load_tile<Use>(a, mptr, ldm, std::is_same<Layout, row_major>::value, std::is_same<Layout, row_major>::value ? 0 : 1);
}

template <class T>
inline void load_matrix_sync(fragment<accumulator, 16, 16, 16, T>& a, const T* mptr, unsigned ldm, layout_t layout) {
  detail::load_tile<accumulator>(a, mptr, ldm, layout == mem_row_major, static_cast<int>(layout));
}

template <class T>
inline void store_matrix_sync(T* mptr, const fragment<accumulator, 16, 16, 16, T>& a, unsigned ldm, layout_t layout) {
  detail::agree_on_call(mptr, ldm, static_cast<int>(layout), sizeof(T), detail::row_alignment<T>());
  const int base = static_cast<int>(::hostdevice::detail::lane_id()) * detail::kPerLane;
  for (int i = 0; i < detail::kPerLane; ++i) {
    const int e = detail::element_of_slot<accumulator>(base + i);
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
  using Wide = std::conditional_t<is_int, int, float>;
  const auto a_at = [&](int r, int k) {
    const int slot = detail::slot_of_element<matrix_a>(r * S + k);
    return detail::to_float_or_int<Wide>(warp[slot / P].a[slot % P]);
  };
  const auto b_at = [&](int k, int n) {
    const int slot = detail::slot_of_element<matrix_b>(k * S + n);
    return detail::to_float_or_int<Wide>(warp[slot / P].b[slot % P]);
  };
  Acc out[P];
  for (int j = 0; j < P; ++j) {
    const int e = detail::element_of_slot<accumulator>(lane * P + j), row = e / S, col = e % S;
    if constexpr (is_int) {
      long long acc = c.x[j];
      for (int k = 0; k < S; ++k) acc += a_at(row, k) * b_at(k, col);  // |acc| stays far below 2^62
      if (satf)
        acc = acc > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
              : acc < std::numeric_limits<int>::min() ? std::numeric_limits<int>::min() : acc;
      out[j] = static_cast<int>(static_cast<std::uint32_t>(static_cast<unsigned long long>(acc)));
    } else {
      float acc = c.x[j];
      for (int k = 0; k < S; ++k) acc += a_at(row, k) * b_at(k, col);  // products exact in float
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
