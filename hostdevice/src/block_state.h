// The state of the block a worker thread runs, shared by the block scheduler, the warp
// collectives and the device-thread services (see block_scheduler.cpp).
#pragma once

#include <setjmp.h>
#include <sys/types.h>

#include <algorithm>
#include <boost/context/fiber.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <hostdevice/device.h>

#include "block_scheduler.h"
#include "internal.h"
#include "preemption.h"
#include "sanitizer_hooks.h"

namespace hostdevice {
namespace detail {

namespace bctx = boost::context;

constexpr std::size_t kStackSize = 256 * 1024;
constexpr std::size_t kDynamicSmemCapacity = 101376;

// Thrown at a scheduling point of a faulted block, caught where the device thread started.
struct BlockAbort {};
struct Trap {};

// Fiber stacks with a guard page, kept once mapped (mapping one costs far more than a block's worth
// of fiber switches) in one pool that every OS thread running blocks draws from, so that what they
// hold is bounded by the blocks that run at once (under the race checker, one pool per OS thread:
// a stack shared between threads would order their device threads for it).
// Under the memory checker a stack goes back with the lowest address at which its last fiber may
// have left frames' marks (null: anywhere), and only that part is cleaned for reuse.
struct PooledStackRecord {
  bctx::stack_context sc;
  const char* marked_from;
};

class StackPool {
 public:
  // `shared`: the lock of a pool that every OS thread draws from (otherwise its own).
  explicit StackPool(std::mutex* shared = nullptr) : m_(shared != nullptr ? *shared : own_m_) {}
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;
  ~StackPool();
  // Promises a thread `n` stacks until it leaves and hands it some now: all `n` when `all_now`,
  // under an address-space limit, or where each device thread has a stack of its own; otherwise
  // one. The promises together stay within what the pool may map (see StackWait for a thread that
  // finds no room); false when `n` cannot be had even with nothing else promised, or what it gets
  // now cannot be mapped (nothing mapped for it then stays). `to` has room for `n` more.
  // `size_again`: what the pool may map is looked at anew first if an address-space limit came or
  // went since it was sized.
  bool admit(std::size_t n, bool all_now, bool size_again, StackWait wait, std::vector<PooledStackRecord>* to);
  // Gives the thread's stacks back and ends its promise of `n`.
  void leave(std::size_t n, std::vector<PooledStackRecord>* from);
  // One more stack for a thread within its promise; false when it cannot be mapped.
  bool take_one(PooledStackRecord* to);
  // In a forked child: the promises and turns were the parent's threads'.
  void forget_threads();

 private:
  void size_locked();
  bool map_locked(PooledStackRecord* to);
  std::mutex own_m_;
  std::mutex& m_;
  std::condition_variable turn_;
  std::vector<PooledStackRecord> free_;
  std::size_t mapped_ = 0;
  std::size_t promised_ = 0;
  // What the pool may map: sized at the first admission, at a kernel's first when an address-space
  // limit came or went, and again when one does not fit with nothing else promised or a stack could
  // not be mapped.
  std::size_t capacity_ = 0;
  bool sized_ = false;
  bool limited_ = false;  // by an address-space limit when last sized
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::size_t created_ = 0;
};

// The stacks one OS thread holds while it runs a grid's blocks: admitted for the grid's block size
// before its first block, and given back to the pool after its last.
class ThreadStacks {
 public:
  explicit ThreadStacks(StackPool& pool) : pool_(pool) {}
  ThreadStacks(const ThreadStacks&) = delete;
  ThreadStacks& operator=(const ThreadStacks&) = delete;
  ~ThreadStacks() { leave(); }
  // `all_now`: every stack of a block is mapped at admission (a launch that cannot have them is then
  // refused before it runs); otherwise one, and the others as its threads come to need them.
  bool admit(std::size_t n, bool all_now, bool size_again, StackWait wait);
  void leave();
  bool admitted() const { return admitted_ != 0; }
  // Throws std::bad_alloc when no stack can be had.
  bctx::stack_context get();
  void put(bctx::stack_context sc, const char* marked_from) noexcept {
    (kStackPerDeviceThread ? released_ : free_).push_back(PooledStackRecord{sc, marked_from});
  }
  // Stacks released during the block that just ended become reusable.
  void recycle() {
    free_.insert(free_.end(), released_.begin(), released_.end());
    released_.clear();
  }
  // The stacks go out highest first (see run_block).
  void descending();

