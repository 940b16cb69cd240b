// Device-side built-ins of the host device: thread geometry, barriers, warp collectives, atomics,
// fences and timers. Every collective is a rendezvous run by the block scheduler (see
// src/block_scheduler.cpp): the calling device thread suspends until every thread it waits for has
// arrived, so these calls are also the only points where device threads of a block interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <hostdevice/qualifiers.h>
#include <hostdevice/runtime.h>

namespace hostdevice {
namespace detail {

// A device thread's last per-thread value looked up: its key and place.
struct SlotLookup {
  const void* key;
  void* slot;
};

// Geometry of the device thread running on this OS thread; rewritten by the scheduler whenever it
// switches device threads. Plain TLS (no constructor) so reads compile to a direct access.
struct Builtins {
  uint3 thread_idx;
  uint3 block_idx;
  uint3 block_dim;
  uint3 grid_dim;
  unsigned polls;  // atomics and fences since the last offer to let other threads run
  // The running device thread's last lookup (kept in the device thread itself), forgotten whenever
  // another device thread runs or the thread's values end. One pointer, read once: a device thread
  // preempted between reading a key and a place here would find another thread's place on resuming.
  const SlotLookup* last_lookup;
};
extern QDHD_API __thread Builtins tls_builtins;

enum class WarpOp : int {
  sync,
  shfl_idx,
  shfl_up,
  shfl_down,
  shfl_xor,
  ballot,
  any,
  all,
  match_any,
  match_all,
  exchange,
  reduce_add,
  reduce_min,
  reduce_max,
  reduce_and,
  reduce_or,
  reduce_xor,
  reduce_min_signed,
  reduce_max_signed,
};

// Block barrier; kind 0 plain, 1 count, 2 and, 3 or. `line`/`file` identify the source barrier so
// that threads waiting at different barriers of one block are reported instead of paired up.
QDHD_API int sync_block(int kind, int predicate, int line, const char* file);
// Warp rendezvous of exactly the lanes of `mask`. `in`/`out` hold `bytes` bytes of the calling lane
// (for exchange: out receives 32 slots). Returns the op's 32-bit answer (ballot, match, reduce).
QDHD_API unsigned warp_op(WarpOp op, unsigned mask, const void* in, void* out, std::size_t bytes,
                          int arg, int width);
QDHD_API unsigned active_mask();
// Lets other device threads run (a spin-wait on memory others write must let them).
QDHD_API void yield_thread();
[[noreturn]] QDHD_API void trap();
QDHD_API void nanosleep_thread(unsigned ns);
QDHD_API long long clock_ticks();
QDHD_API void* dynamic_shared_memory();
// Counts n asynchronous global-to-shared copies of `bytes` (4, 8 or 16) each for the test counters.
QDHD_API void count_async_copies(unsigned bytes, unsigned long long n);
// Storage of one value per device thread, keyed by `key`; created by `construct` on first use and
// destroyed with `destroy` when the device thread exits.
QDHD_API void* per_thread_slot(const void* key, std::size_t size, std::size_t align,
                               void (*construct)(void*), void (*destroy)(void*));

template <class T>
struct per_thread_key {
  static inline const char tag = 0;
  static void construct(void* p) { ::new (p) T(); }
  static void destroy(void* p) { static_cast<T*>(p)->~T(); }
};

template <class T>
inline void check_shuffle_type() {
  static_assert(std::is_trivially_copyable<T>::value && (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8),
                "warp shuffles move 2-, 4- or 8-byte trivially copyable values");
}

template <class T>
inline T shuffle(WarpOp op, unsigned mask, T var, int arg, int width) {
  check_shuffle_type<T>();
  T out;
  warp_op(op, mask, &var, &out, sizeof(T), arg, width);
  return out;
}

template <class T>
inline unsigned match(WarpOp op, unsigned mask, T value, int* pred) {
  static_assert(std::is_integral<T>::value || std::is_floating_point<T>::value, "match of a scalar");
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "match of a 32- or 64-bit value");
  unsigned long long v = 0;
  std::memcpy(&v, &value, sizeof(T));
  int p = 0;
  const unsigned r = warp_op(op, mask, &v, &p, sizeof(v), 0, 32);
  if (pred != nullptr) *pred = p;
  return r;
}

#if defined(QDHD_SANITIZE_THREAD)
// For the race checker (src/checker_accesses.cpp): a fence makes the volatile stores that follow it
// releases, and the volatile loads before it acquires, as a fence next to a relaxed flag is on a GPU.
QDHD_API void checker_fence();
#else
inline void checker_fence() {}
#endif

// Atomics and fences are where spin-waits poll: every 16th one offers the processor to other threads.
// (Relaxed atomic accesses compile to plain moves, and tell the race checker that the device
// threads sharing this OS thread's counter do not race on it.)
inline void poll_point() {
  const unsigned n = __atomic_load_n(&tls_builtins.polls, __ATOMIC_RELAXED) + 1;
  __atomic_store_n(&tls_builtins.polls, n, __ATOMIC_RELAXED);
  if ((n & 15u) == 0) yield_thread();
}

template <class T>
inline T atomic_update(T* address, T (*fn)(T, T), T val) {
  poll_point();
  T old = __atomic_load_n(address, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(address, &old, fn(old, val), true, __ATOMIC_SEQ_CST,
                                      __ATOMIC_RELAXED)) {
  }
  return old;
}

template <class T>
inline T atomic_float_add(T* address, T val) {
  using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  poll_point();
  U* bits = reinterpret_cast<U*>(address);
  U old = __atomic_load_n(bits, __ATOMIC_RELAXED);
  for (;;) {
    T f;
    std::memcpy(&f, &old, sizeof(T));
    const T sum = f + val;
    U next;
    std::memcpy(&next, &sum, sizeof(T));
    if (__atomic_compare_exchange_n(bits, &old, next, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) return f;
  }
}

}  // namespace detail

// The running block's dynamic shared memory: 16-byte aligned, poisoned at every block start.
inline void* dynamic_shared_memory() { return detail::dynamic_shared_memory(); }

// One value-initialised T per device thread, alive until that device thread exits.
template <class T>
inline T& per_thread() {
  using K = detail::per_thread_key<T>;
  const detail::SlotLookup* last = __atomic_load_n(&detail::tls_builtins.last_lookup, __ATOMIC_RELAXED);
  if (last != nullptr && last->key == &K::tag) return *static_cast<T*>(last->slot);
  return *static_cast<T*>(
      detail::per_thread_slot(&K::tag, sizeof(T), alignof(T), &K::construct, &K::destroy));
}

// Rendezvous of exactly the lanes of `mask`; afterwards slot l of `all32` (32 slots of `bytes`
// bytes) holds lane l's `mine` for every lane l of the mask; other slots are left untouched.
inline void warp_exchange(unsigned mask, const void* mine, void* all32, std::size_t bytes) {
  detail::warp_op(detail::WarpOp::exchange, mask, mine, all32, bytes, 0, 32);
}

}  // namespace hostdevice

