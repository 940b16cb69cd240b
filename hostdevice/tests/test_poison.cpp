// Memory nobody wrote: fresh device memory, dynamic and static shared memory hold a poison that
// follows the schedule seed, so a kernel that reads what it never wrote gives a wrong answer that
// changes with the seed; static shared arrays are poisoned again at every block start.
#include <set>

#include "support.h"

namespace qdp {

// Reads its block's static array before writing it, then leaves a value a later block must not see.
__global__ void stale_shared_kernel(unsigned* seen) {
  __shared__ unsigned cell[4];
  __shared__ unsigned char bytes[3];
  if (threadIdx.x == 0) {
    seen[2 * blockIdx.x] = cell[blockIdx.x % 4];
    seen[2 * blockIdx.x + 1] = bytes[1];
    cell[blockIdx.x % 4] = 42;
    bytes[1] = 42;
  }
}

// The arrays of a `__device__` function a kernel calls: they belong to no kernel.
__device__ void stale_shared_helper(unsigned* seen) {
  __shared__ unsigned cell[4];
  __shared__ unsigned char bytes[3];
  if (threadIdx.x == 0) {
    seen[2 * blockIdx.x] = cell[blockIdx.x % 4];
    seen[2 * blockIdx.x + 1] = bytes[1];
    cell[blockIdx.x % 4] = 42;
    bytes[1] = 42;
  }
}

__global__ void stale_shared_helper_kernel(unsigned* seen) { stale_shared_helper(seen); }

// The same as a template, whose arrays the compiler places apart from those of other functions.
template <int Cells>
__global__ void stale_shared_template_kernel(unsigned* seen) {
  __shared__ unsigned cell[Cells];
  __shared__ unsigned char bytes[3];
  if (threadIdx.x == 0) {
    seen[2 * blockIdx.x] = cell[blockIdx.x % Cells];
    seen[2 * blockIdx.x + 1] = bytes[1];
    cell[blockIdx.x % Cells] = 42;
    bytes[1] = 42;
  }
}

__global__ void dynamic_probe_kernel(unsigned* out) {
  auto* s = static_cast<unsigned*>(hostdevice::dynamic_shared_memory());
  *out = s[threadIdx.x];
}

}  // namespace qdp

namespace {

using qdtest::device_alloc;
using qdtest::download;
using qdtest::HostDevice;

unsigned repeated(unsigned char b) { return 0x01010101u * b; }

TEST_F(HostDevice, StaticSharedIsPoisonedAtEveryBlockStart) {
  // One worker runs every block in turn, so a missing poison would show the previous block's 42.
  qdhd_set_worker_threads(1);
  struct Kind {
    const char* name;
    void (*launch)(unsigned* seen);
  };
  const Kind kinds[] = {
      {"kernel", [](unsigned* seen) { hostdevice::launch<&qdp::stale_shared_kernel>(dim3(32), dim3(2), 0, nullptr, seen); }},
      {"helper", [](unsigned* seen) { hostdevice::launch<&qdp::stale_shared_helper_kernel>(dim3(32), dim3(2), 0, nullptr, seen); }},
      {"template kernel",
       [](unsigned* seen) {
         hostdevice::launch<&qdp::stale_shared_template_kernel<4>>(dim3(32), dim3(2), 0, nullptr, seen);
       }},
  };
  for (const Kind& kind : kinds) {
    for (unsigned long long seed : {0ull, 3ull, 11ull}) {
      qdhd_set_schedule_seed(seed);
      unsigned* seen = device_alloc<unsigned>(64);
      kind.launch(seen);
      kind.launch(seen);
      const std::vector<unsigned> v = download(seen, 64);
      for (int b = 0; b < 32; ++b) {
        EXPECT_NE(v[2 * b], 42u) << kind.name << " block " << b << " seed " << seed;
        EXPECT_EQ(v[2 * b], v[0]) << kind.name << " block " << b << " seed " << seed;
        EXPECT_EQ(v[2 * b + 1], v[0] & 0xFFu) << kind.name << " block " << b << " seed " << seed;
      }
      EXPECT_EQ(v[0], repeated(static_cast<unsigned char>(v[0] & 0xFF))) << kind.name;
      cudaFree(seen);
    }
  }
}

TEST_F(HostDevice, PoisonFollowsTheSeedInEveryKindOfMemory) {
  std::set<unsigned> device_words, dynamic_words, static_words;
  for (unsigned long long seed = 1; seed <= 24; ++seed) {
    qdhd_set_schedule_seed(seed);
    unsigned* p = device_alloc<unsigned>(4);
    const unsigned fresh = download(p, 1)[0];
    hostdevice::launch<&qdp::dynamic_probe_kernel>(dim3(1), dim3(1), 64, nullptr, p);
    const unsigned dynamic = download(p, 1)[0];
    unsigned* seen = device_alloc<unsigned>(2);
    hostdevice::launch<&qdp::stale_shared_kernel>(dim3(1), dim3(1), 0, nullptr, seen);
    const unsigned stat = download(seen, 1)[0];
    EXPECT_EQ(fresh, dynamic) << seed;
    EXPECT_EQ(fresh, stat) << seed;
    device_words.insert(fresh);
    dynamic_words.insert(dynamic);
    static_words.insert(stat);
    cudaFree(p);
    cudaFree(seen);
  }
  // NaN in every float format, a large finite float, a large negative float, a moderate half.
  EXPECT_EQ(device_words, (std::set<unsigned>{0xFFFFFFFFu, 0x7F7F7F7Fu, 0xFEFEFEFEu, 0x5F5F5F5Fu}));
  qdhd_set_schedule_seed(0);
  unsigned* p = device_alloc<unsigned>(1);
  EXPECT_EQ(download(p, 1)[0], 0xFFFFFFFFu) << "seed 0 keeps all-ones";
  cudaFree(p);
}

}  // namespace
