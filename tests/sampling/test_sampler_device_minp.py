"""Min-p sampling on the device: the kept set w >= min_p of the whole row, token for token."""

import numpy as np
import pytest

import _quandrel as qd

import device_sampler_model as model
from sampler_rows import assert_flavours_agree, assert_matches_cpu, level_row, raw

pytestmark = pytest.mark.device

CASES = {
    # level 2 weighs exactly 0.25: an equal weight is kept
    "boundary weight kept": (level_row([(0, 3), (1, 5), (2, 9), (4, 20)], seed=1), 0.25),
    "single top": (level_row([(0, 1), (1, 40)], seed=2), 1.0),
    "kept set past the first window": (level_row([(0, 1500), (1, 1000), (5, 20000)], seed=3), 0.5),
    "masked entries": (level_row([(0, 2), (3, 5)], seed=4, masked=3000), 1e-9),
    "whole long row kept": (level_row([(0, 700), (1, 2000)], seed=5), 0.5),
}


@pytest.mark.parametrize("name", CASES)
def test_minp_draws_the_models_token(name):
    x, min_p = CASES[name]
    assert_flavours_agree(model.minp, qd.sample_minp, qd.sample_minp_launch, x, min_p)


def test_minp_never_draws_a_masked_entry():
    x = level_row([(0, 3), (8, 50)], seed=9, masked=5000)
    for seed in range(200):
        assert np.isfinite(x[qd.sample_minp(x, 1e-9, seed=seed)])


def test_minp_on_rows_with_nan_and_infinity():
    # +inf on top: its weight is NaN (kept), every finite weight 0, so it is drawn
    assert qd.sample_minp(np.array([1, np.inf, 3], np.float32), 0.5, seed=3) == 1
    # a NaN on top makes every weight NaN: all kept, no running sum reaches the NaN target, and
    # the last position of the order (the smallest value) is drawn
    x = np.array([1, np.nan, 3, 2], np.float32)
    assert qd.sample_minp(x, 0.5, seed=3) == 0
    assert raw(qd.sample_minp_launch, x, 0.5, seed=3) == 0


def test_minp_temperature_scales_before_the_threshold():
    # at t = 1 the 1 - ln 2 entry weighs 0.5 (kept for min_p 0.4); at t = 0.5 it weighs 0.25
    x = np.array([model.f32(0), np.float32(-0.6931472)] + [-50.0] * 6, np.float32)
    seed = next(s for s in range(100) if model.splitmix_uniform(s) > 0.9)
    assert qd.sample_minp(x, 0.4, t=1.0, seed=seed) == 1
    assert qd.sample_minp(x, 0.4, t=0.5, seed=seed) == 0


@pytest.mark.parametrize("name", CASES)
def test_minp_agrees_with_the_cpu_reference(name):
    x, min_p = CASES[name]
    assert_matches_cpu(qd.sample_minp_cpu, qd.sample_minp, x, min_p)


def test_minp_nan_weight_at_the_end_of_the_kept_prefix_is_the_fallback():
    # a sign-set NaN ranks below every number: its NaN weight is kept, the kept mass and target
    # are NaN, no running sum reaches it, and the last kept position K - 1 is drawn
    nan_low = np.frombuffer(np.uint32(0xFFC00001).tobytes(), np.float32)[0]
    x = np.array([0.0, nan_low, 0.0, 0.0], np.float32)
    assert qd.sample_minp(x, 1e-9, seed=4) == 1
    # behind a weight that fails the threshold it is never reached
    assert qd.sample_minp(np.array([0.0, nan_low, -30.0], np.float32), 0.5, seed=4) == 0
