"""Fails the runtime calls of one family's staged functions and launchers one by one, in this process,
and reports as JSON lines (the same protocol as fuzz_child.py).

    python fault_child.py FAMILY

For each function: first its allocations (cudaMalloc, cudaHostAlloc) fail one after the other, the
first, then the second, ... until a call completes, before any ordinary call of the function, so the
lazily made workspaces meet their failures too; the completed call is the reference. Then every
other runtime call that an ordinary call makes fails in turn, each followed by an ordinary call.
Each failing call must raise RuntimeError "<label>: <the injected error's text>" (or "<label> failed:
...", the label never empty); a call whose failure the design absorbs must still give the reference
result; no device or pinned allocation may be left behind, and the next ordinary call must give the
reference result.
"""

import ctypes
import json
import os
import re
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))

import _quandrel as qd  # noqa: E402

import call_table  # noqa: E402
from cudart import ERROR_LAUNCH_OUT_OF_RESOURCES, ERROR_MEMORY_ALLOCATION, runtime  # noqa: E402

ERROR_NOT_PERMITTED = 800
ALLOCATIONS = ["cudaMalloc", "cudaHostAlloc"]
# Every runtime entry point of the host device that can be made to fail, and kernel launches.
RUNTIME_CALLS = [
    "cudaFree", "cudaFreeHost", "cudaMemcpy", "cudaMemcpyAsync", "cudaMemset", "cudaMemsetAsync", "launch",
    "cudaStreamSynchronize", "cudaDeviceSynchronize", "cudaStreamIsCapturing", "cudaStreamCreate",
    "cudaStreamDestroy", "cudaStreamQuery", "cudaStreamWaitEvent", "cudaStreamBeginCapture",
    "cudaStreamEndCapture", "cudaGraphInstantiate", "cudaGraphLaunch", "cudaGraphExecDestroy",
    "cudaGraphDestroy", "cudaEventCreate", "cudaEventRecord", "cudaEventQuery", "cudaEventSynchronize",
    "cudaEventElapsedTime", "cudaEventDestroy", "cudaFuncSetAttribute", "cudaGetDevice",
    "cudaDeviceGetAttribute", "cudaSetDevice", "cudaMemGetInfo",
]
# Device buffers that hold indices, lengths or offsets stay zero so that every launch stays inside
# its buffers; the others hold values.
INDEX_BUFFERS = {"table", "lens", "ids", "token_ids", "ids_offsets", "offs", "count", "idxs", "sampled_ids"}


def error_for(function):
    if function in ALLOCATIONS:
        return ERROR_MEMORY_ALLOCATION
    return ERROR_LAUNCH_OUT_OF_RESOURCES if function == "launch" else ERROR_NOT_PERMITTED


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


class Buffers:
    """One device buffer per address argument, refilled with the same contents before every call."""

    def __init__(self, rt):
        self.rt = rt
        self.ptrs = {}
        self.patterns = {}

    def __call__(self, name):
        if name not in self.ptrs:
            size = call_table.DEVICE_BUFFER_BYTES
            if name in INDEX_BUFFERS:
                pattern = np.zeros(size, np.uint8)
            else:
                values = np.random.default_rng(len(self.ptrs)).uniform(-1, 1, size // 4).astype(np.float32)
                pattern = values.view(np.uint8)
            self.ptrs[name] = self.rt.malloc(size)
            self.patterns[name] = pattern
        return self.ptrs[name]

    def refill(self):
        for name, ptr in self.ptrs.items():
            self.rt.memcpy_h2d(ptr, self.patterns[name])

    def snapshot(self):
        return {name: self.rt.download(ptr, (call_table.DEVICE_BUFFER_BYTES,), np.uint8).tobytes()
                for name, ptr in self.ptrs.items()}


def fingerprint(value):
    """A comparable form of a result: arrays by their bytes (NaNs compare equal to themselves)."""
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, tuple):
        return tuple(fingerprint(v) for v in value)
    if isinstance(value, float):
        return ("float", np.float64(value).tobytes())
    return value


LABELLED = re.compile(r"^\S.*: $")
# Some steps name their failure with a fixed text of their own, without the runtime's error string
# ("token preset upload failed", "paged decode workspace allocation failed").
STAND_ALONE = re.compile(r"^[a-z][a-z0-9 +_-]* failed$")


