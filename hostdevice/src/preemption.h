// Preemption of device threads that run on and on without reaching a scheduling point (see
// preemption.cpp): a spin-wait on a plain volatile load lets the thread it waits for run.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>

namespace hostdevice {
namespace detail {

struct KernelWork;

// Per OS thread, shared with the preemption monitor: whether the thread runs the blocks of a grid,
// and a count of its fiber switches, which stands still while one device thread keeps running.
struct PreemptionState {
  std::atomic<bool> active{false};
  std::atomic<std::uint64_t> switches{0};
  // The switch count at which the monitor asked for a preemption (the signal handler preempts only
  // if the thread has not switched since).
  std::atomic<std::uint64_t> requested{~std::uint64_t{0}};
  // A thread of the running block has been preempted: more of its threads may be spinning, so the
  // monitor preempts whatever runs at every look.
  std::atomic<bool> hot{false};
  // Since when (steady clock, ns) the preempted thread has found nothing else of its block to run.
  std::int64_t alone_since = 0;
  // A preemption request is on its way (set by the monitor, cleared by the handler), since when.
  std::atomic<bool> unanswered{false};
  std::int64_t requested_at = 0;
  unsigned windows = 0;
  int slot = -1;
  pthread_t thread{};

  // Only this OS thread writes them; the monitor needs no ordering, just the values.
  void note_switch() { switches.store(switches.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  void block_started() {
    hot.store(false, std::memory_order_relaxed);
    alone_since = 0;
  }

  PreemptionState() = default;
  PreemptionState(const PreemptionState&) = delete;
  PreemptionState& operator=(const PreemptionState&) = delete;
  ~PreemptionState();
};

// The real-time signal that preempts device threads, chosen when the library loads (0: nothing
// preempts). The device looks at its action as at the fault signals' (device_faults.cpp), whose
// handler calls take_preemption_signal first: true when it was the monitor's, and taken.
int preemption_signal();
bool take_preemption_signal(siginfo_t* info, void* context);

// While it lives, the monitor watches the calling OS thread: held around the blocks of one grid, so
// that host code and Python are never interrupted.
class PreemptionWindow {
 public:
  explicit PreemptionWindow(const KernelWork& w);
  ~PreemptionWindow();
  PreemptionWindow(const PreemptionWindow&) = delete;
  PreemptionWindow& operator=(const PreemptionWindow&) = delete;

 private:
  PreemptionState* state_ = nullptr;
};

}  // namespace detail
}  // namespace hostdevice
