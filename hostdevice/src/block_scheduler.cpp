// Runs one block at a time per OS thread: the block's device threads are fibers on pooled stacks,
// started in a seeded random order and resumed in random order after every barrier or collective.
// A thread that never waits runs to completion on the current fiber, so a block without barriers
// costs one stack and no switches. Control passes directly from fiber to fiber; when no thread can
// run while some still wait, the block has deadlocked and faults.
#include <cstdio>
#include <cstring>
#include <exception>
#include <numeric>

#include "block_scheduler.h"
#include "block_state.h"

namespace hostdevice {
namespace detail {

namespace {
Fiber* pick_next(Worker& wk);
inline void switch_to(Worker& wk, Fiber* to);
inline Fiber* next_fiber(Worker& wk);
}  // namespace

std::string describe_thread(const Block& b, const DThread& t) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "block (%u,%u,%u) thread (%u,%u,%u)", b.block_idx.x, b.block_idx.y,
                b.block_idx.z, t.tid.x, t.tid.y, t.tid.z);
  return buf;
}

// Records the block's first fault; every thread unwinds from its next scheduling point.
bool take_block_fault(Block& b, cudaError_t e) {
  b.aborting = true;
  if (b.fault != cudaSuccess) return false;
  b.fault = e;
  b.first_fault = b.grid->claim();
  return true;
}

void block_fault(Block& b, cudaError_t e, const std::string& what) {
  if (take_block_fault(b, e)) b.fault_text = "kernel " + b.work->kernel->full_name + ": " + what;
}

[[noreturn]] void fault_and_unwind(Block& b, cudaError_t e, const std::string& what) {
  block_fault(b, e, what);
  throw BlockAbort{};
}

namespace {
inline __attribute__((always_inline)) void suspend_here(Worker& wk) {
  Fiber* next = next_fiber(wk);
  if (next != wk.running) switch_to(wk, next);
  if (__builtin_expect(block_stops(wk.block), 0)) throw BlockAbort{};
}
}  // namespace

void suspend(Worker& wk, DThread*) { suspend_here(wk); }

// The ready set is kept in a uniformly random order and run from its back: a thread joins at a
// random place, so the next few to run are known in advance and their memory can be fetched early.
void make_ready(Block& b, DThread* t) {
  t->state = TState::ready;
  if (__builtin_expect(b.mode != ScheduleMode::random, 0)) {
    if (b.mode == ScheduleMode::warp_ahead && t->warp == b.favoured_warp) {
      b.ahead.push_back(t);
      return;
    }
    if (t == b.lagger) {
      b.held.push_back(t);
      return;
    }
  }
  b.ready.push_back(t);
  const std::size_t n = b.ready.size();
  if (n > 1) std::swap(b.ready[b.rng.below(static_cast<unsigned>(n))], b.ready[n - 1]);
}

void make_ready_after_yield(Block& b, DThread* t) {
  for (DThread* h : b.held) b.ready.push_back(h);
  b.held.clear();
  t->state = TState::ready;
  b.ready.push_back(t);
  const std::size_t n = b.ready.size();
  if (n > 1) std::swap(b.ready[b.rng.below(static_cast<unsigned>(n))], b.ready[n - 1]);
}

bool nothing_else_to_run(const Block& b) {
  return b.ready.empty() && b.ahead.empty() && b.held.empty() && b.next_start >= b.nthreads;
}