#define threadIdx (static_cast<const uint3&>(::hostdevice::detail::tls_builtins.thread_idx))
#define blockIdx (static_cast<const uint3&>(::hostdevice::detail::tls_builtins.block_idx))
#define blockDim (static_cast<const uint3&>(::hostdevice::detail::tls_builtins.block_dim))
#define gridDim (static_cast<const uint3&>(::hostdevice::detail::tls_builtins.grid_dim))
#define warpSize 32

// Barriers are macros so that each source barrier keeps its identity whatever the compiler does to
// the calls (duplicated or merged call sites would otherwise hide or invent divergence).
#define __syncthreads() ((void)::hostdevice::detail::sync_block(0, 1, __LINE__, __FILE__))
#define __syncthreads_count(pred) (::hostdevice::detail::sync_block(1, (pred) ? 1 : 0, __LINE__, __FILE__))
#define __syncthreads_and(pred) (::hostdevice::detail::sync_block(2, (pred) ? 1 : 0, __LINE__, __FILE__))
#define __syncthreads_or(pred) (::hostdevice::detail::sync_block(3, (pred) ? 1 : 0, __LINE__, __FILE__))

inline void __syncwarp(unsigned mask = 0xffffffffu) {
  ::hostdevice::detail::warp_op(::hostdevice::detail::WarpOp::sync, mask, nullptr, nullptr, 0, 0, 32);
}

template <class T>
inline T __shfl_sync(unsigned mask, T var, int src_lane, int width = 32) {
  return ::hostdevice::detail::shuffle(::hostdevice::detail::WarpOp::shfl_idx, mask, var, src_lane, width);
}
template <class T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = 32) {
  return ::hostdevice::detail::shuffle(::hostdevice::detail::WarpOp::shfl_up, mask, var,
                                       static_cast<int>(delta), width);
}
template <class T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = 32) {
  return ::hostdevice::detail::shuffle(::hostdevice::detail::WarpOp::shfl_down, mask, var,
                                       static_cast<int>(delta), width);
}
template <class T>
inline T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = 32) {
  return ::hostdevice::detail::shuffle(::hostdevice::detail::WarpOp::shfl_xor, mask, var, lane_mask, width);
}

