// The runtime calls: memory and copies, streams and their ordering, events, capture and graphs,
// error state and the test controls.
#include <chrono>
#include <thread>

#include "support.h"

namespace qdk {

// Each thread starts at its global index and steps by the thread count of the whole grid, so every
// element is written by exactly one thread. With 4 blocks of 128 and n = 1000, thread 5 of block 1
// starts at 133, then takes 645, and stops because 1157 is past n.
__global__ void scale_kernel(const float* in, float* out, float k, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) out[i] = k * in[i];
}
// The stride is the block size alone and blockIdx plays no part, so a second block would write the
// same elements again. Every launch below therefore uses a grid of one block.
__global__ void fill_kernel(int* p, int v, int n) {
  for (int i = threadIdx.x; i < n; i += blockDim.x) p[i] = v;
}
// Lets a kernel, rather than the host, open a gate: NonBlockingStreamsRunConcurrently passes it
// the flag of a Gate held on another stream.
__global__ void open_kernel(int* flag) { __atomic_store_n(flag, 1, __ATOMIC_RELEASE); }
// A second kernel name, so that failures and faults armed for fill_kernel can be shown to pass
// other kernels by.
__global__ void other_kernel(int* p) { p[0] = 7; }

}  // namespace qdk

namespace {

using qdtest::device_alloc;
using qdtest::download;
using qdtest::Gate;
using qdtest::HostDevice;
using qdtest::upload;

// Uses EXPECT rather than ASSERT because a fatal assertion can only return from a void function.
// The caller releases the memory with cudaFreeHost.
template <class T>
T* pinned_alloc(std::size_t n) {
  void* p = nullptr;
  EXPECT_EQ(cudaHostAlloc(&p, n * sizeof(T), cudaHostAllocDefault), cudaSuccess);
  return static_cast<T*>(p);
}

TEST_F(HostDevice, CaptureRecordsWithoutRunningAndReplaysWithNewData) {
  // Comes before the allocations because the check of d_out below needs untouched device memory to
  // read as NaN.
  qdhd_set_schedule_seed(0);  // its poison is NaN
  const int n = 1000;
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  float* host_in = pinned_alloc<float>(n);
  float* host_out = pinned_alloc<float>(n);
  float* d_in = device_alloc<float>(n);
  float* d_out = device_alloc<float>(n);
  // A value the kernel's results never take here, so a copy that ran during the capture would show
  // up in host_out[0].
  for (int i = 0; i < n; ++i) host_out[i] = -1.0f;
  float k = 3.0f;

  // All buffers are allocated above this line: in global mode a cudaMalloc during the capture is
  // refused and spoils it, as the CaptureMode cases show.
  ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
  cudaStreamCaptureStatus status;
  ASSERT_EQ(cudaStreamIsCapturing(s, &status), cudaSuccess);
  EXPECT_EQ(status, cudaStreamCaptureStatusActive);
  EXPECT_EQ(cudaMemcpyAsync(d_in, host_in, n * sizeof(float), cudaMemcpyHostToDevice, s), cudaSuccess);
  // 512 threads share 1000 elements: those with global index 0 to 487 take two each, the other 24
  // take one.
  hostdevice::launch<&qdk::scale_kernel>(dim3(4), dim3(128), 0, s, d_in, d_out, k, n);
  EXPECT_EQ(cudaMemcpyAsync(host_out, d_out, n * sizeof(float), cudaMemcpyDeviceToHost, s), cudaSuccess);
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(s, &graph), cudaSuccess);
  k = 100.0f;  // the graph holds the value it was given

  EXPECT_EQ(qdhd_launch_count("scale_kernel"), 0u);
  EXPECT_EQ(host_out[0], -1.0f);
  // NaN is the only float value that differs from itself, so comparing two reads of the same
  // element is the test for it.
  EXPECT_EQ(download(d_out, 1)[0] != download(d_out, 1)[0], true) << "device output still poisoned (NaN)";

  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
  // Round 1 feeds i and expects 3i, round 2 feeds 2i and expects 6i; element 10 goes from 30 to
  // 60. Refilling host_in between launches shows that the graph keeps the pointer and reads the
  // data at replay, while the factor stays 3 although k is now 100.
  for (int round = 1; round <= 2; ++round) {
    for (int i = 0; i < n; ++i) host_in[i] = static_cast<float>(i * round);
    ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    for (int i = 0; i < n; ++i) ASSERT_EQ(host_out[i], 3.0f * i * round) << "round " << round << " i " << i;
  }
  EXPECT_EQ(qdhd_launch_count("scale_kernel"), 2u);
  EXPECT_EQ(qdhd_counter("graph_launches"), 2u);
  EXPECT_EQ(qdhd_counter("captures"), 1u);
  EXPECT_EQ(qdhd_counter("graph_instantiates"), 1u);
  // Only the two replays moved bytes, 2 * 1000 * 4 = 8000; the copy recorded during the capture
  // adds nothing.
  EXPECT_EQ(qdhd_counter("h2d_bytes"), 2u * n * sizeof(float));

