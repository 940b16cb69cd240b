// What a family keeps for the process (device workspaces, pinned buffers, events, graphs, streams,
// kernel attributes) belongs to the device context it was made in, and cudaDeviceReset destroys
// that context: the handles must then be dropped, never passed to the runtime again (a stale device
// address may by now belong to a new allocation). A watch tells a new context by a marker kernel of
// its family whose dynamic shared memory limit it sets to a value no context starts with: function
// attributes go back to their defaults with the context. Reading the limit back is host-side work
// only, with no device round trip, and is allowed while a stream is being captured.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace quandrel {

class device_context_watch {
 public:
  explicit device_context_watch(const void* marker_kernel) : marker_(marker_kernel) {}
  device_context_watch(const device_context_watch&) = delete;
  device_context_watch& operator=(const device_context_watch&) = delete;

  // Asks the runtime (one call) and returns the generation of the current context, which changes
  // whenever a new context is seen. A failed query is not the caller's failure and leaves no error
  // behind: the generation stays, and the caller's own calls report a broken device.
  std::uint64_t look();
  // The generation the last look returned, without asking: for state only ever reached after a
  // look of the same call.
  std::uint64_t last_seen() const { return generation_.load(std::memory_order_acquire); }

 private:
  const void* const marker_;
  std::mutex mutex_;
  // Whether the marker was set in the context of the current generation. Until it is (the first
  // look, or one whose setting failed), finding the default is no sign of a new context.
  bool marked_ = false;
  std::atomic<std::uint64_t> generation_{0};
};

// The generation of the context that a family's kept state was made in, kept beside the state
// under its lock.
class context_stamp {
 public:
  // True once for each new context: the state must then be dropped (neither released nor used
  // again) and made anew. The first asks the runtime; the second takes what a look earlier in the
  // same call found.
  bool new_context(device_context_watch& watch) { return take(watch.look()); }
  bool new_context_since_look(const device_context_watch& watch) { return take(watch.last_seen()); }

 private:
  bool take(std::uint64_t generation) {
    if (generation == generation_) return false;
    generation_ = generation;
    return true;
  }
  std::uint64_t generation_ = 0;
};

// The watch of one family's marker kernel, made at first use and never destroyed, so that kept
// state released at exit can still look.
template <auto MarkerKernel>
device_context_watch& context_watch() {
  static device_context_watch* watch =
      new device_context_watch(reinterpret_cast<const void*>(MarkerKernel));
  return *watch;
}

}  // namespace quandrel
