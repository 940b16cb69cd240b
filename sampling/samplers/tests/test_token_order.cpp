// token_order is a total order (any sort agrees with order_tokens, also with NaN), and on rows
// without NaN it is "larger scaled value first, lower index first among equal ones".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "sampling/samplers/token_order.h"
#include "sampling/selection/uniform_draw.h"

namespace quandrel {
namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

// Rows full of ties and special values. Picks 6 to 9 reach the default branch, where a second pick
// gives one of ten multiples of 0.5 from -2.5 to 2.0, so a few hundred entries must contain many
// equal values.
std::vector<float> tricky_row(std::size_t n, unsigned seed, bool with_nan) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, 9);
  std::vector<float> x(n);
  for (float& v : x) {
    switch (pick(rng)) {
      case 0:
        v = 0.0f;
        break;
      case 1:
        v = -0.0f;
        break;
      case 2:
        v = inf;
        break;
      case 3:
        v = -inf;
        break;
      case 4:
        v = with_nan ? std::nanf("") : 1.0f;
        break;
      case 5:
        // The minus sets the sign bit, which puts this NaN at the other end of the order from case
        // 4.
        v = with_nan ? -std::nanf("") : -1.0f;
        break;
      default:
        v = static_cast<float>(pick(rng) - 5) * 0.5f;
    }
  }
  return x;
}

TEST(TokenOrder, EverySortAgreesWithTheOrderEvenWithNan) {
  for (unsigned seed = 0; seed < 20; ++seed) {
    const std::vector<float> x = tricky_row(301, seed, true);
    for (const float scale : {1.0f, 0.5f, 3.0f}) {
      std::vector<std::uint32_t> by_sort(x.size());
      for (std::uint32_t i = 0; i < by_sort.size(); ++i) by_sort[i] = i;
      std::stable_sort(by_sort.begin(), by_sort.end(), token_order{x.data(), scale});
      // The heap sort starts from the reversed order and is not stable, so it can only agree if
      // the comparator alone settles every tie.
      std::vector<std::uint32_t> by_heap = by_sort;
      std::reverse(by_heap.begin(), by_heap.end());
      std::make_heap(by_heap.begin(), by_heap.end(), token_order{x.data(), scale});
      std::sort_heap(by_heap.begin(), by_heap.end(), token_order{x.data(), scale});
      const std::vector<std::uint32_t> order = order_tokens(x.data(), x.size(), scale);
      EXPECT_EQ(by_sort, order);
      EXPECT_EQ(by_heap, order);
    }
  }
}

TEST(TokenOrder, RowsWithoutNanFollowValueThenIndex) {
  for (unsigned seed = 0; seed < 20; ++seed) {
    const std::vector<float> x = tricky_row(257, seed, false);
    const float scale = 1.0f / 0.7f;
    const std::vector<std::uint32_t> order = order_tokens(x.data(), x.size(), scale);
    for (std::size_t j = 1; j < order.size(); ++j) {
      const float a = scale * x[order[j - 1]];
      const float b = scale * x[order[j]];
      // -0 == +0 holds here, so mixed zeros must follow their index, as equal infinities do.
      EXPECT_TRUE(a > b || (a == b && order[j - 1] < order[j])) << "position " << j;
    }
  }
}

TEST(TokenOrder, NanRanksByItsSignAroundTheInfinities) {
  const std::vector<float> x = {-inf, std::nanf(""), 1.0f, -std::nanf(""), inf, -0.0f, 0.0f};
  // Sign-clear NaN, +inf, 1, then the zeros at 5 and 6 by index although -0 comes first, -inf, and
  // the sign-set NaN last.
  EXPECT_EQ(order_tokens(x.data(), x.size(), 1.0f),
            (std::vector<std::uint32_t>{1, 4, 2, 5, 6, 0, 3}));
}

TEST(UniformDraw, KnownSeeds) {
  // the first SplitMix64 output of state 0 is 0xE220A8397B1DCDAF; its top 53 bits scaled
  const double z0 = static_cast<double>(0xE220A8397B1DCDAFull >> 11) * 0x1.0p-53;
  EXPECT_EQ(splitmix_uniform(0), static_cast<float>(z0));
  // the seeds whose mixed value is 0 and 2^64 - 1 (the mixing run backwards)
  EXPECT_EQ(splitmix_uniform(0x61C8864680B583EBull), 0.0f);
  // The top 53 bits give 1 - 2^-53, which rounds to 1.0f in float32. The draw can therefore equal
  // 1, and code using it must not rely on u < 1.
  EXPECT_EQ(splitmix_uniform(0x31628AF67B2131ABull), 1.0f);
}

}  // namespace
}  // namespace quandrel
