"""CPU references and argument rules of argmax, top-k and top-p (no device needed)."""

import math

import numpy as np
import pytest

import _quandrel as qd
from exact_errors import raises_exactly

import selection_oracle as oracle

NAN = float("nan")


@pytest.mark.parametrize(
    "x, expected",
    [
        ([1.0, 3.0, 3.0, 2.0], 1),
        ([-0.0, 0.0], 0),  # the first of two equal values (0 == -0)
        ([1.0, NAN, 0.5], 0),  # a NaN never compares greater
        ([NAN, 5.0, 7.0], 0),  # ... and is kept when it comes first
        ([-np.inf, -1e30], 1),
    ],
)
def test_argmax_cpu_first_maximum(x, expected):
    assert qd.argmax_cpu(np.array(x, np.float32)) == expected


def test_argmax_batched_cpu_counts_within_each_row():
    x = np.array([[0, 2, 2, 1], [9, 0, 0, 9], [-1, -3, -0.5, -0.5]], np.float32)
    out = qd.argmax_batched_cpu(x, 3, 4)
    assert out.dtype == np.int64
    assert out.tolist() == [1, 0, 2]
    assert qd.argmax_batched_cpu(np.zeros((0, 5), np.float32), 0, 5).shape == (0,)


@pytest.mark.parametrize(
    "fn, args, message",
    [
        ("argmax_cpu", (np.zeros((2, 2), np.float32),), "argmax expects 1-D input"),
        ("argmax_cpu", (np.zeros(0, np.float32),), "argmax of empty vector"),
        ("argmax", (np.zeros((2, 2), np.float32),), "argmax expects 1-D input"),
        ("argmax", (np.zeros(0, np.float32),), "argmax of empty input"),
        ("argmax_batched_cpu", (np.zeros(4, np.float32), 1, 4), "argmax_batched expects 2-D input"),
        ("argmax_batched_cpu", (np.zeros((1, 4), np.float32), -1, 4), "rows must be >= 0"),
        ("argmax_batched_cpu", (np.zeros((1, 4), np.float32), 1, 0), "argmax of empty input"),
        ("argmax_batched_cpu", (np.zeros((2, 4), np.float32), 1, 4), "x shape must be [rows, n]"),
        ("argmax_batched", (np.zeros((2, 4), np.float32), 2, 5), "x shape must be [rows, n]"),
        ("argmax_batched", (np.zeros((0, 4), np.float32), -1, 4), "rows must be >= 0"),
        ("argmax_batched_launch", (0, -1, 4, 0), "rows must be >= 0"),
        ("argmax_batched_launch", (0, 1, 0, 0), "argmax of empty input"),
        ("topk_cpu", (np.zeros((2, 2), np.float32), 1), "topk expects 1-D input"),
        ("topk_cpu", (np.zeros(3, np.float32), 4), "k must be in [0, n]"),
        ("topk", (np.zeros(3, np.float32), -1), "k must be in [0, n]"),
        ("topk_launch", (0, 0, 0, 0, 1), "topk of empty input"),
        ("topk_launch", (0, 0, 0, 4, 0), "k must be within [1, n]"),
        ("topk_launch", (0, 0, 0, 4, 5), "k must be within [1, n]"),
        ("topp_cpu", (np.zeros((2, 2), np.float32), 0.5), "topp expects 1-D input"),
        ("topp", (np.zeros((2, 2), np.float32), 0.5), "topp expects 1-D input"),
        # p is tested before the shape
        ("topp", (np.zeros((2, 2), np.float32), 0.0), "p must be in (0, 1]"),
        ("topp_select_launch", (0, 0, 0, 0, 0.5, 0), "topp of empty input"),
        ("topp_select_launch", (0, 0, 0, 4, 1.5, 0), "p must be in (0, 1]"),
    ],
)
def test_argument_errors(fn, args, message):
    raises_exactly(lambda: getattr(qd, fn)(*args), ValueError, message)


@pytest.mark.parametrize("fn", ["topp_cpu", "topp"])
@pytest.mark.parametrize("p", [0.0, -0.25, 1.0000001, NAN, math.inf, 1e-46])
def test_topp_refuses_p_outside_unit_interval(fn, p):
    # 1e-46 passes the float64 test but narrows to 0.0f
    with pytest.raises(ValueError, match=r"^p must be in \(0, 1\]$"):
        getattr(qd, fn)(np.array([0.5, 0.5], np.float32), p)


def test_topp_select_launch_refuses_p_that_narrows_to_zero():
    with pytest.raises(ValueError, match=r"^p must be in \(0, 1\]$"):
        qd.topp_select_launch(0, 0, 0, 4, 1e-46, 0)


def test_topk_cpu_orders_ties_and_nans():
    vals, idxs = qd.topk_cpu(np.array([1, 3, 3, 2], np.float32), 2)
    assert vals.tolist() == [3, 3] and idxs.tolist() == [1, 2]
    assert vals.dtype == np.float32 and idxs.dtype == np.int64
    vals, idxs = qd.topk_cpu(np.array([1, NAN, 2], np.float32), 3)
    assert idxs.tolist() == [2, 0, 1]
    vals, idxs = qd.topk_cpu(np.array([NAN, 1, 2], np.float32), 3)
    assert idxs.tolist() == [0, 2, 1]
    vals, idxs = qd.topk_cpu(np.zeros(3, np.float32), 0)
    assert vals.shape == (0,) and idxs.shape == (0,)