inline unsigned __ballot_sync(unsigned mask, int predicate) {
  int p = predicate != 0;
  return ::hostdevice::detail::warp_op(::hostdevice::detail::WarpOp::ballot, mask, &p, nullptr, sizeof(p), 0, 32);
}
inline int __any_sync(unsigned mask, int predicate) {
  int p = predicate != 0;
  return static_cast<int>(
      ::hostdevice::detail::warp_op(::hostdevice::detail::WarpOp::any, mask, &p, nullptr, sizeof(p), 0, 32));
}
inline int __all_sync(unsigned mask, int predicate) {
  int p = predicate != 0;
  return static_cast<int>(
      ::hostdevice::detail::warp_op(::hostdevice::detail::WarpOp::all, mask, &p, nullptr, sizeof(p), 0, 32));
}
template <class T>
inline unsigned __match_any_sync(unsigned mask, T value) {
  return ::hostdevice::detail::match(::hostdevice::detail::WarpOp::match_any, mask, value, nullptr);
}
template <class T>
inline unsigned __match_all_sync(unsigned mask, T value, int* pred) {
  return ::hostdevice::detail::match(::hostdevice::detail::WarpOp::match_all, mask, value, pred);
}
// Lanes run independently here, as under independent thread scheduling, where the active mask may
// name as few lanes as the caller: the host device names exactly the caller, so code that assumes
// more lanes than it synchronised shows its bug.
inline unsigned __activemask() { return ::hostdevice::detail::active_mask(); }

#define QDHD_WARP_REDUCE(name, op, T)                                                             \
  inline T name(unsigned mask, T value) {                                                         \
    return static_cast<T>(::hostdevice::detail::warp_op(::hostdevice::detail::WarpOp::op, mask,   \
                                                        &value, nullptr, sizeof(T), 0, 32));      \
  }
QDHD_WARP_REDUCE(__reduce_add_sync, reduce_add, unsigned)
QDHD_WARP_REDUCE(__reduce_add_sync, reduce_add, int)
QDHD_WARP_REDUCE(__reduce_min_sync, reduce_min, unsigned)
QDHD_WARP_REDUCE(__reduce_min_sync, reduce_min_signed, int)
QDHD_WARP_REDUCE(__reduce_max_sync, reduce_max, unsigned)
QDHD_WARP_REDUCE(__reduce_max_sync, reduce_max_signed, int)
QDHD_WARP_REDUCE(__reduce_and_sync, reduce_and, unsigned)
QDHD_WARP_REDUCE(__reduce_or_sync, reduce_or, unsigned)
QDHD_WARP_REDUCE(__reduce_xor_sync, reduce_xor, unsigned)
#undef QDHD_WARP_REDUCE

// Fences: worker threads are real threads, so these are real hardware fences.
inline void __threadfence() {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  ::hostdevice::detail::checker_fence();
  ::hostdevice::detail::poll_point();
}
inline void __threadfence_block() {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  ::hostdevice::detail::checker_fence();
  ::hostdevice::detail::poll_point();
}
inline void __threadfence_system() {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  ::hostdevice::detail::checker_fence();
  ::hostdevice::detail::poll_point();
}

[[noreturn]] inline void __trap() { ::hostdevice::detail::trap(); }
inline long long clock64() { return ::hostdevice::detail::clock_ticks(); }
// Also a scheduling point, so spin-waits on other device threads make progress.
inline void __nanosleep(unsigned ns) { ::hostdevice::detail::nanosleep_thread(ns); }

// Atomics: real atomic read-modify-write operations on the worker threads, returning the old value.
#define QDHD_ATOMIC_FETCH(name, builtin, T) \
  inline T name(T* address, T val) {        \
    ::hostdevice::detail::poll_point();     \
    return builtin(address, val, __ATOMIC_SEQ_CST); \
  }
