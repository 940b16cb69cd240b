// The runtime API of the host device: the names, numeric values and signatures that callers of the
// CUDA runtime use, implemented by libquandrel_hostdevice with C linkage under symbols of its own
// (QDHD_RUNTIME_ENTRY below; tests/cudart.py maps the names for ctypes).
//
// Behaviour worth knowing when a test fails here but would pass on a GPU, or the other way round:
// - Work is asynchronous per stream; a fault raised while a kernel runs (trap, deadlock, injected
//   fault, illegal address) becomes visible at the next synchronising call (cudaMemcpy, a stream,
//   event or device synchronisation, a query that finds the work done, cudaFree) and is sticky from
//   then on. A pointer argument outside live device or pinned memory fails the launch itself.
// - Copies must name device memory on their device side; a write past the end of an allocation is
//   reported when it is freed; fresh device memory and dynamic shared memory read as 0xFF bytes.
// - Warp collectives must name exactly the lanes that take part, and only lanes that exist and have
//   not exited; a shuffle from a lane outside the mask yields 0xFF bytes.
#pragma once

#include <cstddef>

#if defined(__GNUC__)
#define QDHD_API __attribute__((visibility("default")))
#else
#define QDHD_API
#endif

// Every runtime entry point has a symbol of the host device's own ("qdhd_cudaMalloc"): callers
// write and compile the CUDA names, but no CUDA name enters a dynamic symbol table, so another CUDA
// runtime in the process (a framework's, loaded before or after with global symbols) neither takes
// the module's calls nor loses its own to the host device.
#define QDHD_RUNTIME_ENTRY(name) __asm__("qdhd_" #name)

enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorCudartUnloading = 4,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidPitchValue = 12,
  cudaErrorInvalidSymbol = 13,
  cudaErrorInvalidHostPointer = 16,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInsufficientDriver = 35,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidKernelImage = 200,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorIllegalState = 401,
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorLaunchTimeout = 702,
  cudaErrorAssert = 710,
  cudaErrorHardwareStackError = 714,
  cudaErrorIllegalInstruction = 715,
  cudaErrorMisalignedAddress = 716,
  cudaErrorInvalidAddressSpace = 717,
  cudaErrorInvalidPc = 718,
  cudaErrorLaunchFailure = 719,
  cudaErrorNotPermitted = 800,
  cudaErrorNotSupported = 801,
  cudaErrorStreamCaptureUnsupported = 900,
  cudaErrorStreamCaptureInvalidated = 901,
  cudaErrorStreamCaptureMerge = 902,
  cudaErrorStreamCaptureUnmatched = 903,
  cudaErrorStreamCaptureUnjoined = 904,
  cudaErrorStreamCaptureIsolation = 905,
  cudaErrorStreamCaptureImplicit = 906,
  cudaErrorCapturedEvent = 907,
  cudaErrorStreamCaptureWrongThread = 908,
  cudaErrorTimeout = 909,
  cudaErrorUnknown = 999,
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

enum cudaStreamCaptureMode {
  cudaStreamCaptureModeGlobal = 0,
  cudaStreamCaptureModeThreadLocal = 1,
  cudaStreamCaptureModeRelaxed = 2,
};

enum cudaStreamCaptureStatus {
  cudaStreamCaptureStatusNone = 0,
  cudaStreamCaptureStatusActive = 1,
  cudaStreamCaptureStatusInvalidated = 2,
};

enum cudaFuncAttribute {
  cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
  cudaFuncAttributePreferredSharedMemoryCarveout = 9,
};

// What cudaFuncGetAttributes reports of a kernel.
struct cudaFuncAttributes {
  size_t sharedSizeBytes;  // its static shared arrays
  size_t constSizeBytes;
  size_t localSizeBytes;
  int maxThreadsPerBlock;  // its __launch_bounds__, or the device's limit
  int numRegs;
  int ptxVersion;
  int binaryVersion;
  int cacheModeCA;
  int maxDynamicSharedSizeBytes;  // the opt-in, or what the static arrays leave of the default limit
  int preferredShmemCarveout;
};

