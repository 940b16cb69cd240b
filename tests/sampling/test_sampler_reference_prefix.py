"""Top-k, top-p, min-p and top-a: the edges of their kept prefixes."""

import numpy as np
import pytest

import _quandrel as qd

import sampler_oracle as oracle
from sampler_cases import random_row

ONE = oracle.SEED_DRAW_ONE
SEEDS = range(200)


def tokens(fn, x, *params):
    return {fn(np.asarray(x, np.float32), *params, 1.0, s) for s in list(SEEDS) + [ONE]}


def test_k_beyond_the_row_is_the_whole_row():
    x = random_row(n=23)
    for seed in SEEDS:
        assert qd.sample_topk_cpu(x, 24, 1.0, seed) == qd.sample_topk_cpu(x, 23, 1.0, seed)
        assert qd.sample_topk_cpu(x, 2**31 - 1, 1.0, seed) == qd.sample_topk_cpu(x, 23, 1.0, seed)


@pytest.mark.parametrize(
    "logits, kept",
    [
        ([0.0, 0.0, -200.0, -200.0], {0, 1}),  # weights that underflow to 0 are not kept
        ([0.0, -20.0], {0}),  # 1 + 2e-9 rounds to 1: the running sum reaches T at position 0
        ([-20.0, 0.0, -0.5], {1, 2}),
    ],
)
def test_topp_of_one_stops_where_the_running_sum_reaches_the_total(logits, kept):
    # the seed drawing 1.0 targets the whole kept mass, the last kept position
    assert tokens(qd.sample_topp_cpu, logits, 1.0) == kept


def test_topp_with_tiny_p_keeps_the_top():
    x = random_row(n=50)
    top = int(oracle.order(oracle.scaled(x))[0])
    assert tokens(qd.sample_topp_cpu, x, 1e-30) == {top}


def test_minp_of_one_keeps_ties_and_weights_that_round_to_one():
    # exp(-1e-8) is 1.0f, exp(-1e-3) is not: the first three in the order are kept, and the seed
    # drawing 1.0 reaches the last of them
    x = np.array([0.0, -1e-8, -1e-3, 0.0], np.float32)  # order 0, 3, 1, 2
    assert tokens(qd.sample_minp_cpu, x, 1.0) == {0, 3, 1}
    assert qd.sample_minp_cpu(x, 1.0, 1.0, ONE) == 1


def test_minp_threshold_equal_to_a_weight_keeps_it():
    x = np.array([0.0, -np.log(2), -2 * np.log(2)], np.float32)  # weights 1, 1/2, 1/4
    assert tokens(qd.sample_minp_cpu, x, 0.5) == {0, 1}
    assert tokens(qd.sample_minp_cpu, x, 0.25) == {0, 1, 2}


def test_topa_threshold_scales_with_the_square_of_the_top_probability():
    # weights 1, 1/2, 1/4, 1/4: T = 2, keep w / T >= top_a / T^2, i.e. w >= top_a / 2
    x = np.array([0.0, -np.log(2), -2 * np.log(2), -2 * np.log(2)], np.float32)
    assert tokens(qd.sample_topa_cpu, x, 1.0) == {0, 1}
    assert tokens(qd.sample_topa_cpu, x, 0.5) == {0, 1, 2, 3}
    assert tokens(qd.sample_topa_cpu, x, 0.75) == {0, 1}
