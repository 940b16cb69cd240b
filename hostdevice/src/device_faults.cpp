// Faults raised by the hardware inside a device thread (a bad address, a failed alignment check, a
// device-side assert) end that kernel with the sticky error a GPU gives instead of ending the
// process: the signal handler, on an alternate stack, jumps back to where the device thread
// started. Signals outside device threads go on to the handlers installed before and after it.
//
// The handler must run first, whatever a program installs after it (Python's faulthandler, for
// one, which would report a kernel's fault as the process's). No call tells that an action
// changed, so the device looks: at a grid start, unless a look began after the grid was submitted
// (then it only asks about SIGSEGV, which every installer of crash handlers sets, last); and every
// few milliseconds while grids run, from the thread that watches them (preemption.cpp). A look
// that finds a later handler installs ours again over it, as a new installation that hands on to
// it: the installations form a chain, the newest first, each handing on to the action it replaced.
//
// A later handler hands on by calling the handler it replaced, which is always this one function;
// the thread remembers which installation it is handing on from, so that such a call goes on to
// the next older one. A later handler that goes away restores the whole action it replaced, so
// each installation carries its depth in the chain in its mask (as blocked real-time signals):
// the action found installed then tells which installations are gone.
#include <pthread.h>
#include <signal.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "block_state.h"

namespace hostdevice {
namespace detail {
namespace {

// SIGSEGV first: a grid start may look at it alone.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
// Bits of an installation's depth that its mask carries (from SIGRTMIN up): a restored
// installation is told apart from every other one in a chain shorter than 2^20.
constexpr unsigned kDepthBits = 20;
constexpr unsigned kDepthMask = (1u << kDepthBits) - 1;

// One installation of ours on one signal. Never changed once published and never freed: a handler
// on any thread may be reading it.
struct Installation {
  struct sigaction replaced;
  const Installation* under;  // the installation the replaced action hands on to; null: the first
  unsigned depth;
};

struct Chain {
  std::atomic<const Installation*> newest{nullptr};
  // Every installation made on the signal, under the mutex: the same action found over the same
  // installation again (a handler enabled, disabled and enabled again) reuses the one made for it.
  std::vector<const Installation*> made;
};
// (Never destroyed: a signal may come while the process exits.)
Chain* const g_chains = new Chain[kSignalCount];
ForkLock g_look_mutex{LockRank::fault_handlers};
// Looks begun, and the number of the last one finished (they run one at a time, under the mutex).
std::atomic<std::uint64_t> g_looks_begun{0};
std::atomic<std::uint64_t> g_looks_done{0};

// Per OS thread and signal: the installation whose replaced action this thread is running, with
// the context it was handed and the handler's frame that called it.
struct HandingOn {
  const Installation* from;
  void* context;
  std::uintptr_t frame;
};
__thread HandingOn t_handing_on[kSignalCount];

int signal_slot(int sig) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) return i;
  return -1;
}

void on_fault(int sig, siginfo_t* info, void* context);

bool is_ours(const struct sigaction& sa) { return (sa.sa_flags & SA_SIGINFO) != 0 && sa.sa_sigaction == &on_fault; }

unsigned depth_of(const struct sigaction& sa) {
  unsigned depth = 0;
  for (unsigned b = 0; b < kDepthBits; ++b)
    if (sigismember(&sa.sa_mask, SIGRTMIN + static_cast<int>(b)) == 1) depth |= 1u << b;
  return depth;
}

bool same_action(const struct sigaction& a, const struct sigaction& b) {
  return a.sa_handler == b.sa_handler && a.sa_flags == b.sa_flags &&
         std::memcmp(&a.sa_mask, &b.sa_mask, sizeof a.sa_mask) == 0;
}

int current_action(int sig, struct sigaction* sa) {
  std::memset(sa, 0, sizeof *sa);
  return ::sigaction(sig, nullptr, sa);
}

// The installation of the chain from `newest` down whose depth the mask of an installed action of
// ours carries; null when there is none.
const Installation* installation_at(const Installation* newest, unsigned depth) {
  for (const Installation* in = newest; in != nullptr; in = in->under)
    if ((in->depth & kDepthMask) == depth) return in;
  return nullptr;
}

// Where a signal enters the chain when no action of it handed it on: at the installation now
// installed (a later handler may have restored an older one on its way out); under a later handler
// that the kernel ran first, at the newest.
const Installation* entry_installation(int sig, const Chain& c) {
  const Installation* newest = c.newest.load(std::memory_order_acquire);
  struct sigaction now;
  if (newest == nullptr || current_action(sig, &now) != 0 || !is_ours(now)) return newest;
  const Installation* in = installation_at(newest, depth_of(now));
  return in != nullptr ? in : newest;
}

// The action before all of ours, when it is the default: it ends the process.
void default_action(int sig, siginfo_t* info) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  // A fault re-executes the faulting instruction on return; a sent signal must be sent again.
  if (info == nullptr || info->si_code <= 0 || sig == SIGABRT) ::raise(sig);
}

