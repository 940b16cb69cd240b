"""Under an address-space limit (``ulimit -v``, as batch systems and CI runners set it) the host
device's address range leaves the rest of the process room: staged calls work and agree with their
CPU references, and where the limit is too tight for a call, it fails with the out-of-memory text of
its step and the process goes on. Each limit runs in a child process."""

import concurrent.futures
import json
import os
import re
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


# Staged calls of the row-wise, selection and sampling families under a limit set right after
# import: each works with the reference's result, or fails at the call with the out-of-memory text
# of one of its steps (nothing sticky, no abort, no hang); then, with room again, every one works.
TIGHT_CHILD = """
import json, resource, sys
import numpy as np
import _quandrel as qd


def mapped():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * 4096


rng = np.random.default_rng(3)
x = rng.standard_normal((8, 4096)).astype(np.float32)
w = rng.standard_normal(4096).astype(np.float32)
logits = rng.standard_normal(32000).astype(np.float32)
calls = {
    "rmsnorm": (lambda: qd.rmsnorm(x, w), lambda got: np.allclose(got, qd.rmsnorm_cpu(x, w), rtol=5e-6, atol=2e-6)),
    "topk": (lambda: qd.topk(logits, 50), lambda got: all(map(np.array_equal, got, qd.topk_cpu(logits, 50)))),
    "argmax": (lambda: qd.argmax(logits), lambda got: got == qd.argmax_cpu(logits)),
    "sample_topp": (lambda: qd.sample_topp(logits, 0.9, 1.0, 7), lambda got: got == qd.sample_topp_cpu(logits, 0.9, 1.0, 7)),
}


def outcome(call, right):
    try:
        got = call()
    except Exception as e:
        return f"{type(e).__name__}: {e}"
    return "ok" if right(got) else "wrong result"


limit = sys.argv[1]
limit = int(limit[:-3]) << 30 if limit.endswith("GiB") else mapped() + (int(limit) << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
under = [[name, outcome(*c)] for _ in range(2) for name, c in calls.items()]
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
after = [[name, outcome(*c)] for name, c in calls.items()]
print(json.dumps({"under": under, "after": after}))
"""

# What a call may fail with under the limit: its step's label and the error of running out.
OUT_OF_MEMORY = re.compile(r"(RuntimeError: [\w :./()-]+: (out of memory|too many resources requested for launch)|MemoryError: .*)")


def run_tight_child(limit):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        done = subprocess.run([sys.executable, "-c", TIGHT_CHILD, limit], env=env, capture_output=True, timeout=120)
    except subprocess.TimeoutExpired:
        return f"{limit}: hung"
    if done.returncode != 0:
        return f"{limit}: exit {done.returncode}: {done.stderr.decode()[-2000:]}"
    report = json.loads(done.stdout)
    bad = [f"{name}: {got}" for name, got in report["under"] if got != "ok" and not OUT_OF_MEMORY.fullmatch(got)]
    bad += [f"{name} with room again: {got}" for name, got in report["after"] if got != "ok"]
    return f"{limit}: " + "; ".join(bad) if bad else None


@pytest.mark.skipif(checker() is not None, reason="the checkers' shadow memory alone passes any such limit")
@pytest.mark.parametrize("limit", ["1GiB", "+0MiB", "+16MiB", "+40MiB", "+64MiB"])
def test_staged_calls_under_a_tight_limit_work_or_run_out_cleanly(limit):
    """Under 1 GiB, and just above what the process maps after import (where a launch's stacks, a
    thread's thread-local storage or a worker's thread may be what cannot be had). What a process
    maps differs between machines and builds: each offset is tried at a window of limits above it,
    each in a child of its own."""
    if limit.endswith("GiB"):
        limits = [limit]
    else:
        start = int(limit[1:-3])
        limits = [str(mib) for mib in range(start, start + 24, 2)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        failures = [f for f in pool.map(run_tight_child, limits) if f is not None]
    assert not failures, "\n".join(failures)
