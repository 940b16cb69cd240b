// Started by test_process.cpp: forks 100 children while four threads use the device, each on a
// stream of its own (one launches grids, one makes and destroys streams and events, one captures
// graphs in thread-local mode and launches them, one allocates and frees). Each child allocates,
// launches, synchronises the device and copies back under an alarm. Exits 0 when every child did
// all of it; otherwise with 1, each child that did not named on stderr (its step, or "hung").
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <hostdevice/controls.h>
#include <hostdevice/cuda.h>

#if defined(QDHD_SANITIZE_THREAD)
// The race checker's runtime ends a child of a multithreaded process when it starts a thread,
// unless told otherwise (such a child runs unchecked).
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#else
// Every sigaction call of the process takes 200 us longer, as on a loaded machine, so that a lock
// held around one is held long enough for forks to meet it. (The race checker's runtime, linked
// into the program, defines sigaction as its own interceptor, which this would replace.)
extern "C" int sigaction(int sig, const struct sigaction* act, struct sigaction* old) noexcept {
  using Sigaction = int (*)(int, const struct sigaction*, struct sigaction*);
  static const auto next = reinterpret_cast<Sigaction>(::dlsym(RTLD_NEXT, "sigaction"));
  const struct timespec pause = {0, 200 * 1000};
  ::nanosleep(&pause, nullptr);
  return next(sig, act, old);
}
#endif

namespace qdf {

// Each thread writes its element; the first then raises its block's flag after a fence, through a
// volatile store (of which the race checker's build keeps a mark, under a lock of its own).
__global__ void add_and_flag_kernel(const int* in, int* out, int* flags) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  out[i] = in[i] + 1;
  if (threadIdx.x == 0) {
    __threadfence();
    volatile int* const flag = flags + blockIdx.x;
    *flag = 1;
  }
}

}  // namespace qdf

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(QDHD_SANITIZE_THREAD)
constexpr bool kChecker = true;
#else
constexpr bool kChecker = false;
#endif
constexpr int kForks = 100;
constexpr int kChildSeconds = 10;
constexpr int kBlocks = 4;
constexpr int kThreads = 64;
constexpr int kElements = kBlocks * kThreads;

struct Buffers {
  int* in = nullptr;
  int* out = nullptr;
  int* flags = nullptr;
  bool made() {
    return cudaMalloc(reinterpret_cast<void**>(&in), kElements * sizeof(int)) == cudaSuccess &&
           cudaMalloc(reinterpret_cast<void**>(&out), kElements * sizeof(int)) == cudaSuccess &&
           cudaMalloc(reinterpret_cast<void**>(&flags), kBlocks * sizeof(int)) == cudaSuccess;
  }
  void launch(cudaStream_t s) {
    hostdevice::launch<&qdf::add_and_flag_kernel>(dim3(kBlocks), dim3(kThreads), 0, s, static_cast<const int*>(in),
                                                  out, flags);
  }
  bool freed() { return cudaFree(in) == cudaSuccess && cudaFree(out) == cudaSuccess && cudaFree(flags) == cudaSuccess; }
};

// What a child does, as an exit code: 0 when every step worked.
int child_work() {
  std::vector<int> host(kElements);
  for (int i = 0; i < kElements; ++i) host[i] = 5 * i;
  Buffers b;
  if (!b.made()) return 10;
  if (cudaMemcpy(b.in, host.data(), kElements * sizeof(int), cudaMemcpyHostToDevice) != cudaSuccess) return 11;
  b.launch(nullptr);
  if (cudaGetLastError() != cudaSuccess) return 12;
  if (cudaDeviceSynchronize() != cudaSuccess) return 13;
  std::vector<int> out(kElements, -1);
  if (cudaMemcpy(out.data(), b.out, kElements * sizeof(int), cudaMemcpyDeviceToHost) != cudaSuccess) return 14;
  for (int i = 0; i < kElements; ++i)
    if (out[i] != 5 * i + 1) return 15;
  if (!b.freed()) return 16;
  return 0;
}

