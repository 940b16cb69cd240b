// What kernel code's volatile accesses, calls and asynchronous copies are for the race checker
// (thread mode only; nothing in other builds).
//
// Volatile: kernel units are compiled so that the checker's instrumentation calls an entry of its
// own for each volatile access (__tsan_volatile_readN/writeN, __tsan_unaligned_volatile_...). The
// checker's runtimes leave those entries undefined (they serve the Linux kernel's race detector), and
// the kernel modules are linked with each renamed to the definition here: a relaxed atomic access of
// the same place and size, as volatile accesses are on a GPU (relaxed, system scope). They do not
// race with each other, a plain access still races with them, and like atomics they let other
// device threads run now and then, so that a spin-wait on a volatile flag completes. With fences
// they order as on a GPU: a volatile store publishes what the storing thread's last fence ordered
// (not what it did since), and a fence after volatile loads acquires what was published at the
// places they read. The checker can only release a thread's clock as it is now, so each fence
// releases onto a mark of its own, and a store hands the place its thread's latest mark.
//
// Calls: kernel code's call entries and exits are renamed the same way, and kept per device thread
// as well as by the checker, so that device threads sharing an identity hand them over at their
// switches (sanitizer_hooks.h).
//
// Asynchronous copies: the copy unit of each device thread (of each identity) is a checker fiber of
// its own, which reads the source and writes the destination when the copy is issued, ordered
// after what the issuing thread did before; each committed group's completion is released there
// and acquired by the wait that retires it.
#include <algorithm>
#include <map>
#include <mutex>

#include "block_state.h"

#if defined(QDHD_SANITIZE_THREAD)
#include <hostdevice/ptx.h>

// Entries of the checker's runtime (both compilers' runtimes have them; not every compiler ships
// the headers that declare them).
extern "C" {
void __tsan_read_range_pc(const void* addr, unsigned long size, void* pc);
void __tsan_write_range_pc(const void* addr, unsigned long size, void* pc);
char __tsan_atomic8_load(const volatile char* a, int order);
short __tsan_atomic16_load(const volatile short* a, int order);
int __tsan_atomic32_load(const volatile int* a, int order);
long __tsan_atomic64_load(const volatile long* a, int order);
char __tsan_atomic8_fetch_or(volatile char* a, char v, int order);
short __tsan_atomic16_fetch_or(volatile short* a, short v, int order);
int __tsan_atomic32_fetch_or(volatile int* a, int v, int order);
long __tsan_atomic64_fetch_or(volatile long* a, long v, int order);
}

namespace hostdevice {
namespace detail {
namespace {

constexpr int kRelaxed = 0;  // the runtime's memory order "relaxed"

// What a fence released: the thread's order as of that fence, and when (a count over all fences,
// so that of two marks of one identity the later holds the earlier). A mark a store has published
// stays as it is; the thread's next fence takes a new one.
struct FenceMark {
  std::shared_ptr<const char> object;
  std::uint64_t when = 0;
};
std::atomic<std::uint64_t> g_fences{0};

// Per device thread: the mark of its last fence (null before its first), whether a store has
// published it, and the places of its volatile loads since its last fence.
struct FenceState {
  FenceMark mark;
  bool published = false;
  std::vector<const volatile void*> read;
};

// The marks stored at each place, one per checker identity (by its serial, never reused): an
// identity's later mark holds all of its earlier ones. The host device's own lock and allocations
// order nothing. A load reads one of the last stores at its place, so a place keeps the marks of
// the last kMarksPerPlace identities that stored there: the OS threads that help a grid are new
// identities each time, and memory that stays allocated would gather marks without end. The marks
// at a place go with its memory (at its free, or a reset).
constexpr std::size_t kMarksPerPlace = 64;
class Published {
 public:
  void store(const volatile void* place, std::uint64_t identity, const FenceMark& mark) {
    SchedulerAccesses unwatched;
    SyncUnseen unseen;
    std::lock_guard<std::mutex> lock(m_);
    std::vector<Entry>& at = marks_[place];
    const std::uint64_t stored = ++stores_;
    auto it = std::find_if(at.begin(), at.end(), [&](const Entry& e) { return e.identity == identity; });
    if (it != at.end()) {
      if (it->mark.when < mark.when) it->mark = mark;
      it->stored = stored;
    } else if (at.size() < kMarksPerPlace) {
      at.push_back(Entry{identity, mark, stored});
      ++entries_;
    } else {
      *std::min_element(at.begin(), at.end(), [](const Entry& a, const Entry& b) { return a.stored < b.stored; }) =
          Entry{identity, mark, stored};
    }
    any_.store(true, std::memory_order_release);
  }
  // The marks stored at `place` so far (appended to `out`).
  void at(const volatile void* place, std::vector<FenceMark>* out) {
    if (!any_.load(std::memory_order_acquire)) return;
    SchedulerAccesses unwatched;
    SyncUnseen unseen;
    std::lock_guard<std::mutex> lock(m_);
    auto it = marks_.find(place);
    if (it != marks_.end())
      for (const Entry& e : it->second) out->push_back(e.mark);
  }
  // Drops the marks at places in [p, p + bytes).
  void forget(const void* p, std::size_t bytes) {
    if (!any_.load(std::memory_order_acquire)) return;
    SchedulerAccesses unwatched;
    SyncUnseen unseen;
    std::lock_guard<std::mutex> lock(m_);
    const auto first = marks_.lower_bound(p);
    const auto last = marks_.lower_bound(static_cast<const char*>(p) + bytes);
    for (auto it = first; it != last; ++it) entries_ -= it->second.size();
    marks_.erase(first, last);
  }
  std::size_t size() {
    SchedulerAccesses unwatched;
    SyncUnseen unseen;
    std::lock_guard<std::mutex> lock(m_);
    return entries_;
  }

