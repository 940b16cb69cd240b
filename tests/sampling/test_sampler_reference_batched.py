"""The batched _cpu samplers: row i is the single-row sampler with seeds[i]."""

import numpy as np
import pytest

import _quandrel as qd

import sampler_oracle as oracle
from sampler_cases import STRATEGIES

BATCHED = [s for s in STRATEGIES if s.name != "mirostat"]
ROWS, N = 33, 50
SEEDS = np.array([-1, 0, 2**63 - 1, -(2**63)] + list(range(29)), np.int64) * 7919 + 3


def batch(seed=4):
    x = np.random.default_rng(seed).normal(0, 2, (ROWS, N)).astype(np.float32)
    x[3, :40] = -np.inf  # a mostly masked row
    x[5] = 0.0  # a row of ties
    return x


@pytest.mark.parametrize("strategy", BATCHED, ids=lambda s: s.id)
@pytest.mark.parametrize("t", [1.0, 0.6])
def test_rows_match_single_row_calls(strategy, t):
    x = batch()
    fn = getattr(qd, f"sample_{strategy.name}_batched_cpu")
    got = fn(x, ROWS, N, *strategy.params, t, SEEDS)
    assert got.dtype == np.int64 and got.shape == (ROWS,)
    unsigned = [int(s) & oracle.MASK64 for s in SEEDS]
    assert got.tolist() == [strategy.call(qd, x[r], t, unsigned[r]) for r in range(ROWS)]


def test_mirostat_rows_match_single_row_calls():
    x = batch()
    mus = np.linspace(0.5, 9.0, ROWS).astype(np.float32)
    tokens, new_mus = qd.sample_mirostat_batched_cpu(x, ROWS, N, mus, 4.0, 0.3, 0.9, SEEDS)
    assert tokens.dtype == np.int64 and new_mus.dtype == np.float32
    for r in range(ROWS):
        single = qd.sample_mirostat_cpu(x[r], float(mus[r]), 4.0, 0.3, 0.9, int(SEEDS[r]) % 2**64)
        assert (tokens[r], new_mus[r]) == single


@pytest.mark.parametrize("strategy", BATCHED, ids=lambda s: s.id)
def test_empty_batch_and_seeds_of_any_shape(strategy):
    fn = getattr(qd, f"sample_{strategy.name}_batched_cpu")
    empty = fn(np.zeros((0, 4), np.float32), 0, 4, *strategy.params, 1.0, [])
    assert empty.dtype == np.int64 and empty.shape == (0,)
    x = batch()[:4]
    flat = fn(x, 4, N, *strategy.params, 1.0, [5, 6, 7, 8])
    assert fn(x, 4, N, *strategy.params, 1.0, [[5], [6], [7], [8]]).tolist() == flat.tolist()


def test_empty_mirostat_batch():
    tokens, mus = qd.sample_mirostat_batched_cpu(np.zeros((0, 4), np.float32), 0, 4, [], seeds=[])
    assert tokens.shape == (0,) and mus.shape == (0,) and mus.dtype == np.float32
