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
// Static shared arrays are thread-local (one copy per worker thread, one block at a time per worker)
// and poisoned at every block start, as fresh shared memory holds no useful value on the device
// either. Those of ordinary functions are kept in one section of each module; the compiler places
// those of templates elsewhere, and the host device finds a kernel's arrays by their names in its
// module's symbol table, which also gives the static shared memory a launch counts.
//
// Every array also gets a 64-byte pad declared just before it. The compiler lays a function's
// statics out next to each other, g++ in reverse order of declaration and clang in order, so arrays
// and pads alternate and the pad after an array is the one of the array (g++) or of the next one
// (clang). The host device keeps the pads after a kernel's arrays checked: the memory checker's
// build keeps them poisoned and reports a read or write there at the access; the other builds
// fill them at every block start and fault the block when one has changed by its end. (A unit
// compiled with -fno-toplevel-reorder keeps declaration order: there g++'s pads lie before their
// arrays too.)
#define QDHD_SHARED_PAD_NAME_(n) QDHD_SHARED_PAD_NAME2_(n)
#define QDHD_SHARED_PAD_NAME2_(n) qdhd_shared_pad_##n
// (Aligned to the memory checker's 8-byte granules, so that all of a pad can be poisoned.)
#define QDHD_SHARED_PAD_                                                             \
  static thread_local __attribute__((section("qdhd_shared"), used, aligned(8))) char \
      QDHD_SHARED_PAD_NAME_(__COUNTER__)[64];
#if defined(__clang__)
// `used`: clang would otherwise shrink an array whose only stores are one constant into a flag,
// assuming it knows every write; the block-start poison is one it cannot see.
#define __shared__ QDHD_SHARED_PAD_ static thread_local __attribute__((section("qdhd_shared"), used))
#else
#define __shared__ QDHD_SHARED_PAD_ static thread_local __attribute__((section("qdhd_shared")))
#endif
#define __constant__
#define __managed__
#define __align__(n) __attribute__((aligned(n)))  // allowed among decl-specifiers, as on nvcc
// `__launch_bounds__(max_threads[, min_blocks[, max_cluster]])`: the host device enforces the maximum
// as a GPU does. It becomes exactly max_threads one-byte NOPs before the kernel's entry (never run),
// whose start the compiler lists per module; the launch finds the bound from the distance. The
// sizeof turns a named constant into the literal the attribute needs (g++ fails on a plain
// `constexpr` variable there) and keeps a template argument dependent.
//
// clang accepts no template-dependent count there: its builds (the race checker's) leave the bound
// to the g++ builds.
#if defined(__clang__)
#define __launch_bounds__(...)
#else
#define __launch_bounds__(...) QDHD_LAUNCH_BOUNDS_(__VA_ARGS__, 0)
#define QDHD_LAUNCH_BOUNDS_(max_threads, ...) \
  __attribute__((patchable_function_entry(sizeof(char[(max_threads)]), sizeof(char[(max_threads)]))))
#endif
#define __grid_constant__

// Each unit that may declare shared arrays or bounded kernels makes its module's sections known
// (once per module in effect); the linker provides the bounds of a section in the module that has one.
extern "C" char __start_qdhd_shared[] __attribute__((weak, visibility("hidden")));
extern "C" char __stop_qdhd_shared[] __attribute__((weak, visibility("hidden")));
extern "C" const void* const __start___patchable_function_entries[] __attribute__((weak, visibility("hidden")));
extern "C" const void* const __stop___patchable_function_entries[] __attribute__((weak, visibility("hidden")));
// Each module's thread-local storage ends in a tail of its own, which the host device makes
// inaccessible in every OS thread that runs blocks: 256 KiB and two pages (more than the pad and the
// page rounding between a module's last array and its tail), so that an overrun up to 256 KiB past
// the last of a module's arrays, at any stride, faults there instead of reaching the thread's own
// data or the heap. The linker puts `.tcommon` input sections last in the segment, and the group
// keeps one copy per module. The host device's own library has no kernels and no tail: every thread
// that calls the runtime gets a copy of its storage.
//
// In a module loaded at start-up the tail is static thread-local storage, which the C library
// takes from every thread's stack; the executable's storage ends at the thread's control block
// (x86-64), so only a tail of its own keeps an overrun from it. A thread started with a stack
// size of its own gets the static storage on top of that size (src/thread_stacks.cpp).
#if !defined(QDHD_RUNTIME_LIBRARY)
__asm__(".pushsection .tcommon,\"awTG\",@nobits,qdhd_tls_tail,comdat\n"
        ".p2align 12\n"
        ".weak qdhd_tls_tail\n"
        ".hidden qdhd_tls_tail\n"
        ".type qdhd_tls_tail,@tls_object\n"
        ".size qdhd_tls_tail,270336\n"
        "qdhd_tls_tail:\n"
        ".zero 270336\n"
        ".popsection\n");
// The thread that loads a module takes the module's thread-local block at once. A module loaded
// later (Python's extension) has its block allocated per thread at first use, inside the C library,
// which ends the process when that allocation fails: under an address-space limit the first call
// after an import would, where the import itself went through.
extern "C" __thread char qdhd_tls_tail[] __attribute__((visibility("hidden")));
namespace hostdevice {
namespace detail {
namespace {
[[maybe_unused]] const bool module_tls_taken = [] {
  __asm__ volatile("" : : "r"(&qdhd_tls_tail[0]));
  return true;
}();
}  // namespace
}  // namespace detail
}  // namespace hostdevice
#endif
namespace hostdevice {
namespace detail {
__attribute__((visibility("default"))) bool register_shared_section(char* start, char* stop);
__attribute__((visibility("default"))) bool register_bounded_functions(const void* const* start,
                                                                     const void* const* stop);
namespace {
[[maybe_unused]] const bool shared_section_registered = register_shared_section(__start_qdhd_shared, __stop_qdhd_shared);
[[maybe_unused]] const bool bounded_functions_registered =
    register_bounded_functions(__start___patchable_function_entries, __stop___patchable_function_entries);
}  // namespace
}  // namespace detail
}  // namespace hostdevice

#ifndef __CUDACC__
#define QUANDREL_HOST_DEVICE_COMPILER 1
#endif
