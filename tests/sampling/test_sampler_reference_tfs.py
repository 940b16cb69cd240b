"""Tail-free sampling: the cut at the first flat second difference."""

import numpy as np
import pytest

import _quandrel as qd

import sampler_oracle as oracle

SEEDS = range(300)


def kept_tokens(x, z):
    return {qd.sample_tfs_cpu(np.asarray(x, np.float32), z, 1.0, s) for s in SEEDS}


@pytest.mark.parametrize("z", [1e-6, 0.5, 1.0])
@pytest.mark.parametrize("logits", [[0.0], [0.0, -1.0], [0.0, -1.0, -1.5], [0.0, 0.0, 0.0, 0.0]])
def test_short_or_flat_rows_keep_everything(logits, z):
    # n < 3; n = 3 with D > 0 (the only difference is D itself); all weights equal (D = 0)
    assert kept_tokens(logits, z) == set(range(len(logits)))


@pytest.mark.parametrize("z, kept", [(0.25, 2), (0.7, 4), (0.9, 5), (1.0, 6)])
def test_cut_before_the_first_flat_difference(z, kept):
    # weights 1, 1/2, 1/8, 1/16 (x3): second differences 1/8, 5/16, 1/16, 0 (over S), so the
    # threshold (1 - z) * 5/16 cuts at the first difference below it
    ln2 = np.log(2)
    x = np.array([0, -ln2, -3 * ln2, -4 * ln2, -4 * ln2, -4 * ln2], np.float32)
    assert kept_tokens(x, z) == set(range(kept))
    assert oracle.tfs(x, z).tokens.tolist() == list(range(kept))
