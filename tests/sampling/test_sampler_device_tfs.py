"""Tail-free sampling on the device: cut where the sorted weights' second difference flattens."""

import numpy as np
import pytest

import _quandrel as qd

import device_sampler_model as model
from sampler_rows import assert_flavours_agree, assert_matches_cpu, level_row

pytestmark = pytest.mark.device

CASES = {
    "short row": (level_row([(0, 1), (1, 1), (2, 1), (4, 1), (8, 20)], seed=1), 0.5),
    "two entries keep both": (np.array([0.0, -1.0], np.float32), 0.1),
    "equal weights keep the window": (np.full(500, -2.0, np.float32), 0.9),
    "cut inside a long row": (level_row([(0, 2), (1, 3), (3, 5000)], seed=2), 0.9),
    # the first window is flat (D = 0): not covered, the next window is the row
    "flat first window": (level_row([(0, 3000), (12, 2000)], seed=3), 0.7),
    "masked entries": (level_row([(0, 1), (1, 2), (5, 3)], seed=4, masked=900), 0.3),
}


@pytest.mark.parametrize("name", CASES)
def test_tfs_draws_the_models_token(name):
    x, z = CASES[name]
    assert_flavours_agree(model.tfs, qd.sample_tfs, qd.sample_tfs_launch, x, z)


def test_tfs_never_draws_a_masked_entry():
    x = level_row([(0, 1), (1, 2)], seed=5, masked=1000)
    assert all(np.isfinite(x[qd.sample_tfs(x, 1.0, seed=s)]) for s in range(200))


@pytest.mark.parametrize("name", CASES)
def test_tfs_agrees_with_the_cpu_reference(name):
    x, z = CASES[name]
    assert_matches_cpu(qd.sample_tfs_cpu, qd.sample_tfs, x, z)
