"""Mirostat on the device: keep w >= T * 2^-mu, then move mu toward the target surprise tau."""

import numpy as np
import pytest

import _quandrel as qd

import device_sampler_model as model
from cudart import DeviceArray
from sampler_rows import SEEDS, level_row, raw

pytestmark = pytest.mark.device

CASES = {
    # T = 2 + 2 + 1 = 5: mu 3 keeps w >= 5/8 (level 0 only)
    "short row": (level_row([(0, 2), (1, 4), (2, 4), (7, 32)], seed=1), 3.0),
    "loose mu": (level_row([(0, 2), (1, 4), (3, 30)], seed=2), 12.0),
    "kept set past the first window": (level_row([(0, 1500), (1, 1000), (12, 9000)], seed=3), 13.0),
    "masked entries": (level_row([(0, 3), (2, 8)], seed=4, masked=2500), 9.0),
}


def assert_same_draw(got, want):
    assert got[0] == want[0]
    assert got[1] == pytest.approx(want[1], rel=1e-6)  # log2 of the host library vs numpy


@pytest.mark.parametrize("name", CASES)
def test_mirostat_draws_the_models_token_and_mu(name):
    x, mu = CASES[name]
    for seed in SEEDS:
        want = model.mirostat(x, mu, 5.0, 0.1, seed=seed)
        staged = qd.sample_mirostat(x, mu, seed=seed)
        assert_same_draw(staged, want)
        # the new mu is the device's float32, widened
        assert raw(qd.sample_mirostat_launch, x, mu, seed=seed) == staged
        assert np.float32(staged[1]) == staged[1]


def test_mirostat_with_a_tiny_mu_returns_the_top_and_its_update():
    x = level_row([(0, 1), (1, 10), (2, 10)], seed=5)  # T = 1 + 5 + 2.5 = 8.5
    token, mu = qd.sample_mirostat(x, -4.0, 5.0, 0.5, seed=9)
    assert token == int(np.argmax(x))
    expected = np.float32(-4.0) - np.float32(0.5) * ((np.log2(np.float32(8.5)) - 0) - np.float32(5))
    assert mu == pytest.approx(float(expected), rel=1e-6)


def test_batched_mirostat_is_the_single_row_call_per_row(rt):
    rows = [level_row([(0, 2), (1, 5), (4, 30)], seed=r) for r in range(3)]
    x = np.stack(rows)
    mus = np.array([3.0, 6.0, 0.5], np.float32)
    seeds = np.array([5, -1, 2**62], np.int64)
    tokens, new_mus = qd.sample_mirostat_batched(x, 3, x.shape[1], mus, 5.0, 0.1, 1.0, seeds)
    singles = [qd.sample_mirostat(rows[i], float(mus[i]), seed=int(seeds[i]) & (2**64 - 1))
               for i in range(3)]
    assert tokens.dtype == np.int64 and new_mus.dtype == np.float32
    assert [(int(a), float(b)) for a, b in zip(tokens, new_mus)] == singles
    with DeviceArray(x) as dx:
        launched = qd.sample_mirostat_batched_launch(dx.ptr, 3, x.shape[1], mus, seeds=seeds)
    assert tokens.tolist() == launched[0].tolist() and new_mus.tolist() == launched[1].tolist()


def test_batched_mirostat_with_no_rows_returns_empty_arrays(rt):
    for tokens, mus in (
        qd.sample_mirostat_batched(np.zeros((0, 4), np.float32), 0, 4, np.zeros(0, np.float32),
                                   seeds=np.zeros(0, np.int64)),
        qd.sample_mirostat_batched_launch(0, 0, 4, np.zeros(0, np.float32),
                                          seeds=np.zeros(0, np.int64)),
    ):
        assert tokens.shape == (0,) and tokens.dtype == np.int64
        assert mus.shape == (0,) and mus.dtype == np.float32


def test_batched_mirostat_needs_its_seeds():
    with pytest.raises(TypeError):
        qd.sample_mirostat_batched(np.zeros((1, 4), np.float32), 1, 4, np.zeros(1, np.float32))


@pytest.mark.parametrize("name", CASES)
def test_mirostat_agrees_with_the_cpu_reference(name):
    x, mu = CASES[name]
    for seed in SEEDS:
        want = qd.sample_mirostat_cpu(x, mu, seed=seed)
        assert_same_draw(qd.sample_mirostat(x, mu, seed=seed), want)
