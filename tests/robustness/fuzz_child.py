"""Runs the bad-argument calls of one family in this process and reports them as JSON lines.

    python fuzz_child.py FAMILY BREADTH

Before each call a line {"call": ...} names it, so that a parent seeing this process die or hang
knows which call did it. After it comes {"end": ...} with the outcome; the last line is
{"summary": ...}. The parent (test_fuzz.py) turns crashes, hangs and findings into failures.
"""

import itertools
import json
import os
import sys
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))

import _quandrel as qd  # noqa: E402

import call_table  # noqa: E402
import fuzz_cases  # noqa: E402
from device_target import DEVICE_AVAILABLE, checker, is_host_build  # noqa: E402

# The documented ends of a refused call: argument kinds (TypeError), address ranges (OverflowError),
# family rules (ValueError), CUDA failures and refused sequence items (RuntimeError), offsets that
# are not one-dimensional (IndexError).
DOCUMENTED = (ValueError, TypeError, OverflowError, RuntimeError, IndexError)


PAIRED_SIZES = [(2**30, 2**30), (2**31 - 1, 0), (2**31 - 1, 1), (-1, 2**31 - 1)]


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


class Device:
    """Zero-filled device buffers behind the address arguments, and the fault check after a call."""

    def __init__(self):
        from cudart import runtime

        self.rt = runtime()
        self.host = is_host_build()
        self.buffers = {}
        if self.host:
            import ctypes

            self._unobserved = self.rt._lib.qdhd_unobserved_fault
            self._unobserved.argtypes = []
            self._unobserved.restype = ctypes.c_char_p

    def buffer(self, name):
        if name not in self.buffers:
            ptr = self.rt.malloc(call_table.DEVICE_BUFFER_BYTES)
            self.rt.memset(ptr, 0, call_table.DEVICE_BUFFER_BYTES)
            self.buffers[name] = ptr
        return self.buffers[name]

    def refill(self):
        for ptr in self.buffers.values():
            self.rt.memset(ptr, 0, call_table.DEVICE_BUFFER_BYTES)

    def settle(self):
        """Waits for the device; returns the text of a fault the call left behind ("" for none) and
        leaves the device usable for the next call."""
        lib = self.rt._lib
        unseen = self._unobserved().decode() if self.host else ""
        code = lib.cudaDeviceSynchronize()
        lib.cudaGetLastError()
        fault = unseen or (self.rt.error_string(code) if code else "")
        if fault and self.host:
            self.rt.device_reset()
            self.refill()
        return fault


def arity_cases(fn, base):
    """Calls whose argument list does not fit: all of them end in TypeError."""
    names = [p.name for p in fn.params]
    positional = [base[n] for n in names]
    cases = [("no arguments", (), {}), ("one surplus argument", tuple(positional) + (0,), {}),
             ("an unknown keyword", (), {**base, "bogus": 1})]
    required = [p.name for p in fn.params if not p.has_default]
    if required:
        cases.append((f"without {required[-1]}", (), {k: v for k, v in base.items() if k != required[-1]}))
    return cases


def main():
    family, breadth = sys.argv[1], int(sys.argv[2])
    warnings.simplefilter("error")  # as in the test suite: a lossy cast warning ends the conversion
    functions = [f for f in call_table.registered_functions() if f.family == family]
    if not DEVICE_AVAILABLE:
        functions = [f for f in functions if f.flavour == "cpu"]
    device = Device() if DEVICE_AVAILABLE else None
    # Under the race checker a device thread's hardware fault can end the process (the checker
    # handles the signal itself), so calls meant to fault run only without it.
    allow_hazards = device is not None and device.host and checker() != "thread"
    counts = {"functions": len(functions), "calls": 0, "refused": 0, "returned": 0, "device_faults": 0,
              "skipped_hazards": 0}
    findings = []

    def run(label, fn, args, kwargs, hazard, param=None, expected=None):
        emit({"call": label})
        counts["calls"] += 1
        outcome, symptom, message = "returned", None, None
        try:
            getattr(qd, fn.name)(*args, **kwargs)
        except DOCUMENTED as e:
            outcome, message = type(e).__name__, str(e)
            if not str(e).strip():
                symptom = f"{type(e).__name__} without a message"
        except Warning as e:
            # An optional array is converted by numpy inside the call, and numpy's own exception
            # reaches the caller; under warnings-as-errors that includes its lossy-cast warning.
            outcome = type(e).__name__
            if not (param is not None and param.kind == "object"):
                symptom = f"undocumented {type(e).__name__}: {e}"
        except BaseException as e:  # MemoryError, SystemError, anything undocumented
            outcome, symptom = type(e).__name__, f"undocumented {type(e).__name__}: {e}"
        fault = device.settle() if device else ""
        if fault:
            counts["device_faults"] += 1
            if not (hazard and fn.flavour == "launch"):
                symptom = symptom or f"device fault: {fault}"
        if expected is not None and not symptom:
            kind, text = expected if isinstance(expected, tuple) else (expected, None)
            if outcome != kind.__name__:
                symptom = f"ended in {outcome} instead of {kind.__name__}"
            elif text is not None and message != text:
                symptom = f"{outcome} {message!r} instead of {text!r}"
        counts["returned" if outcome == "returned" else "refused"] += 1
        if symptom:
            findings.append({"call": label, "symptom": symptom})
        emit({"end": label, "outcome": outcome, "fault": fault})

    for fn in functions:
        base = call_table.base_call(fn, device.buffer if device else None)
        run(f"{fn.name}(valid arguments)", fn, (), base, False)
        if findings and findings[-1]["call"] == f"{fn.name}(valid arguments)":
            continue
        for text, args, kwargs in arity_cases(fn, base):
            run(f"{fn.name}({text})", fn, args, kwargs, False, expected=TypeError)
        for param in fn.params:
            for text, value, hazard in fuzz_cases.cases_for(fn, param, base[param.name], breadth):
                if hazard and not allow_hazards:
                    counts["skipped_hazards"] += 1
                    continue
                run(f"{fn.name}({param.name}={text})", fn, (), {**base, param.name: value}, hazard, param,
                    fuzz_cases.expected_error(fn, param, text))
        if fn.flavour != "launch":
            # Sizes that only go wrong together: a product past 2^63 that wraps to a small count, or
            # a zero extent that lets another extent grow without bound.
            sizes = [p.name for p in fn.params if p.kind == "int" and p.name not in ("stream", "seed")]
            for first, second in itertools.permutations(sizes, 2):
                for a, b in PAIRED_SIZES[: 2 if breadth == 1 else None]:
                    run(f"{fn.name}({first}={a}, {second}={b})", fn, (), {**base, first: a, second: b}, False)
    emit({"summary": counts, "findings": findings})


if __name__ == "__main__":
    main()
