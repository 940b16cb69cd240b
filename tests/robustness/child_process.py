"""Runs a family's calls in a child process that names each call before making it (JSON lines on
its stdout), so that a crash or a hang of the child fails the test with the call that caused it."""

import json
import os
import subprocess
import sys

import pytest

import _quandrel


def run_family_child(script, family, *args, timeout_seconds=300):
    """The child's records, the last one its summary; fails the test on a crash or a hang."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(_quandrel.__file__))] + [p for p in [env.get("PYTHONPATH")] if p])
    command = [sys.executable, script, family, *map(str, args)]
    try:
        done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=timeout_seconds)
        stdout, stderr, code, hung = done.stdout, done.stderr, done.returncode, False
    except subprocess.TimeoutExpired as e:
        stdout = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        stderr, code, hung = "", None, True
    records = [json.loads(line) for line in stdout.splitlines() if line.startswith("{")]
    last_call = next((r["call"] for r in reversed(records) if "call" in r), None)
    finished = {r["end"] for r in records if "end" in r}
    if hung:
        pytest.fail(f"{family}: no end after {timeout_seconds} s; the hanging call: {last_call}")
    if code != 0 or not records or "summary" not in records[-1]:
        culprit = last_call if last_call not in finished else "after the last call"
        pytest.fail(f"{family}: the child ended with code {code} during {culprit}\n{stderr[-2000:]}")
    return records
