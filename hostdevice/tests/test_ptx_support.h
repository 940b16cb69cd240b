// Shared pieces of the tensor-core and async-copy tests: device buffers and a one-launch runner
// that reports whether the kernel faulted (and clears the sticky fault for the next case).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include <hostdevice/controls.h>
#include <hostdevice/cuda.h>

namespace qdtest {

template <class T>
class DeviceBuffer {
 public:
  explicit DeviceBuffer(std::size_t n) : n_(n) {
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&p_), n * sizeof(T)), cudaSuccess);
  }
  explicit DeviceBuffer(const std::vector<T>& host) : DeviceBuffer(host.size()) {
    EXPECT_EQ(cudaMemcpy(p_, host.data(), n_ * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer() { cudaFree(p_); }
  T* get() const { return p_; }
  std::vector<T> read() const {
    std::vector<T> out(n_);
    EXPECT_EQ(cudaMemcpy(out.data(), p_, n_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
  }

 private:
  std::size_t n_;
  T* p_ = nullptr;
};

// Runs Kernel<<<grid, block>>> and waits; true when it completed without a fault.
template <auto Kernel, class... Args>
bool run(dim3 grid, dim3 block, Args... args) {
  hostdevice::launch<Kernel>(grid, block, 0, nullptr, args...);
  const cudaError_t e = cudaDeviceSynchronize();
  if (e == cudaSuccess) return true;
  qdhd_device_reset();
  return false;
}

}  // namespace qdtest
