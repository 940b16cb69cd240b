"""Repetition, presence and frequency penalties: every flavour bit for bit against the numpy model,
hand-worked cases, and the argument rules of the CPU references and staged calls."""

import math

import numpy as np
import pytest

import _quandrel as qd

import penalty_oracle as oracle
from cudart import DeviceArray

F32 = np.float32
POISON = F32(-7.25)


def mixed_logits(rng, n):
    """Signed values of several magnitudes with exact zeros of both signs."""
    x = (rng.standard_normal(n) * rng.choice([0.01, 1.0, 40.0], n)).astype(F32)
    x[rng.choice(n, n // 10, replace=False)] = F32(0.0)
    x[rng.choice(n, n // 20, replace=False)] = F32(-0.0)
    return x


def repeated_ids(rng, n, m):
    """m ids with many repeats: a tenth of the vocabulary, some listed many times."""
    pool = rng.choice(n, max(1, n // 10), replace=False)
    return rng.choice(pool, m).astype(np.int64)


# --- the flavours of the single-row functions: (logits, ids list, scalars) -> result -------------

def run_cpu(name, logits, ids, scalars, rt=None):
    return getattr(qd, f"{name}_cpu")(logits, list(ids), *scalars)


def run_staged(name, logits, ids, scalars, rt=None):
    return getattr(qd, name)(logits, list(ids), *scalars)


def run_raw(name, logits, ids, scalars, rt, in_place=False):
    n, m = len(logits), len(ids)
    with DeviceArray(logits) as dx, DeviceArray(np.asarray(ids, np.int64).reshape(-1)) as di, \
            DeviceArray(np.full(n, POISON, F32)) as dout:
        out = dx.ptr if in_place else dout.ptr
        getattr(qd, f"{name}_launch")(dx.ptr, di.ptr, out, n, m, *scalars)
        rt.synchronize()
        return rt.download(out, (n,), F32)


def run_raw_in_place(name, logits, ids, scalars, rt):
    return run_raw(name, logits, ids, scalars, rt, in_place=True)


FLAVOURS = [
    pytest.param(run_cpu, id="cpu"),
    pytest.param(run_staged, id="staged", marks=pytest.mark.device),
    pytest.param(run_raw, id="raw", marks=pytest.mark.device),
    pytest.param(run_raw_in_place, id="raw-in-place", marks=pytest.mark.device),
]


@pytest.fixture
def runtime_or_none(request):
    if "device" in request.node.keywords:
        return request.getfixturevalue("rt")
    return None


REPETITION_FACTORS = [1.3, 0.7, 1.0, 1e-40, math.inf, 3e38]


@pytest.mark.parametrize("flavour", FLAVOURS)
@pytest.mark.parametrize("penalty", REPETITION_FACTORS)
def test_repetition_penalty_matches_the_model(flavour, penalty, runtime_or_none):
    rng = np.random.default_rng(11)
    x = mixed_logits(rng, 1037)
    ids = repeated_ids(rng, 1037, 700)
    got = flavour("repetition_penalty", x, ids, (penalty,), runtime_or_none)
    oracle.assert_same_bits(got, oracle.repetition_penalty(x, ids, penalty))


# (repetition, presence, frequency): each step alone, together, boosting, and the extremes
PENALTY_SCALARS = [
    (1.0, 0.0, 0.0),
    (1.3, 0.0, 0.0),
    (1.0, 0.37, 0.0),
    (1.0, 0.0, 0.11),
    (1.7, 0.3, 0.05),
    (0.6, -0.2, -0.3),
    (math.inf, 0.0, 0.0),
    (1.1, math.nan, 0.0),
    (1.0, 0.0, 1e38),
]


@pytest.mark.parametrize("flavour", FLAVOURS)
@pytest.mark.parametrize("scalars", PENALTY_SCALARS, ids=str)
def test_logit_penalties_match_the_model(flavour, scalars, runtime_or_none):
    rng = np.random.default_rng(12)
    x = mixed_logits(rng, 1301)
    ids = repeated_ids(rng, 1301, 2500)
    got = flavour("logit_penalties", x, ids, scalars, runtime_or_none)
    oracle.assert_same_bits(got, oracle.logit_penalties(x, ids, *scalars))


INF = math.inf
# (function, logits, ids, scalars, expected), worked by hand
HAND_CASES = [
    ("repetition_penalty", [3, -2, 0, 5], [0, 1, 2, 0], (2.0,), [1.5, -4, 0, 5]),
    ("repetition_penalty", [3, -2, 0, -0.0], [0, 1, 2, 3, 3], (INF,), [0, -INF, 0, -0.0]),
    ("repetition_penalty", [3, -2], [], (2.0,), [3, -2]),
    ("repetition_penalty", [3, -2], [1, 1, 1], (1.0,), [3, -2]),
    ("logit_penalties", [1, 2, 3], [1, 1, 1], (1.0, 0.5, 0.25), [1, 0.75, 3]),
    ("logit_penalties", [4, -1, 0], [0, 0, 1, 2], (2.0, 1.0, 1.0), [-1, -4, -2]),
    ("logit_penalties", [0, -0.0, 5], [0, 1], (INF, 0.0, 0.0), [0, -0.0, 5]),
    ("logit_penalties", [1, 2], [], (3.0, 1.0, 1.0), [1, 2]),
    ("logit_penalties", [1, 2], [0, 1], (1.0, 0.0, 0.0), [1, 2]),
]


@pytest.mark.parametrize("flavour", FLAVOURS)
@pytest.mark.parametrize("case", HAND_CASES, ids=lambda c: f"{c[0]}{c[2]}{c[3]}")
def test_hand_worked_penalties(flavour, case, runtime_or_none):
    name, logits, ids, scalars, expected = case
    got = flavour(name, np.array(logits, F32), ids, scalars, runtime_or_none)
    oracle.assert_same_bits(got, np.array(expected, F32))


# --- batched --------------------------------------------------------------------------------------

def batch(rng, rows, n):
    x = np.stack([mixed_logits(rng, n) for _ in range(rows)])
    lists = [repeated_ids(rng, n, int(rng.integers(0, 3 * n))) if r % 3 else np.zeros(0, np.int64)
             for r in range(rows)]
    offsets = np.concatenate([[0], np.cumsum([len(l) for l in lists])]).astype(np.int64)
    return x, np.concatenate(lists).astype(np.int64), offsets


def batched_raw(rt, x, ids, offsets, scalars, in_place=False):
    rows, n = x.shape
    with DeviceArray(x) as dx, DeviceArray(ids if len(ids) else np.zeros(1, np.int64)) as di, \
            DeviceArray(offsets) as do, DeviceArray(np.full(x.shape, POISON, F32)) as dout:
        out = dx.ptr if in_place else dout.ptr
        qd.logit_penalties_batched_launch(dx.ptr, di.ptr, do.ptr, out, rows, n, *scalars)
        rt.synchronize()
        return rt.download(out, x.shape, F32)


BATCHED_FLAVOURS = [
    pytest.param(lambda rt, *a: qd.logit_penalties_batched_cpu(a[0], *a[0].shape, *a[1:3], *a[3]),
                 id="cpu"),
    pytest.param(lambda rt, *a: qd.logit_penalties_batched(a[0], *a[0].shape, *a[1:3], *a[3]),
                 id="staged", marks=pytest.mark.device),
    pytest.param(lambda rt, *a: batched_raw(rt, *a), id="raw", marks=pytest.mark.device),
    pytest.param(lambda rt, *a: batched_raw(rt, *a, in_place=True), id="raw-in-place",
                 marks=pytest.mark.device),
]


@pytest.mark.parametrize("flavour", BATCHED_FLAVOURS)
@pytest.mark.parametrize("scalars", [(1.0, 0.0, 0.0), (1.7, 0.3, 0.05), (math.inf, -0.5, 0.2)],
                         ids=str)
def test_batched_penalties_match_the_model_row_by_row(flavour, scalars, runtime_or_none):
    rng = np.random.default_rng(13)
    x, ids, offsets = batch(rng, 7, 301)
    got = flavour(runtime_or_none, x, ids, offsets, scalars)
    oracle.assert_same_bits(got, oracle.logit_penalties_batched(x, ids, offsets, *scalars))


def test_batched_defaults_leave_the_logits_unchanged():
    x = np.arange(6, dtype=F32).reshape(2, 3) - 2
    got = qd.logit_penalties_batched_cpu(x, 2, 3, [0, 1, 2], [0, 2, 3])
    oracle.assert_same_bits(got, x)


# --- argument rules ------------------------------------------------------------------------------

X3 = np.array([1.0, -2.0, 3.0], F32)
X2D = np.ones((2, 3), F32)


def single_row_refusals(flavour):
    """(call, exception, text) for the CPU reference or the staged call of both single-row
    functions; the order of the rules shows where two of them fail at once."""
    rep = getattr(qd, "repetition_penalty" + flavour)
    pen = getattr(qd, "logit_penalties" + flavour)
    return [
        (lambda: rep(np.ones((1, 3), F32), [0], 0.0), ValueError, "logits must be 1-D"),
        (lambda: rep(X3, [0], 0.0), ValueError, "penalty must be > 0"),
        (lambda: rep(X3, [0], math.nan), ValueError, "penalty must be > 0"),
        (lambda: rep(X3, [3.0], 0.0), ValueError, "penalty must be > 0"),
        (lambda: rep(X3, [3.0], 2.0), RuntimeError, "Unable to cast"),
        # positive as float64, 0 as float32
        (lambda: rep(X3, [0], 1e-46), ValueError, "penalty must be > 0"),
        (lambda: rep(X3, [7, "x"], 1e-46), RuntimeError, "Unable to cast"),
        (lambda: rep(X3, [3], 1e-46), ValueError, "penalty must be > 0"),
        (lambda: rep(X3, [0, 3], 2.0), ValueError, "token id out of range"),
        (lambda: rep(X3, [-1], 2.0), ValueError, "token id out of range"),
        (lambda: rep(X3, [2**32 + 1], 2.0), ValueError, "token id out of range"),
        (lambda: rep(X3, [2**63], 2.0), RuntimeError, "Unable to cast"),
        (lambda: rep(X3, {0}, 2.0), TypeError, ""),
        (lambda: rep(X3, None, 2.0), TypeError, ""),
        (lambda: pen(X2D, [0], -1.0, 0.0, 0.0), ValueError, "logits must be 1-D"),
        (lambda: pen(X3, [0.5], -1.0, 0.0, 0.0), ValueError, "repetition must be > 0"),
        (lambda: pen(X3, [0], math.nan, 0.0, 0.0), ValueError, "repetition must be > 0"),
        (lambda: pen(X3, [0.5], 1.0, 0.0, 0.0), RuntimeError, "Unable to cast"),
        (lambda: pen(X3, [5], 1e-46, 0.0, 0.0), ValueError,
         "repetition must be > 0" if flavour == "_cpu" else "token id out of range"),
        (lambda: pen(X3, [3], 1.0, 0.0, 0.0), ValueError, "token id out of range"),
        (lambda: pen(X3, [0], 1.0, "a", 0.0), TypeError, ""),
    ]


def check_refusal(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if exc is ValueError:
        assert str(info.value) == text
    else:
        assert str(info.value).startswith(text)


@pytest.mark.parametrize("case", range(len(single_row_refusals("_cpu"))))
def test_cpu_single_row_refusals(case):
    check_refusal(*single_row_refusals("_cpu")[case])


@pytest.mark.device
@pytest.mark.parametrize("case", range(len(single_row_refusals(""))))
def test_staged_single_row_refusals(hd, case):
    hd.reset_counters()
    check_refusal(*single_row_refusals("")[case])
    assert hd.counter("mallocs") == 0 and hd.counter("launches") == 0


@pytest.mark.device
def test_staged_logit_penalties_check_the_narrowed_repetition_in_the_launcher(hd):
    hd.reset_counters()
    live = hd.counter("live_allocations")
    with pytest.raises(ValueError, match=r"^repetition must be > 0$"):
        qd.logit_penalties(X3, [0], 1e-46, 0.0, 0.0)
    assert hd.counter("mallocs") == 3 and hd.counter("live_allocations") == live
    assert hd.counter("launches") == 0


class Seq:
    """A sequence whose item 1 raises."""

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i == 1:
            raise KeyError("item 1")
        return 0


# token_ids items and the ids they become
ID_ITEMS = [
    ([True, False], [1, 0]),
    ([np.int64(2)], [2]),
    ([np.float32(2.7)], [2]),
    ((1, 2), [1, 2]),
    (range(3), [0, 1, 2]),
    (np.array([2, 1], np.int32), [2, 1]),
    ("", []),
]


@pytest.mark.parametrize("items,ids", ID_ITEMS, ids=repr)
def test_token_id_items(items, ids):
    x = np.array([4.0, 6.0, 8.0], F32)
    oracle.assert_same_bits(qd.repetition_penalty_cpu(x, items, 2.0),
                            oracle.repetition_penalty(x, ids, 2.0))
    oracle.assert_same_bits(qd.logit_penalties_cpu(x, items, 1.0, 1.0, 0.0),
                            oracle.logit_penalties(x, ids, 1.0, 1.0, 0.0))


@pytest.mark.parametrize("fn", [qd.repetition_penalty_cpu, qd.logit_penalties_cpu],
                         ids=lambda f: f.__name__)
def test_token_id_items_refused(fn):
    scalars = (2.0,) if fn is qd.repetition_penalty_cpu else (2.0, 0.0, 0.0)
    with pytest.raises(RuntimeError, match="Unable to cast"):
        fn(X3, [0, 3.0], *scalars)
    with pytest.raises(RuntimeError, match="Unable to cast"):
        fn(X3, "01", *scalars)
    with pytest.raises(KeyError, match="item 1"):
        fn(X3, Seq(), *scalars)


@pytest.mark.device
def test_staged_empty_row(hd):
    hd.reset_counters()
    for call in (lambda ids: qd.repetition_penalty(np.zeros(0, F32), ids, 2.0),
                 lambda ids: qd.logit_penalties(np.zeros(0, F32), ids, 2.0, 0.0, 0.0)):
        out = call([])
        assert out.shape == (0,) and out.dtype == F32
        with pytest.raises(ValueError, match=r"^token id out of range$"):
            call([0])
    assert hd.counter("mallocs") == 0 and hd.counter("launches") == 0


def batched_refusals(fn):
    ids, offs = np.array([0, 2, 1], np.int64), np.array([0, 2, 3], np.int64)
    return [
        (lambda: fn(np.ones(6, F32), 2, 3, ids, offs), ValueError, "logits must be 2-D"),
        (lambda: fn(np.ones((0, 3), F32), -1, 3, ids, offs), ValueError, "rows must be >= 0"),
        (lambda: fn(np.ones((2, 0), F32), 2, 0, ids, offs), ValueError, "sample of empty logits"),
        (lambda: fn(X2D, 3, 2, ids, offs), ValueError, "logits shape must be [rows, n]"),
        (lambda: fn(X2D, 2, 3, ids, offs[:2]), ValueError,
         "token_ids offsets must have rows + 1 entries"),
        (lambda: fn(X2D, 2, 3, ids, offs.reshape(3, 1)), IndexError, "index dimension mismatch"),
        (lambda: fn(X2D, 2, 3, ids, [1, 2, 3]), ValueError,
         "token_ids offsets must start at 0 and end at its length"),
        (lambda: fn(X2D, 2, 3, ids, [0, 2, 2]), ValueError,
         "token_ids offsets must start at 0 and end at its length"),
        (lambda: fn(X2D, 2, 3, ids, [0, 4, 3]), ValueError,
         "token_ids offsets must be non-decreasing"),
        (lambda: fn(X2D, 2, 3, [0, 3, 1], offs), ValueError,
         "token_ids entries must be in [0, vocab)"),
        (lambda: fn(X2D, 2, 3, ids, offs, 0.0), ValueError, "repetition must be > 0"),
        (lambda: fn(X2D, 2, 3, ids.astype(np.float64), offs), TypeError, ""),
    ]


@pytest.mark.parametrize("case", range(len(batched_refusals(qd.logit_penalties_batched_cpu))))
def test_cpu_batched_refusals(case):
    check_refusal(*batched_refusals(qd.logit_penalties_batched_cpu)[case])


@pytest.mark.device
@pytest.mark.parametrize("case", range(len(batched_refusals(qd.logit_penalties_batched))))
def test_staged_batched_refusals(hd, case):
    hd.reset_counters()
    check_refusal(*batched_refusals(qd.logit_penalties_batched)[case])
    assert hd.counter("mallocs") == 0


def test_cpu_batched_refuses_a_narrowed_zero_repetition():
    with pytest.raises(ValueError, match=r"^repetition must be > 0$"):
        qd.logit_penalties_batched_cpu(X2D, 2, 3, [0], [0, 1, 1], 1e-46)


@pytest.mark.device
def test_staged_batched_without_rows_touches_nothing(hd):
    hd.reset_counters()
    out = qd.logit_penalties_batched(np.zeros((0, 5), F32), 0, 5, [], [0])
    assert out.shape == (0, 5) and hd.counter("mallocs") == 0


@pytest.mark.device
def test_staged_batched_without_any_id_copies_the_logits(hd):
    x = np.arange(6, dtype=F32).reshape(2, 3) - 3
    out = qd.logit_penalties_batched(x, 2, 3, np.zeros(0, np.int64), [0, 0, 0], 2.0, 1.0, 1.0)
    oracle.assert_same_bits(out, x)