void run_action(const struct sigaction& a, int sig, siginfo_t* info, void* context) {
  if ((a.sa_flags & SA_SIGINFO) != 0 && a.sa_sigaction != nullptr) {
    a.sa_sigaction(sig, info, context);
    return;
  }
  if (a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN && a.sa_handler != nullptr) {
    a.sa_handler(sig);
    return;
  }
  default_action(sig, info);
}

// Hands a signal that is not a device thread's on along the chain.
__attribute__((noinline)) void hand_on(int sig, siginfo_t* info, void* context) {
  const int slot = signal_slot(sig);
  if (slot < 0) return;
  HandingOn& h = t_handing_on[slot];
  const HandingOn outer = h;
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // Called, with the context it was given and deeper on the same stack, by the action that an
  // installation handed on to: that action hands on in turn, to the next older installation. (A
  // fault of its own, or one after a later handler jumped out of the chain, comes with another
  // context or at the same frame, and enters afresh.)
  const bool handed_on = outer.from != nullptr && outer.context == context && frame < outer.frame;
  const Installation* in = handed_on ? outer.from->under : entry_installation(sig, g_chains[slot]);
  if (in == nullptr) {
    default_action(sig, info);
    return;
  }
  h = HandingOn{in, context, frame};
  run_action(in->replaced, sig, info, context);
  h = outer;
}

bool is_write_fault(void* context) {
#if defined(__x86_64__)
  const auto* uc = static_cast<const ucontext_t*>(context);
  return (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
  (void)context;
  return false;
#endif
}

// The alignment checks compiled into kernels trap with ud2 (g++), or with ud1 carrying the check's
// kind behind an address-size prefix (clang).
bool is_trap_instruction(void* context) {
#if defined(__x86_64__)
  const auto* uc = static_cast<const ucontext_t*>(context);
  const auto* pc = reinterpret_cast<const unsigned char*>(uc->uc_mcontext.gregs[REG_RIP]);
  if (pc == nullptr) return false;
  if (pc[0] == 0x67) ++pc;
  return pc[0] == 0x0f && (pc[1] == 0x0b || pc[1] == 0xb9);
#else
  (void)context;
  return true;
#endif
}

void on_fault(int sig, siginfo_t* info, void* context) {
  Worker* wk = current_worker();
  if (wk != nullptr && t_in_block && wk->current != nullptr && wk->running->armed) {
    DeviceFaultInfo& f = wk->fault;
    f.address = info != nullptr ? info->si_addr : nullptr;
    f.write = false;
    switch (sig) {
      case SIGSEGV:
      case SIGBUS:
        f.error = cudaErrorIllegalAddress;
        f.write = sig == SIGSEGV && is_write_fault(context);
        break;
      case SIGILL:
        f.error = is_trap_instruction(context) ? cudaErrorMisalignedAddress : cudaErrorIllegalInstruction;
        break;
      default: f.error = cudaErrorAssert; break;
    }
    f.signal = sig;
    // The jump does not restore the signal mask, and the handler may run with more signals blocked
    // than SA_NODEFER lets through (the race checker's runtime blocks all of them around a handler):
    // left so, the next fault on this OS thread would end the process. The interrupted code's mask
    // is the one to go back to.
    if (context != nullptr) ::pthread_sigmask(SIG_SETMASK, &static_cast<const ucontext_t*>(context)->uc_sigmask, nullptr);
    siglongjmp(wk->running->fault_jump, kDeviceFault);
  }
  hand_on(sig, info, context);
}

#if defined(QDHD_ASAN)
// Copies the line of `report` that starts with `key` (without its end of line) into out.
void copy_line(const char* report, const char* key, char* out, std::size_t room) {
  const char* at = std::strstr(report, key);
  if (at == nullptr || room == 0) return;
  std::size_t n = 0;
  while (at[n] != '\0' && at[n] != '\n' && n + 1 < room) ++n;
  std::memcpy(out, at, n);
  out[n] = '\0';
}

// Called once AddressSanitizer has printed a report. Inside a device thread the kernel faults with
// the report's summary, as a GPU memory checker ends the kernel; anywhere else the process ends.
void on_memory_report(const char* report) {
  Worker* wk = current_worker();
  if (wk == nullptr || !t_in_block || wk->current == nullptr) std::abort();
  Block& b = wk->block;
  char what[200] = {};
  char access[120] = {};
  copy_line(report, "AddressSanitizer: ", what, sizeof what);
  copy_line(report, "READ of size", access, sizeof access);
  if (access[0] == '\0') copy_line(report, "WRITE of size", access, sizeof access);
  if (char* cut = std::strstr(access, " thread T")) *cut = '\0';
  const std::string where = describe_thread(b, *wk->current);
  std::fprintf(stderr, "host device: the report above comes from kernel %s, %s\n", b.work->kernel->full_name.c_str(),
               where.c_str());
  if (wk->sanitizer_report[0] == '\0' && take_block_fault(b, cudaErrorIllegalAddress))
    std::snprintf(wk->sanitizer_report, sizeof wk->sanitizer_report, "%s: %s (%s)", where.c_str(), what, access);
  b.aborting = true;
}
#endif

// The default action and SIG_IGN hand nothing on: what lies under them is out of reach.
bool hands_nothing_on(const struct sigaction& sa) {
  if ((sa.sa_flags & SA_SIGINFO) != 0) return sa.sa_sigaction == nullptr;
  return sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN;
}

// Makes the installation for `replaced` found over `under` the newest. Over an action that hands
// nothing on the chain starts afresh, so that a program that sets its own handler and then the
// default action again, in turn, reuses the same two installations instead of stacking new ones.
void install_over(Chain& c, const Installation* under, const struct sigaction& replaced) {
  if (hands_nothing_on(replaced)) under = nullptr;
  const Installation* in = nullptr;
  for (const Installation* m : c.made)
    if (m->under == under && same_action(m->replaced, replaced)) in = m;
  if (in == nullptr) {
    in = new Installation{replaced, under, under != nullptr ? under->depth + 1 : 0};
    c.made.push_back(in);
  }
  c.newest.store(in, std::memory_order_release);
}

// One signal's look, under the mutex: true when its action had changed since the last.
bool look_at(int slot) {
  Chain& c = g_chains[slot];
  const int sig = kSignals[slot];
  struct sigaction now;
  if (current_action(sig, &now) != 0) return false;
  const Installation* newest = c.newest.load(std::memory_order_relaxed);
  if (newest != nullptr && is_ours(now)) {
    const unsigned depth = depth_of(now);
    const Installation* in = installation_at(newest, depth);
    // One from before a chain started afresh (a program that saved ours, set the default action
    // and restored ours): the last made at that depth.
    for (auto m = c.made.rbegin(); in == nullptr && m != c.made.rend(); ++m)
      if (((*m)->depth & kDepthMask) == depth) in = *m;
    if (in == nullptr || in == newest) return false;
    // A later handler restored what it replaced: the installations above that one are gone.
    c.newest.store(in, std::memory_order_release);
    return true;
  }
  // A later handler, or the action found at the first look: ours goes over it.
  install_over(c, newest, now);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = &on_fault;
  // No signal stays blocked after the jump back (the jump does not restore the mask).
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  const unsigned depth = c.newest.load(std::memory_order_relaxed)->depth & kDepthMask;
  for (unsigned b = 0; b < kDepthBits; ++b)
    if ((depth >> b) & 1) sigaddset(&sa.sa_mask, SIGRTMIN + static_cast<int>(b));
  struct sigaction before;
  std::memset(&before, 0, sizeof before);
  // Another thread may have installed one since the query: that one is what ours replaced.
  if (::sigaction(sig, &sa, &before) == 0 && !same_action(before, now)) install_over(c, newest, before);
  return true;
}

// Starts a look: its number.
std::uint64_t begin_look() { return g_looks_begun.fetch_add(1, std::memory_order_seq_cst) + 1; }

}  // namespace

