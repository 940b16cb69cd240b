// Runs one block at a time per OS thread: the block's device threads are fibers on pooled stacks,
// started in a seeded random order and resumed in random order after every barrier or collective.
// A thread that never waits runs to completion on the current fiber, so a block without barriers
// costs one stack and no switches. Barriers and warp collectives rendezvous exactly the threads they
// name; when no thread can run while some still wait, the block has deadlocked and faults.
#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <numeric>
#include <thread>

#include "block_scheduler.h"

namespace hostdevice {
namespace detail {

__thread Builtins tls_builtins;

namespace {

namespace bctx = boost::context;

constexpr std::size_t kStackSize = 256 * 1024;
constexpr std::size_t kDynamicSmemCapacity = 101376;
constexpr unsigned char kSmemPoison = 0xFF;

struct BlockAbort {};
struct Trap {};

// Fiber stacks with a guard page, recycled per OS thread: mapping a stack costs far more than a
// block's worth of fiber switches.
class StackPool {
 public:
  ~StackPool() {
    for (auto& sc : free_) unmap(sc);
  }
  bctx::stack_context get() {
    if (!free_.empty()) {
      bctx::stack_context sc = free_.back();
      free_.pop_back();
      return sc;
    }
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* base = ::mmap(nullptr, kStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    ::mprotect(base, page, PROT_NONE);
    // Stack tops of equal alignment would all fall into the same L1 sets; stagger them.
    const std::size_t color = (created_++ * 448) % 4096;
    bctx::stack_context sc;
    sc.size = kStackSize - color;
    sc.sp = static_cast<char*>(base) + page + kStackSize - color;
    return sc;
  }
  void put(bctx::stack_context sc) { free_.push_back(sc); }

 private:
  static void unmap(bctx::stack_context& sc) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    ::munmap(static_cast<char*>(sc.sp) - sc.size - page, kStackSize + page);
  }
  std::vector<bctx::stack_context> free_;
  std::size_t created_ = 0;
};

struct PooledStack {
  StackPool* pool;
  bctx::stack_context allocate() { return pool->get(); }
  void deallocate(bctx::stack_context& sc) noexcept { pool->put(sc); }
};

enum class TState : unsigned char { unstarted, running, ready, barrier, warp, exited };

struct Slot {
  const void* key;
  void* ptr;
  void (*destroy)(void*);
  std::size_t align;
};

struct Fiber;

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
  int barrier_result;
  std::vector<Slot> slots;
};

// A fiber slot: `self` holds the continuation of a suspended fiber (empty while it runs or once it
// has finished). Control passes directly from one device thread's fiber to the next; the worker's
// own stack (Worker::sched) is only returned to when the block is done, faulted or deadlocked.
struct Fiber {
  bctx::fiber self;
  DThread* thread = nullptr;
};

struct PendingOp {
  unsigned mask;
  WarpOp op;
  std::size_t bytes;
  int width;
  unsigned arrived;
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

const char* op_name(WarpOp op) {
  switch (op) {
    case WarpOp::sync: return "__syncwarp";
    case WarpOp::shfl_idx: return "__shfl_sync";
    case WarpOp::shfl_up: return "__shfl_up_sync";
    case WarpOp::shfl_down: return "__shfl_down_sync";
    case WarpOp::shfl_xor: return "__shfl_xor_sync";
    case WarpOp::ballot: return "__ballot_sync";
    case WarpOp::any: return "__any_sync";
    case WarpOp::all: return "__all_sync";
    case WarpOp::match_any: return "__match_any_sync";
    case WarpOp::match_all: return "__match_all_sync";
    case WarpOp::exchange: return "warp exchange";
    default: return "__reduce_sync";
  }
}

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
  unsigned exited = 0;
  unsigned barrier_arrived = 0;
  int barrier_kind = 0;
  int barrier_line = 0;
  const char* barrier_file = nullptr;
  unsigned barrier_true = 0;
  std::vector<DThread*> barrier_waiters;
  std::vector<WarpState> warps;
  bool aborting = false;
  cudaError_t fault = cudaSuccess;
  std::string fault_text;
  Rng rng{0};
};

struct Worker {
  StackPool stacks;
  std::vector<std::unique_ptr<Fiber>> fibers;
  std::vector<Fiber*> idle_fibers;
  Fiber sched;
  Fiber* running = &sched;
  Fiber* from = nullptr;  // the fiber that switched to the one now running
  Block block;
  DThread* current = nullptr;
  unsigned char* smem = nullptr;
  Worker() { smem = static_cast<unsigned char*>(std::aligned_alloc(128, kDynamicSmemCapacity + 128)); }
  ~Worker() {
    block.threads.clear();
    fibers.clear();
    std::free(smem);
  }
};

thread_local std::unique_ptr<Worker> t_worker_owner;
__thread Worker* t_worker = nullptr;
__thread bool t_in_block = false;

Worker& worker() {
  if (t_worker == nullptr) {
    t_worker_owner = std::make_unique<Worker>();
    t_worker = t_worker_owner.get();
  }
  return *t_worker;
}

std::string describe_thread(const Block& b, const DThread& t) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "block (%u,%u,%u) thread (%u,%u,%u)", b.block_idx.x, b.block_idx.y,
                b.block_idx.z, t.tid.x, t.tid.y, t.tid.z);
  return buf;
}

