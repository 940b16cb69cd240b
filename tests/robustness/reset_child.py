"""Calls functions, resets the device with cudaDeviceReset, calls them again, and reports as JSON
lines (the protocol of fault_child.py).

    python reset_child.py FAMILY   every staged function and raw launcher of the family, once
                                   before the reset and once after it
    python reset_child.py CASE     one of CASES: a launcher on a path the family's small shapes do
                                   not reach

A call after the reset must give the bits it gave before. On the host device every release after
the reset must also release a live allocation: one that fails is a handle of the old context.
"""

import ctypes
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))

import _quandrel as qd  # noqa: E402

import call_table  # noqa: E402
from cudart import DeviceArray, runtime  # noqa: E402
from fault_calls import Buffers, fingerprint  # noqa: E402
from graph_capture import run_captured  # noqa: E402

CUDA_ERROR_INVALID_CONFIGURATION = 9
WORKSPACE_UNDER_CAPTURE = "selection workspace alloc failed: operation not permitted when stream is capturing"


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def call(rt, fn):
    """One call on device buffers of its own: the result, the buffers and the in-place arrays."""
    buffers = Buffers(rt)
    try:
        base = call_table.base_call(fn, buffers)
        buffers.refill()
        args = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in base.items()}
        result = getattr(qd, fn.name)(**args)
        rt.synchronize()
        in_place = {k: v.tobytes() for k, v in args.items() if isinstance(v, np.ndarray)}
        return fingerprint(result), buffers.snapshot(), in_place
    finally:
        for ptr in buffers.ptrs.values():
            rt._lib.cudaFree(ptr)  # after a fault the sticky error is the call's, not the release's


class Releases:
    """Counts the releases that did not release a live allocation (host device only): device and
    pinned allocations made minus those still live give the releases that worked. (A release under
    a sticky fault releases without being counted as a call, so after a fault the count is low.)"""

    def __init__(self, rt):
        self.rt = rt
        if rt.host_device:
            rt.reset_counters()
            self.live = rt.counter("live_allocations")

    def failed(self):
        rt = self.rt
        if not rt.host_device:
            return 0
        made = rt.counter("mallocs") + rt.counter("pinned_allocations")
        released = made - (rt.counter("live_allocations") - self.live)
        return rt.call_count("cudaFree") + rt.call_count("cudaFreeHost") - released


def family(name):
    rt = runtime()
    functions = [f for f in call_table.registered_functions()
                 if f.family == name and f.flavour in ("staged", "launch")]
    findings, before = [], {}
    for fn in functions:
        emit({"call": f"{fn.name} before the reset"})
        before[fn.name] = call(rt, fn)
        emit({"end": f"{fn.name} before the reset"})
    rt.reset_device()
    releases, failed = Releases(rt), 0
    for fn in functions:
        label = f"{fn.name} after the reset"
        emit({"call": label})
        try:
            if call(rt, fn) != before[fn.name]:
                findings.append({"call": label, "symptom": "differs from the call before the reset"})
        except Exception as e:  # judged here: the parent reports it
            findings.append({"call": label, "symptom": f"raised {type(e).__name__}: {e}"})
            # A fault left sticky must not fail the functions after it.
            failed += releases.failed()
            rt.reset_device()
            releases = Releases(rt)
        emit({"end": label})
    failed += releases.failed()
    if failed > 0:
        findings.append({"call": "after the reset", "symptom": f"{failed} release(s) of no live allocation"})
    emit({"summary": {"functions": len(functions)}, "findings": findings})


def topk_launch(rt, first):
    """The raw selection, twice: the graph path, recorded and replayed, with the argument ring."""
    n, k = 5000, 40
    x = np.random.default_rng(1).standard_normal(n).astype(np.float32)
    with DeviceArray(x) as dx, DeviceArray(nbytes=k * 4) as vals, DeviceArray(nbytes=k * 8) as idxs:
        for _ in range(2):
            qd.topk_launch(dx.ptr, vals.ptr, idxs.ptr, n, k, 0)
        rt.synchronize()
        got = (vals.download(k, np.float32).tobytes(), idxs.download(k, np.int64).tobytes())
    return got, {"cudaHostAlloc": 1, "cudaEventCreate": 32, "cudaStreamCreate": 1, "cudaGraphInstantiate": 1}


def refused_under_capture(rt, enqueue):
    """The text of the RuntimeError that `enqueue(stream)` raises while a fresh stream is captured
    (None if it raises none); the spoilt capture is ended and its stream destroyed."""
    stream = rt.stream_create(non_blocking=True)
    rt.begin_capture(stream)
    try:
        enqueue(stream)
        text = None
    except RuntimeError as e:
        text = str(e)
    graph = ctypes.c_void_p()
    rt._lib.cudaStreamEndCapture(stream, ctypes.byref(graph))  # invalidated by the failed call
    rt.get_last_error()
    if graph.value:
        rt.graph_destroy(graph.value)
    rt.stream_destroy(stream)
    return text


