// The DRY penalty's exponents and rewrite, value for value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "sampling/samplers/sampler_reference.h"

namespace quandrel {
namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

std::vector<float> penalised(const std::vector<float>& row, const std::vector<std::int64_t>& h,
                             std::int32_t allowed, float multiplier) {
  return apply_dry_penalty(row.data(), static_cast<std::int32_t>(row.size()), h.data(),
                           static_cast<std::int64_t>(h.size()), allowed, multiplier);
}

std::vector<float> ramp(int n) {
  std::vector<float> x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = static_cast<float>(i) - 4.5f;
  return x;
}

TEST(DryPenalty, TokenAfterAnEarlierRunIsDividedOrMultiplied) {
  std::vector<float> x = ramp(12);  // token 9 is positive, token 3 negative
  std::vector<float> want = x;
  want[9] = x[9] / 2.0f;
  EXPECT_EQ(penalised(x, {5, 7, 9, 5, 7}, 2, 2.0f), want);
  want = x;
  want[3] = x[3] * 2.0f;
  EXPECT_EQ(penalised(x, {5, 6, 3, 5, 6}, 2, 2.0f), want);
}

TEST(DryPenalty, LongerRunsRaiseTheExponent) {
  // the last run 1 2 3 4 repeats at lengths 2, 3 and 4: its follower 8 gets exponent 3
  const std::vector<float> x = ramp(10);
  std::vector<float> want = x;
  want[8] = x[8] / (1.5f * 1.5f * 1.5f);
  EXPECT_EQ(penalised(x, {1, 2, 3, 4, 8, 0, 1, 2, 3, 4}, 2, 1.5f), want);
}

TEST(DryPenalty, CasesThatChangeNothing) {
  const std::vector<float> x = ramp(10);
  EXPECT_EQ(penalised(x, {}, 2, 2.0f), x);
  EXPECT_EQ(penalised(x, {5, 7}, 2, 2.0f), x);           // no longer than allowed_length
  EXPECT_EQ(penalised(x, {5, 7, 9, 5, 7}, 2, 1.0f), x);  // multiplier 1
  std::vector<std::int64_t> long_run;
  for (int i = 0; i < 64; ++i) long_run.push_back(i % 2);
  EXPECT_EQ(penalised(x, long_run, 64, 2.0f), x);  // a run of 64 never fits a window of 64
  // the follower lies outside the row: nothing to penalise, nothing read outside
  EXPECT_EQ(penalised(x, {5, 7, 12, 5, 7}, 2, 2.0f), x);
  EXPECT_EQ(penalised(x, {5, 7, -1, 5, 7}, 2, 2.0f), x);
  EXPECT_EQ(penalised(x, {5, 7, std::int64_t{1} << 32, 5, 7}, 2, 2.0f), x);
}

TEST(DryPenalty, OnlyTheLastSixtyFourIdsAreMatched) {
  // the run "7" (allowed_length 1) occurred before, followed by 9, only while it lies within the
  // last 64 ids
  const auto history = [](int zeros) {
    std::vector<std::int64_t> h = {7, 9};
    h.insert(h.end(), static_cast<std::size_t>(zeros), 0);
    h.push_back(5);
    h.push_back(7);
    return h;
  };
  const std::vector<float> x = ramp(10);
  std::vector<float> want = x;
  want[9] = x[9] / 2.0f;
  EXPECT_EQ(penalised(x, history(60), 1, 2.0f), want);  // 64 ids
  EXPECT_EQ(penalised(x, history(61), 1, 2.0f), x);     // 65 ids: the first 7 drops out
}

TEST(DryPenalty, OverflowingFactorLeavesZeroLogitsZero) {
  // 1e30^3 overflows to +inf: a positive logit becomes 0, a negative one -inf, a zero stays
  // zero (inf * 0 would be NaN)
  std::vector<float> x(10, 1.0f);
  x[8] = 0.0f;
  x[9] = -0.0f;
  x[7] = -2.0f;
  for (const std::int64_t follower : {7, 8, 9}) {
    std::vector<std::int64_t> h = {1, 2, 3, 4, follower, 1, 2, 3, 4};
    const std::vector<float> out = penalised(x, h, 2, 1e30f);
    const float got = out[static_cast<std::size_t>(follower)];
    if (follower == 7) EXPECT_EQ(got, -inf);
    if (follower != 7) {
      EXPECT_EQ(got, 0.0f);
      EXPECT_EQ(std::signbit(got), std::signbit(x[static_cast<std::size_t>(follower)]));
    }
  }
}

}  // namespace
}  // namespace quandrel
