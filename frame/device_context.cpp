#include "frame/device_context.h"

#include "frame/platform.h"

namespace quandrel {
namespace {

// Below the default limit of every device (48 KiB less the marker's static shared memory, none),
// so that any device accepts it.
constexpr int kMarkerSharedBytes = 1024 + 8;

}  // namespace

std::uint64_t device_context_watch::look() {
  std::lock_guard<std::mutex> lock(mutex_);
  cudaFuncAttributes attributes{};
  if (cudaFuncGetAttributes(&attributes, marker_) != cudaSuccess) {
    (void)cudaGetLastError();
  } else if (attributes.maxDynamicSharedSizeBytes != kMarkerSharedBytes) {
    if (marked_) generation_.fetch_add(1, std::memory_order_acq_rel);
    marked_ = cudaFuncSetAttribute(marker_, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                   kMarkerSharedBytes) == cudaSuccess;
    if (!marked_) (void)cudaGetLastError();
  }
  return generation_.load(std::memory_order_relaxed);
}

}  // namespace quandrel
