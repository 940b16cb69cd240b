"""Mirostat: the kept prefix against 2^-mu of the total and the mu update."""

import numpy as np
import pytest

import _quandrel as qd

import sampler_oracle as oracle
from sampler_cases import EXACT_ROWS, random_row

LN2 = np.log(2.0)
QUARTERS = np.array([0.0, -LN2, -2 * LN2, -2 * LN2], np.float32)  # weights 1, 1/2, 1/4, 1/4


def test_weight_equal_to_threshold_is_kept():
    # S = 2: mu = 2 puts the threshold at exactly 1/2
    got = {qd.sample_mirostat_cpu(QUARTERS, 2.0, 5.0, 0.1, 1.0, s)[0] for s in range(200)}
    assert got == {0, 1}


@pytest.mark.parametrize("mu", [-3.0, -60.0])
def test_mu_below_every_weight_keeps_the_top_and_updates_from_zero_surprise(mu):
    # 2^-mu * S exceeds every weight: the top alone, surprise log2(S) - log2(1)
    for seed in range(20):
        token, new_mu = qd.sample_mirostat_cpu(QUARTERS, mu, 5.0, 0.5, 1.0, seed)
        assert token == 0
        assert new_mu == np.float32(mu - ((1.0 - 0.0) - 5.0) * 0.5)


@pytest.mark.parametrize("name, logits, t", EXACT_ROWS, ids=[r[0] for r in EXACT_ROWS])
@pytest.mark.parametrize("mu, tau, eta", [(3.0, 5.0, 0.1), (1.0, 2.0, 0.5)])
def test_mu_update_on_exact_rows(name, logits, t, mu, tau, eta):
    kept, total = oracle.mirostat(logits, mu, t)
    weight_of = dict(zip(kept.tokens.tolist(), kept.weights.tolist()))
    for seed in range(40):
        token, new_mu = qd.sample_mirostat_cpu(logits, mu, tau, eta, t, seed)
        assert token == kept.token_for_seed(seed)
        assert new_mu == oracle.mirostat_update(mu, tau, eta, total, weight_of[token])


def test_mu_update_on_a_random_row():
    # log2 of arbitrary float32 values: the host library and numpy may differ in the last place
    x = random_row(n=64)
    mu, tau, eta = 4.0, 3.0, 0.2
    kept, total = oracle.mirostat(x, mu)
    weight_of = dict(zip(kept.tokens.tolist(), kept.weights.tolist()))
    for seed in range(100):
        token, new_mu = qd.sample_mirostat_cpu(x, mu, tau, eta, 1.0, seed)
        assert token == kept.token_for_seed(seed)
        expected = oracle.mirostat_update(mu, tau, eta, total, weight_of[token])
        assert abs(new_mu - expected) <= 4 * np.spacing(np.float32(expected))
        assert new_mu == float(np.float32(new_mu))
