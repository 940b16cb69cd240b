// Signals the device takes and those it leaves to the program. A fault inside a device thread is the
// device's, whatever handler the program installed on that one signal; any other signal reaches the
// program's action as the kernel would deliver it without the device: with that action's own flags
// and mask, once per delivery, and ignored where the program ignores it. The device's own threads
// take their faults and its preemption signal even where the program blocks every signal, or
// handles the real-time signals. Each case runs in a child, which a host fault or a hang ends.
#undef NDEBUG
#include <cassert>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "spin_kernels.h"
#include "support.h"

namespace qdsd {

__global__ void fill_kernel(int* out, int value) { out[threadIdx.x] = value; }

__global__ void fill_blocks_kernel(int* out, int value) { out[blockIdx.x * blockDim.x + threadIdx.x] = value; }

__global__ void assert_kernel(const int* values) { assert(values[threadIdx.x] >= 0); }

// The address comes as an integer: a pointer argument is checked against the device's memory at launch.
__global__ void read_address_kernel(std::uintptr_t address, int* out) {
  if (threadIdx.x == 2) out[0] = *reinterpret_cast<volatile const int*>(address);
}

__global__ void divide_kernel(int* out, int a, int b) {
  volatile int divisor = b;
  if (threadIdx.x == 3) out[0] = a / divisor;
}

// Tells its OS thread, waits for the gate, then does what `kind` says: 0 nothing, 1 a null write,
// 2 a division by zero, 3 a failed assert.
__global__ void wait_then_fault_kernel(int* tid, const int* gate, int* out, int kind, int zero) {
  __atomic_store_n(tid, static_cast<int>(::syscall(SYS_gettid)), __ATOMIC_RELEASE);
  while (__atomic_load_n(gate, __ATOMIC_ACQUIRE) == 0) __nanosleep(1000);
  volatile int divisor = zero;
  if (kind == 1) *static_cast<volatile int*>(nullptr) = 1;
  if (kind == 2) out[0] = 7 / divisor;
  if (kind == 3) assert(out == nullptr);
}

// Tells its OS thread, then runs the code at `fill` (a rep stosb: see code_at_a_page_start) over
// `bytes` of `buffer` until the gate opens. (Addresses as integers: see read_address_kernel.)
__global__ void fill_until_gate_kernel(int* tid, const int* gate, std::uintptr_t fill, std::uintptr_t buffer,
                                       long bytes) {
  __atomic_store_n(tid, static_cast<int>(::syscall(SYS_gettid)), __ATOMIC_RELEASE);
  const auto run = reinterpret_cast<void (*)(char*, long, long, long)>(fill);
  while (__atomic_load_n(gate, __ATOMIC_ACQUIRE) == 0) run(reinterpret_cast<char*>(buffer), 0, 0, bytes);
}

}  // namespace qdsd

namespace {

using qdtest::HostDevice;
using qdtest::host_fault;

// What the program's handlers write, in the child, for the test to read.
void note(char c) {
  if (::write(qdtest::record_fd(), &c, 1) != 1) ::_exit(90);
}

// A grid after which the device's handlers are in, or have looked at the program's since.
void grid() {
  int* out = qdtest::device_alloc<int>(32);
  hostdevice::launch<&qdsd::fill_kernel>(dim3(1), dim3(32), 0, nullptr, out, 7);
  cudaDeviceSynchronize();
  cudaFree(out);
}

void* inaccessible_page() { return ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }


using Handler = void (*)(int, siginfo_t*, void*);

struct sigaction install(int sig, Handler handler, unsigned flags, int also_blocked = 0) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = handler;
  sa.sa_flags = static_cast<int>(SA_SIGINFO | flags);
  sigemptyset(&sa.sa_mask);
  if (also_blocked != 0) sigaddset(&sa.sa_mask, also_blocked);
  struct sigaction replaced;
  ::sigaction(sig, &sa, &replaced);
  return replaced;
}

const std::string kSegv = "signal " + std::to_string(SIGSEGV);

// --- A kernel's fault under a program handler installed on that signal alone.

// Notes its signal once: a handler that returns from a fault is entered again until the device looks.
void note_once(int sig, siginfo_t*, void*) {
  static volatile sig_atomic_t noted = 0;
  if (noted == 0) {
    noted = 1;
    note(sig == SIGBUS ? 'b' : sig == SIGABRT ? 'a' : '?');
  }
}