  // Destroying the execution while it is in flight is safe: the launch keeps what it needs.
  Gate gate;
  // Holding the stream before the launch keeps the replay queued while both handles are destroyed.
  gate.hold(s);
  ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
  gate.open();
  EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  // The handle itself is dead at once, even though the launch made before its destruction ran to
  // the end.
  EXPECT_EQ(cudaGraphLaunch(exec, s), cudaErrorInvalidResourceHandle);
  // Reading the last error also clears it, so the failure expected above does not leak into a
  // later check. The same bare call serves this purpose throughout the tests.
  cudaGetLastError();
  cudaFree(d_in);
  cudaFree(d_out);
  cudaFreeHost(host_in);
  cudaFreeHost(host_out);
  cudaStreamDestroy(s);
}

TEST_F(HostDevice, CaptureRefusesSynchronisingItsStream) {
  cudaStream_t s;
  cudaStreamCreate(&s);
  int* p = device_alloc<int>(4);
  ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeRelaxed), cudaSuccess);
  hostdevice::launch<&qdk::fill_kernel>(dim3(1), dim3(4), 0, s, p, 1, 4);
  // The recorded work has not been run, so there is nothing to wait for. The call is refused and
  // also turns the capture from active to invalidated, which the rest of the test builds on.
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorStreamCaptureUnsupported);
  cudaStreamCaptureStatus status;
  ASSERT_EQ(cudaStreamIsCapturing(s, &status), cudaSuccess);
  EXPECT_EQ(status, cudaStreamCaptureStatusInvalidated);
  // A launch returns no status, so its error has to be fetched with cudaGetLastError, while
  // cudaMemsetAsync below reports the same error directly.
  hostdevice::launch<&qdk::fill_kernel>(dim3(1), dim3(4), 0, s, p, 1, 4);
  EXPECT_EQ(cudaGetLastError(), cudaErrorStreamCaptureInvalidated);
  EXPECT_EQ(cudaMemsetAsync(p, 0, 16, s), cudaErrorStreamCaptureInvalidated);
  cudaGetLastError();
  // Starts as a non-null dummy so that the null check below proves the failing
  // cudaStreamEndCapture wrote to it.
  cudaGraph_t graph = reinterpret_cast<cudaGraph_t>(0x1);
  // Ending fails but still closes the capture: the status goes back to none and the stream can be
  // synchronised again.
  EXPECT_EQ(cudaStreamEndCapture(s, &graph), cudaErrorStreamCaptureInvalidated);
  EXPECT_EQ(graph, nullptr);
  ASSERT_EQ(cudaStreamIsCapturing(s, &status), cudaSuccess);
  EXPECT_EQ(status, cudaStreamCaptureStatusNone);
  EXPECT_EQ(qdhd_launch_count("fill_kernel"), 0u);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess) << "the capture is over; the error was not sticky";
  cudaFree(p);
  cudaStreamDestroy(s);
}

TEST_F(HostDevice, AFailedCallSpoilsTheCapture) {
  cudaStream_t s;
  cudaStreamCreate(&s);
  int* p = device_alloc<int>(4);
  ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
  // A block of 2048 threads is over the limit, so the launch fails on its own arguments. That
  // ordinary error, unrelated to capturing, is enough to invalidate the capture.
  hostdevice::launch<&qdk::fill_kernel>(dim3(1), dim3(2048), 0, s, p, 1, 4);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  cudaStreamCaptureStatus status;
  cudaStreamIsCapturing(s, &status);
  EXPECT_EQ(status, cudaStreamCaptureStatusInvalidated);
  cudaGraph_t g = nullptr;
  EXPECT_EQ(cudaStreamEndCapture(s, &g), cudaErrorStreamCaptureInvalidated);
  cudaGetLastError();
  cudaFree(p);
  cudaStreamDestroy(s);
}