enum cudaDeviceAttr {
  cudaDevAttrMaxThreadsPerBlock = 1,
  cudaDevAttrMaxBlockDimX = 2,
  cudaDevAttrMaxBlockDimY = 3,
  cudaDevAttrMaxBlockDimZ = 4,
  cudaDevAttrMaxGridDimX = 5,
  cudaDevAttrMaxGridDimY = 6,
  cudaDevAttrMaxGridDimZ = 7,
  cudaDevAttrMaxSharedMemoryPerBlock = 8,
  cudaDevAttrTotalConstantMemory = 9,
  cudaDevAttrWarpSize = 10,
  cudaDevAttrMaxRegistersPerBlock = 12,
  cudaDevAttrClockRate = 13,
  cudaDevAttrMultiProcessorCount = 16,
  cudaDevAttrIntegrated = 18,
  cudaDevAttrCanMapHostMemory = 19,
  cudaDevAttrConcurrentKernels = 31,
  cudaDevAttrL2CacheSize = 38,
  cudaDevAttrMaxThreadsPerMultiProcessor = 39,
  cudaDevAttrAsyncEngineCount = 40,
  cudaDevAttrUnifiedAddressing = 41,
  cudaDevAttrComputeCapabilityMajor = 75,
  cudaDevAttrComputeCapabilityMinor = 76,
  cudaDevAttrMaxSharedMemoryPerMultiprocessor = 81,
  cudaDevAttrMaxRegistersPerMultiprocessor = 82,
  cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
  cudaDevAttrMaxBlocksPerMultiprocessor = 106,
};

#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01
#define cudaEventDefault 0x00
#define cudaEventBlockingSync 0x01
#define cudaEventDisableTiming 0x02
#define cudaEventInterprocess 0x04
#define cudaHostAllocDefault 0x00
#define cudaHostAllocPortable 0x01
#define cudaHostAllocMapped 0x02
#define cudaHostAllocWriteCombined 0x04
#define cudaEventWaitDefault 0x00

typedef struct CUstream_st* cudaStream_t;
typedef struct CUevent_st* cudaEvent_t;
typedef struct CUgraph_st* cudaGraph_t;
typedef struct CUgraphExec_st* cudaGraphExec_t;

#define cudaStreamLegacy ((cudaStream_t)0x1)
#define cudaStreamPerThread ((cudaStream_t)0x2)

struct uint3 {
  unsigned int x, y, z;
};
inline uint3 make_uint3(unsigned int x, unsigned int y, unsigned int z) { return uint3{x, y, z}; }

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};

extern "C" {
QDHD_API cudaError_t cudaGetLastError(void) QDHD_RUNTIME_ENTRY(cudaGetLastError);
QDHD_API cudaError_t cudaPeekAtLastError(void) QDHD_RUNTIME_ENTRY(cudaPeekAtLastError);
QDHD_API const char* cudaGetErrorString(cudaError_t error) QDHD_RUNTIME_ENTRY(cudaGetErrorString);
QDHD_API const char* cudaGetErrorName(cudaError_t error) QDHD_RUNTIME_ENTRY(cudaGetErrorName);

QDHD_API cudaError_t cudaGetDeviceCount(int* count) QDHD_RUNTIME_ENTRY(cudaGetDeviceCount);
QDHD_API cudaError_t cudaGetDevice(int* device) QDHD_RUNTIME_ENTRY(cudaGetDevice);
QDHD_API cudaError_t cudaSetDevice(int device) QDHD_RUNTIME_ENTRY(cudaSetDevice);
QDHD_API cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device)
    QDHD_RUNTIME_ENTRY(cudaDeviceGetAttribute);
QDHD_API cudaError_t cudaDeviceSynchronize(void) QDHD_RUNTIME_ENTRY(cudaDeviceSynchronize);
QDHD_API cudaError_t cudaDeviceReset(void) QDHD_RUNTIME_ENTRY(cudaDeviceReset);
QDHD_API cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes)
    QDHD_RUNTIME_ENTRY(cudaMemGetInfo);

QDHD_API cudaError_t cudaMalloc(void** ptr, size_t size) QDHD_RUNTIME_ENTRY(cudaMalloc);
QDHD_API cudaError_t cudaFree(void* ptr) QDHD_RUNTIME_ENTRY(cudaFree);
QDHD_API cudaError_t cudaHostAlloc(void** ptr, size_t size, unsigned int flags)
    QDHD_RUNTIME_ENTRY(cudaHostAlloc);
QDHD_API cudaError_t cudaMallocHost(void** ptr, size_t size) QDHD_RUNTIME_ENTRY(cudaMallocHost);
QDHD_API cudaError_t cudaFreeHost(void* ptr) QDHD_RUNTIME_ENTRY(cudaFreeHost);
QDHD_API cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind)
    QDHD_RUNTIME_ENTRY(cudaMemcpy);
QDHD_API cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                                     cudaStream_t stream = 0) QDHD_RUNTIME_ENTRY(cudaMemcpyAsync);
QDHD_API cudaError_t cudaMemset(void* ptr, int value, size_t count) QDHD_RUNTIME_ENTRY(cudaMemset);
QDHD_API cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream = 0)
    QDHD_RUNTIME_ENTRY(cudaMemsetAsync);

