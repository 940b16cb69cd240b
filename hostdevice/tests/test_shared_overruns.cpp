// Static shared overruns: past a kernel's arrays (by one element, by a whole array, or as far as the
// tail that ends its module's thread-local storage) and into a neighbouring array, each the sticky
// illegal-address error naming the kernel, with the process alive. The kernels live in a module of
// their own (tail_kernels.cpp), so that nothing of the tests' own lies past their arrays.
#include <alloca.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

extern char** environ;

extern "C" void qdhd_test_tail_overrun(int from, int count, int stride, int* sink);
extern "C" void qdhd_test_neighbour_overrun(int* sink);

namespace {

using qdtest::contains;
using qdtest::HostDevice;

struct Overrun {
  const char* name;
  void (*launch)(int* sink);
  const char* kernel;
  // What the fault names: where the other builds find the overrun, and where the memory checker
  // reports it.
  const char* detail;
  const char* checked_detail;
};

void one_element_past(int* sink) { qdhd_test_tail_overrun(0, 33, 1, sink); }
void a_whole_array_past(int* sink) { qdhd_test_tail_overrun(0, 64, 1, sink); }
void into_the_tail_page(int* sink) { qdhd_test_tail_overrun(0, 1, 0, sink); }
void into_the_neighbour(int* sink) { qdhd_test_neighbour_overrun(sink); }

const Overrun kOverruns[] = {
    {"OneElementPast", &one_element_past, "tail_overrun_kernel",
     "block (0,0,0): static shared array values was written 0 bytes past its end", "use-after-poison"},
    {"AWholeArrayPast", &a_whole_array_past, "tail_overrun_kernel",
     "block (0,0,0): static shared array values was written 0 bytes past its end", "use-after-poison"},
    {"IntoTheTailPage", &into_the_tail_page, "tail_overrun_kernel", "thread (0,0,0): illegal write at address",
     "use-after-poison"},
    {"IntoTheNeighbour", &into_the_neighbour, "neighbour_overrun_kernel", "was written 0 bytes past its end",
     "use-after-poison"},
};

class SharedOverrun : public HostDevice, public ::testing::WithParamInterface<Overrun> {};

// With every seed: the schedule picks which thread writes first.
TEST_P(SharedOverrun, IsTheStickyErrorNamingTheKernel) {
  const Overrun& c = GetParam();
  int* sink = qdtest::device_alloc<int>(1);
  for (unsigned long long seed = 0; seed < 4; ++seed) {
    qdhd_set_schedule_seed(seed);
    c.launch(sink);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress) << "seed " << seed;
    const char* text = qdhd_last_fault();
    EXPECT_TRUE(contains(text, std::string("kernel ") + c.kernel)) << text;
    EXPECT_TRUE(contains(text, qdtest::kMemoryChecker ? c.checked_detail : c.detail)) << text;
    qdhd_device_reset();
  }
  // The OS threads that ran them run a well-behaved block of the same kernel normally.
  qdhd_test_tail_overrun(0, 32, 1, sink);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << qdhd_last_fault();
  EXPECT_EQ(qdtest::download(sink, 1)[0], 1);
  EXPECT_EQ(cudaFree(sink), cudaSuccess);
}
INSTANTIATE_TEST_SUITE_P(Kinds, SharedOverrun, ::testing::ValuesIn(kOverruns),
                         [](const auto& info) { return std::string(info.param.name); });

// How a program started with `args` ended ("exit N", "signal N"), or "hung" past its deadline.
std::string spawned_outcome(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return "not started";
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return "hung";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return qdtest::child_outcome(status);
}

// Strided overruns reach far past the array, over the tail of the module's storage: each launch
// is the sticky error, and the process lives on (strided_overrun_child.cpp, in a process of its own:
// an escaped write ends it or corrupts it). The kernel is the last of its module's arrays, in the
// executable itself or in a library loaded once blocks have run.
struct StridedCase {
  const char* name;
  const char* library;  // null: the kernel linked into the child
};
const StridedCase kStrided[] = {{"InTheExecutable", nullptr}, {"InALibraryLoadedLater", QDHD_STRIDED_KERNELS}};
void PrintTo(const StridedCase& c, std::ostream* os) { *os << c.name; }

class StridedOverrun : public ::testing::TestWithParam<StridedCase> {};

TEST_P(StridedOverrun, IsTheStickyErrorAndTheProcessLivesOn) {
  const StridedCase& c = GetParam();
  std::vector<std::string> args{QDHD_STRIDED_CHILD};
  if (c.library != nullptr) args.push_back(c.library);
  EXPECT_EQ(spawned_outcome(args), "exit 0");
}
INSTANTIATE_TEST_SUITE_P(Kernels, StridedOverrun, ::testing::ValuesIn(kStrided),
                         [](const auto& info) { return std::string(info.param.name); });

// Two kernel libraries linked at start-up: a block start fills only what is each one's own, and
// both tails stay inaccessible (two_libraries_child.cpp).
TEST(StaticShared, TwoLibrariesLinkedAtStartUpRunAndKeepTheirTails) {
  EXPECT_EQ(spawned_outcome({QDHD_TWO_LIBRARIES_CHILD}), "exit 0");
}

// The C library takes the static thread-local storage of the modules loaded at start-up (this
// executable's and tail_kernels', each with its arrays and its tail) from every thread's stack.
// A thread that asks for a small stack of its own still starts, and has half of it to use at
// least (in a child: a thread that overruns its stack ends the process).
void* touch_half_the_stack(void* stack_bytes) {
  const std::size_t bytes = *static_cast<const std::size_t*>(stack_bytes) / 2;
  volatile unsigned char* frame = static_cast<unsigned char*>(alloca(bytes));
  for (std::size_t i = 0; i < bytes; i += 64) frame[i] = 1;
  std::size_t sum = 0;
  for (std::size_t i = 0; i < bytes; i += 64) sum += frame[i];
  return reinterpret_cast<void*>(sum);
}

class SmallStack : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SmallStack, AThreadStartsAndUsesHalfOfIt) {
  const std::size_t bytes = GetParam() << 10;
  const std::string outcome = qdtest::in_child(
      [bytes] {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, bytes);
        pthread_t thread;
        const int rc = pthread_create(&thread, &attr, &touch_half_the_stack, const_cast<std::size_t*>(&bytes));
        pthread_attr_destroy(&attr);
        if (rc != 0) return 100 + rc;
        void* sum = nullptr;
        pthread_join(thread, &sum);
        return reinterpret_cast<std::size_t>(sum) == bytes / 2 / 64 ? 0 : 1;
      },
      20);
  EXPECT_EQ(outcome, "exit 0") << "exit 100 + N: pthread_create failed with error N (" << EINVAL << ": EINVAL)";
}
INSTANTIATE_TEST_SUITE_P(KiB, SmallStack, ::testing::Values(64, 128, 256),
                         [](const auto& info) { return std::to_string(info.param) + "KiB"; });

}  // namespace
