// Private interfaces shared by the host device's sources, split by concern like the sources.
#pragma once

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <hostdevice/controls.h>
#include <hostdevice/launch.h>
#include <hostdevice/runtime.h>

namespace hostdevice {
namespace detail {

// ---- errors (errors.cpp) ------------------------------------------------------------------------
// Records `e` as the calling thread's last error when it is a failure; returns `e`.
cudaError_t fail(cudaError_t e);
// Entry check of every runtime call: no device, sticky fault or an injected failure of `function`.
// Returns cudaSuccess when the call may proceed; otherwise the error, already recorded.
cudaError_t enter(const char* function);
// The sticky fault as the host sees it (success until a synchronising call published it).
cudaError_t sticky_error();
// The fault as the device sees it: set as soon as work faults; later work is skipped.
cudaError_t device_fault();
// Called by synchronising calls once they have waited: makes a device fault visible and returns it
// (a refused launch is the stream's: synchronized_with in streams.cpp).
cudaError_t publish_fault();
// Makes `e` sticky (first fault wins) with a text that names the kernel.
void set_sticky(cudaError_t e, const std::string& text);
void clear_sticky();
// Device resets so far: a refusal from before one is not returned after it.
std::uint32_t device_resets();
// The text of a fault that no call has returned yet ("" when there is none or it was returned).
const char* unobserved_fault();
void clear_thread_error();
// Injected failures: consumes one call of `name`; returns the error to fail with or cudaSuccess.
// Every call also counts under `name` (qdhd_call_count), armed or not. A launch checks its kernel's
// names after "launch", as parts of that one call (`whole_call` false): they count under their
// names but not against "*" nor in the order of calls.
cudaError_t take_injected_failure(const std::string& name, bool whole_call = true);
unsigned long long injection_point_calls(const std::string& name);
// The name of the index-th call (from 0) since the last reset, null past the last one logged.
const char* injection_point_call(unsigned long long index);
void reset_injection_point_calls();
void clear_injected_failures();
void add_injected_failure(const std::string& name, int nth, cudaError_t error);
const char* last_fault_text();
// Injected kernel faults: true (with the error) when the next run of `k` must fault.
bool take_kernel_fault(const KernelInfo* k, cudaError_t* error);

// ---- settings and counters (controls.cpp) ---------------------------------------------------------
struct Settings {
  std::atomic<unsigned long long> capacity{0};
  std::atomic<int> multiprocessors{0};
  std::atomic<int> devices{1};
  std::atomic<int> workers{0};
  std::atomic<unsigned long long> seed{0};
};
Settings& settings();
void restore_default_settings();
int default_worker_threads();
// The byte that fresh device memory and shared memory are filled with. It follows the schedule
// seed (0xFF, NaN in every float format and -1 in every integer, for seed 0; other NaN patterns
// and large finite values for others), so a result that depends on memory nobody wrote changes
// with the seed.
unsigned char fresh_memory_byte();
unsigned long long default_schedule_seed();

enum Counter : int {
  kLaunches,
  kStreamSyncs,
  kDeviceSyncs,
  kEventSyncs,
  kEventQueries,
  kH2dBytes,
  kD2hBytes,
  kD2dBytes,
  kMemcpyCalls,
  kMemsetCalls,
  kGraphLaunches,
  kCaptures,
  kGraphInstantiates,
  kMallocs,
  kFrees,
  kPinnedAllocations,
  kAsyncCopies4,
  kAsyncCopies8,
  kAsyncCopies16,
  kPreemptions,
  kBlocksAfterFault,
  kSignalTakerWaits,
  kCounterCount
};
void count(Counter c, unsigned long long n = 1);
void count_kernel_launch(const KernelInfo* k);

// ---- memory (memory.cpp) ------------------------------------------------------------------------
enum class MemKind { device, pinned };
struct AllocInfo {
  std::uintptr_t base = 0;
  std::size_t size = 0;
  MemKind kind = MemKind::device;
};
// The live allocation containing [p, p + bytes) (bytes may be 0: p may then be one past the end).
bool find_allocation(const void* p, std::size_t bytes, AllocInfo* out);
unsigned long long live_allocations();
unsigned long long live_bytes();
unsigned long long capacity_bytes();
// Frees every device and pinned allocation (a device reset).
void release_all_allocations();
// The live allocations that contain the `n` pointers at `ptrs` (null ones skipped), one lookup
// for all: `found` receives them and their number; -1, or the index of the first pointer that is
// in none.
int find_allocations(const void* const* ptrs, int n, AllocInfo* found, int* found_count);
// What a write changed of the fill around the first of the `n` allocations ("" when nothing did):
// "4096-byte device allocation at 0x... was written 256 bytes before its start" (or "... past its
// end"). Of the fill in front of an allocation only the bytes nearest its start are read
// (memory.cpp); a free reads all of it. The allocations stay live while it reads (a free waits for
// the device first).
std::string damaged_near(const AllocInfo* allocations, int n);
// The offset of the first of `n` bytes at `p` that is not `byte`; n when all are. (The checks of
// guard zones and of static shared tails, which are filled with a known byte.)
std::size_t first_byte_unlike(const unsigned char* p, std::size_t n, unsigned char byte);
// Pages of the host device's own address range (address_range.cpp): `bytes`, rounded up to whole
// pages, of fresh read-write memory with inaccessible space around it (null when no room is left),
// and their release.
std::size_t page_bytes(std::size_t bytes);
char* map_device_pages(std::size_t bytes);
// Whether the process has an address-space limit (RLIMIT_AS).
bool address_space_limited();
// What an address-space limit lets the process map beyond what it maps now; SIZE_MAX without one.
std::size_t address_space_left();
// How many more mappings the kernel lets the process make (vm.max_map_count less those it has);
// SIZE_MAX when that cannot be read.
std::size_t mappings_left();
void unmap_device_pages(char* pages, std::size_t bytes);

// ---- work ---------------------------------------------------------------------------------------
// What the stream's thread knows of a submission it runs.
struct Submitted {
  std::uint64_t handler_looks = 0;  // fault_handler_looks() at the submission
};

// A unit of device work: executed in stream order on the stream's device thread, or recorded by a
// capture and replayed by graph launches.
struct Work {
  virtual ~Work() = default;
  // cudaSuccess, or the error of a launch refused before any of it ran (a host-side shortage, as a
  // GPU refuses a launch it cannot fit): the refusal stays with the stream (streams.cpp).
  virtual cudaError_t execute(const Submitted& at) = 0;
  // Counters of one submission (a launch, a graph launch); never counted while captured.
  virtual void count_submission() {}
  virtual bool capturable() const { return true; }
};
using WorkPtr = std::shared_ptr<Work>;

// ---- kernel resources (launch_bounds.cpp, kernel_statics.cpp) ------------------------------------
constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr std::size_t kSharedPerBlock = 48 * 1024;    // without the opt-in
constexpr std::size_t kOptInSharedPerBlock = 101376;  // sm_86, static and dynamic together
// The kernel's `__launch_bounds__` maximum of threads per block; 0 when it has none.
unsigned launch_bound(const void* func);
struct TlsExtent {
  std::uintptr_t offset;  // in its module's thread-local block
  std::size_t bytes;
};
// What lies right after one of a kernel's static shared arrays and nothing may touch: the pad that
// follows it, and the unused bytes before its module's inaccessible tail (qualifiers.h) when that
// comes next.
struct SharedTail {
  TlsExtent extent;
  std::string array;  // the array's own name
};
// A kernel's own static shared arrays (none known when its module has no symbol table).
struct KernelStatics {
  std::size_t tls_module = 0;
  std::vector<TlsExtent> arrays;
  std::vector<SharedTail> tails;
  std::size_t bytes = 0;  // what the arrays take together
};
// Looked up by the kernel's address; the result lives as long as the process.
const KernelStatics& kernel_statics(const void* func);
// The calling thread's copy of the module's thread-local block the arrays live in (null: none).
unsigned char* thread_statics_block(const KernelStatics& k);
// Extents in the thread-local block of one module.
struct ModuleExtents {
  std::size_t tls_module;
  std::vector<TlsExtent> extents;
};
// Per module read so far: the memory checker's pads between static shared arrays (declared with
// them), and the arrays of every kernel known (note_kernel) with their tails. Each fills `out` and
// returns a version that changes whenever another module has been read or another kernel became
// known.
unsigned shared_pads(std::vector<ModuleExtents>* out);
unsigned kernel_arrays(std::vector<ModuleExtents>* out);
// The inaccessible tail that ends the thread-local block of each module read so far that has one.
unsigned tls_tail_pages(std::vector<ModuleExtents>* out);
unsigned statics_version();
// The (mangled) name of the function at `func` in its module's symbol table; empty when not found.
std::string function_symbol(const void* func);
// The calling thread's copy of a module's thread-local block (allocated on first use).
unsigned char* thread_tls_block(std::size_t tls_module);
// Whether the calling thread's copies of the modules' thread-local blocks that it has none of yet
// can be allocated now (the C library allocates one at the thread's first access to the module's
// storage, and ends the process when that fails). Taken at once after it, under the same hold of
// g_loaded_modules, they are.
bool thread_tls_blocks_fit();

// ---- kernels (launch.cpp) -------------------------------------------------------------------------
struct KernelInfo {
  KernelEntry entry;
  std::string full_name;  // without namespaces: "rmsnorm_kernel<float, 256>"
  std::string base_name;  // "rmsnorm_kernel"
  unsigned max_threads = kMaxThreadsPerBlock;
  const KernelStatics* statics = nullptr;
  // Set once a block of it held more than one stack at once (its threads waited for each other at a
  // barrier or a warp collective): its launches then map every stack of a block before it runs.
  mutable std::atomic<bool> holds_many_stacks{false};
  // Set at its first admission, which sizes the stack pool again if an address-space limit came or
  // went since it was last sized: a kernel not yet known to hold many stacks maps them as its
  // threads come to need them, and under a limit maps them all before its grid runs.
  mutable std::atomic<bool> admitted_before{false};
};
// The kernel name as counters and faults show it, from a __PRETTY_FUNCTION__ text.
std::string kernel_name_from_pretty(const char* pretty);
// The dynamic shared memory a launch of the kernel may ask for: the opt-in when one was set,
// otherwise what its static arrays (`static_bytes`) leave of the default limit.
std::size_t max_dynamic_smem(const void* func, std::size_t static_bytes);
// Every kernel's attributes back to their defaults (a device reset).
void forget_function_attributes();
// Whether a launch of the kernel with `dynamic` bytes of dynamic shared memory fits.
bool shared_memory_fits(const KernelInfo& kernel, std::size_t dynamic);
const KernelInfo* find_kernel(const void* func);

// One kernel launch with its arguments by value; shared between a stream's queue and graphs.
struct KernelWork final : Work {
  const KernelInfo* kernel = nullptr;
  dim3 grid, block;
  std::size_t shmem = 0;
  void* params = nullptr;
  ~KernelWork() override;
  // Runs the grid on the worker pool (calling thread included); a fault becomes sticky.
  cudaError_t execute(const Submitted& at) override;
  void count_submission() override { count_kernel_launch(kernel); }
};
constexpr int kMaxPointerArguments = 64;
// The allocations a kernel's pointer arguments point into (none listed for a kernel of more
// parameters than kMaxPointerArguments).
struct ArgumentAllocations {
  AllocInfo at[kMaxPointerArguments];
  int count = 0;
};
// True when every pointer argument is null or inside live device or pinned memory (`found`, when
// given, receives their allocations); otherwise `why` names the kernel and the argument.
bool kernel_pointers_valid(const KernelWork& w, std::string* why, ArgumentAllocations* found = nullptr);

struct GridFault {
  cudaError_t error = cudaSuccess;
  std::string text;
};
// Turns hardware faults inside device threads into kernel faults (device_faults.cpp). Called at a
// grid start with fault_handler_looks() as it was when the grid was submitted: unless a look began
// since, it takes the signals back from a handler installed since, which then gets what is not the
// device's. The thread that watches running grids calls look_at_fault_handlers every few ms.
void check_fault_handlers(std::uint64_t looks_at_submission);
std::uint64_t fault_handler_looks();
void look_at_fault_handlers();
// The look at the preemption signal alone, before the monitor sends it.
void look_at_preemption_handler();
// Puts the device's handlers on its signals if no look at all of them has yet: called before a
// device thread unblocks them, which would otherwise let a sent one take its default action,
// ending the process.
void install_device_handlers();
// Before a device thread waits (for work, another stream, a grid's other blocks or stacks): it
// blocks the preemption signal again if it ran blocks (device_faults.cpp).
void keep_out_the_preemption_signal();
// How a thread that finds no room now for a grid's stacks goes on.
enum class StackWait : unsigned char {
  none,     // a pool thread: it leaves the grid to the others
  in_turn,  // a stream thread: it waits behind those that waited before it
  first,    // a helper, which a block of its grid may wait for: it waits ahead of them
};
// Whether the calling OS thread has, or can be given now, all that blocks of `threads` threads of
// `kernel` take on it: its worker, its copies of the modules' thread-local storage, room for the
// threads in the scheduler, and stacks for them, promised from the pool that every OS thread running
// blocks draws from until it calls leave_blocks (what blocks hold is bounded by those that run at
// once; see StackPool). What it could not all be given is given back. Costs a few comparisons and
// the pool's lock once the thread has them.
bool ready_for_blocks(const KernelInfo& kernel, unsigned threads, StackWait wait);
void leave_blocks();
// Runs every block of the grid on the worker pool, the calling thread included (which must be
// ready for its blocks).
GridFault run_grid(const KernelWork& w);
void set_worker_threads(int n);
// Called by a block whose threads all wait on something outside the block: when blocks of its grid
// have not started yet and the grid is small enough to be resident on a GPU at once, another OS
// thread starts on them, so a block may wait for a later block of its grid as it may on a GPU.
void request_grid_help();
void reset_schedule();
// The race checker's objects for a grid: its start, released by the stream that runs it, and its
// end, released by every device thread of it; acquired the other way round.
struct GridOrder {
  char start = 0;
  char end = 0;
};
// Those of the grid whose blocks the calling OS thread runs (null: none).
GridOrder* current_grid_order();

// ---- streams and work (streams.cpp) ---------------------------------------------------------------
struct Stream;
struct Capture;


// The race checker's object for one submission: released by the host when it submits the work and
// by the stream when the work is done, so that whoever waits for exactly this position is ordered
// after it (and after what the stream did before), never after later work.
using Position = std::shared_ptr<const char>;

struct Dependency {
  std::shared_ptr<Stream> stream;
  std::uint64_t seq = 0;
  Position at;
};

struct StreamItem {
  WorkPtr work;
  std::vector<Dependency> deps;
  Position at;
  Submitted submitted;
};

// A launch that its stream refused once it came to run it (the launch had returned before that was
// known): not sticky, returned once by the next synchronising call or query that covers its
// position, from any thread.
struct Refusal {
  std::uint64_t seq;  // its position
  cudaError_t error;
  std::uint32_t resets;  // device_resets() when it was refused
};

struct alignas(64) Stream {
  bool legacy = false;
  bool nonblocking = false;
  std::mutex m;
  std::condition_variable has_work;
  std::condition_variable progressed;
  std::deque<StreamItem> queue;
  std::uint64_t enqueued = 0;
  std::uint64_t completed = 0;
  Position tail;  // of the last submission
  std::vector<Refusal> refusals;
  std::atomic<bool> refused{false};  // whether `refusals` holds any
  // Copies of the two counters for lock-free polling: a short spin before sleeping keeps the
  // launch-to-wait round trip in microseconds instead of a scheduler wake-up.
  std::atomic<std::uint64_t> posted{0};
  std::atomic<std::uint64_t> done{0};
  bool stopping = false;
  bool thread_started = false;
  std::unique_ptr<std::thread> thread;
  // Capture state, guarded by the capture mutex (graphs.cpp).
  std::shared_ptr<Capture> capture;
  // Returns once the work at `d.seq` is done, ordered after it.
  void wait_for(const Dependency& d);
  // The position of the last submission (seq 0: none yet), without the stream.
  Dependency tail_position();
  // Every stream object is known, handle or not (an event may hold a destroyed stream), so that a
  // forked child rebuilds every stream, its lock included (streams.cpp).
  Stream();
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
};

// Resolves a handle (0, cudaStreamLegacy, cudaStreamPerThread or a created stream); null if unknown.
std::shared_ptr<Stream> resolve_stream(cudaStream_t s);
// Enqueues `work` with the legacy-stream ordering rules, or records it when the stream captures.
// Returns the error to report (capture rules) or cudaSuccess; `at` receives the position (seq 0
// when the work was captured instead).
cudaError_t submit(const std::shared_ptr<Stream>& s, WorkPtr work, Dependency* at = nullptr,
                   std::vector<Dependency> extra = {});
// Wait for the stream's last submission (returns its position), or every stream's.
std::uint64_t synchronize_stream(Stream& s);
void synchronize_device();
// What a synchronising call returns once it has waited for `s` up to `upto`, or for every stream: the
// sticky fault, or else a refusal of a launch up to there (each returned once).
cudaError_t synchronized_with(Stream& s, std::uint64_t upto);
cudaError_t synchronized_with_device();

// ---- capture (graphs.cpp) -------------------------------------------------------------------------
// Unsafe calls during a capture (cudaMalloc, synchronous copies, device synchronisation...):
// fails with cudaErrorStreamCaptureUnsupported and invalidates the offending captures.
cudaError_t check_unsafe_call();
// Legacy-stream work while a blocking stream captures: cudaErrorStreamCaptureImplicit.
cudaError_t check_legacy_use();
// Returns true when `work` was recorded into the stream's capture; `err` receives a capture error.
bool record_if_capturing(Stream& s, const WorkPtr& work, cudaError_t* err);
bool any_capture_active();
// A call on a capturing stream that failed spoils the capture, as on the device.
void invalidate_capture(Stream& s);
// Ends every capture without a graph (a test reset).
void abort_captures();
// Synchronising a capturing stream (or the device while anything captures) is refused and
// invalidates the capture.
cudaError_t check_sync_of(Stream& s);
cudaError_t check_device_sync();
// True when `s` is capturing; `cap` receives the capture.
bool capture_of(Stream& s, std::shared_ptr<Capture>* cap);
// Position of the next node recorded by `s` in its capture (for events recorded during capture).
std::size_t capture_position(Stream& s);
// cudaStreamWaitEvent on an event recorded at `pos` by `recorder` during capture `cap`: a stream
// outside the capture joins it (a fork); a member waiting on another member's work joins that
// work back (so it counts as joined when the capture ends).
cudaError_t join_capture(const std::shared_ptr<Stream>& s, const std::shared_ptr<Capture>& cap, const Stream* recorder,
                         std::size_t pos);

// ---- fork (fork.cpp) ------------------------------------------------------------------------------
// A child of fork has only the forking thread: a lock that another thread held at the fork would
// stay held there for good, and the data it guarded half-changed. So every lock of the host device
// is a ForkLock (but those of objects that a child rebuilds or never meets: a stream's, a grid's, a
// stream thread's pool under the race checker), which the forking thread takes before every fork
// and releases after it, in parent and child. They are taken in one order, as they nest everywhere
// else (a lock held while another is taken comes before it), or the fork would deadlock against a
// thread that holds an inner lock and waits for an outer one.
enum class LockRank : unsigned char {
  pools,  // grid.cpp: held while workers are joined, and a worker may need any lock below
  kernels,  // launch.cpp: held while a kernel's static arrays and launch bound are looked up
  kernel_statics,
  launch_bounds,
  captures,  // graphs.cpp: captures and events hold streams, whose end takes the set of streams
  events,
  ordering,  // streams.cpp: held while the streams are listed and a submission is counted
  stream_set,
  streams,
  // Nothing is taken while any of these is held.
  memory,
  address_range,
  fiber_stacks,  // fiber_stacks.cpp
  shared_sections,  // static_shared.cpp
  tail_pages,
  preemption_modules,  // preemption.cpp
  // Held around the host device's own reads of the loaded modules and its first touch of a module's
  // thread-local storage (the C library's lock for them is not taken around a fork).
  loaded_modules,
  preemption_threads,
  sticky_error,  // errors.cpp
  injection_calls,
  injected_failures,
  launch_counts,  // controls.cpp
  kernel_faults,
  fault_handlers,  // device_faults.cpp
  published_marks,  // checker_accesses.cpp
  thread_starts,  // fork.cpp: taken while any of the others may be held; nothing under it but
  held_signals,  // device_faults.cpp: taken with every signal blocked (by a handler of ours too)
};

// One of each rank, made while the library loads, by the thread that loads it (at namespace scope,
// or in a registry made there and never freed), before the fork steps are registered (fork.cpp):
// none is made while another thread forks; the fork steps keep its address. `in_child`, when given,
// runs in the child once this lock and those after it are free again (and may take them), for what
// the lock guards that belonged to the threads that are gone. In the child a read-write lock is made anew: it is released only by the
// thread id that took it, which the child's thread does not share with the parent's.
template <class Mutex>
class ForkLockOf : public Mutex {
 public:
  explicit ForkLockOf(LockRank rank, void (*in_child)() = nullptr);
};
using ForkLock = ForkLockOf<std::mutex>;
using ForkSharedLock = ForkLockOf<std::shared_mutex>;
extern template class ForkLockOf<std::mutex>;
extern template class ForkLockOf<std::shared_mutex>;

// Held around every read of the loaded modules' list (dl_iterate_phdr) and every first touch of a
// module's thread-local storage in a thread by the host device: the C library takes no lock of its
// own for them around a fork, so a child forked while a thread of the device's was inside would find
// it taken for good (kernel_statics.cpp).
extern ForkLock g_loaded_modules;

// For the whole life of an OS thread that the host device starts (a stream's, a worker, a helper,
// the monitor), its first statement: the thread takes the signals that device threads raise and
// the preemption signal, whatever mask it inherited, and leaves nothing behind when it ends (its
// worker, with the stacks and storage it holds, and its signal stack).
class OwnThread {
 public:
  OwnThread();
  ~OwnThread();
  OwnThread(const OwnThread&) = delete;
  OwnThread& operator=(const OwnThread&) = delete;
};

// Keeps, for good, the object of a thread that does not exist in the child.
void abandon_thread(std::thread&& t);

// Held, shared, around every start of a thread of the host device's. The C library gives a new
// thread a stack its cache holds and frees what the stack's last thread left in its thread-local
// storage only after it has let go of the cache's lock: a child forked in between finds that stack
// back in its cache with its storage half freed, and frees it again when it next starts a thread.
extern ForkSharedLock g_thread_starts;

// Every signal blocked in the calling thread while it lives, so that a thread it starts begins so.
class EverySignalBlocked {
 public:
  EverySignalBlocked();
  ~EverySignalBlocked();
  EverySignalBlocked(const EverySignalBlocked&) = delete;
  EverySignalBlocked& operator=(const EverySignalBlocked&) = delete;

 private:
  sigset_t before_;
};

// A thread of the host device's. It begins with every signal blocked, and takes the device's own
// once it knows itself for one (OwnThread): a signal of the program's that came before would be
// taken for the device's, and one that comes after it is not its to take.
template <class... Args>
std::thread start_thread(Args&&... args) {
  EverySignalBlocked blocked;
  std::shared_lock<std::shared_mutex> starting(g_thread_starts);
  return std::thread(std::forward<Args>(args)...);
}

}  // namespace detail
}  // namespace hostdevice
