"""Quantization, dequantization and quantized addition on the device, through the raw launchers."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from oracles import quantize

pytestmark = pytest.mark.device

F32 = np.float32


def run_quantize(qd, rt, x):
    n = x.size
    dx = rt.upload(x)
    dq = rt.upload(np.full(max(n, 1), 99, np.int8))
    ds = rt.upload(np.array([-5.0], F32))
    try:
        qd.quantize_launch(dx, dq, ds, n)
        rt.synchronize()
        return rt.download(dq, (max(n, 1),), np.int8)[:n], F32(rt.download(ds, (1,), F32)[0])
    finally:
        for p in (dx, dq, ds):
            rt.free(p)


@pytest.mark.parametrize(
    "x",
    [
        np.array([1.0, -2.0, 0.5], F32),
        np.array([float("nan"), 3.0, -1.5, float("nan")], F32),
        np.array([float("inf"), 1.0, -2.0], F32),
        np.array([3e-38, -1.5e-38, 0.0, 1e-39], F32),  # infinite float32 inverse scale
        np.array([1e-44, 0.0, -5e-45], F32),  # the scale rounds to 0
        (np.random.default_rng(1).standard_normal(70_001) * 50).astype(F32),  # many blocks
    ],
    ids=["small", "nan", "inf", "tiny", "subnormal", "large"],
)
def test_quantize_launch_matches_reference(qd, rt, x):
    q, s = run_quantize(qd, rt, x)
    want_q, want_s = quantize(x, nan_value=127)
    np.testing.assert_array_equal(q, want_q)
    assert s == want_s or (np.isinf(s) and np.isinf(want_s))
    # The reference agrees everywhere except where the product is NaN (0 there, 127 here).
    ref_q, ref_s = qd.quantize_int8_cpu(x)
    assert F32(ref_s) == s or np.isinf(s)
    nan_product = np.isnan(x) | np.isinf(x) & np.isinf(s)
    np.testing.assert_array_equal(q[~nan_product], ref_q[~nan_product])


def test_quantize_absmax_across_blocks(qd, rt):
    # The absmax sits in the last block of a multi-block grid; every other element is small.
    x = np.full(256 * 5 + 3, 0.25, F32)
    x[-2] = -100.0
    q, s = run_quantize(qd, rt, x)
    assert s == F32(100) / F32(127)
    assert q[-2] == -127 and q[0] == np.int8(np.rint(F32(0.25) * (F32(1) / s)))


def test_quantize_empty_touches_nothing(qd, rt, hd):
    dq = rt.upload(np.full(4, 7, np.int8))
    ds = rt.upload(np.array([-5.0], F32))
    try:
        hd.reset_counters()
        qd.quantize_launch(0, dq, ds, 0)
        qd.quantize_launch(0, dq, ds, -3)
        qd.qadd_launch(0, 0, 1.0, 1.0, dq, ds, 0)
        assert hd.counter("launches") == 0 and hd.counter("mallocs") == 0
        assert rt.download(dq, (4,), np.int8).tolist() == [7] * 4
        assert rt.download(ds, (1,), F32)[0] == -5.0
    finally:
        rt.free(dq)
        rt.free(ds)


@pytest.mark.parametrize("n", [2**40 + 256, (2**31 - 1) * 256 + 1, 2**63 - 1])
def test_counts_beyond_the_grid_are_refused_before_any_device_work(qd, rt, hd, n):
    buf = rt.upload(np.full(64, 7, np.int8))
    message = f"too many elements for one launch: {n} (at most {(2**31 - 1) * 256})"
    try:
        hd.reset_counters()
        for call in (
            lambda: qd.quantize_launch(buf, buf, buf, n),
            lambda: qd.dequantize_launch(buf, buf, 1.0, n),
            lambda: qd.qadd_launch(buf, buf, 1.0, 1.0, buf, buf, n),
        ):
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == message
        assert hd.counter("launches") == 0 and hd.counter("memcpy_calls") == 0
        assert rt.download(buf, (64,), np.int8).tolist() == [7] * 64
    finally:
        rt.free(buf)


def test_dequantize_launch(qd, rt):
    q = np.arange(-127, 128, dtype=np.int8).repeat(3)
    dq = rt.upload(q)
    dx = rt.upload(np.full(q.size + 1, np.nan, F32))
    try:
        qd.dequantize_launch(dq, dx, 0.375, q.size)
        qd.dequantize_launch(dq, dx, 1.0, 0)
        got = rt.download(dx, (q.size + 1,), F32)
    finally:
        rt.free(dq)
        rt.free(dx)
    np.testing.assert_array_equal(got[:-1], q.astype(F32) * F32(0.375))
    assert np.isnan(got[-1])


def qadd_oracle(qa, qb, sa, sb):
    """fma(qa, sa, qb * sb) with dyadic scales, where float64 is exact, then the quantization rule."""
    prod_b = (qb.astype(F32) * F32(sb)).astype(np.float64)
    total = (qa.astype(np.float64) * np.float64(F32(sa)) + prod_b).astype(F32)
    return quantize(total, nan_value=127)


def run_qadd(qd, rt, qa, qb, sa, sb):
    n = qa.size
    da, db = rt.upload(qa), rt.upload(qb)
    dy = rt.upload(np.full(n, 99, np.int8))
    ds = rt.upload(np.array([-1.0], F32))
    try:
        qd.qadd_launch(da, db, sa, sb, dy, ds, n)
        rt.synchronize()
        return rt.download(dy, (n,), np.int8), F32(rt.download(ds, (1,), F32)[0])
    finally:
        for p in (da, db, dy, ds):
            rt.free(p)


@pytest.mark.parametrize(
    "sa, sb",
    [(0.5, 0.25), (2.0**-10, -3.0 * 2.0**-12), (2.0**-140, 2.0**-141)],
    ids=["dyadic", "opposite-signs", "tiny-sum"],
)
def test_qadd_launch(qd, rt, sa, sb):
    rng = np.random.default_rng(7)
    qa = rng.integers(-127, 128, 3001).astype(np.int8)
    qb = rng.integers(-127, 128, 3001).astype(np.int8)
    q, s = run_qadd(qd, rt, qa, qb, sa, sb)
    want_q, want_s = qadd_oracle(qa, qb, sa, sb)
    assert s == want_s
    np.testing.assert_array_equal(q, want_q)


def test_qadd_of_equal_operands(qd, rt):
    qa = np.array([-100, -3, 0, 50, 100], np.int8)
    q, s = run_qadd(qd, rt, qa, qa, 0.125, 0.125)
    assert s == F32(2 * 100 * 0.125) / F32(127)
    np.testing.assert_array_equal(q, np.rint(127 * qa.astype(np.float64) / 100).astype(np.int8))


# (failing call, its nth call within the launcher, message prefix) in the order the steps run
QUANTIZE_FAILURES = [
    ("cudaMemcpyAsync", 1, "{op} zero: "),
    ("{absmax_kernel}", 1, "{absmax_label}: "),
    ("cudaStreamSynchronize", 1, "{op} absmax: "),
    ("cudaMemcpy", 1, "{op} absmax (readback): "),
    ("cudaMemcpyAsync", 2, "{op} scale: "),
    ("{op}_kernel", 1, "{op} kernel launch: "),
]


@pytest.mark.parametrize("op", ["quantize", "qadd"])
@pytest.mark.parametrize("function, nth, prefix", QUANTIZE_FAILURES)
def test_quantize_step_failures_carry_their_labels(qd, rt, hd, op, function, nth, prefix):
    names = {
        "op": op,
        "absmax_kernel": "absmax_kernel" if op == "quantize" else "qadd_absmax_kernel",
        "absmax_label": "absmax kernel launch" if op == "quantize" else "qadd absmax kernel launch",
    }
    x = rt.upload(np.array([1.0, -3.0, 2.0], F32))
    q = rt.upload(np.array([5, -7, 9], np.int8))
    s = rt.malloc(4)
    call = {
        "quantize": lambda: qd.quantize_launch(x, q, s, 3),
        "qadd": lambda: qd.qadd_launch(q, q, 0.5, 0.25, q, s, 3),
    }[op]
    try:
        call()  # the scratch value exists, so the failure hits the step itself
        rt.synchronize()
        hd.fail_call(function.format(**names), nth, 2)
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == prefix.format(**names) + rt.error_string(2)
        rt.synchronize()
    finally:
        for p in (x, q, s):
            rt.free(p)


def test_dequantize_launch_failure(qd, rt, hd):
    q = rt.upload(np.ones(4, np.int8))
    x = rt.malloc(16)
    try:
        hd.fail_call("dequantize_kernel", 1, 2)
        with pytest.raises(RuntimeError) as err:
            qd.dequantize_launch(q, x, 1.0, 4)
        assert str(err.value) == "dequantize kernel launch: " + rt.error_string(2)
    finally:
        rt.free(q)
        rt.free(x)


def test_quantize_launchers_refuse_capture(qd, rt):
    x = rt.upload(np.ones(16, F32))
    q = rt.upload(np.zeros(16, np.int8))
    s = rt.upload(np.zeros(1, F32))
    stream = rt.stream_create()
    try:
        for call, label in [
            (lambda: qd.quantize_launch(x, q, s, 16, stream), "quantize"),
            (lambda: qd.qadd_launch(q, q, 1.0, 1.0, q, s, 16, stream), "qadd"),
        ]:
            call()  # warm up: the scratch value exists before the capture, as a caller would do it
            rt.stream_synchronize(stream)
            rt.begin_capture(stream)
            with pytest.raises(RuntimeError, match=rf"^{label} (zero|absmax|scale)"):
                call()
            try:
                rt.graph_destroy(rt.end_capture(stream))
            except RuntimeError:
                pass  # the refused step invalidated the capture
            rt.get_last_error()
    finally:
        rt.stream_destroy(stream)
        for p in (x, q, s):
            rt.free(p)


def test_dequantize_is_capturable(qd, rt):
    q = np.array([1, -2, 3, 127], np.int8)
    dq = rt.upload(q)
    dx = rt.upload(np.zeros(4, F32))
    stream = rt.stream_create()
    try:
        rt.begin_capture(stream)
        qd.dequantize_launch(dq, dx, 0.5, 4, stream)
        graph = rt.end_capture(stream)
        exe = rt.graph_instantiate(graph)
        assert rt.download(dx, (4,), F32).tolist() == [0.0] * 4  # recorded, not run
        rt.graph_launch(exe, stream)
        rt.stream_synchronize(stream)
        np.testing.assert_array_equal(rt.download(dx, (4,), F32), q.astype(F32) * F32(0.5))
        rt.graph_exec_destroy(exe)
        rt.graph_destroy(graph)
    finally:
        rt.stream_destroy(stream)
        rt.free(dq)
        rt.free(dx)


def test_scratch_allocation_failure_is_retried(hd):
    # The scratch values live for the process, so the first allocation is observed in a fresh one.
    script = textwrap.dedent(
        """
        import numpy as np, _quandrel as qd
        from cudart import rt, ERROR_MEMORY_ALLOCATION
        x, q, s = rt.upload(np.array([2.0, -1.0], np.float32)), rt.malloc(2), rt.malloc(4)
        rt.fail_call("cudaMalloc", 1, ERROR_MEMORY_ALLOCATION)
        try:
            qd.quantize_launch(x, q, s, 2)
        except RuntimeError as e:
            print(e)
        qd.quantize_launch(x, q, s, 2)
        rt.synchronize()
        print(rt.download(q, (2,), np.int8).tolist())
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    first, second = out.stdout.splitlines()
    assert first.startswith("quantize scratch alloc failed: ") and not first.endswith(": ")
    assert second == "[127, -64]"