namespace {

void complete_barrier(Block& b) {
  int result = 0;
  switch (b.barrier_kind) {
    case 1: result = static_cast<int>(b.barrier_true); break;
    case 2: result = b.barrier_true == b.barrier_arrived; break;
    case 3: result = b.barrier_true > 0; break;
    default: break;
  }
  // Every live thread waits here, so nothing else is ready: the waiters become the ready set
  // without touching each of them. The result stays valid until the last of them has resumed, as
  // none can complete the next barrier before all of them have.
  b.barrier_result = result;
  if (b.ready.empty() && b.mode == ScheduleMode::random) {
    b.ready.swap(b.barrier_waiters);
    std::vector<DThread*>& r = b.ready;
    for (std::size_t i = r.size(); i > 1; --i) std::swap(r[i - 1], r[b.rng.below(static_cast<unsigned>(i))]);
  } else {
    for (DThread* w : b.barrier_waiters) make_ready(b, w);
  }
  b.barrier_waiters.clear();
  b.barrier_arrived = 0;
  b.barrier_true = 0;
  ++b.barrier_generation;
}

void release_slots(DThread* t) {
  tls_builtins.last_lookup = nullptr;
  for (auto it = t->slots.rbegin(); it != t->slots.rend(); ++it) {
    it->destroy(it->ptr);
    if (it->align == 0)
      ::operator delete(it->ptr);
    else
      ::operator delete(it->ptr, std::align_val_t(it->align));
  }
  t->slots.clear();
}

void thread_exit(Block& b, DThread* t) {
  release_slots(t);
  t->state = TState::exited;
  ++b.exited;
  WarpState& ws = b.warps[t->warp];
  const unsigned bit = 1u << t->lane;
  ws.exited |= bit;
  if (b.aborting) return;
  for (const PendingOp& op : ws.pending) {
    if ((op.mask & bit) != 0) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "lane %u of warp %u exited while lanes 0x%08x wait for it in %s (mask 0x%08x)",
                    t->lane, t->warp, op.arrived, op_name(op.op), op.mask);
      block_fault(b, cudaErrorLaunchFailure, describe_thread(b, *t) + ": " + buf);
      return;
    }
  }
  if (b.barrier_arrived > 0 && b.barrier_arrived + b.exited == b.nthreads) complete_barrier(b);
}

void run_device_thread(Worker& wk, Block& b, DThread* t) {
  t->state = TState::running;
  wk.set_current(t);
  wk.preempt.note_switch();
  wk.builtins->thread_idx = t->tid;
  // After what the stream did before the grid, and after what the OS thread that runs it did before
  // (its setting up, and the blocks it ran before, of this grid or earlier ones of the same stream).
  device_thread_acquire(&b.grid_order->start);
  device_thread_acquire(&b.start_sync);
#if defined(QDHD_TSAN)
  t->calls.clear();
#endif
  Fiber* const f = wk.running;
  const int landed = sigsetjmp(f->fault_jump, 0);
  if (landed == 0) {
    f->armed = true;
    try {
      scheduler_accesses_end();
      b.work->kernel->entry.run_thread(b.work->params);
      scheduler_accesses_begin();
    } catch (const bctx::detail::forced_unwind&) {
      f->armed = false;
      f->stack_abandoned = true;
      throw;
    } catch (const BlockAbort&) {
      scheduler_accesses_begin();
      f->stack_abandoned = true;
    } catch (const Trap&) {
      scheduler_accesses_begin();
      f->stack_abandoned = true;
      block_fault(b, cudaErrorLaunchFailure, describe_thread(b, *t) + ": __trap()");
    } catch (const std::exception& e) {
      scheduler_accesses_begin();
      f->stack_abandoned = true;
      block_fault(b, cudaErrorLaunchFailure, describe_thread(b, *t) + ": exception: " + e.what());
    } catch (...) {
      scheduler_accesses_begin();
      f->stack_abandoned = true;
      block_fault(b, cudaErrorLaunchFailure, describe_thread(b, *t) + ": unknown exception");
    }
  } else {
    scheduler_accesses_begin();
#if defined(QDHD_TSAN)
    t->calls.clear();  // (the checker's jump took them off the identity)
#endif
    // Back from the fault handler: the kernel's frames are abandoned, as the device abandons them.
    // The jump left from the signal stack, so the checker never saw this fiber's stack unwind: the
    // redzones of those frames are still marked below this one, where the next calls put theirs.
    f->stack_abandoned = true;
    const char* const here = reinterpret_cast<const char*>(__builtin_frame_address(0));
    const char* const bottom = static_cast<const char*>(f->san.stack_bottom);
    if (bottom != nullptr && bottom < here) sanitizer_stack_clean(const_cast<char*>(bottom), here - bottom);
    if (landed == kDeviceFault)
      block_fault(b, wk.fault.error, describe_thread(b, *t) + ": " + describe_device_fault(wk.fault));
  }
  f->armed = false;
  // While it is still the running thread: its per-thread state (pending copies among it) ends with it.
  release_slots(t);
  wk.set_current(nullptr);
  device_thread_release(&b.end_sync);
  device_thread_release(&b.grid_order->end);
  thread_exit(b, t);
}

