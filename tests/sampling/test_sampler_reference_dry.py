"""DRY sampling on the CPU: the penalty of an independent model, then min-p with 1e-9."""

import numpy as np
import pytest

import _quandrel as qd

import dry_oracle
import sampler_oracle as oracle

MIN_P = 1e-9


def histories(count, seed=3):
    """Histories from a small alphabet, so that runs repeat, some longer than 64 ids."""
    rng = np.random.default_rng(seed)
    for _ in range(count):
        alphabet = int(rng.integers(2, 6))
        length = int(rng.integers(0, 90))
        yield rng.integers(0, alphabet, length).astype(np.int64)


def row(n=12, seed=9):
    x = np.random.default_rng(seed).normal(0, 1.5, n).astype(np.float32)
    x[0] = 0.0  # a zero logit among the penalised candidates
    return x


@pytest.mark.parametrize("allowed_length, multiplier", [(1, 1.75), (2, 1.75), (3, 4.0), (2, 1e30)])
def test_penalty_then_minp_matches_the_model(allowed_length, multiplier):
    x = row()
    for i, history in enumerate(histories(60)):
        penalised = dry_oracle.rewrite(x, history.tolist(), allowed_length, multiplier)
        assert not np.isnan(penalised).any()  # 1e30^e overflows: a zero logit must stay zero
        for seed in (i, i + 1000):
            got = qd.sample_dry_cpu(x, history, allowed_length, multiplier, 0.8, seed)
            assert got == qd.sample_minp_cpu(penalised, MIN_P, 0.8, seed)


def test_penalised_token_loses_its_weight():
    # history 5 6 7 5 6: 7 followed the run 5 6, its logit 4 becomes 4 / 8 against 3 for token 2
    x = np.zeros(10, np.float32)
    x[7], x[2] = 4.0, 3.0
    draws = [qd.sample_dry_cpu(x, [5, 6, 7, 5, 6], 2, 8.0, 1.0, s) for s in range(400)]
    assert draws.count(2) > draws.count(7) > 0


@pytest.mark.parametrize(
    "history, allowed_length",
    [([], 2), ([4], 2), ([4, 4], 2), ([1, 2, 3] * 30, 64), ([5] * 64, 64)],
)
def test_histories_without_a_penalised_run_change_nothing(history, allowed_length):
    # empty, not longer than allowed_length, or allowed_length 64 (no run fits before the end)
    x = row()
    for seed in range(50):
        expected = qd.sample_minp_cpu(x, MIN_P, 1.0, seed)
        assert qd.sample_dry_cpu(x, history, allowed_length, 1.75, 1.0, seed) == expected


def test_a_long_history_is_range_checked_in_full():
    x = row()
    history = [12] + [1] * 100  # the bad id lies far outside the 64 that are matched
    with pytest.raises(ValueError, match=r"^token_ids values must be in \[0, vocab\)$"):
        qd.sample_dry_cpu(x, history)


def test_batched_rows_match_single_row_calls():
    rows, n = 5, 12
    x = np.stack([row(n, seed) for seed in range(rows)])
    lists = [h for h, _ in zip(histories(rows, seed=8), range(rows))]
    ids = np.concatenate(lists).astype(np.int64)
    offs = np.concatenate([[0], np.cumsum([len(h) for h in lists])]).astype(np.int64)
    seeds = np.array([-5, 0, 1, 2, 2**62], np.int64)
    got = qd.sample_dry_batched_cpu(x, rows, n, ids, offs, 2, 2.5, 0.9, seeds)
    for r in range(rows):
        single = qd.sample_dry_cpu(x[r], lists[r], 2, 2.5, 0.9, int(seeds[r]) % 2**64)
        assert got[r] == single
    empty = qd.sample_dry_batched_cpu(np.zeros((0, n), np.float32), 0, n, [], [0], seeds=[])
    assert empty.shape == (0,) and empty.dtype == np.int64
