"""Every single-row CPU reference sampler against the numpy oracle of its rule: token for token on
rows whose answer is exact, in distribution (chi-square at fixed seeds) on random rows, and never a
masked token."""

import numpy as np
import pytest

import _quandrel as qd

import sampler_oracle as oracle
from sampler_cases import CHI_SEEDS, EXACT_ROWS, STRATEGIES, random_row

SEEDS = list(range(60)) + [oracle.SEED_DRAW_ZERO, oracle.SEED_DRAW_ONE, 2**64 - 1]


@pytest.mark.parametrize("strategy", STRATEGIES, ids=lambda s: s.id)
@pytest.mark.parametrize("row", EXACT_ROWS, ids=lambda r: r[0])
def test_token_for_token_on_exact_rows(strategy, row):
    _, logits, t = row
    got = [strategy.call(qd, logits, t, seed) for seed in SEEDS]
    expected = [strategy.expected(logits, t, seed) for seed in SEEDS]
    assert got == expected


def test_exact_rows_have_exact_weights():
    # the fixtures' premise: every weight is 0 or a power of two
    for name, logits, t in EXACT_ROWS:
        if name == "separated":
            continue
        _, _, w = oracle.ordered(logits, t)
        w = w[w > 0]
        assert np.all(np.exp2(np.round(np.log2(w))) == w), name


@pytest.mark.parametrize("strategy", STRATEGIES, ids=lambda s: s.id)
@pytest.mark.parametrize("t", [1.0, 0.7])
def test_distribution_on_random_rows(strategy, t):
    logits = random_row()
    tokens = [strategy.call(qd, logits, t, seed) for seed in CHI_SEEDS]
    assert oracle.chi_square_agrees(tokens, strategy.distribution(logits, t))


def masked(logits, where_seed=11, extra=25):
    """The row with -inf logits inserted at random places; returns it and the map from the
    compact row's indices to the new ones."""
    rng = np.random.default_rng(where_seed)
    n = len(logits) + extra
    masked_at = np.sort(rng.choice(n, extra, replace=False))
    keep = np.setdiff1d(np.arange(n), masked_at)
    out = np.full(n, -np.inf, np.float32)
    out[keep] = logits
    return out, keep


@pytest.mark.parametrize("strategy", STRATEGIES, ids=lambda s: s.id)
def test_masked_tokens_change_nothing_and_are_never_drawn(strategy):
    # a masked (-inf) token has weight 0: it adds nothing to any sum (eta's and typical's
    # entropy, n-sigma's moments would be NaN otherwise) and the draw never lands on it
    logits = random_row(n=30, seed=5)
    full, new_index = masked(logits)
    for seed in range(300):
        compact = strategy.call(qd, logits, 1.0, seed)
        assert strategy.call(qd, full, 1.0, seed) == new_index[compact]


@pytest.mark.parametrize("strategy", STRATEGIES, ids=lambda s: s.id)
def test_mostly_masked_row_draws_only_live_tokens(strategy):
    x = np.full(3000, -np.inf, np.float32)
    live = [17, 1500, 2999]
    x[live] = [0.0, -0.5, -30.0]
    assert {strategy.call(qd, x, 1.0, seed) for seed in range(200)} <= set(live)


NAN = np.float32(np.nan)


@pytest.mark.parametrize("strategy", STRATEGIES, ids=lambda s: s.id)
@pytest.mark.parametrize(
    "logits",
    [
        [0.0, NAN, -1.0, 2.0],
        [NAN, NAN],
        [np.inf, 0.0, -1.0],
        [np.inf, np.inf, 1.0],
        [-np.inf, -np.inf, -np.inf],
        [-np.float32(np.nan), 1.0, 0.5],
    ],
    ids=["nan_inside", "all_nan", "plus_inf", "two_plus_inf", "all_masked", "negative_nan"],
)
def test_rows_with_nan_or_infinity_give_a_token_of_the_row(strategy, logits):
    # the order and the decisions of such rows are the implementation's, but the token is one of
    # the row's and the same for the same seed
    x = np.array(logits, np.float32)
    for seed in range(20):
        token = strategy.call(qd, x, 1.0, seed)
        assert 0 <= token < len(x)
        assert strategy.call(qd, x, 1.0, seed) == token


def test_nan_weight_in_kept_prefix_falls_back_to_last_kept():
    # +inf on top: w_0 = exp(inf - inf) is NaN, every running sum is NaN, and the walk reaches
    # no target: the draw is the last kept position
    x = np.array([0.0, np.inf, -1.0, -2.0], np.float32)  # order 1, 0, 2, 3
    assert {qd.sample_topk_cpu(x, 3, 1.0, s) for s in range(20)} == {2}
    assert {qd.sample_topk_cpu(x, 4, 1.0, s) for s in range(20)} == {3}
