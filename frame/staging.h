// Device buffers, guarded copies and the generic staged call shared by every staged function.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include <pybind11/numpy.h>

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

// Synchronous copies; nothing happens for 0 bytes. Failures raise "H2D copy failed: ..." and
// "D2H copy failed: ...".
void copy_to_device(void* device_dst, const void* host_src, std::size_t bytes);
void copy_to_host(void* host_dst, const void* device_src, std::size_t bytes);

// Same number of dimensions and equal extents.
bool same_shape(const pybind11::array& a, const pybind11::array& b);

// Writable data pointer of an output or in-place array; ValueError "array is not writeable".
void* writable_data(pybind11::array& a);

// Buffers of one call, released in the reverse order of their creation, also on an exception.
class buffer_stack {
 public:
  buffer_stack() = default;
  buffer_stack(const buffer_stack&) = delete;
  buffer_stack& operator=(const buffer_stack&) = delete;
  ~buffer_stack() {
    while (!buffers_.empty()) buffers_.pop_back();
  }
  void* push(std::size_t bytes) {
    buffers_.emplace_back(bytes);
    return buffers_.back().get();
  }

 private:
  std::vector<device_buffer> buffers_;
};

struct staged_input {
  const void* host;
  std::size_t bytes;
};

// Steps after validation, output creation and the empty-input return of the staged protocol: one
// device buffer per input (in order) and one for `output`, inputs copied to the device,
// `launch(device_ptrs)` called (inputs in order, the output last; the caller launches on stream 0),
// the output's writeable test, the copy back, and the device wait check with `kernel_label`.
// Buffers are released on every path.
template <class Launch>
void run_staged(std::initializer_list<staged_input> inputs, pybind11::array& output,
                const char* kernel_label, Launch&& launch) {
  buffer_stack buffers;
  std::vector<void*> ptrs;
  ptrs.reserve(inputs.size() + 1);
  for (const staged_input& in : inputs) ptrs.push_back(buffers.push(in.bytes));
  ptrs.push_back(buffers.push(static_cast<std::size_t>(output.nbytes())));
  std::size_t i = 0;
  for (const staged_input& in : inputs) copy_to_device(ptrs[i++], in.host, in.bytes);
  launch(static_cast<const std::vector<void*>&>(ptrs));
  void* out = writable_data(output);
  copy_to_host(out, ptrs.back(), static_cast<std::size_t>(output.nbytes()));
  sync_and_check(kernel_label);
}

}  // namespace quandrel
