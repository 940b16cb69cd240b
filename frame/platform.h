// The one place that differs between the two device targets: the CUDA toolkit on the cuda target,
// the project's host device on the host target. Kernels and launchers include this header and are
// otherwise the same source for both.
#pragma once

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#if defined(QUANDREL_HOST_DEVICE)
#include <hostdevice/cuda.h>
#if __has_include(<hostdevice/ptx.h>)
#include <hostdevice/ptx.h>
#endif
#else
#include <cuda_runtime.h>
#include <cuda_fp16.h>
#include <cuda_bf16.h>
#include <mma.h>
// PTX wrappers exist only for device code; the plain C++ units of the cuda target never see them.
#if defined(__CUDACC__) && __has_include("frame/ptx_cuda.h")
#include "frame/ptx_cuda.h"
#endif
#endif

// Dynamic shared memory of the running kernel, viewed as `type*` and aligned to `align` bytes: the
// strictest use the kernel makes of it (32 for tensor-core fragment loads and stores). Without an
// alignment it is aligned for `type` and for 16-byte vector accesses. The start of dynamic shared
// memory follows the kernel's static shared memory, so only the declared alignment holds for it,
// not whatever the allocation happens to give.
#define QD_DYNAMIC_SHARED(type, name, ...)                                                     \
  QD_DYNAMIC_SHARED_ALIGNED(type, name, ::quandrel::detail::dynamic_shared_alignment<type>(__VA_ARGS__))
#if defined(QUANDREL_HOST_DEVICE)
#define QD_DYNAMIC_SHARED_ALIGNED(type, name, align)                                \
  static_assert((align) >= alignof(type) && (align) <= 128 && ((align) & ((align)-1)) == 0, \
                "dynamic shared memory alignment");                                 \
  type* name = reinterpret_cast<type*>(::hostdevice::dynamic_shared_memory())
#else
#define QD_DYNAMIC_SHARED_ALIGNED(type, name, align)                                \
  static_assert((align) >= alignof(type) && (align) <= 128 && ((align) & ((align)-1)) == 0, \
                "dynamic shared memory alignment");                                 \
  extern __shared__ __align__(align) unsigned char qd_dynamic_smem_[];              \
  type* name = reinterpret_cast<type*>(qd_dynamic_smem_)
#endif

namespace quandrel {
namespace detail {
template <class T>
__host__ __device__ constexpr unsigned dynamic_shared_alignment(unsigned align = 0) {
  return align != 0 ? align : (alignof(T) > 16 ? unsigned(alignof(T)) : 16u);
}
}  // namespace detail
}  // namespace quandrel

namespace quandrel {
namespace detail {
template <class F>
struct kernel_signature;
template <class... P>
struct kernel_signature<void (*)(P...)> {
  using params = std::tuple<std::decay_t<P>...>;
};
}  // namespace detail

// Enqueues `Kernel` on `stream`; the arguments are converted to the kernel's parameter types and
// copied by value. A refused launch leaves its error for the launcher's check_launch.
template <auto Kernel, class... Args>
inline void launch_kernel(dim3 grid, dim3 block, std::size_t shmem_bytes, cudaStream_t stream,
                          Args&&... args) {
#if defined(QUANDREL_HOST_DEVICE)
  ::hostdevice::launch<Kernel>(grid, block, shmem_bytes, stream, std::forward<Args>(args)...);
#else
  using params_t = typename detail::kernel_signature<decltype(Kernel)>::params;
  params_t params(std::forward<Args>(args)...);
  std::apply(
      [&](auto&... p) {
        std::array<void*, sizeof...(p) + 1> argv{static_cast<void*>(&p)..., nullptr};
        cudaLaunchKernel(reinterpret_cast<const void*>(Kernel), grid, block, argv.data(),
                         shmem_bytes, stream);
      },
      params);
#endif
}
}  // namespace quandrel
