"""Eta sampling on the device: keep w / T >= eta * min(1, e^-H)."""

import numpy as np
import pytest

import _quandrel as qd

import device_sampler_model as model
from sampler_rows import assert_flavours_agree, assert_matches_cpu, level_row

pytestmark = pytest.mark.device

CASES = {
    "short row": (level_row([(0, 2), (2, 6), (6, 40)], seed=1), 0.5),
    "loose eta keeps everything": (level_row([(0, 2), (1, 6)], seed=2), 0.001),
    "kept set past the first window": (level_row([(0, 1300), (1, 1300), (14, 9000)], seed=3), 0.2),
    "masked entries": (level_row([(0, 2), (2, 6), (8, 40)], seed=4, masked=2000), 0.5),
}


@pytest.mark.parametrize("name", CASES)
def test_eta_draws_the_models_token(name):
    x, eta = CASES[name]
    assert_flavours_agree(model.eta, qd.sample_eta, qd.sample_eta_launch, x, eta)


def test_eta_cut_survives_masked_entries():
    # a zero weight adds nothing to S: the entropy, and with it the cut below level 2, stay put
    x = level_row([(0, 2), (2, 6), (8, 40)], seed=4, masked=2000)
    assert all(x[qd.sample_eta(x, 0.5, seed=s)] > -2.0 for s in range(300))


@pytest.mark.parametrize("name", CASES)
def test_eta_agrees_with_the_cpu_reference(name):
    x, eta = CASES[name]
    assert_matches_cpu(qd.sample_eta_cpu, qd.sample_eta, x, eta)
