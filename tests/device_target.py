"""Which device the module under test runs on; shared by conftest.py and the tests."""

import os

import _quandrel

HOST_DEVICE_LIBRARY = "libquandrel_hostdevice.so"

# Asked once: the answer cannot change within a process.
DEVICE_AVAILABLE = _quandrel.cuda_available()


def is_host_build():
    """True when the module was built for the host device (its runtime library sits beside it)."""
    return os.path.exists(os.path.join(os.path.dirname(_quandrel.__file__), HOST_DEVICE_LIBRARY))
