// Launch limits as a GPU has them: static and dynamic shared memory together against the default
// limit or the kernel's opt-in, and threads per block against the kernel's `__launch_bounds__`.
#include "support.h"

namespace qdl {

// 40 KiB of static shared memory, with dynamic shared memory after it.
__global__ void static_40k_kernel(int* out, int dynamic_words) {
  __shared__ int words[10 * 1024];
  auto* dynamic = static_cast<int*>(hostdevice::dynamic_shared_memory());
  for (int i = threadIdx.x; i < 10 * 1024; i += blockDim.x) words[i] = 1;
  for (int i = threadIdx.x; i < dynamic_words; i += blockDim.x) dynamic[i] = 2;
  __syncthreads();
  if (threadIdx.x == 0) {
    int total = 0;
    for (int i = 0; i < 10 * 1024; ++i) total += words[i];
    for (int i = 0; i < dynamic_words; ++i) total += dynamic[i];
    out[blockIdx.x] = total;
  }
}

// Two arrays and a bound; then a kernel without one, laid out right after it (this unit keeps
// functions in source order): the bounded kernel's NOPs are the nearest below the unbounded one.
// Also launched with two-dimensional blocks: threads are told apart by their index in the block.
__global__ void __launch_bounds__(128, 2) bounded_128_kernel(int* out) {
  __shared__ float partial[4];
  __shared__ unsigned char flags[3];
  const unsigned t = threadIdx.x + threadIdx.y * blockDim.x;
  if (t < 3) flags[t] = 1;
  if (t < 4) partial[t] = 1.0f;
  __syncthreads();
  if (t == 0) out[blockIdx.x] = static_cast<int>(partial[3]) + flags[2] + static_cast<int>(blockDim.x * blockDim.y);
}

__global__ void unbounded_kernel(int* out) {
  if (threadIdx.x == 0) out[blockIdx.x] = static_cast<int>(blockDim.x);
}

__global__ void __launch_bounds__(32) bounded_32_kernel(int* out) {
  if (threadIdx.x == 0) out[blockIdx.x] = static_cast<int>(blockDim.x);
}

// A bound and an array that depend on the template argument.
template <int Threads>
__global__ void __launch_bounds__(Threads) per_warp_kernel(int* out) {
  __shared__ int per_warp[Threads / 32];
  if (threadIdx.x % 32 == 0) per_warp[threadIdx.x / 32] = 1;
  __syncthreads();
  if (threadIdx.x == 0) {
    int total = 0;
    for (int w = 0; w < Threads / 32; ++w) total += per_warp[w];
    out[blockIdx.x] = total;
  }
}

}  // namespace qdl

