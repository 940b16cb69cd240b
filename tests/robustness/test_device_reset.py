"""The module across cudaDeviceReset: a reset destroys the device workspaces, pinned buffers,
events, graphs and streams a family keeps for the process and the attributes set on its kernels;
each family notices it at its next call and makes them anew, so that every staged function and raw
launcher gives the same bits after a reset as before it. Each family and each case runs in a child
process (reset_child.py), as a handle of the old context may end it."""

import os

import pytest

import call_table
from child_process import run_family_child
from device_target import is_host_build

pytestmark = pytest.mark.device

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reset_child.py")


def assert_no_findings(records):
    findings = records[-1]["findings"]
    assert not findings, "\n".join(f"{f['call']}: {f['symptom']}" for f in findings)


@pytest.mark.parametrize("family", call_table.FAMILIES)
def test_every_function_works_after_a_reset(family):
    functions = call_table.registered_functions()
    if not any(f.family == family and f.flavour in ("staged", "launch") for f in functions):
        pytest.skip(f"no {family} functions in this build")
    assert_no_findings(run_family_child(CHILD, family))


@pytest.mark.parametrize("case", ["topk_launch", "topk_launch_captured", "split_decode", "qgemm_last_variant"])
def test_kept_state_is_made_anew_after_a_reset(case):
    if case == "qgemm_last_variant" and not is_host_build():
        pytest.skip("pinning a tile variant fails launches on purpose: host device only")
    assert_no_findings(run_family_child(CHILD, case))
