// Symmetric absmax int8 quantization: one float32 scale per tensor, values in [-127, 127].
#pragma once

#include <cstdint>
#include <vector>

#include "frame/platform.h"

namespace quandrel {

struct quantized_int8 {
  std::vector<std::int8_t> values;
  float scale;
};

// CPU references.
quantized_int8 quantize_int8_reference(const std::vector<float>& x);
std::vector<float> dequantize_int8_reference(const std::vector<std::int8_t>& q, float scale);

// Launchers. `launch_quantize` and `launch_qadd` wait for `stream` once to read the absmax back, so
// they cannot be captured into a CUDA graph; `launch_dequantize` is asynchronous.
void launch_quantize(const float* x, std::int8_t* q, float* scale, std::int64_t n, cudaStream_t stream);
void launch_dequantize(const std::int8_t* q, float* x, float scale, std::int64_t n, cudaStream_t stream);
void launch_qadd(const std::int8_t* qa, const std::int8_t* qb, float sa, float sb, std::int8_t* qy,
                 float* out_scale, std::int64_t n, cudaStream_t stream);

}  // namespace quandrel
