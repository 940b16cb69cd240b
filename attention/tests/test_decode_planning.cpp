#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

#include "attention/attention_shapes.h"
#include "attention/decode_workspace.h"

namespace quandrel {
namespace {

struct plan_case {
  int batch, hkv, rows, sm, splits;
};

TEST(DecodeSplitCount, FollowsRowsHeadsAndMultiprocessors) {
  const plan_case cases[] = {
      {1, 8, 511, 108, 1},         // short caches never split
      {1, 8, 512, 108, 2},         // 2 splits of 256 rows
      {1, 8, 4096, 108, 16},       // 16 splits of 256 rows
      {1, 1, 100000, 108, 32},     // capped at 32 (chunk 3125)
      {64, 8, 4096, 108, 1},       // target 0: single pass
      {1, 1, 1000, 28, 4},         // the fallback count: 4 splits of 250 rows
      {27, 2, 4096, 108, 8},       // target 432 / 54 = 8: 8 splits of 512 rows
      {0, 8, 4096, 108, 16},       // batch * hkv taken as at least 1
      {1, 1, INT_MAX, 108, 32},    // no 32-bit wrap in rows + target - 1
      {1 << 20, 1 << 12, 4096, 108, 1},  // batch * hkv beyond 32 bits is many heads, not few
  };
  for (const plan_case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.batch << " x " << c.hkv << " heads, " << c.rows
                                      << " rows, " << c.sm << " SMs");
    EXPECT_EQ(decode_split_count(c.batch, c.hkv, c.rows, c.sm), c.splits);
  }
}

TEST(PagedRows, CapacityInSixtyFourBits) {
  EXPECT_EQ(paged_rows(16, 1 << 26), 1 << 30);
  EXPECT_THROW(paged_rows(16, (1 << 26) + 1), std::invalid_argument);
  EXPECT_THROW(paged_rows(1 << 16, 1 << 16), std::invalid_argument);  // 2^32 wraps to 0 in 32 bits
  EXPECT_EQ(paged_rows(-(1 << 16), 1 << 16), -1);  // negative products stay negative
  EXPECT_EQ(paged_rows(0, 1 << 30), 0);
}

}  // namespace
}  // namespace quandrel
