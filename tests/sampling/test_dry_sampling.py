"""DRY sampling: the token of min-p sampling at 1e-9 on the row that the independent model
penalises, for the same seed and temperature; the argument rules and failure labels."""

import math

import numpy as np
import pytest

import _quandrel as qd

import dry_oracle as oracle
from cudart import ERROR_INVALID_VALUE, ERROR_MEMORY_ALLOCATION, DeviceArray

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
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == text
    assert hd.counter("mallocs") == 0


@pytest.mark.parametrize("args,text", LAUNCHER_REFUSALS)
def test_launcher_refusals(hd, args, text):
    hd.reset_counters()
    with pytest.raises(ValueError) as info:
        qd.sample_dry(X, *args)
    assert str(info.value) == text
    assert hd.counter("h2d_bytes") == X.nbytes + H.nbytes and hd.counter("launches") == 0
    with DeviceArray(X) as dx, DeviceArray(H) as di:
        with pytest.raises(ValueError) as info:
            qd.sample_dry_launch(dx.ptr, 4, di.ptr, 2, *args[1:])
        assert str(info.value) == text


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
