// Signal handlers that a program installs after the device's, as crash reporters do, each handing a
// signal on to the handler it replaced: a host fault runs every one of them once, the newest first,
// and then the action before them; a kernel's fault is the device's and runs none of them. Each
// case runs in a child, which a host fault ends.
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <ostream>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "support.h"

namespace qdlh {

__global__ void fill_kernel(int* out, int value) { out[threadIdx.x] = value; }

// Marks gate[1] once it runs, waits until the host sets gate[0], then writes through `target`.
__global__ void fault_when_opened_kernel(int* gate, int* target) {
  __atomic_store_n(&gate[1], 1, __ATOMIC_RELEASE);
  while (__atomic_load_n(&gate[0], __ATOMIC_ACQUIRE) == 0) __nanosleep(1000);
  *target = 1;
}

}  // namespace qdlh

namespace {

using qdtest::HostDevice;
using qdtest::host_fault;

constexpr int kLater = 12;

// Each later handler writes its letter ('a' for the first installed) to qdtest::record_fd() before
// handing on.
struct sigaction g_replaced[kLater];

template <int I>
void later_handler(int sig, siginfo_t* info, void* context) {
  const char letter = static_cast<char>('a' + I);
  if (::write(qdtest::record_fd(), &letter, 1) != 1) ::_exit(90);
  const struct sigaction& r = g_replaced[I];
  if ((r.sa_flags & SA_SIGINFO) != 0) {
    r.sa_sigaction(sig, info, context);
  } else if (r.sa_handler == SIG_DFL) {
    ::signal(sig, SIG_DFL);  // the fault comes again, to the default action
  } else if (r.sa_handler != SIG_IGN) {
    r.sa_handler(sig);
  }
}

using Handler = void (*)(int, siginfo_t*, void*);
template <int... I>
constexpr std::array<Handler, sizeof...(I)> handlers_of(std::integer_sequence<int, I...>) {
  return {&later_handler<I>...};
}
constexpr auto kHandlers = handlers_of(std::make_integer_sequence<int, kLater>());

void install_later(int i) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = kHandlers[i];
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGSEGV, &sa, &g_replaced[i]);
}

// Grids that take the signal back from each later handler.
void grid() {
  int* out = qdtest::device_alloc<int>(32);
  hostdevice::launch<&qdlh::fill_kernel>(dim3(1), dim3(32), 0, nullptr, out, 7);
  cudaDeviceSynchronize();
  cudaFree(out);
}

