#include "sampling/selection/selection_workspace.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include "frame/device_memory.h"

namespace quandrel {
namespace {

std::mutex g_workspace_mutex;
sel_word* g_workspace = nullptr;
std::uint64_t g_workspace_words = 0;
context_stamp g_workspace_context;

[[noreturn]] void raise_with_error(const char* prefix, cudaError_t err) {
  cudaGetLastError();
  throw std::runtime_error(std::string(prefix) + cudaGetErrorString(err));
}

}  // namespace

sel_word* selection_workspace(std::uint64_t extra_words) {
  std::lock_guard<std::mutex> lock(g_workspace_mutex);
  if (g_workspace_context.new_context(sampling_context())) {
    g_workspace = nullptr;
    g_workspace_words = 0;
  }
  const std::uint64_t needed = extra_words + ws_word::control;
  if (g_workspace_words >= needed) return g_workspace;
  // A byte count that wraps would allocate a small buffer recorded with a huge capacity.
  if (extra_words > (~std::uint64_t{0}) / 8 - ws_word::control) {
    raise_with_error("selection workspace alloc failed: ", cudaErrorMemoryAllocation);
  }
  void* fresh = nullptr;
  cudaError_t err = cudaMalloc(&fresh, needed * 8);
  if (err != cudaSuccess) raise_with_error("selection workspace alloc failed: ", err);
  err = cudaMemset(fresh, 0, needed * 8);
  // The fill runs on the legacy stream, which a caller's non-blocking stream does not wait for; it
  // must be complete before any stream can see the buffer.
  if (err == cudaSuccess) err = cudaStreamSynchronize(nullptr);
  if (err != cudaSuccess) {
    release_device_memory(fresh);
    raise_with_error("selection workspace zeroing failed: ", err);
  }
  // The smaller buffer is no longer used.
  release_device_memory(g_workspace);
  g_workspace = static_cast<sel_word*>(fresh);
  g_workspace_words = needed;
  return g_workspace;
}

void memset_async_or_throw(void* address, std::size_t bytes, cudaStream_t stream,
                           const char* label) {
  const cudaError_t err = cudaMemsetAsync(address, 0, bytes, stream);
  if (err != cudaSuccess) {
    cudaGetLastError();
    throw std::runtime_error(std::string(label) + " memset failed: " + cudaGetErrorString(err));
  }
}

}  // namespace quandrel
