// Started by test_fork_timing.cpp, many times: a program that does not link the host device but
// loads it with dlopen, as Python loads an extension, after registering a fork handler of its own
// that takes 20 ms. One thread makes the library's first runtime call while the main thread forks:
// the call begins while the fork runs its handlers (the library's first, as it registered them
// last; then this one's). With the argument "while-loading", another thread forks over and over
// while the library loads instead (and its children exit at once). Either way the child of the
// main thread's fork (under an alarm) uses the device and exits 0. Exits with 0 when that child
// did; otherwise with 1, how it ended on stderr.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

std::atomic<bool> g_forking{false};

void slow_prepare() {
  g_forking.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

using GetDeviceCount = int (*)(int*);
using Malloc = int (*)(void**, std::size_t);
using Free = int (*)(void*);

// Forks until `loaded`: 1 when a child did not exit 0 at once.
int fork_until(const std::atomic<bool>& loaded) {
  int failed = 0;
  while (!loaded.load() && failed == 0) {
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) ::_exit(0);
    int status = 0;
    failed = ::waitpid(child, &status, 0) != child || status != 0;
  }
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  ::alarm(20);
  const bool while_loading = argc > 1 && std::strcmp(argv[1], "while-loading") == 0;
  std::atomic<bool> loaded{false};
  std::atomic<int> fork_failed{0};
  std::thread forker;
  if (while_loading) {
    forker = std::thread([&] { fork_failed = fork_until(loaded); });
  } else {
    ::pthread_atfork(&slow_prepare, nullptr, nullptr);
  }
  void* lib = ::dlopen(QDHD_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  loaded = true;
  if (forker.joinable()) forker.join();
  if (fork_failed.load() != 0) {
    std::fprintf(stderr, "dlopen_fork_child: a child forked while the library loaded failed\n");
    return 1;
  }
  if (lib == nullptr) {
    std::fprintf(stderr, "dlopen_fork_child: %s\n", ::dlerror());
    return 2;
  }
  const auto device_count = reinterpret_cast<GetDeviceCount>(::dlsym(lib, "qdhd_cudaGetDeviceCount"));
  const auto device_malloc = reinterpret_cast<Malloc>(::dlsym(lib, "qdhd_cudaMalloc"));
  const auto device_free = reinterpret_cast<Free>(::dlsym(lib, "qdhd_cudaFree"));
  if (device_count == nullptr || device_malloc == nullptr || device_free == nullptr) return 3;
  std::thread first_call([&] {
    if (while_loading) return;
    while (!g_forking.load()) std::this_thread::yield();
    int n = 0;
    device_count(&n);
  });
  const pid_t child = ::fork();
  if (child < 0) return 4;
  if (child == 0) {
    ::alarm(3);
    int n = 0;
    if (device_count(&n) != 0 || n != 1) ::_exit(10);
    void* p = nullptr;
    if (device_malloc(&p, 4096) != 0) ::_exit(11);
    ::_exit(device_free(p) == 0 ? 0 : 12);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return 5;
  first_call.join();
  if (status == 0) return 0;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    std::fprintf(stderr, "dlopen_fork_child: the child hung\n");
  } else if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "dlopen_fork_child: the child died by signal %d\n", WTERMSIG(status));
  } else {
    std::fprintf(stderr, "dlopen_fork_child: the child exited %d\n", WEXITSTATUS(status));
  }
  return 1;
}
