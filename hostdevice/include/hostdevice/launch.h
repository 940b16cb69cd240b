// The typed kernel launch of the host device: arguments converted to the kernel's parameter types
// and stored by value, the configuration validated as a GPU would, the kernel enqueued on its stream.
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include <hostdevice/runtime.h>

namespace hostdevice {
namespace detail {

struct KernelInfo;

// Identity of one kernel: registered once per instantiation of launch<Kernel>.
struct KernelEntry {
  const void* func;
  const char* pretty_name;
  void (*run_thread)(const void* params);
  void* (*params_from_argv)(void** argv);  // for cudaLaunchKernel
  void (*destroy)(void* params);
  int (*pointers)(const void* params, const void** out);
  int param_count;
};
QDHD_API const KernelInfo* register_kernel(const KernelEntry& entry);
// Makes a kernel known as one when its module loads (before any launch), so that the host device
// tells its static shared arrays from those of the `__device__` functions kernels call.
QDHD_API bool note_kernel(const void* func);

// What launch<Kernel> hands to the runtime. The runtime takes ownership of `params` (also on a
// refused launch).
struct LaunchRequest {
  const KernelInfo* kernel;
  dim3 grid;
  dim3 block;
  std::size_t shmem_bytes;
  cudaStream_t stream;
  void* params;
};
QDHD_API cudaError_t submit_launch(const LaunchRequest& request);

template <auto K>
inline const char* kernel_pretty_name() {
  return __PRETTY_FUNCTION__;
}

template <class F>
struct kernel_params;
template <class... P>
struct kernel_params<void (*)(P...)> {
  using type = std::tuple<std::decay_t<P>...>;
};

template <class Tuple, std::size_t... I>
inline int collect_pointers(const Tuple& t, const void** out, std::index_sequence<I...>) {
  int n = 0;
  auto one = [&](const auto& v) {
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_pointer<V>::value)
      out[n++] = const_cast<const void*>(static_cast<const volatile void*>(v));
  };
  (one(std::get<I>(t)), ...);
  return n;
}

template <class Tuple, std::size_t... I>
inline Tuple* tuple_from_argv(void** argv, std::index_sequence<I...>) {
  return new Tuple(*static_cast<std::tuple_element_t<I, Tuple>*>(argv[I])...);
}

template <auto Kernel>
struct kernel_thunk {
  using params_t = typename kernel_params<decltype(Kernel)>::type;
  static constexpr std::size_t arity = std::tuple_size<params_t>::value;
  // Each device thread gets its own copy of the parameters, as on the device.
  static void run(const void* p) { std::apply(Kernel, *static_cast<const params_t*>(p)); }
  static void destroy(void* p) { delete static_cast<params_t*>(p); }
  static void* from_argv(void** argv) {
    return tuple_from_argv<params_t>(argv, std::make_index_sequence<arity>{});
  }
  static int pointers(const void* p, const void** out) {
    return collect_pointers(*static_cast<const params_t*>(p), out, std::make_index_sequence<arity>{});
  }
  static inline const bool noted = note_kernel(reinterpret_cast<const void*>(Kernel));
  static const KernelInfo* info() {
    static_cast<void>(&noted);
    static const KernelInfo* k = register_kernel(KernelEntry{reinterpret_cast<const void*>(Kernel),
                                                             kernel_pretty_name<Kernel>(), &run, &from_argv,
                                                             &destroy, &pointers, static_cast<int>(arity)});
    return k;
  }
};

}  // namespace detail

template <auto Kernel, class... Args>
inline void launch(dim3 grid, dim3 block, std::size_t shmem_bytes, cudaStream_t stream, Args&&... args) {
  using thunk = detail::kernel_thunk<Kernel>;
  using params_t = typename thunk::params_t;
  static_assert(std::tuple_size<params_t>::value == sizeof...(Args), "wrong number of kernel arguments");
  auto* params = new params_t(std::forward<Args>(args)...);
  detail::LaunchRequest request{thunk::info(), grid, block, shmem_bytes, stream, params};
  detail::submit_launch(request);
}

}  // namespace hostdevice
