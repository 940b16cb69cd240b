// Device threads are fibers that switch only at scheduling points, so a thread spinning on a plain
// volatile load would keep the thread it waits for from ever running. A monitor thread looks at
// every OS thread that runs the blocks of a grid once a millisecond; one whose fiber switch count
// has not moved since the last look gets a signal that preempts its device thread. Once a block has
// had a thread preempted, whatever runs in it is preempted at every look: several threads of it may
// be spinning. The monitor sleeps while no grid runs, and a grid costs an OS thread two flag stores:
// no timer to program per launch.
//
// The signal handler itself switches nothing. It only redirects the interrupted context into a
// trampoline, as if the kernel code had called it there: the trampoline saves every register and the
// whole vector and x87 state, calls qdhd_preempt_point (an ordinary function on the fiber's own
// stack, outside any signal context) and returns to the interrupted instruction with everything
// restored. qdhd_preempt_point gives up the processor like a __nanosleep would, so fiber switches
// and the sanitizers' fiber annotations are the scheduler's usual ones.
//
// Only the kernels' own code is interrupted: the interrupted instruction must lie in the executable
// text of a module that holds a launched kernel (never the C library, the C++ runtime, the
// sanitizer runtimes or this library, whose locks and state the next fiber could meet half-changed),
// and the stack must be the device thread's fiber stack with room to spare (not a signal stack).
// A thread is never unwound from there by an exception: when its block has faulted, it is
// abandoned the way a hardware fault abandons it, by a jump to where it started.
//
// Under the race checker, signals reach the program only at its intercepted calls, with a context
// that no longer describes where the thread is: no preemption there. The monitor runs in every
// build all the same: every few milliseconds while grids run it also looks at the fault handlers
// (device_faults.cpp), so that one installed while a grid runs is taken back before the grid ends.
#include "preemption.h"

#include <errno.h>
#include <link.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "block_state.h"

#if defined(__x86_64__) && defined(__linux__) && !defined(QDHD_TSAN)
#define QDHD_PREEMPTION 1
#include <cpuid.h>
#endif

