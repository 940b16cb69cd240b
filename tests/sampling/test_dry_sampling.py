"""DRY sampling: the token of min-p sampling at 1e-9 on the row that the independent model
penalises, for the same seed and temperature; the argument rules and failure labels."""

import math

import numpy as np
import pytest

import _quandrel as qd

import dry_oracle as oracle
from cudart import ERROR_INVALID_VALUE, ERROR_MEMORY_ALLOCATION, DeviceArray
from exact_errors import raises_exactly

pytestmark = pytest.mark.device

F32 = np.float32
MIN_P = 1e-9


def peaked_logits(n, peak, seed):
    """Small random logits with one dominant token, so that penalising it moves the draw."""
    x = (np.random.default_rng(seed).standard_normal(n) * 0.5).astype(F32)
    x[peak] = F32(6.0)
    return x


def raw_dry(rt, x, history, *args):
    with DeviceArray(x) as dx, DeviceArray(np.asarray(history, np.int64)) as di:
        token = qd.sample_dry_launch(dx.ptr, len(x), di.ptr, len(history), *args)
        assert (dx.download(x.shape, F32).view(np.uint32) == x.view(np.uint32)).all()
        return token


# (history, allowed_length, multiplier): the peak token 7 follows repeats in most of them
CASES = [
    ([], 2, 1.75),
    ([5, 6, 7, 5, 6], 2, 1.75),
    ([5, 6, 7, 5, 6], 3, 1.75),
    ([1, 2, 3, 7, 1, 2, 3], 1, 1.5),
    ([9, 9, 7, 9, 9, 7, 9, 9], 2, 3.0),
    ([4, 8, 7, 4, 8, 2, 4, 8], 2, 4.0),
    ([3, 7] * 40, 2, 1.2),
    ([5, 6, 7] + list(range(10, 72)) + [5, 6], 2, 8.0),  # the repeat is older than the window
    ([5, 6, 7, 5, 6], 2, 1.0),
    ([5, 6, 7, 5, 6], 2, 1e30),
]


@pytest.mark.parametrize("flavour", ["staged", "raw"])
@pytest.mark.parametrize("history,allowed,multiplier", CASES, ids=lambda v: str(v)[:30])
def test_dry_samples_min_p_of_the_penalised_row(rt, flavour, history, allowed, multiplier):
    n = 97
    for seed, t in ((0, 1.0), (3, 0.7), (2**64 - 1, 1.9), (12345, 1.0)):
        x = peaked_logits(n, 7, seed % 1000)
        expected = qd.sample_minp(oracle.rewrite(x, history, allowed, multiplier), MIN_P, t, seed)
        if flavour == "staged":
            got = qd.sample_dry(x, np.array(history, np.int64), allowed, multiplier, t, seed)
        else:
            got = raw_dry(rt, x, history, allowed, multiplier, t, seed)
        assert got == expected


def test_defaults_and_a_history_of_any_shape(rt):
    x = peaked_logits(97, 7, 5)
    history = [5, 6, 7, 8, 5, 6, 7, 5, 6]
    expected = qd.sample_minp(oracle.rewrite(x, history, 2, 1.75), MIN_P, 1.0, 0)
    assert qd.sample_dry(x, np.array(history, np.int64)) == expected
    assert qd.sample_dry(x, np.array(history, np.int64).reshape(3, 3)) == expected
    with DeviceArray(x) as dx, DeviceArray(np.array(history, np.int64)) as di:
        assert qd.sample_dry_launch(dx.ptr, 97, di.ptr, len(history)) == expected


def test_the_penalty_moves_the_draw(rt):
    x = peaked_logits(97, 7, 1)
    x[7], x[8] = F32(30.0), F32(20.0)  # 7 far ahead of 8, until 7 is divided by 50
    history = np.array([5, 6, 7, 5, 6], np.int64)
    draws = {qd.sample_dry(x, history, 2, 50.0, 1.0, seed) for seed in range(20)}
    plain = {qd.sample_minp(x, MIN_P, 1.0, seed) for seed in range(20)}
    assert plain == {7} and draws == {8}


def test_raw_ids_outside_the_vocabulary_penalise_nothing(rt):
    n = 64
    x = peaked_logits(n, 5, 2)
    history = [3, 4, 2**32 + 5, 3, 4, n, 3, 4, -1, 3, 4]
    for seed in range(8):
        assert raw_dry(rt, x, history, 2, 100.0, 1.0, seed) == qd.sample_minp(x, MIN_P, 1.0, seed)


X = np.zeros(4, F32)
H = np.array([1, 2], np.int64)