DThread* start_next(Block& b) {
  const unsigned k = b.next_start++;
  const unsigned n = b.nthreads;
  const unsigned long long pos = static_cast<unsigned long long>(b.order_mul) * k + b.order_add;
  return &b.threads[(n & (n - 1)) == 0 ? static_cast<unsigned>(pos & (n - 1)) : static_cast<unsigned>(pos % n)];
}

Fiber* take_fiber(Worker& wk) {
  if (!wk.idle_fibers.empty()) {
    Fiber* f = wk.idle_fibers.back();
    wk.idle_fibers.pop_back();
    return f;
  }
  wk.fibers.push_back(std::make_unique<Fiber>());
  return wk.fibers.back().get();
}

inline __attribute__((always_inline)) void enter(Worker& wk, Fiber* to) {
  wk.running = to;
  wk.preempt.note_switch();
  if (to->thread != nullptr) {
    wk.builtins->thread_idx = to->thread->tid;
    wk.set_current(to->thread);
    to->thread->state = TState::running;
  } else {
    wk.set_current(nullptr);
  }
}

// Runs in the fiber that was just switched to: parks the continuation of the one that left.
inline __attribute__((always_inline)) void arrived(Worker& wk, bctx::fiber&& c, Fiber* self) {
  Fiber* from = wk.from;
  sanitizer_after_switch(self->san, &from->san);
  from->self = std::move(c);
  if (!from->self && from != &wk.sched) (kStackPerDeviceThread ? wk.finished_fibers : wk.idle_fibers).push_back(from);
}

// The calls of the device thread on `f` when it shares its checker identity with others of its
// block (null: it does not, or `f` runs no device thread).
inline const std::vector<void*>* shared_calls(const Worker& wk, const Fiber* f) {
#if defined(QDHD_TSAN)
  if (f->thread != nullptr && wk.block.nthreads > kDistinctDeviceThreads) return &f->thread->calls;
#else
  (void)wk;
  (void)f;
#endif
  return nullptr;
}

inline __attribute__((always_inline)) void switch_to(Worker& wk, Fiber* to) {
  wk.running->stack_hint = static_cast<const char*>(__builtin_frame_address(0));
  Fiber* const self = wk.running;
  wk.from = self;
  enter(wk, to);
  const IdentityTurn turn = identity_leave(shared_calls(wk, self));
  sanitizer_before_switch(self->san, to->san, false,
                          to->thread != nullptr ? wk.identities.of(to->thread->linear) : nullptr);
  bctx::fiber c = std::move(to->self).resume();
  identity_resume(turn);
  arrived(wk, std::move(c), self);
}

constexpr std::ptrdiff_t kExitFramesAllowance = 16 * 1024;

