// The argument rules of the samplers, shared by the launchers (float32 values) and the Python
// functions (float64 values before rounding). Each raises std::invalid_argument with its text; a
// NaN fails every one of them.
#pragma once

#include <cmath>
#include <stdexcept>

namespace quandrel {

inline void check_not_empty(long long n) {
  if (n < 1) throw std::invalid_argument("sample of empty logits");
}
// 0 < x <= 1
inline void check_open_unit(double x, const char* message) {
  if (!(x > 0.0 && x <= 1.0)) throw std::invalid_argument(message);
}
// 0 <= x <= 1
inline void check_closed_unit(double x, const char* message) {
  if (!(x >= 0.0 && x <= 1.0)) throw std::invalid_argument(message);
}
inline void check_positive(double x, const char* message) {
  if (!(x > 0.0)) throw std::invalid_argument(message);
}
inline void check_temperature(double t) { check_positive(t, "temperature must be > 0"); }
inline void check_finite_mu(double mu) {
  if (!std::isfinite(mu)) throw std::invalid_argument("mu must be finite");
}
inline void check_top_k(long long k) {
  if (k < 1) throw std::invalid_argument("k must be >= 1");
}
inline void check_top_n(long long top_n) {
  if (top_n < 0) throw std::invalid_argument("top_n must be >= 0");
}

}  // namespace quandrel
