// A kernel that faults only once the host lets it, for tests of a signal handler installed while
// a grid runs (tests/hostdevice/test_device_faults.py): built into a library beside the module,
// which the tests load.
#include <hostdevice/cuda.h>

namespace qdt {

// Marks gate[1] once it runs, waits until the host sets gate[0], then writes through `target`.
__global__ void fault_when_opened_kernel(int* gate, int* target) {
  __atomic_store_n(&gate[1], 1, __ATOMIC_RELEASE);
  while (__atomic_load_n(&gate[0], __ATOMIC_ACQUIRE) == 0) __nanosleep(1000);
  *target = 1;
}

}  // namespace qdt

// One thread on the legacy stream; `gate` is two ints of pinned memory, zeroed.
extern "C" __attribute__((visibility("default"))) void qdhd_test_fault_when_opened(int* gate, int* target) {
  hostdevice::launch<&qdt::fault_when_opened_kernel>(dim3(1), dim3(1), 0, nullptr, gate, target);
}
