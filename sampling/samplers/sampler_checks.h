// The argument rules of the samplers, one function a rule, for every flavour: the Python functions
// check the float64 values as given, the launchers and the CPU references the float32 values after
// rounding (a float32 widens to float64 exactly, so the verdict is the one float32 would give).
// Each raises std::invalid_argument with its text; a NaN fails every one of them. The order in
// which a flavour calls them is its own. The temperature rule is the one the temperature operation
// uses too.
#pragma once

#include <cmath>
#include <stdexcept>

#include "frame/temperature_rule.h"  // check_temperature

namespace quandrel {

inline void check_rows(long long rows) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
}
inline void check_not_empty(long long n) {
  if (n < 1) throw std::invalid_argument("sample of empty logits");
}
// 0 < x <= 1
inline bool in_open_unit(double x) { return x > 0.0 && x <= 1.0; }
inline void check_open_unit(double x, const char* message) {
  if (!in_open_unit(x)) throw std::invalid_argument(message);
}
// 0 <= x <= 1
inline void check_closed_unit(double x, const char* message) {
  if (!(x >= 0.0 && x <= 1.0)) throw std::invalid_argument(message);
}
inline void check_positive(double x, const char* message) {
  if (!(x > 0.0)) throw std::invalid_argument(message);
}
inline void check_finite_mu(double mu) {
  if (!std::isfinite(mu)) throw std::invalid_argument("mu must be finite");
}
inline void check_top_k(long long k) {
  if (k < 1) throw std::invalid_argument("k must be >= 1");
}
inline void check_top_n(long long top_n) {
  if (top_n < 0) throw std::invalid_argument("top_n must be >= 0");
}
// The XTC pair, in this order.
inline void check_xtc_rules(long long top_n, double probability) {
  check_top_n(top_n);
  check_closed_unit(probability, "probability must be in [0, 1]");
}
// The mirostat rates, in this order.
inline void check_mirostat_rates(double tau, double eta) {
  check_positive(tau, "tau must be > 0");
  check_positive(eta, "eta must be > 0");
}
// The penalty factors: the decode step's and the repetition penalty's, and the logit penalties'
// repetition.
inline void check_penalty(double penalty) { check_positive(penalty, "penalty must be > 0"); }
inline void check_repetition(double repetition) {
  check_positive(repetition, "repetition must be > 0");
}
// The DRY pair, in this order. The multiplier is written as "not at least 1" so that a NaN, which
// would turn every penalised logit into NaN, is refused too.
inline void check_dry_arguments(long long allowed_length, double multiplier) {
  if (allowed_length < 1 || allowed_length > 64) {
    throw std::invalid_argument("allowed_length must be in [1, 64]");
  }
  if (!(multiplier >= 1.0)) throw std::invalid_argument("multiplier must be >= 1");
}

}  // namespace quandrel