// Records the block's first fault; every thread unwinds from its next scheduling point.
void block_fault(Block& b, cudaError_t e, const std::string& what) {
  if (b.fault == cudaSuccess) {
    b.fault = e;
    b.fault_text = "kernel " + b.work->kernel->full_name + ": " + what;
  }
  b.aborting = true;
}

[[noreturn]] void fault_and_unwind(Block& b, cudaError_t e, const std::string& what) {
  block_fault(b, e, what);
  throw BlockAbort{};
}

Fiber* pick_next(Worker& wk);
void switch_to(Worker& wk, Fiber* to);

void suspend(Worker& wk, DThread*) {
  Fiber* next = pick_next(wk);
  if (next != wk.running) switch_to(wk, next);
  if (wk.block.aborting) throw BlockAbort{};
}

void make_ready(Block& b, DThread* t) {
  t->state = TState::ready;
  b.ready.push_back(t);
}

void complete_barrier(Block& b) {
  int result = 0;
  switch (b.barrier_kind) {
    case 1: result = static_cast<int>(b.barrier_true); break;
    case 2: result = b.barrier_true == b.barrier_arrived; break;
    case 3: result = b.barrier_true > 0; break;
    default: break;
  }
  for (DThread* w : b.barrier_waiters) {
    w->barrier_result = result;
    make_ready(b, w);
  }
  b.barrier_waiters.clear();
  b.barrier_arrived = 0;
  b.barrier_true = 0;
}

