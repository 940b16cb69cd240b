// CPU reference of the absmax quantization: plain loops in the order of the GPU path.
#include <cmath>

#include "int8/quant_rules.h"
#include "int8/quantize.h"

namespace quandrel {

quantized_int8 quantize_int8_reference(const std::vector<float>& x) {
  float absmax = 0.0f;
  for (float v : x) absmax = std::fmax(absmax, std::fabs(v));
  quantized_int8 out;
  out.scale = absmax_to_scale(absmax);
  const float inv = 1.0f / out.scale;
  out.values.resize(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float v = quantization_operand(x[i], inv, absmax);
    // The reference gives 0 for a NaN product; the GPU kernel gives 127.
    out.values[i] = std::isnan(v) ? std::int8_t{0} : round_to_int8(v);
  }
  return out;
}

std::vector<float> dequantize_int8_reference(const std::vector<std::int8_t>& q, float scale) {
  std::vector<float> x(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) x[i] = static_cast<float>(q[i]) * scale;
  return x;
}

}  // namespace quandrel
