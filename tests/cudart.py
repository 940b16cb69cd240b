"""ctypes access to the CUDA runtime that `_quandrel` uses, for raw-launcher tests.

On the host build the runtime is `libquandrel_hostdevice.so` beside the module (and the host device's
test controls are available: counters, injected failures, capacity), whose entry points are found
under the host device's own symbols; otherwise it is the CUDA runtime library (libcudart). Tests
therefore allocate, copy, stream and capture exactly as a GPU caller would.

    from cudart import rt, DeviceArray
    with DeviceArray(x) as dx, DeviceArray(nbytes=out.nbytes) as dy:
        qd.some_launch(dx.ptr, dy.ptr, n, 0)
        y = dy.download(out.shape, np.float32)

Every failing call raises RuntimeError with the runtime's error string.
"""

import ctypes
import ctypes.util
import glob
import os

import numpy as np

HOST_DEVICE_LIBRARY = "libquandrel_hostdevice.so"
# The host device's symbol of a runtime entry point ("cudaMalloc" is "qdhd_cudaMalloc"): no CUDA name
# of it enters the process, so another CUDA runtime loaded with global symbols stays apart from it.
HOST_DEVICE_SYMBOL_PREFIX = "qdhd_"

# Error codes of the CUDA runtime that tests compare against.
SUCCESS = 0
ERROR_INVALID_VALUE = 1
ERROR_MEMORY_ALLOCATION = 2
ERROR_INVALID_CONFIGURATION = 9
ERROR_NO_DEVICE = 100
ERROR_INVALID_RESOURCE_HANDLE = 400
ERROR_NOT_READY = 600
ERROR_ILLEGAL_ADDRESS = 700
ERROR_LAUNCH_OUT_OF_RESOURCES = 701
ERROR_LAUNCH_FAILURE = 719
ERROR_STREAM_CAPTURE_UNSUPPORTED = 900
ERROR_STREAM_CAPTURE_INVALIDATED = 901
ERROR_STREAM_CAPTURE_IMPLICIT = 906

_MEMCPY_H2D = 1
_MEMCPY_D2H = 2
_MEMCPY_D2D = 3
_MEMCPY_DEFAULT = 4
_CAPTURE_MODES = {"global": 0, "thread_local": 1, "relaxed": 2}
CAPTURE_NONE, CAPTURE_ACTIVE, CAPTURE_INVALIDATED = 0, 1, 2


def _find_runtime():
    """(path, is_host_device) of the runtime library in use."""
    try:
        import _quandrel

        beside = os.path.join(os.path.dirname(os.path.abspath(_quandrel.__file__)), HOST_DEVICE_LIBRARY)
        if os.path.exists(beside):
            return beside, True
    except ImportError:
        pass
    for name in ("libcudart.so.13", "libcudart.so.12", "libcudart.so.11.0", "libcudart.so"):
        try:
            ctypes.CDLL(name)
            return name, False
        except OSError:
            pass
    found = ctypes.util.find_library("cudart")
    if found:
        return found, False
    for directory in (os.environ.get("CUDA_PATH", ""), os.environ.get("CUDA_HOME", ""), "/usr/local/cuda"):
        for candidate in sorted(glob.glob(os.path.join(directory, "lib64", "libcudart.so*")), reverse=True):
            return candidate, False
    raise RuntimeError("no CUDA runtime library found (neither the host device nor libcudart)")


class _HostDeviceLibrary:
    """The host-device library, its runtime entry points reached by their CUDA names."""

    def __init__(self, path):
        self._cdll = ctypes.CDLL(path)

    def __getattr__(self, name):
        return getattr(self._cdll, HOST_DEVICE_SYMBOL_PREFIX + name if name.startswith("cuda") else name)


