// The argument rules of DRY sampling that the launchers apply to their float32 values. Each raises
// std::invalid_argument with its text.
#pragma once

#include <stdexcept>

namespace quandrel {

inline void check_allowed_length(int allowed_length) {
  if (allowed_length < 1 || allowed_length > 64)
    throw std::invalid_argument("allowed_length must be in [1, 64]");
}

// Written as "not at least 1" so that a NaN multiplier, which would turn every penalised logit into
// NaN, is refused too.
inline void check_multiplier(float multiplier) {
  if (!(multiplier >= 1.0f)) throw std::invalid_argument("multiplier must be >= 1");
}

}  // namespace quandrel
