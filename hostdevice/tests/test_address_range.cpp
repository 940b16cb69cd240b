// Device memory lies in an address range of the host device's own, inaccessible wherever no
// allocation lies: a kernel's access far outside an allocation is the sticky illegal-address error,
// never a write into host memory, and a device reset makes the device work again.
#include <cstdint>
#include <cstdio>

#include "support.h"

namespace qdr {

__global__ void store_at_kernel(std::uintptr_t address, int value) {
  if (blockIdx.x == 1 && threadIdx.x == 3) *reinterpret_cast<int*>(address) = value;
}

}  // namespace qdr

namespace {

using qdtest::contains;
using qdtest::device_alloc;
using qdtest::HostDevice;

struct FarAccess {
  const char* name;
  bool pinned;
  long long offset;  // from the allocation's start
};

constexpr long long kMiB = 1ll << 20;
constexpr long long kBuffer = kMiB;

const FarAccess kFarAccesses[] = {
    {"OneMiBPast", false, kBuffer + kMiB},
    {"OneGiBPast", false, kBuffer + 1024 * kMiB},
    {"SixtyFourGiBPast", false, kBuffer + 64 * 1024 * kMiB},
    {"OneGiBBefore", false, -1024 * kMiB},
    {"OneGiBPastPinnedMemory", true, kBuffer + 1024 * kMiB},
};

class FarAccessTest : public HostDevice, public ::testing::WithParamInterface<FarAccess> {};

TEST_P(FarAccessTest, IsTheStickyErrorAndTheDeviceWorksAfterAReset) {
  if (qdtest::kMemoryChecker) GTEST_SKIP() << "the memory checker's allocator places device memory";
  const FarAccess& c = GetParam();
  void* buffer = nullptr;
  const cudaError_t allocated =
      c.pinned ? cudaHostAlloc(&buffer, kBuffer, cudaHostAllocDefault) : cudaMalloc(&buffer, kBuffer);
  ASSERT_EQ(allocated, cudaSuccess);
  const auto target = reinterpret_cast<std::uintptr_t>(buffer) + static_cast<std::uintptr_t>(c.offset);
  hostdevice::launch<&qdr::store_at_kernel>(dim3(4), dim3(32), 0, nullptr, target, 7);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  char where[64];
  std::snprintf(where, sizeof where, "illegal write at address %p", reinterpret_cast<void*>(target));
  const char* text = qdhd_last_fault();
  EXPECT_TRUE(contains(text, "kernel store_at_kernel: block (1,0,0) thread (3,0,0)")) << text;
  EXPECT_TRUE(contains(text, where)) << text;
  EXPECT_EQ(cudaMemset(buffer, 0, 4), cudaErrorIllegalAddress) << "sticky";

  // The reset frees every allocation and clears the error.
  EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(qdhd_counter("live_allocations"), 0u);
  EXPECT_EQ(c.pinned ? cudaFreeHost(buffer) : cudaFree(buffer), cudaErrorInvalidValue) << "freed by the reset";
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  std::vector<int> values(64, 5);
  int* fresh = qdtest::upload(values);
  hostdevice::launch<&qdr::store_at_kernel>(dim3(2), dim3(32), 0, nullptr,
                                            reinterpret_cast<std::uintptr_t>(fresh + 10), 9);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << qdhd_last_fault();
  values[10] = 9;
  EXPECT_EQ(qdtest::download(fresh, values.size()), values);
  EXPECT_EQ(cudaFree(fresh), cudaSuccess);
}
INSTANTIATE_TEST_SUITE_P(Distances, FarAccessTest, ::testing::ValuesIn(kFarAccesses),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