QDHD_API cudaError_t cudaStreamCreate(cudaStream_t* stream) QDHD_RUNTIME_ENTRY(cudaStreamCreate);
QDHD_API cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags)
    QDHD_RUNTIME_ENTRY(cudaStreamCreateWithFlags);
QDHD_API cudaError_t cudaStreamDestroy(cudaStream_t stream) QDHD_RUNTIME_ENTRY(cudaStreamDestroy);
QDHD_API cudaError_t cudaStreamSynchronize(cudaStream_t stream) QDHD_RUNTIME_ENTRY(cudaStreamSynchronize);
QDHD_API cudaError_t cudaStreamQuery(cudaStream_t stream) QDHD_RUNTIME_ENTRY(cudaStreamQuery);
QDHD_API cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags = 0)
    QDHD_RUNTIME_ENTRY(cudaStreamWaitEvent);
QDHD_API cudaError_t cudaStreamIsCapturing(cudaStream_t stream, enum cudaStreamCaptureStatus* status)
    QDHD_RUNTIME_ENTRY(cudaStreamIsCapturing);
QDHD_API cudaError_t cudaStreamBeginCapture(cudaStream_t stream, enum cudaStreamCaptureMode mode)
    QDHD_RUNTIME_ENTRY(cudaStreamBeginCapture);
QDHD_API cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* graph)
    QDHD_RUNTIME_ENTRY(cudaStreamEndCapture);
QDHD_API cudaError_t cudaThreadExchangeStreamCaptureMode(enum cudaStreamCaptureMode* mode)
    QDHD_RUNTIME_ENTRY(cudaThreadExchangeStreamCaptureMode);

QDHD_API cudaError_t cudaGraphInstantiate(cudaGraphExec_t* exec, cudaGraph_t graph,
                                          unsigned long long flags = 0)
    QDHD_RUNTIME_ENTRY(cudaGraphInstantiate);
QDHD_API cudaError_t cudaGraphLaunch(cudaGraphExec_t exec, cudaStream_t stream)
    QDHD_RUNTIME_ENTRY(cudaGraphLaunch);
QDHD_API cudaError_t cudaGraphExecDestroy(cudaGraphExec_t exec) QDHD_RUNTIME_ENTRY(cudaGraphExecDestroy);
QDHD_API cudaError_t cudaGraphDestroy(cudaGraph_t graph) QDHD_RUNTIME_ENTRY(cudaGraphDestroy);

QDHD_API cudaError_t cudaEventCreate(cudaEvent_t* event) QDHD_RUNTIME_ENTRY(cudaEventCreate);
QDHD_API cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags)
    QDHD_RUNTIME_ENTRY(cudaEventCreateWithFlags);
QDHD_API cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = 0)
    QDHD_RUNTIME_ENTRY(cudaEventRecord);
QDHD_API cudaError_t cudaEventQuery(cudaEvent_t event) QDHD_RUNTIME_ENTRY(cudaEventQuery);
QDHD_API cudaError_t cudaEventSynchronize(cudaEvent_t event) QDHD_RUNTIME_ENTRY(cudaEventSynchronize);
QDHD_API cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end)
    QDHD_RUNTIME_ENTRY(cudaEventElapsedTime);
QDHD_API cudaError_t cudaEventDestroy(cudaEvent_t event) QDHD_RUNTIME_ENTRY(cudaEventDestroy);

QDHD_API cudaError_t cudaFuncSetAttribute(const void* func, enum cudaFuncAttribute attr, int value)
    QDHD_RUNTIME_ENTRY(cudaFuncSetAttribute);
QDHD_API cudaError_t cudaFuncGetAttributes(struct cudaFuncAttributes* attr, const void* func)
    QDHD_RUNTIME_ENTRY(cudaFuncGetAttributes);
QDHD_API cudaError_t cudaLaunchKernel(const void* func, dim3 grid, dim3 block, void** args,
                                      size_t shared_mem, cudaStream_t stream)
    QDHD_RUNTIME_ENTRY(cudaLaunchKernel);
}

// Kernels are passed as function pointers; the runtime entry takes them as addresses.
template <class T>
inline cudaError_t cudaFuncSetAttribute(T* entry, enum cudaFuncAttribute attr, int value) {
  return cudaFuncSetAttribute(reinterpret_cast<const void*>(entry), attr, value);
}
template <class T>
inline cudaError_t cudaFuncGetAttributes(struct cudaFuncAttributes* attr, T* entry) {
  return cudaFuncGetAttributes(attr, reinterpret_cast<const void*>(entry));
}