std::string outcome(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGALRM ? "hung" : "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

std::atomic<bool> g_stop{false};
std::atomic<int> g_failed_step{0};

// Runs `round` until told to stop, counting rounds; a round that fails stops the thread and names it.
template <class F>
std::thread user(std::atomic<int>& rounds, F round) {
  return std::thread([&rounds, round]() mutable {
    while (!g_stop.load()) {
      if (const int step = round()) {
        g_failed_step = step;
        return;
      }
      ++rounds;
    }
  });
}

}  // namespace

int main() {
  ::alarm(280);
  qdhd_set_worker_threads(2);
  std::atomic<int> rounds[4] = {};
  std::vector<std::thread> users;
  users.push_back(user(rounds[0], [b = Buffers{}, s = cudaStream_t{}]() mutable {
    if (s == nullptr && (cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking) != cudaSuccess || !b.made())) return 101;
    b.launch(s);
    return cudaStreamSynchronize(s) == cudaSuccess ? 0 : 102;
  }));
  users.push_back(user(rounds[1], [b = Buffers{}, own = cudaStream_t{}]() mutable {
    if (own == nullptr && (cudaStreamCreateWithFlags(&own, cudaStreamNonBlocking) != cudaSuccess || !b.made()))
      return 201;
    cudaStream_t s;
    cudaEvent_t e;
    if (cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking) != cudaSuccess) return 202;
    if (cudaEventCreate(&e) != cudaSuccess) return 203;
    // Work on the new stream starts a thread for it; under a checker a thread that starts fills its
    // allocator cache (see below), and the work goes to a stream that has one.
    const cudaStream_t on = kChecker ? own : s;
    b.launch(on);
    if (cudaEventRecord(e, on) != cudaSuccess || cudaEventSynchronize(e) != cudaSuccess) return 204;
    return cudaEventDestroy(e) == cudaSuccess && cudaStreamDestroy(s) == cudaSuccess ? 0 : 205;
  }));
  users.push_back(user(rounds[2], [b = Buffers{}, s = cudaStream_t{}]() mutable {
    if (s == nullptr && (cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking) != cudaSuccess || !b.made())) return 301;
    cudaGraph_t g;
    cudaGraphExec_t x;
    if (cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal) != cudaSuccess) return 302;
    b.launch(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the host's work between the two
    b.launch(s);
    if (cudaStreamEndCapture(s, &g) != cudaSuccess) return 303;
    if (cudaGraphInstantiate(&x, g, 0) != cudaSuccess || cudaGraphLaunch(x, s) != cudaSuccess) return 304;
    if (cudaStreamSynchronize(s) != cudaSuccess) return 305;
    return cudaGraphExecDestroy(x) == cudaSuccess && cudaGraphDestroy(g) == cudaSuccess ? 0 : 306;
  }));
  users.push_back(user(rounds[3], [host = std::vector<int>(kElements, 7)]() {
    Buffers b;
    if (!b.made()) return 401;
    if (cudaMemcpy(b.in, host.data(), kElements * sizeof(int), cudaMemcpyHostToDevice) != cudaSuccess) return 402;
    return b.freed() ? 0 : 403;
  }));
  // The checkers' runtimes take no lock of their allocators around a fork: a child forked while
  // another thread fills its allocator cache, as a thread does many times as it starts (and a block
  // worker once more, for its state), waits for that lock for good. The forks start once the threads
  // have settled.
  for (auto& r : rounds)
    while (r.load() < 20 && g_failed_step.load() == 0) std::this_thread::yield();
  int failed = 0;
  for (int i = 0; i < kForks && failed < 3 && g_failed_step.load() == 0; ++i) {
    const pid_t child = ::fork();
    if (child < 0) {
      std::perror("fork_child: fork");
      return 2;
    }
    if (child == 0) {
      ::alarm(kChildSeconds);
      ::_exit(child_work());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return 2;
    if (status != 0) {
      std::fprintf(stderr, "fork_child: child %d of %d: %s (steps: fork_child.cpp)\n", i + 1, kForks,
                   outcome(status).c_str());
      ++failed;
    }
  }
  g_stop = true;
  for (std::thread& t : users) t.join();
  if (g_failed_step.load() != 0) {
    std::fprintf(stderr, "fork_child: a thread of the parent failed at step %d (%s)\n", g_failed_step.load(),
                 qdhd_last_fault());
    return 3;
  }
  return failed == 0 ? 0 : 1;
}