namespace {

using qdtest::device_alloc;
using qdtest::download;
using qdtest::HostDevice;

struct LimitCase {
  const char* name;
  void (*launch)(int* out);
  cudaError_t expected;
};

void static_plus_8k(int* out) {
  hostdevice::launch<&qdl::static_40k_kernel>(dim3(2), dim3(128), 8 * 1024, nullptr, out, 2048);
}
void static_plus_16k(int* out) {
  hostdevice::launch<&qdl::static_40k_kernel>(dim3(2), dim3(128), 16 * 1024, nullptr, out, 4096);
}
void bounded_at_bound(int* out) { hostdevice::launch<&qdl::bounded_128_kernel>(dim3(2), dim3(128), 0, nullptr, out); }
void bounded_2d_at_bound(int* out) {
  hostdevice::launch<&qdl::bounded_128_kernel>(dim3(2), dim3(64, 2), 0, nullptr, out);
}
void bounded_over(int* out) { hostdevice::launch<&qdl::bounded_128_kernel>(dim3(2), dim3(256), 0, nullptr, out); }
void bounded_2d_over(int* out) {
  hostdevice::launch<&qdl::bounded_128_kernel>(dim3(2), dim3(16, 16), 0, nullptr, out);
}
void unbounded_full_block(int* out) {
  hostdevice::launch<&qdl::unbounded_kernel>(dim3(2), dim3(1024), 0, nullptr, out);
}
void template_at_bound(int* out) {
  hostdevice::launch<&qdl::per_warp_kernel<256>>(dim3(2), dim3(256), 0, nullptr, out);
}
void template_over(int* out) { hostdevice::launch<&qdl::per_warp_kernel<64>>(dim3(2), dim3(128), 0, nullptr, out); }

const LimitCase kLimitCases[] = {
    {"StaticAndDynamicWithinTheDefaultLimit", &static_plus_8k, cudaSuccess},
    {"StaticAndDynamicPastTheDefaultLimit", &static_plus_16k, cudaErrorInvalidValue},
    {"ThreadsAtTheBound", &bounded_at_bound, cudaSuccess},
    {"TwoDimensionalBlockAtTheBound", &bounded_2d_at_bound, cudaSuccess},
    {"ThreadsPastTheBound", &bounded_over, cudaErrorLaunchOutOfResources},
    {"TwoDimensionalBlockPastTheBound", &bounded_2d_over, cudaErrorLaunchOutOfResources},
    {"KernelWithoutBoundAfterABoundedOne", &unbounded_full_block, cudaSuccess},
    {"TemplateBoundAtTheBound", &template_at_bound, cudaSuccess},
    {"TemplateBoundPastTheBound", &template_over, cudaErrorLaunchOutOfResources},
};

class LaunchLimit : public HostDevice, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LaunchLimit, LaunchesOrFailsAsOnAGpu) {
  const LimitCase& c = GetParam();
  if (c.expected == cudaErrorLaunchOutOfResources && !qdtest::kLaunchBoundsEnforced)
    GTEST_SKIP() << "this compiler's builds do not enforce __launch_bounds__";
  int* out = device_alloc<int>(2);
  cudaMemset(out, 0, 2 * sizeof(int));
  ASSERT_EQ(cudaFuncSetAttribute(&qdl::static_40k_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 8 * 1024),
            cudaSuccess);  // the default for 40 KiB of static arrays, whatever an earlier test left
  c.launch(out);
  EXPECT_EQ(cudaGetLastError(), c.expected);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << qdhd_last_fault();
  const std::vector<int> v = download(out, 2);
  if (c.expected == cudaSuccess) {
    EXPECT_NE(v[1], 0) << "the kernel ran";
  } else {
    EXPECT_EQ(v[1], 0) << "a refused launch runs nothing";
    EXPECT_EQ(qdhd_counter("launches"), 0u);
  }
  cudaFree(out);
}
INSTANTIATE_TEST_SUITE_P(Kinds, LaunchLimit, ::testing::ValuesIn(kLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostDevice, SharedMemoryOptInCoversStaticAndDynamicUpToTheDeviceLimit) {
  int optin = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0), cudaSuccess);
  const int statics = 40 * 1024;
  const int most = optin - statics;
  int* out = device_alloc<int>(2);
  EXPECT_EQ(cudaFuncSetAttribute(&qdl::static_40k_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, most + 1),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  ASSERT_EQ(cudaFuncSetAttribute(&qdl::static_40k_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, most),
            cudaSuccess);
  hostdevice::launch<&qdl::static_40k_kernel>(dim3(2), dim3(128), most, nullptr, out, most / 4);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(download(out, 2), (std::vector<int>{10 * 1024 + most / 2, 10 * 1024 + most / 2}));
  hostdevice::launch<&qdl::static_40k_kernel>(dim3(1), dim3(128), most + 4, nullptr, out, 0);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  cudaFree(out);
}

