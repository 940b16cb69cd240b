"""Faults inside kernels reach Python as the sticky error a GPU gives, and the process lives on."""

import os
import signal
import subprocess
import sys

import numpy as np
import pytest

import _quandrel
import cudart
from device_target import checker

pytestmark = pytest.mark.device


@pytest.mark.parametrize(
    "offset, text",
    [(None, "an illegal memory access was encountered"), (1, "misaligned address"), (2, "misaligned address")],
    ids=["null", "odd", "half-word"],
)
def test_raw_launcher_fault_is_sticky_and_names_the_kernel(qd, hd, offset, text):
    n = 64
    with cudart.DeviceArray(nbytes=4 * n + 16, rt=hd) as buf:
        src = 0 if offset is None else buf.ptr + offset
        qd.silu_launch(src, buf.ptr + 8 if offset is None else src, n)
        with pytest.raises(RuntimeError, match=f"^cudaDeviceSynchronize: {text}") as info:
            hd.synchronize()
        assert "(kernel unary_f1_kernel<float, SiluOp>: block (" in str(info.value)
        assert " thread (" in str(info.value)
        with pytest.raises(RuntimeError, match=text):
            hd.memset(buf.ptr, 0, 4)
        hd.device_reset()
    y = np.zeros(n, np.float32)
    with cudart.DeviceArray(np.ones(n, np.float32), rt=hd) as x, cudart.DeviceArray(y, rt=hd) as out:
        qd.silu_launch(x.ptr, out.ptr, n)
        hd.synchronize()
        np.testing.assert_allclose(out.download((n,), np.float32), 1.0 / (1.0 + np.exp(-1.0)), rtol=1e-6)


def test_fresh_memory_poison_follows_the_seed(hd):
    seen = set()
    for seed in range(1, 40):
        hd.set_schedule_seed(seed)
        with cudart.DeviceArray(nbytes=16, rt=hd) as d:
            words = d.download((4,), np.uint32)
        assert len(set(words.tolist())) == 1
        seen.add(int(words[0]))
    hd.set_schedule_seed(0)
    as_float = np.array(sorted(seen), np.uint32).view(np.float32)
    assert np.isnan(as_float).any(), "a NaN pattern"
    assert (np.isfinite(as_float) & (np.abs(as_float) > 1e18)).any(), "a large finite value"
    with cudart.DeviceArray(nbytes=16, rt=hd) as d:
        assert (d.download((4,), np.uint32) == 0xFFFFFFFF).all(), "seed 0 keeps all-ones"


def test_live_allocations_listed_at_exit_on_request():
    code = (
        "import cudart; rt = cudart.runtime(); p = rt.malloc(100); q = rt.host_alloc(24); r = rt.malloc(8); rt.free(r)"
    )
    env = dict(os.environ, QDHD_REPORT_LEAKS="1")
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.dirname(__file__))] + sys.path)
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "2 allocations (124 bytes) still live at exit" in done.stderr
    assert "device 100 bytes" in done.stderr and "pinned 24 bytes" in done.stderr
    env.pop("QDHD_REPORT_LEAKS")
    quiet = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert "still live" not in quiet.stderr


# A child that launches once (the device's signal handlers go in at a grid's start), enables
# Python's faulthandler and then does one of the steps below.
_HANDLER_CHILD = r"""
import ctypes, faulthandler, sys
import numpy as np
import _quandrel as qd
import cudart

rt = cudart.runtime()
n = 64
x = cudart.DeviceArray(np.ones(n, np.float32), rt=rt)
out = cudart.DeviceArray(nbytes=4 * n, rt=rt)
qd.silu_launch(x.ptr, out.ptr, n)
rt.synchronize()
faulthandler.enable()
step = sys.argv[1]
if step == "kernel fault":
    qd.silu_launch(0, out.ptr, n)
    try:
        rt.synchronize()
    except RuntimeError as e:
        print(e, flush=True)
    rt.reset_device()
    x = cudart.DeviceArray(np.ones(n, np.float32), rt=rt)
    out = cudart.DeviceArray(nbytes=4 * n, rt=rt)
    qd.silu_launch(x.ptr, out.ptr, n)
    rt.synchronize()
    print("silu", out.download((n,), np.float32)[0], flush=True)
else:
    if step == "host crash after disable":
        qd.silu_launch(x.ptr, out.ptr, n)
        rt.synchronize()
        faulthandler.disable()
    qd.silu_launch(x.ptr, out.ptr, n)
    rt.synchronize()
    ctypes.string_at(0)
"""


