"""Top-k sampling on the device: a draw among the k' = min(k, n) best entries."""

import numpy as np
import pytest

import _quandrel as qd

import device_sampler_model as model
from sampler_rows import assert_flavours_agree, assert_matches_cpu, chi_square, level_row, raw

pytestmark = pytest.mark.device

CASES = {
    "few of a short row": (level_row([(0, 2), (1, 3), (2, 30)], seed=1), 4),
    "k beyond the row": (level_row([(0, 3), (3, 9)], seed=2), 50),
    "k past the first window": (level_row([(0, 900), (1, 600), (4, 5000)], seed=3), 3000),
    "masked entries inside k": (level_row([(0, 4), (2, 4)], seed=4, masked=300), 308),
}


@pytest.mark.parametrize("name", CASES)
def test_topk_draws_the_models_token(name):
    x, k = CASES[name]
    assert_flavours_agree(model.topk, qd.sample_topk, qd.sample_topk_launch, x, k)


def test_topk_with_k_one_returns_the_first_of_equal_maxima():
    x = np.array([1.0, 2.0, 2.0, -1.0], np.float32)
    assert {qd.sample_topk(x, 1, seed=s) for s in range(20)} == {1}


def test_topk_never_draws_a_masked_entry():
    x = level_row([(0, 2), (5, 10)], seed=5, masked=500)
    assert all(np.isfinite(x[qd.sample_topk(x, 512, seed=s)]) for s in range(200))


def test_topk_on_a_nan_row_falls_back_to_the_last_kept_entry():
    # a NaN on top makes every weight NaN; no running sum reaches the target
    assert qd.sample_topk(np.array([1, np.nan, 3, 2], np.float32), 3, seed=1) == 3


def test_topk_frequencies_follow_the_weights():
    x = np.array([0.0, -0.5, -1.0, -1.5, -4.0, -9.0], np.float32)
    counts = np.bincount([qd.sample_topk(x, 4, t=0.8, seed=s) for s in range(2000)], minlength=6)
    assert counts[4:].sum() == 0
    w = np.exp(x[:4] / 0.8)
    assert chi_square(counts[:4], w / w.sum()) < 16.3  # 3 degrees of freedom, p = 0.001


@pytest.mark.parametrize("name", CASES)
def test_topk_agrees_with_the_cpu_reference(name):
    x, k = CASES[name]
    assert_matches_cpu(qd.sample_topk_cpu, qd.sample_topk, x, k)
