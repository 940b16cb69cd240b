"""The batched decode step on the CPU: a repetition penalty over each row's ids, then top-p."""

import numpy as np
import pytest

import _quandrel as qd


def penalise(x, ids, penalty):
    """Each listed id once, from its unpenalised value; a zero stays zero."""
    out = np.array(x, np.float32)
    p = np.float32(penalty)
    for i in set(ids):
        v = x[i]
        out[i] = v / p if v > 0 else (v * p if v != 0 else v)
    return out


def batch(rows=6, n=20, seed=2):
    return np.random.default_rng(seed).normal(0, 2, (rows, n)).astype(np.float32)


@pytest.mark.parametrize("penalty, p, t", [(1.3, 0.9, 1.0), (0.5, 0.6, 0.7), (np.inf, 1.0, 1.0)])
def test_rows_match_top_p_of_the_penalised_row(penalty, p, t):
    x = batch()
    x[1, 4] = 0.0
    lists = [[1, 2, 2], [4, 0], [], [19, 19, 19, 3], [7], list(range(20))]
    ids = np.array(sum(lists, []), np.int64)
    offs = np.cumsum([0] + [len(h) for h in lists]).astype(np.int64)
    for base in range(0, 60, 6):
        seeds = np.arange(base, base + 6, dtype=np.int64) - 30
        got = qd.decode_step_batched_cpu(x, 6, 20, ids, offs, penalty, p, t, seeds)
        for r in range(6):
            row = penalise(x[r], lists[r], penalty)
            assert got[r] == qd.sample_topp_cpu(row, p, t, int(seeds[r]) % 2**64)


def test_infinite_penalty_keeps_a_zero_logit_on_top():
    # a zero logit stays zero (inf * 0 would be NaN); the negative one becomes -inf
    x = np.array([[0.0, -1.0, -0.5]], np.float32)
    for seed in range(100):
        token = qd.decode_step_batched_cpu(x, 1, 3, [0, 1], [0, 2], np.inf, 0.5, 1.0, [seed])
        assert token.tolist() == [0]


def test_no_ids_means_no_penalty():
    x = batch(rows=2)
    got = qd.decode_step_batched_cpu(x, 2, 20, [], [0, 0, 0], 5.0, 0.8, 1.0, [3, 4])
    assert got.tolist() == [qd.sample_topp_cpu(x[r], 0.8, 1.0, 3 + r) for r in range(2)]
    empty = qd.decode_step_batched_cpu(np.zeros((0, 5), np.float32), 0, 5, [], [0], seeds=[])
    assert empty.shape == (0,) and empty.dtype == np.int64
