"""Device-side helpers of the attention tests: element types, poisoned device buffers and the
raw launchers of each type."""

import os
import subprocess
import sys
import textwrap

import ml_dtypes
import numpy as np

POISON = 0xA5  # every device buffer starts with this byte pattern: an unwritten element shows


class ElementType:
    def __init__(self, name, dtype, suffix, rtol, atol):
        self.name, self.dtype, self.suffix, self.rtol, self.atol = name, np.dtype(dtype), suffix, rtol, atol

    def round(self, x):
        """x rounded to the element type (nearest even), as stored on the device."""
        return np.asarray(x, np.float32).astype(self.dtype)

    def widen(self, x):
        return np.asarray(x).astype(np.float64)

    def launcher(self, qd, base):
        return getattr(qd, base + self.suffix)

    def __repr__(self):
        return self.name


# Outputs are rounded once to the element type; the float32 arithmetic before it adds far less.
F32 = ElementType("f32", np.float32, "", 2e-5, 2e-6)
BF16 = ElementType("bf16", ml_dtypes.bfloat16, "_bf16", 2.0 ** -8, 1e-5)
FP16 = ElementType("fp16", np.float16, "_fp16", 2.0 ** -10, 1e-5)
ELEMENT_TYPES = [F32, BF16, FP16]


class DeviceMemory:
    """Allocations of one test from the runtime's own calls, filled with POISON, freed at the end."""

    def __init__(self, rt):
        self.rt = rt
        self.ptrs = []

    def alloc(self, nbytes):
        ptr = self.rt.malloc(max(int(nbytes), 1))
        self.ptrs.append(ptr)
        self.rt.memset(ptr, POISON, max(int(nbytes), 1))
        return ptr

    def upload(self, array):
        array = np.ascontiguousarray(array)
        ptr = self.alloc(array.nbytes)
        if array.nbytes:
            self.rt.memcpy_h2d(ptr, array)
        return ptr

    def download(self, ptr, shape, dtype):
        return self.rt.download(ptr, shape, dtype)

    def close(self):
        self.rt.synchronize()
        for p in self.ptrs:
            self.rt.free(p)
        self.ptrs = []


def run_fresh(script, **env_extra):
    """Runs `script` in a new interpreter (the multiprocessor count and the workspace table are
    per process) and returns its stdout lines."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **env_extra)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()
