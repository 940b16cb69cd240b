"""A static `__shared__` overrun in a kernel library that Python loads after the module (as a
framework's kernels are): strided writes far past the array are the sticky illegal-address error
naming the kernel, and the process goes on. Each group of seeds runs in a child process, as a write
that escaped its thread's storage would end or corrupt it."""

import json
import os
import re
import subprocess
import sys

import pytest

import _quandrel
import strided_overrun_child
from device_target import checker

pytestmark = pytest.mark.device

LIBRARY = os.path.join(os.path.dirname(os.path.abspath(_quandrel.__file__)), "libhostdevice_strided_kernels.so")


@pytest.mark.parametrize("seeds", [range(0, 5), range(5, 10), range(10, 15), range(15, 20)],
                         ids=lambda s: f"seeds{s.start}-{s.stop - 1}")
def test_a_strided_overrun_in_a_library_loaded_later_is_the_sticky_error(hd, seeds):
    if not os.path.exists(LIBRARY):
        pytest.skip("the kernel library is built with the C++ tests")
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.path.dirname(here)] + sys.path))
    child = [sys.executable, os.path.join(here, "strided_overrun_child.py"), LIBRARY, *map(str, seeds)]
    done = subprocess.run(child, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert [(r["seed"], r["stride"]) for r in lines[:-1]] == [
        (s, stride) for s in seeds for stride, _ in strided_overrun_child.CASES]
    detail = "use-after-poison" if checker() == "address" else r"thread \(\d+,0,0\): illegal write at address "
    text = (r"^cudaDeviceSynchronize: an illegal memory access was encountered \(kernel strided_overrun_kernel: "
            r"block \(\d,0,0\) .*" + detail)
    for r in lines[:-1]:
        assert re.match(text, r["outcome"]), r
    assert lines[-1] == {"staged_ok": True}
