// Faults raised by the hardware inside a device thread (a bad address, a failed alignment check, a
// device-side assert, an integer division by zero) end that kernel with the sticky error instead of
// ending the process: the signal handler, on an alternate stack, jumps back to where the device
// thread started. Every other signal is the program's, and the kernel delivers it: the handler puts
// back the action it replaced and lets the fault happen again, or sends a sent signal again, so
// that the program's own handler runs with its own flags and mask (SA_RESETHAND, SA_NODEFER, its
// sa_mask, SIG_IGN, the default action), exactly as without the host device. The device's place is
// taken back at the next look.
//
// The handler must run first, whatever a program installs after it (Python's faulthandler, for
// one, which would report a kernel's fault as the process's), so the device looks at the actions:
// every few milliseconds while grids run, from the thread that watches them (preemption.cpp), and
// at a grid start, unless a look began after the grid was submitted. That look costs a system call
// per signal, more than the rest of a small launch: where the program's calls that set an action
// all come to the ones defined here (a program linked with the host device), they tell it when one
// of the signals may have changed, and a grid start looks only then.
//
// A signal sent to the process that lands on one of the device's threads (which take these signals
// whatever the program blocks) is sent to the process again, so that it reaches the program's
// thread it would have reached without them.
// A look that finds a later handler installs ours again over it, as a new installation that hands
// on to it: the installations form a chain, the newest first, each handing on to the action it
// replaced.
//
// Each installation has a handler function of its own, by its depth in the chain, so that the
// function called says which installation it is: the kernel calls the one installed; a later
// handler that hands on calls the one it replaced; a later handler that goes away restores it
// (faulthandler.disable()), which tells the next look that those above it are gone.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "block_state.h"