void release_slots(DThread* t) {
  for (auto it = t->slots.rbegin(); it != t->slots.rend(); ++it) {
    it->destroy(it->ptr);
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
  wk.current = t;
  tls_builtins.thread_idx = t->tid;
  try {
    b.work->kernel->entry.run_thread(b.work->params);
  } catch (const bctx::detail::forced_unwind&) {
    throw;
  } catch (const BlockAbort&) {
  } catch (const Trap&) {
    block_fault(b, cudaErrorLaunchFailure, describe_thread(b, *t) + ": __trap()");
  } catch (const std::exception& e) {
    block_fault(b, cudaErrorLaunchFailure, describe_thread(b, *t) + ": exception: " + e.what());
  } catch (...) {
    block_fault(b, cudaErrorLaunchFailure, describe_thread(b, *t) + ": unknown exception");
  }
  wk.current = nullptr;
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

void enter(Worker& wk, Fiber* to) {
  wk.running = to;
  if (to->thread != nullptr) {
    tls_builtins.thread_idx = to->thread->tid;
    wk.current = to->thread;
    to->thread->state = TState::running;
  } else {
    wk.current = nullptr;
  }
}

// Runs in the fiber that was just switched to: parks the continuation of the one that left.
void arrived(Worker& wk, bctx::fiber&& c) {
  Fiber* from = wk.from;
  from->self = std::move(c);
  if (!from->self && from != &wk.sched) wk.idle_fibers.push_back(from);
}

void switch_to(Worker& wk, Fiber* to) {
  wk.from = wk.running;
  enter(wk, to);
  bctx::fiber c = std::move(to->self).resume();
  arrived(wk, std::move(c));
}

bctx::fiber fiber_main(Worker& wk, Fiber* f) {
  Block& b = wk.block;
  while (f->thread != nullptr) {
    DThread* t = f->thread;
    run_device_thread(wk, b, t);
    t->fiber = nullptr;
    f->thread = nullptr;
    // Nothing else waits to run: keep going on this stack, which makes barrier-free blocks a loop.
    if (!b.aborting && b.ready.empty() && b.next_start < b.nthreads) {
      DThread* n = start_next(b);
      n->fiber = f;
      f->thread = n;
    }
  }
  Fiber* next = pick_next(wk);
  wk.from = f;
  enter(wk, next);
  return std::move(next->self);
}

Fiber* new_fiber(Worker& wk, DThread* t) {
  Fiber* f = take_fiber(wk);
  f->thread = t;
  t->fiber = f;
  Worker* w = &wk;
  f->self = bctx::fiber(std::allocator_arg, PooledStack{&wk.stacks}, [w, f](bctx::fiber&& c) {
    arrived(*w, std::move(c));
    return fiber_main(*w, f);
  });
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
Fiber* pick_next(Worker& wk) {
  Block& b = wk.block;
  if (b.aborting) return &wk.sched;
  const bool can_start = b.next_start < b.nthreads;
  if (!b.ready.empty() && (!can_start || (b.rng.next() & 1) != 0)) {
    const unsigned i = b.rng.below(static_cast<unsigned>(b.ready.size()));
    DThread* t = b.ready[i];
    b.ready[i] = b.ready.back();
    b.ready.pop_back();
    return t->fiber;
  }
  if (can_start) return new_fiber(wk, start_next(b));
  if (b.exited != b.nthreads) block_fault(b, cudaErrorLaunchFailure, describe_deadlock(b));
  return &wk.sched;
}

void unwind_all(Worker& wk, Block& b) {
  // Every started thread still alive sits in a scheduling point, which throws once resumed.
  b.ready.clear();
  for (DThread& t : b.threads) {
    if (t.state != TState::exited && t.state != TState::unstarted && t.fiber != nullptr) switch_to(wk, t.fiber);
  }
}

void run_block(Worker& wk, Block& b) {
  wk.running = &wk.sched;
  Fiber* first = pick_next(wk);
  if (first != &wk.sched) switch_to(wk, first);
  wk.current = nullptr;
  if (b.aborting) unwind_all(wk, b);
  wk.current = nullptr;
}

void setup_block(Block& b, const KernelWork& w, uint3 block_idx, std::uint64_t seed) {
  b.work = &w;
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
  b.ready.clear();
  b.exited = 0;
  b.barrier_arrived = 0;
  b.barrier_true = 0;
  b.barrier_waiters.clear();
  b.aborting = false;
  b.fault = cudaSuccess;
  b.fault_text.clear();
}

bool same_site(int l1, const char* f1, int l2, const char* f2) {
  return l1 == l2 && (f1 == f2 || (f1 != nullptr && f2 != nullptr && std::strcmp(f1, f2) == 0));
}

void complete_warp_op(Block& b, WarpState& ws, std::size_t index, DThread* caller) {
  const PendingOp op = ws.pending[index];
  ws.pending.erase(ws.pending.begin() + static_cast<std::ptrdiff_t>(index));
  const unsigned mask = op.mask;
  auto each = [&](auto&& fn) {
    for (unsigned m = mask; m != 0; m &= m - 1) fn(static_cast<unsigned>(__builtin_ctz(m)));
  };
  auto value_of = [&](unsigned lane) -> std::uint64_t {
    std::uint64_t v = 0;
    std::memcpy(&v, ws.lanes[lane]->in, op.bytes < 8 ? op.bytes : 8);
    return v;
  };
  const unsigned width = static_cast<unsigned>(op.width);
  switch (op.op) {
    case WarpOp::sync: break;
    case WarpOp::shfl_idx:
    case WarpOp::shfl_up:
    case WarpOp::shfl_down:
    case WarpOp::shfl_xor:
      each([&](unsigned l) {
        DThread* t = ws.lanes[l];
        const unsigned seg = l & ~(width - 1);
        long src = l;
        switch (op.op) {
          case WarpOp::shfl_idx: src = seg + (static_cast<unsigned>(t->arg) & (width - 1)); break;
          case WarpOp::shfl_up: src = static_cast<long>(l) - t->arg < static_cast<long>(seg) ? l : l - t->arg; break;
          case WarpOp::shfl_down: src = l + t->arg >= seg + width ? l : l + t->arg; break;
          default: src = (l ^ static_cast<unsigned>(t->arg)) >= seg + width ? l : (l ^ static_cast<unsigned>(t->arg)); break;
        }
        // A source lane outside the mask has no defined value on the device: hand out poison, so a
        // result that depends on it shows (NaN, -1) instead of quietly looking plausible.
        if ((mask & (1u << src)) == 0) {
          std::memset(t->out, 0xFF, op.bytes);
          return;
        }
        std::memcpy(t->out, ws.lanes[src]->in, op.bytes);
      });
      break;
    case WarpOp::ballot:
    case WarpOp::any:
    case WarpOp::all: {
      unsigned votes = 0;
      each([&](unsigned l) {
        if (*static_cast<const int*>(ws.lanes[l]->in) != 0) votes |= 1u << l;
      });
      const unsigned r = op.op == WarpOp::ballot ? votes : op.op == WarpOp::any ? (votes != 0) : (votes == mask);
      each([&](unsigned l) { ws.lanes[l]->result = r; });
      break;
    }
    case WarpOp::match_any:
      each([&](unsigned l) {
        unsigned same = 0;
        const std::uint64_t v = value_of(l);
        each([&](unsigned o) {
          if (value_of(o) == v) same |= 1u << o;
        });
        ws.lanes[l]->result = same;
      });
      break;
    case WarpOp::match_all: {
      const std::uint64_t v = value_of(static_cast<unsigned>(__builtin_ctz(mask)));
      bool all = true;
      each([&](unsigned l) { all = all && value_of(l) == v; });
      each([&](unsigned l) {
        ws.lanes[l]->result = all ? mask : 0;
        *static_cast<int*>(ws.lanes[l]->out) = all ? 1 : 0;
      });
      break;
    }
    case WarpOp::exchange: {
      // Gather once, then hand every lane the whole row (one copy per lane for a full warp).
      thread_local std::vector<unsigned char> row;
      row.resize(32 * op.bytes);
      each([&](unsigned o) { std::memcpy(row.data() + o * op.bytes, ws.lanes[o]->in, op.bytes); });
      each([&](unsigned l) {
        auto* dst = static_cast<unsigned char*>(ws.lanes[l]->out);
        if (mask == 0xffffffffu) std::memcpy(dst, row.data(), 32 * op.bytes);
        else each([&](unsigned o) { std::memcpy(dst + o * op.bytes, row.data() + o * op.bytes, op.bytes); });
      });
      break;
    }
    default: {
      std::uint32_t acc = 0;
      bool first = true;
      each([&](unsigned l) {
        std::uint32_t v;
        std::memcpy(&v, ws.lanes[l]->in, 4);
        if (first) {
          acc = v;
          first = false;
          return;
        }
        switch (op.op) {
          case WarpOp::reduce_add: acc += v; break;
          case WarpOp::reduce_min: acc = v < acc ? v : acc; break;
          case WarpOp::reduce_max: acc = v > acc ? v : acc; break;
          case WarpOp::reduce_min_signed:
            acc = static_cast<std::int32_t>(v) < static_cast<std::int32_t>(acc) ? v : acc;
            break;
          case WarpOp::reduce_max_signed:
            acc = static_cast<std::int32_t>(v) > static_cast<std::int32_t>(acc) ? v : acc;
            break;
          case WarpOp::reduce_and: acc &= v; break;
          case WarpOp::reduce_or: acc |= v; break;
          default: acc ^= v; break;
        }
      });
      each([&](unsigned l) { ws.lanes[l]->result = acc; });
      break;
    }
  }
  each([&](unsigned l) {
    if (ws.lanes[l] != caller) make_ready(b, ws.lanes[l]);
  });
}

}  // namespace

BlockResult execute_block(const KernelWork& w, uint3 block_idx, std::uint64_t seed) {
  Worker& wk = worker();
  Block& b = wk.block;
  setup_block(b, w, block_idx, seed);
  tls_builtins.block_idx = block_idx;
  tls_builtins.block_dim = uint3{w.block.x, w.block.y, w.block.z};
  tls_builtins.grid_dim = uint3{w.grid.x, w.grid.y, w.grid.z};
  if (w.shmem > 0) std::memset(wk.smem, kSmemPoison, w.shmem);
  t_in_block = true;
  run_block(wk, b);
  t_in_block = false;
  BlockResult r;
  r.error = b.fault;
  r.text = b.fault_text;
  return r;
}

int sync_block(int kind, int predicate, int line, const char* file) {
  Worker& wk = worker();
  DThread* t = wk.current;
  if (t == nullptr) return 0;
  Block& b = wk.block;
  if (b.barrier_arrived == 0) {
    b.barrier_kind = kind;
    b.barrier_line = line;
    b.barrier_file = file;
  } else if (kind != b.barrier_kind || !same_site(line, file, b.barrier_line, b.barrier_file)) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "divergent __syncthreads: this thread is at %s:%d while %u threads wait at %s:%d", file, line,
                  b.barrier_arrived, b.barrier_file, b.barrier_line);
    fault_and_unwind(b, cudaErrorLaunchFailure, describe_thread(b, *t) + ": " + buf);
  }
  ++b.barrier_arrived;
  if (predicate != 0) ++b.barrier_true;
  t->state = TState::barrier;
  b.barrier_waiters.push_back(t);
  if (b.barrier_arrived + b.exited == b.nthreads) complete_barrier(b);
  suspend(wk, t);
  return t->barrier_result;
}

