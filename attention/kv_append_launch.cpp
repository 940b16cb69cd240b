/*
 * Checks the arguments of a KV append and queues its kernel, for the contiguous cache and for the
 * paged pool. Both forms end in the same enqueue function, whose first argument selects the
 * layout, and check the launch right after it.
 */
#include <stdexcept>

#include "attention/attention_kernels.h"
#include "attention/attention_shapes.h"
#include "attention/kv_append.h"
#include "frame/errors.h"

namespace quandrel {

namespace {

// The low two bits, so a negative multiple of 4 passes here and is refused as negative next.
void check_append_dim(int dim) {
  if ((dim & 3) != 0) throw std::invalid_argument("dim must be a multiple of 4");
}

}  // namespace

template <class T>
void launch_kv_append(const T* k_new, const T* v_new, const int* lens, T* k_cache, T* v_cache,
                      int batch, int hkv, int dim, int t_rows, cudaStream_t stream) {
  // Comes before the argument rules, so an empty batch returns quietly even with a dim that would
  // otherwise be refused.
  if (batch <= 0) return;
  check_append_dim(dim);
  check_append_sizes_not_negative({hkv, dim, t_rows});
  // The contiguous form has no table, so it passes null and a width of 0, and t_rows takes the
  // place that page has in the paged call.
  enqueue_kv_append<T>(false, k_new, v_new, nullptr, lens, k_cache, v_cache, batch, hkv, dim,
                       t_rows, 0, stream);
  check_launch("kv append kernel launch");
}

template <class T>
void launch_kv_append_paged(const T* k_new, const T* v_new, const int* table, const int* lens,
                            T* k_pool, T* v_pool, int batch, int hkv, int dim, int page,
                            int tbl_width, cudaStream_t stream) {
  if (batch <= 0) return;
  check_append_dim(dim);
  check_append_sizes_not_negative({hkv, dim, tbl_width});
  if (page < 1) throw std::invalid_argument("page size must be >= 1");
  enqueue_kv_append<T>(true, k_new, v_new, table, lens, k_pool, v_pool, batch, hkv, dim, page,
                       tbl_width, stream);
  check_launch("kv append paged kernel launch");
}

// The header only declares the templates, so a type missing from this list would compile in its
// callers but fail to link.
#define QUANDREL_KV_APPEND_INSTANCES(T)                                                       \
  template void launch_kv_append<T>(const T*, const T*, const int*, T*, T*, int, int, int, int, \
                                    cudaStream_t);                                            \
  template void launch_kv_append_paged<T>(const T*, const T*, const int*, const int*, T*, T*,  \
                                          int, int, int, int, int, cudaStream_t);
QUANDREL_KV_APPEND_INSTANCES(float)
QUANDREL_KV_APPEND_INSTANCES(__half)
QUANDREL_KV_APPEND_INSTANCES(__nv_bfloat16)
#undef QUANDREL_KV_APPEND_INSTANCES

}  // namespace quandrel
