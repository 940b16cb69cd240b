// Settings, counters and the qdhd_ test controls.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <hostdevice/device.h>

#include "internal.h"
#include "sanitizer_hooks.h"

namespace hostdevice {
namespace detail {
namespace {

// Keeps process-wide settings, event counters and one pending kernel fault, which the rest of the
// device reads and updates and the C functions at the end set or query. Launches report here
// through count_kernel_launch() and ask take_kernel_fault() whether to fail. Plain counters are
// relaxed atomics, while launch names and the pending fault each sit behind their own lock.
// qdhd_device_reset() restores the settings but leaves the counters, which qdhd_reset_counters()
// clears.
constexpr unsigned long long kDefaultCapacity = 8ull << 30;
constexpr int kDefaultMultiprocessors = 84;  // a large sm_86 part

std::atomic<unsigned long long> g_counters[kCounterCount];

struct LaunchCounts {
  ForkLock m{LockRank::launch_counts};
  std::map<std::string, unsigned long long> by_name;
};
// Made at load and never freed (see ForkLock).
LaunchCounts* const g_launch_counts = new LaunchCounts;
LaunchCounts& launch_counts() { return *g_launch_counts; }

// Holds one fault at a time, guarded by m. The other fields mean something only while armed is
// true, and name is ignored when any_kernel is set.
struct KernelFaults {
  ForkLock m{LockRank::kernel_faults};
  bool armed = false;
  bool any_kernel = false;
  std::string name;
  cudaError_t error = cudaSuccess;
};
// Made at load and never freed (see ForkLock).
KernelFaults* const g_kernel_faults = new KernelFaults;
KernelFaults& kernel_faults() { return *g_kernel_faults; }

// Indexed by Counter, like g_counters, so the names must keep the enum's order: qdhd_counter()
// uses the position of a match to pick the value.
const char* const kCounterNames[kCounterCount] = {
    "launches",    "stream_syncs",   "device_syncs", "event_syncs", "event_queries",
    "h2d_bytes",   "d2h_bytes",      "d2d_bytes",    "memcpy_calls", "memset_calls",
    "graph_launches", "captures",    "graph_instantiates", "mallocs", "frees",
    "pinned_allocations", "async_copies_4", "async_copies_8", "async_copies_16",
    "preemptions", "blocks_started_after_fault", "signal_taker_waits",
};

// QDHD_WORKERS and QDHD_SEED set the defaults, so a whole test suite can be rerun with other
// schedules without touching the tests.
unsigned long long env_number(const char* name, unsigned long long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8.
  const unsigned long long n = std::strtoull(v, &end, 0);
  // Trailing text rejects the whole value, so "12abc" gives the fallback, not 12.
  return end != nullptr && *end == '\0' ? n : fallback;
}

}  // namespace

int default_worker_threads() { return static_cast<int>(env_number("QDHD_WORKERS", 0)); }
unsigned long long default_schedule_seed() { return env_number("QDHD_SEED", 0); }

unsigned char fresh_memory_byte() {
  // float: NaN, 3.4e38, -1.7e38, 1.6e19; bfloat16 alike; half: NaN, NaN, NaN, 471.75.
  static const unsigned char kPatterns[] = {0xFF, 0x7F, 0xFE, 0x5F};
  const unsigned long long seed = settings().seed.load(std::memory_order_relaxed);
  if (seed == 0) return kPatterns[0];
  // Mixes the seed so that neighbouring seeds do not simply step through the patterns. The result
  // depends on the seed alone: seed 1 mixes to a value ending in 0xC1, whose remainder by 4 is 1,
  // giving 0x7F.
  unsigned long long z = seed + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return kPatterns[(z ^ (z >> 31)) % 4];
}

Settings& settings() {
  // Built on first use and never freed, so it can be used during static initialization and at
  // exit.
  static Settings* s = [] {
    auto* n = new Settings;
    n->capacity = kDefaultCapacity;
    n->multiprocessors = kDefaultMultiprocessors;
    n->seed = default_schedule_seed();
    return n;
  }();
  return *s;
}

void restore_default_settings() {
  Settings& s = settings();
  s.capacity = kDefaultCapacity;
  s.multiprocessors = kDefaultMultiprocessors;
  s.devices = 1;
  s.seed = default_schedule_seed();
}

void count(Counter c, unsigned long long n) { g_counters[c].fetch_add(n, std::memory_order_relaxed); }

void count_async_copies(unsigned bytes, unsigned long long n) {
  // Sizes other than 16 and 8 count as 4-byte copies.
  count(bytes == 16 ? kAsyncCopies16 : bytes == 8 ? kAsyncCopies8 : kAsyncCopies4, n);
}

void count_kernel_launch(const KernelInfo* k) {
  count(kLaunches);
  LaunchCounts& lc = launch_counts();
  std::lock_guard<std::mutex> lock(lc.m);
  ++lc.by_name[k->full_name];
  // Kernels that share a base name add up under it; the test keeps a kernel whose two names are
  // equal from counting twice.
  if (k->base_name != k->full_name) ++lc.by_name[k->base_name];
}

bool take_kernel_fault(const KernelInfo* k, cudaError_t* error) {
  KernelFaults& f = kernel_faults();
  std::lock_guard<std::mutex> lock(f.m);
  if (!f.armed) return false;
  if (!f.any_kernel && f.name != k->full_name && f.name != k->base_name) return false;
  // Disarmed under the lock, so one injection fails exactly one launch even when several race for
  // it.
  f.armed = false;
  *error = f.error;
  return true;
}

}  // namespace detail
}  // namespace hostdevice

