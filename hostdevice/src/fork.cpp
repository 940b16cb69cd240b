// Fork: before every fork the forking thread takes every ForkLock, by rank, and releases them after
// it, innermost first, in the parent and in the child. In the child each lock's own step then drops
// what belonged to the threads that are gone (stream threads, workers, the preemption monitor,
// which start again on demand, the work queued for them, other threads' captures).
//
// Every ForkLock is made while the library loads, by the thread that loads it (internal.h), and the
// steps are registered only once all are made: a fork while the library loads (another thread of a
// program that loads it with dlopen) runs none of them, and never meets the list, or a registry
// that a step clears, half made. The list is only read afterwards.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <vector>

#include "internal.h"
#include "sanitizer_hooks.h"

namespace hostdevice {
namespace detail {
namespace {

struct Enrolled {
  LockRank rank;
  void* lock;
  void (*take)(void*);
  void (*release)(void*, bool in_child);
  void (*in_child)();
};

// By rank. (Reached from the locks' constructors, which may run before this unit's own dynamic
// initialisation: made at its first use, which comes while the library loads.)
std::vector<Enrolled>& enrolled() {
  static auto* locks = new std::vector<Enrolled>;
  return *locks;
}

// (Constant-initialised: read by the locks' constructors, which may run before this unit's.)
bool g_steps_registered = false;

void enroll(const Enrolled& lock) {
  if (g_steps_registered) {
    // A fork from then on would leave this lock to the threads that hold it.
    std::fprintf(stderr, "host device: a lock made after its fork steps were registered (rank %d)\n",
                 static_cast<int>(lock.rank));
    std::abort();
  }
  std::vector<Enrolled>& locks = enrolled();
  const auto at = std::upper_bound(locks.begin(), locks.end(), lock.rank,
                                   [](LockRank r, const Enrolled& l) { return r < l.rank; });
  locks.insert(at, lock);
}

// The race checker sees none of it: the host device's own locks order nothing.
void before_fork() {
  StreamLockUnseen unseen;
  for (const Enrolled& l : enrolled()) l.take(l.lock);
}

void after_fork(bool in_child) {
  StreamLockUnseen unseen;
  const std::vector<Enrolled>& locks = enrolled();
  for (auto l = locks.rbegin(); l != locks.rend(); ++l) {
    l->release(l->lock, in_child);
    if (in_child && l->in_child != nullptr) l->in_child();
  }
}

void after_fork_in_parent() { after_fork(false); }
void after_fork_in_child() { after_fork(true); }

// Destroying one of them, or assigning over it, would end the process; joining it, never return.
auto* const g_abandoned = new std::vector<std::thread>;

template <class Mutex>
void take_as(void* lock) {
  static_cast<Mutex*>(lock)->lock();
}

template <class Mutex>
void release_as(void* lock, bool in_child) {
  auto* const m = static_cast<Mutex*>(lock);
  if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
    if (in_child) {
      sanitizer_lock_released(m);
      new (m) std::shared_mutex;
      return;
    }
  }
  m->unlock();
}

}  // namespace

template <class Mutex>
ForkLockOf<Mutex>::ForkLockOf(LockRank rank, void (*in_child)()) {
  Mutex* const lock = this;
  enroll(Enrolled{rank, lock, &take_as<Mutex>, &release_as<Mutex>, in_child});
}

template class ForkLockOf<std::mutex>;
template class ForkLockOf<std::shared_mutex>;

void abandon_thread(std::thread&& t) { g_abandoned->push_back(std::move(t)); }

ForkSharedLock g_thread_starts(LockRank::thread_starts);

namespace {
// This unit is initialised after every other of the library (the last one linked, which the
// CMakeLists sees to), so every lock is made by now. Registered never under a lock of its own: the
// C library holds its list of fork handlers while it runs them.
int register_fork_steps() {
  g_steps_registered = true;
  return ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
}
[[maybe_unused]] const int g_registered = register_fork_steps();
}  // namespace

}  // namespace detail
}  // namespace hostdevice