TEST_F(HostDevice, ReplayOnFreedMemoryFaults) {
  cudaStream_t s;
  cudaStreamCreate(&s);
  // The first pass records a kernel and the second a copy, so both kinds of graph work are
  // replayed on a freed pointer.
  for (int use_kernel : {1, 0}) {
    int* p = device_alloc<int>(4);
    int* q = device_alloc<int>(4);
    ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeRelaxed), cudaSuccess);
    if (use_kernel) hostdevice::launch<&qdk::fill_kernel>(dim3(1), dim3(4), 0, s, p, 1, 4);
    else cudaMemcpyAsync(q, p, 16, cudaMemcpyDeviceToDevice, s);
    cudaGraph_t g;
    ASSERT_EQ(cudaStreamEndCapture(s, &g), cudaSuccess);
    cudaGraphExec_t x;
    ASSERT_EQ(cudaGraphInstantiate(&x, g, 0), cudaSuccess);
    // Freed after the graph was instantiated, so the address was valid when recorded and is stale
    // only at the replay.
    cudaFree(p);
    // The launch is accepted because the stale address is only met when the work runs; the error
    // arrives at the synchronise.
    ASSERT_EQ(cudaGraphLaunch(x, s), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorIllegalAddress);
    // The illegal-address error sticks to the device, so it must be cleared before the next pass.
    // The stream is used again after this and has to survive the reset.
    qdhd_device_reset();
    cudaGraphExecDestroy(x);
    cudaGraphDestroy(g);
    cudaFree(q);
  }
  cudaStreamDestroy(s);
}

TEST_F(HostDevice, CaptureForkAndJoinAcrossStreams) {
  // The first pass joins the second stream back into the first before ending the capture; the
  // second pass leaves the branch open.
  for (bool join_back : {true, false}) {
    cudaStream_t a, b;
    cudaStreamCreateWithFlags(&a, cudaStreamNonBlocking);
    cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking);
    cudaEvent_t fork, join;
    cudaEventCreateWithFlags(&fork, cudaEventDisableTiming);
    cudaEventCreateWithFlags(&join, cudaEventDisableTiming);
    int* p = device_alloc<int>(8);
    ASSERT_EQ(cudaStreamBeginCapture(a, cudaStreamCaptureModeGlobal), cudaSuccess);
    hostdevice::launch<&qdk::fill_kernel>(dim3(1), dim3(4), 0, a, p, 1, 4);
    ASSERT_EQ(cudaEventRecord(fork, a), cudaSuccess);
    // No capture is ever begun on b. Waiting for an event recorded in a capturing stream is what
    // draws it in, so the next launch on b is recorded rather than run.
    ASSERT_EQ(cudaStreamWaitEvent(b, fork, 0), cudaSuccess);
    cudaStreamCaptureStatus status;
    cudaStreamIsCapturing(b, &status);
    EXPECT_EQ(status, cudaStreamCaptureStatusActive) << "the waiting stream joined the capture";
    hostdevice::launch<&qdk::fill_kernel>(dim3(1), dim3(4), 0, b, p + 4, 2, 4);
    if (join_back) {
      // Makes the work on b a predecessor of what follows on a. Without it the branch never
      // returns to the stream that ends the capture, and the end reports it as unjoined and yields
      // no graph.
      cudaEventRecord(join, b);
      cudaStreamWaitEvent(a, join, 0);
    }
    cudaGraph_t g = nullptr;
    const cudaError_t end = cudaStreamEndCapture(a, &g);
    // Checked for both outcomes: even a failed end must release b from the capture.
    cudaStreamIsCapturing(b, &status);
    EXPECT_EQ(status, cudaStreamCaptureStatusNone);
    if (join_back) {
      ASSERT_EQ(end, cudaSuccess);
      cudaGraphExec_t x;
      ASSERT_EQ(cudaGraphInstantiate(&x, g, 0), cudaSuccess);
      // One launch on a replays both branches, so the 1s in the first half come from a's kernel
      // and the 2s in the second half from b's.
      cudaGraphLaunch(x, a);
      cudaStreamSynchronize(a);
      EXPECT_EQ(download(p, 8), (std::vector<int>{1, 1, 1, 1, 2, 2, 2, 2}));
      cudaGraphExecDestroy(x);
      cudaGraphDestroy(g);
    } else {
      EXPECT_EQ(end, cudaErrorStreamCaptureUnjoined);
      EXPECT_EQ(g, nullptr);
      cudaGetLastError();
    }
    cudaFree(p);
    cudaEventDestroy(fork);
    cudaEventDestroy(join);
    cudaStreamDestroy(a);
    cudaStreamDestroy(b);
  }
}