 private:
  StackPool& pool_;
  std::vector<PooledStackRecord> free_;
  std::vector<PooledStackRecord> released_;
  std::size_t admitted_ = 0;
};

// The pool every OS thread that runs blocks draws from (not under the race checker).
StackPool& process_stacks();

struct Fiber;

struct PooledStack {
  ThreadStacks* stacks;
  Fiber* fiber;  // learns the bounds of the stack it gets
  bctx::stack_context allocate();
  // Runs while control passes to the next fiber, outside any of the scheduler's own frames.
  void deallocate(bctx::stack_context& sc) noexcept;
};

enum class TState : unsigned char { unstarted, running, ready, barrier, warp, exited };

struct Slot {
  const void* key;
  void* ptr;
  void (*destroy)(void*);
  std::size_t align;
};

struct DThread {
  uint3 tid;
  unsigned linear;
  unsigned warp;
  unsigned lane;
  TState state;
  Fiber* fiber;
  WarpOp op;
  unsigned mask;
  const void* in;
  void* out;
  std::size_t bytes;
  int arg;
  int width;
  unsigned result;
  std::vector<Slot> slots;
  SlotLookup last_lookup{};  // what Builtins::last_lookup points at while the thread runs
#if defined(QDHD_TSAN)
  // The calls of kernel code the thread is in, as the race checker saw them enter (see
  // identity_leave).
  std::vector<void*> calls;
#endif
};

// A fiber slot: `self` holds the continuation of a suspended fiber (empty while it runs or once it
// has finished). Control passes directly from one device thread's fiber to the next; the worker's
// own stack (Worker::sched) is only returned to when the block is done, faulted or deadlocked.
struct Fiber {
  bctx::fiber self;
  DThread* thread = nullptr;
  const char* stack_hint = nullptr;  // near the top of the stack when it last switched away
  // Set when a device thread on this stack did not return normally (a fault, an exception or an
  // abort); otherwise, when the fiber ends, the lowest address its exit may have left marks at.
  bool stack_abandoned = false;
  const char* stack_marked_from = nullptr;
  // Where a hardware fault in the device thread on this fiber lands (set while `armed`).
  sigjmp_buf fault_jump;
  bool armed = false;
  FiberSanitizerState san;
  ~Fiber() { sanitizer_fiber_destroyed(san); }
};

inline bctx::stack_context PooledStack::allocate() {
  bctx::stack_context sc = stacks->get();
  fiber->stack_abandoned = false;
  fiber->stack_marked_from = nullptr;
  fiber->san.stack_bottom = static_cast<char*>(sc.sp) - sc.size;
  fiber->san.stack_size = sc.size;
  return sc;
}

inline void PooledStack::deallocate(bctx::stack_context& sc) noexcept {
  SchedulerAccesses unwatched;
  stacks->put(sc, fiber->stack_abandoned ? nullptr : fiber->stack_marked_from);
}

// What the fault handler saw, read back once it has jumped to the device thread's start.
struct DeviceFaultInfo {
  cudaError_t error = cudaSuccess;
  int signal = 0;
  int code = 0;  // the signal's si_code
  void* address = nullptr;
  bool write = false;
};

struct PendingOp {
  unsigned mask;
  WarpOp op;
  std::size_t bytes;
  int width;
  unsigned arrived;
  unsigned sync_token;
};

struct WarpState {
  unsigned exists = 0;
  unsigned exited = 0;
  DThread* lanes[32] = {};
  std::vector<PendingOp> pending;
};

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  unsigned below(unsigned n) { return static_cast<unsigned>((next() >> 32) * n >> 32); }
};

// How a block's ready threads are chosen. Besides the plain random order, some seeds favour one
// warp (it runs ahead to its next barrier before any other thread runs) or hold one thread back
// (it runs only when nothing else can), so that hazards several scheduling points apart show.
enum class ScheduleMode : unsigned char { random, warp_ahead, thread_lags };

struct Block {
  const KernelWork* work = nullptr;
  uint3 block_idx{};
  unsigned nthreads = 0;
  std::vector<DThread> threads;
  // Start order: an affine permutation k -> (mul * k + add) mod n, cheap to set up per block and
  // enough to put any thread anywhere in the order.
  unsigned order_mul = 1;
  unsigned order_add = 0;
  unsigned next_start = 0;
  std::vector<DThread*> ready;
  ScheduleMode mode = ScheduleMode::random;
  unsigned favoured_warp = 0;
  DThread* lagger = nullptr;
  std::vector<DThread*> ahead;  // ready threads of the favoured warp
  std::vector<DThread*> held;   // the lagging thread while it is ready
  unsigned exited = 0;
  unsigned alone_polls = 0;  // offers to yield by a thread with nobody to yield to
  unsigned barrier_arrived = 0;
  int barrier_kind = 0;
  int barrier_line = 0;
  const char* barrier_file = nullptr;
  unsigned barrier_true = 0;
  int barrier_result = 0;
  std::vector<DThread*> barrier_waiters;
  std::vector<WarpState> warps;
  bool aborting = false;
  cudaError_t fault = cudaSuccess;
  std::string fault_text;
  GridStop* grid = nullptr;
  bool first_fault = false;  // this block's fault stopped the grid
  Rng rng{0};
  std::chrono::steady_clock::time_point started;
  // Objects the race checker orders device threads by (no data lives in them): the grid's start
  // and end, the block's start and end, alternate barrier generations, and warp collectives by token.
  GridOrder* grid_order = nullptr;
  char start_sync = 0;
  char end_sync = 0;
  char barrier_sync[2] = {};
  unsigned barrier_generation = 0;
  unsigned next_token = 0;
  char warp_sync[64] = {};
  std::vector<unsigned char> exchange_row;  // a warp exchange's gathered values
};

// What a device thread's start point (its fault_jump) is jumped to with: a fault the handler saw
// (wk.fault), or a thread abandoned by a preemption once its block has already faulted.
constexpr int kDeviceFault = 1;
constexpr int kAbandonedThread = 2;

// Faults of device threads (device_faults.cpp): the handler's stack for this OS thread, its end
// (before the thread's), and the text.
constexpr std::size_t kSignalStackBytes = 64 * 1024;
void prepare_signal_stack();
void end_signal_stack();
std::string describe_device_fault(const DeviceFaultInfo& f);

// One module's static shared arrays as this OS thread sees them.
struct StaticSharedRange {
  unsigned char* base;
  std::size_t bytes;
};

// The tails that end modules' thread-local blocks (qualifiers.h) that this OS thread made
// inaccessible: accessible again when the thread ends, before its storage is freed or reused.
class TailPages {
 public:
  TailPages() = default;
  TailPages(const TailPages&) = delete;
  TailPages& operator=(const TailPages&) = delete;
  ~TailPages();
  // Whole pages only.
  void protect(unsigned char* tail, std::size_t bytes);
  bool holds(const unsigned char* tail) const {
    return std::any_of(tails_.begin(), tails_.end(), [&](const StaticSharedRange& t) { return t.base == tail; });
  }

