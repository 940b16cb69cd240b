#include "elementwise/elementwise_reference.h"

#include <cmath>
#include <stdexcept>

#include "elementwise/activation_ops.h"
#include "frame/temperature_rule.h"

namespace quandrel {
namespace {

template <class F>
std::vector<float> map_each(const std::vector<float>& x, F f) {
  std::vector<float> out(x.size(), 0.0f);
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = f(x[i]);
  return out;
}

template <class F>
std::vector<float> map_pairs(const std::vector<float>& a, const std::vector<float>& b,
                             const char* size_message, F f) {
  if (a.size() != b.size()) throw std::invalid_argument(size_message);
  std::vector<float> out(a.size(), 0.0f);
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = f(a[i], b[i]);
  return out;
}

float silu_host(float x) { return x / (std::exp(-x) + 1.0f); }

}  // namespace

std::vector<float> axpy_reference(const std::vector<float>& x, float a, float b) {
  return map_each(x, [a, b](float v) {
    const float p = a * v;
    return p + b;
  });
}

std::vector<float> silu_reference(const std::vector<float>& x) { return map_each(x, silu_host); }

std::vector<float> gelu_reference(const std::vector<float>& x) {
  return map_each(x, [](float v) { return (std::erf(v / kSqrt2) + 1.0f) * (v * 0.5f); });
}

std::vector<float> gelu_tanh_reference(const std::vector<float>& x) {
  return map_each(x, [](float v) {
    const float u = ((v * kGeluCubic) * v) * v + v;
    return (std::tanh(u * kSqrt2OverPi) + 1.0f) * (v * 0.5f);
  });
}

std::vector<float> relu_reference(const std::vector<float>& x) {
  return map_each(x, [](float v) { return v > 0.0f ? v : 0.0f; });
}

std::vector<float> tanh_reference(const std::vector<float>& x) {
  return map_each(x, [](float v) { return std::tanh(v); });
}

std::vector<float> sigmoid_reference(const std::vector<float>& x) {
  return map_each(x, [](float v) { return 1.0f / (std::exp(-v) + 1.0f); });
}

std::vector<float> temperature_reference(const std::vector<float>& x, float t) {
  check_temperature(t);
  return map_each(x, [t](float v) { return v / t; });
}

std::vector<float> add_reference(const std::vector<float>& a, const std::vector<float>& b) {
  return map_pairs(a, b, "add: inputs must have the same size",
                   [](float u, float v) { return u + v; });
}

std::vector<float> mul_reference(const std::vector<float>& a, const std::vector<float>& b) {
  return map_pairs(a, b, "mul: inputs must have the same size",
                   [](float u, float v) { return u * v; });
}

std::vector<float> swiglu_reference(const std::vector<float>& gate, const std::vector<float>& up) {
  return map_pairs(gate, up, "gate.size() must equal up.size()",
                   [](float g, float u) { return silu_host(g) * u; });
}

}  // namespace quandrel
