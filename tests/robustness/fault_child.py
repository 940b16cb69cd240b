"""Fails the runtime calls of one family's staged functions and launchers one at a time, in this
process, and reports as JSON lines (the same protocol as fuzz_child.py).

    python fault_child.py FAMILY [FUNCTION:POSITION ...]

Cold: before a function has completed a call in this process, its calls fail one after another in
the order it makes them (the first, the second, ... whatever runtime function each is), so that the
calls that make its workspaces, tune its kernels or build its graphs fail while they are made for
the first time. What an attempt made before its failure stays made; when that changes the calls
before the next position, the positions from the first changed call are tried again. A failure the
function absorbs lets the call complete, and what it makes is warm from then on: when the rest of
that cold call differs from a warm call, the summary names the function and the position after the
absorbed one, and the parent goes on from there in a fresh process (FUNCTION:POSITION: each other
function of the family up to the last one named makes one ordinary call, the state it leaves, and
the cold calls of each one named are failed from its POSITION on).
Warm: once the function has completed a call, every call an ordinary call makes (the nth call of
each runtime function) fails in turn, each followed by an ordinary call. After an absorbed cold
failure the ordinary call may still make what the failure left unmade; the warm calls are then
those of the ordinary call after it.

A failing call must raise RuntimeError "<label>: <the injected error's text>" (or "<label> failed",
the label never empty), or, where the design absorbs the failure, give the ordinary result; leave
no device or pinned allocation behind beyond what the function keeps for good (and the allocation
of a refused free); and leave no error set, so that the next ordinary call gives the ordinary result.
"""

import collections
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))

import call_table  # noqa: E402
from fault_calls import ANY_CALL, ERROR_NOT_PERMITTED, FREES, Caller, error_for  # noqa: E402

COLD_ERROR = ERROR_NOT_PERMITTED
MAX_COLD_ATTEMPTS = 2000  # per function; far more than any function's cold calls with their retries


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


