// The device-context watch against the host device, whose reset sets kernel attributes back to
// their defaults as a GPU's does.
#include <gtest/gtest.h>

#include <hostdevice/controls.h>

#include <cstdint>
#include <string>

#include "frame/device_context.h"
#include "frame/platform.h"

namespace quandrel {
namespace {

__global__ void marker_kernel() {}

int marker_limit() {
  cudaFuncAttributes a{};
  EXPECT_EQ(cudaFuncGetAttributes(&a, &marker_kernel), cudaSuccess);
  return a.maxDynamicSharedSizeBytes;
}

class Watch : public testing::Test {
 protected:
  void SetUp() override {
    qdhd_device_reset();
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);  // no attribute an earlier test set
    default_limit_ = marker_limit();
    qdhd_reset_counters();
  }
  void TearDown() override { qdhd_device_reset(); }

  device_context_watch watch_{reinterpret_cast<const void*>(&marker_kernel)};
  int default_limit_ = 0;
};

TEST_F(Watch, EveryResetIsANewGenerationAndNothingElseIs) {
  const std::uint64_t first = watch_.look();
  EXPECT_NE(marker_limit(), default_limit_);
  EXPECT_EQ(watch_.look(), first);
  for (std::uint64_t reset = 1; reset <= 2; ++reset) {
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(watch_.last_seen(), first + reset - 1) << "not asked yet";
    EXPECT_EQ(watch_.look(), first + reset);
    EXPECT_EQ(watch_.look(), first + reset);
    EXPECT_EQ(watch_.last_seen(), first + reset);
  }
  // Once marked, a look is one host-side query: no device work, no setting.
  qdhd_reset_counters();
  watch_.look();
  EXPECT_STREQ(qdhd_call_name(0), "cudaFuncGetAttributes");
  EXPECT_EQ(qdhd_call_name(1), nullptr);
}

TEST_F(Watch, LegalWhileAStreamIsCaptured) {
  const std::uint64_t first = watch_.look();
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
  EXPECT_EQ(watch_.look(), first);
  cudaGraph_t g = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(s, &g), cudaSuccess) << "the look did not invalidate the capture";
  cudaGraphDestroy(g);
  cudaStreamDestroy(s);
}

// A look whose query or setting fails leaves no error behind and does not take the failure for a
// reset; a reset it could not see yet is seen by the next look.
struct FailedLook {
  const char* name;
  const char* failing;  // the runtime call that fails
  bool reset;           // a reset before the failing look
  int at_failure;       // generations the failing look gains
  int after;            // and the next one
};

const FailedLook kFailedLooks[] = {
    {"QueryWithoutReset", "cudaFuncGetAttributes", false, 0, 0},
    {"QueryAfterReset", "cudaFuncGetAttributes", true, 0, 1},
    {"SettingAfterReset", "cudaFuncSetAttribute", true, 1, 0},
};

class FailedLooks : public Watch, public testing::WithParamInterface<FailedLook> {};

TEST_P(FailedLooks, LeaveNoErrorAndMissNoReset) {
  const FailedLook& c = GetParam();
  const std::uint64_t first = watch_.look();
  if (c.reset) ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  qdhd_fail_call(c.failing, 1, cudaErrorInvalidValue);
  EXPECT_EQ(watch_.look(), first + c.at_failure);
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  EXPECT_EQ(watch_.look(), first + c.at_failure + c.after);
  EXPECT_NE(marker_limit(), default_limit_) << "marked again";
}
INSTANTIATE_TEST_SUITE_P(Calls, FailedLooks, testing::ValuesIn(kFailedLooks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Watch, AFirstMarkingThatFailsIsTriedAgainWithoutANewGeneration) {
  qdhd_fail_call("cudaFuncSetAttribute", 1, cudaErrorInvalidValue);
  const std::uint64_t first = watch_.look();
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  EXPECT_EQ(marker_limit(), default_limit_);
  EXPECT_EQ(watch_.look(), first) << "the default is no sign of a reset before the first marking";
  EXPECT_NE(marker_limit(), default_limit_);
  EXPECT_EQ(qdhd_call_count("cudaFuncSetAttribute"), 2u);
}

}  // namespace
}  // namespace quandrel
