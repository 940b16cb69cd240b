"""The raw penalty launchers on the host device: ids outside the vocabulary, empty sizes, the counts
workspaces and what happens when one cannot exist yet (capture, a failed allocation), and the
labels of failed runtime calls.

The workspace tables live as long as the process, so every test that depends on a table entry
being absent uses logit lengths (or batch shapes) that no other test uses."""

import numpy as np
import pytest

import _quandrel as qd

import penalty_oracle as oracle
from cudart import ERROR_INVALID_VALUE, ERROR_LAUNCH_FAILURE, ERROR_MEMORY_ALLOCATION, DeviceArray

pytestmark = pytest.mark.device

F32 = np.float32
POISON = F32(-7.25)
ALIAS_CAPTURE = "out must not alias logits when capture races first use; call once outside capture first"
ALIAS_ALLOC = "out must not alias logits when the counts workspace cannot be allocated"


class Buffers:
    """Device copies of one call's operands; `out` is poisoned, `in_place` makes it the logits."""

    def __init__(self, rt, x, ids, offsets=None, in_place=False):
        self.rt = rt
        self.x_host = np.ascontiguousarray(x, F32)
        self.arrays = [DeviceArray(self.x_host), DeviceArray(np.asarray(ids, np.int64)),
                       DeviceArray(np.full(self.x_host.shape, POISON, F32))]
        if offsets is not None:
            self.arrays.append(DeviceArray(np.asarray(offsets, np.int64)))
        self.x, self.ids = self.arrays[0].ptr, self.arrays[1].ptr
        self.out = self.x if in_place else self.arrays[2].ptr
        self.offsets = self.arrays[3].ptr if offsets is not None else 0

    def result(self):
        self.rt.synchronize()
        return self.rt.download(self.out, self.x_host.shape, F32)

    def free(self):
        self.rt.synchronize()
        for a in self.arrays:
            a.free()


@pytest.fixture
def buffers(rt):
    made = []

    def make(*args, **kwargs):
        made.append(Buffers(rt, *args, **kwargs))
        return made[-1]

    yield make
    for b in made:
        b.free()


def logits(n, seed=0):
    return (np.random.default_rng(seed).standard_normal(n) * 5).astype(F32)


SCALARS = (1.5, 0.25, 0.125)
OUTSIDE = [-1, -(2**63), 2**32, 2**32 + 1, 2**63 - 1]


def test_ids_outside_the_vocabulary_are_skipped(buffers):
    n = 37
    x = logits(n, 1)
    ids = np.array([1, 1, *OUTSIDE, n, 36, 5], np.int64)
    b = buffers(x, ids)
    qd.repetition_penalty_launch(b.x, b.ids, b.out, n, len(ids), 2.0)
    oracle.assert_same_bits(b.result(), oracle.repetition_penalty(x, [1, 36, 5], 2.0))
    b = buffers(x, ids)
    qd.logit_penalties_launch(b.x, b.ids, b.out, n, len(ids), *SCALARS)
    oracle.assert_same_bits(b.result(), oracle.logit_penalties(x, [1, 1, 36, 5], *SCALARS))
    x2 = np.stack([x, -x])
    b = buffers(x2, ids, offsets=[0, 4, len(ids)])
    qd.logit_penalties_batched_launch(b.x, b.ids, b.offsets, b.out, 2, n, *SCALARS)
    expected = np.stack([oracle.logit_penalties(x, [1, 1], *SCALARS),
                         oracle.logit_penalties(-x, [36, 5], *SCALARS)])
    oracle.assert_same_bits(b.result(), expected)


def test_batched_offsets_are_absolute_positions(buffers):
    x = np.stack([logits(10, 2), logits(10, 3)])
    ids = np.array([9, 9, 9, 9, 9, 1, 2, 3, 3, 9], np.int64)  # the first five belong to no row
    b = buffers(x, ids, offsets=[5, 7, 9])
    qd.logit_penalties_batched_launch(b.x, b.ids, b.offsets, b.out, 2, 10, *SCALARS)
    expected = oracle.logit_penalties_batched(x, ids, [5, 7, 9], *SCALARS)
    oracle.assert_same_bits(b.result(), expected)
    assert expected[0, 1] != x[0, 1] and expected[1, 3] != x[1, 3]