using namespace hostdevice::detail;

extern "C" {

void qdhd_reset_counters(void) {
  for (auto& c : g_counters) c.store(0);
  reset_injection_point_calls();
  LaunchCounts& lc = launch_counts();
  std::lock_guard<std::mutex> lock(lc.m);
  lc.by_name.clear();
}

unsigned long long qdhd_counter(const char* name) {
  if (name == nullptr) return 0;
  if (std::strcmp(name, "live_allocations") == 0) return live_allocations();
  if (std::strcmp(name, "live_bytes") == 0) return live_bytes();
  if (std::strcmp(name, "published_marks") == 0) return published_marks();
  for (int i = 0; i < kCounterCount; ++i)
    if (std::strcmp(name, kCounterNames[i]) == 0) return g_counters[i].load();
  // An unknown name reads as 0, just like a counter that never moved.
  return 0;
}

unsigned long long qdhd_launch_count(const char* kernel_name) {
  if (kernel_name == nullptr) return 0;
  LaunchCounts& lc = launch_counts();
  std::lock_guard<std::mutex> lock(lc.m);
  // A lookup with find() adds no entry for a kernel that was never launched.
  auto it = lc.by_name.find(kernel_name);
  return it == lc.by_name.end() ? 0 : it->second;
}

unsigned long long qdhd_call_count(const char* function) {
  return function == nullptr ? 0 : injection_point_calls(function);
}

const char* qdhd_call_name(unsigned long long index) { return injection_point_call(index); }

void qdhd_set_memory_capacity(unsigned long long bytes) { settings().capacity = bytes; }
void qdhd_set_multiprocessor_count(int count) { settings().multiprocessors = count > 0 ? count : 1; }
// There is at most one device: a count of 4 gives 1.
void qdhd_set_device_count(int count) { settings().devices = count > 0 ? 1 : 0; }

void qdhd_fail_call(const char* function, int nth, int error) {
  if (function == nullptr) return;
  add_injected_failure(function, nth, static_cast<cudaError_t>(error));
}

void qdhd_inject_kernel_fault(const char* kernel_name_or_null, int error) {
  KernelFaults& f = kernel_faults();
  std::lock_guard<std::mutex> lock(f.m);
  // Replaces a fault still pending; it then waits for a matching launch or a device reset.
  f.armed = true;
  f.any_kernel = kernel_name_or_null == nullptr;
  f.name = kernel_name_or_null != nullptr ? kernel_name_or_null : "";
  f.error = static_cast<cudaError_t>(error);
}

void qdhd_device_reset(void) {
  abort_captures();
  // Comes before the clearing below, so that an error from work still running is cleared too.
  synchronize_device();
  clear_sticky();
  clear_thread_error();
  clear_injected_failures();
  {
    // The scope releases this lock before the workers are changed.
    KernelFaults& f = kernel_faults();
    std::lock_guard<std::mutex> lock(f.m);
    f.armed = false;
  }
  restore_default_settings();
  set_worker_threads(default_worker_threads());
  reset_schedule();
}

void qdhd_set_worker_threads(int count) { set_worker_threads(count < 0 ? 0 : count); }
void qdhd_set_schedule_seed(unsigned long long seed) {
  // The seed is stored first, so that the schedule restarts under the new one.
  settings().seed = seed;
  reset_schedule();
}
const char* qdhd_last_fault(void) { return last_fault_text(); }

const char* qdhd_unobserved_fault(void) {
  // Waits first, so that the answer covers work already submitted.
  synchronize_device();
  return unobserved_fault();
}

}  // extern "C"
