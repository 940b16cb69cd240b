#include "frame/function_table.h"
#include "frame/platform.h"

namespace quandrel {

namespace {
// Counting devices creates no context and leaves the runtime's last-error state as the query did.
bool cuda_available() {
  int count = 0;
  return cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
}
}  // namespace

void register_frame_functions(function_table& table) {
  table.add("cuda_available", &cuda_available, "True if a CUDA device context can be created.");
}

}  // namespace quandrel
