// The memory checker's build (scripts/sanitize.sh address): every out-of-bounds or stale access of
// device, pinned, dynamic or static shared memory is reported at the access, names the kernel,
// block and thread, and faults the kernel as an illegal address.
#include "support.h"

namespace qdm {

__global__ void read_at_kernel(const int* p, long index, int* out) {
  if (blockIdx.x == 1 && threadIdx.x == 6) *out = p[index];
}

// The pointer travels inside a record, as an argument ring's pointers do, past the launch's check.
struct Ref {
  const int* p;
};
__global__ void read_through_kernel(Ref r, int* out) {
  if (blockIdx.x == 1 && threadIdx.x == 6) *out = r.p[3];
}

__global__ void write_at_kernel(int* p, long index) {
  if (blockIdx.x == 1 && threadIdx.x == 6) p[index] = 5;
}

__global__ void shared_tail_kernel(int* out, int words_read) {
  auto* s = static_cast<int*>(hostdevice::dynamic_shared_memory());
  if (threadIdx.x == 0) s[0] = 1;
  __syncthreads();
  if (blockIdx.x == 1 && threadIdx.x == 6) *out = s[words_read - 1];
}

// Two static arrays side by side; one thread reads or writes `index` of one of them.
__global__ void static_shared_kernel(int* out, int which, int index, int write) {
  __shared__ int first[8];
  __shared__ int second[8];
  if (threadIdx.x < 8) {
    first[threadIdx.x] = 1;
    second[threadIdx.x] = 2;
  }
  __syncthreads();
  if (blockIdx.x == 1 && threadIdx.x == 6) {
    int* a = which == 0 ? first : second;
    if (write) a[index] = 5;
    else *out = a[index];
  }
}

// The same in a template, whose arrays the compiler places apart from those of plain functions.
template <int N>
__global__ void static_shared_template_kernel(int* out, int index) {
  __shared__ float values[N];
  __shared__ int counts[N];
  if (threadIdx.x < N) {
    values[threadIdx.x] = 1.0f;
    counts[threadIdx.x] = 1;
  }
  __syncthreads();
  if (blockIdx.x == 1 && threadIdx.x == 6) *out = static_cast<int>(values[index]) + counts[N - 1 - index % N];
}

}  // namespace qdm

