"""Raw launchers whose accesses reach far past their device buffers: each returns or raises the
illegal-address error with its text, naming the kernel, block and thread, and the process goes on;
after cudaDeviceReset a staged call is correct again. Device memory lies in an address range of the
host device's own, so such accesses never reach host memory. Each seed runs in a child process, as a
write that escaped would end or corrupt it."""

import json
import os
import re
import subprocess
import sys

import pytest

import far_access_child
from device_target import checker

pytestmark = pytest.mark.device

# What each launch or the synchronisation after it raises: the launch check's label (the staged
# texts' "<label>: <error text>") or the runtime call's.
LABELS = {
    "rope": "rope bf16 kernel launch",
    "qgemm": "qgemm pipe kernel launch|qgemv kernel launch",
    "attention_batch": "attention decode kernel launch",
    "attention_hq": "attention decode kernel launch",
    "kv_append_paged": "kv append paged kernel launch",
    "layernorm": "layernorm kernel launch",
    "rmsnorm": "rmsnorm kernel launch",
}
TEXT = (r": an illegal memory access was encountered \(kernel \w+(<[^:]*>)?: block \(\d+,\d+,\d+\) "
        r"thread \(\d+,\d+,\d+\): illegal (read|write) at address ")


@pytest.mark.skipif(checker() == "address", reason="the memory checker's allocator places device memory")
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_far_accesses_are_the_sticky_error_and_the_process_goes_on(hd, seed):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, QDHD_SEED=str(seed))
    env["PYTHONPATH"] = os.pathsep.join([here, os.path.dirname(here)] + sys.path)
    child = [sys.executable, os.path.join(here, "far_access_child.py"), *far_access_child.CASES]
    done = subprocess.run(child, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    results = [json.loads(line) for line in done.stdout.splitlines()]
    assert [r["case"] for r in results] == list(far_access_child.CASES)
    for r in results:
        pattern = f"^({LABELS[r['case']]}|cudaDeviceSynchronize){TEXT}"
        assert re.match(pattern, r["outcome"]), r
        assert r["live_after_reset"] == 0, r
        assert r["staged_ok"], r
