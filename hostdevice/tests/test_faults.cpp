// Hardware faults inside device threads: bad addresses (direct, or carried in argument records in
// device memory), misaligned accesses and device-side asserts end the kernel with the sticky error a
// GPU gives and name the thread; the process lives on, and a fault outside a device thread still
// ends it.
#undef NDEBUG
#include <cassert>
#include <sys/wait.h>

#include <csignal>
#include <cstdint>

#include "support.h"

namespace qdf {

// The thread that faults is chosen by the test; the others do harmless work.
struct Job {
  int* target;
  int block;
  int thread;
};

__global__ void store_kernel(Job job) {
  if (static_cast<int>(blockIdx.x) == job.block && static_cast<int>(threadIdx.x) == job.thread) *job.target = 7;
}

// Faults from a frame with a local array of its own, whose checker redzones the jump out of the
// fault handler leaves behind on the fiber's stack.
__device__ __attribute__((noinline)) void store_from_deep_frame(int* target, int pick) {
  volatile int frame[64];
  for (int i = 0; i < 64; ++i) frame[i] = i;
  *target = frame[pick];
}

__global__ void deep_store_kernel(Job job) {
  if (static_cast<int>(blockIdx.x) == job.block && static_cast<int>(threadIdx.x) == job.thread)
    store_from_deep_frame(job.target, 5);
}

__global__ void load_kernel(Job job, int* out) {
  if (static_cast<int>(blockIdx.x) == job.block && static_cast<int>(threadIdx.x) == job.thread) *out = *job.target;
}

// The pointer to write through sits in device memory, as an argument ring's records do.
__global__ void record_kernel(int* const* records, int index) {
  if (threadIdx.x == 3) *records[index] = 1;
}

__global__ void assert_kernel(const int* values) {
  assert(values[threadIdx.x] >= 0);
}

__global__ void misaligned_kernel(const char* bytes, float* out, int offset) {
  if (threadIdx.x == 5) *out = *reinterpret_cast<const float*>(bytes + offset);
}

__global__ void misaligned_vector_kernel(const float* in, float* out) {
  const float4 v = *reinterpret_cast<const float4*>(in + threadIdx.x);
  out[threadIdx.x] = v.x + v.w;
}

// Every thread waits at a barrier while one (`faulting`, from a frame of its own) faults, with
// `started` when all of them have met at a barrier before: the block ends without a deadlock report.
__global__ void fault_before_barrier_kernel(int* target, int* out, int faulting, int started) {
  if (started != 0) __syncthreads();
  if (static_cast<int>(threadIdx.x) == faulting) store_from_deep_frame(target, 3);
  __syncthreads();
  out[threadIdx.x] = 1;
}

// The first block to start faults; every other block waits a long while, at scheduling points, and
// then faults elsewhere: a stopped grid ends those at their next scheduling point instead.
__global__ void first_block_faults_kernel(unsigned* tickets, int* late) {
  __shared__ unsigned ticket;
  if (threadIdx.x == 0) ticket = atomicAdd(tickets, 1u);
  __syncthreads();
  if (ticket == 0) {
    if (threadIdx.x == 5) *reinterpret_cast<volatile int*>(std::uintptr_t{0x10}) = 1;
    return;
  }
  for (int i = 0; i < (1 << 20); ++i) __nanosleep(100);
  atomicAdd(late, 1);
  *reinterpret_cast<volatile int*>(std::uintptr_t{0x20}) = 1;
}

}  // namespace qdf