bctx::fiber fiber_main(Worker& wk, Fiber* f) {
  Block& b = wk.block;
  while (f->thread != nullptr) {
    DThread* t = f->thread;
    run_device_thread(wk, b, t);
    t->fiber = nullptr;
    f->thread = nullptr;
    // Nothing else waits to run: keep going on this stack, which makes barrier-free blocks a loop.
    if (!kStackPerDeviceThread && !block_stops(b) && b.ready.empty() && b.ahead.empty() && b.next_start < b.nthreads) {
      DThread* n = start_next(b);
      n->fiber = f;
      f->thread = n;
      sanitizer_become(wk.identities.of(n->linear));
    }
  }
  Fiber* next = pick_next(wk);
  // Every device thread here returned normally, so their frames took their marks with them; what
  // the stack still carries lies in the frames its exit leaves: this one's (well within the
  // allowance below its frame address) and those above.
  f->stack_marked_from = static_cast<const char*>(__builtin_frame_address(0)) - kExitFramesAllowance;
  wk.from = f;
  enter(wk, next);
  scheduler_accesses_end();
  sanitizer_before_switch(f->san, next->san, true,
                          next->thread != nullptr ? wk.identities.of(next->thread->linear) : nullptr);
  return std::move(next->self);
}

// Null when the thread can have no fiber or stack: the block then faults (its launch was admitted,
// but what the process maps grew past what it left room for).
Fiber* new_fiber(Worker& wk, DThread* t) {
  Block& b = wk.block;
  // A thread waits for others at a barrier or a collective: its kernel's blocks hold many stacks at
  // once. (Not one that merely gave way, to a preemption or at an atomic: its block needs no more
  // than it would have had.)
  const DThread* const waiting = wk.running->thread;
  if (waiting != nullptr && (waiting->state == TState::barrier || waiting->state == TState::warp) &&
      !b.work->kernel->holds_many_stacks.load(std::memory_order_relaxed))
    b.work->kernel->holds_many_stacks.store(true, std::memory_order_relaxed);
  Fiber* f = nullptr;
  try {
    f = take_fiber(wk);
    Worker* w = &wk;
    f->self = bctx::fiber(std::allocator_arg, PooledStack{&wk.stacks, f}, [w, f](bctx::fiber&& c) {
      scheduler_accesses_begin();
      arrived(*w, std::move(c), f);
      return fiber_main(*w, f);
    });
  } catch (const std::bad_alloc&) {
    if (f != nullptr) wk.idle_fibers.push_back(f);
    block_fault(b, cudaErrorLaunchOutOfResources, describe_thread(b, *t) + ": no room for its stack");
    return nullptr;
  }
  f->thread = t;
  t->fiber = f;
  return f;
}

std::string describe_deadlock(const Block& b) {
  std::string s = "deadlock:";
  char buf[200];
  if (b.barrier_arrived > 0) {
    std::snprintf(buf, sizeof buf, " %u of %u live threads wait at __syncthreads (%s:%d);", b.barrier_arrived,
                  b.nthreads - b.exited, b.barrier_file != nullptr ? b.barrier_file : "?", b.barrier_line);
    s += buf;
  }
  for (std::size_t w = 0; w < b.warps.size(); ++w) {
    for (const PendingOp& op : b.warps[w].pending) {
      std::snprintf(buf, sizeof buf, " warp %zu: lanes 0x%08x wait in %s (mask 0x%08x), lanes 0x%08x never came;", w,
                    op.arrived, op_name(op.op), op.mask, op.mask & ~op.arrived);
      s += buf;
    }
  }
  return s;
}

// The next fiber to run: a random ready thread, or a fresh fiber for the next thread to start, or
// the worker's own stack when the block is finished, faulted or deadlocked.
DThread* take_random(Block& b, std::vector<DThread*>& from) {
  const unsigned i = b.rng.below(static_cast<unsigned>(from.size()));
  DThread* t = from[i];
  from[i] = from.back();
  from.pop_back();
  return t;
}

