// What the sanitizers must be told about the block scheduler's own context switches, stacks and
// synchronisation; nothing at all in an ordinary build.
//
// AddressSanitizer follows one stack per thread: every fiber switch is announced, so that its
// checks and fake stacks follow the fiber, and a pooled stack is unpoisoned before it is reused or
// unmapped (frames a fiber left behind would otherwise poison whatever later occupies the memory).
// ThreadSanitizer sees each device thread as a fiber of its own, switched without implied
// synchronisation; the host device's own synchronisation is hidden from it, and the order a GPU
// guarantees (stream positions, a grid's and a block's start and end, barriers, warp collectives)
// is stated as release and acquire on the object that carries it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define QDHD_ASAN 1
#endif
// The block scheduler's sources are not instrumented for races (its state is shared by fibers that
// take turns, which is no race), but they still state the order of device threads.
#if defined(QDHD_SANITIZE_THREAD)
#include <sanitizer/tsan_interface.h>
#define QDHD_TSAN 1
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
extern "C" void AnnotateIgnoreSyncBegin(const char* file, int line);
extern "C" void AnnotateIgnoreSyncEnd(const char* file, int line);
extern "C" void __tsan_func_entry(void* pc);
extern "C" void __tsan_func_exit();
#endif

namespace hostdevice {
namespace detail {

// The race checker must not see two device threads of one block use the same stack memory: there
// every device thread gets a stack of its own for the block (no plain loop of threads on one stack,
// no stack reused before the block ends).
#if defined(QDHD_TSAN)
constexpr bool kStackPerDeviceThread = true;
#else
constexpr bool kStackPerDeviceThread = false;
#endif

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
// `to_identity` is the race checker's fiber for the device thread that `to` runs (null: `to`'s own).
inline void sanitizer_before_switch(FiberSanitizerState& from, FiberSanitizerState& to, bool from_ends,
                                    void* to_identity) {
#if defined(QDHD_ASAN)
  __sanitizer_start_switch_fiber(from_ends ? nullptr : &from.asan_fake_stack, to.stack_bottom, to.stack_size);
#endif
#if defined(QDHD_TSAN)
  void* const next = to_identity != nullptr ? to_identity : to.tsan_fiber;
  if (next != __tsan_get_current_fiber()) __tsan_switch_to_fiber(next, __tsan_switch_to_fiber_no_sync);
#endif
  (void)from;
  (void)to;
  (void)from_ends;
  (void)to_identity;
}

// The race checker's runtime tells apart at most 255 threads and fibers, and past that hands one's
// slot to another together with its order, so that parties that never synchronised look ordered
// (a host thread's accesses among them). So a block's device threads share identities: those whose
// index differs by a multiple of this are one party to the checker. Two OS threads' identities and
// copy units stay within the limit, and no power-of-two stride is such a multiple.
constexpr unsigned kDistinctDeviceThreads = 48;

// To the race checker every device thread is a fiber of its own, also where several of them run
// one after the other on one stack: one identity per thread index (up to kDistinctDeviceThreads),
// kept per worker.
class ThreadIdentities {
 public:
  ~ThreadIdentities() {
#if defined(QDHD_TSAN)
    for (void* f : fibers_)
      if (f != nullptr) __tsan_destroy_fiber(f);
    for (void* f : copiers_)
      if (f != nullptr) __tsan_destroy_fiber(f);
#endif
  }
  // Created ahead of a block by the OS thread's own fiber: a fiber inherits the order of whoever
  // creates it, and one device thread must not inherit another's.
  void prepare(unsigned count) {
#if defined(QDHD_TSAN)
    for (unsigned i = 0; i < count && i < kDistinctDeviceThreads; ++i) of(i);
#else
    (void)count;
#endif
  }
  void* of(unsigned linear) { return made(fibers_, linear); }
  // A number for the identity that no other identity of the process ever has.
  std::uint64_t serial_of(unsigned linear) {
    const unsigned i = linear % kDistinctDeviceThreads;
    if (i >= serials_.size()) serials_.resize(i + 1, 0);
    if (serials_[i] == 0) serials_[i] = ++made_so_far_;
    return serials_[i];
  }
  // The asynchronous-copy unit of the device thread (src/checker_accesses.cpp), made on first use.
  void* copier_of(unsigned linear) { return made(copiers_, linear); }