STAGED_REFUSALS = [
    (lambda: qd.sample_dry(np.zeros((1, 4), F32), H), "logits must be 1-D"),
    (lambda: qd.sample_dry(np.zeros(0, F32), H, 0), "sample of empty logits"),
    (lambda: qd.sample_dry(X, [1, 4], 0), "token_ids values must be in [0, vocab)"),
    (lambda: qd.sample_dry(X, [[1, 2], [3, -1]], 0), "token_ids values must be in [0, vocab)"),
]

# refused by the launcher, after the staged call copied its operands
LAUNCHER_REFUSALS = [
    ((H, 0, 1.75, 1.0), "allowed_length must be in [1, 64]"),
    ((H, 65, 1.75, 1.0), "allowed_length must be in [1, 64]"),
    ((H, 2, 0.99, 1.0), "multiplier must be >= 1"),
    ((H, 2, math.nan, 1.0), "multiplier must be >= 1"),
    ((H, 2, -math.inf, 1.0), "multiplier must be >= 1"),
    ((H, 2, 1.75, 0.0), "temperature must be > 0"),
    ((H, 2, 1.75, math.nan), "temperature must be > 0"),
    ((H, 2, 1.75, 1e-46), "temperature must be > 0"),
]


@pytest.mark.parametrize("call,text", STAGED_REFUSALS)
def test_staged_refusals_before_device_work(hd, call, text):
    hd.reset_counters()
    raises_exactly(call, ValueError, text)
    assert hd.counter("mallocs") == 0


@pytest.mark.parametrize("args,text", LAUNCHER_REFUSALS)
def test_launcher_refusals(hd, args, text):
    hd.reset_counters()
    raises_exactly(lambda: qd.sample_dry(X, *args), ValueError, text)
    assert hd.counter("h2d_bytes") == X.nbytes + H.nbytes and hd.counter("launches") == 0
    with DeviceArray(X) as dx, DeviceArray(H) as di:
        raises_exactly(lambda: qd.sample_dry_launch(dx.ptr, 4, di.ptr, 2, *args[1:]), ValueError,
                       text)


def test_raw_size_refusals(rt):
    with DeviceArray(X) as dx, DeviceArray(H) as di:
        for n, m, text in ((0, 2, "sample of empty logits"), (-1, 2, "sample of empty logits"),
                           (4, -1, "history length must be >= 0")):
            with pytest.raises(ValueError) as info:
                qd.sample_dry_launch(dx.ptr, n, di.ptr, m, 0, math.nan)
            assert str(info.value) == text


def test_a_failed_scratch_allocation(hd):
    x = np.zeros(6007, F32)  # larger than the other rows of this file: the scratch grows
    with DeviceArray(x) as dx, DeviceArray(H) as di:
        hd.fail_call("cudaMalloc", 1, ERROR_MEMORY_ALLOCATION)
        try:
            qd.sample_dry_launch(dx.ptr, len(x), di.ptr, 2)
        except RuntimeError as e:
            assert str(e) == "dry scratch alloc failed"
        else:
            pytest.skip("the scratch buffer was already larger")
        assert hd.get_last_error() == 0
        assert qd.sample_dry_launch(dx.ptr, len(x), di.ptr, 2, seed=4) == qd.sample_minp(x, MIN_P, 1.0, 4)


def test_a_failed_rewrite_launch(hd):
    x = peaked_logits(50, 3, 3)
    with DeviceArray(x) as dx, DeviceArray(H) as di:
        for kernel in ("dry_scan_kernel", "dry_apply_kernel"):
            hd.fail_call(kernel, 1, ERROR_INVALID_VALUE)
            with pytest.raises(RuntimeError) as info:
                qd.sample_dry_launch(dx.ptr, len(x), di.ptr, 2)
            assert str(info.value) == f"dry rewrite launch: {hd.error_string(ERROR_INVALID_VALUE)}"
        assert qd.sample_dry_launch(dx.ptr, len(x), di.ptr, 2, seed=4) == qd.sample_minp(x, MIN_P, 1.0, 4)


# --- batched ---------------------------------------------------------------------------------------

def batch_case(rows, n, seed):
    rng = np.random.default_rng(seed)
    x = np.stack([peaked_logits(n, r % n, seed + r) for r in range(rows)])
    histories = []
    for r in range(rows):
        run = [int(v) for v in rng.integers(0, n, 3)]
        kind = r % 4
        if kind == 0:
            histories.append([])
        elif kind == 1:  # the row's peak follows a repeat of the final run
            histories.append(run + [r % n] + run)
        else:
            histories.append([int(v) for v in rng.integers(0, 3, int(rng.integers(0, 90)))])
    ids = np.array([t for h in histories for t in h], np.int64)
    offs = np.cumsum([0] + [len(h) for h in histories]).astype(np.int64)
    return x, histories, ids, offs