// A page of a file that was cut to nothing: reading it is a bus error.
std::uintptr_t truncated_mapping() {
  char path[] = "/tmp/qdhd_busXXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return 0;
  ::unlink(path);
  void* page = nullptr;
  if (::ftruncate(fd, 4096) == 0) page = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  const bool cut = ::ftruncate(fd, 0) == 0;
  ::close(fd);
  return page == MAP_FAILED || !cut ? 0 : reinterpret_cast<std::uintptr_t>(page);
}

bool failed_assert(int* scratch) {
  std::vector<int> v(64, 1);
  v[40] = -1;
  if (cudaMemcpy(scratch, v.data(), v.size() * sizeof(int), cudaMemcpyHostToDevice) != cudaSuccess) return false;
  hostdevice::launch<&qdsd::assert_kernel>(dim3(1), dim3(64), 0, nullptr, scratch);
  return true;
}

bool bus_error(int* scratch) {
  const std::uintptr_t page = truncated_mapping();
  if (page == 0) return false;
  hostdevice::launch<&qdsd::read_address_kernel>(dim3(1), dim3(32), 0, nullptr, page, scratch);
  return true;
}

struct OneSignalCase {
  const char* name;
  int signal;
  bool (*launch)(int* scratch);  // false: it could not be set up
  cudaError_t error;
};

void PrintTo(const OneSignalCase& c, std::ostream* os) { *os << c.name; }

class HandlerOnOneSignal : public HostDevice, public ::testing::WithParamInterface<OneSignalCase> {};

// Only that signal changed: SIGSEGV, which a grid start asks about first, did not. (The device
// takes the signal back at some point while a grid runs, so each round installs the handler again
// and has its own chance to reach it.)
TEST_P(HandlerOnOneSignal, KernelFaultIsTheDevicesAndNeverReachesIt) {
  const OneSignalCase c = GetParam();
  const auto [outcome, record] = qdtest::in_child_recording([&] {
    grid();
    for (int round = 0; round < 8; ++round) {
      install(c.signal, &note_once, 0);
      grid();
      int* scratch = qdtest::device_alloc<int>(64);
      if (!c.launch(scratch)) return 2;
      const cudaError_t error = cudaDeviceSynchronize();
      if (error != c.error) {
        std::fprintf(stderr, "round %d: %s (%s)\n", round, cudaGetErrorName(error), qdhd_last_fault());
        return 10 + round;
      }
      cudaDeviceReset();
    }
    return 0;
  }, 20);
  EXPECT_EQ(outcome, "exit 0");
  EXPECT_EQ(record, "") << "the program's handler ran";
}

