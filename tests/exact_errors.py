"""The check that a call fails with one exception type and exactly one text."""

import pytest


def raises_exactly(call, exc, message):
    """`call()` raises `exc`; unless `message` is None, its text is exactly `message`."""
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    return info
