// The block-size tuner against the host device: a fake closure that records the candidates it is run
// with and launches a small real kernel, injected runtime failures, and launch counters.
#include <gtest/gtest.h>

#include <hostdevice/controls.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/autotune.h"
#include "frame/errors.h"

namespace quandrel {
namespace {

// Busy work of `iters` steps per thread, so a closure can make one candidate clearly slower.
__global__ void tune_probe_kernel(float* out, int iters) {
  float acc = 0.0f;
  for (int i = 0; i < iters; ++i) acc = acc * 0.5f + static_cast<float>(i);
  if (threadIdx.x == 0) out[blockIdx.x] = acc;
}

// Block sizes that make a launch refused outright.
constexpr int refused_block = 2048;

class Tuner : public testing::Test {
 protected:
  void SetUp() override {
    qdhd_device_reset();
    qdhd_reset_counters();
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&scratch_), 4096 * sizeof(float)), cudaSuccess);
    // Every test tunes its own shape: the table lives for the whole process.
    shape_ = next_shape_++;
  }
  void TearDown() override {
    cudaFree(scratch_);
    qdhd_device_reset();
  }

  // The closure: records each candidate, launches one block (of c threads, or a refused size when
  // `fails(c)`) doing `iters_for(c)` steps per thread, then runs the launch check as the real
  // callers do.
  template <class Iters, class Fails>
  int tune(const char* key, int lo, int hi, Iters iters_for, Fails fails) {
    const auto run = [&](int c) {
      calls_.push_back(c);
      const int block = fails(c) ? refused_block : c;
      launch_kernel<&tune_probe_kernel>(dim3(1), dim3(block), 0, nullptr, scratch_, iters_for(c));
      check_launch("probe launch");
    };
    return autotune_block_size(key, shape_, run, nullptr, lo, hi);
  }
  int tune(const char* key, int lo, int hi) {
    return tune(key, lo, hi, [](int) { return 10; }, [](int) { return false; });
  }
  int count(int c) const {
    int n = 0;
    for (int v : calls_) n += v == c;
    return n;
  }

  static inline std::int64_t next_shape_ = 1;
  std::int64_t shape_ = 0;
  float* scratch_ = nullptr;
  std::vector<int> calls_;
};

struct range_case {
  int lo, hi;
  std::vector<int> timed;  // candidates run 3 + 8 times each, in this order
  int result_if_none;      // expected result when `timed` is empty, else 0
};

class TunerRange : public Tuner, public testing::WithParamInterface<range_case> {};