@pytest.mark.parametrize("flavour", ["staged", "raw"])
def test_batched_dry_samples_min_p_of_each_penalised_row(rt, flavour):
    rows, n = 70, 41  # groups of 32, 32 and 6 rows
    x, histories, ids, offs = batch_case(rows, n, 21)
    seeds = np.array([7 * r + 1 for r in range(rows)], np.int64)
    seeds[3] = -1  # the bits of 2^64 - 1
    for allowed, multiplier, t in ((2, 1.75, 1.0), (1, 6.0, 0.8), (3, 1e30, 1.3)):
        expected = [qd.sample_minp(oracle.rewrite(x[r], histories[r], allowed, multiplier), MIN_P, t,
                                   int(seeds[r]) % 2**64) for r in range(rows)]
        if flavour == "staged":
            got = qd.sample_dry_batched(x, rows, n, ids, offs, allowed, multiplier, t, seeds)
        else:
            with DeviceArray(x) as dx:
                got = qd.sample_dry_batched_launch(dx.ptr, rows, n, ids, offs, allowed, multiplier,
                                                   t, seeds)
        assert got.dtype == np.int64 and got.tolist() == expected


@pytest.mark.parametrize("rows,n,waits", [
    (33, 41, 2),  # groups of 32 and 1 rows, each drawn in its one window
    # 1e-9 keeps the whole row: the first window, the wait for the totals, then the whole row
    (3, 3000, 3),
])
def test_batched_dry_waits_once_per_group_attempt_not_once_per_row(hd, rows, n, waits):
    x, histories, ids, offs = batch_case(rows, n, 41)
    seeds = np.arange(rows, dtype=np.int64) * 31 + 2
    with DeviceArray(x) as dx:
        qd.sample_dry_batched_launch(dx.ptr, rows, n, ids, offs, seeds=seeds)  # grow the buffers
        hd.reset_counters()
        got = qd.sample_dry_batched_launch(dx.ptr, rows, n, ids, offs, seeds=seeds)
    assert hd.counter("stream_syncs") == waits
    assert hd.launch_count("sample_minp_serial_kernel") == 0
    expected = [qd.sample_minp(oracle.rewrite(x[r], histories[r], 2, 1.75), MIN_P, 1.0,
                               int(seeds[r])) for r in range(rows)]
    assert got.tolist() == expected


def test_batched_without_rows(hd):
    hd.reset_counters()
    out = qd.sample_dry_batched(np.zeros((0, 5), F32), 0, 5, [], [0], seeds=[])
    assert out.shape == (0,) and out.dtype == np.int64
    assert hd.counter("mallocs") + hd.counter("launches") + hd.counter("memcpy_calls") == 0
    out = qd.sample_dry_batched_launch(0, 0, 5, [], [0], seeds=[])
    assert out.shape == (0,) and hd.counter("mallocs") + hd.counter("launches") == 0


XB = np.zeros((2, 4), F32)
IDS, OFFS, SEEDS = np.array([1, 2, 3], np.int64), np.array([0, 2, 3], np.int64), np.array([1, 2])


def batched_refusals(call):
    """(arguments after logits, exception, text) in the order of the rules; call(args) runs one."""
    cases = [
        ((2, 4, IDS, OFFS[:2]), ValueError, "sampled_ids offsets must have rows + 1 entries"),
        ((2, 4, IDS, OFFS.reshape(3, 1)), IndexError, "index dimension mismatch"),
        ((2, 4, IDS, [1, 2, 3]), ValueError, "sampled_ids offsets must start at 0 and end at its length"),
        ((2, 4, IDS, [0, 4, 3]), ValueError, "sampled_ids offsets must be non-decreasing"),
        ((2, 4, [1, 4, 0], OFFS), ValueError, "sampled_ids entries must be in [0, vocab)"),
        ((2, 4, IDS, OFFS, 0, 0.5, 0.0), ValueError, "temperature must be > 0"),
        ((2, 4, IDS, OFFS, 0, 0.5, math.nan), ValueError, "temperature must be > 0"),
        ((2, 4, IDS, OFFS, 0, 0.5, 1.0, [1, 2, 3]), ValueError, "seeds must have one entry per row"),
        ((2, 4, IDS, OFFS, 0), ValueError, "allowed_length must be in [1, 64]"),
        ((2, 4, IDS, OFFS, 65), ValueError, "allowed_length must be in [1, 64]"),
        ((2, 4, IDS, OFFS, 2, math.nan), ValueError, "multiplier must be >= 1"),
        ((2, 4, IDS, OFFS, 2, 0.999), ValueError, "multiplier must be >= 1"),
        ((2, 4, IDS, OFFS, 2, 1.75, 1e-46), ValueError, "temperature must be > 0"),
        ((2, 4, IDS.astype(np.float64), OFFS), TypeError, ""),
    ]
    return [(lambda args=args: call(args), exc, text) for args, exc, text in cases]


