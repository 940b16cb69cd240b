// The (tokens, updated mus) pair that the batched mirostat functions of every flavour return.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "frame/args.h"
#include "sampling/samplers/sampler_reference.h"

namespace quandrel {

using mirostat_arrays = std::pair<py::array_t<std::int64_t>, py::array_t<float>>;

inline mirostat_arrays to_mirostat_arrays(const std::vector<mirostat_result>& results) {
  std::vector<std::int64_t> tokens;
  std::vector<float> mus;
  tokens.reserve(results.size());
  mus.reserve(results.size());
  for (const mirostat_result& r : results) {
    tokens.push_back(r.token);
    mus.push_back(r.mu);
  }
  return {to_numpy_i64(tokens), to_numpy_f32(mus, {static_cast<std::int64_t>(mus.size())})};
}

}  // namespace quandrel