 private:
  struct Entry {
    std::uint64_t identity;
    FenceMark mark;
    std::uint64_t stored;  // when it last stored here
  };
  ForkLock m_{LockRank::published_marks};
  std::map<const volatile void*, std::vector<Entry>> marks_;  // by address: memory goes by ranges
  std::size_t entries_ = 0;
  std::uint64_t stores_ = 0;
  std::atomic<bool> any_{false};
};
// Made at load and never freed (see ForkLock).
Published* const g_published = new Published;
Published& published() { return *g_published; }

// The calling device thread's (null on a host thread, whose volatile accesses order nothing).
FenceState* fence_state() {
  const Worker* wk = current_worker();
  return wk != nullptr && wk->current != nullptr ? &per_thread<FenceState>() : nullptr;
}

inline void read_relaxed(const volatile void* p, unsigned size) {
  poll_point();
  if (FenceState* f = fence_state())
    if (std::find(f->read.rbegin(), f->read.rend(), p) == f->read.rend()) f->read.push_back(p);
  switch (size) {
    case 1: __tsan_atomic8_load(static_cast<const volatile char*>(p), kRelaxed); break;
    case 2: __tsan_atomic16_load(static_cast<const volatile short*>(p), kRelaxed); break;
    case 4: __tsan_atomic32_load(static_cast<const volatile int*>(p), kRelaxed); break;
    default: __tsan_atomic64_load(static_cast<const volatile long*>(p), kRelaxed); break;
  }
}

// An atomic write of the value already there: the checker sees a relaxed write, and the program's
// own store follows.
inline void write_relaxed(volatile void* a, unsigned size) {
  poll_point();
  FenceState* f = fence_state();
  if (f != nullptr && f->mark.object) {
    SchedulerAccesses unwatched;  // (the worker's table of serials, which its device threads share)
    Worker* wk = current_worker();
    published().store(a, wk->identities.serial_of(wk->current->linear), f->mark);
    f->published = true;
  }
  switch (size) {
    case 1: __tsan_atomic8_fetch_or(static_cast<volatile char*>(a), 0, kRelaxed); break;
    case 2: __tsan_atomic16_fetch_or(static_cast<volatile short*>(a), 0, kRelaxed); break;
    case 4: __tsan_atomic32_fetch_or(static_cast<volatile int*>(a), 0, kRelaxed); break;
    default: __tsan_atomic64_fetch_or(static_cast<volatile long*>(a), 0, kRelaxed); break;
  }
}

// 16 bytes as two 8-byte halves; a place the compiler does not know to be aligned byte by byte.
template <class F>
void in_parts(const volatile void* p, unsigned size, bool aligned, F&& each) {
  auto* b = static_cast<const volatile unsigned char*>(p);
  const unsigned part = aligned ? (size < 8 ? size : 8) : 1;
  for (unsigned i = 0; i < size; i += part) each(const_cast<volatile unsigned char*>(b + i), part);
}

}  // namespace
}  // namespace detail
}  // namespace hostdevice

using hostdevice::detail::in_parts;
using hostdevice::detail::read_relaxed;
using hostdevice::detail::write_relaxed;