// One allocation attempted while a stream is capturing. The expected result of cudaMalloc also
// decides how the capture must end, so it needs no field of its own.
struct ModeCase {
  const char* name;
  cudaStreamCaptureMode mode;
  bool from_other_thread;
  cudaError_t malloc_result;
};
// Global mode refuses the allocation from whichever thread it comes, thread-local mode only from
// the thread that began the capture, and relaxed mode lets it through.
const ModeCase kModes[] = {
    {"GlobalSameThread", cudaStreamCaptureModeGlobal, false, cudaErrorStreamCaptureUnsupported},
    {"GlobalOtherThread", cudaStreamCaptureModeGlobal, true, cudaErrorStreamCaptureUnsupported},
    {"ThreadLocalSameThread", cudaStreamCaptureModeThreadLocal, false, cudaErrorStreamCaptureUnsupported},
    {"ThreadLocalOtherThread", cudaStreamCaptureModeThreadLocal, true, cudaSuccess},
    {"RelaxedSameThread", cudaStreamCaptureModeRelaxed, false, cudaSuccess},
};

class CaptureMode : public HostDevice, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(CaptureMode, MallocDuringCapture) {
  const ModeCase& c = GetParam();
  cudaStream_t s;
  cudaStreamCreate(&s);
  ASSERT_EQ(cudaStreamBeginCapture(s, c.mode), cudaSuccess);
  void* p = nullptr;
  cudaError_t got = cudaErrorUnknown;
  // The temporary thread is joined in the same statement, so its writes to got and p are finished
  // before they are read.
  if (c.from_other_thread) std::thread([&] { got = cudaMalloc(&p, 64); }).join();
  else got = cudaMalloc(&p, 64);
  EXPECT_EQ(got, c.malloc_result);
  cudaGraph_t g = nullptr;
  // A refused allocation invalidates the capture, so no graph is expected then; an allowed one
  // leaves the capture intact. The null checks below cover both outcomes.
  EXPECT_EQ(cudaStreamEndCapture(s, &g), c.malloc_result == cudaSuccess ? cudaSuccess : cudaErrorStreamCaptureInvalidated);
  if (g != nullptr) cudaGraphDestroy(g);
  if (p != nullptr) cudaFree(p);
  cudaGetLastError();
  cudaStreamDestroy(s);
}
// The name field becomes the suffix of the test name, so each entry must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Modes, CaptureMode, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostDevice, LegacyStreamAgainstACapturingBlockingStream) {
  int* p = device_alloc<int>(4);
  for (unsigned flags : {cudaStreamDefault, cudaStreamNonBlocking}) {
    cudaStream_t s;
    cudaStreamCreateWithFlags(&s, flags);
    ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeRelaxed), cudaSuccess);
    // The null handle is the legacy stream. Ordering its work against a blocking stream would make
    // it depend on work that is only being recorded, so the call is refused and the capture is
    // spoiled too.
    const cudaError_t e = cudaMemsetAsync(p, 0, 16, nullptr);
    cudaGraph_t g = nullptr;
    const cudaError_t end = cudaStreamEndCapture(s, &g);
    if (flags == cudaStreamDefault) {
      EXPECT_EQ(e, cudaErrorStreamCaptureImplicit);
      EXPECT_EQ(end, cudaErrorStreamCaptureInvalidated);
    } else {
      EXPECT_EQ(e, cudaSuccess) << "a non-blocking stream does not order against the legacy stream";
      EXPECT_EQ(end, cudaSuccess);
    }
    if (g != nullptr) cudaGraphDestroy(g);
    cudaGetLastError();
    cudaStreamDestroy(s);
  }
  cudaFree(p);
}

TEST_F(HostDevice, EventQuerySeesNotReadyUntilTheDeviceGetsThere) {
  cudaStream_t s;
  cudaStreamCreate(&s);
  cudaEvent_t e;
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(e), cudaSuccess) << "an event never recorded counts as complete";
  Gate gate;
  // The gate goes in before the record, so the event sits behind it and cannot complete until
  // open().
  gate.hold(s);
  ASSERT_EQ(cudaEventRecord(e, s), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(e), cudaErrorNotReady);
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "not ready is an answer, not an error";
  gate.open();
  EXPECT_EQ(cudaEventSynchronize(e), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(e), cudaSuccess);
  // The three queries are the one before recording, the one while held and the one after the
  // synchronise; cudaStreamQuery does not add to this counter.
  EXPECT_EQ(qdhd_counter("event_queries"), 3u);
  EXPECT_EQ(qdhd_counter("event_syncs"), 1u);
  cudaEventDestroy(e);
  cudaStreamDestroy(s);
}