namespace hostdevice {
namespace detail {
namespace {

// The signals kernel code raises, then the preemption signal (when there is one).
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kFaultSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];
constexpr int kPreemptionSlot = kFaultSignalCount;
constexpr int kSlotCount = kFaultSignalCount + 1;

int signal_at(int slot) { return slot < kFaultSignalCount ? kFaultSignals[slot] : preemption_signal(); }

int slot_of(int sig) {
  for (int i = 0; i < kFaultSignalCount; ++i)
    if (kFaultSignals[i] == sig) return i;
  return sig != 0 && sig == preemption_signal() ? kPreemptionSlot : -1;
}

// Handler functions, one per depth (modulo their number): a chain deeper than that tells two of its
// installations apart only by which is the newer.
constexpr unsigned kHandlers = 64;

// One installation of ours on one signal. Never changed once published and never freed: a handler
// on any thread may be reading it.
struct Installation {
  struct sigaction replaced;  // what is not the device's goes there
  const Installation* under;  // the installation the replaced action hands on to; null: none
  unsigned depth;
  struct sigaction ours;
};

struct Chain {
  std::atomic<const Installation*> newest{nullptr};
  // The last made for each handler function, for one restored from before the chain started
  // afresh (read by handlers too).
  std::atomic<const Installation*> last_made[kHandlers] = {};
  // Every installation made on the signal, under the mutex: the same action found over the same
  // installation again (a handler enabled, disabled and enabled again) reuses the one made for it.
  std::vector<const Installation*> made;
  // The installation whose replaced action a handler put back to hand a signal on (null: none).
  std::atomic<const Installation*> handed_on{nullptr};
};
// (Never destroyed: a signal may come while the process exits.)
Chain* const g_chains = new Chain[kSlotCount];
ForkLock g_look_mutex{LockRank::fault_handlers};
// Looks begun, and the number of the last one finished (they run one at a time, under the mutex).
std::atomic<std::uint64_t> g_looks_begun{0};
std::atomic<std::uint64_t> g_looks_done{0};
// Set when a handler has handed a signal on: the action then installed is the program's until the
// next look, which the next grid start makes whatever looks came before.
std::atomic<bool> g_look_due{false};

// Calls that set an action of one of the device's signals, counted by the definitions below, and
// the count when the last look began.
std::atomic<std::uint64_t> g_actions_set{0};
std::atomic<std::uint64_t> g_actions_set_at_look{~std::uint64_t{0}};

// The C library's calls that set an action, which the definitions below go on to. (Resolved at
// load; a library loaded before this one may call them earlier still.)
template <class Call>
struct NextCall {
  const char* name;
  std::atomic<Call> resolved{nullptr};
  Call get() {
    Call c = resolved.load(std::memory_order_acquire);
    if (c == nullptr) {
      c = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
      resolved.store(c, std::memory_order_release);
    }
    return c;
  }
};
using SigactionCall = int (*)(int, const struct sigaction*, struct sigaction*);
using SignalCall = sighandler_t (*)(int, sighandler_t);
using IgnoreCall = int (*)(int);
NextCall<SigactionCall> g_next_sigaction{"sigaction"};
NextCall<SigactionCall> g_next_sigaction_alias{"__sigaction"};
NextCall<SignalCall> g_next_signal{"signal"};
NextCall<SignalCall> g_next_bsd_signal{"bsd_signal"};
NextCall<SignalCall> g_next_ssignal{"ssignal"};
NextCall<SignalCall> g_next_sysv_signal{"sysv_signal"};
NextCall<SignalCall> g_next_sysv_signal_alias{"__sysv_signal"};  // what signal() is in strict ISO C
NextCall<SignalCall> g_next_sigset{"sigset"};
NextCall<IgnoreCall> g_next_sigignore{"sigignore"};
[[maybe_unused]] const bool g_resolved_at_load =
    (g_next_sigaction.get(), g_next_sigaction_alias.get(), g_next_signal.get(), g_next_bsd_signal.get(),
     g_next_ssignal.get(), g_next_sysv_signal.get(), g_next_sysv_signal_alias.get(), g_next_sigset.get(),
     g_next_sigignore.get(), true);

void note_action_set(int sig) {
  if (slot_of(sig) >= 0) g_actions_set.fetch_add(1, std::memory_order_release);
}

void on_signal(unsigned handler, int sig, siginfo_t* info, void* context);

template <unsigned I>
void on_signal_at(int sig, siginfo_t* info, void* context) {
  on_signal(I, sig, info, context);
}
using Handler = void (*)(int, siginfo_t*, void*);
template <unsigned... I>
constexpr std::array<Handler, sizeof...(I)> handlers_of(std::integer_sequence<unsigned, I...>) {
  return {&on_signal_at<I>...};
}
constexpr std::array<Handler, kHandlers> kHandlerOf = handlers_of(std::make_integer_sequence<unsigned, kHandlers>());

// Which of ours an action is (-1: none).
int handler_of(const struct sigaction& sa) {
  if ((sa.sa_flags & SA_SIGINFO) == 0) return -1;
  for (unsigned i = 0; i < kHandlers; ++i)
    if (sa.sa_sigaction == kHandlerOf[i]) return static_cast<int>(i);
  return -1;
}

// (By the signals there are: the C library fills only their part of a mask it reads back, and
// leaves the rest as it was, or not even that when it also sets one.)
bool same_mask(const sigset_t& a, const sigset_t& b) {
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
  return true;
}

bool same_action(const struct sigaction& a, const struct sigaction& b) {
  return a.sa_handler == b.sa_handler && a.sa_flags == b.sa_flags && same_mask(a.sa_mask, b.sa_mask);
}

// The default action and SIG_IGN hand nothing on: what lies under them is out of reach.
bool hands_nothing_on(const struct sigaction& sa) {
  if ((sa.sa_flags & SA_SIGINFO) != 0) return sa.sa_sigaction == nullptr;
  return sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN;
}

// Whether every call that sets an action in the process comes to the definitions below: the
// program's own, and those of every library that looks them up where the program does. Not where
// the host device was loaded with its symbols kept to itself (Python's extension modules), or
// behind a checker's runtime, which defines them first.
// (By the module that defines what the program's name finds: inside this library the names may
// find the C library's.)
bool defined_here(const char* name) {
  Dl_info found;
  Dl_info here;
  void* const at = ::dlsym(RTLD_DEFAULT, name);
  return at != nullptr && ::dladdr(at, &found) != 0 && ::dladdr(reinterpret_cast<void*>(&defined_here), &here) != 0 &&
         found.dli_fbase == here.dli_fbase;
}
const bool g_sees_every_action_set = [] {
  for (const char* name : {"sigaction", "__sigaction", "signal", "bsd_signal", "ssignal", "sysv_signal",
                           "__sysv_signal", "sigset", "sigignore"})
    if (!defined_here(name)) return false;
  return true;
}();

int current_action(int sig, struct sigaction* sa) {
  std::memset(sa, 0, sizeof *sa);
  return ::sigaction(sig, nullptr, sa);
}

// The installation that handler function `h` stands for: the newest of the chain with its depth,
// else the last made with it. Safe in a signal handler.
const Installation* installation_of(const Chain& c, unsigned h) {
  for (const Installation* in = c.newest.load(std::memory_order_acquire); in != nullptr; in = in->under)
    if (in->depth % kHandlers == h) return in;
  return c.last_made[h].load(std::memory_order_acquire);
}

// Whether the interrupted thread sent `sig` to itself (the tgkill that raise() makes, from which it
// returns with the call's arguments still in their registers), not another thread of the process.
bool sent_by_itself(int sig, const void* context) {
#if defined(__x86_64__)
  if (context == nullptr) return false;
  const greg_t* const regs = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
  if (regs[REG_RAX] != 0 || regs[REG_RDI] != ::getpid() || regs[REG_RSI] != ::syscall(SYS_gettid) ||
      regs[REG_RDX] != sig)
    return false;
  // The call's instruction just before, where it lies on the page the thread runs on (the one
  // before may not be there at all).
  const auto at = static_cast<std::uintptr_t>(regs[REG_RIP]);
  if (at % 4096 < 2) return true;
  const auto* const pc = reinterpret_cast<const unsigned char*>(at);
  return pc[-2] == 0x0f && pc[-1] == 0x05;
#else
  (void)sig;
  (void)context;
  return true;
#endif
}

// What the hardware raised in the receiving thread, or the abort of a failed assert (a signal the
// thread sends itself); not a signal another thread or process sent. (A hand-on without the
// signal's information is taken for what the signal usually is.)
bool raised_here(int sig, const siginfo_t* info, const void* context) {
  if (info == nullptr) return true;
  if (sig == SIGABRT) return info->si_code == SI_TKILL && info->si_pid == ::getpid() && sent_by_itself(sig, context);
  return info->si_code > 0;
}

// A fault comes again when its instruction runs again; a sent signal must be sent again. (A
// hand-on without the signal's information is taken for what the signal usually is.)
bool comes_again(int sig, const siginfo_t* info) {
  if (sig == SIGABRT || slot_of(sig) == kPreemptionSlot) return false;
  return info == nullptr || info->si_code > 0;
}

// Sends `sig` to the calling thread again, with the information it came with: the kernel gives it
// to the action now installed once the signal is no longer blocked (when the handler returns).
void send_again(int sig, siginfo_t* info) {
  const pid_t pid = ::getpid();
  const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
  if (info != nullptr && ::syscall(SYS_rt_tgsigqueueinfo, pid, tid, sig, info) == 0) return;
  ::syscall(SYS_tgkill, pid, tid, sig);
}

// This thread's last hand-on of each signal: through which installation, and the looks begun then.
struct LastHandOn {
  const Installation* in;
  std::uint64_t looks;
};
__thread LastHandOn t_last_hand_on[kSlotCount];

// Whether the action `in` replaced is the one that called its handler: it is installed, it was
// installed by this thread's last hand-on through `in` already, and no look has put the device's
// place back since (which a signal delivered to ours again would have needed). A handler that
// replaced ours and hands on to it, where ours hands on to that same handler (one that installs
// itself again when it finds itself replaced), would hand the signal round for ever.
bool handed_back(int slot, const Installation* in, int sig, std::uint64_t looks) {
  const LastHandOn& last = t_last_hand_on[slot];
  struct sigaction now;
  return last.in == in && last.looks == looks && !hands_nothing_on(in->replaced) && current_action(sig, &now) == 0 &&
         same_action(now, in->replaced);
}

bool ignores(const struct sigaction& sa) { return (sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == SIG_IGN; }

// Gives a signal that is not the device's to the action that installation `in` replaced: where
// that hands it back, to the default action, as at the end of any chain. (A sent signal that action
// ignores is simply gone, as the kernel would have dropped it; a fault under SIG_IGN comes again to
// the default action, as the kernel has it.)
void hand_on(int slot, const Installation* in, int sig, siginfo_t* info) {
  const bool again = comes_again(sig, info);
  if (!again && ignores(in->replaced)) return;
  Chain& c = g_chains[slot];
  const std::uint64_t looks = g_looks_begun.load(std::memory_order_acquire);
  const bool round = handed_back(slot, in, sig, looks);
  t_last_hand_on[slot] = LastHandOn{in, looks};
  c.handed_on.store(in, std::memory_order_release);
  g_look_due.store(true, std::memory_order_release);
  if (round) {
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    ::sigaction(sig, &fallback, nullptr);
  } else {
    ::sigaction(sig, &in->replaced, nullptr);
  }
  if (!again) send_again(sig, info);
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

// Inside a device thread: the kernel's fault, which jumps back to where the thread started.
void take_device_fault(Worker* wk, int sig, siginfo_t* info, void* context) {
  DeviceFaultInfo& f = wk->fault;
  f.address = info != nullptr ? info->si_addr : nullptr;
  f.write = false;
  f.code = info != nullptr ? info->si_code : 0;
  switch (sig) {
    case SIGSEGV:
    case SIGBUS:
      f.error = cudaErrorIllegalAddress;
      f.write = sig == SIGSEGV && is_write_fault(context);
      break;
    case SIGILL:
      f.error = is_trap_instruction(context) ? cudaErrorMisalignedAddress : cudaErrorIllegalInstruction;
      break;
    // A GPU does not trap on an integer division by zero; a result that depends on one is no result.
    case SIGFPE: f.error = cudaErrorLaunchFailure; break;
    default: f.error = cudaErrorAssert; break;
  }
  f.signal = sig;
  // The jump does not restore the signal mask, and the handler runs with its own signal blocked
  // (the race checker's runtime blocks all of them around a handler): left so, the next fault on
  // this OS thread would end the process. The interrupted code's mask is the one to go back to.
  if (context != nullptr) ::pthread_sigmask(SIG_SETMASK, &static_cast<const ucontext_t*>(context)->uc_sigmask, nullptr);
  siglongjmp(wk->running->fault_jump, kDeviceFault);
}

// A signal sent to the process that the kernel gave one of the device's threads (which take the
// fault signals and the preemption signal whatever the program blocks) goes where it would without
// them: to a thread of the program's that takes it, or left pending for one that waits for it
// (sigwait). A device thread between grids sends it to the process again, blocking it itself until
// it next runs a grid's blocks (from the interrupted code's mask, which the handler's return
// restores). One that runs a grid's blocks cannot block it (a kernel's fault with it blocked would
// end the process, a preemption would never come): it sends it again while its handler blocks it
// and waits for another thread to take it, as long as a thread of the program's has it unblocked
// (the kernel gives it to that one once it runs), else a little (one may read it from a signalfd);
// where none takes it, it takes it back and the device holds it, as the kernel keeps a pending
// signal: a standard signal once, a queued one in order. A held signal is sent again as soon as a
// thread of the program's takes it (the monitor looks every few milliseconds while grids run), and
// when no device thread runs blocks any more.

// How long a thread that runs blocks waits for another to take a signal it sent on: 2 ms where no
// thread of the program's has it unblocked, up to a second where one has (it is not running yet).
constexpr int kTakeWaits = 20;
constexpr int kTakeWaitsForATaker = 10000;
constexpr long kTakeWaitNs = 100000;

// The signals this thread blocked to pass them on.
__thread sigset_t t_passed;
__thread bool t_passed_any = false;
// Whether this thread has the preemption signal blocked (a device thread starts so).
__thread bool t_preemption_blocked = true;

// Reads the whole of a small file of /proc into `out` (system calls only: inside a signal handler).
long read_small_file(const char* path, char* out, long room) {
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return -1;
  long got = 0;
  while (got < room - 1) {
    const long n = ::syscall(SYS_read, fd, out + got, room - 1 - got);
    if (n <= 0) break;
    got += n;
  }
  ::syscall(SYS_close, fd);
  out[got] = '\0';
  return got;
}

// The signal mask on the line of /proc status text that starts with `key` ("\nSigBlk:\t").
bool status_mask(const char* status, const char* key, std::uint64_t* mask) {
  const char* at = std::strstr(status, key);
  if (at == nullptr) return false;
  *mask = 0;
  for (const char* c = at + std::strlen(key); (*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'); ++c)
    *mask = *mask << 4 | static_cast<std::uint64_t>(*c <= '9' ? *c - '0' : *c - 'a' + 10);
  return true;
}

bool in_mask(std::uint64_t mask, int sig) { return (mask >> (sig - 1) & 1) != 0; }

// Whether a living thread of the program's (not the device's) has `sig` unblocked now, by its
// status in /proc: a thread that waits for it in sigwait has it unblocked while it waits.
bool a_program_thread_takes(int sig) {
  if (sig < 1 || sig > 64) return false;
  const int dir = static_cast<int>(
      ::syscall(SYS_openat, AT_FDCWD, "/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) return false;
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  bool found = false;
  alignas(8) char entries[2048];
  for (long n; !found && (n = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0;) {
    for (long at = 0; !found && at < n;) {
      const char* name = entries + at + 19;  // (d_ino, d_off, d_reclen, d_type, then the name)
      unsigned short length = 0;
      std::memcpy(&length, entries + at + 16, sizeof length);
      at += length;
      char path[64] = "/proc/self/task/";
      std::size_t end = std::strlen(path);
      pid_t tid = 0;
      for (const char* c = name; *c >= '0' && *c <= '9' && end < 40; ++c) {
        tid = tid * 10 + (*c - '0');
        path[end++] = *c;
      }
      if (tid <= 0 || tid == self || is_device_thread(tid)) continue;  // (also "." and "..")
      std::memcpy(path + end, "/status", 8);
      char status[4096];
      std::uint64_t blocked = 0;
      if (read_small_file(path, status, sizeof status) <= 0 || !status_mask(status, "\nSigBlk:\t", &blocked)) continue;
      const char* state = std::strstr(status, "\nState:\t");
      if (state != nullptr && (state[8] == 'Z' || state[8] == 'X')) continue;
      found = !in_mask(blocked, sig);
    }
  }
  ::syscall(SYS_close, dir);
  return found;
}

// Whether `sig` is pending for the process as a whole (not for one of its threads).
bool pending_for_the_process(int sig) {
  char status[4096];
  std::uint64_t pending = 0;
  if (read_small_file("/proc/self/status", status, sizeof status) <= 0 ||
      !status_mask(status, "\nShdPnd:\t", &pending))
    return false;
  return in_mask(pending, sig);
}

void send_to_the_process(int sig, const siginfo_t* info) {
  const pid_t pid = ::getpid();
  // (The kernel lets only the first thread send on the information of a kill or a tgkill, which
  // it fills in itself: from another, such a signal comes again as from a kill by this process.)
  if (::syscall(SYS_rt_sigqueueinfo, pid, sig, info) != 0) ::kill(pid, sig);
}

void send_to_this_thread(int sig, const siginfo_t* info) {
  ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::syscall(SYS_gettid), sig, info);
}

void note_passed(int sig) {
  if (!t_passed_any) sigemptyset(&t_passed);
  sigaddset(&t_passed, sig);
  t_passed_any = true;
}

// The signals the device holds for the process, in the order they came. Its lock is taken only with
// every signal blocked (a handler of ours may interrupt any code, ours too).
void forget_held_signals();
struct HeldSignals {
  ForkLock m{LockRank::held_signals, &forget_held_signals};
  static constexpr int kRoom = 1024;
  siginfo_t infos[kRoom];
  int count = 0;
};
// Made at load and never freed (see ForkLock).
HeldSignals* const g_held = new HeldSignals;
std::atomic<int> g_held_count{0};
// Written by every thread as it enters and leaves a grid's blocks: alone on its cache line, so that
// no other counter read on a launch shares its traffic.
struct alignas(64) ThreadsInBlocks {
  std::atomic<int> count{0};
};
ThreadsInBlocks g_in_blocks;

// A child of fork has no pending signal, and no thread of the device's.
void forget_held_signals() {
  g_held->count = 0;
  g_held_count.store(0, std::memory_order_relaxed);
  g_in_blocks.count.store(0, std::memory_order_relaxed);
}

bool is_held(int sig) {
  for (int i = 0; i < g_held->count; ++i)
    if (g_held->infos[i].si_signo == sig) return true;
  return false;
}

// Under the lock. A standard signal held already is one (as the kernel keeps it pending once).
void hold(const siginfo_t& info) {
  HeldSignals& h = *g_held;
  if ((info.si_signo < SIGRTMIN && is_held(info.si_signo)) || h.count == HeldSignals::kRoom) return;
  h.infos[h.count++] = info;
  g_held_count.store(h.count, std::memory_order_release);
}

// Under the lock: sends the held signals for which `send` says so, in order, and forgets them.
template <class Which>
void send_held(Which&& send) {
  HeldSignals& h = *g_held;
  int kept = 0;
  for (int i = 0; i < h.count; ++i) {
    if (send(h.infos[i].si_signo))
      send_to_the_process(h.infos[i].si_signo, &h.infos[i]);
    else
      h.infos[kept++] = h.infos[i];
  }
  h.count = kept;
  g_held_count.store(kept, std::memory_order_release);
}

// Every instance of `sig` waiting for this thread or the process, taken (the handler blocks it), in
// order; the device's own preemption requests among them apart.
struct Taken {
  static constexpr int kRoom = 32;
  siginfo_t signals[kRoom];
  int count = 0;
  siginfo_t requests[kRoom];
  int request_count = 0;
};

void take_pending(int sig, Taken* out) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  const struct timespec now = {0, 0};
  siginfo_t taken;
  while (out->count < Taken::kRoom && out->request_count < Taken::kRoom && ::sigtimedwait(&one, &taken, &now) == sig) {
    if (slot_of(sig) == kPreemptionSlot && take_preemption_signal(&taken, nullptr))
      out->requests[out->request_count++] = taken;
    else
      out->signals[out->count++] = taken;
  }
}

// In a thread that runs a grid's blocks. A standard signal is sent on at once and held only where no
// other thread takes it within the wait; a queued one is held at once (so that those several threads
// pass at the same time keep their order) and sent on only to a thread of the program's that takes it.
void pass_from_blocks(int sig, siginfo_t* info) {
  const bool queued = sig >= SIGRTMIN;
  bool taker = false;
  {
    EverySignalBlocked quiet;
    std::lock_guard<ForkLock> lock(g_held->m);
    const bool behind = is_held(sig);  // (behind those held already, as in the kernel's queue)
    if (behind || queued) hold(*info);
    if (behind) return;
    if (queued) {
      if (!(taker = a_program_thread_takes(sig))) return;
      send_held([&](int held) { return held == sig; });
    }
  }
  if (!queued) {
    send_to_the_process(sig, info);
    taker = a_program_thread_takes(sig);
  }
  if (taker) count(kSignalTakerWaits);
  for (int i = 0; i < (taker ? kTakeWaitsForATaker : kTakeWaits); ++i) {
    if (!pending_for_the_process(sig)) return;
    const struct timespec pause = {0, kTakeWaitNs};
    ::nanosleep(&pause, nullptr);
    if (taker && (i + 1) % kTakeWaits == 0) taker = a_program_thread_takes(sig);  // (it may block it since)
  }
  Taken back;
  {
    EverySignalBlocked quiet;
    std::lock_guard<ForkLock> lock(g_held->m);
    take_pending(sig, &back);
    for (int i = 0; i < back.count; ++i) hold(back.signals[i]);
  }
  for (int i = 0; i < back.request_count; ++i) send_to_this_thread(sig, &back.requests[i]);  // (after the handler)
}

// In a device thread between grids: it blocks `sig` until it next runs blocks, and sends it on
// with those that came behind it, in order.
void pass_between_grids(int sig, siginfo_t* info, void* context) {
  sigaddset(&static_cast<ucontext_t*>(context)->uc_sigmask, sig);
  if (sig == preemption_signal()) t_preemption_blocked = true;
  note_passed(sig);
  Taken behind;
  if (sig >= SIGRTMIN) take_pending(sig, &behind);
  send_to_the_process(sig, info);
  for (int i = 0; i < behind.count; ++i) send_to_the_process(sig, &behind.signals[i]);
}

void pass_to_the_process(int sig, siginfo_t* info, void* context) {
  Worker* wk = current_worker();
  if (wk != nullptr && wk->stacks.admitted())
    pass_from_blocks(sig, info);
  else
    pass_between_grids(sig, info, context);
}

}  // namespace

void take_passed_signals_back(bool entering) {
  if (entering) {
    g_in_blocks.count.fetch_add(1, std::memory_order_acq_rel);
    if (t_preemption_blocked && preemption_signal() != 0) note_passed(preemption_signal());
  }
  if (!t_passed_any) return;
  t_passed_any = false;
  ::pthread_sigmask(SIG_UNBLOCK, &t_passed, nullptr);
  if (preemption_signal() != 0 && sigismember(&t_passed, preemption_signal()) == 1) t_preemption_blocked = false;
}

void pass_held_signals_on() {
  if (g_in_blocks.count.fetch_sub(1, std::memory_order_acq_rel) == 1) offer_held_signals();
}

void keep_out_the_preemption_signal() {
  // Only a thread that runs blocks, or has just run them, takes the preemption signal: a thread
  // that waits for work would have the program's own, queued, go round the device's threads out of
  // their order. (Not at each grid's end: a thread that goes from grid to grid makes no system
  // call for it.)
  if (t_preemption_blocked || preemption_signal() == 0) return;
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, preemption_signal());
  ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
  t_preemption_blocked = true;
}

void offer_held_signals() {
  if (g_held_count.load(std::memory_order_acquire) == 0) return;
  EverySignalBlocked quiet;
  std::lock_guard<ForkLock> lock(g_held->m);
  if (g_in_blocks.count.load(std::memory_order_acquire) == 0) {
    send_held([](int) { return true; });
    return;
  }
  std::uint64_t taken = 0;
  std::uint64_t asked = 0;
  send_held([&](int sig) {
    if (!in_mask(asked, sig)) {
      asked |= std::uint64_t{1} << (sig - 1);
      if (a_program_thread_takes(sig)) taken |= std::uint64_t{1} << (sig - 1);
    }
    return in_mask(taken, sig);
  });
}

namespace {
void on_signal(unsigned handler, int sig, siginfo_t* info, void* context) {
  const int slot = slot_of(sig);
  if (slot < kFaultSignalCount) {
    Worker* wk = current_worker();
    if (slot >= 0 && wk != nullptr && t_in_block && wk->current != nullptr && wk->running->armed &&
        raised_here(sig, info, context))
      take_device_fault(wk, sig, info, context);
  } else if (take_preemption_signal(info, context)) {
    return;
  }
  if (slot < 0) return;
  const int saved_errno = errno;
  if (t_device_thread && context != nullptr && !raised_here(sig, info, context)) {
    pass_to_the_process(sig, info, context);
  } else if (const Installation* in = installation_of(g_chains[slot], handler)) {
    hand_on(slot, in, sig, info);
  }
  errno = saved_errno;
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
[[maybe_unused]] const bool g_reports_memory_errors = (__asan_set_error_report_callback(&on_memory_report), true);
#endif

// Makes the installation for `replaced` found over `under` the newest. Over an action that hands
// nothing on the chain starts afresh, so that a program that sets its own handler and then the
// default action again, in turn, reuses the same two installations instead of stacking new ones.
// Null when there is no memory for a new one: the program's action stays first until a look has it.
const Installation* install_over(Chain& c, int slot, const Installation* under, const struct sigaction& replaced) {
  if (hands_nothing_on(replaced)) under = nullptr;
  const Installation* in = nullptr;
  for (const Installation* m : c.made)
    if (m->under == under && same_action(m->replaced, replaced)) in = m;
  if (in == nullptr) {
    const unsigned depth = under != nullptr ? under->depth + 1 : 0;
    struct sigaction ours;
    std::memset(&ours, 0, sizeof ours);
    ours.sa_sigaction = kHandlerOf[depth % kHandlers];
    // Nothing blocked but the signal itself while the handler runs: a signal it sends again waits
    // for it to return. A sent signal interrupts a call as the program's own action would have.
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | (replaced.sa_flags & SA_RESTART);
    if (slot == kPreemptionSlot) ours.sa_flags |= SA_RESTART;
    sigemptyset(&ours.sa_mask);
    std::unique_ptr<Installation> made(new (std::nothrow) Installation{replaced, under, depth, ours});
    if (made == nullptr) return nullptr;
    try {
      c.made.push_back(made.get());
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    in = made.release();
    c.last_made[depth % kHandlers].store(in, std::memory_order_release);
  }
  c.newest.store(in, std::memory_order_release);
  return in;
}

// One signal's look, under the mutex: true when its action had changed since the last.
bool look_at(int slot) {
  Chain& c = g_chains[slot];
  const int sig = signal_at(slot);
  struct sigaction now;
  if (sig == 0 || current_action(sig, &now) != 0) return false;
  const Installation* newest = c.newest.load(std::memory_order_relaxed);
  const int handler = handler_of(now);
  if (handler >= 0) {
    // (Ours before any look: a copy of this library's state in a child that has not looked yet.)
    if (newest == nullptr || now.sa_sigaction == newest->ours.sa_sigaction) return false;
    // A later handler restored what it replaced: the installations above that one are gone.
    c.newest.store(installation_of(c, static_cast<unsigned>(handler)), std::memory_order_release);
    c.handed_on.store(nullptr, std::memory_order_relaxed);
    return true;
  }
  const Installation* handed_on = c.handed_on.exchange(nullptr, std::memory_order_acq_rel);
  // What a handler put back to hand a signal on, still there, or the action ours replaced set again
  // (a program that sets its handler before every job): the chain is as it was.
  const bool as_it_was = newest != nullptr && ((handed_on != nullptr && same_action(now, handed_on->replaced)) ||
                                               same_action(now, newest->replaced));
  const Installation* in = as_it_was ? newest : install_over(c, slot, newest, now);
  if (in == nullptr) return false;
  struct sigaction before;
  std::memset(&before, 0, sizeof before);
  // Another thread may have installed one since the query: that one is what ours replaced.
  if (::sigaction(sig, &in->ours, &before) == 0 && !same_action(before, now)) {
    in = install_over(c, slot, newest, before);
    ::sigaction(sig, in != nullptr ? &in->ours : &before, nullptr);
  }
  return true;
}

// Starts a look: its number.
std::uint64_t begin_look() { return g_looks_begun.fetch_add(1, std::memory_order_seq_cst) + 1; }

// `slots`: the fault signals' first, the preemption signal's last (a grid's start leaves it to the
// monitor, which looks at it before each time it sends it).
void look_at_all(int slots) {
  const std::uint64_t look = begin_look();
  g_look_due.store(false, std::memory_order_relaxed);
  g_actions_set_at_look.store(g_actions_set.load(std::memory_order_acquire), std::memory_order_relaxed);
  for (int i = 0; i < slots; ++i) look_at(i);
  g_looks_done.store(look, std::memory_order_release);
}

}  // namespace

std::uint64_t fault_handler_looks() { return g_looks_begun.load(std::memory_order_seq_cst); }

void check_fault_handlers(std::uint64_t looks_at_submission) {
  // A look that began after the submission saw whatever the host had installed before it; where
  // every action set is seen, none since the last look tells that nothing changed.
  const auto looked = [&] {
    if (g_look_due.load(std::memory_order_acquire)) return false;
    if (g_looks_done.load(std::memory_order_acquire) > looks_at_submission) return true;
    return g_sees_every_action_set &&
           g_actions_set.load(std::memory_order_acquire) == g_actions_set_at_look.load(std::memory_order_acquire);
  };
  if (looked()) return;
  std::lock_guard<std::mutex> lock(g_look_mutex);
  if (looked()) return;
  // (The preemption signal too where a look comes only after an action changed.)
  look_at_all(g_sees_every_action_set ? kSlotCount : kFaultSignalCount);
}

void look_at_fault_handlers() {
  std::lock_guard<std::mutex> lock(g_look_mutex);
  look_at_all(kSlotCount);
}

void look_at_preemption_handler() {
  std::lock_guard<std::mutex> lock(g_look_mutex);
  look_at(kPreemptionSlot);
}

namespace {
std::atomic<bool> g_handlers_in{false};
}  // namespace

void install_device_handlers() {
  if (g_handlers_in.load(std::memory_order_acquire)) return;
  look_at_fault_handlers();
  g_handlers_in.store(true, std::memory_order_release);
}

namespace {
// The signal stack this thread was given here (a checker's runtime gives threads one of its own,
// which stays its).
__thread void* t_signal_stack = nullptr;
}  // namespace

// A fiber stack that overflows into its guard page can only be handled on another stack, which
// goes when the thread ends (end_signal_stack).
void prepare_signal_stack() {
  stack_t current;
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  stack_t st;
  st.ss_sp = std::malloc(kSignalStackBytes);
  if (st.ss_sp == nullptr) return;
  st.ss_size = kSignalStackBytes;
  st.ss_flags = 0;
  if (::sigaltstack(&st, nullptr) != 0) {
    std::free(st.ss_sp);
    return;
  }
  t_signal_stack = st.ss_sp;
}

void end_signal_stack() {
  stack_t current;
  if (t_signal_stack == nullptr || ::sigaltstack(nullptr, &current) != 0 || current.ss_sp != t_signal_stack) return;
  stack_t off;
  std::memset(&off, 0, sizeof off);
  off.ss_flags = SS_DISABLE;
  if (::sigaltstack(&off, nullptr) != 0) return;
  std::free(t_signal_stack);
  t_signal_stack = nullptr;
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
    case cudaErrorLaunchFailure:
      std::snprintf(buf, sizeof buf, "%s at %p",
                    f.code == FPE_INTDIV   ? "integer division by zero (or of the most negative value by -1)"
                    : f.code == FPE_INTOVF ? "integer overflow trap"
                                           : "arithmetic exception",
                    f.address);
      break;
    default: std::snprintf(buf, sizeof buf, "illegal instruction at %p", f.address); break;
  }
  return buf;
}

}  // namespace detail
}  // namespace hostdevice

// The program's calls come here first (see the top of this file); the C library's sets the action.
namespace hostdevice {
namespace detail {
namespace {

int set_by_sigaction(NextCall<SigactionCall>& next, int sig, const struct sigaction* act, struct sigaction* old) {
  const SigactionCall call = next.get();
  if (call == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int r = call(sig, act, old);
  if (r == 0 && act != nullptr) note_action_set(sig);
  return r;
}

// `failed`: what the call returns when it set nothing.
template <class Call, class Result, class... Args>
Result set_by(NextCall<Call>& next, Result failed, int sig, Args... args) {
  const Call call = next.get();
  if (call == nullptr) {
    errno = ENOSYS;
    return failed;
  }
  const Result r = call(sig, args...);
  if (r != failed) note_action_set(sig);
  return r;
}

}  // namespace
}  // namespace detail
}  // namespace hostdevice

#define QDHD_DEFINED_HERE extern "C" __attribute__((visibility("default")))

QDHD_DEFINED_HERE int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  return hostdevice::detail::set_by_sigaction(hostdevice::detail::g_next_sigaction, sig, act, old);
}
QDHD_DEFINED_HERE int __sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  return hostdevice::detail::set_by_sigaction(hostdevice::detail::g_next_sigaction_alias, sig, act, old);
}
QDHD_DEFINED_HERE sighandler_t signal(int sig, sighandler_t handler) {
  return hostdevice::detail::set_by(hostdevice::detail::g_next_signal, SIG_ERR, sig, handler);
}
QDHD_DEFINED_HERE sighandler_t bsd_signal(int sig, sighandler_t handler) {
  return hostdevice::detail::set_by(hostdevice::detail::g_next_bsd_signal, SIG_ERR, sig, handler);
}
QDHD_DEFINED_HERE sighandler_t ssignal(int sig, sighandler_t handler) {
  return hostdevice::detail::set_by(hostdevice::detail::g_next_ssignal, SIG_ERR, sig, handler);
}
QDHD_DEFINED_HERE sighandler_t sysv_signal(int sig, sighandler_t handler) {
  return hostdevice::detail::set_by(hostdevice::detail::g_next_sysv_signal, SIG_ERR, sig, handler);
}
QDHD_DEFINED_HERE sighandler_t __sysv_signal(int sig, sighandler_t handler) {
  return hostdevice::detail::set_by(hostdevice::detail::g_next_sysv_signal_alias, SIG_ERR, sig, handler);
}
QDHD_DEFINED_HERE sighandler_t sigset(int sig, sighandler_t handler) {
  return hostdevice::detail::set_by(hostdevice::detail::g_next_sigset, SIG_ERR, sig, handler);
}
QDHD_DEFINED_HERE int sigignore(int sig) {
  return hostdevice::detail::set_by(hostdevice::detail::g_next_sigignore, -1, sig);
}

#undef QDHD_DEFINED_HERE