#define QDHD_VOLATILE_ENTRIES(prefix, aligned, size)                                                    \
  extern "C" QDHD_API void __wrap___tsan_##prefix##volatile_read##size(void* p) {                       \
    in_parts(p, size, aligned, [](volatile void* a, unsigned n) { read_relaxed(a, n); });               \
  }                                                                                                     \
  extern "C" QDHD_API void __wrap___tsan_##prefix##volatile_write##size(void* p) {                      \
    in_parts(p, size, aligned, [](volatile void* a, unsigned n) { write_relaxed(a, n); });              \
  }
QDHD_VOLATILE_ENTRIES(, true, 1)
QDHD_VOLATILE_ENTRIES(, true, 2)
QDHD_VOLATILE_ENTRIES(, true, 4)
QDHD_VOLATILE_ENTRIES(, true, 8)
QDHD_VOLATILE_ENTRIES(, true, 16)
QDHD_VOLATILE_ENTRIES(unaligned_, false, 2)
QDHD_VOLATILE_ENTRIES(unaligned_, false, 4)
QDHD_VOLATILE_ENTRIES(unaligned_, false, 8)
QDHD_VOLATILE_ENTRIES(unaligned_, false, 16)
#undef QDHD_VOLATILE_ENTRIES

// Kernel code's calls, entered and left, also as the running device thread's own.
extern "C" QDHD_API void __wrap___tsan_func_entry(void* pc) {
  const hostdevice::detail::Worker* wk = hostdevice::detail::current_worker();
  if (wk != nullptr && wk->current != nullptr) {
    std::vector<void*>& calls = wk->current->calls;
    if (calls.size() == calls.capacity()) {
      hostdevice::detail::SchedulerAccesses unwatched;
      calls.reserve(2 * calls.size() + 16);
    }
    calls.push_back(pc);
  }
  __tsan_func_entry(pc);
}
extern "C" QDHD_API void __wrap___tsan_func_exit() {
  const hostdevice::detail::Worker* wk = hostdevice::detail::current_worker();
  if (wk != nullptr && wk->current != nullptr && !wk->current->calls.empty()) wk->current->calls.pop_back();
  __tsan_func_exit();
}

namespace hostdevice {
namespace detail {
namespace {

// Runs `f` on the calling device thread's copy unit; `ordered`: after what the thread did so far.
template <class F>
void on_copy_unit(bool ordered, F&& f) {
  SchedulerAccesses unwatched;  // (the device thread's own view; the copy unit's accesses show)
  Worker* wk = current_worker();
  if (wk == nullptr || wk->current == nullptr) return;
  void* const self = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(wk->identities.copier_of(wk->current->linear), ordered ? 0 : __tsan_switch_to_fiber_no_sync);
  f();
  __tsan_switch_to_fiber(self, __tsan_switch_to_fiber_no_sync);
}

}  // namespace

void checker_fence() {
  FenceState* f = fence_state();
  if (f == nullptr) return;
  SchedulerAccesses unwatched;  // (its bookkeeping; the orders below still count)
  if (!f->read.empty()) {
    std::vector<FenceMark> marks;
    for (const volatile void* p : f->read) {
      __tsan_acquire(const_cast<void*>(p));  // what atomics released there
      published().at(p, &marks);
    }
    for (const FenceMark& m : marks) __tsan_acquire(const_cast<char*>(m.object.get()));
    f->read.clear();
  }
  // What this thread did so far, what it just acquired included, is what its later stores publish.
  if (!f->mark.object || f->published) {
    f->mark.object = std::make_shared<const char>(0);
    f->published = false;
  }
  __tsan_release(const_cast<char*>(f->mark.object.get()));
  f->mark.when = g_fences.fetch_add(1, std::memory_order_relaxed) + 1;
}

__attribute__((noinline)) void checker_async_copy_issued(void* smem, const void* gmem, unsigned size) {
  void* const pc = __builtin_return_address(0);
  on_copy_unit(true, [&] {
    __tsan_read_range_pc(gmem, size, pc);
    __tsan_write_range_pc(smem, size, pc);
  });
}

void checker_async_group_committed(const void* group) {
  on_copy_unit(false, [&] { __tsan_release(const_cast<void*>(group)); });
}

void checker_async_group_landed(const void* group) { __tsan_acquire(const_cast<void*>(group)); }

void checker_copy_unseen(void* dst, const void* src, unsigned size) {
  __tsan_ignore_thread_begin();
  std::memcpy(dst, src, size);
  __tsan_ignore_thread_end();
}

void forget_published_marks(const void* p, std::size_t bytes) { published().forget(p, bytes); }

std::size_t published_marks() { return published().size(); }

}  // namespace detail
}  // namespace hostdevice
#endif
