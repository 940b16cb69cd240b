#include "frame/device_memory.h"

namespace quandrel {

device_buffer::device_buffer(std::size_t bytes) {
  if (bytes == 0) return;
  if (cudaMalloc(&ptr_, bytes) != cudaSuccess) {
    ptr_ = nullptr;
    throw_cuda_error("cudaMalloc failed");
  }
}

device_buffer::~device_buffer() { release_device_memory(ptr_); }

void release_device_memory(void* device_ptr) {
  if (device_ptr != nullptr && cudaFree(device_ptr) != cudaSuccess) (void)cudaGetLastError();
}

void copy_to_device(void* device_dst, const void* host_src, std::size_t bytes) {
  if (bytes == 0) return;
  if (cudaMemcpy(device_dst, host_src, bytes, cudaMemcpyHostToDevice) != cudaSuccess)
    throw_cuda_error("H2D copy failed");
}

void copy_to_host(void* host_dst, const void* device_src, std::size_t bytes) {
  if (bytes == 0) return;
  if (cudaMemcpy(host_dst, device_src, bytes, cudaMemcpyDeviceToHost) != cudaSuccess)
    throw_cuda_error("D2H copy failed");
}

}  // namespace quandrel