Fiber* pick_next(Worker& wk) {
  Block& b = wk.block;
  if (block_stops(b)) return &wk.sched;
  if (!b.ahead.empty()) return take_random(b, b.ahead)->fiber;
  const bool can_start = b.next_start < b.nthreads;
  if (!b.ready.empty() && (!can_start || (b.rng.next() & 1) != 0)) {
    const unsigned i = b.rng.below(static_cast<unsigned>(b.ready.size()));
    DThread* t = b.ready[i];
    b.ready[i] = b.ready.back();
    b.ready.pop_back();
    return t->fiber;
  }
  if (can_start) {
    Fiber* f = new_fiber(wk, start_next(b));
    return f != nullptr ? f : &wk.sched;
  }
  if (!b.held.empty()) return take_random(b, b.held)->fiber;
  if (b.exited != b.nthreads) block_fault(b, cudaErrorLaunchFailure, describe_deadlock(b));
  return &wk.sched;
}

// The common case, kept inline so that a barrier is one frame deep when it switches: every thread
// has started and some are ready.
inline __attribute__((always_inline)) Fiber* next_fiber(Worker& wk) {
  Block& b = wk.block;
  const std::size_t n = b.ready.size();
  if (__builtin_expect(n == 0 || b.aborting || b.next_start < b.nthreads || b.mode != ScheduleMode::random, 0))
    return pick_next(wk);
  DThread* const* r = b.ready.data();
  DThread* t = r[n - 1];
  // The thread after this one: its stack near where it stopped; the one after that: its record.
  if (n >= 2) {
    // (A fiber that has not switched away yet has no hint; offsets from null are undefined.)
    const auto hint = reinterpret_cast<std::uintptr_t>(r[n - 2]->fiber->stack_hint);
    __builtin_prefetch(reinterpret_cast<const void*>(hint - 128));
    __builtin_prefetch(reinterpret_cast<const void*>(hint - 64));
    __builtin_prefetch(reinterpret_cast<const void*>(hint));
    __builtin_prefetch(reinterpret_cast<const void*>(hint + 64));
    __builtin_prefetch(reinterpret_cast<const void*>(hint + 128));
    if (n >= 3) __builtin_prefetch(r[n - 3]);
  }
  b.ready.pop_back();
  return t->fiber;
}

void unwind_all(Worker& wk, Block& b) {
  // Every started thread still alive sits in a scheduling point, which throws once resumed.
  b.ready.clear();
  b.ahead.clear();
  b.held.clear();
  for (DThread& t : b.threads) {
    if (t.state != TState::exited && t.state != TState::unstarted && t.fiber != nullptr) switch_to(wk, t.fiber);
  }
}

void run_block(Worker& wk, Block& b) {
  if (kStackPerDeviceThread) {
    wk.idle_fibers.insert(wk.idle_fibers.end(), wk.finished_fibers.begin(), wk.finished_fibers.end());
    wk.finished_fibers.clear();
    wk.stacks.recycle();
    // The checker forgets the start point of a thread sharing an identity once another one on the
    // identity sets its own from higher up a stack: later threads start lower.
    wk.stacks.descending();
    wk.identities.prepare(b.nthreads);
  }
  wk.running = &wk.sched;
  Fiber* first = pick_next(wk);
  if (first != &wk.sched) switch_to(wk, first);
  wk.set_current(nullptr);
  if (b.aborting) unwind_all(wk, b);
  wk.set_current(nullptr);
}

