"""Device-side helpers of the attention tests: element types and the raw launchers of each type."""

import os
import subprocess
import sys
import textwrap

import ml_dtypes
import numpy as np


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


def run_fresh(script, **env_extra):
    """Runs `script` in a new interpreter (the multiprocessor count and the workspace table are
    per process) and returns its stdout lines."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **env_extra)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()
