"""Eta and n-sigma: thresholds from the row's entropy and from its mean and deviation."""

import numpy as np
import pytest

import _quandrel as qd

LN2 = np.log(2.0)
QUARTERS = np.array([0.0, -LN2, -2 * LN2, -2 * LN2], np.float32)  # weights 1, 1/2, 1/4, 1/4


def kept_tokens(fn, x, param):
    return {fn(np.asarray(x, np.float32), param, 1.0, s) for s in range(300)}


@pytest.mark.parametrize("eta, kept", [(1.0, {0}), (0.5, {0, 1}), (0.4, {0, 1, 2, 3})])
def test_eta_threshold_from_the_entropy(eta, kept):
    # H = 1.75 ln 2, so the bar is eta * 2^-1.75 = 0.297 eta against probabilities 1/2, 1/4, 1/8
    assert kept_tokens(qd.sample_eta_cpu, QUARTERS, eta) == kept


@pytest.mark.parametrize("nsigma, kept", [(1.0, {0, 1}), (0.999, {0}), (3.0, {0, 1})])
def test_nsigma_keeps_logits_at_the_bar(nsigma, kept):
    # logits 0 and -2: mean -1, deviation 1; nsigma = 1 puts the bar exactly on -2, which stays
    assert kept_tokens(qd.sample_nsigma_cpu, [0.0, -2.0], nsigma) == kept


def test_nsigma_of_equal_logits_keeps_everything():
    assert kept_tokens(qd.sample_nsigma_cpu, np.full(5, 3.0), 1e-3) == set(range(5))
