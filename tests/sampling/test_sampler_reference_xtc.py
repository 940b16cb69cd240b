"""XTC: the trigger, the skipped top choices and the kept tail."""

import numpy as np
import pytest

import _quandrel as qd

import sampler_oracle as oracle
from sampler_cases import random_row

SEEDS = range(200)


def fired_seeds(probability, count=50):
    return [s for s in range(10 * count) if oracle.xtc_fires(probability, s)][:count]


@pytest.mark.parametrize("top_n", [3, 4, 1000])
def test_top_n_reaching_the_row_keeps_only_its_last_token(top_n):
    x = np.array([0.0, -1.0, 2.0, -3.0], np.float32)  # order 2, 0, 1, 3
    assert {qd.sample_xtc_cpu(x, top_n, 1.0, 1.0, s) for s in fired_seeds(1.0)} == {3}


def test_probability_one_fires_unless_the_trigger_draws_one():
    x = np.array([0.0, -50.0, -50.0], np.float32)
    assert {qd.sample_xtc_cpu(x, 1, 1.0, 1.0, s) for s in SEEDS} <= {1, 2}
    quiet = oracle.SEED_DRAW_ONE ^ oracle.XTC_TAG
    assert qd.sample_xtc_cpu(x, 1, 1.0, 1.0, quiet) == 0


@pytest.mark.parametrize(
    "logits, top_n",
    [
        ([0.0, -np.inf, -np.inf], 1),
        ([-np.inf, 0.0, -np.inf, -1.0, -np.inf], 5),
        ([0.0, -200.0, -200.0], 2),  # weights that underflow to 0 count as no weight too
    ],
)
def test_skip_stops_at_the_last_token_of_positive_weight(logits, top_n):
    x = np.array(logits, np.float32)
    last_live = int(np.nonzero(oracle.ordered(x)[2] > 0)[0][-1])
    expected = int(oracle.order(oracle.scaled(x))[last_live])
    assert {qd.sample_xtc_cpu(x, top_n, 1.0, 1.0, s) for s in fired_seeds(1.0)} == {expected}


@pytest.mark.parametrize("top_n, probability", [(0, 1.0), (5, 0.0)])
def test_nothing_to_exclude_draws_from_the_whole_row(top_n, probability):
    # no weight floor: the same token as top-k over all n for the same seed
    x = random_row(n=70)
    for seed in SEEDS:
        assert qd.sample_xtc_cpu(x, top_n, probability, 1.0, seed) == qd.sample_topk_cpu(
            x, 70, 1.0, seed
        )


def test_kept_weights_stay_relative_to_the_overall_top():
    # weights 1 | 1/2, 1/4, 1/4 after skipping the top: the tail is drawn 2:1:1
    x = np.array([0.0, -np.log(2), -2 * np.log(2), -2 * np.log(2)], np.float32)
    seeds = fired_seeds(1.0, count=3000)
    got = [qd.sample_xtc_cpu(x, 1, 1.0, 1.0, s) for s in seeds]
    assert oracle.chi_square_agrees(got, {1: 0.5, 2: 0.25, 3: 0.25})
