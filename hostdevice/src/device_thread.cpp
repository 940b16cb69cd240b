// Services of the running device thread: its worker, dynamic shared memory, per-thread storage,
// traps, sleeps and the clock.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "block_state.h"

namespace hostdevice {
namespace detail {

__thread Builtins tls_builtins;

namespace {
// Owned by the thread's OwnThread (no thread-local object with a destructor: the C library ends the
// process when it cannot register one).
__thread Worker* t_worker = nullptr;
}  // namespace

__thread bool t_in_block = false;
__thread bool t_device_thread = false;

namespace {
// The device's living OS threads, for a signal handler to tell them from the program's: a slot
// holds a thread's id while it lives. Slots come in blocks that are never freed or unlinked, so a
// handler reads them without a lock however many threads the device has (a stream each). (A child
// keeps its parent's ids, of threads it does not have: the parent's ids are not given to a new
// thread while the parent lives, and one taken later for the program's is only waited for less.)
struct KnownThreads {
  static constexpr int kSlots = 1024;
  std::atomic<pid_t> tids[kSlots] = {};
  std::atomic<KnownThreads*> next{nullptr};
};
KnownThreads g_known_threads;
__thread std::atomic<pid_t>* t_known_slot = nullptr;

bool take_a_slot(KnownThreads& block, pid_t tid) {
  for (auto& slot : block.tids) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, tid, std::memory_order_acq_rel)) {
      t_known_slot = &slot;
      return true;
    }
  }
  return false;
}

void know_this_thread() {
  const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
  for (KnownThreads* block = &g_known_threads;;) {
    if (take_a_slot(*block, tid)) return;
    KnownThreads* next = block->next.load(std::memory_order_acquire);
    if (next == nullptr) {
      // Every slot taken: a block more, linked at the end unless another thread linked one first.
      auto* more = new (std::nothrow) KnownThreads;
      if (more == nullptr) return;  // (then only taken for the program's: waited for longer)
      if (!block->next.compare_exchange_strong(next, more, std::memory_order_acq_rel)) {
        delete more;
      } else {
        next = more;
      }
    }
    block = next;
  }
}

void forget_this_thread() {
  if (t_known_slot != nullptr) t_known_slot->store(0, std::memory_order_release);
  t_known_slot = nullptr;
}
}  // namespace

bool is_device_thread(pid_t tid) {
  for (const KnownThreads* block = &g_known_threads; block != nullptr;
       block = block->next.load(std::memory_order_acquire))
    for (const auto& known : block->tids)
      if (known.load(std::memory_order_acquire) == tid) return true;
  return false;
}

Worker& worker() {
  if (t_worker == nullptr && make_worker() == nullptr) throw std::bad_alloc();
  return *t_worker;
}

Worker* make_worker() noexcept {
  if (t_worker != nullptr) return t_worker;
  std::unique_ptr<Worker> w(new (std::nothrow) Worker);
  if (w == nullptr || w->smem == nullptr) return nullptr;
  t_worker = w.release();
  return t_worker;
}

Worker* current_worker() { return t_worker; }

EverySignalBlocked::EverySignalBlocked() {
  sigset_t every;
  sigfillset(&every);
  ::pthread_sigmask(SIG_SETMASK, &every, &before_);
}

EverySignalBlocked::~EverySignalBlocked() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

OwnThread::OwnThread() {
  // Only the signals a device thread raises, whatever the mask of the thread that started it (a
  // server that blocks them and takes its signals with sigwait): it would otherwise die of a
  // kernel's fault. (The preemption signal, too, while it runs a grid's blocks: see
  // take_passed_signals_back.)
  // (Before the thread's DeviceSideThread: the handlers' installation is the device's bookkeeping,
  // which the race checker does not see either.)
  Unseen<true> unseen;
  t_device_thread = true;
  know_this_thread();
  sigset_t taken;
  sigemptyset(&taken);
  for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaddset(&taken, sig);
  install_device_handlers();
  ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
}

