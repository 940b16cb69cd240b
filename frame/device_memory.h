// Device buffers and guarded copies: the device side of a staged call, free of the bindings.
#pragma once

#include <cstddef>

#include "frame/errors.h"

namespace quandrel {

// Owner of one device allocation of a staged call; nothing is allocated for zero bytes.
// A failed allocation raises "cudaMalloc failed: <error text>".
class device_buffer {
 public:
  explicit device_buffer(std::size_t bytes);
  ~device_buffer();
  device_buffer(const device_buffer&) = delete;
  device_buffer& operator=(const device_buffer&) = delete;
  device_buffer(device_buffer&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  device_buffer& operator=(device_buffer&&) = delete;

  void* get() const { return ptr_; }
  template <class T>
  T* as() const { return static_cast<T*>(ptr_); }

 private:
  void* ptr_ = nullptr;
};

// Releases device memory with cudaFree (nothing for null). A release the runtime refuses is dropped
// with its error: the caller has nobody to report it to, and left set, the error would be reported
// by the next unrelated check under that check's label.
void release_device_memory(void* device_ptr);

// Synchronous copies; nothing happens for 0 bytes. Failures raise "H2D copy failed: ..." and
// "D2H copy failed: ...".
void copy_to_device(void* device_dst, const void* host_src, std::size_t bytes);
void copy_to_host(void* host_dst, const void* device_src, std::size_t bytes);

}  // namespace quandrel
