// Faults raised by the hardware inside a device thread (a bad address, a failed alignment check, a
// device-side assert) end that kernel with the sticky error a GPU gives instead of ending the
// process: the signal handler, on an alternate stack, jumps back to where the device thread
// started. Signals outside device threads go on to the handler that was installed before.
//
// The handler must run first, whatever a program installs after it (Python's faulthandler, for
// one, which would report a kernel's fault as the process's): every grid start takes the signals
// back from a handler installed since, keeping it as the one to hand on to. Each such installation
// is a handler function of its own, so that when a later handler goes away by restoring what it
// found (one of ours), the installations above that one are known to be gone too.
#include <pthread.h>
#include <signal.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "block_state.h"

namespace hostdevice {
namespace detail {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
// Installations of ours that can be stacked over later handlers; past that, the newest is replaced.
constexpr int kInstallations = 8;

// Per signal: what each installation of ours replaced, the oldest first. Written under the mutex,
// read by the handler of the installation that runs.
struct Installations {
  struct sigaction previous[kInstallations];
  int count = 0;
};
Installations g_installed[kSignalCount];
ForkLock g_install_mutex{LockRank::fault_handlers};

int signal_slot(int sig) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) return i;
  return -1;
}

// Hands the signal to the handler that `installation` replaced (the default action ends the process).
void pass_on(int installation, int sig, siginfo_t* info, void* context) {
  const int slot = signal_slot(sig);
  const struct sigaction& prev = g_installed[slot].previous[installation];
  if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(sig, info, context);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
    return;
  }
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  // A fault re-executes the faulting instruction on return; a sent signal must be sent again.
  if (info == nullptr || info->si_code <= 0 || sig == SIGABRT) ::raise(sig);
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

void on_fault(int installation, int sig, siginfo_t* info, void* context) {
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
  pass_on(installation, sig, info, context);
}

template <int Installation>
void on_fault_as(int sig, siginfo_t* info, void* context) {
  on_fault(Installation, sig, info, context);
}

template <int... I>
constexpr std::array<void (*)(int, siginfo_t*, void*), sizeof...(I)> handlers_of(std::integer_sequence<int, I...>) {
  return {&on_fault_as<I>...};
}
constexpr auto kHandlers = handlers_of(std::make_integer_sequence<int, kInstallations>());

// Which installation of ours `sa` is; -1 when it is someone else's.
int installation_of(const struct sigaction& sa) {
  if ((sa.sa_flags & SA_SIGINFO) == 0) return -1;
  for (int i = 0; i < kInstallations; ++i)
    if (sa.sa_sigaction == kHandlers[i]) return i;
  return -1;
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

}  // namespace

void install_fault_handlers() {
#if defined(QDHD_ASAN)
  static std::once_flag report_callback;
  std::call_once(report_callback, [] { __asan_set_error_report_callback(&on_memory_report); });
#endif
  std::lock_guard<std::mutex> lock(g_install_mutex);
  for (int i = 0; i < kSignalCount; ++i) {
    Installations& in = g_installed[i];
    struct sigaction current;
    if (::sigaction(kSignals[i], nullptr, &current) != 0) continue;
    const int ours = in.count > 0 ? installation_of(current) : -1;
    if (ours >= 0) {
      // Ours, or one of ours that a later handler restored on its way out.
      in.count = ours + 1;
      continue;
    }
    const int installation = in.count < kInstallations ? in.count : kInstallations - 1;
    in.previous[installation] = current;
    in.count = installation + 1;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = kHandlers[installation];
    // No signal stays blocked after the jump back (the jump does not restore the mask).
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ::sigaction(kSignals[i], &sa, nullptr);
  }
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
