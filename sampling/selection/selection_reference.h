// CPU references of argmax, top-k and top-p: plain loops in the order of the rules.
#pragma once

#include <cstdint>
#include <vector>

namespace quandrel {

struct selection_record {
  std::vector<float> values;
  std::vector<std::int64_t> indices;
};

// First maximum; "argmax of empty vector" for no values.
std::int64_t argmax_reference(const std::vector<float>& values);
std::vector<std::int64_t> argmax_batched_reference(const std::vector<float>& values,
                                                   std::int32_t rows, std::int32_t n);

// k rounds, each taking the first untaken entry unless a later untaken one is strictly larger.
selection_record topk_reference(const std::vector<float>& values, std::int32_t k);
// The whole row in top-k order, cut after the entry whose float32 running sum reaches p.
selection_record topp_reference(const std::vector<float>& values, float p);

}  // namespace quandrel