namespace hostdevice {
namespace detail {

#if defined(QDHD_PREEMPTION)

extern "C" {
// Bytes and feature mask of the trampoline's XSAVE area (set once, before any signal is sent).
__attribute__((visibility("hidden"))) std::uint64_t qdhd_xsave_bytes = 0;
__attribute__((visibility("hidden"))) std::uint32_t qdhd_xsave_mask_lo = 0;
__attribute__((visibility("hidden"))) std::uint32_t qdhd_xsave_mask_hi = 0;
__attribute__((visibility("hidden"))) void qdhd_preempt_trampoline();
__attribute__((visibility("hidden"))) void qdhd_preempt_point();
}

// Entered with the interrupted instruction's address on the stack, 128 bytes (the red zone the
// interrupted code may use) below the interrupted stack pointer. The frame it builds looks like a
// call from the interrupted code (return address, then the saved frame pointer), so frame-pointer
// walks and the unwinder both see through it; `ret $128` restores the interrupted stack pointer.
asm(R"(
  .text
  .p2align 4
  .globl qdhd_preempt_trampoline
  .hidden qdhd_preempt_trampoline
  .type qdhd_preempt_trampoline, @function
qdhd_preempt_trampoline:
  .cfi_startproc simple
  .cfi_signal_frame
  .cfi_def_cfa %rsp, 136
  .cfi_offset %rip, -136
  pushq %rbp
  .cfi_adjust_cfa_offset 8
  .cfi_offset %rbp, -144
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  pushfq
  pushq %rax
  pushq %rcx
  pushq %rdx
  pushq %rsi
  pushq %rdi
  pushq %r8
  pushq %r9
  pushq %r10
  pushq %r11
  pushq %rbx
  .cfi_offset %rbx, -232
  cld
  subq qdhd_xsave_bytes(%rip), %rsp
  andq $-64, %rsp
  movq %rsp, %rbx
  xorl %eax, %eax
  movq %rax, 512(%rbx)
  movq %rax, 520(%rbx)
  movq %rax, 528(%rbx)
  movq %rax, 536(%rbx)
  movq %rax, 544(%rbx)
  movq %rax, 552(%rbx)
  movq %rax, 560(%rbx)
  movq %rax, 568(%rbx)
  movl qdhd_xsave_mask_lo(%rip), %eax
  movl qdhd_xsave_mask_hi(%rip), %edx
  xsave64 (%rbx)
  call qdhd_preempt_point
  movl qdhd_xsave_mask_lo(%rip), %eax
  movl qdhd_xsave_mask_hi(%rip), %edx
  xrstor64 (%rbx)
  leaq -88(%rbp), %rsp
  popq %rbx
  .cfi_restore %rbx
  popq %r11
  popq %r10
  popq %r9
  popq %r8
  popq %rdi
  popq %rsi
  popq %rdx
  popq %rcx
  popq %rax
  popfq
  popq %rbp
  .cfi_restore %rbp
  .cfi_def_cfa %rsp, 136
  ret $128
  .cfi_endproc
  .size qdhd_preempt_trampoline, .-qdhd_preempt_trampoline
)");

namespace {

constexpr std::int64_t kAloneBeforeHelp = 10'000'000;  // ns
// Stack the trampoline and a turn through the scheduler may need below the interrupted frame.
constexpr std::uintptr_t kStackRoomNeeded = 48 * 1024;
constexpr std::uintptr_t kRedZone = 128;

// Executable text of the modules that hold launched kernels: appended under g_modules_mutex, read
// by the signal handler without a lock (entries are written before the count that publishes them).
struct TextRange {
  std::uintptr_t begin;
  std::uintptr_t end;
};
constexpr int kMaxTextRanges = 64;
TextRange g_text[kMaxTextRanges];
std::atomic<int> g_text_count{0};
// The preemption signals a child's monitor sends come from the child.
void note_child_pid();
ForkLock g_modules_mutex{LockRank::preemption_modules, &note_child_pid};
pid_t g_pid = ::getpid();
// What the monitor's signals carry: a program's own use of the signal carries anything else.
const char g_from_the_monitor = 0;

bool in_kernel_text(std::uintptr_t pc) {
  const int n = g_text_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i)
    if (pc >= g_text[i].begin && pc < g_text[i].end) return true;
  return false;
}

struct ModuleSearch {
  std::uintptr_t kernel;
  std::uintptr_t own;
};

bool module_holds(const dl_phdr_info* info, std::uintptr_t addr) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    if (addr >= begin && addr < begin + ph.p_memsz) return true;
  }
  return false;
}

int record_module_text(dl_phdr_info* info, std::size_t, void* data) {
  const auto* search = static_cast<const ModuleSearch*>(data);
  if (!module_holds(info, search->kernel)) return 0;
  // A kernel inside this library itself: its code cannot be told from the scheduler's.
  if (module_holds(info, search->own)) return 1;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    const int n = g_text_count.load(std::memory_order_relaxed);
    if (n == kMaxTextRanges) return 1;
    g_text[n] = TextRange{info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
    g_text_count.store(n + 1, std::memory_order_release);
  }
  return 1;
}

void note_kernel_module(const KernelWork& w) {
  const auto kernel = reinterpret_cast<std::uintptr_t>(w.kernel->entry.run_thread);
  if (in_kernel_text(kernel)) return;
  std::lock_guard<std::mutex> lock(g_modules_mutex);
  if (in_kernel_text(kernel)) return;
  ModuleSearch search{kernel, reinterpret_cast<std::uintptr_t>(&qdhd_preempt_point)};
  std::lock_guard<std::mutex> modules(g_loaded_modules);
  dl_iterate_phdr(&record_module_text, &search);
}

