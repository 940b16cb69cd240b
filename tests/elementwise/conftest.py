"""Fixtures of the elementwise and row-wise tests (the device buffers come from the shared `mem`)."""

import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(1234)