def main():
    family = sys.argv[1]
    rt = runtime()
    lib = rt._lib
    unobserved = lib.qdhd_unobserved_fault
    unobserved.argtypes, unobserved.restype = [], ctypes.c_char_p
    buffers = Buffers(rt)
    functions = [f for f in call_table.registered_functions()
                 if f.family == family and f.flavour in ("staged", "launch")]
    counts = {"functions": len(functions), "calls": 0, "injection_points": 0, "absorbed": 0}
    labels = set()
    absorbed = {}  # runtime function: failures the design absorbed (a result still came)
    findings = []

    last_counts = {}

    def live():
        return rt.counter("live_allocations")

    def call(fn, base, arm=None, armed=None):
        """One call on refilled buffers: (fingerprint of result and device buffers, exception, the
        text of a device fault the call left). `arm` runs just before the call, after the refill, so
        that only fn's own calls can fail. A fault leaves the device reset for the next call."""
        buffers.refill()
        args = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in base.items()}
        rt.reset_counters()
        if arm:
            arm()
        counts["calls"] += 1
        result, error = None, None
        try:
            result = getattr(qd, fn.name)(**args)
        except Exception as e:  # judged by the caller
            error = e
        for f in ALLOCATIONS + RUNTIME_CALLS:
            last_counts[f] = rt.call_count(f)
        fault = unobserved().decode()
        # The wait must not be the call an unspent injection is waiting for.
        waited = lib.cudaStreamSynchronize(None) if armed == "cudaDeviceSynchronize" else lib.cudaDeviceSynchronize()
        if waited != 0 and not fault:
            fault = rt.last_fault() or "the device wait failed"
        rt.device_reset()  # also drops an injection that did not happen
        lib.cudaGetLastError()
        rt.reset_counters()
        if error is not None or fault:
            return None, error, fault
        in_place = {k: v.tobytes() for k, v in args.items() if isinstance(v, np.ndarray)}
        return (fingerprint(result), buffers.snapshot(), in_place), None, ""

    def judge_failure(label, e, function):
        text = rt.error_string(error_for(function))
        message = str(e)
        if not isinstance(e, RuntimeError):
            return f"{type(e).__name__} instead of RuntimeError: {message}"
        if STAND_ALONE.match(message):
            labels.add(message)
            return None
        if not message.endswith(text) or not LABELLED.match(message[: -len(text)]):
            return f"message without the label and the injected error's text ({text!r}): {message!r}"
        labels.add(message[: -len(text)].rstrip(": "))
        return None

    def inject(fn, base, function, nth):
        """Fails the nth call of `function` during one call of fn; returns (happened, state, error,
        fault)."""
        state, error, fault = call(fn, base, lambda: rt.fail_call(function, nth, error_for(function)), function)
        return last_counts[function] >= nth, state, error, fault

    for fn in functions:
        base = call_table.base_call(fn, buffers)
        live_start = live()
        reference, failed_live = None, []
        for function in ALLOCATIONS:
            nth = 1
            while True:
                before = live()
                label = f"{fn.name} with call {nth} of {function} failing"
                emit({"call": label})
                happened, state, error, fault = inject(fn, base, function, nth)
                emit({"end": label})
                if not happened:
                    break
                counts["injection_points"] += 1
                if fault:
                    findings.append({"call": label, "symptom": f"device fault: {fault}"})
                if error is None:
                    counts["absorbed"] += 1
                    absorbed[function] = absorbed.get(function, 0) + 1
                    reference = reference or state
                    if state != reference:
                        findings.append({"call": label, "symptom": "completed with a different result"})
                else:
                    symptom = judge_failure(label, error, function)
                    if symptom:
                        findings.append({"call": label, "symptom": symptom})
                    failed_live.append((label, live() - before))
                nth += 1
        emit({"call": f"{fn.name} (ordinary call after the allocation failures)"})
        state, error, fault = call(fn, base)
        if error is not None or fault:
            findings.append({"call": f"{fn.name} (ordinary call after the allocation failures)",
                             "symptom": f"{type(error).__name__}: {error}" if error else f"device fault: {fault}"})
            emit({"end": fn.name})
            continue
        reference = reference or state
        if state != reference:
            findings.append({"call": f"{fn.name} (ordinary call)", "symptom": "differs from the first result"})
        kept = live() - live_start  # workspaces the function keeps for good
        for label, grew in failed_live:
            if grew > kept:
                findings.append({"call": label, "symptom": f"{grew - kept} allocation(s) left live"})
        steady = live()

        call(fn, base)
        per_call = dict(last_counts)
        for function in ALLOCATIONS + RUNTIME_CALLS:
            for nth in range(1, per_call[function] + 1):
                label = f"{fn.name} with call {nth} of {function} failing"
                emit({"call": label})
                happened, state, error, fault = inject(fn, base, function, nth)
                if not happened:
                    findings.append({"call": label, "symptom": "the call was not made this time"})
                    continue
                counts["injection_points"] += 1
                if fault:
                    findings.append({"call": label, "symptom": f"device fault: {fault}"})
                if error is None:
                    counts["absorbed"] += 1
                    absorbed[function] = absorbed.get(function, 0) + 1
                    if state != reference:
                        findings.append({"call": label, "symptom": "completed with a different result"})
                else:
                    symptom = judge_failure(label, error, function)
                    if symptom:
                        findings.append({"call": label, "symptom": symptom})
                # A free that the runtime refuses leaves exactly its own allocation behind.
                expected = steady + (1 if function in ("cudaFree", "cudaFreeHost") else 0)
                if live() != expected:
                    findings.append({"call": label, "symptom": f"live allocations {live()} instead of {expected}"})
                steady = expected
                after, error, fault = call(fn, base)
                if error is not None or fault or after != reference:
                    findings.append({"call": label, "symptom": "the next ordinary call "
                                     + (f"raised {type(error).__name__}: {error}" if error else
                                        f"faulted: {fault}" if fault else "differs")})
                emit({"end": label})
        emit({"end": fn.name})
    emit({"summary": counts, "labels": sorted(labels), "absorbed": absorbed, "findings": findings})


if __name__ == "__main__":
    main()
