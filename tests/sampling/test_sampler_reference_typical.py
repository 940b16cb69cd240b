"""Typical sampling: the start token and the interval grown around it, never outside the row."""

import numpy as np
import pytest

import _quandrel as qd

import sampler_oracle as oracle

LN2 = np.log(2.0)
SEEDS = range(300)


def kept_tokens(x, typical):
    return {qd.sample_typical_cpu(np.asarray(x, np.float32), typical, 1.0, s) for s in SEEDS}


def test_equal_deviations_grow_to_the_left():
    # one token at 0, one at -ln2, four at -2 ln2: the entropy is exactly ln2, so the middle
    # token starts and both neighbours lie ln2 away
    x = np.array([-2 * LN2, 0.0, -2 * LN2, -LN2, -2 * LN2, -2 * LN2], np.float32)
    assert kept_tokens(x, 0.3) == {1, 3}  # the top joins, not a -2 ln2 token
    assert oracle.typical(x, 0.3).tokens.tolist() == [1, 3]


def interval_ends(x, typical):
    """The tokens at the interval's ends: a draw of 0.0 takes its first position, a draw of 1.0
    its last."""
    x = np.asarray(x, np.float32)
    return (
        qd.sample_typical_cpu(x, typical, 1.0, oracle.SEED_DRAW_ZERO),
        qd.sample_typical_cpu(x, typical, 1.0, oracle.SEED_DRAW_ONE),
    )


@pytest.mark.parametrize(
    "typical, ends",
    [(0.5, (3, 3)), (0.95, (3, 0)), (1.0, (3, 2))],
)
def test_start_at_the_top_can_only_grow_right(typical, ends):
    # a dominant top: its surprise lies closest to the entropy; order 3, 0, 1, 2
    x = np.array([-3.0, -3.5, -4.0, 0.0], np.float32)
    assert interval_ends(x, typical) == ends


def test_interval_at_the_row_end_grows_left():
    # one token at 0, three at -1, three at -1.3: the start is the first -1 token; the interval
    # grows right to the row's end and only then takes the top on its left
    x = np.array([-1.3, -1.0, 0.0, -1.0, -1.3, -1.0, -1.3], np.float32)  # order 2 1 3 5 0 4 6
    assert interval_ends(x, 0.5) == (1, 4)
    assert interval_ends(x, 0.9) == (2, 6)
    kept = oracle.typical(x, 0.9)
    assert (kept.tokens[0], kept.tokens[-1]) == (2, 6)


def test_single_token_and_tied_rows_stay_inside():
    assert interval_ends([5.0], 1.0) == (0, 0)
    assert interval_ends([0.0, 0.0, 0.0], 1.0) == (0, 2)  # equal deviations: the first starts
@pytest.mark.parametrize("n", [2, 3, 50])
def test_typical_of_one_grows_over_the_whole_row(n):
    x = np.random.default_rng(n).normal(0, 1, n).astype(np.float32)
    kept = oracle.typical(x, 1.0)
    assert sorted(kept.tokens.tolist()) == list(range(n))
    assert kept_tokens(x, 1.0) <= set(range(n))
