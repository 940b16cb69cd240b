// Grids on the worker pool: blocks are handed out in a seeded shuffled order to the pool's threads
// and to the stream thread that launched the grid, which works along instead of waiting idle.
#include <sched.h>

#include <algorithm>
#include <new>
#include <numeric>
#include <optional>
#include <system_error>

#include "block_scheduler.h"
#include "block_state.h"
#include "preemption.h"
#include "sanitizer_hooks.h"

namespace hostdevice {
namespace detail {
namespace {

struct GridRun {
  const KernelWork* work = nullptr;
  // (Read where `work` may be gone: a thread that comes late to a grid whose blocks are all done.)
  const KernelInfo* kernel = nullptr;
  unsigned block_threads = 0;
  std::uint64_t blocks = 0;
  std::uint64_t mul = 1;
  std::uint64_t add = 0;
  std::uint64_t seed = 0;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> done{0};
  GridStop stop;
  std::mutex m;
  std::condition_variable finished;
  GridFault fault;
  std::weak_ptr<GridRun> self;
  std::atomic<int> helpers{0};
  std::atomic<std::uint64_t> helped_at{~std::uint64_t{0}};
  GridOrder order;
};

// The grid whose blocks the calling OS thread is running.
thread_local GridRun* t_grid = nullptr;
// (The race checker counts every device thread of every OS thread against a limit of its own.)
#if defined(QDHD_SANITIZE_THREAD)
constexpr int kMaxHelpersPerGrid = 2;
#else
constexpr int kMaxHelpersPerGrid = 64;
#endif
constexpr std::uint64_t kResidentBlocksPerMultiprocessor = 16;

struct Pool;
Pool& pool();
void stop_pool(Pool& p, int requested);
void forget_threads(Pool& p);
#if defined(QDHD_SANITIZE_THREAD)
void forget_other_threads_pools();
#endif

std::atomic<int> g_requested_workers{default_worker_threads()};

struct Pool {
#if defined(QDHD_SANITIZE_THREAD)
  std::mutex m;  // (one per stream thread: their own locks are not taken, see Pools)
#else
  ForkLock m{LockRank::pools, [] { forget_threads(pool()); }};
#endif
  std::condition_variable has_job;
  std::deque<std::shared_ptr<GridRun>> jobs;
  std::vector<std::thread> threads;
  bool stop = false;
  bool started = false;
  int requested = g_requested_workers.load();
};

#if defined(QDHD_SANITIZE_THREAD)
// Under the race checker every stream thread has a pool of its own: an OS thread that ran blocks of
// one stream never runs those of another, so that the order of blocks on one OS thread never ties
// two streams' work together. Their own locks are not taken at a fork (the race checker follows at
// most 64 locks held at once): the child rebuilds them.
struct Pools {
  ForkLock m{LockRank::pools, &forget_other_threads_pools};
  std::vector<Pool*> all;
};
// Made at load and never freed (see ForkLock).
Pools* const g_pools = new Pools;
Pools& pools() { return *g_pools; }
// The calling thread's pool, if it has one.
thread_local Pool* t_own_pool = nullptr;
struct StreamPool {
  Pool pool;
  StreamPool() {
    std::lock_guard<std::mutex> lock(pools().m);
    pools().all.push_back(&pool);
    t_own_pool = &pool;
  }
  ~StreamPool() {
    {
      std::lock_guard<std::mutex> lock(pools().m);
      pools().all.erase(std::find(pools().all.begin(), pools().all.end(), &pool));
    }
    stop_pool(pool, -1);  // (no size matches: always stops)
  }
};
Pool& pool() {
  thread_local StreamPool p;
  return p.pool;
}
#else
// Made at load and never freed (see ForkLock).
Pool* const g_pool = new Pool;
Pool& pool() { return *g_pool; }
#endif

std::atomic<std::uint64_t> g_launch_serial{0};

std::uint64_t mix(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void run_one(GridRun& g, std::uint64_t i) {
  const std::uint64_t linear = static_cast<std::uint64_t>(
      (static_cast<unsigned __int128>(i) * g.mul + g.add) % g.blocks);
  const dim3 gd = g.work->grid;
  const uint3 idx{static_cast<unsigned>(linear % gd.x), static_cast<unsigned>((linear / gd.x) % gd.y),
                  static_cast<unsigned>(linear / (static_cast<std::uint64_t>(gd.x) * gd.y))};
  g.stop.started.fetch_add(1);
  BlockResult r = execute_block(*g.work, idx, mix(g.seed ^ mix(linear)), g.stop);
  if (r.first) {
    std::lock_guard<std::mutex> lock(g.m);
    g.fault.error = r.error;
    g.fault.text = std::move(r.text);
  }
}

void finish(GridRun& g, std::uint64_t blocks) {
  if (g.done.fetch_add(blocks) + blocks == g.blocks) {
    std::lock_guard<std::mutex> lock(g.m);
    g.finished.notify_all();
  }
}

// A stopped grid drops every block nobody has taken yet at once: a grid of 2^31 blocks whose first
// block faults ends as quickly as one of a few.
void drop_untaken(GridRun& g) {
  const std::uint64_t from = g.next.exchange(g.blocks);
  if (from < g.blocks) finish(g, g.blocks - from);
}

// (The stream thread that started the grid was admitted for its stacks before it started it.)
void work_on(GridRun& g, StackWait wait) {
  GridRun* const outer = t_grid;
  t_grid = &g;
  struct Restore {
    GridRun* outer;
    ~Restore() {
      t_grid = outer;
      leave_blocks();
    }
  } restore{outer};
  // A thread that cannot be given what a block takes leaves the blocks to the others (the stream
  // thread that started the grid has it, or the launch was refused).
  if (g.next.load(std::memory_order_relaxed) >= g.blocks || !ready_for_blocks(*g.kernel, g.block_threads, wait))
    return;
  // Opened once this thread has a block: a helper may start after the grid and its work are gone.
  std::optional<PreemptionWindow> preemptible;
  for (;;) {
    if (g.stop.stopped.load(std::memory_order_relaxed)) {
      drop_untaken(g);
      return;
    }
    const std::uint64_t i = g.next.fetch_add(1);
    if (i >= g.blocks) return;
    if (!preemptible) preemptible.emplace(*g.work);
    if (!g.stop.stopped.load()) run_one(g, i);
    finish(g, 1);
  }
}

void worker_loop(Pool& p) {
  OwnThread own;
  DeviceSideThread device_side;
  std::unique_lock<std::mutex> lock(p.m);
  for (;;) {
    if (!p.stop && p.jobs.empty()) {
      lock.unlock();
      keep_out_the_preemption_signal();
      lock.lock();
    }
    p.has_job.wait(lock, [&] { return p.stop || !p.jobs.empty(); });
    if (p.stop) return;
    std::shared_ptr<GridRun> g = p.jobs.front();
    lock.unlock();
    work_on(*g, StackWait::none);
    lock.lock();
    auto it = std::find(p.jobs.begin(), p.jobs.end(), g);
    if (it != p.jobs.end()) p.jobs.erase(it);
  }
}

// The cores this process may run on, not the machine's: a run pinned to two cores (taskset, a CI
// runner's cpuset) would otherwise start a worker per machine core and oversubscribe them.
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// What an OS thread that runs blocks may come to map: its stack, an allocator arena, and the fiber
// stacks of a block whose 1024 threads all meet at a barrier.
constexpr std::size_t kBlockThreadBytes = (std::size_t(8 + 64) << 20) + kMaxThreadsPerBlock * (kStackSize + 4096);

// The mappings such a thread may come to hold: a fiber stack and its guard page are two.
constexpr std::size_t kBlockThreadMappings = 2 * kMaxThreadsPerBlock + 16;

int pool_size(int requested) {
  int threads = requested > 0 ? requested : usable_cores();
  // Under an address-space limit, by default no more than what it leaves room for.
  if (requested <= 0) {
    const std::size_t room = std::max<std::size_t>(1, address_space_left() / kBlockThreadBytes);
    threads = static_cast<int>(std::min<std::size_t>(threads, room));
  }
  // Whatever was asked for, no more than half the mappings the kernel still allows leave room for:
  // with many cores its limit (vm.max_map_count, 65530 by default) runs out long before memory, and
  // a block whose stacks cannot be mapped fails its launch.
  const std::size_t by_mappings = std::max<std::size_t>(2, mappings_left() / 2 / kBlockThreadMappings);
  threads = static_cast<int>(std::min<std::size_t>(threads, by_mappings));
  // The launching stream thread runs blocks too.
  return threads - 1;
}

void start_pool_locked(Pool& p) {
  p.stop = false;
  const int n = pool_size(p.requested);
  try {
    p.threads.reserve(p.threads.size() + static_cast<std::size_t>(n));  // (a thread dropped unjoined would end the process)
    for (int i = 0; i < n; ++i) p.threads.push_back(start_thread(worker_loop, std::ref(p)));
  } catch (const std::exception&) {
    // No room for another thread (std::system_error, or std::bad_alloc where not even the error's
    // text can be had): the grid runs on those there are.
  }
  p.started = true;
}

// In a forked child the pool's threads are gone: it starts again with the next grid, without the
// grids the parent's threads ran.
void forget_threads(Pool& p) {
  for (std::thread& t : p.threads) abandon_thread(std::move(t));
  p.threads.clear();
  p.jobs.clear();
  p.started = false;
  p.stop = false;
  new (&p.has_job) std::condition_variable;  // its waiters were the parent's workers
}

std::uint64_t gcd(std::uint64_t a, std::uint64_t b) {
  while (b != 0) {
    const std::uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

}  // namespace

void request_grid_help() {
  // Called by a device thread: the grid's bookkeeping orders it with nothing.
  SyncUnseen unseen;
  GridRun* g = t_grid;
  if (g == nullptr) return;
  const std::uint64_t next = g->next.load();
  if (next >= g->blocks) return;
  const auto resident = static_cast<std::uint64_t>(settings().multiprocessors.load()) * kResidentBlocksPerMultiprocessor;
  if (g->blocks > resident || g->helpers.load() >= kMaxHelpersPerGrid) return;
  // One helper at a time: the next one only once the last has taken a block.
  std::uint64_t seen = g->helped_at.load();
  if (seen == next || !g->helped_at.compare_exchange_strong(seen, next)) return;
  std::shared_ptr<GridRun> keep = g->self.lock();
  if (!keep) return;
  g->helpers.fetch_add(1);
  try {
    start_thread([keep] {
      OwnThread own;
      DeviceSideThread device_side;
      work_on(*keep, StackWait::first);
    }).detach();
  } catch (const std::exception&) {
    g->helpers.fetch_sub(1);  // no room for another thread (see start_pool_locked)
  }
}

// The n-th grid after a new seed always gets the same block and thread orders.
void reset_schedule() { g_launch_serial = 0; }

namespace {
void stop_pool(Pool& p, int requested) {
  std::vector<std::thread> old;
  {
    std::lock_guard<std::mutex> lock(p.m);
    if (p.started && p.requested == requested) return;
    p.requested = requested;
    p.stop = true;
    p.has_job.notify_all();
    old.swap(p.threads);
    p.started = false;
  }
  SyncUnseen unseen;
  for (auto& t : old) t.join();
}
}  // namespace

#if defined(QDHD_SANITIZE_THREAD)
namespace {
// The pools of the threads that are gone lie in their storage, which the child reuses: they are
// dropped; the forking thread's own, if it has one, is rebuilt.
void forget_other_threads_pools() {
  std::vector<Pool*>& all = pools().all;
  all.erase(std::remove_if(all.begin(), all.end(), [](Pool* p) { return p != t_own_pool; }), all.end());
  for (Pool* p : all) {
    new (&p->m) std::mutex;
    new (&p->jobs) std::deque<std::shared_ptr<GridRun>>;  // the old one is left as it is
    forget_threads(*p);
  }
}
}  // namespace
#endif

GridOrder* current_grid_order() { return t_grid != nullptr ? &t_grid->order : nullptr; }

void set_worker_threads(int n) {
  g_requested_workers = n;
#if defined(QDHD_SANITIZE_THREAD)
  std::lock_guard<std::mutex> lock(pools().m);
  for (Pool* p : pools().all) stop_pool(*p, n);
#else
  stop_pool(pool(), n);
#endif
}

GridFault run_grid(const KernelWork& w) {
  auto g = std::make_shared<GridRun>();
  g->self = g;
  g->work = &w;
  g->kernel = w.kernel;
  g->block_threads = w.block.x * w.block.y * w.block.z;
  g->blocks = static_cast<std::uint64_t>(w.grid.x) * w.grid.y * w.grid.z;
  g->seed = mix(settings().seed.load() ^ mix(g_launch_serial.fetch_add(1)));
  if (g->blocks > 1) {
    std::uint64_t m = mix(g->seed) % g->blocks;
    while (gcd(m, g->blocks) != 1) m = (m + 1) % g->blocks;
    g->mul = m;
    g->add = mix(g->seed + 1) % g->blocks;
  }
  Pool& p = pool();
  sanitizer_release(&g->order.start);  // the grid starts after what the stream did before it
  if (g->blocks > 1) {
    std::lock_guard<std::mutex> lock(p.m);
    if (!p.started) start_pool_locked(p);
    if (!p.threads.empty()) {
      p.jobs.push_back(g);
      p.has_job.notify_all();
    }
  }
  work_on(*g, StackWait::in_turn);
  if (g->done.load() < g->blocks) keep_out_the_preemption_signal();
  {
    std::unique_lock<std::mutex> lock(g->m);
    g->finished.wait(lock, [&] { return g->done.load() >= g->blocks; });
  }
  if (g->stop.stopped.load()) count(kBlocksAfterFault, g->stop.started.load() - g->stop.started_at_fault);
  sanitizer_acquire(&g->order.end);  // and ends after every device thread of it
  if (g->blocks > 1) {
    std::lock_guard<std::mutex> lock(p.m);
    auto it = std::find(p.jobs.begin(), p.jobs.end(), g);
    if (it != p.jobs.end()) p.jobs.erase(it);
  }
  return g->fault;
}

}  // namespace detail
}  // namespace hostdevice