def topk_launch_captured(rt, first):
    """The raw selection captured into a graph. Its workspace does not exist yet (a fresh process,
    or after the reset): captured first, the call fails; after one uncaptured call the capture
    records the pipeline, and its replay selects."""
    n, k = 5000, 40
    x = np.random.default_rng(4).standard_normal(n).astype(np.float32)
    with DeviceArray(x) as dx, DeviceArray(nbytes=k * 4) as vals, DeviceArray(nbytes=k * 8) as idxs:
        def enqueue(stream):
            qd.topk_launch(dx.ptr, vals.ptr, idxs.ptr, n, k, stream)

        refused = refused_under_capture(rt, enqueue)
        if refused != WORKSPACE_UNDER_CAPTURE:
            raise AssertionError(f"captured before any uncaptured call: {refused!r}")
        enqueue(0)
        rt.synchronize()
        run_captured(rt, enqueue)
        got = (vals.download(k, np.float32).tobytes(), idxs.download(k, np.int64).tobytes())
    return got, {}


def split_decode(rt, first):
    """Contiguous decode attention over a cache long enough to be split and reduced."""
    batch, hq, hkv, t_seq, dim = 1, 8, 2, 1024, 64
    rng = np.random.default_rng(2)
    q = rng.standard_normal((batch, hq, dim)).astype(np.float32)
    k = rng.standard_normal((batch, hkv, t_seq, dim)).astype(np.float32)
    v = rng.standard_normal((batch, hkv, t_seq, dim)).astype(np.float32)
    lens = np.array([t_seq - 3], np.int32)
    with DeviceArray(q) as dq, DeviceArray(k) as dk, DeviceArray(v) as dv, DeviceArray(lens) as dl, \
            DeviceArray(nbytes=q.nbytes) as out:
        qd.attention_decode_launch(dq.ptr, dk.ptr, dv.ptr, dl.ptr, out.ptr, batch, hq, hkv, t_seq, dim, 0)
        rt.synchronize()
        got = out.download(q.shape, np.float32).tobytes()
    return got, {"attn_split_kernel": 1, "attn_reduce_kernel": 1}


def qgemm_last_variant(rt, first):
    """The int8 product tuned to the tile variant that needs the shared-memory opt-in: the first
    launch of each other variant fails while the shape is tuned (host device only); after the
    reset the stored choice launches it at once."""
    m, n, k = 130, 70, 128
    rng = np.random.default_rng(3)
    a = rng.integers(-128, 128, m * k).astype(np.int8)
    b = rng.integers(-128, 128, n * k).astype(np.int8)
    last = "qgemm_pipe_kernel<128, 128, 64, 2, 2, 512, false>"
    if first:
        for other in ("qgemm_pipe_kernel<64, 64, 64, 2, 1, 256, false>",
                      "qgemm_pipe_kernel<64, 64, 128, 2, 1, 256, false>"):
            rt.fail_call(other, 1, CUDA_ERROR_INVALID_CONFIGURATION)
    with DeviceArray(a) as da, DeviceArray(b) as db, DeviceArray(nbytes=m * n * 4) as y:
        qd.qgemm_launch(da.ptr, db.ptr, y.ptr, m, n, k, 0.5, 0.25, 0)
        rt.synchronize()
        got = y.download(m * n, np.float32).tobytes()
    return got, {last: 1}


CASES = {"topk_launch": topk_launch, "topk_launch_captured": topk_launch_captured,
         "split_decode": split_decode, "qgemm_last_variant": qgemm_last_variant}


def case(name):
    """The case before the reset and after it: the same bits, and on the host device the calls it
    makes after the reset (the state it keeps, made anew; the path it takes)."""
    rt = runtime()
    findings = []
    emit({"call": f"{name} before the reset"})
    before, _ = CASES[name](rt, True)
    emit({"end": f"{name} before the reset"})
    rt.reset_device()
    releases = Releases(rt)
    label = f"{name} after the reset"
    emit({"call": label})
    try:
        after, expected_calls = CASES[name](rt, False)
        if after != before:
            findings.append({"call": label, "symptom": "differs from the call before the reset"})
        if rt.host_device:
            for call, count in expected_calls.items():
                made = rt.call_count(call) if call.startswith("cuda") else rt.launch_count(call)
                if made != count:
                    findings.append({"call": label, "symptom": f"{made} calls of {call} instead of {count}"})
    except Exception as e:  # judged here: the parent reports it
        findings.append({"call": label, "symptom": f"raised {type(e).__name__}: {e}"})
    emit({"end": label})
    failed = releases.failed()
    if failed > 0:
        findings.append({"call": label, "symptom": f"{failed} release(s) of no live allocation"})
    emit({"summary": {"case": name}, "findings": findings})


def main():
    name = sys.argv[1]
    if name in CASES:
        case(name)
    else:
        family(name)


if __name__ == "__main__":
    main()
