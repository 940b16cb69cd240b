"""Every staged function and raw launcher with its runtime calls failing one at a time (host device),
cold (before the function has completed a call: the calls that make its workspaces, tune its kernels
and build its graphs) and warm (every call an ordinary call makes once they exist). A failure ends in
RuntimeError naming the failing step ("<label>: <error>", or the step's own fixed text), a failure
the design absorbs still gives the same result, no device or pinned allocation is left behind, no
error is left set, and the next ordinary call gives the same result. Each family runs in a child
process (fault_child.py), and in one more for the functions where an absorbed cold failure made
the rest of their cold calls warm, from there on."""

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
    ended = {r["end"] for r in records if "end" in r}
    summaries = [records[-1]]
    started = {}
    while due := {f: p for f, p in summaries[-1]["resumes"] if p > started.get(f, 0)}:
        started.update(due)
        summaries.append(run_family_child(CHILD, family, *(f"{f}:{p}" for f, p in due.items()))[-1])
    for summary in summaries:
        print(f"{family}: {summary['summary']}; labels: {summary['labels']}")
    findings = [f for summary in summaries for f in summary["findings"]]
    assert not findings, "\n".join(f"{f['call']}: {f['symptom']}" for f in findings)
    assert ended >= set(names)
    # Every function has at least its allocations or its launches to fail, cold and warm.
    cold = sum(summary["summary"]["cold_points"] for summary in summaries)
    warm = sum(summary["summary"]["warm_points"] for summary in summaries)
    assert cold >= len(names) and warm >= len(names)
