"""Shared fixtures: the module under test, the device marker, and the runtime helpers.

Tests marked ``device`` need a working CUDA device (a GPU on the cuda build, the host device on the
host build) and are skipped when ``_quandrel.cuda_available()`` is False.
"""

import os
import subprocess

import pytest

import _quandrel
from device_target import DEVICE_AVAILABLE, checker, is_host_build


# Under a checker build (scripts/sanitize.sh) the checker's runtime is preloaded into Python or
# linked into the interpreter; a child interpreter started with an environment of its own must get
# the preload and the checker's options too, or it cannot load the module.
_CHECKER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")


def _carry_checker_runtime_into_children():
    if checker() is None:
        return
    carried = {name: os.environ[name] for name in _CHECKER_VARIABLES if name in os.environ}
    start = subprocess.Popen.__init__

    def start_with_checker(self, *args, **kwargs):
        if kwargs.get("env") is not None:
            kwargs["env"] = {**carried, **kwargs["env"]}
        start(self, *args, **kwargs)

    subprocess.Popen.__init__ = start_with_checker


_carry_checker_runtime_into_children()


def pytest_report_header(config):
    target = "host device" if is_host_build() else "cuda"
    return f"quandrel: {_quandrel.__file__} ({target}), cuda_available={DEVICE_AVAILABLE}"


def pytest_collection_modifyitems(config, items):
    if DEVICE_AVAILABLE:
        return
    skip = pytest.mark.skip(reason="no CUDA device: cuda_available() is False")
    for item in items:
        if "device" in item.keywords:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def qd():
    """The module under test."""
    return _quandrel


def _runtime():
    import cudart  # imported lazily: it loads a runtime library

    return cudart.rt if hasattr(cudart, "rt") else cudart.Runtime()


@pytest.fixture
def rt():
    """The CUDA runtime the module uses, through ctypes (device memory, streams, capture)."""
    if not DEVICE_AVAILABLE:
        pytest.skip("no CUDA device: cuda_available() is False")
    return _runtime()


@pytest.fixture
def mem(rt):
    """Poisoned device buffers of one test, freed when it ends (device_buffers.DeviceMemory)."""
    from device_buffers import DeviceMemory

    memory = DeviceMemory(rt)
    yield memory
    memory.close()


@pytest.fixture
def hd(rt):
    """The runtime with the host device's test controls (counters, fault injection)."""
    if not is_host_build():
        pytest.skip("needs the host-device build")
    return rt


def _unobserved_fault(runtime):
    """The text of a device fault no runtime call has returned yet ("" when there is none)."""
    import ctypes

    query = runtime._lib.qdhd_unobserved_fault
    query.argtypes = []
    query.restype = ctypes.c_char_p
    return query().decode()


@pytest.fixture(autouse=True)
def _fresh_host_device():
    """Each test starts with zeroed counters and no injected faults on the host device, and fails
    when the device faulted during it without any call reporting the fault."""
    yield
    if is_host_build() and DEVICE_AVAILABLE:
        runtime = _runtime()
        unseen = _unobserved_fault(runtime)
        runtime.device_reset()
        runtime.reset_counters()
        if unseen:
            pytest.fail(f"the device faulted and no call reported it: {unseen}", pytrace=False)