void setup_block(Block& b, const KernelWork& w, uint3 block_idx, std::uint64_t seed, GridStop& grid) {
  b.work = &w;
  b.grid = &grid;
  b.first_fault = false;
  b.block_idx = block_idx;
  const dim3 bd = w.block;
  b.nthreads = bd.x * bd.y * bd.z;
  b.threads.resize(b.nthreads);
  const unsigned nwarps = (b.nthreads + 31) / 32;
  b.warps.assign(nwarps, WarpState{});
  unsigned i = 0;
  for (unsigned z = 0; z < bd.z; ++z)
    for (unsigned y = 0; y < bd.y; ++y)
      for (unsigned x = 0; x < bd.x; ++x, ++i) b.threads[i].tid = uint3{x, y, z};
  for (i = 0; i < b.nthreads; ++i) {
    DThread& t = b.threads[i];
    t.linear = i;
    t.warp = i / 32;
    t.lane = i % 32;
    t.state = TState::unstarted;
    t.fiber = nullptr;
    t.slots.clear();
    b.warps[t.warp].exists |= 1u << t.lane;
    b.warps[t.warp].lanes[t.lane] = &t;
  }
  b.rng = Rng{seed};
  const unsigned n = b.nthreads;
  b.order_add = b.rng.below(n);
  b.order_mul = 1;
  if (n > 2) {
    unsigned m = 1 + b.rng.below(n - 1);
    while (std::gcd(m, n) != 1) m = m + 1 < n ? m + 1 : 1;
    b.order_mul = m;
  }
  b.next_start = 0;
  b.alone_polls = 0;
  b.ready.clear();
  b.ahead.clear();
  b.held.clear();
  b.mode = ScheduleMode::random;
  b.lagger = nullptr;
  // Half the blocks run in plain random order; a quarter favour a warp, a quarter hold a thread back.
  const unsigned pick = b.rng.below(4);
  if (pick == 2 && nwarps > 1) {
    b.mode = ScheduleMode::warp_ahead;
    b.favoured_warp = b.rng.below(nwarps);
  } else if (pick == 3 && n > 1) {
    b.mode = ScheduleMode::thread_lags;
    // The last to start, so it lags from the first stretch on.
    const unsigned long long pos = static_cast<unsigned long long>(b.order_mul) * (n - 1) + b.order_add;
    b.lagger = &b.threads[static_cast<unsigned>(pos % n)];
  }
  b.exited = 0;
  b.barrier_arrived = 0;
  b.barrier_true = 0;
  b.barrier_waiters.clear();
  b.aborting = false;
  b.fault = cudaSuccess;
  b.fault_text.clear();
  b.started = std::chrono::steady_clock::now();
}

bool same_site(int l1, const char* f1, int l2, const char* f2) {
  return l1 == l2 && (f1 == f2 || (f1 != nullptr && f2 != nullptr && std::strcmp(f1, f2) == 0));
}

// Kept out of line: the barrier itself stays a small frame on the fiber stacks.
[[noreturn]] __attribute__((noinline, cold)) void divergent_barrier(Block& b, const DThread& t, int line,
                                                                    const char* file) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "divergent __syncthreads: this thread is at %s:%d while %u threads wait at %s:%d",
                file, line, b.barrier_arrived, b.barrier_file, b.barrier_line);
  fault_and_unwind(b, cudaErrorLaunchFailure, describe_thread(b, t) + ": " + buf);
}

}  // namespace

BlockResult execute_block(const KernelWork& w, uint3 block_idx, std::uint64_t seed, GridStop& grid) {
  SchedulerAccesses unwatched;
  Worker& wk = worker();
  Block& b = wk.block;
  setup_block(b, w, block_idx, seed, grid);
  wk.preempt.block_started();
  tls_builtins.block_idx = block_idx;
  tls_builtins.block_dim = uint3{w.block.x, w.block.y, w.block.z};
  tls_builtins.grid_dim = uint3{w.grid.x, w.grid.y, w.grid.z};
  const unsigned char poison = fresh_memory_byte();
  // Under the memory checker, the bytes past the launch's dynamic shared memory are a redzone.
  sanitizer_unpoison(wk.smem, w.shmem);
  sanitizer_poison(wk.smem + w.shmem, kDynamicSmemCapacity + 128 - w.shmem);
  if (w.shmem > 0) std::memset(wk.smem, poison, w.shmem);
  poison_static_shared(wk, *w.kernel, poison);
  t_in_block = true;
  b.grid_order = current_grid_order();
  sanitizer_release(&b.start_sync);
  run_block(wk, b);
  sanitizer_acquire(&b.end_sync);
  t_in_block = false;
  if (b.fault == cudaSuccess) {
    const std::string overrun = static_tail_overrun(*w.kernel);
    if (!overrun.empty()) {
      char where[64];
      std::snprintf(where, sizeof where, "block (%u,%u,%u): ", block_idx.x, block_idx.y, block_idx.z);
      block_fault(b, cudaErrorIllegalAddress, where + overrun);
    }
  }
  if (wk.sanitizer_report[0] != '\0') {
    if (b.fault_text.empty()) b.fault_text = "kernel " + w.kernel->full_name + ": " + wk.sanitizer_report;
    wk.sanitizer_report[0] = '\0';
  }
  BlockResult r;
  r.error = b.fault;
  r.text = b.fault_text;
  r.first = b.first_fault;
  return r;
}