namespace {

using qdtest::contains;
using qdtest::device_alloc;
using qdtest::HostDevice;

struct MemoryBugCase {
  const char* name;
  void (*launch)(int* scratch);
  const char* report;
  const char* access;
};

void read_past_end(int* scratch) {
  int* p = device_alloc<int>(10);
  hostdevice::launch<&qdm::read_at_kernel>(dim3(2), dim3(8), 0, nullptr, p, 10L, scratch);
}
void read_before_start(int* scratch) {
  int* p = device_alloc<int>(10);
  hostdevice::launch<&qdm::read_at_kernel>(dim3(2), dim3(8), 0, nullptr, p, -1L, scratch);
}
void write_past_end(int*) {
  int* p = device_alloc<int>(33);
  hostdevice::launch<&qdm::write_at_kernel>(dim3(2), dim3(8), 0, nullptr, p, 33L);
}
void read_freed(int* scratch) {
  int* p = device_alloc<int>(10);
  cudaFree(p);
  hostdevice::launch<&qdm::read_through_kernel>(dim3(2), dim3(8), 0, nullptr, qdm::Ref{p}, scratch);
}
void write_past_pinned(int*) {
  int* p = nullptr;
  cudaHostAlloc(reinterpret_cast<void**>(&p), 12 * sizeof(int), cudaHostAllocDefault);
  hostdevice::launch<&qdm::write_at_kernel>(dim3(2), dim3(8), 0, nullptr, p, 12L);
}
void read_past_dynamic_shared(int* scratch) {
  hostdevice::launch<&qdm::shared_tail_kernel>(dim3(2), dim3(8), 40, nullptr, scratch, 11);
}

void read_past_static_shared(int* scratch) {
  hostdevice::launch<&qdm::static_shared_kernel>(dim3(2), dim3(8), 0, nullptr, scratch, 0, 8, 0);
}
void write_past_static_shared(int* scratch) {
  hostdevice::launch<&qdm::static_shared_kernel>(dim3(2), dim3(8), 0, nullptr, scratch, 1, 8, 1);
}
void write_before_static_shared(int* scratch) {
  hostdevice::launch<&qdm::static_shared_kernel>(dim3(2), dim3(8), 0, nullptr, scratch, 0, -1, 1);
}
void read_past_template_static_shared(int* scratch) {
  hostdevice::launch<&qdm::static_shared_template_kernel<16>>(dim3(2), dim3(16), 0, nullptr, scratch, 16);
}

const MemoryBugCase kMemoryBugs[] = {
    {"ReadPastTheEnd", &read_past_end, "heap-buffer-overflow", "READ of size 4"},
    {"ReadBeforeTheStart", &read_before_start, "heap-buffer-overflow", "READ of size 4"},
    {"WritePastTheEnd", &write_past_end, "heap-buffer-overflow", "WRITE of size 4"},
    {"ReadOfFreedMemory", &read_freed, "heap-use-after-free", "READ of size 4"},
    {"WritePastPinnedMemory", &write_past_pinned, "heap-buffer-overflow", "WRITE of size 4"},
    {"ReadPastDynamicSharedMemory", &read_past_dynamic_shared, "use-after-poison", "READ of size 4"},
    {"ReadPastAStaticSharedArray", &read_past_static_shared, "use-after-poison", "READ of size 4"},
    {"WritePastTheOtherStaticSharedArray", &write_past_static_shared, "use-after-poison", "WRITE of size 4"},
    {"WriteBeforeAStaticSharedArray", &write_before_static_shared, "use-after-poison", "WRITE of size 4"},
    {"ReadPastAStaticSharedArrayOfATemplate", &read_past_template_static_shared, "use-after-poison",
     "READ of size 4"},
};

class MemoryBug : public HostDevice, public ::testing::WithParamInterface<MemoryBugCase> {};

TEST_P(MemoryBug, IsReportedAtTheAccessWithKernelBlockAndThread) {
  if (!qdtest::kMemoryChecker) GTEST_SKIP() << "needs the memory checker's build (scripts/sanitize.sh address)";
  const MemoryBugCase& c = GetParam();
  int* scratch = device_alloc<int>(4);
  c.launch(scratch);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  const char* text = qdhd_last_fault();
  EXPECT_TRUE(contains(text, "kernel ")) << text;
  EXPECT_TRUE(contains(text, "block (1,0,0) thread (6,0,0)")) << text;
  EXPECT_TRUE(contains(text, c.report)) << text;
  EXPECT_TRUE(contains(text, c.access)) << text;
  qdhd_device_reset();
  cudaFree(scratch);
}
INSTANTIATE_TEST_SUITE_P(Kinds, MemoryBug, ::testing::ValuesIn(kMemoryBugs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostDevice, InBoundsAccessesOfEveryKindPass) {
  int* scratch = device_alloc<int>(40);
  hostdevice::launch<&qdm::read_at_kernel>(dim3(2), dim3(8), 0, nullptr, scratch, 39L, scratch);
  hostdevice::launch<&qdm::write_at_kernel>(dim3(2), dim3(8), 0, nullptr, scratch, 0L);
  hostdevice::launch<&qdm::shared_tail_kernel>(dim3(2), dim3(8), 44, nullptr, scratch, 11);
  for (int which : {0, 1})
    for (int index : {0, 7}) {
      hostdevice::launch<&qdm::static_shared_kernel>(dim3(2), dim3(8), 0, nullptr, scratch, which, index, 0);
      hostdevice::launch<&qdm::static_shared_kernel>(dim3(2), dim3(8), 0, nullptr, scratch, which, index, 1);
    }
  hostdevice::launch<&qdm::static_shared_template_kernel<16>>(dim3(2), dim3(16), 0, nullptr, scratch, 15);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << qdhd_last_fault();
  EXPECT_EQ(qdtest::download(scratch, 1)[0], 2) << "the template kernel read its own arrays";
  cudaFree(scratch);
}

}  // namespace
