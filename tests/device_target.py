"""Which device the module under test runs on; shared by conftest.py and the tests."""

import ctypes
import os

import _quandrel

HOST_DEVICE_LIBRARY = "libquandrel_hostdevice.so"

# Asked once: the answer cannot change within a process.
DEVICE_AVAILABLE = _quandrel.cuda_available()


def is_host_build():
    """True when the module was built for the host device (its runtime library sits beside it)."""
    return os.path.exists(os.path.join(os.path.dirname(_quandrel.__file__), HOST_DEVICE_LIBRARY))


def checker():
    """The checker this process runs under (scripts/sanitize.sh): "thread", "address" or None.

    Its runtime is either preloaded into Python or linked into the interpreter itself; either way
    its entry points are visible to the whole process.
    """
    process = ctypes.CDLL(None)
    for name, entry in (("thread", "__tsan_init"), ("address", "__asan_init")):
        if hasattr(process, entry):
            return name
    return None