class Runtime:
    """The runtime's allocation, copy, stream, event and graph calls on Python ints."""

    def __init__(self, path=None):
        if path is None:
            path, host = _find_runtime()
        else:
            host = os.path.basename(path) == HOST_DEVICE_LIBRARY
        self.path = path
        self.host_device = host
        self._lib = _HostDeviceLibrary(path) if host else ctypes.CDLL(path)
        lib = self._lib
        vp, sz, i, u = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_uint
        pvp = ctypes.POINTER(ctypes.c_void_p)
        signatures = {
            "cudaGetErrorString": ([i], ctypes.c_char_p),
            "cudaGetLastError": ([], i),
            "cudaPeekAtLastError": ([], i),
            "cudaGetDeviceCount": ([ctypes.POINTER(ctypes.c_int)], i),
            "cudaMalloc": ([pvp, sz], i),
            "cudaFree": ([vp], i),
            "cudaHostAlloc": ([pvp, sz, u], i),
            "cudaFreeHost": ([vp], i),
            "cudaMemcpy": ([vp, vp, sz, i], i),
            "cudaMemcpyAsync": ([vp, vp, sz, i, vp], i),
            "cudaMemset": ([vp, i, sz], i),
            "cudaMemsetAsync": ([vp, i, sz, vp], i),
            "cudaDeviceSynchronize": ([], i),
            "cudaDeviceReset": ([], i),
            "cudaStreamCreateWithFlags": ([pvp, u], i),
            "cudaStreamDestroy": ([vp], i),
            "cudaStreamSynchronize": ([vp], i),
            "cudaStreamIsCapturing": ([vp, ctypes.POINTER(ctypes.c_int)], i),
            "cudaStreamBeginCapture": ([vp, i], i),
            "cudaStreamEndCapture": ([vp, pvp], i),
            "cudaGraphInstantiate": ([pvp, vp, ctypes.c_ulonglong], i),
            "cudaGraphLaunch": ([vp, vp], i),
            "cudaGraphExecDestroy": ([vp], i),
            "cudaGraphDestroy": ([vp], i),
            "cudaEventCreateWithFlags": ([pvp, u], i),
            "cudaEventRecord": ([vp, vp], i),
            "cudaEventQuery": ([vp], i),
            "cudaEventSynchronize": ([vp], i),
            "cudaEventElapsedTime": ([ctypes.POINTER(ctypes.c_float), vp, vp], i),
            "cudaEventDestroy": ([vp], i),
        }
        if host:
            ull, ccp = ctypes.c_ulonglong, ctypes.c_char_p
            signatures.update({
                "qdhd_reset_counters": ([], None),
                "qdhd_counter": ([ccp], ull),
                "qdhd_launch_count": ([ccp], ull),
                "qdhd_call_count": ([ccp], ull),
                "qdhd_call_name": ([ull], ccp),
                "qdhd_set_memory_capacity": ([ull], None),
                "qdhd_set_multiprocessor_count": ([i], None),
                "qdhd_set_device_count": ([i], None),
                "qdhd_fail_call": ([ccp, i, i], None),
                "qdhd_inject_kernel_fault": ([ccp, i], None),
                "qdhd_device_reset": ([], None),
                "qdhd_set_worker_threads": ([i], None),
                "qdhd_set_schedule_seed": ([ull], None),
                "qdhd_last_fault": ([], ccp),
            })
        for name, (args, res) in signatures.items():
            fn = getattr(lib, name)
            fn.argtypes = args
            fn.restype = res

    # -- errors -------------------------------------------------------------------------------------
    def error_string(self, code):
        return self._lib.cudaGetErrorString(code).decode()

    def _check(self, code, what):
        if code != SUCCESS:
            raise RuntimeError(f"{what}: {self.error_string(code)}")

    def get_last_error(self):
        """Reads and clears the calling thread's last error (an int, 0 = success)."""
        return self._lib.cudaGetLastError()

    def peek_last_error(self):
        return self._lib.cudaPeekAtLastError()

    def device_count(self):
        n = ctypes.c_int(0)
        code = self._lib.cudaGetDeviceCount(ctypes.byref(n))
        return n.value if code == SUCCESS else 0

    # -- memory -------------------------------------------------------------------------------------
    def malloc(self, nbytes):
        p = ctypes.c_void_p()
        self._check(self._lib.cudaMalloc(ctypes.byref(p), nbytes), "cudaMalloc")
        return p.value or 0

    def free(self, ptr):
        self._check(self._lib.cudaFree(ptr), "cudaFree")

    def host_alloc(self, nbytes):
        """Pinned host memory (an int address); see pinned_array for a numpy view."""
        p = ctypes.c_void_p()
        self._check(self._lib.cudaHostAlloc(ctypes.byref(p), nbytes, 0), "cudaHostAlloc")
        return p.value or 0

    def free_host(self, ptr):
        self._check(self._lib.cudaFreeHost(ptr), "cudaFreeHost")

    @staticmethod
    def pinned_array(ptr, shape, dtype):
        """A numpy array over pinned memory at `ptr` (the caller keeps the allocation alive)."""
        dtype = np.dtype(dtype)
        count = int(np.prod(shape, dtype=np.int64))
        buf = (ctypes.c_char * (count * dtype.itemsize)).from_address(ptr)
        return np.frombuffer(buf, dtype=dtype, count=count).reshape(shape)

    def memcpy_h2d(self, dst, array):
        a = np.ascontiguousarray(array)
        self._check(self._lib.cudaMemcpy(dst, a.ctypes.data, a.nbytes, _MEMCPY_H2D), "cudaMemcpy H2D")

    def memcpy_d2h(self, array, src):
        if not (array.flags.c_contiguous and array.flags.writeable):
            raise ValueError("destination must be a writeable C-contiguous array")
        self._check(self._lib.cudaMemcpy(array.ctypes.data, src, array.nbytes, _MEMCPY_D2H), "cudaMemcpy D2H")

    def memcpy_d2d(self, dst, src, nbytes):
        self._check(self._lib.cudaMemcpy(dst, src, nbytes, _MEMCPY_D2D), "cudaMemcpy D2D")

    def memcpy_async(self, dst, src, nbytes, stream=0):
        """Asynchronous copy between raw addresses (direction inferred from the pointers)."""
        self._check(self._lib.cudaMemcpyAsync(dst, src, nbytes, _MEMCPY_DEFAULT, stream), "cudaMemcpyAsync")

    def upload(self, array):
        a = np.ascontiguousarray(array)
        ptr = self.malloc(a.nbytes)
        try:
            if a.nbytes:
                self.memcpy_h2d(ptr, a)
        except Exception:
            self.free(ptr)
            raise
        return ptr

    def download(self, ptr, shape, dtype):
        out = np.empty(shape, dtype=dtype)
        if out.nbytes:
            self.memcpy_d2h(out, ptr)
        return out

    def memset(self, ptr, byte, nbytes):
        self._check(self._lib.cudaMemset(ptr, byte, nbytes), "cudaMemset")

    def memset_async(self, ptr, byte, nbytes, stream=0):
        self._check(self._lib.cudaMemsetAsync(ptr, byte, nbytes, stream), "cudaMemsetAsync")

    # -- streams, events, graphs ------------------------------------------------------------------
    def synchronize(self):
        self._check(self._lib.cudaDeviceSynchronize(), "cudaDeviceSynchronize")

    def reset_device(self):
        """cudaDeviceReset: frees every allocation and clears the sticky error."""
        self._check(self._lib.cudaDeviceReset(), "cudaDeviceReset")

    def stream_create(self, non_blocking=False):
        s = ctypes.c_void_p()
        self._check(self._lib.cudaStreamCreateWithFlags(ctypes.byref(s), 1 if non_blocking else 0),
                    "cudaStreamCreate")
        return s.value

    def stream_destroy(self, stream):
        self._check(self._lib.cudaStreamDestroy(stream), "cudaStreamDestroy")

    def stream_synchronize(self, stream):
        self._check(self._lib.cudaStreamSynchronize(stream), "cudaStreamSynchronize")

    def capture_status(self, stream):
        """CAPTURE_NONE, CAPTURE_ACTIVE or CAPTURE_INVALIDATED; raises on a failed query."""
        status = ctypes.c_int(0)
        self._check(self._lib.cudaStreamIsCapturing(stream, ctypes.byref(status)), "cudaStreamIsCapturing")
        return status.value

    def begin_capture(self, stream, mode="global"):
        self._check(self._lib.cudaStreamBeginCapture(stream, _CAPTURE_MODES[mode]), "cudaStreamBeginCapture")

    def end_capture(self, stream):
        g = ctypes.c_void_p()
        self._check(self._lib.cudaStreamEndCapture(stream, ctypes.byref(g)), "cudaStreamEndCapture")
        return g.value

    def graph_instantiate(self, graph):
        x = ctypes.c_void_p()
        self._check(self._lib.cudaGraphInstantiate(ctypes.byref(x), graph, 0), "cudaGraphInstantiate")
        return x.value

    def graph_launch(self, graph_exec, stream=0):
        self._check(self._lib.cudaGraphLaunch(graph_exec, stream), "cudaGraphLaunch")

    def graph_exec_destroy(self, graph_exec):
        self._check(self._lib.cudaGraphExecDestroy(graph_exec), "cudaGraphExecDestroy")

    def graph_destroy(self, graph):
        self._check(self._lib.cudaGraphDestroy(graph), "cudaGraphDestroy")

    def event_create(self, timing=True):
        e = ctypes.c_void_p()
        self._check(self._lib.cudaEventCreateWithFlags(ctypes.byref(e), 0 if timing else 2), "cudaEventCreate")
        return e.value

    def event_record(self, event, stream=0):
        self._check(self._lib.cudaEventRecord(event, stream), "cudaEventRecord")

    def event_query(self, event):
        """True when the event has completed, False while not ready."""
        code = self._lib.cudaEventQuery(event)
        if code == ERROR_NOT_READY:
            return False
        self._check(code, "cudaEventQuery")
        return True

    def event_synchronize(self, event):
        self._check(self._lib.cudaEventSynchronize(event), "cudaEventSynchronize")

    def event_elapsed_ms(self, start, end):
        ms = ctypes.c_float(0)
        self._check(self._lib.cudaEventElapsedTime(ctypes.byref(ms), start, end), "cudaEventElapsedTime")
        return ms.value

    def event_destroy(self, event):
        self._check(self._lib.cudaEventDestroy(event), "cudaEventDestroy")

    # -- host-device test controls ----------------------------------------------------------------
    def _controls(self):
        if not self.host_device:
            raise RuntimeError("test controls exist only on the host device")
        return self._lib

    def counter(self, name):
        """A host-device counter such as "launches", "h2d_bytes" or "live_allocations"."""
        return self._controls().qdhd_counter(name.encode())

    counters = counter

    def launch_count(self, kernel):
        """Launches of a kernel by full name ("rmsnorm_kernel<float, 256>") or base name."""
        return self._controls().qdhd_launch_count(kernel.encode())

    def call_count(self, function):
        """Calls of a runtime function (or "launch", or a kernel name) since the last counter reset:
        the calls that fail_call can fail one by one."""
        return self._controls().qdhd_call_count(function.encode())

    def call_names(self):
        """The calls since the last counter reset, in order, each by the name call_count counts it
        under (a runtime function, or "launch" for a kernel launch)."""
        names = []
        while (name := self._controls().qdhd_call_name(len(names))) is not None:
            names.append(name.decode())
        return names

    def reset_counters(self):
        self._controls().qdhd_reset_counters()

    def fail_call(self, function, nth=1, error=ERROR_MEMORY_ALLOCATION):
        """The nth call from now of `function` ("cudaMalloc", "launch", a kernel name, or "*" for
        any runtime call) fails."""
        self._controls().qdhd_fail_call(function.encode(), nth, error)

    def inject_fault(self, kernel=None, error=ERROR_LAUNCH_FAILURE):
        """The next run of `kernel` (any kernel for None) faults: a sticky error."""
        self._controls().qdhd_inject_kernel_fault(kernel.encode() if kernel else None, error)

    def set_capacity(self, nbytes):
        self._controls().qdhd_set_memory_capacity(nbytes)

    def set_multiprocessor_count(self, count):
        self._controls().qdhd_set_multiprocessor_count(count)

    def set_device_count(self, count):
        self._controls().qdhd_set_device_count(count)

    def set_worker_threads(self, count):
        self._controls().qdhd_set_worker_threads(count)

    def set_schedule_seed(self, seed):
        self._controls().qdhd_set_schedule_seed(seed)

    def last_fault(self):
        return self._controls().qdhd_last_fault().decode()

    def device_reset(self):
        """Waits for idle, clears the sticky error and injected failures, restores the defaults."""
        self._controls().qdhd_device_reset()


class DeviceArray:
    """A device allocation freed on exit: DeviceArray(array) uploads, DeviceArray(nbytes=n) allocates."""

    def __init__(self, array=None, nbytes=None, rt=None):
        self.rt = rt if rt is not None else runtime()
        if array is not None:
            self.ptr = self.rt.upload(array)
            self.nbytes = np.asarray(array).nbytes
        else:
            self.nbytes = int(nbytes or 0)
            self.ptr = self.rt.malloc(self.nbytes)

    def download(self, shape, dtype):
        return self.rt.download(self.ptr, shape, dtype)

    def free(self):
        if self.ptr:
            self.rt.free(self.ptr)
            self.ptr = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.free()
        return False


_rt = None


def runtime():
    """The shared Runtime of the library in use (loaded on first use)."""
    global _rt
    if _rt is None:
        _rt = Runtime()
    return _rt


def __getattr__(name):
    if name == "rt":
        return runtime()
    raise AttributeError(name)