__attribute__((no_sanitize_address)) void maybe_preempt(ucontext_t* uc) {
  if (!t_in_block) return;
  Worker* wk = current_worker();
  if (wk == nullptr) return;
  PreemptionState& p = wk->preempt;
  const std::uint64_t requested = p.requested.exchange(~std::uint64_t{0}, std::memory_order_relaxed);
  if (requested != p.switches.load(std::memory_order_relaxed)) return;
  DThread* const t = wk->current;
  Fiber* const f = wk->running;
  if (t == nullptr || f == &wk->sched || !f->armed) return;
  greg_t* const r = uc->uc_mcontext.gregs;
  const auto pc = static_cast<std::uintptr_t>(r[REG_RIP]);
  auto sp = static_cast<std::uintptr_t>(r[REG_RSP]);
  if (!in_kernel_text(pc)) return;
  const auto bottom = reinterpret_cast<std::uintptr_t>(f->san.stack_bottom);
  if (bottom == 0 || sp > bottom + f->san.stack_size || sp < bottom + kStackRoomNeeded) return;
  sp -= kRedZone + sizeof(std::uintptr_t);
  *reinterpret_cast<std::uintptr_t*>(sp) = pc;
  r[REG_RSP] = static_cast<greg_t>(sp);
  r[REG_RIP] = reinterpret_cast<greg_t>(&qdhd_preempt_trampoline);
}

bool prepare_xsave() {
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0) return false;
  unsigned lo, hi;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  // Tile data (AMX) is left out: a thread must ask for it, and kernels never do.
  lo &= ~((1u << 17) | (1u << 18));
  if (__get_cpuid_count(0xD, 0, &a, &b, &c, &d) == 0 || b < 576) return false;
  qdhd_xsave_bytes = b + 64;
  qdhd_xsave_mask_lo = lo;
  qdhd_xsave_mask_hi = hi;
  return true;
}

// A real-time signal nobody else handles when the library loads (looked at with the fault signals
// from then on, device_faults.cpp); 0 where nothing preempts.
int chosen_signal() {
  // QDHD_PREEMPTION=0 turns it off (a debugger then sees none of its signals).
  const char* setting = std::getenv("QDHD_PREEMPTION");
  if ((setting != nullptr && std::strcmp(setting, "0") == 0) || !prepare_xsave()) return 0;
  for (int s = SIGRTMAX - 2; s >= SIGRTMIN + 2; --s) {
    struct sigaction old;
    if (::sigaction(s, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL) return s;
  }
  return 0;
}
const int g_signal = chosen_signal();

// A turn given up in the middle of kernel code: true when the thread must be abandoned instead of
// resumed (its block faulted, or it ran past the watchdog's limit).
bool take_turn() {
  Worker* wk = current_worker();
  DThread* t = wk != nullptr ? wk->current : nullptr;
  if (t == nullptr) return false;
  Block& b = wk->block;
  count(kPreemptions);
  wk->preempt.hot.store(true, std::memory_order_relaxed);
  try {
    if (block_stops(b)) return true;
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - b.started).count() > watchdog_seconds()) {
      block_fault(b, cudaErrorLaunchTimeout,
                  describe_thread(b, *t) + ": still running without a scheduling point after the watchdog limit");
      return true;
    }
    // Alone in its block: what it waits for can only come from another block or the host. A thread
    // that merely computes is alone too, so a later block gets an OS thread of its own only after a
    // while.
    if (nothing_else_to_run(b)) {
      const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
      PreemptionState& p = wk->preempt;
      if (p.alone_since == 0) p.alone_since = now;
      if (now - p.alone_since > kAloneBeforeHelp) request_grid_help();
      ::sched_yield();
      return false;
    }
    wk->preempt.alone_since = 0;
    make_ready_after_yield(b, t);
    suspend(*wk, t);
  } catch (const BlockAbort&) {
    return true;
  }
  return false;
}

}  // namespace

