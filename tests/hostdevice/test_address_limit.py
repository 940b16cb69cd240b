"""Under an address-space limit (``ulimit -v``, as batch systems and CI runners set it) the host
device's address range leaves the rest of the process room: staged calls work and agree with their
CPU references. Each limit runs in a child process that sets it before anything loads."""

import os
import subprocess
import sys

import numpy as np
import pytest

from device_target import checker

pytestmark = pytest.mark.device

CHILD = """
import resource, sys
limit = int(sys.argv[1]) << 30
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import numpy as np
import _quandrel as qd
rng = np.random.default_rng(3)
x = rng.standard_normal((8, 4096)).astype(np.float32)
w = rng.standard_normal(4096).astype(np.float32)
logits = rng.standard_normal(32000).astype(np.float32)
sys.stdout.buffer.write(qd.rmsnorm(x, w).tobytes() + qd.softmax(x).tobytes() + np.int64(qd.argmax(logits)).tobytes())
"""


@pytest.mark.skipif(checker() is not None, reason="the checkers' shadow memory alone passes any such limit")
@pytest.mark.parametrize("gib", [3, 6])
def test_staged_calls_under_an_address_space_limit(qd, hd, gib):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", CHILD, str(gib)], env=env, capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr.decode()[-4000:]
    rng = np.random.default_rng(3)
    x = rng.standard_normal((8, 4096)).astype(np.float32)
    w = rng.standard_normal(4096).astype(np.float32)
    logits = rng.standard_normal(32000).astype(np.float32)
    got = np.frombuffer(done.stdout[: 2 * x.nbytes], np.float32).reshape(2, *x.shape)
    np.testing.assert_allclose(got[0], qd.rmsnorm_cpu(x, w), rtol=5e-6, atol=2e-6)
    np.testing.assert_allclose(got[1], qd.softmax_cpu(x), rtol=2e-5, atol=1e-10)
    assert np.frombuffer(done.stdout[2 * x.nbytes :], np.int64)[0] == qd.argmax_cpu(logits)
