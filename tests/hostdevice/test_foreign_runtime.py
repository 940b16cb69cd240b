"""Another CUDA runtime in the process (a framework's libcudart, loaded with global symbols before or
after the module) and the host device stay apart: the module's calls reach the host device, and the
other library's own calls reach the other library."""

import json
import os
import re
import shutil
import subprocess
import sys

import pytest

from device_target import is_host_build

pytestmark = pytest.mark.skipif(not is_host_build(), reason="the host device's own runtime symbols")

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNTIME_HEADER = os.path.join(os.path.dirname(TESTS), "hostdevice", "include", "hostdevice", "runtime.h")
INSUFFICIENT_DRIVER = 35  # what a libcudart without a usable driver answers


def runtime_names():
    """Every runtime function the host device declares."""
    with open(RUNTIME_HEADER) as header:
        names = sorted(set(re.findall(r"\b(cuda[A-Z]\w*)\(", header.read())))
    assert "cudaMalloc" in names and "cudaGetErrorString" in names
    return names


@pytest.fixture(scope="module")
def foreign_runtime(tmp_path_factory):
    """A shared library defining every runtime name the host device has: each entry counts its calls
    and fails (the error strings are a marker); foreign_probe calls one through its own PLT, as the
    library's own code would."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        pytest.skip("no C compiler")
    lines = ["int foreign_calls;"]
    for name in runtime_names():
        returns = '"foreign runtime"' if name.startswith("cudaGetError") else str(INSUFFICIENT_DRIVER)
        kind = "const char*" if name.startswith("cudaGetError") else "int"
        lines.append(f"{kind} {name}(void) {{ ++foreign_calls; return {returns}; }}")
    lines.append("int foreign_probe(void) { return cudaPeekAtLastError(); }")
    directory = tmp_path_factory.mktemp("foreign")
    source = directory / "foreign_cudart.c"
    source.write_text("\n".join(lines) + "\n")
    library = directory / "libforeign_cudart.so"
    # The compiler runs without the checker's runtime that this interpreter may have preloaded.
    subprocess.run([compiler, "-shared", "-fPIC", "-O0", "-o", str(library), str(source)], check=True,
                   env={**os.environ, "LD_PRELOAD": ""})
    return str(library)


CHILD = r"""
import ctypes, json, os, sys
import numpy as np

order, path = sys.argv[1:]
foreign = ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL) if order == "foreign first" else None
# Global symbols for the module and its runtime too, as some frameworks load extensions: any CUDA
# name the host device exported would now be in the global scope.
flags = sys.getdlopenflags()
sys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL)
import _quandrel as qd
sys.setdlopenflags(flags)
from cudart import DeviceArray, runtime

rt = runtime()
if foreign is None:
    foreign = ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)

x = np.linspace(-2, 2, 3 * 40, dtype=np.float32).reshape(3, 40)
w = np.linspace(0.5, 1.5, 40, dtype=np.float32)
staged = qd.rmsnorm(x, w)
with DeviceArray(x) as dx, DeviceArray(w) as dw, DeviceArray(nbytes=x.nbytes) as dy:
    qd.rmsnorm_launch(dx.ptr, dw.ptr, None, dy.ptr, 3, 40, 1e-6)
    rt.synchronize()
    raw = dy.download(x.shape, np.float32)
reference = qd.rmsnorm_cpu(x, w)

process = ctypes.CDLL(None)
names = sys.stdin.read().split()
address = lambda lib, name: ctypes.cast(getattr(lib, name), ctypes.c_void_p).value
print(json.dumps({
    "staged": bool(np.allclose(staged, reference, rtol=1e-5, atol=1e-6)),
    "raw": bool(np.array_equal(raw, staged)),
    "foreign_calls": ctypes.c_int.in_dll(foreign, "foreign_calls").value,
    "probe": foreign.foreign_probe(),
    "not_foreign_in_global_scope": [n for n in names if address(process, n) != address(foreign, n)],
}))
"""


@pytest.mark.parametrize("order", ["foreign first", "module first"])
def test_the_module_and_another_runtime_keep_their_own_calls(foreign_runtime, order):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([TESTS] + sys.path)
    done = subprocess.run([sys.executable, "-c", CHILD, order, foreign_runtime], env=env,
                          input=" ".join(runtime_names()), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    assert seen["staged"] and seen["raw"], seen
    assert seen["foreign_calls"] == 0, "the module called the other runtime"
    assert seen["probe"] == INSUFFICIENT_DRIVER, "the other runtime's own call reached the host device"
    assert seen["not_foreign_in_global_scope"] == []