def test_topk_cpu_is_descending_with_ties_by_index():
    rng = np.random.default_rng(7)
    x = rng.integers(-4, 5, size=300).astype(np.float32)  # many ties
    x[::37] = -0.0  # equal to +0 for the reference's comparison
    for k in (1, 2, 150, 300):
        vals, idxs = qd.topk_cpu(x, k)
        plain = sorted(range(len(x)), key=lambda i: (-float(x[i]), i))[:k]
        assert idxs.tolist() == plain
        assert oracle.bits(vals).tolist() == oracle.bits(x[plain]).tolist()


@pytest.mark.parametrize(
    "p, count",
    [(0.5, 1), (0.9, 2), (1.0, 3), (0.25, 1)],
)
def test_topp_cpu_cuts_after_the_entry_reaching_p(p, count):
    vals, idxs = qd.topp_cpu(np.array([0.1, 0.5, 0.4], np.float32), p)
    assert idxs.tolist() == [1, 2, 0][:count]
    assert vals.tolist() == np.array([0.5, 0.4, 0.1], np.float32)[:count].tolist()


def test_topp_cpu_keeps_everything_when_p_is_never_reached():
    vals, idxs = qd.topp_cpu(np.array([0.25, NAN, 0.5], np.float32), 1.0)
    assert len(idxs) == 3
    vals, idxs = qd.topp_cpu(np.zeros(0, np.float32), 0.5)
    assert vals.shape == (0,) and idxs.shape == (0,)


def test_topp_cpu_matches_a_cumulative_sum():
    rng = np.random.default_rng(3)
    probs = (rng.random(200) / 150).astype(np.float32)
    for p in (0.1, 0.5, 0.999):
        vals, idxs = qd.topp_cpu(probs, p)
        order = sorted(range(len(probs)), key=lambda i: (-float(probs[i]), i))
        sums = np.cumsum(probs[order], dtype=np.float32)  # sequential float32 additions
        reached = np.nonzero(sums >= np.float32(p))[0]
        expected = int(reached[0]) + 1 if len(reached) else len(order)
        assert idxs.tolist() == order[:expected]


# ------------------------------------------------- the rounds, transcribed word for word (slow)

def rounds_topk(x, k):
    """k rounds over a taken-mask: pos is the first untaken j, replaced by any later untaken j
    with x[j] > x[pos]; pos is taken and appended."""
    taken = [False] * len(x)
    order = []
    for _ in range(k):
        pos = None
        for j in range(len(x)):
            if taken[j]:
                continue
            if pos is None or x[j] > x[pos]:
                pos = j
        taken[pos] = True
        order.append(pos)
    return order


def rounds_topp(x, p):
    """The whole row in round order, cut after the entry whose float32 running sum reaches p."""
    order = rounds_topk(x, len(x))
    total = np.float32(0)
    for j, i in enumerate(order):
        total = np.float32(total + x[i])
        if total >= np.float32(p):
            return order[: j + 1]
    return order


def small_rows(alphabet, seed, count=400, longest=10):
    rng = np.random.default_rng(seed)
    pool = np.array(alphabet, np.float32)
    return [pool[rng.integers(0, len(pool), size=rng.integers(0, longest + 1))] for _ in range(count)]


# NaNs of both signs, both zeros, ties and infinities
TOPK_ALPHABET = [NAN, -NAN, -0.0, 0.0, 1.0, -1.0, 2.0, 2.0, np.inf, -np.inf]


def test_topk_cpu_equals_the_rounds_on_every_k():
    for x in small_rows(TOPK_ALPHABET, seed=21):
        xs = [np.float32(v) for v in x]
        for k in range(len(x) + 1):
            vals, idxs = qd.topk_cpu(x, k)
            want = rounds_topk(xs, k)
            assert idxs.tolist() == want, (x.tolist(), k)
            assert oracle.bits(vals).tolist() == oracle.bits(x[want]).tolist(), (x.tolist(), k)


@pytest.mark.parametrize("seed", [22, 24])
def test_topk_cpu_equals_the_rounds_on_longer_rows(seed):
    # short prefixes (k up to n / 16) and long ones are found in different ways; NaNs that follow
    # entries taken late are taken late too
    rng = np.random.default_rng(seed)
    x = np.array(TOPK_ALPHABET, np.float32)[rng.integers(0, len(TOPK_ALPHABET), size=200)]
    x[:3] = rng.integers(-3, 3, size=3)
    xs = [np.float32(v) for v in x]
    for k in (1, 2, 3, 7, 12, 13, 40, 199, 200):
        vals, idxs = qd.topk_cpu(x, k)
        want = rounds_topk(xs, k)
        assert idxs.tolist() == want, k
        assert oracle.bits(vals).tolist() == oracle.bits(x[want]).tolist(), k


def test_topp_cpu_equals_the_rounds():
    alphabet = [NAN, 0.0, -0.0, 0.125, 0.25, 0.25, 0.5]
    for x in small_rows(alphabet, seed=23):
        xs = [np.float32(v) for v in x]
        for p in (0.125, 0.3, 0.5, 0.75, 1.0):
            vals, idxs = qd.topp_cpu(x, p)
            want = rounds_topp(xs, p)
            assert idxs.tolist() == want, (x.tolist(), p)
            assert oracle.bits(vals).tolist() == oracle.bits(x[want]).tolist(), (x.tolist(), p)
