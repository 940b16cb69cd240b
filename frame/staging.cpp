#include "frame/staging.h"

#include <stdexcept>

namespace quandrel {

device_buffer::device_buffer(std::size_t bytes) {
  if (bytes == 0) return;
  if (cudaMalloc(&ptr_, bytes) != cudaSuccess) {
    ptr_ = nullptr;
    throw_cuda_error("cudaMalloc failed");
  }
}

device_buffer::~device_buffer() {
  if (ptr_ != nullptr) (void)cudaFree(ptr_);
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

bool same_shape(const pybind11::array& a, const pybind11::array& b) {
  if (a.ndim() != b.ndim()) return false;
  for (pybind11::ssize_t d = 0; d < a.ndim(); ++d)
    if (a.shape(d) != b.shape(d)) return false;
  return true;
}

void* writable_data(pybind11::array& a) {
  // mutable_data() raises std::domain_error for a read-only array; the text and the Python type
  // (ValueError) must be the module's own.
  if (!a.writeable()) throw std::invalid_argument("array is not writeable");
  return a.mutable_data();
}

}  // namespace quandrel
