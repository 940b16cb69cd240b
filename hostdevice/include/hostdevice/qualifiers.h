// CUDA function and variable qualifiers for the host device. Kernels are plain C++ functions run by
// the host device's scheduler; shared memory is per-OS-thread storage, and every block of a grid runs
// all of its threads on one worker thread, one block at a time.
#pragma once

// libstdc++ spells __attribute__((__noinline__)) in these; they must be seen before the macro.
#include <memory>

#define __host__
#define __device__
#define __global__
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
// Static shared arrays are thread-local (one copy per worker thread, one block at a time per worker),
// kept together in one section of each module so that the host device can poison them at every
// block start, as fresh shared memory holds no useful value on the device either.
#define __shared__ static thread_local __attribute__((section("qdhd_shared")))
#define __constant__
#define __managed__
#define __align__(n) __attribute__((aligned(n)))  // allowed among decl-specifiers, as on nvcc
#define __launch_bounds__(...)
#define __grid_constant__

// Each unit that may declare shared arrays makes its module's section known (once per module in
// effect); the linker provides the bounds of the section in the module that has one.
extern "C" char __start_qdhd_shared[] __attribute__((weak, visibility("hidden")));
extern "C" char __stop_qdhd_shared[] __attribute__((weak, visibility("hidden")));
namespace hostdevice {
namespace detail {
// `touch` makes the calling thread's copy of the module's thread-local storage exist.
__attribute__((visibility("default"))) bool register_shared_section(char* start, char* stop, void (*touch)());
namespace {
static thread_local char shared_section_anchor;
inline void touch_shared_section() { *static_cast<volatile char*>(&shared_section_anchor) = 0; }
[[maybe_unused]] const bool shared_section_registered =
    register_shared_section(__start_qdhd_shared, __stop_qdhd_shared, &touch_shared_section);
}  // namespace
}  // namespace detail
}  // namespace hostdevice

#ifndef __CUDACC__
#define QUANDREL_HOST_DEVICE_COMPILER 1
#endif