TEST_F(HostDevice, EventsTimeExecutionNotSubmission) {
  cudaStream_t s;
  cudaStreamCreate(&s);
  cudaEvent_t start, stop, untimed;
  cudaEventCreate(&start);
  cudaEventCreate(&stop);
  cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming);
  Gate gate;
  // The start event goes ahead of the gate and the stop event behind it, so the interval spans the
  // time the gate is held. Timestamps taken at submission would lie almost together.
  cudaEventRecord(start, s);
  gate.hold(s);
  cudaEventRecord(stop, s);
  cudaEventRecord(untimed, s);
  float ms = 0;
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorNotReady);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  gate.open();
  ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
  ASSERT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
  // The gate is held for at least 40 ms; the lower bound leaves 5 ms for the start event being
  // reached late.
  EXPECT_GE(ms, 35.0f);
  EXPECT_LT(ms, 5000.0f);
  // Waiting first rules out "not ready" as the reason for the failure below: the event has
  // completed but carries no timestamp.
  cudaEventSynchronize(untimed);
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, untimed), cudaErrorInvalidResourceHandle);
  cudaGetLastError();
  for (cudaEvent_t e : {start, stop, untimed}) cudaEventDestroy(e);
  cudaStreamDestroy(s);
}

TEST_F(HostDevice, PinnedSourceIsReadWhenTheCopyRunsPageableAtEnqueue) {
  const int n = 256;
  cudaStream_t s;
  cudaStreamCreate(&s);
  int* pinned = pinned_alloc<int>(n);
  std::vector<int> pageable(n);
  for (int i = 0; i < n; ++i) pinned[i] = pageable[i] = 1;
  int* from_pinned = device_alloc<int>(n);
  int* from_pageable = device_alloc<int>(n);
  Gate gate;
  // Keeps both copies queued while the host changes their sources.
  gate.hold(s);
  ASSERT_EQ(cudaMemcpyAsync(from_pinned, pinned, n * sizeof(int), cudaMemcpyHostToDevice, s), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(from_pageable, pageable.data(), n * sizeof(int), cudaMemcpyHostToDevice, s), cudaSuccess);
  for (int i = 0; i < n; ++i) pinned[i] = pageable[i] = 2;  // reused too early
  gate.open();
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  // The pinned copy reads its source when it runs, after the overwrite, and gets 2. The pageable
  // source was taken when the call was made, so that copy still gets 1.
  EXPECT_EQ(download(from_pinned, n), std::vector<int>(n, 2));
  EXPECT_EQ(download(from_pageable, n), std::vector<int>(n, 1));
  cudaFree(from_pinned);
  cudaFree(from_pageable);
  cudaFreeHost(pinned);
  cudaStreamDestroy(s);
}

TEST_F(HostDevice, OutOfMemoryAndTheAllocationRegistry) {
  qdhd_set_memory_capacity(1 << 20);
  void* a = nullptr;
  void* b = nullptr;
  // 600 KiB of a 1 MiB capacity leaves 424 KiB, so a second block of the same size cannot fit
  // until this one is freed.
  ASSERT_EQ(cudaMalloc(&a, 600 << 10), cudaSuccess);
  EXPECT_EQ(qdhd_counter("live_allocations"), 1u);
  EXPECT_EQ(qdhd_counter("live_bytes"), 600u << 10);
  EXPECT_EQ(cudaMalloc(&b, 600 << 10), cudaErrorMemoryAllocation);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "out of memory is not sticky";
  std::size_t free_bytes = 0, total = 0;
  cudaMemGetInfo(&free_bytes, &total);
  EXPECT_EQ(total, 1u << 20);
  EXPECT_EQ(free_bytes, (1u << 20) - (600u << 10));
  ASSERT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&b, 600 << 10), cudaSuccess);
  EXPECT_EQ(cudaFree(b), cudaSuccess);
  EXPECT_EQ(qdhd_counter("live_allocations"), 0u);
  // b still holds the address just freed, which is no longer in the registry.
  EXPECT_EQ(cudaFree(b), cudaErrorInvalidValue) << "double free";
  // a still holds its old freed address here, so the null below shows that a request for zero
  // bytes writes null as well as succeeding.
  EXPECT_EQ(cudaMalloc(&a, 0), cudaSuccess);
  EXPECT_EQ(a, nullptr);
  cudaGetLastError();
}

