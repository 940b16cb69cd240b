// Fork: a child has only the forking thread. A lock that another thread held at the fork would stay
// held in the child for good, and the data it guarded half-changed; so before every fork the
// forking thread takes every lock of the host device a child can meet, and releases them after it,
// in the parent and in the child. The order is one: outermost first, as the locks nest everywhere
// else (a lock held while another is taken comes before it here), or the parent would deadlock
// against a thread that holds an inner lock and waits for an outer one. In the child each part also
// drops what belonged to the threads that are gone (stream threads, workers, the preemption
// monitor, which start again on demand, and the work queued for them).
#include <pthread.h>

#include <iterator>
#include <vector>

#include "internal.h"
#include "sanitizer_hooks.h"

namespace hostdevice {
namespace detail {
namespace {

struct ForkStep {
  void (*before)();
  void (*after)(bool in_child);
};

const ForkStep kSteps[] = {
    // Held while workers are joined, and a worker may need any lock below to finish its block.
    {&pools_before_fork, &pools_after_fork},
    // Held while a kernel's static arrays and launch bound are looked up.
    {&kernels_before_fork, &kernels_after_fork},
    {&kernel_statics_before_fork, &kernel_statics_after_fork},
    {&launch_bounds_before_fork, &launch_bounds_after_fork},
    // Captures and events hold streams, whose end takes the set of streams.
    {&captures_before_fork, &captures_after_fork},
    {&events_before_fork, &events_after_fork},
    {&streams_before_fork, &streams_after_fork},
    // Nothing is taken while any of these is held.
    {&memory_before_fork, &memory_after_fork},
    {&address_range_before_fork, &address_range_after_fork},
    {&static_shared_before_fork, &static_shared_after_fork},
    {&preemption_before_fork, &preemption_after_fork},
    {&errors_before_fork, &errors_after_fork},
    {&controls_before_fork, &controls_after_fork},
};

// The race checker sees none of it: the host device's own locks order nothing.
void before_fork() {
  StreamLockUnseen unseen;
  for (const ForkStep& s : kSteps) s.before();
}

void after_fork(bool in_child) {
  StreamLockUnseen unseen;
  for (auto s = std::rbegin(kSteps); s != std::rend(kSteps); ++s) s->after(in_child);
}

void after_fork_in_parent() { after_fork(false); }
void after_fork_in_child() { after_fork(true); }

// Registered when the library is loaded, never under a lock of its own: the C library holds its
// list of fork handlers while it runs them.
[[maybe_unused]] const int g_registered = ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

// Destroying one of them, or assigning over it, would end the process; joining it, never return.
auto* const g_abandoned = new std::vector<std::thread>;

}  // namespace

void abandon_thread(std::thread&& t) { g_abandoned->push_back(std::move(t)); }

}  // namespace detail
}  // namespace hostdevice