// Function attributes belong to the context that a reset destroys, as on a GPU: an opt-in must be
// asked for again after it.
TEST_F(HostDevice, DeviceResetSetsTheOptInBack) {
  const int opted = 30000;
  ASSERT_EQ(cudaFuncSetAttribute(&qdl::static_40k_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, opted),
            cudaSuccess);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  cudaFuncAttributes a{};
  ASSERT_EQ(cudaFuncGetAttributes(&a, &qdl::static_40k_kernel), cudaSuccess);
  EXPECT_EQ(a.maxDynamicSharedSizeBytes, 8 * 1024);
  int* out = device_alloc<int>(1);
  hostdevice::launch<&qdl::static_40k_kernel>(dim3(1), dim3(128), opted, nullptr, out, opted / 4);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  ASSERT_EQ(cudaFuncSetAttribute(&qdl::static_40k_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, opted),
            cudaSuccess);
  hostdevice::launch<&qdl::static_40k_kernel>(dim3(1), dim3(128), opted, nullptr, out, opted / 4);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(download(out, 1), (std::vector<int>{10 * 1024 + opted / 2}));
  cudaFree(out);
}

TEST_F(HostDevice, FunctionAttributesReportStaticSharedMemoryAndTheBound) {
  struct Expected {
    const void* func;
    size_t shared;
    int max_threads;
  };
  const Expected cases[] = {
      {reinterpret_cast<const void*>(&qdl::static_40k_kernel), 40 * 1024, 1024},
      {reinterpret_cast<const void*>(&qdl::bounded_128_kernel), 4 * sizeof(float) + 3, 128},
      {reinterpret_cast<const void*>(&qdl::unbounded_kernel), 0, 1024},
      {reinterpret_cast<const void*>(&qdl::bounded_32_kernel), 0, 32},
      {reinterpret_cast<const void*>(&qdl::per_warp_kernel<256>), 8 * sizeof(int), 256},
      {reinterpret_cast<const void*>(&qdl::per_warp_kernel<64>), 2 * sizeof(int), 64},
  };
  const auto bounded = reinterpret_cast<std::uintptr_t>(&qdl::bounded_128_kernel);
  const auto unbounded = reinterpret_cast<std::uintptr_t>(&qdl::unbounded_kernel);
  if (qdtest::kLaunchBoundsEnforced)
    ASSERT_TRUE(unbounded > bounded && unbounded - bounded < 1024) << "the layout the unbounded case needs";
  ASSERT_EQ(cudaFuncSetAttribute(&qdl::static_40k_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 8 * 1024),
            cudaSuccess);
  for (const Expected& e : cases) {
    cudaFuncAttributes a{};
    ASSERT_EQ(cudaFuncGetAttributes(&a, e.func), cudaSuccess);
    EXPECT_EQ(a.sharedSizeBytes, e.shared) << e.max_threads;
    EXPECT_EQ(a.maxThreadsPerBlock, qdtest::kLaunchBoundsEnforced ? e.max_threads : 1024) << e.shared;
    if (e.func != reinterpret_cast<const void*>(&qdl::static_40k_kernel))
      EXPECT_EQ(a.maxDynamicSharedSizeBytes, static_cast<int>(48 * 1024 - e.shared));
  }
  cudaFuncAttributes a{};
  ASSERT_EQ(cudaFuncGetAttributes(&a, &qdl::static_40k_kernel), cudaSuccess);
  EXPECT_EQ(a.maxDynamicSharedSizeBytes, 8 * 1024);
  ASSERT_EQ(cudaFuncSetAttribute(&qdl::static_40k_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 30000),
            cudaSuccess);
  ASSERT_EQ(cudaFuncGetAttributes(&a, &qdl::static_40k_kernel), cudaSuccess);
  EXPECT_EQ(a.maxDynamicSharedSizeBytes, 30000);
  EXPECT_EQ(cudaFuncGetAttributes(nullptr, &qdl::unbounded_kernel), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFuncGetAttributes(&a, static_cast<const void*>(nullptr)), cudaErrorInvalidDeviceFunction);
  cudaGetLastError();
}

}  // namespace