class Run:
    def __init__(self):
        self.caller = Caller()
        self.counts = {"functions": 0, "calls": 0, "cold_points": 0, "warm_points": 0, "absorbed": 0}
        self.absorbed = {}  # runtime function: failures the design absorbed (a result still came)
        self.findings = []
        self.resumes = []

    def find(self, call, symptom):
        self.findings.append({"call": call, "symptom": symptom})

    def met(self, label, outcome, function, error):
        """Judges a call that met its injected failure; true when the failure was absorbed."""
        for symptom in self.caller.judge(outcome, function, error):
            self.find(label, symptom)
        if outcome.error is not None or outcome.fault:
            return False
        self.counts["absorbed"] += 1
        self.absorbed[function] = self.absorbed.get(function, 0) + 1
        return True

    def ordinary(self, fn, base, label):
        outcome = self.caller(fn, base)
        if outcome.state is None or outcome.left:
            symptom = (f"raised {type(outcome.error).__name__}: {outcome.error}" if outcome.error else
                       f"faulted: {outcome.fault}" if outcome.fault else
                       f"left the error {self.caller.error_text(outcome.left)!r} set")
            self.find(label, symptom)
        return outcome

    def cold(self, fn, base, start):
        """The cold attempts from call `start`. Returns the attempt that completed, the position of
        its absorbed failure (None when it went past every call) and each attempt's growth of live
        allocations (label, count, whether the failed call was a refused free)."""
        caller, p, known, grew = self.caller, start, [], []
        for _ in range(MAX_COLD_ATTEMPTS):
            label = f"{fn.name} cold, call {p} failing"
            emit({"call": label})
            before = caller.live()
            outcome = caller(fn, base, (ANY_CALL, p, COLD_ERROR))
            emit({"end": label})
            if not outcome.spent:
                return outcome, None, grew
            failed = outcome.names[p - 1]
            label = f"{fn.name} cold, call {p} ({failed}) failing"
            self.counts["cold_points"] += 1
            refused = failed in FREES
            grew.append((label, caller.live() - before - refused, refused))
            if self.met(label, outcome, failed, COLD_ERROR):
                return outcome, p, grew
            changed = next((i for i, (a, b) in enumerate(zip(outcome.names[: p - 1], known)) if a != b), None)
            known = outcome.names[:p]
            # (Calls before `start` were failed in the process that handed this one its start.)
            p = max(changed + 1, start) if changed is not None else p + 1
        self.find(f"{fn.name} cold", f"more than {MAX_COLD_ATTEMPTS} attempts")
        return None, None, grew

    def warm(self, fn, base, reference, names):
        caller, steady = self.caller, self.caller.live()
        for function, made in collections.Counter(names).items():
            for nth in range(1, made + 1):
                label = f"{fn.name} warm, call {nth} of {function} failing"
                emit({"call": label})
                error = error_for(function)
                outcome = caller(fn, base, (function, nth, error), keep_error=True)
                if not outcome.spent:
                    self.find(label, "the call was not made this time")
                    emit({"end": label})
                    continue
                self.counts["warm_points"] += 1
                if self.met(label, outcome, function, error) and outcome.state != reference:
                    self.find(label, "completed with a different result")
                steady += 1 if function in FREES else 0
                if caller.live() != steady:
                    self.find(label, f"live allocations {caller.live()} instead of {steady}")
                    steady = caller.live()
                after = self.ordinary(fn, base, f"{label}, the next ordinary call")
                if after.state is not None and after.state != reference:
                    self.find(f"{label}, the next ordinary call", "differs from the ordinary result")
                emit({"end": label})

    def function(self, fn, base, start=1, warm=True):
        self.counts["functions"] += 1
        live_start = self.caller.live()
        completed, absorbed_at, grew = self.cold(fn, base, start)
        label = f"{fn.name} (ordinary call after the cold failures)"
        emit({"call": label})
        ordinary = self.ordinary(fn, base, label)
        emit({"end": label})
        if ordinary.state is None or completed is None:
            return
        reference = ordinary.state
        if completed.state is not None and completed.state != reference:
            what = f"call {absorbed_at} failing" if absorbed_at else "the first completed call"
            self.find(f"{fn.name} cold, {what}", "gave another result than the ordinary call")
        kept = self.caller.live() - live_start - sum(refused for _, _, refused in grew)
        for label, count, _ in grew:
            if count > kept:
                self.find(label, f"{count - kept} allocation(s) left live")
        if absorbed_at is not None:
            rest = completed.names[absorbed_at:]
            if len(rest) > len(ordinary.names) or rest != ordinary.names[len(ordinary.names) - len(rest):]:
                self.resumes.append([fn.name, absorbed_at + 1])
        if warm:
            steady = ordinary
            if absorbed_at is not None:
                # What an absorbed failure left unmade may be made by the next call (a marking tried
                # again): the warm calls are those of the call after it.
                label = f"{fn.name} (second ordinary call after the cold failures)"
                emit({"call": label})
                steady = self.ordinary(fn, base, label)
                emit({"end": label})
                if steady.state is not None and steady.state != reference:
                    self.find(label, "differs from the ordinary result")
            self.warm(fn, base, reference, steady.names)

    def summary(self):
        self.counts["calls"] = self.caller.calls
        return {"summary": self.counts, "labels": sorted(self.caller.labels), "absorbed": self.absorbed,
                "findings": self.findings, "resumes": self.resumes}


def main():
    family = sys.argv[1]
    starts = {name: int(position) for name, position in (arg.split(":") for arg in sys.argv[2:])}
    run = Run()
    for fn in call_table.registered_functions():
        if fn.family != family or fn.flavour not in ("staged", "launch"):
            continue
        if starts and not any(starts.values()):
            break  # past the last function named
        base = call_table.base_call(fn, run.caller.buffers)
        if not starts:
            run.function(fn, base)
        elif fn.name in starts:
            run.function(fn, base, start=starts[fn.name], warm=False)
            starts[fn.name] = 0
        else:
            run.ordinary(fn, base, f"{fn.name} (ordinary call, the state the family leaves)")
        emit({"end": fn.name})
    emit(run.summary())


if __name__ == "__main__":
    main()