def test_repetition_penalty_launch_checks_no_penalty(buffers):
    x = np.array([2.0, -3.0, 0.0, 5.0], F32)
    for penalty in (-2.0, 0.0, float("nan")):
        b = buffers(x, [0, 1, 2])
        qd.repetition_penalty_launch(b.x, b.ids, b.out, 4, 3, penalty)
        oracle.assert_same_bits(b.result(), oracle.repetition_penalty(x, [0, 1, 2], penalty))
    b = buffers(x, [0])
    qd.repetition_penalty_launch(b.x, b.ids, b.out, 4, 0, 2.0)  # no ids: a copy
    oracle.assert_same_bits(b.result(), x)


def test_empty_sizes_launch_nothing_and_examine_no_scalar(hd, buffers):
    b = buffers(np.ones((2, 3), F32), [0], offsets=[0, 1, 1])
    hd.reset_counters()
    for n in (0, -5):
        qd.repetition_penalty_launch(b.x, b.ids, b.out, n, 1, -1.0)
        qd.logit_penalties_launch(b.x, b.ids, b.out, n, 1, -1.0, 0.0, 0.0)
        qd.logit_penalties_batched_launch(b.x, b.ids, b.offsets, b.out, 2, n, -1.0, 0.0, 0.0)
        qd.logit_penalties_batched_launch(b.x, b.ids, b.offsets, b.out, n, 3, -1.0, 0.0, 0.0)
    assert hd.counter("launches") == 0 and hd.counter("memset_calls") == 0
    assert (b.result() == POISON).all()
    with pytest.raises(ValueError, match=r"^repetition must be > 0$"):
        qd.logit_penalties_launch(b.x, b.ids, b.out, 3, 1, -1.0, 0.0, 0.0)
    with pytest.raises(ValueError, match=r"^repetition must be > 0$"):
        qd.logit_penalties_batched_launch(b.x, b.ids, b.offsets, b.out, 2, 3, float("nan"), 0.0, 0.0)


def test_a_workspace_is_allocated_once_per_shape(hd, buffers):
    x = logits(4801, 4)
    for _ in range(3):
        b = buffers(x, [3, 3, 4800])
        hd.reset_counters()
        qd.logit_penalties_launch(b.x, b.ids, b.out, 4801, 3, *SCALARS)
        oracle.assert_same_bits(b.result(), oracle.logit_penalties(x, [3, 3, 4800], *SCALARS))
        mallocs = hd.counter("mallocs")
        assert hd.counter("memset_calls") == 1
    assert mallocs == 0  # the last of the three found the first one's buffer


# --- capture and allocation failure: counting into out -------------------------------------------

def capture(rt, stream, call):
    """Records call(stream) into a graph, replays it once and waits; returns the error of the call,
    if any (the capture is ended either way)."""
    rt.begin_capture(stream)
    error = None
    try:
        call(stream)
    except ValueError as e:
        error = e
    graph = rt.end_capture(stream)
    if error is None:
        exe = rt.graph_instantiate(graph)
        rt.graph_launch(exe, stream)
        rt.stream_synchronize(stream)
        rt.graph_exec_destroy(exe)
    rt.graph_destroy(graph)
    return error


def single(b, n, ids):
    return lambda stream: qd.logit_penalties_launch(b.x, b.ids, b.out, n, len(ids), *SCALARS, stream)


def batched(b, rows, n):
    return lambda stream: qd.logit_penalties_batched_launch(b.x, b.ids, b.offsets, b.out, rows, n,
                                                            *SCALARS, stream)


