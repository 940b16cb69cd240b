"""A process that has loaded the module may fork (os.fork, multiprocessing, subprocess): the parent
does not hang in the fork, also before its first device call, and the child can use the device at
once. Each case runs in an interpreter of its own with a timeout, so that a hang fails the test."""

import os
import subprocess
import sys

import pytest

pytestmark = pytest.mark.device

CHILD = """
import os, sys
import numpy as np
import _quandrel as qd
rng = np.random.default_rng(4)
x = rng.standard_normal((8, 1024)).astype(np.float32)
w = rng.standard_normal(1024).astype(np.float32)
if sys.argv[1] == "after a call":
    qd.rmsnorm(x, w)
pid = os.fork()
if pid == 0:
    ok = False
    try:
        ok = np.allclose(qd.rmsnorm(x, w), qd.rmsnorm_cpu(x, w), rtol=5e-6, atol=2e-6)
    finally:
        os._exit(0 if ok else 3)
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.parametrize("when", ["before any call", "after a call"])
def test_a_forked_child_uses_the_device(hd, when):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", CHILD, when], env=env, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()[-4000:]