INSTANTIATE_TEST_SUITE_P(Signals, HandlerOnOneSignal,
                         ::testing::Values(OneSignalCase{"AssertUnderSigabrtHandler", SIGABRT, &failed_assert,
                                                         cudaErrorAssert},
                                           OneSignalCase{"BusErrorUnderSigbusHandler", SIGBUS, &bus_error,
                                                         cudaErrorIllegalAddress}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A handler set by any of the C library's calls that set one, just before a kernel faults: the
// grid's start sees it. (Each call as the program's name finds it.)

void note_plain(int) {
  static volatile sig_atomic_t noted = 0;
  if (noted == 0) {
    noted = 1;
    note('h');
  }
}

enum class Setter { sigaction_like, signal_like, ignore_only };

struct SetterCase {
  const char* name;
  Setter kind;
};

void PrintTo(const SetterCase& c, std::ostream* os) { *os << c.name; }

bool set_handler_by(const SetterCase& c, int sig) {
  void* const call = ::dlsym(RTLD_DEFAULT, c.name);
  if (call == nullptr) return false;
  switch (c.kind) {
    case Setter::sigaction_like: {
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = &note_plain;
      return reinterpret_cast<int (*)(int, const struct sigaction*, struct sigaction*)>(call)(sig, &sa, nullptr) == 0;
    }
    case Setter::signal_like:
      return reinterpret_cast<sighandler_t (*)(int, sighandler_t)>(call)(sig, &note_plain) != SIG_ERR;
    case Setter::ignore_only: return reinterpret_cast<int (*)(int)>(call)(sig) == 0;
  }
  return false;
}

class HandlerSetBy : public HostDevice, public ::testing::WithParamInterface<SetterCase> {};

TEST_P(HandlerSetBy, IsSeenByTheNextGridsStart) {
  const SetterCase c = GetParam();
  const auto [outcome, record] = qdtest::in_child_recording([&] {
    for (int i = 0; i < 3; ++i) grid();
    if (!set_handler_by(c, SIGSEGV)) return 2;
    int* out = qdtest::device_alloc<int>(1);
    hostdevice::launch<&qdsd::read_address_kernel>(dim3(1), dim3(32), 0, nullptr, std::uintptr_t{0}, out);
    const cudaError_t error = cudaDeviceSynchronize();
    if (error != cudaErrorIllegalAddress) {
      std::fprintf(stderr, "%s: %s\n", c.name, cudaGetErrorName(error));
      return 3;
    }
    return 0;
  }, 10);
  EXPECT_EQ(outcome, "exit 0");
  EXPECT_EQ(record, "") << "the program's handler ran";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, HandlerSetBy,
    ::testing::Values(SetterCase{"__sigaction", Setter::sigaction_like}, SetterCase{"bsd_signal", Setter::signal_like},
                      SetterCase{"ssignal", Setter::signal_like}, SetterCase{"sysv_signal", Setter::signal_like},
                      SetterCase{"__sysv_signal", Setter::signal_like}, SetterCase{"sigset", Setter::signal_like},
                      SetterCase{"sigignore", Setter::ignore_only}),
    [](const auto& info) {
      const std::string name = info.param.name;
      return name.rfind("__", 0) == 0 ? "internal_" + name.substr(2) : name;
    });

// --- A host fault under a program handler installed after the device's: what the handler's own
// action says holds, as it would without the device.

struct sigaction g_replaced;

void note_and_return(int, siginfo_t*, void*) { note('a'); }

// Tells whether SIGUSR1 (its action's mask) and SIGSEGV (no SA_NODEFER) are blocked while it runs,
// then lets the fault come again to the default action.
void note_mask_then_default(int sig, siginfo_t*, void*) {
  sigset_t now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  note(sigismember(&now, SIGUSR1) == 1 ? 'u' : '-');
  note(sigismember(&now, SIGSEGV) == 1 ? 's' : '-');
  ::signal(sig, SIG_DFL);
}

// Crash reporters that hand on to what they replaced (the device's handler), not with the very
// arguments they were given.
void hand_on_with_null_arguments(int sig, siginfo_t*, void*) {
  note('a');
  if ((g_replaced.sa_flags & SA_SIGINFO) == 0) ::_exit(91);
  g_replaced.sa_sigaction(sig, nullptr, nullptr);
}

void hand_on_with_a_copied_context(int sig, siginfo_t* info, void* context) {
  note('a');
  if ((g_replaced.sa_flags & SA_SIGINFO) == 0) ::_exit(91);
  ucontext_t copy = *static_cast<ucontext_t*>(context);
  g_replaced.sa_sigaction(sig, info, &copy);
}

void hand_on_with_copies_of_both(int sig, siginfo_t* info, void* context) {
  note('a');
  if ((g_replaced.sa_flags & SA_SIGINFO) == 0) ::_exit(91);
  siginfo_t info_copy = *info;
  ucontext_t copy = *static_cast<ucontext_t*>(context);
  g_replaced.sa_sigaction(sig, &info_copy, &copy);
}

struct LaterCase {
  const char* name;
  Handler handler;
  unsigned flags;
  int also_blocked;
  const char* record;
};

void PrintTo(const LaterCase& c, std::ostream* os) { *os << c.name; }

class LaterHandlerOnAHostFault : public HostDevice, public ::testing::WithParamInterface<LaterCase> {};

TEST_P(LaterHandlerOnAHostFault, RunsAsItsActionSaysAndThenTheDefaultEndsTheProcess) {
  if (qdtest::kMemoryChecker || qdtest::kRaceChecker) GTEST_SKIP() << "the checkers report a host crash themselves";
  const LaterCase c = GetParam();
  const auto [outcome, record] = qdtest::in_child_recording([&] {
    grid();
    g_replaced = install(SIGSEGV, c.handler, c.flags, c.also_blocked);
    grid();
    host_fault();
    return 0;
  }, 10);
  EXPECT_EQ(outcome, kSegv);
  EXPECT_EQ(record.substr(0, 16), c.record) << "(the first 16 letters)";
}

INSTANTIATE_TEST_SUITE_P(
    Actions, LaterHandlerOnAHostFault,
    ::testing::Values(LaterCase{"ResetHandRunsOnce", &note_and_return, SA_RESETHAND, 0, "a"},
                      LaterCase{"ItsMaskAndItsOwnSignalAreBlockedWhileItRuns", &note_mask_then_default, 0, SIGUSR1, "us"},
                      LaterCase{"HandsOnWithNullArguments", &hand_on_with_null_arguments, 0, 0, "a"},
                      LaterCase{"HandsOnWithACopiedContext", &hand_on_with_a_copied_context, 0, 0, "a"},
                      LaterCase{"HandsOnWithCopiesOfInfoAndContext", &hand_on_with_copies_of_both, 0, 0, "a"}),
    [](const auto& info) { return std::string(info.param.name); });

sigjmp_buf g_jump;

void note_and_jump(int, siginfo_t*, void*) {
  note('a');
  siglongjmp(g_jump, 1);
}

// A handler that leaves by a jump which restores no mask, as one made with SA_NODEFER and an empty
// mask may: the thread's mask is what it was before the fault, nothing of the device's left in it.
TEST_F(HostDevice, LaterHandlerThatJumpsOutOfAHostFaultLeavesTheMaskAsItWas) {
  if (qdtest::kMemoryChecker || qdtest::kRaceChecker) GTEST_SKIP() << "the checkers handle a host fault themselves";
  const auto [outcome, record] = qdtest::in_child_recording([] {
    grid();
    install(SIGSEGV, &note_and_jump, SA_NODEFER);
    grid();
    void* const page = inaccessible_page();
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &before);
    if (sigsetjmp(g_jump, 0) == 0) *static_cast<volatile int*>(page) = 1;
    sigset_t after;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &after);
    int changed = 0;
    for (int s = 1; s <= SIGRTMAX; ++s) {
      if (sigismember(&before, s) == sigismember(&after, s)) continue;
      std::fprintf(stderr, "signal %d is %s after the jump\n", s, sigismember(&after, s) == 1 ? "blocked" : "unblocked");
      ++changed;
    }
    return changed == 0 ? 0 : 5;
  }, 10);
  EXPECT_EQ(outcome, "exit 0") << "(exit 5: the mask changed, on stderr above)";
  EXPECT_EQ(record, "a");
}

