"""Every registered function under bad arguments, family by family, each family in a child process.

A call must end in a result or in a documented exception with a message (ValueError, TypeError,
OverflowError, RuntimeError, IndexError): never a crash, a hang, a MemoryError from a bogus size or a
SystemError. The child names each call before making it, so a crash or a hang names the call.
QUANDREL_FUZZ_BREADTH (default 1) widens the set of bad values per parameter kind.
"""

import os

import pytest

import call_table
from child_process import run_family_child
from device_target import DEVICE_AVAILABLE

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_child.py")
BREADTH = int(os.environ.get("QUANDREL_FUZZ_BREADTH", "1"))
TIMEOUT_SECONDS = 300 * BREADTH


def run_child(family):
    return run_family_child(CHILD, family, BREADTH, timeout_seconds=TIMEOUT_SECONDS)


@pytest.mark.parametrize("family", call_table.FAMILIES)
def test_bad_arguments_end_in_documented_errors(family):
    names = [f.name for f in call_table.registered_functions()
             if f.family == family and (DEVICE_AVAILABLE or f.flavour == "cpu")]
    if not names:
        pytest.skip(f"no {family} functions in this build")
    records = run_child(family)
    summary = records[-1]
    valid = {r["end"]: r["outcome"] for r in records if r.get("end", "").endswith("(valid arguments)")}
    counts = summary["summary"]
    print(f"{family}: {counts}")
    assert not summary["findings"], "\n".join(f"{f['call']}: {f['symptom']}" for f in summary["findings"])
    assert {label.split("(")[0] for label in valid} == set(names)
    # Each function's own valid call works, so the bad values are checked against a working call.
    assert all(outcome == "returned" for outcome in valid.values()), valid
