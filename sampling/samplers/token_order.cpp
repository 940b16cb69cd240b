#include "sampling/samplers/token_order.h"

#include <algorithm>
#include <functional>

namespace quandrel {

// Sorting the ranks themselves computes each scaled value once instead of twice per comparison;
// the ranks are distinct, so the result is the one every sort by token_order gives.
std::vector<std::uint32_t> order_tokens(const float* logits, std::size_t n, float scale) {
  std::vector<std::uint64_t> ranks(n);
  for (std::size_t i = 0; i < n; ++i) {
    ranks[i] = token_rank(scale * logits[i], static_cast<std::uint32_t>(i));
  }
  std::sort(ranks.begin(), ranks.end(), std::greater<std::uint64_t>());
  std::vector<std::uint32_t> order(n);
  for (std::size_t j = 0; j < n; ++j) order[j] = ~static_cast<std::uint32_t>(ranks[j]);
  return order;
}

}  // namespace quandrel
