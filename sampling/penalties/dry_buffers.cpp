// The two DRY device buffers: global pointers with a capacity, each behind its own mutex. They only
// grow (exactly to the request), are shared by every stream and are never freed; a reset destroys
// them, and the next request allocates anew.
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "frame/device_memory.h"
#include "sampling/penalties/dry.h"
#include "sampling/selection/selection_workspace.h"

namespace quandrel {
namespace {

struct grow_only_buffer {
  std::mutex mutex;
  void* address = nullptr;
  std::uint64_t capacity = 0;  // elements
  context_stamp context;
};

grow_only_buffer g_dry_pairs;
grow_only_buffer g_dry_scratch;

void* reserve(grow_only_buffer& buffer, std::uint64_t count, std::uint64_t element_bytes,
              const char* failure) {
  std::lock_guard<std::mutex> lock(buffer.mutex);
  if (buffer.context.new_context(sampling_context())) {
    buffer.address = nullptr;
    buffer.capacity = 0;
  }
  if (buffer.capacity >= count) return buffer.address;
  void* fresh = nullptr;
  // A byte count that wraps would record a small buffer with a huge capacity.
  if (count > UINT64_MAX / element_bytes ||
      cudaMalloc(&fresh, static_cast<std::size_t>(count * element_bytes)) != cudaSuccess) {
    (void)cudaGetLastError();
    throw std::runtime_error(failure);
  }
  release_device_memory(buffer.address);
  buffer.address = fresh;
  buffer.capacity = count;
  return fresh;
}

}  // namespace

std::int32_t* dry_pairs_buffer(std::uint64_t rows) {
  const std::uint64_t count = rows > UINT64_MAX / kDryListInts ? UINT64_MAX : rows * kDryListInts;
  return static_cast<std::int32_t*>(
      reserve(g_dry_pairs, count, sizeof(std::int32_t), "dry pairs alloc failed"));
}

float* dry_scratch_buffer(std::uint64_t count) {
  return static_cast<float*>(reserve(g_dry_scratch, count, sizeof(float), "dry scratch alloc failed"));
}

}  // namespace quandrel
