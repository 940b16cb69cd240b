// The CUDA error checks and the device buffer against the host device.
#include <gtest/gtest.h>

#include <hostdevice/controls.h>

#include <stdexcept>
#include <string>

#include "frame/errors.h"
#include "frame/device_memory.h"

namespace quandrel {
namespace {

__global__ void empty_kernel() {}

class Checks : public testing::Test {
 protected:
  void SetUp() override { qdhd_device_reset(); }
  void TearDown() override { qdhd_device_reset(); }
};

std::string message_of(void (*f)()) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST_F(Checks, LaunchCheckReportsAndClearsTheLastError) {
  launch_kernel<&empty_kernel>(dim3(1), dim3(2048), 0, nullptr);
  const std::string expected =
      std::string("my launch: ") + cudaGetErrorString(cudaErrorInvalidConfiguration);
  EXPECT_EQ(message_of([] { check_launch("my launch"); }), expected);
  EXPECT_NO_THROW(check_launch("my launch"));  // cleared
}

TEST_F(Checks, DeviceWaitCheckUsesFailedSeparator) {
  qdhd_fail_call("cudaDeviceSynchronize", 1, cudaErrorLaunchFailure);
  EXPECT_EQ(message_of([] { sync_and_check("my kernel"); }),
            std::string("my kernel failed: ") + cudaGetErrorString(cudaErrorLaunchFailure));
  EXPECT_NO_THROW(sync_and_check("my kernel"));
}

TEST_F(Checks, CaptureTestCountsOnlyActiveCapture) {
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  EXPECT_FALSE(stream_is_capturing(s));
  EXPECT_FALSE(stream_is_capturing(nullptr));
  ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
  EXPECT_TRUE(stream_is_capturing(s));
  cudaGraph_t g = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(s, &g), cudaSuccess);
  EXPECT_FALSE(stream_is_capturing(s));
  cudaGraphDestroy(g);
  cudaStreamDestroy(s);
  // A handle that names no stream: the failed query leaves nothing for the next launch check.
  EXPECT_FALSE(stream_is_capturing(reinterpret_cast<cudaStream_t>(std::uintptr_t{0x5eed})));
  EXPECT_NO_THROW(check_launch("after query"));
}

TEST_F(Checks, DeviceBufferAllocatesNothingForZeroBytesAndFreesOnScopeExit) {
  const auto live = qdhd_counter("live_allocations");
  {
    device_buffer empty(0);
    EXPECT_EQ(empty.get(), nullptr);
    EXPECT_EQ(qdhd_counter("live_allocations"), live);
    device_buffer one(64);
    EXPECT_NE(one.get(), nullptr);
    EXPECT_EQ(qdhd_counter("live_allocations"), live + 1);
  }
  EXPECT_EQ(qdhd_counter("live_allocations"), live);
}

TEST_F(Checks, FailedAllocationRaisesWithTheRuntimeText) {
  qdhd_fail_call("cudaMalloc", 1, cudaErrorMemoryAllocation);
  EXPECT_EQ(message_of([] { device_buffer b(64); }),
            std::string("cudaMalloc failed: ") + cudaGetErrorString(cudaErrorMemoryAllocation));
}

TEST_F(Checks, CopiesOfZeroBytesCallNothing) {
  qdhd_reset_counters();
  copy_to_device(nullptr, nullptr, 0);
  copy_to_host(nullptr, nullptr, 0);
  EXPECT_EQ(qdhd_counter("memcpy_calls"), 0u);
}

TEST_F(Checks, FailedCopiesCarryTheirLabels) {
  device_buffer b(16);
  float host[4] = {};
  qdhd_fail_call("cudaMemcpy", 1, cudaErrorInvalidValue);
  EXPECT_THROW(
      {
        try {
          copy_to_device(b.get(), host, sizeof host);
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()),
                    std::string("H2D copy failed: ") + cudaGetErrorString(cudaErrorInvalidValue));
          throw;
        }
      },
      std::runtime_error);
  qdhd_fail_call("cudaMemcpy", 1, cudaErrorInvalidValue);
  EXPECT_THROW(
      {
        try {
          copy_to_host(host, b.get(), sizeof host);
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()),
                    std::string("D2H copy failed: ") + cudaGetErrorString(cudaErrorInvalidValue));
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace quandrel