TEST_F(HostDevice, CopiesMustNameDeviceMemoryOnTheirDeviceSide) {
  int* d = device_alloc<int>(8);
  int* pinned = pinned_alloc<int>(8);
  std::vector<int> h(8, 5);
  struct Case {
    void* dst;
    const void* src;
    std::size_t bytes;
    cudaMemcpyKind kind;
    cudaError_t expected;
  };
  // d has 8 ints, 32 bytes. A copy of 36 bytes runs one int past it, and 32 bytes starting at d +
  // 4 end at byte 48. Host pointers on the device side are refused whether pageable or pinned, the
  // default kind works out the direction from the pointers, and 7 is not a valid kind.
  const Case cases[] = {
      {d, h.data(), 32, cudaMemcpyHostToDevice, cudaSuccess},
      {d, pinned, 32, cudaMemcpyHostToDevice, cudaSuccess},
      {h.data(), d, 32, cudaMemcpyDeviceToHost, cudaSuccess},
      {d + 4, d, 16, cudaMemcpyDeviceToDevice, cudaSuccess},
      {d, h.data(), 32, cudaMemcpyDefault, cudaSuccess},
      {h.data(), h.data() + 4, 16, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {pinned, h.data(), 16, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {h.data(), h.data() + 4, 16, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
      {d, h.data(), 36, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {d + 4, d, 32, cudaMemcpyDeviceToDevice, cudaErrorInvalidValue},
      {d, h.data(), 32, static_cast<cudaMemcpyKind>(7), cudaErrorInvalidMemcpyDirection},
  };
  // The accepted rows move real data and add to the byte counters, which are totalled after the
  // loop.
  for (const Case& c : cases) {
    EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.bytes, c.kind), c.expected) << "kind " << c.kind << " bytes " << c.bytes;
    cudaGetLastError();
  }
  EXPECT_EQ(cudaMemset(h.data(), 0, 4), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemset(d, 0, 33), cudaErrorInvalidValue);
  cudaGetLastError();
  // Three accepted copies went to the device: pageable, pinned and the one with the default kind.
  // Refused copies count nothing.
  EXPECT_EQ(qdhd_counter("h2d_bytes"), 32u * 3);
  EXPECT_EQ(qdhd_counter("d2h_bytes"), 32u);
  EXPECT_EQ(qdhd_counter("d2d_bytes"), 16u);
  cudaFree(d);
  cudaFreeHost(pinned);
}

TEST_F(HostDevice, LegacyStreamOrdersAgainstBlockingStreamsOnly) {
  int* p = device_alloc<int>(4);
  for (unsigned flags : {cudaStreamDefault, cudaStreamNonBlocking}) {
    cudaStream_t s;
    cudaStreamCreateWithFlags(&s, flags);
    Gate gate;
    gate.hold(s);
    ASSERT_EQ(cudaMemsetAsync(p, 0, 16, nullptr), cudaSuccess);
    if (flags == cudaStreamDefault) {
      // Gives legacy work that wrongly ignored the held stream time to finish, so that "not ready"
      // afterwards means it is really waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(cudaStreamQuery(nullptr), cudaErrorNotReady) << "legacy work waits for the blocking stream";
      gate.open();
    } else {
      EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess) << "returns although the other stream is held";
      EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
      gate.open();
    }
    // Drains both streams before s is destroyed and the next pass writes to p again.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    cudaStreamDestroy(s);
  }
  // And blocking-stream work queued behind legacy work waits for it.
  cudaStream_t s;
  cudaStreamCreate(&s);
  {
    // There is no open() in this scope: the gate has to let go when it goes out of scope, as the
    // download after it expects the 3s to be written.
    Gate gate;
    gate.hold(nullptr);
    hostdevice::launch<&qdk::fill_kernel>(dim3(1), dim3(4), 0, s, p, 3, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
  }
  EXPECT_EQ(download(p, 4), std::vector<int>(4, 3));
  // The per-thread default stream is a blocking stream of its own.
  {
    Gate gate;
    // The same check as above with the gate on the legacy stream, now for the per-thread stream;
    // writing 4 instead of 3 tells this launch from the previous one.
    gate.hold(nullptr);
    hostdevice::launch<&qdk::fill_kernel>(dim3(1), dim3(4), 0, cudaStreamPerThread, p, 4, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(cudaStreamQuery(cudaStreamPerThread), cudaErrorNotReady);
    gate.open();
    EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
  }
  EXPECT_EQ(download(p, 4), std::vector<int>(4, 4));
  cudaStreamDestroy(s);
  cudaFree(p);
}

TEST_F(HostDevice, NonBlockingStreamsRunConcurrently) {
  cudaStream_t a, b;
  cudaStreamCreateWithFlags(&a, cudaStreamNonBlocking);
  cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking);
  Gate gate;
  gate.hold(a);  // only a kernel on the other stream opens it
  // If the two streams ran one after the other, this kernel would wait behind the gate it is meant
  // to open, and the synchronise on a could not succeed.
  hostdevice::launch<&qdk::open_kernel>(dim3(1), dim3(1), 0, b, gate.flag);
  EXPECT_EQ(cudaStreamSynchronize(a), cudaSuccess);
  EXPECT_EQ(qdhd_counter("stream_syncs"), 1u);
  cudaStreamDestroy(a);
  cudaStreamDestroy(b);
}

TEST_F(HostDevice, FreeWaitsForQueuedWork) {
  cudaStream_t s;
  cudaStreamCreate(&s);
  int* p = device_alloc<int>(1 << 16);
  Gate gate;
  gate.hold(s);
  hostdevice::launch<&qdk::fill_kernel>(dim3(1), dim3(64), 0, s, p, 9, 1 << 16);
  // Recorded behind the fill, so finding it complete right after cudaFree returns proves that the
  // fill had finished by then.
  cudaEvent_t done;
  cudaEventCreate(&done);
  cudaEventRecord(done, s);
  // The gate needs a thread of its own to open it, because the main thread is blocked inside
  // cudaFree until the queued work is done.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    gate.open();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The opener sleeps 30 ms but may start before t0 is taken, hence the bound of 25.
  EXPECT_GE(waited, std::chrono::milliseconds(25));
  EXPECT_EQ(cudaEventQuery(done), cudaSuccess);
  opener.join();
  cudaEventDestroy(done);
  cudaStreamDestroy(s);
}

TEST_F(HostDevice, WatchdogEndsAnEndlessSpinWait) {
  // Set before the gate is held, so that the spin ends after a fraction of a second.
  setenv("QDHD_WATCHDOG_SECONDS", "0.2", 1);
  {
    Gate gate;  // never opened before the watchdog fires
    gate.hold(nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchTimeout);
    EXPECT_TRUE(qdtest::contains(qdhd_last_fault(), "gate_kernel")) << qdhd_last_fault();
  }
  // The environment belongs to the whole process, so the short limit is removed before other tests
  // run.
  unsetenv("QDHD_WATCHDOG_SECONDS");
}

TEST_F(HostDevice, LastErrorIsPerThreadAndKeptUntilRead) {
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(nullptr, 4), cudaErrorInvalidValue);
  ASSERT_EQ(cudaMalloc(&p, 4), cudaSuccess);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue) << "a later success does not overwrite it";
  cudaError_t other = cudaErrorUnknown;
  // The new thread has an error state of its own and sees success while the failure is still
  // pending on this one.
  std::thread([&] { other = cudaGetLastError(); }).join();
  EXPECT_EQ(other, cudaSuccess);
  // Peeking left the error in place; this read returns it and clears it, so the next one gives
  // success.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  cudaFree(p);
  EXPECT_STRNE(cudaGetErrorString(cudaErrorMemoryAllocation), cudaGetErrorString(cudaErrorInvalidValue));
}

