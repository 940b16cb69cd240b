// Shared pieces of the host device's tests: a fixture that starts every test from a reset device,
// device buffers, and a gate kernel that holds a stream until the host opens it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <hostdevice/controls.h>
#include <hostdevice/cuda.h>

namespace qdtest {

// Which checker this build carries (scripts/sanitize.sh); some reports differ between them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryChecker = true;
#else
constexpr bool kMemoryChecker = false;
#endif
#if defined(QDHD_SANITIZE_THREAD)
constexpr bool kRaceChecker = true;
#else
constexpr bool kRaceChecker = false;
#endif
// What only the g++ builds check (the race checker's build is clang's): `__launch_bounds__`
// (hostdevice/qualifiers.h), and the alignment of a vector copied whole (clang checks its members).
#if defined(__clang__)
constexpr bool kLaunchBoundsEnforced = false;
constexpr bool kWholeVectorAlignmentChecked = false;
#else
constexpr bool kLaunchBoundsEnforced = true;
constexpr bool kWholeVectorAlignmentChecked = true;
#endif

class HostDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    qdhd_device_reset();
    qdhd_reset_counters();
  }
  void TearDown() override {
    const std::string unseen = qdhd_unobserved_fault();
    qdhd_device_reset();
    EXPECT_EQ(unseen, "") << "the device faulted and no call reported it";
  }
};

template <class T>
T* device_alloc(std::size_t n) {
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, n * sizeof(T)), cudaSuccess);
  return static_cast<T*>(p);
}

template <class T>
T* upload(const std::vector<T>& v) {
  T* p = device_alloc<T>(v.size());
  EXPECT_EQ(cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  return p;
}

template <class T>
std::vector<T> download(const T* p, std::size_t n) {
  std::vector<T> v(n);
  EXPECT_EQ(cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return v;
}

// Spins (yielding) until the pinned flag turns non-zero.
__global__ inline void gate_kernel(const int* flag) {
  while (__atomic_load_n(flag, __ATOMIC_ACQUIRE) == 0) __nanosleep(1000);
}

// A pinned flag that gate_kernel waits on.
struct Gate {
  int* flag = nullptr;
  Gate() {
    EXPECT_EQ(cudaHostAlloc(reinterpret_cast<void**>(&flag), sizeof(int), cudaHostAllocDefault), cudaSuccess);
    *flag = 0;
  }
  ~Gate() {
    open();
    cudaDeviceSynchronize();
    cudaFreeHost(flag);
  }
  void hold(cudaStream_t s) { hostdevice::launch<&gate_kernel>(dim3(1), dim3(1), 0, s, flag); }
  void open() { __atomic_store_n(flag, 1, __ATOMIC_RELEASE); }
};

// How a child process ended: "exit N", "hung" (its alarm went off) or "signal N".
inline std::string child_outcome(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGALRM ? "hung" : "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Runs `body` in a forked child, which its return value ends (an alarm after `seconds`), and tells
// how it ended: a death or a hang there fails the test instead of ending or stalling the suite.
template <class F>
std::string in_child(F body, unsigned seconds) {
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::alarm(seconds);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return "lost";
  return child_outcome(status);
}

// A child's handlers write what they saw to `record_fd()` (a pipe's write end in the child).
inline int& record_fd() {
  static int fd = -1;
  return fd;
}

// Runs `body` as in_child; how it ended, and what was written to record_fd() there.
template <class F>
std::pair<std::string, std::string> in_child_recording(F body, unsigned seconds) {
  int fds[2];
  if (::pipe(fds) != 0) return {"no pipe", ""};
  record_fd() = fds[1];
  const std::string outcome = in_child([&] {
    ::close(fds[0]);
    return body();
  }, seconds);
  ::close(fds[1]);
  std::string record;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) record.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return {outcome, record};
}

// A write to a page nobody may touch, outside any device thread.
inline void host_fault() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

inline bool contains(const char* text, const std::string& part) {
  return text != nullptr && std::string(text).find(part) != std::string::npos;
}

}  // namespace qdtest
