"""The staged protocol's failure paths, seen through RMSNorm: allocation, launch, copy-back and
kernel faults on the host device, and a missing driver on the cuda build."""

import ctypes

import numpy as np
import pytest

import _quandrel as qd
from device_target import DEVICE_AVAILABLE, is_host_build

# cudaError_t values of the runtime
MEMORY_ALLOCATION = 2
INVALID_VALUE = 1
INVALID_CONFIGURATION = 9
LAUNCH_FAILURE = 719


def loaded_cudart():
    """The CUDA runtime library that the module itself loaded."""
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "libcudart" in line}
    if not paths:
        pytest.skip("the module did not load a CUDA runtime library")
    lib = ctypes.CDLL(sorted(paths)[0])
    lib.cudaGetErrorString.restype = ctypes.c_char_p
    return lib


@pytest.mark.skipif(DEVICE_AVAILABLE or is_host_build(), reason="needs the cuda build without a GPU")
def test_staged_call_without_a_device_fails_in_the_allocation_with_the_runtime_text():
    lib = loaded_cudart()
    count = ctypes.c_int(0)
    err = lib.cudaGetDeviceCount(ctypes.byref(count))
    assert err != 0
    text = lib.cudaGetErrorString(err).decode()
    with pytest.raises(RuntimeError) as info:
        qd.rmsnorm(np.ones((2, 8), np.float32), np.ones(8, np.float32))
    assert str(info.value) == "cudaMalloc failed: " + text


def x_and_w(rows=4, cols=64):
    return np.ones((rows, cols), np.float32), np.ones(cols, np.float32)


@pytest.fixture
def live(hd):
    """Asserts that the test leaves as many live device allocations as it found."""
    before = hd.counter("live_allocations")
    yield hd
    assert hd.counter("live_allocations") == before


# (nth cudaMalloc to fail, with a residual): the first, a middle and the output's allocation
@pytest.mark.parametrize("nth,residual", [(1, False), (2, True), (3, False), (4, True)])
def test_failed_allocation_releases_the_buffers_made_so_far(live, nth, residual):
    x, w = x_and_w()
    live.fail_call("cudaMalloc", nth, MEMORY_ALLOCATION)
    with pytest.raises(RuntimeError) as info:
        qd.rmsnorm(x, w, x if residual else None)
    assert str(info.value) == "cudaMalloc failed: " + live.error_string(MEMORY_ALLOCATION)


def test_refused_launch_is_reported_with_the_launch_label(live):
    x, w = x_and_w(cols=72)
    qd.rmsnorm(x, w)  # tunes the shape, so the next call launches exactly once
    live.fail_call("rmsnorm_kernel", 1, INVALID_CONFIGURATION)
    with pytest.raises(RuntimeError) as info:
        qd.rmsnorm(x, w)
    assert str(info.value) == "rmsnorm kernel launch: " + live.error_string(INVALID_CONFIGURATION)
    np.testing.assert_array_equal(qd.rmsnorm(x, w), qd.rmsnorm(x, w))  # nothing left pending


def test_failed_copy_back(live):
    x, w = x_and_w(cols=80)
    qd.rmsnorm(x, w)
    live.fail_call("cudaMemcpy", 3, INVALID_VALUE)  # x, weight, then the copy back
    with pytest.raises(RuntimeError) as info:
        qd.rmsnorm(x, w)
    assert str(info.value) == "D2H copy failed: " + live.error_string(INVALID_VALUE)


def test_kernel_fault_surfaces_at_the_copy_back(hd):
    # A fault is sticky: the buffers' frees fail too, as on a GPU, until the device is reset.
    x, w = x_and_w(cols=88)
    qd.rmsnorm(x, w)
    hd.inject_fault("rmsnorm_kernel", LAUNCH_FAILURE)
    with pytest.raises(RuntimeError) as info:
        qd.rmsnorm(x, w)
    assert str(info.value) == "D2H copy failed: " + hd.error_string(LAUNCH_FAILURE)
    hd.device_reset()


def test_staged_call_allocates_one_buffer_per_operand_and_frees_them(live):
    x, w = x_and_w(cols=96)
    live.reset_counters()
    qd.rmsnorm(x, w, x)
    assert live.counter("mallocs") == 4 and live.counter("frees") == 4


def test_empty_staged_call_makes_no_cuda_call(live):
    live.reset_counters()
    qd.rmsnorm(np.ones((0, 5)), np.ones(5))
    assert live.counter("mallocs") == 0 and live.counter("memcpy_calls") == 0


ILLEGAL_ADDRESS = 700


def _relu(x):
    return qd.relu(x), qd.relu_cpu(x)


def _rope_with_k(x):
    # k's pass runs first; its released buffers must not fail q's pass
    q, k = qd.rope(False, x, x * 2, 10000.0, 3)
    q_ref, k_ref = qd.rope_cpu(False, x, x * 2, 10000.0, 3)
    np.testing.assert_allclose(k, k_ref, rtol=5e-5, atol=5e-5)
    return q, q_ref


@pytest.mark.parametrize("call", [_relu, _rope_with_k], ids=["relu", "rope-k"])
def test_a_refused_release_leaves_no_error_for_the_next_call(hd, call):
    x = np.linspace(-2, 2, 96, dtype=np.float32).reshape(12, 8)
    call(x)
    live = hd.counter("live_allocations")
    hd.fail_call("cudaFree", 1, ILLEGAL_ADDRESS)  # the first release of the call is refused
    for _ in range(2):
        got, expected = call(x)
        np.testing.assert_allclose(got, expected, rtol=5e-5, atol=5e-5)
    # only the buffer whose release the runtime refused stays allocated
    assert hd.counter("live_allocations") == live + 1
    assert hd.peek_last_error() == 0