def staged_batched(args, logits=XB):
    head, tail = args[:4], args[4:]
    seeds = tail[3] if len(tail) > 3 else SEEDS
    return qd.sample_dry_batched(logits, *head, *tail[:3], seeds=seeds)


def raw_batched(args):
    head, tail = args[:4], args[4:]
    seeds = tail[3] if len(tail) > 3 else SEEDS
    with DeviceArray(XB) as dx:
        return qd.sample_dry_batched_launch(dx.ptr, *head, *tail[:3], seeds=seeds)


@pytest.mark.parametrize("flavour", [staged_batched, raw_batched], ids=["staged", "raw"])
@pytest.mark.parametrize("case", range(14))
def test_batched_refusals(rt, flavour, case):
    call, exc, text = batched_refusals(flavour)[case]
    with pytest.raises(exc) as info:
        call()
    if exc is TypeError:
        return
    assert str(info.value).startswith(text) and (exc is IndexError or str(info.value) == text)


@pytest.mark.parametrize("logits,rows,n,text", [
    (np.zeros(4, F32), 1, 4, "logits must be 2-D"),
    (np.zeros((0, 4), F32), -1, 4, "rows must be >= 0"),
    (np.zeros((2, 0), F32), 2, 0, "sample of empty logits"),
    (XB, 2, 3, "logits shape must be [rows, n]"),
])
def test_staged_batched_logits_refusals(hd, logits, rows, n, text):
    hd.reset_counters()
    with pytest.raises(ValueError) as info:
        qd.sample_dry_batched(logits, rows, n, IDS, OFFS, seeds=SEEDS)
    assert str(info.value) == text and hd.counter("mallocs") == 0


def test_raw_batched_size_refusals(rt):
    for rows, n, text in ((-1, 4, "rows must be >= 0"), (2, 0, "sample of empty logits")):
        with pytest.raises(ValueError) as info:
            qd.sample_dry_batched_launch(0, rows, n, IDS, [0], 0, math.nan, 0.0, seeds=[])
        assert str(info.value) == text


@pytest.mark.parametrize("function,nth,text", [
    ("cudaMalloc", 1, "dry history buffer alloc failed"),
    ("cudaMalloc", 2, "dry history buffer alloc failed"),
    ("cudaMemcpyAsync", 1, "dry history upload failed"),
    ("cudaMemcpyAsync", 2, "dry offsets upload failed"),
    ("dry_scan_b_kernel", 1, "dry batched rewrite launch: "),
    ("dry_apply_b_kernel", 1, "dry batched rewrite launch: "),
])
def test_batched_failures_release_the_call_buffers(hd, function, nth, text):
    with DeviceArray(XB) as dx:
        live = hd.counter("live_allocations")
        hd.fail_call(function, nth, ERROR_INVALID_VALUE)
        with pytest.raises(RuntimeError) as info:
            qd.sample_dry_batched_launch(dx.ptr, 2, 4, IDS, OFFS, seeds=SEEDS)
        expected = text + hd.error_string(ERROR_INVALID_VALUE) if text.endswith(": ") else text
        assert str(info.value) == expected
        assert hd.counter("live_allocations") == live and hd.get_last_error() == 0
        assert qd.sample_dry_batched_launch(dx.ptr, 2, 4, IDS, OFFS, seeds=SEEDS).shape == (2,)


def test_device_and_cpu_flavours_draw_the_same_tokens(rt):
    rows, n = 37, 59
    x, histories, ids, offs = batch_case(rows, n, 31)
    x[:, ::5] = 0.0
    seeds = np.arange(rows, dtype=np.int64) * 977 + 5
    for allowed, multiplier, t in ((2, 1.75, 1.0), (1, 1e30, 0.6)):
        batched = qd.sample_dry_batched(x, rows, n, ids, offs, allowed, multiplier, t, seeds)
        assert batched.tolist() == qd.sample_dry_batched_cpu(x, rows, n, ids, offs, allowed,
                                                             multiplier, t, seeds).tolist()
        for r in range(0, rows, 4):
            h = np.array(histories[r], np.int64)
            args = (allowed, multiplier, t, int(seeds[r]))
            assert qd.sample_dry(x[r], h, *args) == qd.sample_dry_cpu(x[r], h, *args) == batched[r]
