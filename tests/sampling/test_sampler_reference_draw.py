"""The draw and the order that every CPU reference sampler shares: splitmix_uniform for known seeds
(including the seeds that draw exactly 0.0 and 1.0), the walk's ends, and ties in the order."""

import numpy as np
import pytest

import _quandrel as qd

import sampler_oracle as oracle

SEEDS = [0, 1, 2, 3, 12345, 2**32 + 7, 2**63, 2**64 - 1]


def test_oracle_draw_matches_published_splitmix64_outputs():
    # the first output of SplitMix64 from state 0 and from state 1234567
    assert oracle.mix64(0) == 0xE220A8397B1DCDAF
    assert oracle.mix64(1234567) == 6457827717110365317


def test_seeds_that_draw_exactly_zero_and_one():
    assert oracle.splitmix_uniform(oracle.SEED_DRAW_ZERO) == 0.0
    assert oracle.splitmix_uniform(oracle.SEED_DRAW_ONE) == 1.0
    # the largest draw below 1.0f needs (z >> 11) * 2^-53 below 1 - 2^-25
    below = oracle.seed_mixing_to(((1 << 53) - (1 << 28) - 1) << 11)
    assert oracle.splitmix_uniform(below) == np.nextafter(np.float32(1), np.float32(0))


@pytest.mark.parametrize("seed", SEEDS + [oracle.SEED_DRAW_ZERO, oracle.SEED_DRAW_ONE])
def test_draw_of_known_seeds_through_equal_logits(seed):
    # k = n over 1024 equal logits: the token is the first j with j + 1 >= u * 1024
    x = np.zeros(1024, np.float32)
    u = oracle.splitmix_uniform(seed)
    expected = max(int(np.ceil(np.float64(u) * 1024)) - 1, 0)
    assert qd.sample_topk_cpu(x, 1024, 1.0, seed) == expected
    assert oracle.topk(x, 1024).token_for_seed(seed) == expected


def test_xtc_trigger_sees_exact_zero_and_one():
    # [0, -50]: the trigger skips the top token, so the token tells whether it fired
    row = np.array([0.0, -50.0], np.float32)
    one = oracle.SEED_DRAW_ONE ^ oracle.XTC_TAG
    zero = oracle.SEED_DRAW_ZERO ^ oracle.XTC_TAG
    assert qd.sample_xtc_cpu(row, 1, 1.0, 1.0, one) == 0  # 1.0 > 1.0 fails: not fired
    assert qd.sample_xtc_cpu(row, 1, 1.0, 1.0, zero) == 1
    tiny = float(np.float32(1e-45))  # the smallest float32: fires only on a draw of 0.0
    assert qd.sample_xtc_cpu(row, 1, tiny, 1.0, zero) == 1
    assert all(qd.sample_xtc_cpu(row, 1, tiny, 1.0, s) == 0 for s in SEEDS)


@pytest.mark.parametrize(
    "logits, k, expected",
    [
        ([2.0, 2.0], 1, 0),  # equal values: the lower index first
        ([-0.0, 0.0], 1, 0),  # -0 equals +0
        ([0.0, -0.0, 3.0, 3.0], 2, None),  # two tied tops, the draw between them
        ([1.0, 5.0, 5.0, 5.0], 1, 1),
    ],
)
def test_ties_are_ordered_by_index(logits, k, expected):
    x = np.array(logits, np.float32)
    tokens = {qd.sample_topk_cpu(x, k, 1.0, s) for s in range(64)}
    assert tokens == ({expected} if expected is not None else {2, 3})


def test_temperature_multiplies_by_float32_reciprocal():
    # t = 3: scale = 1/3 as float32; 3 * scale rounds to exactly 1.0 while 1 * scale does not
    # equal 1/3 exactly -- the oracle orders by the same float32 products
    x = np.array([3.0, 0.0, 1.0, 1.0 + 2**-22], np.float32)
    for seed in range(50):
        expect = oracle.topk(x, 4, t=3.0).token_for_seed(seed)
        assert qd.sample_topk_cpu(x, 4, 3.0, seed) == expect


def test_walk_ends():
    # u = 0 draws position 0; u = 1 draws the first position whose running sum reaches the mass,
    # not a trailing kept entry of zero weight
    x = np.array([-1.0, 0.0, 0.0, -200.0], np.float32)
    assert qd.sample_topk_cpu(x, 4, 1.0, oracle.SEED_DRAW_ZERO) == 1
    assert qd.sample_topk_cpu(x, 4, 1.0, oracle.SEED_DRAW_ONE) == 0  # order 1, 2, 0, 3
    assert qd.sample_topk_cpu(np.zeros(3, np.float32), 3, 1.0, oracle.SEED_DRAW_ONE) == 2


def seed_drawing(u):
    """A seed whose draw is exactly u (u a multiple of 2^-53 in [0, 1))."""
    return oracle.seed_mixing_to(int(u * 2**53) << 11)


@pytest.mark.parametrize("u, position", [(0.25, 0), (0.5, 1), (0.75, 2), (0.5 + 2**-24, 2)])
def test_running_sum_equal_to_target_draws_that_position(u, position):
    # four equal weights, mass 4: u = 0.5 makes the target 2.0, the running sum at position 1
    seed = seed_drawing(u)
    assert oracle.splitmix_uniform(seed) == np.float32(u)
    assert qd.sample_topk_cpu(np.zeros(4, np.float32), 4, 1.0, seed) == position