def test_first_use_under_capture_counts_into_out(hd, buffers):
    stream = hd.stream_create(non_blocking=True)
    n, ids = 4803, [7, 7, 7, 4802, 0]
    x = logits(n, 5)
    b = buffers(x, ids)
    hd.reset_counters()
    assert capture(hd, stream, single(b, n, ids)) is None
    oracle.assert_same_bits(b.result(), oracle.logit_penalties(x, ids, *SCALARS))
    assert hd.counter("mallocs") == 0
    # no entry was added: the next call outside capture allocates the workspace
    b = buffers(x, ids)
    hd.reset_counters()
    single(b, n, ids)(stream)
    hd.stream_synchronize(stream)
    assert hd.counter("mallocs") == 1
    hd.stream_destroy(stream)


def test_batched_first_use_under_capture_counts_into_out(hd, buffers):
    stream = hd.stream_create(non_blocking=True)
    x = np.stack([logits(211, 6), logits(211, 7), logits(211, 8)])
    ids, offsets = [1, 1, 210, 5, 5, 5], [0, 3, 3, 6]
    b = buffers(x, ids, offsets=offsets)
    hd.reset_counters()
    assert capture(hd, stream, batched(b, 3, 211)) is None
    oracle.assert_same_bits(b.result(), oracle.logit_penalties_batched(x, ids, offsets, *SCALARS))
    assert hd.counter("mallocs") == 0
    b = buffers(x, ids, offsets=offsets)
    hd.reset_counters()
    batched(b, 3, 211)(stream)
    hd.stream_synchronize(stream)
    assert hd.counter("mallocs") == 1
    hd.stream_destroy(stream)


def test_in_place_under_capture_needs_a_warm_workspace(hd, buffers):
    stream = hd.stream_create(non_blocking=True)
    n, ids = 4807, [4, 4, 9]
    x = logits(n, 9)
    b = buffers(x, ids, in_place=True)
    error = capture(hd, stream, single(b, n, ids))
    assert str(error) == "logit_penalties: " + ALIAS_CAPTURE
    x2 = np.stack([x[:97], x[97:194]])
    b2 = buffers(x2, ids, offsets=[0, 2, 3], in_place=True)
    error = capture(hd, stream, batched(b2, 2, 97))
    assert str(error) == "logit_penalties_batched: " + ALIAS_CAPTURE
    oracle.assert_same_bits(b.result(), x)  # nothing was recorded
    # warmed up outside capture, the same shapes capture in place
    single(buffers(x, ids), n, ids)(stream)
    batched(buffers(x2, ids, offsets=[0, 2, 3]), 2, 97)(stream)
    hd.stream_synchronize(stream)
    assert capture(hd, stream, single(b, n, ids)) is None
    assert capture(hd, stream, batched(b2, 2, 97)) is None
    oracle.assert_same_bits(b.result(), oracle.logit_penalties(x, ids, *SCALARS))
    oracle.assert_same_bits(b2.result(), oracle.logit_penalties_batched(x2, ids, [0, 2, 3], *SCALARS))
    hd.stream_destroy(stream)


def test_a_failed_workspace_allocation_counts_into_out(hd, buffers):
    n, ids = 4813, [0, 0, 4812, 100]
    x = logits(n, 10)
    b = buffers(x, ids)
    hd.fail_call("cudaMalloc", 1, ERROR_MEMORY_ALLOCATION)
    single(b, n, ids)(0)
    oracle.assert_same_bits(b.result(), oracle.logit_penalties(x, ids, *SCALARS))
    assert hd.get_last_error() == 0
    x2 = np.stack([x[:101], x[101:202]])
    b2 = buffers(x2, ids, offsets=[0, 1, 2])
    hd.fail_call("cudaMalloc", 1, ERROR_MEMORY_ALLOCATION)
    batched(b2, 2, 101)(0)
    oracle.assert_same_bits(b2.result(), oracle.logit_penalties_batched(x2, ids, [0, 1, 2], *SCALARS))
    assert hd.get_last_error() == 0
    # the failure left no entry: in place, the next calls of these shapes allocate and succeed
    b = buffers(x, ids, in_place=True)
    b2 = buffers(x2, ids, offsets=[0, 1, 2], in_place=True)
    hd.reset_counters()
    single(b, n, ids)(0)
    batched(b2, 2, 101)(0)
    assert hd.counter("mallocs") == 2
    oracle.assert_same_bits(b.result(), oracle.logit_penalties(x, ids, *SCALARS))
    oracle.assert_same_bits(b2.result(), oracle.logit_penalties_batched(x2, ids, [0, 1, 2], *SCALARS))


