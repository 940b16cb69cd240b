// KV append launchers: the new key and value rows of every (sequence, kv head) go to row lens[b] of
// the contiguous cache or of the paged pool; lens is read, never changed. batch <= 0 launches
// nothing. Argument rules raise std::invalid_argument (ValueError), launch failures
// std::runtime_error. The kernels check no bounds: lens and table entries are the caller's.
#pragma once

#include "frame/platform.h"

namespace quandrel {

template <class T>
void launch_kv_append(const T* k_new, const T* v_new, const int* lens, T* k_cache, T* v_cache,
                      int batch, int hkv, int dim, int t_rows, cudaStream_t stream);

template <class T>
void launch_kv_append_paged(const T* k_new, const T* v_new, const int* table, const int* lens,
                            T* k_pool, T* v_pool, int batch, int hkv, int dim, int page,
                            int tbl_width, cudaStream_t stream);

}  // namespace quandrel
