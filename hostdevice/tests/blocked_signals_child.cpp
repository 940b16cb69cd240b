// Started by test_signal_delivery.cpp: blocks every signal before its first runtime call, as a
// server that takes its signals with sigwait does, so that every thread it starts (the device's
// too) begins with them blocked; then, by its argument:
//   fault         a kernel's null write is cudaErrorIllegalAddress, and the device works after a reset;
//   endless_spin  a spin on a plain volatile load that nothing ends is cudaErrorLaunchTimeout once the
//                 watchdog's second has passed (only a preemption looks at the watchdog there), and
//                 the device's preemption signals did not pile up queued meanwhile;
//   handoff       a spin that only a preemption lets finish completes, under several seeds;
//   sigwait       the fault signals and the preemption signal, sent to the process while grids
//                 run, are each taken by sigtimedwait here, none by the device's threads, and the
//                 grid they were sent during succeeds;
//   stream_work_first  so are the fault signals sent after a stream's copies, memset and event,
//                 before any kernel.
// Its own thread's mask stays as it set it. Exits 0 when all of it held; otherwise with the step,
// named on stderr.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <hostdevice/controls.h>
#include <hostdevice/cuda.h>

#include "failed_step.h"
#include "spin_kernels.h"

namespace qdbs {

__global__ void null_write_kernel(int* target) {
  if (threadIdx.x == 9) *target = 1;
}

__global__ void fill_kernel(int* out, int value) { out[threadIdx.x] = value; }

__global__ void endless_spin_kernel(int* flag) {
  volatile int* const ready = flag;
  while (*ready == 0) {
  }
}

__global__ void busy_kernel(int* out, int rounds) {
  volatile int sum = 0;
  for (int r = 0; r < rounds; ++r) sum = sum + (r ^ static_cast<int>(threadIdx.x));
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

}  // namespace qdbs

namespace {

int fail(int step, const char* what, cudaError_t error = cudaSuccess) {
  return qdtest::failed_step("blocked_signals_child", step, what, error);
}

// The first of SigQ's two numbers: signals queued for this process's user.
long queued_signals() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  long queued = -1;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "SigQ: %ld", &queued) == 1) break;
  std::fclose(f);
  return queued;
}

int fault() {
  hostdevice::launch<&qdbs::null_write_kernel>(dim3(2), dim3(32), 0, nullptr, static_cast<int*>(nullptr));
  const cudaError_t error = cudaDeviceSynchronize();
  if (error != cudaErrorIllegalAddress) return fail(10, "the kernel's null write", error);
  cudaDeviceReset();
  int* out = nullptr;
  if (cudaMalloc(reinterpret_cast<void**>(&out), 32 * sizeof(int)) != cudaSuccess) return fail(11, "cudaMalloc");
  hostdevice::launch<&qdbs::fill_kernel>(dim3(1), dim3(32), 0, nullptr, out, 5);
  std::vector<int> host(32);
  const cudaError_t copied = cudaMemcpy(host.data(), out, 32 * sizeof(int), cudaMemcpyDeviceToHost);
  if (copied != cudaSuccess || host != std::vector<int>(32, 5)) return fail(12, "a grid after the reset", copied);
  return 0;
}

int endless_spin() {
  int* flag = nullptr;
  if (cudaMalloc(reinterpret_cast<void**>(&flag), sizeof(int)) != cudaSuccess) return fail(20, "cudaMalloc");
  cudaMemset(flag, 0, sizeof(int));
  hostdevice::launch<&qdbs::endless_spin_kernel>(dim3(1), dim3(32), 0, nullptr, flag);
  const cudaError_t error = cudaDeviceSynchronize();
  if (error != cudaErrorLaunchTimeout) return fail(21, "the endless spin", error);
  const long queued = queued_signals();
  if (queued < 0 || queued >= 16) {
    std::fprintf(stderr, "blocked_signals_child: %ld signals queued\n", queued);
    return fail(22, "signals queued after the timeout");
  }
  return 0;
}

int handoff() {
  int* flag = nullptr;
  int* out = nullptr;
  if (cudaMalloc(reinterpret_cast<void**>(&flag), sizeof(int)) != cudaSuccess ||
      cudaMalloc(reinterpret_cast<void**>(&out), 32 * sizeof(int)) != cudaSuccess)
    return fail(30, "cudaMalloc");
  for (int seed = 1; seed <= 4; ++seed) {
    qdhd_set_schedule_seed(seed);
    cudaMemset(flag, 0, sizeof(int));
    hostdevice::launch<&qdspin::spin_handoff_kernel>(dim3(1), dim3(64), 0, nullptr, flag, out);
    std::vector<int> host(32);
    const cudaError_t copied = cudaMemcpy(host.data(), out, 32 * sizeof(int), cudaMemcpyDeviceToHost);
    if (copied != cudaSuccess || host != std::vector<int>(32, 1)) return fail(31, "the hand-off", copied);
  }
  return 0;
}