// --- Signals the program ignores.

struct IgnoredCase {
  const char* name;
  int signal;
  bool raised;  // raise() (the calling thread) rather than kill() (the process)
};

void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << c.name; }

class IgnoredSignal : public HostDevice, public ::testing::WithParamInterface<IgnoredCase> {};

// Set to SIG_IGN after the device's handlers are in, and sent once the device has looked at it (a
// grid that runs 20 ms, over several of the looks made while grids run): still ignored.
TEST_P(IgnoredSignal, SentToTheProcessIsIgnored) {
  const IgnoredCase c = GetParam();
  const std::string outcome = qdtest::in_child([&] {
    grid();
    ::signal(c.signal, SIG_IGN);
    {
      qdtest::Gate gate;
      gate.hold(nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      gate.open();
      if (cudaDeviceSynchronize() != cudaSuccess) return 2;
    }
    if (c.raised) {
      ::raise(c.signal);
    } else {
      ::kill(::getpid(), c.signal);
    }
    return 0;
  }, 10);
  EXPECT_EQ(outcome, "exit 0");
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredSignal,
                         ::testing::Values(IgnoredCase{"SigbusKilled", SIGBUS, false},
                                           IgnoredCase{"SigbusRaised", SIGBUS, true},
                                           IgnoredCase{"SigabrtKilled", SIGABRT, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Signals sent to the process while grids run, where the program's threads but one block them.

std::atomic<int> g_taken{0};
std::atomic<pthread_t> g_taker{};

void note_taker(int) {
  note(::pthread_equal(::pthread_self(), g_taker.load()) ? 't' : 'x');
  g_taken.fetch_add(1);
}

class SentWhileGridsRun : public HostDevice, public ::testing::WithParamInterface<int> {};

// The device's threads (a stream's, in a grid, and the workers, between grids) take every fault
// signal, but a sent one is not theirs: it reaches the one thread of the program's that takes it, and
// the grid it came during still succeeds. (Each after the device has taken its place back from the
// handler the last one was handed to.)
TEST_P(SentWhileGridsRun, ReachesTheProgramsThreadThatTakesItAndNoKernel) {
  const int sig = GetParam();
  const auto [outcome, record] = qdtest::in_child_recording([&] {
    ::signal(sig, &note_taker);
    int* out = qdtest::device_alloc<int>(64 * 32);
    hostdevice::launch<&qdsd::fill_blocks_kernel>(dim3(64), dim3(32), 0, nullptr, out, 7);  // (starts the workers)
    if (cudaDeviceSynchronize() != cudaSuccess) return 2;
    std::atomic<bool> done{false};
    std::thread taker([&] {
      while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    g_taker.store(taker.native_handle());
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
    int failed = 0;
    {
      qdtest::Gate gate;
      gate.hold(nullptr);
      for (int i = 0; i < 5 && failed == 0; ++i) {
        const int before = g_taken.load();
        ::kill(::getpid(), sig);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (g_taken.load() == before && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (g_taken.load() == before) failed = 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // (several looks)
      }
      gate.open();
      if (failed == 0 && cudaDeviceSynchronize() != cudaSuccess) {
        std::fprintf(stderr, "%s (%s)\n", cudaGetErrorName(cudaGetLastError()), qdhd_last_fault());
        failed = 4;
      }
    }
    done = true;
    taker.join();
    return failed;
  }, 20);
  EXPECT_EQ(outcome, "exit 0") << "(exit 3: a signal reached no handler; 4: the grid failed)";
  EXPECT_EQ(record, "ttttt") << "(x: the handler ran on another thread)";
}

INSTANTIATE_TEST_SUITE_P(Signals, SentWhileGridsRun, ::testing::Values(SIGSEGV, SIGBUS, SIGABRT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// --- A signal sent to the OS thread that runs a kernel (or to the process, where every thread of
// the program's blocks it), and then a fault of that same kind in the same block: the fault is the
// kernel's, and the sent signal the program's.

std::atomic<int> g_sent_taken{0};
void count_sent(int) { g_sent_taken.fetch_add(1); }

sigset_t only(int sig) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  return one;
}

struct SentThenFaultCase {
  const char* name;
  int signal;
  int kind;  // as wait_then_fault_kernel's
  bool to_the_thread;  // tgkill to the kernel's OS thread; otherwise kill, the signal blocked here
  cudaError_t error;
};

void PrintTo(const SentThenFaultCase& c, std::ostream* os) { *os << c.name; }

class SentThenFault : public HostDevice, public ::testing::WithParamInterface<SentThenFaultCase> {};

TEST_P(SentThenFault, TheFaultIsTheKernelsAndTheSignalTheProgramsAndTheProcessLives) {
  if (qdtest::kRaceChecker) GTEST_SKIP() << "the race checker's runtime delivers a sent signal late, on its own terms";
  const SentThenFaultCase c = GetParam();
  const std::string outcome = qdtest::in_child([&] {
    ::signal(c.signal, &count_sent);
    grid();
    const sigset_t one = only(c.signal);
    if (!c.to_the_thread) ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
    int* out = qdtest::device_alloc<int>(1);
    int* shared = nullptr;  // the kernel's OS thread and the gate, in memory both sides read at once
    if (cudaHostAlloc(reinterpret_cast<void**>(&shared), 2 * sizeof(int), cudaHostAllocDefault) != cudaSuccess)
      return 2;
    int* tid = shared;
    int* gate = shared + 1;
    *tid = 0;
    *gate = 0;
    hostdevice::launch<&qdsd::wait_then_fault_kernel>(dim3(1), dim3(1), 0, nullptr, tid, gate, out, c.kind, 0);
    while (__atomic_load_n(tid, __ATOMIC_ACQUIRE) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (c.to_the_thread) {
      ::syscall(SYS_tgkill, ::getpid(), __atomic_load_n(tid, __ATOMIC_ACQUIRE), c.signal);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (g_sent_taken.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      for (int i = 0; i < 20; ++i) {  // (the device's threads between grids take them in turn)
        ::kill(::getpid(), c.signal);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // (the device's place taken back)
    __atomic_store_n(gate, 1, __ATOMIC_RELEASE);
    const cudaError_t error = cudaDeviceSynchronize();
    if (!c.to_the_thread) ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);  // (a pending one runs it here)
    if (error != c.error) {
      std::fprintf(stderr, "%s (%s)\n", cudaGetErrorName(error), qdhd_last_fault());
      return 3;
    }
    return g_sent_taken.load() > 0 ? 0 : 4;
  }, 20);
  EXPECT_EQ(outcome, "exit 0") << "(exit 3: the grid's error, on stderr above; 4: the program's handler never ran)";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SentThenFault,
    ::testing::Values(SentThenFaultCase{"SegvToTheThreadThenANullWrite", SIGSEGV, 1, true, cudaErrorIllegalAddress},
                      SentThenFaultCase{"SegvToTheProcessThenANullWrite", SIGSEGV, 1, false, cudaErrorIllegalAddress},
                      SentThenFaultCase{"FpeToTheThreadThenADivision", SIGFPE, 2, true, cudaErrorLaunchFailure},
                      SentThenFaultCase{"AbrtToTheProcessThenAnAssert", SIGABRT, 3, false, cudaErrorAssert},
                      SentThenFaultCase{"AbrtToTheThreadAndNoFault", SIGABRT, 0, true, cudaSuccess}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A signal that every thread of the program's blocks, sent while a grid runs: pending for the
// program, as without the device, it reaches the program's thread once that one takes it (unblocks
// it, or waits for it), while the grid still runs.

struct TakenLaterCase {
  const char* name;
  int signal;
  bool by_sigwait;  // else by unblocking it
};

void PrintTo(const TakenLaterCase& c, std::ostream* os) { *os << c.name; }

class TakenLater : public HostDevice, public ::testing::WithParamInterface<TakenLaterCase> {};

TEST_P(TakenLater, ReachesTheProgramWhenItTakesItNotWhenTheGridEnds) {
  if (qdtest::kRaceChecker) GTEST_SKIP() << "the race checker's runtime delivers a sent signal late, on its own terms";
  const TakenLaterCase c = GetParam();
  const std::string outcome = qdtest::in_child([&] {
    ::signal(c.signal, &count_sent);
    grid();
    const sigset_t one = only(c.signal);
    ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
    int failed = 0;
    {
      qdtest::Gate gate;
      gate.hold(nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::kill(::getpid(), c.signal);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // (the device's threads gave up on it)
      if (c.by_sigwait) {
        const struct timespec wait = {2, 0};
        int taken = -1;
        do {  // (as sigwait does: a device thread can take the signal this one was woken for)
          taken = ::sigtimedwait(&one, nullptr, &wait);
        } while (taken < 0 && errno == EINTR);
        if (taken != c.signal) failed = 3;
      } else {
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (g_sent_taken.load() == 0 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (g_sent_taken.load() == 0) failed = 3;
      }
      gate.open();
      if (failed == 0 && cudaDeviceSynchronize() != cudaSuccess) failed = 4;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sigset_t pending;
    ::sigpending(&pending);
    if (failed == 0 && (g_sent_taken.load() > 1 || sigismember(&pending, c.signal) == 1)) failed = 5;
    return failed;
  }, 20);
  EXPECT_EQ(outcome, "exit 0") << "(exit 3: not taken while the grid ran; 4: the grid failed; 5: it came twice)";
}

INSTANTIATE_TEST_SUITE_P(Signals, TakenLater,
                         ::testing::Values(TakenLaterCase{"SigbusUnblocked", SIGBUS, false},
                                           TakenLaterCase{"SigsegvWaitedFor", SIGSEGV, true},
                                           TakenLaterCase{"SigabrtWaitedFor", SIGABRT, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The same with more device threads than a thousand (a stream each): a signal no thread of the
// program's takes is held after the short wait, none of the device's threads being taken for the
// program's, and is pending once afterwards.
TEST_F(HostDevice, ASignalNoProgramThreadTakesAmongManyDeviceThreadsIsNotWaitedFor) {
  if (qdtest::kRaceChecker || qdtest::kMemoryChecker)
    GTEST_SKIP() << "over a thousand threads under a checker's runtime";
  const std::string outcome = qdtest::in_child([] {
    grid();
    const sigset_t one = only(SIGBUS);
    ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
    int* out = qdtest::device_alloc<int>(32);
    constexpr int kStreams = 1100;
    std::vector<cudaStream_t> streams(kStreams);
    for (cudaStream_t& s : streams) {
      if (cudaStreamCreate(&s) != cudaSuccess) return 2;
      hostdevice::launch<&qdsd::fill_kernel>(dim3(1), dim3(32), 0, s, out, 1);
    }
    if (cudaDeviceSynchronize() != cudaSuccess) return 2;
    qdhd_reset_counters();
    {
      qdtest::Gate gate;
      gate.hold(nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::kill(::getpid(), SIGBUS);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      gate.open();
      if (cudaDeviceSynchronize() != cudaSuccess) return 3;
    }
    const unsigned long long waits = qdhd_counter("signal_taker_waits");
    // (A held signal is sent again just after the last device thread leaves the grid's blocks.)
    const struct timespec a_while = {2, 0};
    int first = -1;
    do {
      first = ::sigtimedwait(&one, nullptr, &a_while);
    } while (first < 0 && errno == EINTR);
    const struct timespec briefly = {0, 50 * 1000 * 1000};
    const int second = ::sigtimedwait(&one, nullptr, &briefly);
    if (waits != 0) {
      std::fprintf(stderr, "%llu waits for a thread of the program's\n", waits);
      return 4;
    }
    return first == SIGBUS && second < 0 ? 0 : 5;
  }, 30);
  EXPECT_EQ(outcome, "exit 0") << "(exit 4: a device thread was waited for, on stderr above; 5: not pending once)";
}

// --- The program's own queued values of the device's preemption signal (in these processes
// SIGRTMAX - 2: nothing else takes the real-time ones), sent while every thread of the program's
// blocks it: all of them are pending afterwards, in order, and nothing of the device's among them.

class QueuedValuesOfThePreemptionSignal : public HostDevice, public ::testing::WithParamInterface<bool> {};

TEST_P(QueuedValuesOfThePreemptionSignal, AreAllPendingInOrderAndOnlyThem) {
  if (qdtest::kRaceChecker) GTEST_SKIP() << "the race checker's build does not preempt device threads";
  const bool during_a_grid = GetParam();
  const std::string outcome = qdtest::in_child([&] {
    const int sig = SIGRTMAX - 2;
    grid();
    const sigset_t one = only(sig);
    ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
    std::vector<int> values;
    {
      qdtest::Gate gate;
      if (during_a_grid) gate.hold(nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // (the last grid's threads have left it)
      constexpr int kValues = 12;
      for (int v = 1; v <= kValues; ++v) {
        union sigval value;
        value.sival_int = v;
        if (::sigqueue(::getpid(), sig, value) != 0) return 2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      gate.open();
      if (cudaDeviceSynchronize() != cudaSuccess) return 3;
    }
    const struct timespec wait = {0, 200 * 1000 * 1000};
    siginfo_t info;
    while (::sigtimedwait(&one, &info, &wait) == sig) {
      if (info.si_code != SI_QUEUE || info.si_pid != ::getpid()) return 4;
      values.push_back(info.si_value.sival_int);
    }
    std::vector<int> sent(12);
    for (int v = 0; v < 12; ++v) sent[v] = v + 1;
    if (values != sent) {
      for (const int v : values) std::fprintf(stderr, "%d ", v);
      std::fprintf(stderr, "\n");
      return 5;
    }
    return 0;
  }, 20);
  EXPECT_EQ(outcome, "exit 0") << "(exit 4: one of the device's came too; 5: the values taken, on stderr above)";
}

INSTANTIATE_TEST_SUITE_P(Signals, QueuedValuesOfThePreemptionSignal, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "DuringAGrid" : "BetweenGrids"); });

// --- An abort sent to a kernel's OS thread while it runs code at the start of a page whose page
// before is not mapped (as code made at run time may lie): the program's, and the grid succeeds.

// rep stosb; ret, at the first byte of a page after an inaccessible one: an interrupted string
// instruction resumes where it stopped, so a signal finds the thread there.
std::uintptr_t code_at_a_page_start() {
  const long page = ::sysconf(_SC_PAGESIZE);
  auto* base = static_cast<unsigned char*>(::mmap(nullptr, 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (base == MAP_FAILED) return 0;
  unsigned char* code = base + page;
  if (::mprotect(code, page, PROT_READ | PROT_WRITE) != 0) return 0;
  const unsigned char bytes[] = {0xf3, 0xaa, 0xc3};
  std::memcpy(code, bytes, sizeof bytes);
  if (::mprotect(code, page, PROT_READ | PROT_EXEC) != 0) return 0;
  return reinterpret_cast<std::uintptr_t>(code);
}

TEST_F(HostDevice, AbortSentToKernelCodeAtAPageStartIsTheProgramsAndTheGridSucceeds) {
  if (qdtest::kRaceChecker) GTEST_SKIP() << "the race checker's runtime delivers a sent signal late, on its own terms";
  const std::string outcome = qdtest::in_child([] {
    ::signal(SIGABRT, &count_sent);
    grid();
    const std::uintptr_t fill = code_at_a_page_start();
    static char buffer[4 << 20];
    int* shared = nullptr;
    if (fill == 0 || cudaHostAlloc(reinterpret_cast<void**>(&shared), 2 * sizeof(int), cudaHostAllocDefault) != cudaSuccess)
      return 2;
    shared[0] = shared[1] = 0;
    hostdevice::launch<&qdsd::fill_until_gate_kernel>(dim3(1), dim3(1), 0, nullptr, shared, shared + 1, fill,
                                                       reinterpret_cast<std::uintptr_t>(buffer), long{sizeof buffer});
    while (__atomic_load_n(shared, __ATOMIC_ACQUIRE) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 20; ++i) {
      ::syscall(SYS_tgkill, ::getpid(), __atomic_load_n(shared, __ATOMIC_ACQUIRE), SIGABRT);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    __atomic_store_n(shared + 1, 1, __ATOMIC_RELEASE);
    const cudaError_t error = cudaDeviceSynchronize();
    if (error != cudaSuccess) {
      std::fprintf(stderr, "%s (%s)\n", cudaGetErrorName(error), qdhd_last_fault());
      return 3;
    }
    return g_sent_taken.load() > 0 ? 0 : 4;
  }, 20);
  EXPECT_EQ(outcome, "exit 0") << "(exit 3: the grid's error, on stderr above; 4: the program's handler never ran)";
}

// --- Faults the device takes besides the four it always did.

TEST_F(HostDevice, IntegerDivisionByZeroInAKernelIsALaunchFailureNamingTheThread) {
  const std::string outcome = qdtest::in_child([] {
    int* out = qdtest::device_alloc<int>(1);
    hostdevice::launch<&qdsd::divide_kernel>(dim3(2), dim3(32), 0, nullptr, out, 7, 0);
    const cudaError_t error = cudaDeviceSynchronize();
    const std::string text = qdhd_last_fault();
    const std::string reported = cudaGetErrorString(error);
    bool named = reported.rfind("unspecified launch failure", 0) == 0;  // the GPU's own text first
    for (const char* part : {"divide_kernel", "block (", "thread (3,0,0)", "integer division"})
      named = named && text.find(part) != std::string::npos && reported.find(part) != std::string::npos;
    if (error != cudaErrorLaunchFailure || !named) {
      std::fprintf(stderr, "%s: %s\n", cudaGetErrorName(error), reported.c_str());
      return 2;
    }
    if (cudaMemset(out, 0, 4) != cudaErrorLaunchFailure) return 3;  // sticky
    cudaDeviceReset();
    grid();
    return cudaGetLastError() == cudaSuccess ? 0 : 4;
  }, 10);
  EXPECT_EQ(outcome, "exit 0") << "(exit 2: the error and its text, on stderr above)";
}

// --- The preemption signal under a program's real-time handlers.

volatile sig_atomic_t g_realtime_caught = 0;
void count_realtime(int) { g_realtime_caught = g_realtime_caught + 1; }

// The device chose its preemption signal from the top real-time signals at its first use; a program
// that installs handlers there afterwards (one that only counts) neither stops the device's
// preemption nor gets its signals: a spin that needs a preemption completes well within the watchdog.
TEST_F(HostDevice, SpinNeedingPreemptionCompletesUnderProgramHandlersOnRealTimeSignals) {
  if (qdtest::kRaceChecker) GTEST_SKIP() << "the race checker's build does not preempt device threads";
  const std::string outcome = qdtest::in_child([] {
    grid();
    for (int s = SIGRTMAX - 4; s <= SIGRTMAX - 2; ++s) ::signal(s, &count_realtime);
    int* flag = qdtest::device_alloc<int>(1);
    int* out = qdtest::device_alloc<int>(32);
    for (int seed = 1; seed <= 4; ++seed) {
      qdhd_set_schedule_seed(seed);
      cudaMemset(flag, 0, sizeof(int));
      hostdevice::launch<&qdspin::spin_handoff_kernel>(dim3(1), dim3(64), 0, nullptr, flag, out);
      if (cudaDeviceSynchronize() != cudaSuccess) return 2;
      if (qdtest::download(out, 32) != std::vector<int>(32, 1)) return 3;
    }
    return g_realtime_caught == 0 ? 0 : 4;
  }, 10);
  EXPECT_EQ(outcome, "exit 0") << "(exit 4: the program's handlers got the device's signals)";
}

// --- A program that blocks every signal before its first runtime call, as a server that takes them
// with sigwait does (hostdevice/tests/blocked_signals_child.cpp, in a fresh process; with every
// signal blocked an alarm cannot end it, so the test kills it at its deadline).

std::string spawn_with_deadline(const char* mode, int seconds) {
  char* const argv[] = {const_cast<char*>(QDTEST_BLOCKED_SIGNALS_CHILD), const_cast<char*>(mode), nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, QDTEST_BLOCKED_SIGNALS_CHILD, nullptr, nullptr, argv, environ) != 0) return "no spawn";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return qdtest::child_outcome(status);
    if (done < 0) return "lost";
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return "hung";
}

struct BlockedCase {
  const char* mode;
  bool preempts;
};

void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.mode; }

class EverySignalBlocked : public HostDevice, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(EverySignalBlocked, TheDevicesThreadsStillTakeTheirSignals) {
  if (GetParam().preempts && qdtest::kRaceChecker)
    GTEST_SKIP() << "the race checker's build does not preempt device threads";
  EXPECT_EQ(spawn_with_deadline(GetParam().mode, 10), "exit 0") << "(steps: blocked_signals_child.cpp)";
}

INSTANTIATE_TEST_SUITE_P(Modes, EverySignalBlocked,
                         ::testing::Values(BlockedCase{"fault", false}, BlockedCase{"endless_spin", true},
                                           BlockedCase{"handoff", true}, BlockedCase{"sigwait", false},
                                           BlockedCase{"stream_work_first", false}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