_HOST_CRASH = pytest.mark.skipif(checker() is not None, reason="the checkers report a host crash themselves")


@pytest.mark.parametrize(
    "step, code, python_report",
    [("kernel fault", 0, False),
     pytest.param("host crash", -signal.SIGSEGV, True, marks=_HOST_CRASH),
     pytest.param("host crash after disable", -signal.SIGSEGV, False, marks=_HOST_CRASH)],
)
def test_faults_stay_the_devices_whatever_handler_came_later(hd, step, code, python_report):
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tests] + sys.path))
    done = subprocess.run([sys.executable, "-c", _HANDLER_CHILD, step], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == code, done.stderr[-3000:]
    assert ("Fatal Python error: Segmentation fault" in done.stderr) == python_report, done.stderr[-3000:]
    if step == "kernel fault":
        lines = done.stdout.splitlines()
        assert lines[0].startswith("cudaDeviceSynchronize: an illegal memory access was encountered (kernel "), lines
        assert lines[1].startswith("silu ") and abs(float(lines[1][5:]) - 1.0 / (1.0 + np.exp(-1.0))) < 1e-6, lines


# A child whose grid waits at a gate until the host opens it, then faults; the host installs a
# handler (argv[1]) while the grid waits, and ("taken back") waits until the device has taken the
# signal back (the handler installed changed again) before it opens the gate, or opens it at once.
_WHILE_A_GRID_RUNS_CHILD = r"""
import ctypes, faulthandler, signal, sys, time
import numpy as np
import cudart

rt = cudart.runtime()
launch = ctypes.CDLL(sys.argv[3]).qdhd_test_fault_when_opened
launch.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
libc = ctypes.CDLL(None)


def installed():
    action = ctypes.create_string_buffer(256)
    libc.sigaction(signal.SIGSEGV, None, action)
    return action.raw[:8]


gate_ptr = rt.host_alloc(8)
gate = rt.pinned_array(gate_ptr, (2,), np.int32)
gate[:] = 0
launch(gate_ptr, None)
while gate[1] == 0:
    time.sleep(0.001)
signal.alarm(10)  # the grid's fault within this, or the child ends
if sys.argv[1] == "faulthandler":
    faulthandler.enable()
else:
    signal.signal(signal.SIGSEGV, lambda *_: print("python handler ran", flush=True))
if sys.argv[2] == "taken back":
    later = installed()
    while installed() == later:
        time.sleep(0.001)
gate[0] = 1
try:
    rt.synchronize()
except RuntimeError as e:
    print(e, flush=True)
"""

@pytest.mark.parametrize("installer, opened", [("faulthandler", "taken back"), ("signal.signal", "taken back"),
                                               ("signal.signal", "at once")])
def test_a_handler_installed_while_a_grid_runs_does_not_take_its_fault(hd, installer, opened):
    library = os.path.join(os.path.dirname(os.path.abspath(_quandrel.__file__)), "libhostdevice_gated_fault_kernels.so")
    if not os.path.exists(library):
        pytest.skip("the kernel library is built with the C++ tests")
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tests] + sys.path))
    done = subprocess.run([sys.executable, "-c", _WHILE_A_GRID_RUNS_CHILD, installer, opened, library], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stdout[-2000:], done.stderr[-3000:])
    assert "Fatal Python error" not in done.stderr, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert any(line.startswith("cudaDeviceSynchronize: an illegal memory access was encountered (kernel "
                               "fault_when_opened_kernel") for line in lines), lines
    if opened == "taken back":
        assert "python handler ran" not in lines