 private:
  static void* made(std::vector<void*>& in, unsigned linear) {
#if defined(QDHD_TSAN)
    const unsigned i = linear % kDistinctDeviceThreads;
    if (i >= in.size()) in.resize(i + 1, nullptr);
    if (in[i] == nullptr) in[i] = __tsan_create_fiber(0);
    return in[i];
#else
    (void)in;
    (void)linear;
    return nullptr;
#endif
  }
  std::vector<void*> fibers_;
  std::vector<void*> copiers_;
  std::vector<std::uint64_t> serials_;
  static inline std::atomic<std::uint64_t> made_so_far_{0};
};

// The race checker's marks of what volatile stores published (src/checker_accesses.cpp), kept per
// place: those at places in [p, p + bytes) go when that memory is given back. published_marks()
// counts them, for tests.
#if defined(QDHD_TSAN)
void forget_published_marks(const void* p, std::size_t bytes);
std::size_t published_marks();
#else
inline void forget_published_marks(const void*, std::size_t) {}
inline std::size_t published_marks() { return 0; }
#endif

// Moves the calling stack to the identity of another device thread (several threads in turn on
// one stack); the scheduler's ignore state goes along.
inline void sanitizer_become(void* identity) {
#if defined(QDHD_TSAN)
  __tsan_ignore_thread_end();
  __tsan_switch_to_fiber(identity, __tsan_switch_to_fiber_no_sync);
  __tsan_ignore_thread_begin();
#endif
  (void)identity;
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

// Marks [p, p + bytes) as memory no access may touch (a redzone), or as usable again.
inline void sanitizer_poison(const void* p, std::size_t bytes) {
#if defined(QDHD_ASAN)
  __asan_poison_memory_region(p, bytes);
#endif
  (void)p;
  (void)bytes;
}

inline void sanitizer_unpoison(const void* p, std::size_t bytes) {
#if defined(QDHD_ASAN)
  __asan_unpoison_memory_region(p, bytes);
#endif
  (void)p;
  (void)bytes;
}

// A lock that the forking thread took before a fork and that the child rebuilds instead of
// releasing it (the C library releases a read-write lock only for the thread id that took it, and
// the child's thread has another): the race checker must see it released.
inline void sanitizer_lock_released(void* lock) {
#if defined(QDHD_TSAN)
  __tsan_mutex_pre_unlock(lock, 0);
  __tsan_mutex_post_unlock(lock, 0);
#endif
  (void)lock;
}

// The scheduler's own memory traffic (its queues, copies between lanes, poison fills) goes through
// intercepted library calls even where its code is not instrumented; the race checker must not
// see it as the device thread's. Nested; a device thread's kernel code runs outside.
#if defined(QDHD_TSAN)
// How deep the running fiber is in scheduler accesses (see identity_leave).
inline thread_local int t_scheduler_depth = 0;
#endif
inline void scheduler_accesses_begin() {
#if defined(QDHD_TSAN)
  __tsan_ignore_thread_begin();
  ++t_scheduler_depth;
#endif
}
inline void scheduler_accesses_end() {
#if defined(QDHD_TSAN)
  __tsan_ignore_thread_end();
  --t_scheduler_depth;
#endif
}
// Device threads that share an identity take turns on it at their switches. The one that leaves
// takes along what the checker keeps per identity and it alone owns: its scheduler ignoring, and
// (`calls`, when the identity is shared) the calls of kernel code it is in; it gets them back when
// it resumes. So a thread starting on the identity, resuming on it, or jumping back to its start
// after a fault, finds the identity as it left it.
struct IdentityTurn {
  int depth = 0;
  const std::vector<void*>* calls = nullptr;
};
inline IdentityTurn identity_leave(const std::vector<void*>* calls) {
  IdentityTurn turn;
#if defined(QDHD_TSAN)
  turn.depth = t_scheduler_depth;
  for (int i = 0; i < turn.depth; ++i) scheduler_accesses_end();
  turn.calls = calls;
  if (calls != nullptr)
    for (std::size_t i = 0; i < calls->size(); ++i) __tsan_func_exit();
#else
  (void)calls;
#endif
  return turn;
}
inline void identity_resume(const IdentityTurn& turn) {
#if defined(QDHD_TSAN)
  if (turn.calls != nullptr)
    for (void* pc : *turn.calls) __tsan_func_entry(pc);
  for (int i = 0; i < turn.depth; ++i) scheduler_accesses_begin();
#else
  (void)turn;
#endif
}
struct SchedulerAccesses {
  SchedulerAccesses() { scheduler_accesses_begin(); }
  ~SchedulerAccesses() { scheduler_accesses_end(); }
  SchedulerAccesses(const SchedulerAccesses&) = delete;
  SchedulerAccesses& operator=(const SchedulerAccesses&) = delete;
};

// The host device's own locks, queues, atomics and hand-offs between OS threads order nothing for
// the race checker; the orders a GPU gives are stated instead. The OS threads that do the device's
// work (stream threads, block workers, helpers) run with the checker's synchronisation and memory
// accesses ignored from start to end, so that neither their locks nor their bookkeeping tie them to
// the host or to each other; what they do on behalf of kernels and copies is shown explicitly.
#if defined(QDHD_TSAN)
inline thread_local bool t_device_side = false;
#endif

// A scope in which the checker sees none of the calling thread's synchronisation and, with
// `Accesses`, none of its memory accesses.
template <bool Accesses>
struct Unseen {
  Unseen() {
#if defined(QDHD_TSAN)
    AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
    if (Accesses) __tsan_ignore_thread_begin();
#endif
  }
  ~Unseen() {
#if defined(QDHD_TSAN)
    if (Accesses) __tsan_ignore_thread_end();
    AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
#endif
  }
  Unseen(const Unseen&) = delete;
  Unseen& operator=(const Unseen&) = delete;
};

// Synchronisation the checker must not see, in any thread: starting or joining a device-side thread
// (a thread started so begins with no order of its creator's), the grid bookkeeping a device thread
// touches while it waits.
using SyncUnseen = Unseen<false>;
// A stream's lock and the queue it guards.
using StreamLockUnseen = Unseen<true>;

// For the whole life of a device-side OS thread (its first and last statement).
struct DeviceSideThread : Unseen<true> {
#if defined(QDHD_TSAN)
  DeviceSideThread() { t_device_side = true; }
  ~DeviceSideThread() { t_device_side = false; }
#endif
};

// A GPU order stated by a device thread (a fiber of its own for the checker, never ignoring):
// release and acquire on the object that carries it.
inline void device_thread_release(const void* sync) {
#if defined(QDHD_TSAN)
  __tsan_release(const_cast<void*>(sync));
#endif
  (void)sync;
}

inline void device_thread_acquire(const void* sync) {
#if defined(QDHD_TSAN)
  __tsan_acquire(const_cast<void*>(sync));
#endif
  (void)sync;
}

// The same by an OS thread's own code (a host thread, or a device-side thread outside any device
// thread, whose ignoring is lifted for it). Never inside an Unseen scope.
template <class F>
inline void stated(F&& order) {
#if defined(QDHD_TSAN)
  if (t_device_side) AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
  order();
  if (t_device_side) AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
#else
  order();
#endif
}
inline void sanitizer_release(const void* sync) { stated([&] { device_thread_release(sync); }); }
inline void sanitizer_acquire(const void* sync) { stated([&] { device_thread_acquire(sync); }); }

// The memory accesses of a copy or fill a device-side thread carries out: the checker sees them as
// that thread's, ordered as the copy is. Only the copy itself: its arguments are read before.
struct DeviceSideAccesses {
  DeviceSideAccesses() {
#if defined(QDHD_TSAN)
    if (t_device_side) __tsan_ignore_thread_end();
#endif
  }
  ~DeviceSideAccesses() {
#if defined(QDHD_TSAN)
    if (t_device_side) __tsan_ignore_thread_begin();
#endif
  }
  DeviceSideAccesses(const DeviceSideAccesses&) = delete;
  DeviceSideAccesses& operator=(const DeviceSideAccesses&) = delete;
};

}  // namespace detail
}  // namespace hostdevice
