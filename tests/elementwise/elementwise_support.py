"""Helpers of the elementwise and row-wise tests: bfloat16 bits, bit comparison, device buffers
filled with poison."""

import ml_dtypes
import numpy as np
import pytest

POISON = 0xA5  # byte pattern of every device buffer before a call: an unwritten element shows


def raises_exactly(call, exc, message):
    """`call()` raises `exc`; with a message, its text is exactly that message."""
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def bf16_bits(values):
    """Round-to-nearest-even of float32 values to bfloat16, as uint16 bit patterns."""
    return np.asarray(values, dtype=np.float32).astype(ml_dtypes.bfloat16).view(np.uint16)


def bf16_to_f32(bits):
    """Exact widening of bfloat16 bit patterns to float32."""
    return (np.asarray(bits, dtype=np.uint16).astype(np.uint32) << 16).view(np.float32)


def same_bits(got, want):
    """Bit-for-bit equality of float32 or bfloat16 (uint16) arrays, any NaN matching any NaN."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape and got.dtype == want.dtype
    widen = bf16_to_f32 if got.dtype == np.uint16 else np.asarray
    uint = np.uint16 if got.dtype.itemsize == 2 else np.uint32
    equal = got.view(uint) == want.view(uint)
    nan = np.isnan(widen(got)) & np.isnan(widen(want))
    return bool(np.all(equal | nan))


class DeviceMemory:
    """Device allocations of one test, taken from the runtime's own allocation calls and freed at
    teardown. Buffers start filled with POISON."""

    def __init__(self, rt):
        self.rt = rt
        self._ptrs = []

    def alloc(self, nbytes):
        ptr = self.rt.malloc(nbytes)
        self._ptrs.append(ptr)
        self.rt.memcpy_h2d(ptr, np.full(nbytes, POISON, dtype=np.uint8))
        return ptr

    def upload(self, array, ptr=None):
        array = np.ascontiguousarray(array)
        if ptr is None:
            ptr = self.alloc(array.nbytes)
        self.rt.memcpy_h2d(ptr, array)
        return ptr

    def download(self, ptr, shape, dtype):
        out = np.empty(shape, dtype=dtype)
        self.rt.synchronize()
        self.rt.memcpy_d2h(out, ptr)
        return out

    def close(self):
        self.rt.synchronize()
        for ptr in self._ptrs:
            self.rt.free(ptr)
        self._ptrs.clear()


def run_captured(rt, enqueue):
    """Captures `enqueue(stream)` into a graph on a new stream, runs the graph once and waits."""
    stream = rt.stream_create()
    try:
        rt.begin_capture(stream)
        try:
            enqueue(stream)
        finally:
            graph = rt.end_capture(stream)
        graph_exec = rt.graph_instantiate(graph)
        rt.graph_launch(graph_exec, stream)
        rt.stream_synchronize(stream)
        rt.graph_exec_destroy(graph_exec)
        rt.graph_destroy(graph)
    finally:
        rt.stream_destroy(stream)


def instance_launches(hd, template, element, blocks=(128, 256, 512, 1024)):
    """Launch counts of each block-size instance of a row-wise kernel template."""
    return {b: hd.launch_count(f"{template}<{element}, {b}>") for b in blocks}