extern "C" void qdhd_preempt_point() {
  bool abandon = false;
  {
    SchedulerAccesses unwatched;
    abandon = take_turn();
  }
  if (abandon) siglongjmp(current_worker()->running->fault_jump, kAbandonedThread);
}

namespace {

// How long a request may go unanswered before another is sent (it reached a program's handler on
// the signal, installed since the device last looked).
constexpr std::int64_t kUnansweredRequest = 50'000'000;  // ns

// Asks the thread to give up its turn: it has not switched since `switches`. At most one request
// waits for a thread at a time: the signals are queued, and the user's quota of queued signals is
// shared by every process of the user.
void request_preemption(PreemptionState& p, std::uint64_t switches, std::int64_t now) {
  p.requested.store(switches, std::memory_order_relaxed);
  if (p.unanswered.exchange(true, std::memory_order_acq_rel) && now - p.requested_at < kUnansweredRequest) return;
  p.requested_at = now;
  union sigval value;
  value.sival_ptr = const_cast<char*>(&g_from_the_monitor);
  ::pthread_sigqueue(p.thread, g_signal, value);
}

void note_child_pid() { g_pid = ::getpid(); }

}  // namespace

int preemption_signal() { return g_signal; }

bool take_preemption_signal(siginfo_t* info, void* context) {
  if (info == nullptr || info->si_code != SI_QUEUE || info->si_pid != g_pid ||
      info->si_value.sival_ptr != &g_from_the_monitor)
    return false;
  if (Worker* wk = current_worker()) wk->preempt.unanswered.store(false, std::memory_order_release);
  if (context != nullptr) {
    const int saved_errno = errno;
    maybe_preempt(static_cast<ucontext_t*>(context));
    errno = saved_errno;
  }
  return true;
}

#else

int preemption_signal() { return 0; }
bool take_preemption_signal(siginfo_t*, void*) { return false; }

namespace {
void note_kernel_module(const KernelWork&) {}
void request_preemption(PreemptionState&, std::uint64_t, std::int64_t) {}
}  // namespace

#endif