TEST_P(TunerRange, TimesExactlyTheCandidatesInRange) {
  const range_case& rc = GetParam();
  const int chosen = tune("test:range", rc.lo, rc.hi);
  std::vector<int> expected;
  for (int c : rc.timed) expected.insert(expected.end(), 11, c);
  EXPECT_EQ(calls_, expected);
  EXPECT_EQ(qdhd_launch_count("tune_probe_kernel"), expected.size());
  if (rc.timed.empty()) {
    EXPECT_EQ(chosen, rc.result_if_none);
  } else {
    EXPECT_NE(std::find(rc.timed.begin(), rc.timed.end(), chosen), rc.timed.end()) << chosen;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, TunerRange,
    testing::Values(range_case{1, 1024, {128, 256, 512, 1024}, 0},
                    range_case{300, 1024, {512, 1024}, 0},
                    range_case{256, 256, {256}, 0},
                    // Nothing in range: 256 is stored although it lies outside [lo, hi].
                    range_case{300, 400, {}, 256},
                    range_case{1, 64, {}, 256}),
    [](const testing::TestParamInfo<range_case>& info) {
      return "lo" + std::to_string(info.param.lo) + "_hi" + std::to_string(info.param.hi);
    });

TEST_F(Tuner, KeepsTheFastestAndAnswersLaterCallsFromTheTable) {
  // 512 does 10 steps per thread, every other candidate 20000: 512 is faster by a wide margin.
  const auto iters = [](int c) { return c == 512 ? 10 : 20000; };
  const auto never = [](int) { return false; };
  EXPECT_EQ(tune("test:fastest", 1, 1024, iters, never), 512);
  calls_.clear();
  qdhd_reset_counters();
  EXPECT_EQ(tune("test:fastest", 1, 1024, iters, never), 512);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(qdhd_counter("launches"), 0u);
}

TEST_F(Tuner, SameShapeUnderAnotherKeyIsTunedAgain) {
  tune("test:key-a", 1, 1024);
  const std::size_t first = calls_.size();
  EXPECT_EQ(first, 44u);
  tune("test:key-b", 1, 1024);
  EXPECT_EQ(calls_.size(), 2 * first);
  tune("test:key-a", 1, 1024);
  tune("test:key-b", 1, 1024);
  EXPECT_EQ(calls_.size(), 2 * first);
}

TEST_F(Tuner, FailingCandidateIsSkippedAndLeavesNoError) {
  const auto fails = [](int c) { return c == 1024; };
  const int chosen = tune("test:fail-1024", 1, 1024, [](int) { return 10; }, fails);
  EXPECT_NE(chosen, 1024);
  EXPECT_EQ(count(1024), 1);  // the first warm-up run failed; no further runs of it
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(Tuner, AllCandidatesFailingStores256) {
  const auto always = [](int) { return true; };
  EXPECT_EQ(tune("test:fail-all", 1, 1024, [](int) { return 10; }, always), 256);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  calls_.clear();
  EXPECT_EQ(tune("test:fail-all", 1, 1024, [](int) { return 10; }, always), 256);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(Tuner, FailureDuringTimedRunsReachesTheCallerAndStoresNothing) {
  int runs = 0;
  const auto fifth_fails = [&](int) { return ++runs == 5; };  // warm-ups are runs 1-3
  EXPECT_THROW(tune("test:timed-fail", 1, 1024, [](int) { return 10; }, fifth_fails),
               std::runtime_error);
  calls_.clear();
  tune("test:timed-fail", 1, 1024);
  EXPECT_EQ(calls_.size(), 44u);  // tuned again from scratch
}

struct event_failure_case {
  int nth_create;  // which cudaEventCreate of the call fails
  int lo, hi, stored;
};

class TunerEvents : public Tuner, public testing::WithParamInterface<event_failure_case> {};

TEST_P(TunerEvents, EventCreationFailureDestroysOnlyCreatedEventsAndStoresTheClampedDefault) {
  const event_failure_case& ec = GetParam();
  qdhd_fail_call("cudaEventCreate", ec.nth_create, cudaErrorMemoryAllocation);
  // Only the events that were created (nth_create - 1 of them) may be destroyed: the destruction
  // after those is made to fail, so whether the tuner reached it shows in our own destruction below.
  qdhd_fail_call("cudaEventDestroy", ec.nth_create, cudaErrorNotReady);
  EXPECT_EQ(tune("test:events", ec.lo, ec.hi), ec.stored);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  cudaEvent_t own = nullptr;
  ASSERT_EQ(cudaEventCreate(&own), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(own), cudaErrorNotReady);
  EXPECT_EQ(cudaEventDestroy(own), cudaSuccess);
  (void)cudaGetLastError();
  EXPECT_EQ(tune("test:events", ec.lo, ec.hi), ec.stored);
  EXPECT_TRUE(calls_.empty());
}

INSTANTIATE_TEST_SUITE_P(Creations, TunerEvents,
                         testing::Values(event_failure_case{1, 1, 1024, 256},
                                         event_failure_case{2, 1, 1024, 256},
                                         event_failure_case{1, 300, 1024, 300},
                                         event_failure_case{2, 1, 200, 200}),
                         [](const testing::TestParamInfo<event_failure_case>& info) {
                           const event_failure_case& c = info.param;
                           return "create" + std::to_string(c.nth_create) + "_lo" +
                                  std::to_string(c.lo) + "_hi" + std::to_string(c.hi);
                         });

TEST_F(Tuner, FailedEventWaitSkipsTheCandidate) {
  qdhd_fail_call("cudaEventSynchronize", 1, cudaErrorLaunchFailure);
  const int chosen = tune("test:event-sync", 1, 1024);
  EXPECT_NE(chosen, 128);
  EXPECT_EQ(calls_.size(), 44u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// A failed record skips its candidate like a failed wait: the first record of the call is the start
// of 128 (no timed runs follow), the second its stop (after the eight timed runs).
class TunerRecord : public Tuner, public testing::WithParamInterface<int> {};

TEST_P(TunerRecord, FailedEventRecordSkipsTheCandidateAndLeavesNoError) {
  const int nth = GetParam();
  qdhd_fail_call("cudaEventRecord", nth, cudaErrorUnknown);
  int chosen = 0;
  ASSERT_NO_THROW(chosen = tune("test:event-record", 1, 1024));
  EXPECT_NE(chosen, 128);
  EXPECT_EQ(count(128), nth == 1 ? 3 : 11);
  EXPECT_EQ(calls_.size(), 33u + count(128));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  launch_kernel<&tune_probe_kernel>(dim3(1), dim3(32), 0, nullptr, scratch_, 1);
  EXPECT_NO_THROW(check_launch("next launch"));
}

INSTANTIATE_TEST_SUITE_P(StartAndStop, TunerRecord, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? std::string("start") : std::string("stop");
                         });

TEST_F(Tuner, ErrorPendingFromEarlierWorkIsLeftForTheCallersCheck) {
  // An unchecked refused launch leaves its error pending.
  launch_kernel<&tune_probe_kernel>(dim3(1), dim3(refused_block), 0, nullptr, scratch_, 1);
  EXPECT_EQ(tune("test:pending", 300, 1024), 300);
  EXPECT_TRUE(calls_.empty());
  EXPECT_THROW(check_launch("caller launch"), std::runtime_error);
  tune("test:pending", 300, 1024);
  EXPECT_EQ(calls_.size(), 22u);  // nothing was stored: the clean call tunes
}

}  // namespace
}  // namespace quandrel
