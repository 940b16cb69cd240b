// GPU unit `quantize`: absmax quantization, dequantization and quantized addition. The scale is a
// host decision (absmax / 127 in float32), so quantization reads the absmax back once per call
// through a process-wide scratch float instead of allocating per call.
#include <mutex>
#include <stdexcept>
#include <string>

#include "frame/device_context.h"
#include "frame/device_memory.h"
#include "frame/errors.h"
#include "frame/grid.h"
#include "int8/quantize.h"
#include "int8/quantize_kernels.cuh"

namespace quandrel {
namespace {

// One thread per element as the first stride; a count beyond that grid is refused by the launchers
// before they touch the device.
void check_element_count(std::int64_t n) { check_grid_items(n, kQuantizeThreads, "elements"); }
dim3 element_grid(std::int64_t n) { return dim3(grid_blocks(n, kQuantizeThreads, "elements")); }

[[noreturn]] void raise_with(const std::string& label, const char* separator, cudaError_t err) {
  cudaGetLastError();
  throw std::runtime_error(label + separator + cudaGetErrorString(err));
}

float* alloc_absmax_scratch() {
  void* p = nullptr;
  const cudaError_t err = cudaMalloc(&p, sizeof(float));
  if (err != cudaSuccess) raise_with("quantize scratch alloc failed: ", "", err);
  return static_cast<float*>(p);
}

// Never launched: its attributes tell the scratch values whether a reset came.
__global__ void int8_context_marker_kernel() {}

device_context_watch& int8_context() { return context_watch<&int8_context_marker_kernel>(); }

// One device float per operation, allocated on first use and again after a reset destroyed it; a
// failed allocation leaves none, so the next call tries again.
class absmax_scratch {
 public:
  absmax_scratch() = default;
  ~absmax_scratch() {  // at exit
    if (ptr_ != nullptr && !context_.new_context(int8_context())) release_device_memory(ptr_);
  }
  absmax_scratch(const absmax_scratch&) = delete;
  absmax_scratch& operator=(const absmax_scratch&) = delete;

  float* get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (context_.new_context(int8_context())) ptr_ = nullptr;
    if (ptr_ == nullptr) ptr_ = alloc_absmax_scratch();
    return ptr_;
  }

 private:
  std::mutex mutex_;
  float* ptr_ = nullptr;
  context_stamp context_;
};

float* quantize_scratch() {
  static absmax_scratch scratch;
  return scratch.get();
}

float* qadd_scratch() {
  static absmax_scratch scratch;
  return scratch.get();
}

void memcpy_async_or_throw(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind,
                           cudaStream_t stream, const char* label) {
  if (cudaMemcpyAsync(dst, src, bytes, kind, stream) != cudaSuccess) throw_cuda_error(label);
}

// Runs `step` (clear the scratch, launch one absmax kernel), waits for the stream and returns the
// absmax read back to the host.
template <class Step>
float run_absmax_step(Step step, float* scratch, cudaStream_t stream, const char* label) {
  step(stream);
  if (cudaStreamSynchronize(stream) != cudaSuccess) throw_cuda_error(label);
  float absmax = 0.0f;
  const cudaError_t err = cudaMemcpy(&absmax, scratch, sizeof(float), cudaMemcpyDeviceToHost);
  if (err != cudaSuccess) raise_with(label, " (readback): ", err);
  return absmax;
}

void clear_scratch(float* scratch, cudaStream_t stream, const char* label) {
  const float zero = 0.0f;
  memcpy_async_or_throw(scratch, &zero, sizeof(float), cudaMemcpyHostToDevice, stream, label);
}

}  // namespace

void launch_quantize(const float* x, std::int8_t* q, float* scale, std::int64_t n, cudaStream_t stream) {
  if (n < 1) return;
  check_element_count(n);
  float* scratch = quantize_scratch();
  const auto quantize_absmax_step = [&](cudaStream_t s) {
    clear_scratch(scratch, s, "quantize zero");
    launch_kernel<&absmax_kernel>(element_grid(n), dim3(kQuantizeThreads), 0, s, x, scratch, n);
    check_launch("absmax kernel launch");
  };
  const float absmax = run_absmax_step(quantize_absmax_step, scratch, stream, "quantize absmax");
  const float s = absmax_to_scale(absmax);
  memcpy_async_or_throw(scale, &s, sizeof(float), cudaMemcpyHostToDevice, stream, "quantize scale");
  launch_kernel<&quantize_kernel>(element_grid(n), dim3(kQuantizeThreads), 0, stream, x, q, 1.0f / s,
                                  absmax, n);
  check_launch("quantize kernel launch");
}

void launch_dequantize(const std::int8_t* q, float* x, float scale, std::int64_t n, cudaStream_t stream) {
  if (n <= 0) return;
  check_element_count(n);
  launch_kernel<&dequantize_kernel>(element_grid(n), dim3(kQuantizeThreads), 0, stream, q, x, scale, n);
  check_launch("dequantize kernel launch");
}

void launch_qadd(const std::int8_t* qa, const std::int8_t* qb, float sa, float sb, std::int8_t* qy,
                 float* out_scale, std::int64_t n, cudaStream_t stream) {
  if (n < 1) return;
  check_element_count(n);
  float* scratch = qadd_scratch();
  const auto qadd_absmax_step = [&](cudaStream_t s) {
    clear_scratch(scratch, s, "qadd zero");
    launch_kernel<&qadd_absmax_kernel>(element_grid(n), dim3(kQuantizeThreads), 0, s, qa, qb, sa, sb,
                                       scratch, n);
    check_launch("qadd absmax kernel launch");
  };
  const float absmax = run_absmax_step(qadd_absmax_step, scratch, stream, "qadd absmax");
  const float s = absmax_to_scale(absmax);
  memcpy_async_or_throw(out_scale, &s, sizeof(float), cudaMemcpyHostToDevice, stream, "qadd scale");
  launch_kernel<&qadd_kernel>(element_grid(n), dim3(kQuantizeThreads), 0, stream, qa, qb, sa, sb,
                              1.0f / s, absmax, qy, n);
  check_launch("qadd kernel launch");
}

}  // namespace quandrel
