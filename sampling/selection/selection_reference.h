// CPU references of argmax, top-k and top-p: the results of the rules, at the cost of a sort.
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

// The result of k rounds, each taking the first untaken entry unless a later untaken one is
// strictly larger; computed in O(n log k), not by k passes.
selection_record topk_reference(const std::vector<float>& values, std::int32_t k);
// The whole row in top-k order (O(n log n)), cut after the entry whose float32 running sum
// reaches p.
selection_record topp_reference(const std::vector<float>& values, float p);

}  // namespace quandrel
