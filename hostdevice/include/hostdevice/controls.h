// Test controls of the host device: counters, capacities, injected failures and scheduling knobs.
// C linkage so that Python tests reach them through ctypes exactly like the runtime entry points.
#pragma once

#include <hostdevice/runtime.h>

extern "C" {
// Counters: "launches", "stream_syncs", "device_syncs", "event_syncs", "event_queries", "h2d_bytes",
// "d2h_bytes", "d2d_bytes", "memcpy_calls", "memset_calls", "graph_launches", "captures",
// "graph_instantiates", "mallocs", "frees", "pinned_allocations", "live_allocations", "live_bytes",
// "async_copies_4", "async_copies_8", "async_copies_16" (asynchronous global-to-shared copies of each
// width, counted by the time the issuing device thread ends), "preemptions" (device threads made to
// give up the processor after running a long time without a scheduling point),
// "blocks_started_after_fault" (blocks of a grid that started after the grid's first fault: a
// faulting grid stops, so at most one per OS thread that was about to start a block when the fault
// came), "signal_taker_waits" (times a device thread running blocks passed on a signal sent to the
// process and waited, up to a second, for a thread of the program's that had it unblocked to take it).
// "mallocs"/"frees" count cudaMalloc/cudaFree, "pinned_allocations" cudaHostAlloc; live_allocations and
// live_bytes cover device and pinned memory, are current totals and survive a reset.
// "published_marks", also a current total: what the race checker's build keeps of volatile stores
// after fences, one per place and storing device thread, until the memory is freed or the device
// reset (0 in other builds). Unknown names read 0.
QDHD_API void qdhd_reset_counters(void);
QDHD_API unsigned long long qdhd_counter(const char* name);
// Launches under a kernel's full name ("rmsnorm_kernel<float, 256>") or its base name
// ("rmsnorm_kernel"). Like every counter, counted when the work is submitted to a stream: a launch,
// or each kernel of a graph at cudaGraphLaunch; work recorded by a capture is not counted.
QDHD_API unsigned long long qdhd_launch_count(const char* kernel_name);
// Calls of a runtime function under the name qdhd_fail_call matches ("cudaMalloc", "launch", a
// kernel's full or base name) since the last reset: the calls that a test can fail one by one.
// Calls refused before the injection check (no device, a sticky fault) are not counted.
QDHD_API unsigned long long qdhd_call_count(const char* function);
// The name under which qdhd_call_count counted the index-th call (from 0) since the last reset: a
// runtime function's or "launch"; null past the last call (or the 4096th). The text stays valid for
// the life of the process.
QDHD_API const char* qdhd_call_name(unsigned long long index);

QDHD_API void qdhd_set_memory_capacity(unsigned long long bytes);
QDHD_API void qdhd_set_multiprocessor_count(int count);
// 0 makes the device disappear: cudaGetDeviceCount answers cudaErrorNoDevice.
QDHD_API void qdhd_set_device_count(int count);

// The nth call (1 = the next one) of `function` fails with `error`. Launches are matched by "launch"
// or by kernel name (full or base); "*" matches every call (a launch once), whatever its name.
QDHD_API void qdhd_fail_call(const char* function, int nth, int error);
// The next kernel whose name matches (any kernel for null) faults while running: sticky `error`.
QDHD_API void qdhd_inject_kernel_fault(const char* kernel_name_or_null, int error);

// For tests only: waits for the device, clears the sticky error, the calling thread's last error and
// the injected failures, and restores the default settings. Allocations stay alive.
QDHD_API void qdhd_device_reset(void);

// Number of worker threads that run blocks (0 = every core the process may run on). The defaults
// of this and of the seed come from the environment variables QDHD_WORKERS and QDHD_SEED when they
// are set. A block that still spins in __nanosleep after QDHD_WATCHDOG_SECONDS (default 60) faults
// with cudaErrorLaunchTimeout instead of hanging the process.
QDHD_API void qdhd_set_worker_threads(int count);
QDHD_API void qdhd_set_schedule_seed(unsigned long long seed);

// Text of the last kernel fault, naming the kernel; "" when there was none.
QDHD_API const char* qdhd_last_fault(void);
// Waits for the device, then gives the text of a kernel fault that no runtime call has returned to
// its caller yet ("" when there is none): a fault a test never saw. Test fixtures fail on it.
QDHD_API const char* qdhd_unobserved_fault(void);

// With QDHD_REPORT_LEAKS=1 in the environment, device and pinned allocations still live when the
// process exits are listed on stderr.
}
