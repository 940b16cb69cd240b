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

__global__ void store_near_kernel(int* p, long long offset, int value) {
  if (blockIdx.x == 1 && threadIdx.x == 3) p[offset] = value;
}

struct Near {
  int* p;
  long long offset;
};
// The same through a record: no pointer argument names the allocation.
__global__ void store_near_through_record_kernel(Near at, int value) {
  if (blockIdx.x == 1 && threadIdx.x == 3) at.p[at.offset] = value;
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

// An allocation ends where its pages end, so the rest of its first page lies in front of it: that is
// filled like the guard zone after it. A grid whose pointer arguments name the allocation reads the
// guard zone and the 256 bytes in front nearest the start when it ends; the free reads all of it.
struct NearWrite {
  const char* name;
  bool pinned;
  long long offset;  // in ints from the allocation's start (64 ints, 3584 bytes in front)
  bool through_record;
  bool at_grid_end;  // found when the grid ends, not only at the free
  const char* text;  // after the allocation's size, kind and address
};

const NearWrite kNearWrites[] = {
    {"OneRowBefore", false, -64, false, true, "was written 256 bytes before its start"},
    {"JustBefore", false, -1, false, true, "was written 4 bytes before its start"},
    {"BeforePinnedMemory", true, -64, false, true, "was written 256 bytes before its start"},
    {"IntoTheGuardZone", false, 67, false, true, "was written 12 bytes past its end"},
    {"BeforeThroughARecord", false, -64, true, false, "was written 256 bytes before its start"},
    {"JustBeyondTheGridEndBand", false, -65, false, false, "was written 260 bytes before its start"},
    {"AtTheStartOfThePage", false, -896, false, false, "was written 3584 bytes before its start"},
};

class NearWriteTest : public HostDevice, public ::testing::WithParamInterface<NearWrite> {};

TEST_P(NearWriteTest, IsTheStickyIllegalAddressErrorAtTheSynchroniseOrTheFree) {
  if (qdtest::kMemoryChecker) GTEST_SKIP() << "the memory checker's redzones report the access itself";
  const NearWrite& c = GetParam();
  int* p = nullptr;
  ASSERT_EQ(c.pinned ? cudaHostAlloc(reinterpret_cast<void**>(&p), 64 * sizeof(int), cudaHostAllocDefault)
                     : cudaMalloc(reinterpret_cast<void**>(&p), 64 * sizeof(int)),
            cudaSuccess);
  if (c.through_record)
    hostdevice::launch<&qdr::store_near_through_record_kernel>(dim3(2), dim3(32), 0, nullptr, qdr::Near{p, c.offset},
                                                               7);
  else
    hostdevice::launch<&qdr::store_near_kernel>(dim3(2), dim3(32), 0, nullptr, p, c.offset, 7);
  char what[160];
  std::snprintf(what, sizeof what, "256-byte %s allocation at %p %s", c.pinned ? "pinned" : "device",
                static_cast<void*>(p), c.text);
  // A grid that names the allocation among its arguments finds a write near it when it ends;
  // otherwise the free does.
  if (c.at_grid_end) {
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    EXPECT_TRUE(contains(qdhd_last_fault(), std::string("kernel store_near_kernel: ") + what)) << qdhd_last_fault();
  } else {
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  EXPECT_EQ(c.pinned ? cudaFreeHost(p) : cudaFree(p), cudaErrorIllegalAddress);
  EXPECT_TRUE(contains(qdhd_last_fault(), what)) << qdhd_last_fault();
  EXPECT_EQ(qdhd_counter("live_allocations"), 0u) << "freed all the same";
}
INSTANTIATE_TEST_SUITE_P(Writes, NearWriteTest, ::testing::ValuesIn(kNearWrites),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostDevice, AGridThatWritesNothingOutsideItsAllocationsEndsCleanly) {
  int* p = device_alloc<int>(64);
  for (long long offset : {0ll, 63ll}) {
    hostdevice::launch<&qdr::store_near_kernel>(dim3(2), dim3(32), 0, nullptr, p, offset, 7);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << qdhd_last_fault();
  }
  EXPECT_EQ(cudaFree(p), cudaSuccess);
}

// A size whose guard zone or page rounding wraps past the top of the address space names no
// memory: every allocation entry refuses it, with nothing registered. (In a child: such a size
// taken at its word writes far past the memory it got.)
TEST_F(HostDevice, SizesThatWrapAreRefusedWithNothingRegistered) {
  const auto refusals = [] {
    qdhd_set_memory_capacity(~0ull);  // past the capacity check, to the allocation itself
    using Entry = cudaError_t (*)(void**, std::size_t);
    const Entry entries[] = {
        [](void** p, std::size_t n) { return cudaMalloc(p, n); },
        [](void** p, std::size_t n) { return cudaHostAlloc(p, n, cudaHostAllocDefault); },
        [](void** p, std::size_t n) { return cudaMallocHost(p, n); },
    };
    int failures = 0;
    for (const std::size_t size : {SIZE_MAX - 10, SIZE_MAX - 1000}) {
      for (const Entry entry : entries) {
        void* p = reinterpret_cast<void*>(std::uintptr_t{1});
        if (entry(&p, size) != cudaErrorMemoryAllocation || p != nullptr ||
            cudaGetLastError() != cudaErrorMemoryAllocation)
          ++failures;
      }
    }
    if (qdhd_counter("live_allocations") != 0) failures += 10;
    std::vector<int> values(16, 4);
    int* fine = qdtest::upload(values);
    if (qdtest::download(fine, values.size()) != values || cudaFree(fine) != cudaSuccess) failures += 20;
    return failures;
  };
  EXPECT_EQ(qdtest::in_child(refusals, 20), "exit 0");
}

}  // namespace
