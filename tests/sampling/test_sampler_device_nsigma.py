"""N-sigma sampling on the device: keep s >= max + mean - nsigma * sd over the whole row."""

import numpy as np
import pytest

import _quandrel as qd

import device_sampler_model as model
from sampler_rows import (assert_flavours_agree, assert_matches_cpu, level_logit, level_row,
                          narrowed_moments_row)
from selection_oracle import narrowing_digit

pytestmark = pytest.mark.device

CASES = {
    "short row": (level_row([(0, 3), (1, 5), (4, 10), (12, 30)], seed=1), 1.0),
    "equal logits keep every entry": (np.full(700, 1.5, np.float32), 0.5),
    "kept set past the first window": (level_row([(0, 1500), (1, 1500), (20, 6000)], seed=3), 1.0),
    # the masked entries add nothing to the moments, so the cut still falls between the levels
    "masked entries": (level_row([(0, 4), (1, 4), (10, 12)], seed=4, masked=1500), 0.8),
    "first window narrowed at the top digit": (narrowed_moments_row(), 1.04),
}


@pytest.mark.parametrize("name", CASES)
def test_nsigma_draws_the_models_token(name):
    x, nsigma = CASES[name]
    assert_flavours_agree(model.nsigma, qd.sample_nsigma, qd.sample_nsigma_launch, x, nsigma)


def test_nsigma_masked_entries_leave_the_cut_in_place():
    # over the 20 unmasked entries the cut keeps levels 0 and 1; counting the 1500 masked ones in
    # the mean and deviation would pull the cut up to level 0 alone
    x = level_row([(0, 4), (1, 4), (10, 12)], seed=4, masked=1500)
    drawn = {float(x[qd.sample_nsigma(x, 0.8, seed=s)]) for s in range(300)}
    assert drawn == {float(level_logit(0)), float(level_logit(1))}


def test_nsigma_counts_the_unmasked_entries_apart_from_the_narrowing_digit():
    # the radix rounds leave their narrowing digit (7 here) in the workspace before the moments
    # are summed: the unmasked count must not pick it up, or the cut moves above level 1
    x = narrowed_moments_row()
    assert narrowing_digit(x, 1024) == 7
    drawn = {float(x[qd.sample_nsigma(x, 1.04, seed=s)]) for s in range(60)}
    assert drawn == {float(level_logit(0)), float(level_logit(1))}


@pytest.mark.parametrize("name", CASES)
def test_nsigma_agrees_with_the_cpu_reference(name):
    x, nsigma = CASES[name]
    assert_matches_cpu(qd.sample_nsigma_cpu, qd.sample_nsigma, x, nsigma)