QDHD_ATOMIC_FETCH(atomicAdd, __atomic_fetch_add, int)
QDHD_ATOMIC_FETCH(atomicAdd, __atomic_fetch_add, unsigned int)
QDHD_ATOMIC_FETCH(atomicAdd, __atomic_fetch_add, unsigned long long)
QDHD_ATOMIC_FETCH(atomicSub, __atomic_fetch_sub, int)
QDHD_ATOMIC_FETCH(atomicSub, __atomic_fetch_sub, unsigned int)
QDHD_ATOMIC_FETCH(atomicAnd, __atomic_fetch_and, int)
QDHD_ATOMIC_FETCH(atomicAnd, __atomic_fetch_and, unsigned int)
QDHD_ATOMIC_FETCH(atomicAnd, __atomic_fetch_and, unsigned long long)
QDHD_ATOMIC_FETCH(atomicOr, __atomic_fetch_or, int)
QDHD_ATOMIC_FETCH(atomicOr, __atomic_fetch_or, unsigned int)
QDHD_ATOMIC_FETCH(atomicOr, __atomic_fetch_or, unsigned long long)
QDHD_ATOMIC_FETCH(atomicXor, __atomic_fetch_xor, int)
QDHD_ATOMIC_FETCH(atomicXor, __atomic_fetch_xor, unsigned int)
QDHD_ATOMIC_FETCH(atomicXor, __atomic_fetch_xor, unsigned long long)
QDHD_ATOMIC_FETCH(atomicExch, __atomic_exchange_n, int)
QDHD_ATOMIC_FETCH(atomicExch, __atomic_exchange_n, unsigned int)
QDHD_ATOMIC_FETCH(atomicExch, __atomic_exchange_n, unsigned long long)
#undef QDHD_ATOMIC_FETCH

inline float atomicAdd(float* address, float val) { return ::hostdevice::detail::atomic_float_add(address, val); }
inline double atomicAdd(double* address, double val) { return ::hostdevice::detail::atomic_float_add(address, val); }
inline float atomicExch(float* address, float val) {
  ::hostdevice::detail::poll_point();
  float old;
  std::uint32_t v, o;
  std::memcpy(&v, &val, 4);
  o = __atomic_exchange_n(reinterpret_cast<std::uint32_t*>(address), v, __ATOMIC_SEQ_CST);
  std::memcpy(&old, &o, 4);
  return old;
}

#define QDHD_ATOMIC_MINMAX(T)                                                                     \
  inline T atomicMax(T* address, T val) {                                                         \
    return ::hostdevice::detail::atomic_update<T>(address, [](T a, T b) { return a < b ? b : a; }, val); \
  }                                                                                               \
  inline T atomicMin(T* address, T val) {                                                         \
    return ::hostdevice::detail::atomic_update<T>(address, [](T a, T b) { return b < a ? b : a; }, val); \
  }
QDHD_ATOMIC_MINMAX(int)
QDHD_ATOMIC_MINMAX(unsigned int)
QDHD_ATOMIC_MINMAX(long long)
QDHD_ATOMIC_MINMAX(unsigned long long)
#undef QDHD_ATOMIC_MINMAX

#define QDHD_ATOMIC_CAS(T)                                                                           \
  inline T atomicCAS(T* address, T compare, T val) {                                                 \
    ::hostdevice::detail::poll_point();                                                              \
    __atomic_compare_exchange_n(address, &compare, val, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
    return compare;                                                                                  \
  }
QDHD_ATOMIC_CAS(int)
QDHD_ATOMIC_CAS(unsigned int)
QDHD_ATOMIC_CAS(unsigned long long)
QDHD_ATOMIC_CAS(unsigned short)
#undef QDHD_ATOMIC_CAS

// Block- and system-scope forms: the worker threads share one coherent memory, so every scope is
// the device scope here.
#define QDHD_ATOMIC_SCOPES(name)                                            \
  template <class T, class... V>                                            \
  inline auto name##_block(T* address, V... values) {                       \
    return name(address, values...);                                        \
  }                                                                         \
  template <class T, class... V>                                            \
  inline auto name##_system(T* address, V... values) {                      \
    return name(address, values...);                                        \
  }
QDHD_ATOMIC_SCOPES(atomicAdd)
QDHD_ATOMIC_SCOPES(atomicSub)
QDHD_ATOMIC_SCOPES(atomicExch)
QDHD_ATOMIC_SCOPES(atomicMin)
QDHD_ATOMIC_SCOPES(atomicMax)
QDHD_ATOMIC_SCOPES(atomicAnd)
QDHD_ATOMIC_SCOPES(atomicOr)
QDHD_ATOMIC_SCOPES(atomicXor)
QDHD_ATOMIC_SCOPES(atomicCAS)
#undef QDHD_ATOMIC_SCOPES

// ((old >= val) ? 0 : old + 1) and ((old == 0 || old > val) ? val : old - 1), as on the device.
inline unsigned int atomicInc(unsigned int* address, unsigned int val) {
  return ::hostdevice::detail::atomic_update<unsigned int>(
      address, [](unsigned int old, unsigned int v) { return old >= v ? 0u : old + 1u; }, val);
}
inline unsigned int atomicDec(unsigned int* address, unsigned int val) {
  return ::hostdevice::detail::atomic_update<unsigned int>(
      address, [](unsigned int old, unsigned int v) { return (old == 0u || old > v) ? v : old - 1u; }, val);
}
