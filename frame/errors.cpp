#include "frame/errors.h"

#include <stdexcept>
#include <string>

namespace quandrel {

namespace {
[[noreturn]] void raise(const char* what, const char* separator, cudaError_t err) {
  throw std::runtime_error(std::string(what) + separator + cudaGetErrorString(err));
}
}  // namespace

void throw_cuda_error(const char* what) { raise(what, ": ", cudaGetLastError()); }

void sync_and_check(const char* what) {
  if (cudaDeviceSynchronize() == cudaSuccess) return;
  raise(what, " failed: ", cudaGetLastError());
}

void check_launch(const char* what) {
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) raise(what, ": ", err);
}

bool stream_is_capturing(cudaStream_t stream) {
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  if (cudaStreamIsCapturing(stream, &status) != cudaSuccess) {
    (void)cudaGetLastError();
    return false;
  }
  return status == cudaStreamCaptureStatusActive;
}

}  // namespace quandrel