unsigned warp_op(WarpOp op, unsigned mask, const void* in, void* out, std::size_t bytes, int arg, int width) {
  Worker& wk = worker();
  DThread* t = wk.current;
  if (t == nullptr) return 0;
  Block& b = wk.block;
  WarpState& ws = b.warps[t->warp];
  const unsigned bit = 1u << t->lane;
  char buf[200];
  if ((mask & bit) == 0) {
    std::snprintf(buf, sizeof buf, "%s with mask 0x%08x that does not name the calling lane %u", op_name(op), mask,
                  t->lane);
    fault_and_unwind(b, cudaErrorLaunchFailure, describe_thread(b, *t) + ": " + buf);
  }
  if (width < 1 || width > 32 || (width & (width - 1)) != 0) {
    std::snprintf(buf, sizeof buf, "%s with width %d (not a power of two up to 32)", op_name(op), width);
    fault_and_unwind(b, cudaErrorLaunchFailure, describe_thread(b, *t) + ": " + buf);
  }
  if ((mask & ~ws.exists) != 0 || (mask & ws.exited) != 0) {
    std::snprintf(buf, sizeof buf, "%s with mask 0x%08x names lanes 0x%08x that have exited or do not exist",
                  op_name(op), mask, mask & (~ws.exists | ws.exited));
    fault_and_unwind(b, cudaErrorLaunchFailure, describe_thread(b, *t) + ": " + buf);
  }
  std::size_t index = ws.pending.size();
  for (std::size_t i = 0; i < ws.pending.size(); ++i)
    if (ws.pending[i].mask == mask) index = i;
  if (index == ws.pending.size()) {
    ws.pending.push_back(PendingOp{mask, op, bytes, width, 0});
  } else {
    const PendingOp& p = ws.pending[index];
    if (p.op != op || p.bytes != bytes || p.width != width) {
      std::snprintf(buf, sizeof buf, "lanes of mask 0x%08x meet in different collectives: %s and %s", mask,
                    op_name(p.op), op_name(op));
      fault_and_unwind(b, cudaErrorLaunchFailure, describe_thread(b, *t) + ": " + buf);
    }
  }
  t->op = op;
  t->mask = mask;
  t->in = in;
  t->out = out;
  t->bytes = bytes;
  t->arg = arg;
  t->width = width;
  t->result = 0;
  t->state = TState::warp;
  ws.pending[index].arrived |= bit;
  if (ws.pending[index].arrived == mask) {
    complete_warp_op(b, ws, index, t);
    t->state = TState::running;
    return t->result;
  }
  suspend(wk, t);
  return t->result;
}

unsigned active_mask() {
  Worker& wk = worker();
  DThread* t = wk.current;
  if (t == nullptr) return 1u;
  const WarpState& ws = wk.block.warps[t->warp];
  return ws.exists & ~ws.exited;
}

void trap() { throw Trap{}; }

void nanosleep_thread(unsigned ns) {
  Worker& wk = worker();
  DThread* t = wk.current;
  if (t == nullptr) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
    return;
  }
  Block& b = wk.block;
  // Alone in the block: whatever it waits for comes from another block or the host.
  if (b.ready.empty() && b.next_start >= b.nthreads) std::this_thread::yield();
  make_ready(b, t);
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
  static thread_local DThread host_thread{};
  Worker& wk = worker();
  DThread* t = wk.current != nullptr ? wk.current : &host_thread;
  for (const Slot& s : t->slots)
    if (s.key == key) return s.ptr;
  if (align < alignof(std::max_align_t)) align = alignof(std::max_align_t);
  void* p = ::operator new(size, std::align_val_t(align));
  construct(p);
  t->slots.push_back(Slot{key, p, destroy, align});
  return p;
}

}  // namespace detail
}  // namespace hostdevice
