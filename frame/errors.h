// CUDA error checks with the module's fixed message shapes. Every failure raises std::runtime_error
// (Python RuntimeError); argument rules raise std::invalid_argument (Python ValueError).
#pragma once

#include "frame/platform.h"

namespace quandrel {

// Reads and clears the thread's last CUDA error and raises "<what>: <error text>".
[[noreturn]] void throw_cuda_error(const char* what);

// Waits for the device; on failure raises "<what> failed: <error text>".
void sync_and_check(const char* what);

// After a launch (or a group of launches of one step): reads and clears the last error and raises
// "<what>: <error text>" when it is set. Does not wait for the kernels.
void check_launch(const char* what);

// True only while `stream` is actively being captured; a failed query counts as not capturing and
// leaves no error behind. Never raises.
bool stream_is_capturing(cudaStream_t stream);

}  // namespace quandrel
