"""The DRY scan and rewrite on the device, read back before sampling (through a test-only module)
and compared bit for bit with an independent model; and the two grow-only buffers."""

import numpy as np
import pytest

import dry_oracle as oracle
import penalty_oracle
from cudart import ERROR_MEMORY_ALLOCATION

probe = pytest.importorskip("quandrel_dry_probe")

pytestmark = pytest.mark.device

F32 = np.float32


def row_logits(n, seed):
    x = (np.random.default_rng(seed).standard_normal(n) * 4).astype(F32)
    x[::7] = 0.0
    x[3::11] = -0.0
    return x


# (history, allowed_length): the cases worked through in the design, then the corners of the scan
HISTORIES = [
    ([], 2),
    ([5, 6], 2),                          # no longer than allowed_length
    ([5, 6, 7], 3),
    ([5, 6, 7, 5, 6], 2),                 # 7 followed the final run 5 6
    ([5, 7, 9, 5, 7], 2),
    ([1, 2, 3, 4, 9, 1, 2, 3, 4], 2),     # runs of lengths 2, 3 and 4 before 9: exponent 3
    ([1, 1, 1, 1, 1, 1], 1),              # overlapping occurrences
    ([1, 2, 1, 2, 1, 2, 1], 2),
    ([4, 8, 3, 5, 8, 3, 6, 8, 3], 2),     # two followers of one run
    ([2, 8, 3, 5, 9, 8, 3, 6, 1, 8, 3], 2),
    ([1, 2, 7, 3, 1, 2, 7, 4, 0, 2, 7], 2),   # a breaker ahead of 2 7 keeps 3 and 4 at exponent 1
    ([1, 2, 3, 9, 1, 2, 3], 1),
    ([1, 2, 3, 9, 1, 2, 3], 4),
    (list(range(40)) * 2, 2),             # the window cuts into a long repeat
    ([5, 6, 3] + list(range(10, 72)) + [5, 6], 2),  # the earlier 5 6 3 lies outside the window
    ([3, 4, 1000, 3, 4], 1),              # a follower outside the vocabulary changes nothing
    ([3, 4, 2**32 + 5, 3, 4, 2**33 + 7, 3, 4, 6 - 2**32, 3, 4], 2),  # 2^32 + 5 is not token 5
    ([3, 4, 2**32 + 5, 3, 4, 5, 3, 4], 2),
    ([3, 4, -2, 3, 4, 2**63 - 1, 3, 4], 2),
    (list(range(60)) + [1, 2, 3, 1], 1),
    ([7] * 64, 63),
    ([7] * 70, 64),                       # allowed_length 64: nothing can repeat
]


@pytest.mark.parametrize("multiplier", [1.75, 1.0, 3.0, 1e30])
@pytest.mark.parametrize("history,allowed", HISTORIES, ids=lambda v: str(v)[:40])
def test_single_row_rewrite_matches_the_model(history, allowed, multiplier):
    x = row_logits(300, len(history))
    ids = np.array(history, np.int64)
    got = probe.rewrite(x, ids, allowed_length=allowed, multiplier=multiplier)
    penalty_oracle.assert_same_bits(got, oracle.rewrite(x, history, allowed, multiplier))


def test_random_histories_of_a_small_alphabet(rt):
    rng = np.random.default_rng(5)
    for trial in range(60):
        n = int(rng.integers(5, 40))
        history = rng.integers(0, min(n, 4), int(rng.integers(0, 90))).tolist()
        allowed = int(rng.integers(1, 5))
        multiplier = float(rng.choice([1.25, 1.75, 2.5]))
        x = row_logits(n, trial)
        got = probe.rewrite(x, np.array(history, np.int64), allowed_length=allowed,
                            multiplier=multiplier)
        penalty_oracle.assert_same_bits(got, oracle.rewrite(x, history, allowed, multiplier))


def test_an_overflowing_factor_keeps_zero_logits_zero():
    x = np.array([0.0, -0.0, 2.0, -2.0], F32)
    run = list(range(7, 17))  # every token follows a repeat of this run: exponent 10
    history = run + [0] + run + [1] + run + [2] + run + [3] + run
    got = probe.rewrite(x, np.array(history, np.int64), allowed_length=1, multiplier=1e30)
    assert oracle.exponents(history, 1)[3] == 10
    penalty_oracle.assert_same_bits(got, np.array([0.0, -0.0, 0.0, -np.inf], F32))


def test_rows_rewrite_each_row_with_its_own_history():
    rng = np.random.default_rng(9)
    rows, n = 32, 45
    x = np.stack([row_logits(n, r) for r in range(rows)])
    histories = [rng.integers(0, 3 + r % 5, int(rng.integers(0, 80))).tolist() for r in range(rows)]
    histories[4] = []
    histories[5] = [1, 2, 3, 2**32 + 1, 1, 2, 3]
    ids = np.array([t for h in histories for t in h], np.int64)
    offs = np.cumsum([0] + [len(h) for h in histories]).astype(np.int64)
    for allowed, multiplier in ((2, 1.75), (1, 3.0), (3, 1e30)):
        got = probe.rewrite(x, ids, offs, allowed_length=allowed, multiplier=multiplier)
        expected = np.stack([oracle.rewrite(x[r], histories[r], allowed, multiplier)
                             for r in range(rows)])
        penalty_oracle.assert_same_bits(got, expected)


def test_buffers_only_grow_and_keep_the_old_one_when_growing_fails(hd):
    scratch = probe.scratch_buffer(1000)
    assert probe.scratch_buffer(10) == scratch
    pairs = probe.pairs_buffer(2)
    assert probe.pairs_buffer(1) == pairs
    hd.reset_counters()
    hd.fail_call("cudaMalloc", 1, ERROR_MEMORY_ALLOCATION)
    with pytest.raises(RuntimeError) as info:
        probe.scratch_buffer(5000)
    assert str(info.value) == "dry scratch alloc failed"
    hd.fail_call("cudaMalloc", 1, ERROR_MEMORY_ALLOCATION)
    with pytest.raises(RuntimeError) as info:
        probe.pairs_buffer(40)
    assert str(info.value) == "dry pairs alloc failed"
    assert hd.get_last_error() == 0
    assert probe.scratch_buffer(1000) == scratch and probe.pairs_buffer(2) == pairs
    assert hd.counter("frees") == 0
    grown = probe.scratch_buffer(5000)
    assert probe.scratch_buffer(4999) == grown
    assert hd.counter("mallocs") == 1 and hd.counter("frees") == 1
    with pytest.raises(RuntimeError, match="^dry pairs alloc failed$"):
        probe.pairs_buffer(2**62)
