"""The ctypes runtime helper against the host device: copies, errors, streams, capture, controls."""

import numpy as np
import pytest

import cudart

pytestmark = pytest.mark.device


def test_round_trip_counts_bytes_and_frees(hd):
    x = np.arange(1001, dtype=np.float32) * 0.5
    live = hd.counter("live_allocations")
    with cudart.DeviceArray(x, rt=hd) as d:
        assert hd.counter("live_allocations") == live + 1
        np.testing.assert_array_equal(d.download(x.shape, np.float32), x)
    assert hd.counter("live_allocations") == live
    assert hd.counter("h2d_bytes") == x.nbytes
    assert hd.counter("d2h_bytes") == x.nbytes


def test_fresh_device_memory_is_poisoned(hd):
    hd.set_schedule_seed(0)  # other seeds pick other poison patterns
    with cudart.DeviceArray(nbytes=64, rt=hd) as d:
        assert np.isnan(d.download((16,), np.float32)).all()
        hd.memset(d.ptr, 0, 64)
        assert not d.download((16,), np.float32).any()


@pytest.mark.parametrize(
    "setup, call, text",
    [
        (lambda rt: rt.set_capacity(1 << 20), lambda rt: rt.malloc(2 << 20), "cudaMalloc: out of memory"),
        (lambda rt: rt.fail_call("cudaMalloc"), lambda rt: rt.malloc(16), "cudaMalloc: out of memory"),
        (lambda rt: None, lambda rt: rt.memcpy_h2d(0x1000, np.zeros(4, np.float32)), "cudaMemcpy H2D: invalid"),
        (lambda rt: None, lambda rt: rt.begin_capture(0), "cudaStreamBeginCapture: operation not permitted"),
        (lambda rt: None, lambda rt: rt.stream_synchronize(0x1234), "cudaStreamSynchronize: invalid resource"),
    ],
    ids=["capacity", "injected", "host-pointer-copy", "capture-legacy", "bad-stream"],
)
def test_failures_raise_runtime_error_with_the_error_string(hd, setup, call, text):
    setup(hd)
    with pytest.raises(RuntimeError, match=f"^{text}"):
        call(hd)
    hd.get_last_error()


def test_capture_replays_pinned_input(hd):
    s = hd.stream_create(non_blocking=True)
    pinned = hd.host_alloc(16)
    host = hd.pinned_array(pinned, (4,), np.int32)
    with cudart.DeviceArray(nbytes=16, rt=hd) as d:
        hd.begin_capture(s)
        assert hd.capture_status(s) == cudart.CAPTURE_ACTIVE
        hd.memcpy_async(d.ptr, pinned, 16, s)
        graph = hd.end_capture(s)
        assert hd.capture_status(s) == cudart.CAPTURE_NONE
        exe = hd.graph_instantiate(graph)
        for value in (3, 8):
            host[:] = value
            hd.graph_launch(exe, s)
            hd.stream_synchronize(s)
            np.testing.assert_array_equal(d.download((4,), np.int32), [value] * 4)
        hd.graph_exec_destroy(exe)
        hd.graph_destroy(graph)
    assert hd.counter("graph_launches") == 2
    assert hd.counter("captures") == 1
    hd.free_host(pinned)
    hd.stream_destroy(s)


def test_zero_devices_until_reset(hd):
    hd.set_device_count(0)
    assert hd.device_count() == 0
    with pytest.raises(RuntimeError, match="^cudaMalloc: no CUDA-capable device"):
        hd.malloc(16)
    hd.device_reset()
    assert hd.device_count() == 1