 private:
  std::vector<StaticSharedRange> tails_;
};

struct Worker {
  TailPages tail_pages;
  std::unique_ptr<StackPool> own_stack_pool{kStackPerDeviceThread ? new StackPool : nullptr};
  ThreadStacks stacks{own_stack_pool != nullptr ? *own_stack_pool : process_stacks()};
  std::vector<std::unique_ptr<Fiber>> fibers;
  std::vector<Fiber*> idle_fibers;
  std::vector<Fiber*> finished_fibers;  // idle again once the block ends (kStackPerDeviceThread)
  Fiber sched;
  Fiber* running = &sched;
  Fiber* from = nullptr;  // the fiber that switched to the one now running
  Block block;
  DThread* current = nullptr;
  Builtins* builtins = &tls_builtins;  // this OS thread's copy, reached without a TLS lookup
  unsigned char* smem = nullptr;
  DeviceFaultInfo fault;
  ThreadIdentities identities;
  // A memory checker's report from a device thread: where and what, until the block ends.
  char sanitizer_report[512] = {};
  std::vector<StaticSharedRange> shared_ranges;
  unsigned shared_version = ~0u;
  unsigned statics_version = ~0u;
  PreemptionState preempt;
  // The most threads per block that all of the above has room for (see ready_for_blocks).
  unsigned prepared_threads = 0;
  // Every change of the running device thread goes through here: the last per-thread value looked
  // up belongs to the thread that looked it up.
  void set_current(DThread* t) {
    current = t;
    builtins->last_lookup = nullptr;
  }
  Worker() {
    smem = static_cast<unsigned char*>(std::aligned_alloc(128, kDynamicSmemCapacity + 128));
    prepare_signal_stack();
    sanitizer_fiber_created(sched.san, true);
  }
  ~Worker() {
    block.threads.clear();
    fibers.clear();
    if (smem == nullptr) return;  // (see make_worker)
    sanitizer_unpoison(smem, kDynamicSmemCapacity + 128);
    std::free(smem);
  }
};

// The calling OS thread's worker (created on first use) and whether it is running a block.
Worker& worker();
// Creates the calling OS thread's worker if it has none; null, without an exception, when there is
// no memory for it.
Worker* make_worker() noexcept;
// Fills this thread's static shared arrays with `byte`: those of every module's section and the
// kernel's own (static_shared.cpp). Under the memory checker the pads between them stay poisoned;
// otherwise the kernel's tails get a known pattern, checked at the block's end.
void poison_static_shared(Worker& wk, const KernelInfo& kernel, unsigned char byte);
// Finds this thread's copies of the static shared arrays and the modules' tails again if anything
// changed since; false when its copies of the modules' thread-local blocks cannot all be had.
bool prepare_static_shared(Worker& wk);
// What of the kernel's tails was written since the block started ("" when nothing was).
std::string static_tail_overrun(const KernelInfo& kernel);
// The calling OS thread's worker, or null when it has none (safe inside a signal handler).
Worker* current_worker();
extern __thread bool t_in_block;
// Whether the calling OS thread is one the host device started (OwnThread).
extern __thread bool t_device_thread;
// Whether OS thread `tid` is one the host device started and that has not ended (safe inside a
// signal handler; a thread past the registry's room is taken for the program's).
bool is_device_thread(pid_t tid);
// Unblocks the signals this thread passed on to the process since it last ran a grid's blocks
// (device_faults.cpp): it is about to (`entering`: it did not already), and a kernel's fault must
// reach it again.
void take_passed_signals_back(bool entering);
// This thread no longer runs a grid's blocks: where none does, the signals the device held for the
// process are sent to it again (device_faults.cpp).
void pass_held_signals_on();
// Sends the held signals that a thread of the program's takes now to the process again.
void offer_held_signals();

std::string describe_thread(const Block& b, const DThread& t);
const char* op_name(WarpOp op);
// Records the block's first fault; every thread unwinds from its next scheduling point.
void block_fault(Block& b, cudaError_t e, const std::string& what);
// Makes `e` the block's fault unless it has one (the text follows) and stops its grid; false when
// the block had faulted already.
bool take_block_fault(Block& b, cudaError_t e);
// True once the block must end: it faulted, or another block of its grid did. Every scheduling
// point asks.
inline bool block_stops(Block& b) {
  if (!b.aborting && b.grid->stopped.load(std::memory_order_relaxed)) b.aborting = true;
  return b.aborting;
}
[[noreturn]] void fault_and_unwind(Block& b, cudaError_t e, const std::string& what);
// Gives up the processor until the scheduler resumes this thread; throws BlockAbort after a fault.
void suspend(Worker& wk, DThread* t);
void make_ready(Block& b, DThread* t);
// For a thread that gives up the processor of its own accord (a spin-wait): it never keeps the
// favoured place, and a held-back thread is let go, so that a wait on either cannot starve.
void make_ready_after_yield(Block& b, DThread* t);
// How long a block may run before a thread that still spins faults it (QDHD_WATCHDOG_SECONDS).
double watchdog_seconds();
// True when no other thread of the block can run or start.
bool nothing_else_to_run(const Block& b);

}  // namespace detail
}  // namespace hostdevice
