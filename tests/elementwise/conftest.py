"""Fixtures of the elementwise and row-wise tests."""

import numpy as np
import pytest

from elementwise_support import DeviceMemory


@pytest.fixture
def mem(rt):
    memory = DeviceMemory(rt)
    yield memory
    memory.close()


@pytest.fixture
def rng():
    return np.random.default_rng(1234)
