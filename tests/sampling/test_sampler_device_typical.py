"""Typical sampling on the device: an interval around the most typical entry holding T * typical,
decided by a window only when no larger window could change it."""

import numpy as np
import pytest

import _quandrel as qd

import device_sampler_model as model
from sampler_rows import assert_flavours_agree, assert_matches_cpu, level_row

pytestmark = pytest.mark.device

CASES = {
    "short row": (level_row([(0, 2), (1, 6), (3, 10), (8, 30)], seed=1), 0.4),
    "typical of one covers the row": (level_row([(0, 3), (2, 12)], seed=2), 1.0),
    # the first 1024 candidates are all level 0, yet the most typical entries are the level-1 ones
    # from position 1100 on: a window of equal logits must not close the interval early
    "most typical past the first window": (
        level_row([(0, 1100), (1, 10000), (3, 2000), (5, 37), (200, 900)], seed=3), 0.05),
    # the interval reaches the end of the first window while still short of its mass
    "interval through the window's end": (level_row([(0, 600), (1, 1200), (9, 4000)], seed=4), 0.4),
    "masked entries": (level_row([(0, 2), (1, 6), (3, 10)], seed=5, masked=1500), 0.5),
    # the whole row asked for: the interval ends against the masked tail and the top at once
    "everything over a masked tail": (
        np.concatenate([np.random.default_rng(8).normal(0, 1, 300), np.full(200, -np.inf)])
        .astype(np.float32), 1.0),
}


@pytest.mark.parametrize("name", CASES)
def test_typical_draws_the_models_token(name):
    x, typical = CASES[name]
    assert_flavours_agree(model.typical, qd.sample_typical, qd.sample_typical_launch, x, typical)


def test_typical_interval_stays_inside_the_row_at_both_ends():
    # one very likely entry and a long flat tail: the interval starts in the tail and must grow
    # over the top (left end) and the last entries (right end) without leaving the row
    x = level_row([(0, 1), (3, 200)], seed=6)
    assert_flavours_agree(model.typical, qd.sample_typical, qd.sample_typical_launch, x, 1.0)
    assert all(np.isfinite(x[qd.sample_typical(x, 1.0, seed=s)]) for s in range(100))


def test_typical_never_draws_a_masked_entry():
    x = level_row([(0, 1), (6, 20)], seed=7, masked=3000)
    assert all(np.isfinite(x[qd.sample_typical(x, 1.0, seed=s)]) for s in range(200))


@pytest.mark.parametrize("name", CASES)
def test_typical_agrees_with_the_cpu_reference(name):
    x, typical = CASES[name]
    assert_matches_cpu(qd.sample_typical_cpu, qd.sample_typical, x, typical)