std::uint64_t fault_handler_looks() { return g_looks_begun.load(std::memory_order_seq_cst); }

void check_fault_handlers(std::uint64_t looks_at_submission) {
#if defined(QDHD_ASAN)
  static std::once_flag report_callback;
  std::call_once(report_callback, [] { __asan_set_error_report_callback(&on_memory_report); });
#endif
  // A look that began after the submission saw whatever the host had installed before it.
  if (g_looks_done.load(std::memory_order_acquire) > looks_at_submission) return;
  std::lock_guard<std::mutex> lock(g_look_mutex);
  if (g_looks_done.load(std::memory_order_relaxed) > looks_at_submission) return;
  const std::uint64_t look = begin_look();
  // Every installer of crash handlers here sets SIGSEGV, and last: the others only change with it.
  if (look_at(0))
    for (int i = 1; i < kSignalCount; ++i) look_at(i);
  g_looks_done.store(look, std::memory_order_release);
}

void look_at_fault_handlers() {
  std::lock_guard<std::mutex> lock(g_look_mutex);
  const std::uint64_t look = begin_look();
  for (int i = 0; i < kSignalCount; ++i) look_at(i);
  g_looks_done.store(look, std::memory_order_release);
}

// A fiber stack that overflows into its guard page can only be handled on another stack.
void prepare_signal_stack() {
  stack_t current;
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  const std::size_t size = 64 * 1024;
  stack_t st;
  st.ss_sp = std::malloc(size);
  if (st.ss_sp == nullptr) return;
  st.ss_size = size;
  st.ss_flags = 0;
  ::sigaltstack(&st, nullptr);
}

std::string describe_device_fault(const DeviceFaultInfo& f) {
  char buf[160];
  switch (f.error) {
    case cudaErrorIllegalAddress:
      std::snprintf(buf, sizeof buf, "illegal %s at address %p",
                    f.signal == SIGSEGV ? (f.write ? "write" : "read") : "access", f.address);
      break;
    case cudaErrorMisalignedAddress: std::snprintf(buf, sizeof buf, "misaligned memory access"); break;
    case cudaErrorAssert: std::snprintf(buf, sizeof buf, "device-side assert (see the assertion above)"); break;
    default: std::snprintf(buf, sizeof buf, "illegal instruction at %p", f.address); break;
  }
  return buf;
}

}  // namespace detail
}  // namespace hostdevice