namespace {

using qdtest::contains;
using qdtest::device_alloc;
using qdtest::HostDevice;

struct HardwareFaultCase {
  const char* name;
  // Launches the faulting kernel; returns what the fault text must name besides the kernel.
  std::string (*launch)(int* scratch);
  cudaError_t error;
  const char* kernel;
  const char* detail;
  // What the memory checker's build reports instead (null: the case does not apply there).
  const char* checked_detail;
};

std::string null_write(int*) {
  hostdevice::launch<&qdf::store_kernel>(dim3(4), dim3(64), 0, nullptr, qdf::Job{nullptr, 2, 33});
  return "block (2,0,0) thread (33,0,0)";
}
std::string null_write_from_a_deep_frame(int*) {
  hostdevice::launch<&qdf::deep_store_kernel>(dim3(2), dim3(32), 0, nullptr, qdf::Job{nullptr, 1, 9});
  return "block (1,0,0) thread (9,0,0)";
}
std::string wild_read(int* scratch) {
  hostdevice::launch<&qdf::load_kernel>(dim3(2), dim3(32), 0, nullptr,
                                        qdf::Job{reinterpret_cast<int*>(std::uintptr_t{0x10}), 1, 9}, scratch);
  return "block (1,0,0) thread (9,0,0)";
}
std::string freed_write(int*) {
  int* gone = device_alloc<int>(64);
  EXPECT_EQ(cudaFree(gone), cudaSuccess);
  // Launched through a struct, so the launch-time pointer check does not see it.
  hostdevice::launch<&qdf::store_kernel>(dim3(1), dim3(8), 0, nullptr, qdf::Job{gone + 5, 0, 4});
  return "block (0,0,0) thread (4,0,0)";
}
std::string past_the_guard(int*) {
  // 16 ints and their guard zone fill 256 bytes; the next page is inaccessible.
  int* p = device_alloc<int>(16);
  hostdevice::launch<&qdf::store_kernel>(dim3(1), dim3(8), 0, nullptr, qdf::Job{p + 100, 0, 0});
  return "thread (0,0,0)";
}
std::string freed_pointer_in_a_record(int* scratch) {
  int* gone = device_alloc<int>(4);
  EXPECT_EQ(cudaFree(gone), cudaSuccess);
  int* records[2] = {scratch, gone};
  auto** dev_records = device_alloc<int*>(2);
  EXPECT_EQ(cudaMemcpy(dev_records, records, sizeof records, cudaMemcpyHostToDevice), cudaSuccess);
  hostdevice::launch<&qdf::record_kernel>(dim3(1), dim3(32), 0, nullptr, dev_records, 1);
  return "thread (3,0,0)";
}
std::string failed_assert(int* scratch) {
  std::vector<int> v(64, 1);
  v[40] = -1;
  EXPECT_EQ(cudaMemcpy(scratch, v.data(), v.size() * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
  hostdevice::launch<&qdf::assert_kernel>(dim3(1), dim3(64), 0, nullptr, scratch);
  return "thread (40,0,0)";
}
std::string misaligned_scalar(int* scratch) {
  hostdevice::launch<&qdf::misaligned_kernel>(dim3(1), dim3(32), 0, nullptr, reinterpret_cast<const char*>(scratch),
                                              reinterpret_cast<float*>(scratch), 2);
  return "thread (5,0,0)";
}
std::string misaligned_vector(int* scratch) {
  // Lane 0 reads at a 16-byte boundary; every other lane is off it.
  hostdevice::launch<&qdf::misaligned_vector_kernel>(dim3(1), dim3(2), 0, nullptr,
                                                     reinterpret_cast<const float*>(scratch),
                                                     reinterpret_cast<float*>(scratch) + 64);
  return "thread (1,0,0)";
}
std::string fault_while_others_wait(int* scratch) {
  hostdevice::launch<&qdf::fault_before_barrier_kernel>(dim3(1), dim3(64), 0, nullptr, static_cast<int*>(nullptr),
                                                        scratch, 17, 0);
  return "thread (17,0,0)";
}
// (Under the race checker, threads of a block of 256 share its identities, here once every thread
// has started; the block before leaves the worker's stacks in the order its threads ended.)
std::string fault_while_255_others_wait(int* scratch) {
  hostdevice::launch<&qdf::fault_before_barrier_kernel>(dim3(1), dim3(256), 0, nullptr, static_cast<int*>(nullptr),
                                                        scratch, -1, 1);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  hostdevice::launch<&qdf::fault_before_barrier_kernel>(dim3(1), dim3(256), 0, nullptr, static_cast<int*>(nullptr),
                                                        scratch, 200, 1);
  return "thread (200,0,0)";
}

const HardwareFaultCase kHardwareFaults[] = {
    {"NullWrite", &null_write, cudaErrorIllegalAddress, "store_kernel", "illegal write at address (nil)",
     "illegal write at address (nil)"},
    {"NullWriteFromADeepFrame", &null_write_from_a_deep_frame, cudaErrorIllegalAddress, "deep_store_kernel",
     "illegal write at address (nil)", "illegal write at address (nil)"},
    {"WildRead", &wild_read, cudaErrorIllegalAddress, "load_kernel", "illegal read at address 0x10",
     "illegal read at address 0x10"},
    {"FreedMemory", &freed_write, cudaErrorIllegalAddress, "store_kernel", "illegal write", "heap-use-after-free"},
    {"PastTheGuardZone", &past_the_guard, cudaErrorIllegalAddress, "store_kernel", "illegal write", nullptr},
    {"FreedPointerInARecord", &freed_pointer_in_a_record, cudaErrorIllegalAddress, "record_kernel", "illegal write",
     "heap-use-after-free"},
    {"Assert", &failed_assert, cudaErrorAssert, "assert_kernel", "device-side assert", "device-side assert"},
    {"MisalignedScalar", &misaligned_scalar, cudaErrorMisalignedAddress, "misaligned_kernel", "misaligned",
     "misaligned"},
    {"MisalignedVector", &misaligned_vector, cudaErrorMisalignedAddress, "misaligned_vector_kernel", "misaligned",
     "misaligned"},
    {"FaultWhileOthersWait", &fault_while_others_wait, cudaErrorIllegalAddress, "fault_before_barrier_kernel",
     "illegal write", "illegal write"},
    {"FaultWhile255OthersWait", &fault_while_255_others_wait, cudaErrorIllegalAddress, "fault_before_barrier_kernel",
     "illegal write", "illegal write"},
};

class HardwareFault : public HostDevice, public ::testing::WithParamInterface<HardwareFaultCase> {};

TEST_P(HardwareFault, EndsTheKernelWithTheStickyErrorAndNamesTheThread) {
  const HardwareFaultCase& c = GetParam();
  const char* detail = qdtest::kMemoryChecker ? c.checked_detail : c.detail;
  if (detail == nullptr) GTEST_SKIP() << "the memory checker's allocator places memory differently";
  if (c.launch == &misaligned_vector && !qdtest::kWholeVectorAlignmentChecked)
    GTEST_SKIP() << "this compiler checks the alignment of the vector's members only";
  int* scratch = device_alloc<int>(1024);
  const std::string where = c.launch(scratch);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the launch is fine; the fault comes while it runs";
  EXPECT_EQ(cudaDeviceSynchronize(), c.error);
  const char* text = qdhd_last_fault();
  EXPECT_TRUE(contains(text, c.kernel)) << text;
  EXPECT_TRUE(contains(text, where)) << text;
  EXPECT_TRUE(contains(text, detail)) << text;
  // The GPU's own text first, then where it happened.
  const char* reported = cudaGetErrorString(c.error);
  const std::string gpu_text = c.error == cudaErrorIllegalAddress ? "an illegal memory access was encountered"
                               : c.error == cudaErrorAssert       ? "device-side assert triggered"
                                                                  : "misaligned address";
  EXPECT_EQ(std::string(reported).rfind(gpu_text, 0), 0u) << reported;
  EXPECT_EQ(cudaMemset(scratch, 0, 4), c.error) << "sticky";
  qdhd_device_reset();
  // The worker threads that ran the faulting block run the next kernel normally.
  hostdevice::launch<&qdf::store_kernel>(dim3(8), dim3(64), 0, nullptr, qdf::Job{scratch, 5, 1});
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(qdtest::download(scratch, 1)[0], 7);
  EXPECT_EQ(cudaFree(scratch), cudaSuccess);
}
INSTANTIATE_TEST_SUITE_P(Kinds, HardwareFault, ::testing::ValuesIn(kHardwareFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// The handler leaves by a jump: whatever it blocked must not stay blocked, or the next fault on the
// same OS thread ends the process. A one-block grid runs on its stream's own thread, so these faults
// all happen on one OS thread.
TEST_F(HostDevice, FaultsOneAfterAnotherOnOneOSThreadAreEachReported) {
  int* scratch = device_alloc<int>(64);
  std::vector<int> values(64, 1);
  values[3] = -1;
  ASSERT_EQ(cudaMemcpy(scratch, values.data(), values.size() * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
  const auto expect_fault = [](cudaError_t error, int round) {
    EXPECT_EQ(cudaDeviceSynchronize(), error) << "round " << round;
    qdhd_device_reset();
  };
  for (int round = 0; round < 3; ++round) {
    hostdevice::launch<&qdf::store_kernel>(dim3(1), dim3(8), 0, nullptr, qdf::Job{nullptr, 0, 2});
    expect_fault(cudaErrorIllegalAddress, round);
    hostdevice::launch<&qdf::misaligned_kernel>(dim3(1), dim3(8), 0, nullptr, reinterpret_cast<const char*>(scratch),
                                                reinterpret_cast<float*>(scratch) + 32, 1);
    expect_fault(cudaErrorMisalignedAddress, round);
    hostdevice::launch<&qdf::assert_kernel>(dim3(1), dim3(8), 0, nullptr, scratch);
    expect_fault(cudaErrorAssert, round);
  }
  EXPECT_EQ(cudaFree(scratch), cudaSuccess);
}

TEST_F(HostDevice, AlignedAccessesDoNotTrap) {
  auto* in = device_alloc<float>(64);
  cudaMemset(in, 0, 64 * sizeof(float));
  hostdevice::launch<&qdf::misaligned_vector_kernel>(dim3(1), dim3(1), 0, nullptr, in, in + 32);
  hostdevice::launch<&qdf::misaligned_kernel>(dim3(1), dim3(32), 0, nullptr, reinterpret_cast<const char*>(in),
                                              in + 40, 8);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << qdhd_last_fault();
  cudaFree(in);
}

void host_null_write() {
  volatile int* p = nullptr;
  *p = 1;
}

TEST(HostFaults, OutsideADeviceThreadStillEndTheProcess) {
  // The handlers are in place once a kernel has run.
  hostdevice::launch<&qdf::store_kernel>(dim3(1), dim3(1), 0, nullptr, qdf::Job{nullptr, 1, 1});
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // Killed by the signal, or ended by the memory checker's report.
  EXPECT_EXIT(host_null_write(), [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; },
              qdtest::kMemoryChecker ? "SEGV" : "");
  EXPECT_EXIT(assert(cudaDeviceSynchronize() != cudaSuccess), ::testing::KilledBySignal(SIGABRT), "Assertion");
}

}  // namespace

namespace {

// A GPU aborts a kernel at its first fault: the rest of the grid never starts, and its running
// blocks end, so a huge faulting grid reports at once.
TEST_F(HostDevice, AFaultStopsItsGrid) {
  constexpr int kWorkers = 4;  // OS threads that run blocks, the stream's own included
  qdhd_set_worker_threads(kWorkers);
  for (const unsigned blocks : {8u, 2147483647u}) {
    auto* tickets = device_alloc<unsigned>(1);
    auto* late = device_alloc<int>(1);
    ASSERT_EQ(cudaMemset(tickets, 0, sizeof(unsigned)), cudaSuccess);
    ASSERT_EQ(cudaMemset(late, 0, sizeof(int)), cudaSuccess);
    qdhd_reset_counters();
    hostdevice::launch<&qdf::first_block_faults_kernel>(dim3(blocks), dim3(64), 0, nullptr, tickets, late);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress) << blocks;
    const char* text = qdhd_last_fault();
    // (The race checker's stand-in for a volatile store reads the place first: there the fault is a
    // read.)
    EXPECT_TRUE(contains(text, "thread (5,0,0): illegal ")) << text;
    EXPECT_TRUE(contains(text, " at address 0x10)")) << text;
    EXPECT_LT(qdhd_counter("blocks_started_after_fault"), static_cast<unsigned long long>(kWorkers)) << blocks;
    qdhd_device_reset();
    qdhd_set_worker_threads(kWorkers);
    EXPECT_EQ(qdtest::download(late, 1)[0], 0) << "no block got past its wait";
    EXPECT_LE(qdtest::download(tickets, 1)[0], 2u * kWorkers) << "blocks started at all";
    EXPECT_EQ(cudaFree(tickets), cudaSuccess);
    EXPECT_EQ(cudaFree(late), cudaSuccess);
  }
}

}  // namespace
