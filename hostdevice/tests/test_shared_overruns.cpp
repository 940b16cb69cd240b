// Static shared overruns: past a kernel's arrays (by one element, by a whole array, or as far as the
// page that ends its module's thread-local storage) and into a neighbouring array, each the sticky
// illegal-address error naming the kernel, with the process alive. The kernels live in a module of
// their own (tail_kernels.cpp), so that nothing of the tests' own lies past their arrays.
#include "support.h"

extern "C" void qdhd_test_tail_overrun(int from, int count, int stride, int* sink);
extern "C" void qdhd_test_neighbour_overrun(int* sink);

namespace {

using qdtest::contains;
using qdtest::HostDevice;

struct Overrun {
  const char* name;
  void (*launch)(int* sink);
  const char* kernel;
  // What the fault names: where the other builds find the overrun, and where the memory checker
  // reports it.
  const char* detail;
  const char* checked_detail;
};

void one_element_past(int* sink) { qdhd_test_tail_overrun(0, 33, 1, sink); }
void a_whole_array_past(int* sink) { qdhd_test_tail_overrun(0, 64, 1, sink); }
void into_the_tail_page(int* sink) { qdhd_test_tail_overrun(0, 1, 0, sink); }
void into_the_neighbour(int* sink) { qdhd_test_neighbour_overrun(sink); }

const Overrun kOverruns[] = {
    {"OneElementPast", &one_element_past, "tail_overrun_kernel",
     "block (0,0,0): static shared array values was written 0 bytes past its end", "use-after-poison"},
    {"AWholeArrayPast", &a_whole_array_past, "tail_overrun_kernel",
     "block (0,0,0): static shared array values was written 0 bytes past its end", "use-after-poison"},
    {"IntoTheTailPage", &into_the_tail_page, "tail_overrun_kernel", "thread (0,0,0): illegal write at address",
     "use-after-poison"},
    {"IntoTheNeighbour", &into_the_neighbour, "neighbour_overrun_kernel", "was written 0 bytes past its end",
     "use-after-poison"},
};

class SharedOverrun : public HostDevice, public ::testing::WithParamInterface<Overrun> {};

// With every seed: the schedule picks which thread writes first.
TEST_P(SharedOverrun, IsTheStickyErrorNamingTheKernel) {
  const Overrun& c = GetParam();
  int* sink = qdtest::device_alloc<int>(1);
  for (unsigned long long seed = 0; seed < 4; ++seed) {
    qdhd_set_schedule_seed(seed);
    c.launch(sink);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress) << "seed " << seed;
    const char* text = qdhd_last_fault();
    EXPECT_TRUE(contains(text, std::string("kernel ") + c.kernel)) << text;
    EXPECT_TRUE(contains(text, qdtest::kMemoryChecker ? c.checked_detail : c.detail)) << text;
    qdhd_device_reset();
  }
  // The OS threads that ran them run a well-behaved block of the same kernel normally.
  qdhd_test_tail_overrun(0, 32, 1, sink);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << qdhd_last_fault();
  EXPECT_EQ(qdtest::download(sink, 1)[0], 1);
  EXPECT_EQ(cudaFree(sink), cudaSuccess);
}
INSTANTIATE_TEST_SUITE_P(Kinds, SharedOverrun, ::testing::ValuesIn(kOverruns),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