TEST_F(HostDevice, InjectedCallFailures) {
  void* p[3] = {};
  // The number counts calls from here on, and the failure fires once: the second allocation fails
  // and the third works again.
  qdhd_fail_call("cudaMalloc", 2, cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&p[0], 8), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&p[1], 8), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&p[2], 8), cudaSuccess);
  cudaGetLastError();
  int* d = static_cast<int*>(p[0]);

  // "launch" matches whichever kernel is started next, whereas a kernel's own name, used below,
  // matches only launches of that kernel.
  qdhd_fail_call("launch", 1, cudaErrorLaunchOutOfResources);
  hostdevice::launch<&qdk::other_kernel>(dim3(1), dim3(1), 0, nullptr, d);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
  qdhd_fail_call("fill_kernel", 1, cudaErrorInvalidConfiguration);
  // This launch neither triggers nor uses up the failure armed for fill_kernel, which still hits
  // the launch after it.
  hostdevice::launch<&qdk::other_kernel>(dim3(1), dim3(1), 0, nullptr, d);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "another kernel's name does not match";
  hostdevice::launch<&qdk::fill_kernel>(dim3(1), dim3(1), 0, nullptr, d, 1, 1);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);

  qdhd_fail_call("cudaEventSynchronize", 1, cudaErrorUnknown);
  cudaEvent_t e;
  cudaEventCreate(&e);
  EXPECT_EQ(cudaEventSynchronize(e), cudaErrorUnknown);
  cudaGetLastError();
  cudaEventDestroy(e);

  // Unlike a failed call, an injected fault lets the launch go through and strikes when the kernel
  // runs, so it is the device synchronise that reports it.
  qdhd_inject_kernel_fault("fill_kernel", cudaErrorIllegalAddress);
  hostdevice::launch<&qdk::other_kernel>(dim3(1), dim3(1), 0, nullptr, d);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  hostdevice::launch<&qdk::fill_kernel>(dim3(1), dim3(1), 0, nullptr, d, 1, 1);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  EXPECT_TRUE(qdtest::contains(qdhd_last_fault(), "fill_kernel"));
  const unsigned long long live = qdhd_counter("live_allocations");
  qdhd_device_reset();
  EXPECT_EQ(qdhd_counter("live_allocations"), live) << "a reset keeps allocations";
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // p[1] is left out because its allocation was the one made to fail.
  cudaFree(p[0]);
  cudaFree(p[2]);
}