namespace {
// Room for `n` threads in the block's and the scheduler's lists: nothing of it can then fail once a
// block runs, where a failure could not be reported (inside a fiber, or while one ends). Fibers are
// made as the threads start (a block without a barrier runs them one after another on one).
bool prepare_threads(Worker& wk, unsigned n) {
  Block& b = wk.block;
  try {
    b.threads.reserve(n);
    b.warps.reserve((n + 31) / 32);
    for (std::vector<DThread*>* list : {&b.ready, &b.ahead, &b.held, &b.barrier_waiters}) list->reserve(n);
    wk.fibers.reserve(n);
    wk.idle_fibers.reserve(n);
    if (kStackPerDeviceThread) wk.finished_fibers.reserve(n);
  } catch (const std::bad_alloc&) {
    return false;
  }
  wk.prepared_threads = n;
  return true;
}
}  // namespace

bool ready_for_blocks(const KernelInfo& kernel, unsigned threads, StackWait wait) {
  Worker* wk = current_worker();
  if (wk == nullptr) {
    // A thread's first: the C++ runtime's thread-local storage, which any exception needs, before
    // anything may throw (the kernels' modules' follow in prepare_static_shared).
    {
      std::lock_guard<std::mutex> modules(g_loaded_modules);
      if (!thread_tls_blocks_fit()) return false;
      (void)std::uncaught_exceptions();
    }
    if ((wk = make_worker()) == nullptr) return false;
  }
  if (!prepare_static_shared(*wk)) return false;
  // The stacks come first: what cannot have them is refused before anything else is taken.
  const bool first = !kernel.admitted_before.load(std::memory_order_relaxed) &&
                     !kernel.admitted_before.exchange(true, std::memory_order_relaxed);
  const bool entering = !wk->stacks.admitted();
  if (!wk->stacks.admit(threads, kernel.holds_many_stacks.load(std::memory_order_relaxed), first, wait)) return false;
  if (threads <= wk->prepared_threads || prepare_threads(*wk, threads)) {
    take_passed_signals_back(entering);
    return true;
  }
  wk->stacks.leave();
  return false;
}

void leave_blocks() {
  if (Worker* wk = current_worker()) {
    const bool was_in = wk->stacks.admitted();
    wk->stacks.leave();
    if (was_in) pass_held_signals_on();
  }
}

int sync_block(int kind, int predicate, int line, const char* file) {
  SchedulerAccesses unwatched;
  Worker& wk = worker();
  DThread* t = wk.current;
  if (t == nullptr) return 0;
  Block& b = wk.block;
  if (b.barrier_arrived == 0) {
    b.barrier_kind = kind;
    b.barrier_line = line;
    b.barrier_file = file;
  } else if (kind != b.barrier_kind || !same_site(line, file, b.barrier_line, b.barrier_file)) {
    divergent_barrier(b, *t, line, file);
  }
  ++b.barrier_arrived;
  if (predicate != 0) ++b.barrier_true;
  t->state = TState::barrier;
  b.barrier_waiters.push_back(t);
  const char* const generation = &b.barrier_sync[b.barrier_generation & 1];
  device_thread_release(generation);
  if (b.barrier_arrived + b.exited == b.nthreads) complete_barrier(b);
  suspend_here(wk);
  device_thread_acquire(generation);
  return b.barrier_result;
}

}  // namespace detail
}  // namespace hostdevice
