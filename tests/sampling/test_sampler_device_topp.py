"""Top-p sampling on the device: the shortest prefix whose running sum reaches T * p."""

import numpy as np
import pytest

import _quandrel as qd

import device_sampler_model as model
from sampler_rows import assert_flavours_agree, assert_matches_cpu, level_row, raw

pytestmark = pytest.mark.device

CASES = {
    "short row": (level_row([(0, 2), (1, 4), (3, 40)], seed=1), 0.6),
    "p so small the top stands alone": (level_row([(0, 1), (1, 60)], seed=2), 0.001),
    "p of one": (level_row([(0, 3), (2, 20)], seed=3), 1.0),
    "first window through emit and finish": (level_row([(0, 10), (2, 300), (7, 3000)], seed=4),
                                             0.5),
    "kept set past the first window": (level_row([(0, 1024), (6, 30000)], seed=5), 0.9),
    "masked entries": (level_row([(0, 3), (1, 3)], seed=6, masked=2000), 1.0),
}


@pytest.mark.parametrize("name", CASES)
def test_topp_draws_the_models_token(name):
    x, p = CASES[name]
    assert_flavours_agree(model.topp, qd.sample_topp, qd.sample_topp_launch, x, p)


def test_topp_never_draws_a_masked_entry():
    x = level_row([(0, 1), (9, 30)], seed=7, masked=3000)
    assert all(np.isfinite(x[qd.sample_topp(x, 1.0, seed=s)]) for s in range(200))


def test_topp_on_an_infinite_row():
    # +inf makes T NaN: no running sum reaches it, the whole row is kept, the NaN mass draws the
    # last entry of the order
    x = np.array([1, np.inf, 3], np.float32)
    assert qd.sample_topp(x, 0.5, seed=2) == 0
    assert raw(qd.sample_topp_launch, x, 0.5, seed=2) == 0


@pytest.mark.parametrize("name", CASES)
def test_topp_agrees_with_the_cpu_reference(name):
    x, p = CASES[name]
    assert_matches_cpu(qd.sample_topp_cpu, qd.sample_topp, x, p)
