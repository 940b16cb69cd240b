// What the sanitizers must be told about the block scheduler's own context switches, stacks and
// synchronisation; nothing at all in an ordinary build.
//
// AddressSanitizer follows one stack per thread: every fiber switch is announced, so that its
// checks and fake stacks follow the fiber, and a pooled stack is unpoisoned before it is reused or
// unmapped (frames a fiber left behind would otherwise poison whatever later occupies the memory).
// ThreadSanitizer sees each device thread as a fiber of its own, switched without implied
// synchronisation: the order a GPU guarantees (barriers, warp collectives, the start and end of a
// block) is stated as release and acquire on the object that carries it.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define QDHD_ASAN 1
#endif
// The host device's own sources are not instrumented for races (its scheduler state is shared by
// fibers that take turns, which is no race), but they still state the order of device threads.
#if defined(__SANITIZE_THREAD__) || defined(QDHD_SANITIZE_THREAD)
#include <sanitizer/tsan_interface.h>
#define QDHD_TSAN 1
#endif

namespace hostdevice {
namespace detail {

// Per fiber: its stack and the sanitizers' state of it.
struct FiberSanitizerState {
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
  void* asan_fake_stack = nullptr;
  void* tsan_fiber = nullptr;
  bool tsan_owned = false;
};

inline void sanitizer_fiber_created(FiberSanitizerState& s, bool is_os_thread_stack) {
#if defined(QDHD_TSAN)
  if (is_os_thread_stack) {
    s.tsan_fiber = __tsan_get_current_fiber();
  } else {
    s.tsan_fiber = __tsan_create_fiber(0);
    s.tsan_owned = true;
  }
#else
  (void)s;
  (void)is_os_thread_stack;
#endif
}

inline void sanitizer_fiber_destroyed(FiberSanitizerState& s) {
#if defined(QDHD_TSAN)
  if (s.tsan_owned && s.tsan_fiber != nullptr) __tsan_destroy_fiber(s.tsan_fiber);
  s.tsan_fiber = nullptr;
#else
  (void)s;
#endif
}

// Right before control passes from the fiber `from` to `to`; `from_ends` when `from` never resumes.
inline void sanitizer_before_switch(FiberSanitizerState& from, FiberSanitizerState& to, bool from_ends) {
#if defined(QDHD_ASAN)
  __sanitizer_start_switch_fiber(from_ends ? nullptr : &from.asan_fake_stack, to.stack_bottom, to.stack_size);
#endif
#if defined(QDHD_TSAN)
  __tsan_switch_to_fiber(to.tsan_fiber, __tsan_switch_to_fiber_no_sync);
#endif
  (void)from;
  (void)to;
  (void)from_ends;
}

// First thing in the fiber `self` once control has arrived; `prev` learns its own stack bounds
// (the way the OS thread's stack becomes known).
inline void sanitizer_after_switch(FiberSanitizerState& self, FiberSanitizerState* prev) {
#if defined(QDHD_ASAN)
  const void* bottom = nullptr;
  std::size_t size = 0;
  __sanitizer_finish_switch_fiber(self.asan_fake_stack, &bottom, &size);
  if (prev != nullptr && prev->stack_size == 0) {
    prev->stack_bottom = bottom;
    prev->stack_size = size;
  }
#endif
  (void)self;
  (void)prev;
}

inline void sanitizer_stack_clean(void* bottom, std::size_t size) {
#if defined(QDHD_ASAN)
  __asan_unpoison_memory_region(bottom, size);
#endif
  (void)bottom;
  (void)size;
}

inline void sanitizer_release(const void* sync) {
#if defined(QDHD_TSAN)
  __tsan_release(const_cast<void*>(sync));
#endif
  (void)sync;
}

inline void sanitizer_acquire(const void* sync) {
#if defined(QDHD_TSAN)
  __tsan_acquire(const_cast<void*>(sync));
#endif
  (void)sync;
}

}  // namespace detail
}  // namespace hostdevice
