"""One call of a registered function on the host device, with at most one runtime call armed to
fail, and how fault_child.py judges what it did."""

import ctypes
import re
from dataclasses import dataclass

import numpy as np

import _quandrel as qd

import call_table
from cudart import ERROR_LAUNCH_OUT_OF_RESOURCES, ERROR_MEMORY_ALLOCATION, runtime

ERROR_NOT_PERMITTED = 800
ANY_CALL = "*"  # the host device's name for the nth call, whatever runtime function it is
ALLOCATIONS = {"cudaMalloc", "cudaHostAlloc", "cudaMallocHost"}
# A release that the runtime refuses leaves exactly its own allocation behind, and nothing else: the
# call goes on as if it had been made.
FREES = {"cudaFree", "cudaFreeHost"}
# Device buffers that hold indices, lengths or offsets stay zero so that every launch stays inside
# its buffers; the others hold values.
INDEX_BUFFERS = {"table", "lens", "ids", "token_ids", "ids_offsets", "offs", "count", "idxs", "sampled_ids"}

LABELLED = re.compile(r"^\S.*: $")
# Some steps name their failure with a fixed text of their own, without the runtime's error string
# ("token preset upload failed", "paged decode workspace allocation failed").
STAND_ALONE = re.compile(r"^[a-z][a-z0-9 +_-]* failed$")


def error_for(function):
    """The error a failure of `function` is injected with: what that call most plausibly meets."""
    if function in ALLOCATIONS:
        return ERROR_MEMORY_ALLOCATION
    return ERROR_LAUNCH_OUT_OF_RESOURCES if function == "launch" else ERROR_NOT_PERMITTED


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


@dataclass
class Outcome:
    state: object  # the result, device buffers and in-place arrays; None after an error or a fault
    error: Exception
    fault: str  # the text of a device fault the call left ("" for none)
    names: list  # the runtime calls the function made, in order
    left: int  # the error the call left set for the next check to find (0 for none)
    spent: bool  # the armed failure happened


class Caller:
    """Makes the calls and judges their failures; counts calls and keeps the labels seen."""

    def __init__(self):
        self.rt = runtime()
        self.lib = self.rt._lib
        self.buffers = Buffers(self.rt)
        self.calls = 0
        self.labels = set()
        self._unobserved = self.lib.qdhd_unobserved_fault
        self._unobserved.argtypes, self._unobserved.restype = [], ctypes.c_char_p

    def live(self):
        return self.rt.counter("live_allocations")

    def error_text(self, code):
        return self.rt.error_string(code)

    def __call__(self, fn, base, fail=None, keep_error=False):
        """One call on refilled buffers. `fail` = (runtime function or ANY_CALL, nth, error) is armed
        just before it, so that only fn's own calls can meet it. Afterwards the device is reset for
        the next call, unless `keep_error` and the failure happened without a device fault: then the
        calling thread's last error stays as fn left it, for the next call to meet."""
        self.buffers.refill()
        args = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in base.items()}
        self.rt.reset_counters()
        if fail:
            self.rt.fail_call(*fail)
        self.calls += 1
        result, error = None, None
        try:
            result = getattr(qd, fn.name)(**args)
        except Exception as e:  # judged by the caller
            error = e
        names = self.rt.call_names()
        left = self.lib.cudaPeekAtLastError()
        spent = not fail or (len(names) if fail[0] == ANY_CALL else names.count(fail[0])) >= fail[1]
        fault = self._unobserved().decode()
        if not spent:
            self.rt.device_reset()  # the harness's own calls must not meet the failure
        waited = self.lib.cudaDeviceSynchronize()
        if waited != 0 and not fault:
            fault = self.rt.last_fault() or "the device wait failed"
        if fault or not keep_error:
            self.rt.device_reset()
            self.lib.cudaGetLastError()
        self.rt.reset_counters()
        state = None
        if error is None and not fault:
            in_place = {k: v.tobytes() for k, v in args.items() if isinstance(v, np.ndarray)}
            state = (fingerprint(result), self.buffers.snapshot(), in_place)
        return Outcome(state, error, fault, names, left, spent)

    def judge(self, outcome, function, error):
        """What is wrong with a call whose `function` call met a failure injected with `error` ([]
        when nothing): it raises RuntimeError "<label>: <error text>" or "<label> failed" (a refused
        release raises nothing), faults nothing and leaves no error set. Whether an absorbed
        failure gave the right result is the caller's."""
        symptoms = []
        if outcome.fault:
            symptoms.append(f"device fault: {outcome.fault}")
        if outcome.left:
            symptoms.append(f"left the error {self.error_text(outcome.left)!r} set for the next check")
        e = outcome.error
        if e is None:
            return symptoms
        text, message = self.error_text(error), str(e)
        if function in FREES:
            symptoms.append(f"a refused release failed the call: {type(e).__name__}: {message}")
        elif not isinstance(e, RuntimeError):
            symptoms.append(f"{type(e).__name__} instead of RuntimeError: {message}")
        elif STAND_ALONE.match(message):
            self.labels.add(message)
        elif not message.endswith(text) or not LABELLED.match(message[: -len(text)]):
            symptoms.append(f"message without the label and the injected error's text ({text!r}): {message!r}")
        else:
            self.labels.add(message[: -len(text)].rstrip(": "))
        return symptoms