TEST_F(HostDevice, CallCountsNameTheCallsThatCanBeFailed) {
  // Starts the counts at zero, whatever calls were made before the test body.
  qdhd_reset_counters();
  void* p[2] = {};
  cudaMalloc(&p[0], 8);
  cudaMalloc(&p[1], 8);
  EXPECT_EQ(qdhd_call_count("cudaMalloc"), 2u);
  int* d = static_cast<int*>(p[0]);
  hostdevice::launch<&qdk::fill_kernel>(dim3(1), dim3(1), 0, nullptr, d, 1, 1);
  // A single launch is counted twice over, under the general name and under the kernel's.
  EXPECT_EQ(qdhd_call_count("launch"), 1u);
  EXPECT_EQ(qdhd_call_count("fill_kernel"), 1u);
  EXPECT_EQ(qdhd_call_count("cudaFree"), 0u);
  // The count tells how far failing the nth call reaches: one past it, nothing fails.
  qdhd_fail_call("cudaFree", 3, cudaErrorUnknown);
  // Only two frees are made, so the failure armed for the third is never reached.
  EXPECT_EQ(cudaFree(p[0]), cudaSuccess);
  EXPECT_EQ(cudaFree(p[1]), cudaSuccess);
  EXPECT_EQ(qdhd_call_count("cudaFree"), 2u);
  qdhd_reset_counters();
  EXPECT_EQ(qdhd_call_count("cudaMalloc"), 0u);
  qdhd_device_reset();
}

// "*" fails the nth call whatever runtime function it is, a launch being one call; the calls are
// listed in order under the names qdhd_call_count counts, so a test can tell which one failed.
TEST_F(HostDevice, AnyCallFailureHitsTheNthCallInTheOrderListed) {
  qdhd_reset_counters();
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 8), cudaSuccess);
  // Counting starts after this line: the launch is the first call, cudaMemset the second and so
  // the one that fails, and cudaFree the third. The cudaGetLastError in between does not count.
  qdhd_fail_call("*", 2, cudaErrorNotPermitted);
  hostdevice::launch<&qdk::fill_kernel>(dim3(1), dim3(1), 0, nullptr, static_cast<int*>(p), 1, 1);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaMemset(p, 0, 8), cudaErrorNotPermitted);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  // The failed cudaMemset is listed like the others, and so is the cudaMalloc made before the
  // failure was armed; cudaGetLastError does not appear.
  const char* expected[] = {"cudaMalloc", "launch", "cudaMemset", "cudaFree"};
  for (unsigned long long i = 0; i < 4; ++i) {
    ASSERT_NE(qdhd_call_name(i), nullptr) << i;
    EXPECT_STREQ(qdhd_call_name(i), expected[i]);
  }
  // An index equal to the number of calls gives null, so a caller can walk the list until it meets
  // null.
  EXPECT_EQ(qdhd_call_name(4), nullptr);
  const char* first = qdhd_call_name(0);
  qdhd_reset_counters();
  EXPECT_EQ(qdhd_call_name(0), nullptr);
  // A name handed out stays valid after the counts are reset.
  EXPECT_STREQ(first, "cudaMalloc");
  qdhd_device_reset();
}

TEST_F(HostDevice, DeviceQueriesAndZeroDevices) {
  int n = -1, v = 0;
  EXPECT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
  EXPECT_EQ(n, 1);
  cudaDeviceGetAttribute(&v, cudaDevAttrComputeCapabilityMajor, 0);
  EXPECT_EQ(v, 8);
  cudaDeviceGetAttribute(&v, cudaDevAttrComputeCapabilityMinor, 0);
  EXPECT_EQ(v, 6);
  qdhd_set_multiprocessor_count(7);
  cudaDeviceGetAttribute(&v, cudaDevAttrMultiProcessorCount, 0);
  EXPECT_EQ(v, 7);
  // With one device, 0 is the only valid ordinal.
  EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrWarpSize, 1), cudaErrorInvalidDevice);
  cudaGetLastError();
  qdhd_set_device_count(0);
  // The call fails but still writes the count, replacing the 1 left in n by the earlier query.
  EXPECT_EQ(cudaGetDeviceCount(&n), cudaErrorNoDevice);
  EXPECT_EQ(n, 0);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 4), cudaErrorNoDevice);
  // Brings the device back, as the successful count below confirms.
  qdhd_device_reset();
  EXPECT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
}

}  // namespace