// The monitor runs in every build: where nothing preempts, it still looks at the fault handlers.
namespace {

// How often the monitor looks, how long it keeps looking once no grid runs, and how often it looks
// at the fault handlers while grids run.
constexpr auto kLookInterval = std::chrono::milliseconds(1);
constexpr auto kLinger = std::chrono::milliseconds(50);
constexpr auto kHandlerLookInterval = std::chrono::milliseconds(4);

void forget_monitor();

// The OS threads that have run blocks, by slot; the monitor's last look at each.
struct Registry {
  ForkLock m{LockRank::preemption_threads, &forget_monitor};
  std::condition_variable wake;
  bool wake_requested = false;
  bool started = false;
  std::vector<PreemptionState*> slots;  // null: free
  std::vector<std::uint64_t> last_seen;
};
// Made at load and never freed (see ForkLock).
Registry* const g_registry = new Registry;
Registry& registry() { return *g_registry; }
std::atomic<bool> g_monitor_sleeping{false};

// A child of fork has no monitor and only the forking thread: the monitor starts afresh with the
// child's first grid.
void forget_monitor() {
  Registry& r = registry();
  new (&r.slots) std::vector<PreemptionState*>;  // (the parent's, left as they are)
  new (&r.last_seen) std::vector<std::uint64_t>;
  // The forking thread enrolls again, which starts the monitor.
  if (Worker* wk = current_worker()) wk->preempt.slot = -1;
  r.started = false;
  r.wake_requested = false;
  new (&r.wake) std::condition_variable;
  g_monitor_sleeping.store(false);
}

// One look at every thread inside a grid; true when there was one. Called with the registry locked.
bool look(Registry& r) {
  const bool preempting = preemption_signal() != 0;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  bool any = false;
  bool handler_seen = false;
  for (std::size_t i = 0; i < r.slots.size(); ++i) {
    PreemptionState* p = r.slots[i];
    if (p == nullptr || !p->active.load(std::memory_order_seq_cst)) continue;
    any = true;
    const std::uint64_t n = p->switches.load(std::memory_order_relaxed);
    if (preempting && (n == r.last_seen[i] || p->hot.load(std::memory_order_relaxed))) {
      // To the device's handler, not to one a program installed on the signal since the last look.
      if (!handler_seen) look_at_preemption_handler();
      handler_seen = true;
      request_preemption(*p, n, now);
    }
    r.last_seen[i] = n;
  }
  return any;
}

void monitor_loop() {
  // Its locks and looks order nothing of the host's or the device's for the race checker.
  OwnThread own;
  DeviceSideThread device_side;
  Registry& r = registry();
  std::unique_lock<std::mutex> lock(r.m);
  auto last_busy = std::chrono::steady_clock::now();
  auto last_handler_look = last_busy;
  for (;;) {
    lock.unlock();
    std::this_thread::sleep_for(kLookInterval);
    lock.lock();
    const auto now = std::chrono::steady_clock::now();
    if (look(r)) {
      last_busy = now;
      // A handler installed while a grid runs is taken back before the grid ends.
      if (now - last_handler_look >= kHandlerLookInterval) {
        last_handler_look = now;
        lock.unlock();
        look_at_fault_handlers();
        offer_held_signals();
        lock.lock();
      }
    } else if (now - last_busy > kLinger) {
      // A thread entering a grid sets its flag and then reads this one; the look after it catches
      // whichever came first.
      g_monitor_sleeping.store(true, std::memory_order_seq_cst);
      if (!look(r)) r.wake.wait(lock, [&] { return r.wake_requested; });
      r.wake_requested = false;
      g_monitor_sleeping.store(false, std::memory_order_seq_cst);
      last_busy = std::chrono::steady_clock::now();
    }
  }
}

void enroll(PreemptionState& p) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.m);
  std::size_t i = 0;
  while (i < r.slots.size() && r.slots[i] != nullptr) ++i;
  try {
    if (i == r.slots.size()) {
      r.last_seen.push_back(0);
      r.slots.push_back(nullptr);
    }
  } catch (const std::bad_alloc&) {
    return;  // (not watched: the next grid tries again)
  }
  p.thread = ::pthread_self();
  p.slot = static_cast<int>(i);
  r.slots[i] = &p;
  r.last_seen[i] = ~std::uint64_t{0};
  if (!r.started) {
    try {
      start_thread(monitor_loop).detach();
      r.started = true;
    } catch (const std::exception&) {
      // No room for it now (an address-space limit: std::system_error, or std::bad_alloc where not
      // even the error's text can be had): the next grid tries again.
    }
  }
}

}  // namespace

PreemptionState::~PreemptionState() {
  if (slot < 0) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.m);
  if (static_cast<std::size_t>(slot) < r.slots.size() && r.slots[slot] == this) r.slots[slot] = nullptr;
}

PreemptionWindow::PreemptionWindow(const KernelWork& w) {
  if (preemption_signal() != 0) note_kernel_module(w);
  PreemptionState& p = worker().preempt;
  if (p.slot < 0) enroll(p);
  if (p.slot < 0) return;
  if (p.windows++ == 0) {
    p.active.store(true, std::memory_order_seq_cst);
    if (g_monitor_sleeping.load(std::memory_order_seq_cst)) {
      Registry& r = registry();
      std::lock_guard<std::mutex> lock(r.m);
      r.wake_requested = true;
      r.wake.notify_one();
    }
  }
  state_ = &p;
}

PreemptionWindow::~PreemptionWindow() {
  if (state_ != nullptr && --state_->windows == 0) state_->active.store(false, std::memory_order_seq_cst);
}

}  // namespace detail
}  // namespace hostdevice
