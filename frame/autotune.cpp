#include "frame/autotune.h"
#include "frame/errors.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace quandrel {

namespace {

constexpr int candidates[] = {128, 256, 512, 1024};
constexpr int warmup_runs = 3;
constexpr int timed_runs = 8;

// Keyed by the key's text, so two spellings of one constant share an entry.
using autotune_key = std::pair<std::string, std::int64_t>;

std::map<autotune_key, int>& autotune_cache() {
  static std::map<autotune_key, int> cache;
  return cache;
}

std::mutex& autotune_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Destroys only the events that were created, and leaves no error of the destruction behind.
struct event_pair {
  cudaEvent_t start = nullptr;
  cudaEvent_t stop = nullptr;
  bool have_start = false;
  bool have_stop = false;
  ~event_pair() {
    if (have_start) (void)cudaEventDestroy(start);
    if (have_stop) (void)cudaEventDestroy(stop);
    (void)cudaGetLastError();
  }
};

}  // namespace

int autotune_block_size(const char* key, std::int64_t shape_key, const std::function<void(int)>& run,
                        cudaStream_t stream, int lo, int hi) {
  auto& cache = autotune_cache();
  std::lock_guard<std::mutex> lock(autotune_mutex());
  autotune_key id(key, shape_key);
  if (auto hit = cache.find(id); hit != cache.end()) return hit->second;

  // An error left pending by earlier work belongs to the caller, not to a candidate: the warm-up
  // runs below would clear it while skipping the candidate. Hand back the untuned size without
  // launching anything, so that the caller's own launch and launch check report it exactly as they
  // would without the tuner; nothing is stored and the shape is tuned on a later clean call.
  const int untuned = std::min(hi, std::max(lo, 256));
  if (cudaPeekAtLastError() != cudaSuccess) return untuned;

  event_pair events;
  events.have_start = cudaEventCreate(&events.start) == cudaSuccess;
  events.have_stop = events.have_start && cudaEventCreate(&events.stop) == cudaSuccess;
  if (!events.have_stop) {
    (void)cudaGetLastError();
    cache.emplace(std::move(id), untuned);
    return untuned;
  }

  int best = 256;
  float best_ms = 1e30f;
  for (const int c : candidates) {
    if (c < lo || c > hi) continue;
    try {
      for (int i = 0; i < warmup_runs; ++i) run(c);
    } catch (const std::runtime_error&) {
      (void)cudaGetLastError();
      continue;
    }
    // A failed record, wait or read skips the candidate; its error is cleared before the next
    // run's launch check could mistake it for a failed launch.
    float elapsed = 0.0f;
    if (cudaEventRecord(events.start, stream) != cudaSuccess) {
      (void)cudaGetLastError();
      continue;
    }
    for (int i = 0; i < timed_runs; ++i) run(c);  // a failure here reaches the caller
    if (cudaEventRecord(events.stop, stream) != cudaSuccess ||
        cudaEventSynchronize(events.stop) != cudaSuccess ||
        cudaEventElapsedTime(&elapsed, events.start, events.stop) != cudaSuccess) {
      (void)cudaGetLastError();
      continue;
    }
    if (elapsed < best_ms) {
      best_ms = elapsed;
      best = c;
    }
  }
  (void)cudaGetLastError();
  cache.emplace(std::move(id), best);
  return best;
}

int row_block_size(const char* key, int rows, int cols, const std::function<void(int)>& run,
                   cudaStream_t stream, int lo, int hi) {
  if (stream_is_capturing(stream)) return 256;
  return autotune_block_size(key, autotune_shape_key(rows, cols), run, stream, lo, hi);
}

}  // namespace quandrel
