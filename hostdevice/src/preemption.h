// Preemption of device threads that run on and on without reaching a scheduling point (see
// preemption.cpp): a spin-wait on a plain volatile load lets the thread it waits for run.
#pragma once

#include <time.h>

#include <cstdint>

namespace hostdevice {
namespace detail {

struct KernelWork;

// Per OS thread: its timer and what the last tick saw running.
struct PreemptionState {
  timer_t timer{};
  int timer_state = 0;  // 0: not created yet, 1: created, -1: creation failed
  unsigned windows = 0;
  // Bumped at every switch between fibers; a tick that finds the same thread running and the same
  // count as the tick before preempts it.
  std::uint64_t switches = 0;
  std::uint64_t seen_switches = 0;
  const void* seen_thread = nullptr;
  PreemptionState() = default;
  PreemptionState(const PreemptionState&) = delete;
  PreemptionState& operator=(const PreemptionState&) = delete;
  ~PreemptionState();
};

// While it lives, the calling OS thread's timer runs: held around the blocks of one grid, so that
// host code and Python are never interrupted.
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