struct ChainCase {
  const char* name;
  bool kernel_fault_first;  // a grid that faults after the last handler, then a device reset
  int goes_away;            // the later handler that restores what it replaced before the fault (-1: none)
  const char* record;       // '|' marks the kernel fault
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class LaterHandlers : public HostDevice, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(LaterHandlers, HostFaultRunsEachOnceNewestFirstAndKernelFaultRunsNone) {
  if (qdtest::kMemoryChecker || qdtest::kRaceChecker) GTEST_SKIP() << "the checkers report a host crash themselves";
  const ChainCase c = GetParam();
  const auto [outcome, record] = qdtest::in_child_recording([&] {
    for (int i = 0; i < kLater; ++i) {
      grid();
      install_later(i);
    }
    if (c.kernel_fault_first) {
      hostdevice::launch<&qdlh::fill_kernel>(dim3(1), dim3(32), 0, nullptr, static_cast<int*>(nullptr), 7);
      if (cudaDeviceSynchronize() != cudaErrorIllegalAddress) return 3;
      if (::write(qdtest::record_fd(), "|", 1) != 1) return 4;
      cudaDeviceReset();
    }
    if (c.goes_away >= 0) ::sigaction(SIGSEGV, &g_replaced[c.goes_away], nullptr);
    host_fault();
    return 0;
  }, 20);
  EXPECT_EQ(outcome, "signal " + std::to_string(SIGSEGV));
  EXPECT_EQ(record.substr(0, 64), c.record) << "(the first 64 letters)";
}

INSTANTIATE_TEST_SUITE_P(Chains, LaterHandlers,
                         ::testing::Values(ChainCase{"HostFault", false, -1, "lkjihgfedcba"},
                                           ChainCase{"KernelFaultThenHostFault", true, -1, "|lkjihgfedcba"},
                                           ChainCase{"NewestGoneByRestoring", false, 11, "kjihgfedcba"},
                                           ChainCase{"SixthGoneByRestoring", false, 5, "edcba"}),
                         [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

// A program that sets its handler between grids over and over: around some work, with the default
// action again in between (as Python code that restores the SIG_DFL that signal.signal returned
// does), or the same handler before every grid (a crash reporter that installs itself again
// whenever it finds itself replaced, and hands on to what it found: the device's handler). The
// device keeps no more of it than of the one handler, and a host fault runs that handler once
// before the default action (where the device's handler would hand the fault back to it).
struct TurnCase {
  const char* name;
  bool default_between;
};

void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class HandlerSetBetweenGrids : public HostDevice, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(HandlerSetBetweenGrids, TakesNoMoreMemoryEachTimeAndRunsOnceOnAHostFault) {
  if (qdtest::kMemoryChecker || qdtest::kRaceChecker) GTEST_SKIP() << "the checkers report a host crash themselves";
  const TurnCase c = GetParam();
  const auto [outcome, record] = qdtest::in_child_recording([&] {
    int* out = qdtest::device_alloc<int>(32);
    const auto in_turn = [&](int times) {
      for (int i = 0; i < times; ++i) {
        install_later(0);
        hostdevice::launch<&qdlh::fill_kernel>(dim3(1), dim3(32), 0, nullptr, out, 7);
        cudaDeviceSynchronize();
        if (!c.default_between) continue;
        ::signal(SIGSEGV, SIG_DFL);
        hostdevice::launch<&qdlh::fill_kernel>(dim3(1), dim3(32), 0, nullptr, out, 7);
        cudaDeviceSynchronize();
      }
    };
    in_turn(100);
    const long long before = static_cast<long long>(mallinfo2().uordblks);
    in_turn(2000);
    const long long grown = static_cast<long long>(mallinfo2().uordblks) - before;
    if (grown > 64 * 1024) {
      std::fprintf(stderr, "the heap grew by %lld bytes over 2000 rounds\n", grown);
      return 5;
    }
    install_later(0);
    grid();
    host_fault();
    return 0;
  }, 60);
  EXPECT_EQ(outcome, "signal " + std::to_string(SIGSEGV));
  EXPECT_EQ(record.substr(0, 16), "a") << "(the first 16 letters)";
}

INSTANTIATE_TEST_SUITE_P(Turns, HandlerSetBetweenGrids,
                         ::testing::Values(TurnCase{"WithTheDefaultActionBetween", true},
                                           TurnCase{"TheSameHandlerEachTime", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Installed while a grid runs, a later handler no longer comes first once the device has looked,
// within the grid: the grid's fault is the device's.
TEST_F(HostDevice, HandlerInstalledWhileAGridRunsIsTakenBackBeforeItsFault) {
  const auto [outcome, record] = qdtest::in_child_recording([] {
    grid();
    int* gate = nullptr;
    if (cudaHostAlloc(reinterpret_cast<void**>(&gate), 2 * sizeof(int), cudaHostAllocDefault) != cudaSuccess) return 2;
    gate[0] = gate[1] = 0;
    hostdevice::launch<&qdlh::fault_when_opened_kernel>(dim3(1), dim3(1), 0, nullptr, gate, static_cast<int*>(nullptr));
    while (__atomic_load_n(&gate[1], __ATOMIC_ACQUIRE) == 0) ::usleep(100);
    install_later(0);
    for (struct sigaction now;;) {
      ::sigaction(SIGSEGV, nullptr, &now);
      if ((now.sa_flags & SA_SIGINFO) == 0 || now.sa_sigaction != kHandlers[0]) break;
      ::usleep(100);
    }
    __atomic_store_n(&gate[0], 1, __ATOMIC_RELEASE);
    if (cudaDeviceSynchronize() != cudaErrorIllegalAddress) return 3;
    return qdtest::contains(qdhd_last_fault(), "kernel fault_when_opened_kernel") ? 0 : 4;
  }, 10);
  EXPECT_EQ(outcome, "exit 0");
  EXPECT_EQ(record, "") << "the later handler ran";
}

}  // namespace
