// CPU references of the elementwise operations: host float32 arithmetic, every operation rounded on
// its own, the host library's expf, erff and tanhf. They agree with the device to a few units in the
// last place, not bit for bit.
#pragma once

#include <vector>

namespace quandrel {

std::vector<float> axpy_reference(const std::vector<float>& x, float a, float b);
std::vector<float> silu_reference(const std::vector<float>& x);
std::vector<float> gelu_reference(const std::vector<float>& x);
std::vector<float> gelu_tanh_reference(const std::vector<float>& x);
std::vector<float> relu_reference(const std::vector<float>& x);
std::vector<float> tanh_reference(const std::vector<float>& x);
std::vector<float> sigmoid_reference(const std::vector<float>& x);
// Throws std::invalid_argument "temperature must be > 0" unless t > 0 with a finite float32
// reciprocal (check_temperature); divides by t.
std::vector<float> temperature_reference(const std::vector<float>& x, float t);
// The binary references throw std::invalid_argument when the element counts differ.
std::vector<float> add_reference(const std::vector<float>& a, const std::vector<float>& b);
std::vector<float> mul_reference(const std::vector<float>& a, const std::vector<float>& b);
std::vector<float> swiglu_reference(const std::vector<float>& gate, const std::vector<float>& up);

}  // namespace quandrel
