"""Top-a sampling on the device: keep w >= top_a / T."""

import numpy as np
import pytest

import _quandrel as qd

import device_sampler_model as model
from sampler_rows import assert_flavours_agree, assert_matches_cpu, level_row

pytestmark = pytest.mark.device

CASES = {
    # T = 4 + 2 + 0.5 = 6.5: top_a 0.5 keeps w >= 1/13 (levels 0 to 2)
    "short row": (level_row([(0, 4), (1, 4), (2, 2), (5, 16)], seed=1), 0.5),
    # T = 4: top_a 0.9 asks w >= 0.225 of weights 1 and 0.125: only the top four
    "only the top ties": (level_row([(0, 3), (3, 8)], seed=2), 0.9),
    "kept set past the first window": (level_row([(0, 1200), (1, 2000), (9, 8000)], seed=3), 0.01),
    "masked entries": (level_row([(0, 2), (2, 6)], seed=4, masked=2500), 0.001),
}


@pytest.mark.parametrize("name", CASES)
def test_topa_draws_the_models_token(name):
    x, top_a = CASES[name]
    assert_flavours_agree(model.topa, qd.sample_topa, qd.sample_topa_launch, x, top_a)


def test_topa_never_draws_a_masked_entry():
    x = level_row([(0, 1), (4, 40)], seed=5, masked=4000)
    assert all(np.isfinite(x[qd.sample_topa(x, 1e-6, seed=s)]) for s in range(200))


def test_topa_on_a_nan_row_keeps_everything_and_draws_the_last_of_the_order():
    # a NaN on top makes T and every weight NaN: every threshold test passes, no running sum
    # reaches the NaN target
    x = np.array([2.0, np.nan, 1.0], np.float32)
    assert qd.sample_topa(x, 0.5, seed=1) == 2


@pytest.mark.parametrize("name", CASES)
def test_topa_agrees_with_the_cpu_reference(name):
    x, top_a = CASES[name]
    assert_matches_cpu(qd.sample_topa_cpu, qd.sample_topa, x, top_a)