// Sends `sig` to the process and takes it here with sigtimedwait.
int send_and_take(int sig, int round) {
  union sigval value;
  value.sival_int = round;
  if (sig >= SIGRTMIN ? ::sigqueue(::getpid(), sig, value) != 0 : ::kill(::getpid(), sig) != 0)
    return fail(52, "sending a signal");
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  const struct timespec wait = {0, 400 * 1000 * 1000};
  siginfo_t info;
  int taken = -1;
  do {  // (as sigwait does: another thread can take a signal this one was woken for)
    taken = ::sigtimedwait(&one, &info, &wait);
  } while (taken < 0 && errno == EINTR);
  if (taken != sig) {
    std::fprintf(stderr, "blocked_signals_child: signal %d of round %d not taken here (%s)\n", sig, round,
                 taken < 0 ? std::strerror(errno) : "another");
    return fail(53, "a signal sent to the process");
  }
  return 0;
}

// The device's own threads are there (the workers of a grid of many blocks, a stream's thread in
// a grid held open, others between grids) when each signal comes, five times over.
int sigwait_server() {
  int* out = nullptr;
  int* gate = nullptr;
  if (cudaMalloc(reinterpret_cast<void**>(&out), 64 * 32 * sizeof(int)) != cudaSuccess ||
      cudaHostAlloc(reinterpret_cast<void**>(&gate), sizeof(int), cudaHostAllocDefault) != cudaSuccess)
    return fail(50, "cudaMalloc");
  *gate = 0;
  hostdevice::launch<&qdbs::busy_kernel>(dim3(64), dim3(32), 0, nullptr, out, 1000);
  if (cudaDeviceSynchronize() != cudaSuccess) return fail(51, "the grid that starts the workers");
  hostdevice::launch<&qdbs::endless_spin_kernel>(dim3(1), dim3(1), 0, nullptr, gate);
  hostdevice::launch<&qdbs::busy_kernel>(dim3(64), dim3(32), 0, nullptr, out, 1000);
  // (The device's preemption signal in this process: nothing else takes the real-time ones.)
  const int sent[] = {SIGSEGV, SIGBUS, SIGABRT, SIGRTMAX - 2};
  for (int round = 0; round < 5; ++round)
    for (const int sig : sent)
      if (const int failed = send_and_take(sig, round)) return failed;
  __atomic_store_n(gate, 1, __ATOMIC_RELEASE);
  const cudaError_t error = cudaDeviceSynchronize();
  if (error != cudaSuccess) return fail(54, "the grids the signals were sent during", error);
  return 0;
}

// Only copies, a memset and an event on a stream of its own, no kernel: the stream's thread is the
// device's only one when the signals come.
int stream_work_first() {
  cudaStream_t stream = nullptr;
  cudaEvent_t event = nullptr;
  int* out = nullptr;
  static int host[1024];
  if (cudaStreamCreate(&stream) != cudaSuccess || cudaEventCreate(&event) != cudaSuccess ||
      cudaMalloc(reinterpret_cast<void**>(&out), sizeof host) != cudaSuccess)
    return fail(60, "a stream, an event and memory");
  cudaMemsetAsync(out, 0, sizeof host, stream);
  cudaMemcpyAsync(out, host, sizeof host, cudaMemcpyHostToDevice, stream);
  cudaEventRecord(event, stream);
  const cudaError_t done = cudaStreamSynchronize(stream);
  if (done != cudaSuccess) return fail(61, "the stream's work", done);
  for (const int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE})
    if (const int failed = send_and_take(sig, 0)) return failed;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string mode = argv[1];
  ::setenv("QDHD_WATCHDOG_SECONDS", "1", 1);
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  sigset_t mine;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  const int result = mode == "fault"          ? fault()
                     : mode == "endless_spin" ? endless_spin()
                     : mode == "handoff"      ? handoff()
                     : mode == "sigwait"      ? sigwait_server()
                     : mode == "stream_work_first" ? stream_work_first()
                                              : 3;
  if (result != 0) return result;
  sigset_t now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  for (int s = 1; s <= SIGRTMAX; ++s)
    if (sigismember(&mine, s) != sigismember(&now, s)) return fail(40, "the program's own mask changed");
  return 0;
}
