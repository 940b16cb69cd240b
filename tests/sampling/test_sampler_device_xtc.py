"""XTC on the device: with the trigger's probability the top_n best entries are skipped."""

import numpy as np
import pytest

import _quandrel as qd

import device_sampler_model as model
from sampler_rows import assert_flavours_agree, assert_matches_cpu, chi_square, level_row
from test_sampler_device_framework import SEED_DRAWING_ONE

pytestmark = pytest.mark.device

CASES = {
    "short row": (level_row([(0, 2), (1, 3), (2, 10)], seed=1), 2, 0.5),
    "always triggered": (level_row([(0, 2), (1, 3), (2, 10)], seed=2), 3, 1.0),
    "skip everything but one": (level_row([(0, 2), (3, 5)], seed=3), 100, 1.0),
    "long row": (level_row([(0, 50), (2, 3000)], seed=4), 10, 0.7),
    "masked entries cap the skip": (level_row([(0, 2), (1, 1)], seed=5, masked=700), 50, 1.0),
    "nothing to exclude": (level_row([(0, 2), (1, 3), (2, 10)], seed=6), 0, 1.0),
}


@pytest.mark.parametrize("name", CASES)
def test_xtc_draws_the_models_token(name):
    x, top_n, probability = CASES[name]
    assert_flavours_agree(model.xtc, qd.sample_xtc, qd.sample_xtc_launch, x, top_n, probability)


def test_xtc_never_skips_onto_masked_entries():
    # skipping the top choice of [0, -inf, -inf] would leave only masked entries
    x = np.array([0.0, -np.inf, -np.inf], np.float32)
    assert {qd.sample_xtc(x, 1, 1.0, seed=s) for s in range(50)} == {0}


def test_xtc_skipping_past_the_row_returns_its_last_entry_unless_the_trigger_draws_one():
    x = np.array([3.0, 1.0, 2.0, 0.5], np.float32)
    assert {qd.sample_xtc(x, 3, 1.0, seed=s) for s in range(40)} == {3}
    # the trigger draws exactly 1.0, which is not below probability 1
    seed = SEED_DRAWING_ONE ^ model.XTC_TAG
    assert qd.sample_xtc(x, 3, 1.0, seed=seed) == model.xtc(x, 3, 1.0, seed=seed)
    assert model.splitmix_uniform(seed ^ model.XTC_TAG) == 1.0


def test_xtc_without_exclusion_is_min_p_sampling():
    x = level_row([(0, 3), (4, 40)], seed=7)
    for seed in range(30):
        want = qd.sample_minp(x, 1e-9, seed=seed)
        assert qd.sample_xtc(x, 0, 1.0, seed=seed) == want
        assert qd.sample_xtc(x, 5, 0.0, seed=seed) == want


def test_xtc_frequencies_follow_the_remaining_weights():
    x = np.array([0.0, -0.3, -0.6, -1.0, -1.2], np.float32)
    counts = np.bincount([qd.sample_xtc(x, 2, 1.0, seed=s) for s in range(2000)], minlength=5)
    assert counts[:2].sum() == 0
    w = np.exp(x[2:])
    assert chi_square(counts[2:], w / w.sum()) < 13.8  # 2 degrees of freedom, p = 0.001


@pytest.mark.parametrize("name", [n for n in CASES if CASES[n][1] != 0])
def test_xtc_agrees_with_the_cpu_reference(name):
    x, top_n, probability = CASES[name]
    assert_matches_cpu(qd.sample_xtc_cpu, qd.sample_xtc, x, top_n, probability)
