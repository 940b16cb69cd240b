"""Import, docstring, the once-per-interpreter rule, the registration order and the exports."""

import glob
import importlib
import os
import pathlib
import shutil
import subprocess
import sys
import types

import pytest

import _quandrel
from device_target import DEVICE_AVAILABLE, checker, is_host_build

ORDER = (pathlib.Path(__file__).parent / "registration_order.txt").read_text().split()
DOC = "quandrel native module: CPU reference, staged CUDA, and raw device-pointer launchers"
STANDARD_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def functions():
    return [n for n in vars(_quandrel) if n not in STANDARD_ATTRIBUTES]


def test_docstring():
    assert _quandrel.__doc__ == DOC


def test_reimport_returns_the_cached_module_without_running_the_body_again():
    before = _quandrel.cuda_available
    del sys.modules["_quandrel"]
    try:
        again = importlib.import_module("_quandrel")
    finally:
        sys.modules["_quandrel"] = _quandrel
    assert again is _quandrel
    assert again.cuda_available is before


def test_order_data_is_the_full_function_list():
    assert len(ORDER) == len(set(ORDER)) == 188
    suffix_counts = {
        "_cpu": 54, "_launch": 56, "_launch_bf16": 19, "_launch_fp16": 5,
    }
    for suffix, n in suffix_counts.items():
        assert sum(name.endswith(suffix) for name in ORDER) == n, suffix


def test_functions_present_follow_the_fixed_order():
    names = functions()
    assert names, "no functions registered"
    assert all(isinstance(getattr(_quandrel, n), types.BuiltinFunctionType) for n in names)
    unknown = [n for n in names if n not in ORDER]
    assert unknown == []
    positions = [ORDER.index(n) for n in names]
    assert positions == sorted(positions)
    assert names[0] == "cuda_available"


def test_cuda_available():
    assert _quandrel.cuda_available.__doc__ == (
        "cuda_available() -> bool\n\nTrue if a CUDA device context can be created.\n")
    # The runtime the module loaded answers the same device count query (no GPU on a cuda build:
    # an error or no device, so False, without raising).
    import cudart

    assert _quandrel.cuda_available() is (cudart.runtime().device_count() > 0) is DEVICE_AVAILABLE
    if is_host_build():
        assert DEVICE_AVAILABLE is True


def test_other_docstrings_are_only_the_signature_line():
    for name in functions():
        if name == "cuda_available":
            continue
        doc = getattr(_quandrel, name).__doc__
        assert doc.startswith(name + "(") and "\n" not in doc.strip(), name


@pytest.mark.parametrize("call", [
    lambda: _quandrel.rmsnorm_cpu([1.0], [1.0], bogus=1),
    lambda: _quandrel.rmsnorm_cpu([1.0]),
    lambda: _quandrel.rmsnorm_cpu([1.0], [1.0], None, 1e-6, 5),
    lambda: _quandrel.rmsnorm_launch(0, 0, None, 0, 1, 1),
    lambda: _quandrel.cuda_available(1),
], ids=["unknown keyword", "missing", "surplus", "missing launcher argument", "query argument"])
def test_arguments_that_do_not_fit_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_parameters_are_positional_or_keyword():
    # Every parameter can be passed by keyword under its documented name.
    import numpy as np

    out = _quandrel.rmsnorm_cpu(x=np.ones(4, np.float32), weight=np.ones(4, np.float32),
                                residual=None, eps=0.5)
    assert out.shape == (4,)


def test_eps_default_shows_its_float32_value():
    assert "eps: typing.SupportsFloat | typing.SupportsIndex = 9.999999974752427e-07" in (
        _quandrel.rmsnorm_cpu.__doc__)


@pytest.mark.skipif(shutil.which("nm") is None or sys.platform != "linux", reason="needs nm (ELF)")
def test_exports_only_the_entry_point_and_the_driver_flag():
    out = subprocess.run(["nm", "-D", "--defined-only", _quandrel.__file__],
                         capture_output=True, text=True, check=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert exported == {"PyInit__quandrel", "NvOptimusEnablementCuda"}


def test_import_loads_no_numpy():
    code = "import sys, _quandrel; print('numpy' in sys.modules)"
    env = {"PYTHONPATH": str(pathlib.Path(_quandrel.__file__).parent), "PATH": "/usr/bin:/bin"}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         check=True).stdout
    assert out.strip() == "False"


def test_cuda_available_is_false_when_the_runtime_finds_no_device(hd):
    hd.set_device_count(0)
    try:
        assert _quandrel.cuda_available() is False
    finally:
        hd.device_reset()
    assert _quandrel.cuda_available() is True


def other_minor_interpreters():
    """CPython 3.12 interpreters on this machine: they can load the module's file (a 3.10 or 3.13
    interpreter fails earlier, in the dynamic loader), so they reach its entry point."""
    patterns = ["/usr/bin/python3.12", "/usr/local/bin/python3.12",
                os.path.expanduser("~/.pyenv/versions/3.12*/bin/python3.12")]
    return sorted({p for pattern in patterns for p in glob.glob(pattern)})


def test_entry_point_refuses_another_interpreter_with_the_exact_text(tmp_path):
    interpreters = other_minor_interpreters()
    if not interpreters:
        pytest.skip("no CPython 3.12 interpreter on this machine")
    if checker() is not None and not os.environ.get("LD_PRELOAD"):
        pytest.skip("the checker's runtime is linked into this interpreter and cannot be carried into another")
    module_dir = pathlib.Path(_quandrel.__file__).parent
    shutil.copy(_quandrel.__file__, tmp_path / "_quandrel.so")  # a name any CPython loads
    for lib in module_dir.glob("libquandrel_hostdevice*"):
        shutil.copy(lib, tmp_path / lib.name)
    for python in interpreters:
        version = subprocess.run([python, "-c", "import sys; print(sys.version)"],
                                 capture_output=True, text=True, check=True).stdout.rstrip("\n")
        result = subprocess.run([python, "-c", "import _quandrel"], capture_output=True, text=True,
                                cwd=tmp_path, env={"PATH": "/usr/bin:/bin"})
        assert result.returncode != 0
        assert result.stderr.splitlines()[-1] == (
            "ImportError: Python version mismatch: module was compiled for Python 3.11, but the "
            f"interpreter version is incompatible: {version}.")
