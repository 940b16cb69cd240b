"""Every staged function and raw launcher with its runtime calls failing one at a time (host device):
the first, the second, ... call of each runtime function until the function completes. A failure
ends in RuntimeError naming the failing step ("<label>: <error>", or the step's own fixed text), a
failure the design absorbs still gives the same result, no device or pinned allocation is left
behind, and the next ordinary call gives the same result. Each family runs in a child process."""

import os

import pytest

import call_table
from child_process import run_family_child
from device_target import DEVICE_AVAILABLE, is_host_build

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fault_child.py")

pytestmark = pytest.mark.skipif(not (DEVICE_AVAILABLE and is_host_build()),
                                reason="failing runtime calls on purpose needs the host device")


@pytest.mark.parametrize("family", call_table.FAMILIES)
def test_each_runtime_call_can_fail(family):
    names = [f.name for f in call_table.registered_functions()
             if f.family == family and f.flavour in ("staged", "launch")]
    if not names:
        pytest.skip(f"no {family} functions in this build")
    records = run_family_child(CHILD, family)
    summary = records[-1]
    print(f"{family}: {summary['summary']}; labels: {summary['labels']}")
    assert not summary["findings"], "\n".join(f"{f['call']}: {f['symptom']}" for f in summary["findings"])
    assert {r["end"] for r in records if "end" in r} >= set(names)
    # Every function has at least its allocations or its launches to fail.
    assert summary["summary"]["injection_points"] >= len(names)
