// Device buffers, guarded copies and the generic staged call shared by every staged function.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include <pybind11/numpy.h>

#include "frame/device_memory.h"
#include "frame/errors.h"

namespace quandrel {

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
