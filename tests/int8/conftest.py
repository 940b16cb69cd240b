import pytest

import _quandrel


@pytest.fixture(scope="session")
def qd():
    return _quandrel
