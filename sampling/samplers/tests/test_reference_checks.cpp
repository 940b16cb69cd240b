// Argument rules of the batched references that the Python functions check before them, so that
// only a C++ caller (the batched and penalty layers) meets them; and the per-row order of checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "sampling/samplers/batched_reference.h"
#include "sampling/samplers/sampler_reference.h"

namespace quandrel {
namespace {

using ids = std::vector<std::int64_t>;
// Every ordered comparison with NaN is false, so a rule coded as "x < 1 is an error" would let it
// pass; the multiplier and penalty cases use it to pin that down.
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Returns the text of the std::invalid_argument that the call throws. Another exception type
// escapes and fails the test, and "no error" matches none of the expected messages, so a call that
// wrongly succeeds shows up as a mismatch.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}

// Six values: enough for 2 x 3, too few for the buffer cases, which ask for 3 x 3 = 9.
const std::vector<float> two_rows(6, 0.0f);  // rows = 2, n = 3

struct check_case {
  const char* what;
  std::function<void()> call;
  const char* message;
};

// Many calls break several rules at once, and the expected message tells which is tested first. In
// "seed count", k = 0 and t = 0 are wrong too, yet the single seed for two rows is what gets
// reported. Correcting the other arguments of such a case would lose the check of the order.
TEST(ReferenceChecks, MessagesInOrder) {
  const std::vector<check_case> cases = {
      {"rows", [] { sample_topk_batched_reference(two_rows, -1, 3, 1, 1.0f, {}); },
       "rows must be >= 0"},
      {"seed count", [] { sample_topk_batched_reference(two_rows, 2, 3, 0, 0.0f, {1}); },
       "seeds must have one entry per row"},
      {"buffer",
       [] {
         // p = 2 is out of range as well; the buffer size is tested before any row is sampled.
         sample_topp_batched_reference(two_rows, 3, 3, 2.0f, 1.0f, {1, 2, 3});
       },
       "logits size must be at least rows * n"},
      {"first row's checks",
       [] {
         sample_topk_batched_reference(two_rows, 2, 3, 0, 1.0f, {1, 2});
       },
       "k must be >= 1"},
      {"empty rows",
       [] {
         // rows * n is 0 here, so the buffer test passes and the empty row itself is refused.
         sample_minp_batched_reference(two_rows, 2, 0, 0.5f, 1.0f, {1, 2});
       },
       "sample of empty logits"},
      {"mirostat n", [] { sample_mirostat_batched_reference(two_rows, 2, 0, {}, 0, 0, 0, {}); },
       "sample of empty logits"},
      {"mirostat t", [] { sample_mirostat_batched_reference(two_rows, 2, 3, {}, 1, 1, 0, {}); },
       "temperature must be > 0"},
      {"mirostat mus",
       [] { sample_mirostat_batched_reference(two_rows, 2, 3, {1.0f}, 1, 1, 1, {}); },
       "mus must have one entry per row"},
      {"mirostat mu",
       [] {
         // The bad mu belongs to the second row and the seeds are missing too: all mus are
         // examined before the seeds are counted.
         sample_mirostat_batched_reference(two_rows, 2, 3, {1.0f, inf}, 1, 1, 1, {});
       },
       "mu must be finite"},
      {"mirostat seeds",
       [] {
         sample_mirostat_batched_reference(two_rows, 2, 3, {1.0f, 2.0f}, 1, 1, 1, {7});
       },
       "seeds must have one entry per row"},
      {"mirostat buffer",
       [] {
         sample_mirostat_batched_reference(two_rows, 3, 3, {1, 2, 3}, 1, 1, 1, {7, 8, 9});
       },
       "logits size must be at least rows * n"},
      {"dry multiplier NaN",
       [] {
         sample_dry_batched_reference(two_rows, 2, 3, {}, {0, 0, 0}, 2, nan_f, 1, {1, 2});
       },
       "multiplier must be >= 1"},
      {"dry offsets count",
       [] {
         sample_dry_batched_reference(two_rows, 2, 3, {}, {0, 0}, 2, 1.5f, 1, {1, 2});
       },
       "token_ids offsets must have rows + 1 entries, start at 0 and end at the id count"},
      {"dry offsets end",
       [] {
         sample_dry_batched_reference(two_rows, 2, 3, {1}, {0, 0, 0}, 2, 1.5f, 1, {1, 2});
       },
       "token_ids offsets must have rows + 1 entries, start at 0 and end at the id count"},
      {"dry offsets order",
       [] {
         // Both ends are right (0 and the id count 1); only the step from 2 down to 1 is wrong.
         // Unchecked, row 0 would claim two ids from a list of one.
         sample_dry_batched_reference(two_rows, 2, 3, {1}, {0, 2, 1}, 2, 1.5f, 1, {1, 2});
       },
       "token_ids offsets must be non-decreasing"},
      {"dry ids",
       [] {
         // With n = 3 the id 3 is the first one past the row.
         sample_dry_batched_reference(two_rows, 2, 3, {3}, {0, 1, 1}, 2, 1.5f, 1, {1, 2});
       },
       "token_ids values must be in [0, vocab)"},
      {"dry buffer",
       [] {
         // One seed for three rows is wrong too, so the buffer test comes before the seed count.
         sample_dry_batched_reference(two_rows, 3, 3, {}, {0, 0, 0, 0}, 2, 1.5f, 1, {1});
       },
       "logits size must be at least rows * n"},
      {"dry seeds",
       [] {
         sample_dry_batched_reference(two_rows, 2, 3, {}, {0, 0, 0}, 2, 1.5f, 1, {1});
       },
       "seeds must have one entry per row"},
      {"decode offsets count",
       [] {
         decode_step_batched_reference(two_rows, 2, 3, {}, {0, 0}, 0, 0, 0, {1, 2});
       },
       "sampled_ids offsets must have rows + 1 entries"},
      {"decode offsets ends",
       [] {
         decode_step_batched_reference(two_rows, 2, 3, {1}, {0, 0, 0}, 0, 0, 0, {1, 2});
       },
       "sampled_ids offsets must start at 0 and end at its length"},
      {"decode offsets order",
       [] {
         decode_step_batched_reference(two_rows, 2, 3, {1}, {0, 2, 1}, 0, 0, 0, {1, 2});
       },
       "sampled_ids offsets must be non-decreasing"},
      {"decode penalty",
       [] {
         decode_step_batched_reference(two_rows, 2, 3, {}, {0, 0, 0}, nan_f, 0, 0, {1, 2});
       },
       "penalty must be > 0"},
      // per row: the listed ids of row 0 before n, p and t
      {"decode id",
       [] {
         decode_step_batched_reference(two_rows, 2, 3, {3}, {0, 1, 1}, 1, 0, 0, {1, 2});
       },
       "token id out of range"},
      {"decode n",
       [] {
         decode_step_batched_reference(two_rows, 2, 0, {}, {0, 0, 0}, 1, 0, 0, {1, 2});
       },
       "sample of empty logits"},
      {"decode p",
       [] {
         // t = 0 is invalid as well; p is reported first.
         decode_step_batched_reference(two_rows, 2, 3, {}, {0, 0, 0}, 1, 0, 0, {1, 2});
       },
       "p must be in (0, 1]"},
      // row 1's id is checked only after row 0 has been sampled, still before any result returns
      {"decode later row",
       [] {
         decode_step_batched_reference(two_rows, 2, 3, {0, 5}, {0, 1, 2}, 1, 1, 1, {1, 2});
       },
       "token id out of range"},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so one wrong message does not hide the cases after it.
  for (const check_case& c : cases) EXPECT_EQ(message_of(c.call), c.message) << c.what;
}

// With rows = 0 the top-k, mirostat and DRY references return before their checks: k = 0, a NaN
// temperature, a surplus seed and an offsets list without its single entry all go unnoticed.
TEST(ReferenceChecks, EmptyBatchesExamineNoParameter) {
  EXPECT_TRUE(sample_topk_batched_reference({}, 0, 3, 0, nan_f, {}).empty());
  EXPECT_TRUE(sample_mirostat_batched_reference({}, 0, 0, {}, 0, 0, 0, {1}).empty());
  EXPECT_TRUE(sample_dry_batched_reference({}, 0, 0, {}, {}, 0, 0, 0, {}).empty());
  // the decode step checks up to the penalty even without rows, never p or t
  EXPECT_TRUE(decode_step_batched_reference({}, 0, 3, {}, {0}, 1.0f, 0, 0, {}).empty());
  EXPECT_EQ(message_of([] { decode_step_batched_reference({}, 0, 3, {}, {0}, 0, 0, 0, {}); }),
            "penalty must be > 0");
}

TEST(ReferenceChecks, BatchedRowsMatchSingleRowCalls) {
  std::vector<float> x;
  // 37 is 4 modulo 11, so row 0 holds 0, 4, 8, 1, 5, 9, 2 times 0.25. The seven values within a
  // row are distinct, and neighbouring rows differ, so a wrong row offset would change the input.
  for (int i = 0; i < 5 * 7; ++i) x.push_back(static_cast<float>((i * 37) % 11) * 0.25f);
  // Includes negative seeds and the smallest int64. The batched call takes them signed, the
  // single-row call unsigned, and the cast below maps them modulo 2^64: -1 becomes 2^64 - 1.
  const ids seeds = {-1, 0, 42, std::numeric_limits<std::int64_t>::min(), 7};
  const ids got = sample_typical_batched_reference(x, 5, 7, 0.7f, 0.8f, seeds);
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t r = 0; r < 5; ++r) {
    const std::vector<float> row(x.begin() + static_cast<long>(r * 7),
                                 x.begin() + static_cast<long>(r * 7 + 7));
    EXPECT_EQ(got[r],
              sample_typical_reference(row, 0.7f, 0.8f, static_cast<std::uint64_t>(seeds[r])));
  }
}

}  // namespace
}  // namespace quandrel