OwnThread::~OwnThread() {
  // (After the thread's DeviceSideThread has ended: what its worker's end touches is the device's
  // bookkeeping, which the race checker does not see either.)
  Unseen<true> unseen;
  delete t_worker;
  t_worker = nullptr;
  end_signal_stack();
  forget_this_thread();
}

void trap() { throw Trap{}; }

// A spin-wait that never ends would hang the process; like a display GPU's watchdog, end the
// kernel instead (QDHD_WATCHDOG_SECONDS, default 60).
double watchdog_seconds() {
  const char* setting = std::getenv("QDHD_WATCHDOG_SECONDS");
  const double seconds = setting != nullptr ? std::atof(setting) : 0.0;
  return seconds > 0 ? seconds : 60.0;
}

void nanosleep_thread(unsigned ns) {
  SchedulerAccesses unwatched;
  Worker* const w = current_worker();  // (a host thread has none)
  if (w == nullptr || w->current == nullptr) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
    return;
  }
  Worker& wk = *w;
  DThread* t = wk.current;
  Block& b = wk.block;
  if (std::chrono::duration<double>(std::chrono::steady_clock::now() - b.started).count() > watchdog_seconds())
    fault_and_unwind(b, cudaErrorLaunchTimeout, describe_thread(b, *t) + ": still waiting in __nanosleep after the watchdog limit");
  // Alone in the block: whatever it waits for comes from another block or the host.
  if (nothing_else_to_run(b)) {
    request_grid_help();
    std::this_thread::yield();
  }
  make_ready_after_yield(b, t);
  suspend(wk, t);
}

void yield_thread() {
  SchedulerAccesses unwatched;
  Worker* const w = current_worker();  // (a host thread has none, and needs none)
  if (w == nullptr || w->current == nullptr) return;
  Worker& wk = *w;
  DThread* t = wk.current;
  Block& b = wk.block;
  // (Where nothing preempts a spin, as under the race checker, the watchdog must still end it.)
  if ((wk.builtins->polls & 1023u) == 0 &&
      std::chrono::duration<double>(std::chrono::steady_clock::now() - b.started).count() > watchdog_seconds())
    fault_and_unwind(b, cudaErrorLaunchTimeout, describe_thread(b, *t) + ": still polling after the watchdog limit");
  if (nothing_else_to_run(b)) {
    if (block_stops(b)) throw BlockAbort{};
    // Alone and polling on and on: it may be waiting for a block that has not started.
    if (++b.alone_polls >= 64 && std::chrono::steady_clock::now() - b.started > std::chrono::milliseconds(2))
      request_grid_help();
    return;
  }
  make_ready_after_yield(b, t);
  suspend(wk, t);
}

long long clock_ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return static_cast<long long>(__builtin_ia32_rdtsc());
#else
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
#endif
}

void* dynamic_shared_memory() {
  if (!t_in_block) return nullptr;
  return worker().smem;
}

void* per_thread_slot(const void* key, std::size_t size, std::size_t align, void (*construct)(void*),
                      void (*destroy)(void*)) {
  SchedulerAccesses unwatched;
  static thread_local DThread host_thread{};
  Worker* const wk = current_worker();  // (a host thread has none)
  DThread* t = wk != nullptr && wk->current != nullptr ? wk->current : &host_thread;
  void* p = nullptr;
  for (const Slot& s : t->slots) {
    if (s.key == key) {
      p = s.ptr;
      break;
    }
  }
  if (p == nullptr) {
    // (What plain new aligns enough takes its faster path; align 0 says so to the release.)
    if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) align = 0;
    p = align == 0 ? ::operator new(size) : ::operator new(size, std::align_val_t(align));
    construct(p);
    t->slots.push_back(Slot{key, p, destroy, align});
  }
  if (t != &host_thread) {
    t->last_lookup = SlotLookup{key, p};
    wk->builtins->last_lookup = &t->last_lookup;
  }
  return p;
}

}  // namespace detail
}  // namespace hostdevice