def test_in_place_with_a_failed_workspace_allocation_is_refused(hd, buffers):
    n, ids = 4817, [1]
    x = logits(n, 11)
    b = buffers(x, ids, in_place=True)
    hd.fail_call("cudaMalloc", 1, ERROR_MEMORY_ALLOCATION)
    with pytest.raises(ValueError) as info:
        single(b, n, ids)(0)
    assert str(info.value) == "logit_penalties: " + ALIAS_ALLOC
    b2 = buffers(np.stack([x[:103], x[103:206]]), ids, offsets=[0, 1, 1], in_place=True)
    hd.fail_call("cudaMalloc", 1, ERROR_MEMORY_ALLOCATION)
    with pytest.raises(ValueError) as info:
        batched(b2, 2, 103)(0)
    assert str(info.value) == "logit_penalties_batched: " + ALIAS_ALLOC
    assert hd.get_last_error() == 0
    oracle.assert_same_bits(b.result(), x)


# --- failed runtime calls ------------------------------------------------------------------------

def failing_calls(b, b2):
    return [
        ("launch", lambda: qd.repetition_penalty_launch(b.x, b.ids, b.out, 50, 1, 2.0),
         "repetition_penalty kernel launch"),
        ("repetition_penalty_kernel",
         lambda: qd.repetition_penalty_launch(b.x, b.ids, b.out, 50, 1, 2.0),
         "repetition_penalty kernel launch"),
        ("cudaMemsetAsync", lambda: qd.logit_penalties_launch(b.x, b.ids, b.out, 50, 1, *SCALARS),
         "logit_penalties kernel launch"),
        ("penalty_count_kernel",
         lambda: qd.logit_penalties_launch(b.x, b.ids, b.out, 50, 1, *SCALARS),
         "logit_penalties kernel launch"),
        ("cudaMemsetAsync", lambda: qd.logit_penalties_batched_launch(
            b2.x, b2.ids, b2.offsets, b2.out, 2, 25, *SCALARS), "logit_penalties_batched kernel launch"),
        ("logit_penalties_b_kernel", lambda: qd.logit_penalties_batched_launch(
            b2.x, b2.ids, b2.offsets, b2.out, 2, 25, *SCALARS), "logit_penalties_batched kernel launch"),
        ("launch", lambda: qd.repetition_penalty(np.ones(3, F32), [1], 2.0),
         "repetition_penalty kernel launch"),
        ("cudaMemsetAsync", lambda: qd.logit_penalties(np.ones(3, F32), [1], 2.0, 0.0, 0.0),
         "logit_penalties kernel launch"),
        ("logit_penalties_b_kernel", lambda: qd.logit_penalties_batched(
            np.ones((2, 3), F32), 2, 3, [1], [0, 1, 1]), "logit_penalties_batched kernel launch"),
    ]


@pytest.mark.parametrize("case", range(9))
def test_failed_runtime_calls_carry_their_labels(hd, buffers, case):
    b = buffers(logits(50, 12), [3])
    b2 = buffers(logits(50, 13).reshape(2, 25), [3], offsets=[0, 1, 1])
    function, call, label = failing_calls(b, b2)[case]
    hd.fail_call(function, 1, ERROR_INVALID_VALUE)
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value) == f"{label}: {hd.error_string(ERROR_INVALID_VALUE)}"
    assert hd.get_last_error() == 0


def test_a_kernel_fault_reaches_the_staged_wait_check(hd):
    hd.inject_fault("logit_penalties_kernel", ERROR_LAUNCH_FAILURE)
    with pytest.raises(RuntimeError) as info:
        qd.logit_penalties(np.ones(3, F32), [1], 2.0, 0.0, 0.0)
    text = hd.error_string(ERROR_LAUNCH_FAILURE)
    assert str(info.value) in (f"D2H copy failed: {text}", f"logit_penalties kernel failed: {text}")
