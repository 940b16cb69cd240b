"""Row softmax: both kernels around the 8192-column boundary and on long rows, special rows, the
tuner's block ranges, the capture rule, validation and bfloat16 rounding."""

import numpy as np
import pytest

import _quandrel as qd
from device_buffers import POISON
from elementwise_support import bf16_bits, bf16_to_f32, instance_launches, same_bits
from exact_errors import raises_exactly
from graph_capture import run_captured

NAN, INF = float("nan"), float("inf")


def _formula(x):
    x = x.astype(np.float64).reshape(-1, x.shape[-1])
    e = np.exp(x - x.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


FLAVOURS = [pytest.param(qd.softmax_cpu, id="cpu"), pytest.param(qd.softmax, id="staged", marks=pytest.mark.device)]


@pytest.mark.parametrize("fn", FLAVOURS)
@pytest.mark.parametrize("shape", [(1, 1), (3, 7), (2, 4096), (2, 5000), (2, 8192), (2, 8193), (1, 32000), (100,)])
def test_matches_float64_formula(fn, shape, rng):
    x = rng.normal(0.0, 4.0, shape).astype(np.float32)
    got = fn(x)
    assert got.shape == x.shape and got.dtype == np.float32
    got = got.reshape(-1, shape[-1])
    rtol = max(2e-5, 4e-9 * shape[-1])  # a float32 row sum drifts with its length
    np.testing.assert_allclose(got, _formula(x), rtol=rtol, atol=1e-10)
    np.testing.assert_allclose(got.astype(np.float64).sum(axis=1), 1.0, rtol=rtol)


def _special_rows(cols):
    """(name, row, expected row or None for all-NaN)."""
    rng = np.random.default_rng(cols)
    finite = rng.normal(size=cols).astype(np.float32)
    some_ninf = finite.copy()
    some_ninf[::3] = -INF
    # on a long row every column of thread 5 (columns 5 + k * block, any block size) is -inf
    thread_ninf = finite.copy()
    thread_ninf[5::128] = -INF
    # a NaN met first by a thread whose later columns are finite
    nan_first = finite.copy()
    nan_first[3] = NAN
    nan_last = finite.copy()
    nan_last[-1] = NAN
    pinf = finite.copy()
    pinf[cols // 2] = INF
    return [
        ("some -inf", some_ninf, _formula(some_ninf)[0]),
        ("one thread all -inf", thread_ninf, _formula(thread_ninf)[0]),
        ("constant", np.full(cols, 7.5, np.float32), np.full(cols, 1.0 / cols)),
        ("all -inf", np.full(cols, -INF, np.float32), None),
        ("NaN first", nan_first, None),
        ("NaN last", nan_last, None),
        ("+inf", pinf, None),
    ]


@pytest.mark.parametrize("fn", FLAVOURS)
@pytest.mark.parametrize("cols", [64, 9000])
def test_special_rows(fn, cols):
    cases = _special_rows(cols)
    got = fn(np.stack([row for _, row, _ in cases]))
    for (name, row, want), out in zip(cases, got):
        if want is None:
            assert np.all(np.isnan(out)), name
        else:
            np.testing.assert_allclose(out, want, rtol=2e-5, atol=1e-10, err_msg=name)
            assert np.all(out[np.isneginf(row)] == 0.0), name


THREE_D = np.ones((2, 2, 2), np.float32)

VALIDATION = [
    (lambda: qd.softmax_cpu(THREE_D), ValueError, "expected a 1-D or 2-D array"),
    (lambda: qd.softmax(THREE_D), ValueError, "expected a 1-D or 2-D array"),
    (lambda: qd.softmax(np.float32(1.0)), ValueError, "expected a 1-D or 2-D array"),
    (lambda: qd.softmax_cpu(np.ones(0)), ValueError, "rows must be >= 0 and cols must be > 0"),
    (lambda: qd.softmax_launch(2**64, 0, 1, 1), OverflowError, None),
    (lambda: qd.softmax_launch(0, 0, 1, 1.0), TypeError, None),
]


@pytest.mark.parametrize("call, exc, message", VALIDATION)
def test_validation(call, exc, message):
    raises_exactly(call, exc, message)


def test_empty_inputs():
    assert qd.softmax_cpu(np.ones((0, 5))).shape == (0, 5)
    assert qd.softmax(np.ones((0, 5))).shape == (0, 5)  # no device work
    assert qd.softmax(np.ones(0)).shape == (0,)
    for rows, cols in ((0, 5), (5, 0), (-2, 5), (5, -1)):
        assert qd.softmax_launch(0, 0, rows, cols) is None
        assert qd.softmax_launch_bf16(0, 0, rows, cols) is None


# cols -> (kernel template, block sizes the tuner may time)
TUNER_RANGES = [
    (100, "softmax_reg_kernel", (128, 256, 512)),
    (4096, "softmax_reg_kernel", (128, 256, 512)),
    (4097, "softmax_reg_kernel", (256, 512)),
    (8192, "softmax_reg_kernel", (256, 512)),
    (8193, "softmax_online_kernel", (128, 256, 512, 1024)),
]


@pytest.mark.parametrize("cols, template, timed", TUNER_RANGES)
def test_tuner_times_only_blocks_in_range(cols, template, timed, hd, mem, rng):
    rows = 3
    x = mem.upload(rng.normal(size=rows * cols).astype(np.float32))
    out = mem.alloc(4 * rows * cols)
    hd.reset_counters()
    qd.softmax_launch(x, out, rows, cols)
    counts = instance_launches(hd, template, "float")
    assert sum(counts.values()) == 11 * len(timed) + 1
    for block, count in counts.items():
        assert (count >= 11) if block in timed else (count == 0), (block, counts)
    other = "softmax_online_kernel" if template == "softmax_reg_kernel" else "softmax_reg_kernel"
    assert hd.launch_count(other) == 0
    hd.reset_counters()
    qd.softmax_launch(x, out, rows, cols)
    assert hd.launch_count(template) == 1
    got = mem.download(out, (rows, cols), np.float32)
    want = _formula(mem.download(x, (rows, cols), np.float32))
    np.testing.assert_allclose(got, want, rtol=2e-5, atol=1e-10)


def test_capture_uses_256_and_leaves_the_table_alone(hd, mem, rng):
    rows, cols = 2, 1500
    x = mem.upload(rng.normal(size=rows * cols).astype(np.float32))
    out = mem.alloc(4 * rows * cols)
    hd.reset_counters()
    run_captured(hd, lambda stream: qd.softmax_launch(x, out, rows, cols, stream))
    counts = instance_launches(hd, "softmax_reg_kernel", "float")
    assert counts[256] >= 1 and counts[128] == counts[512] == counts[1024] == 0
    hd.reset_counters()
    qd.softmax_launch(x, out, rows, cols)
    assert hd.launch_count("softmax_reg_kernel") == 34  # still untuned: three candidates timed
    # the bfloat16 key is tuned on its own
    xb = mem.upload(bf16_bits(rng.normal(size=rows * cols)))
    hd.reset_counters()
    qd.softmax_launch_bf16(xb, mem.alloc(2 * rows * cols), rows, cols)
    assert sum(instance_launches(hd, "softmax_reg_kernel", "__nv_bfloat16").values()) == 34


@pytest.mark.device
@pytest.mark.parametrize("cols", [300, 9000])
def test_bf16_is_rounded_float32_result(cols, rt, mem, rng):
    rows = 3
    xb = bf16_bits(rng.normal(0.0, 3.0, (rows, cols)))
    xf_ptr, xb_ptr = mem.upload(bf16_to_f32(xb)), mem.upload(xb)
    out_f, out_b = mem.alloc(4 * xb.size), mem.alloc(2 * xb.size + 32)

    def both(stream):
        qd.softmax_launch(xf_ptr, out_f, rows, cols, stream)
        qd.softmax_launch_bf16(xb_ptr, out_b, rows, cols, stream)

    run_captured(rt, both)  # both on the 256-thread instance
    f32 = mem.download(out_f, xb.size, np.float32)
    b16 = mem.download(out_b, xb.size + 16, np.uint16)
    assert same_bits(b16[:xb.size], bf16_bits(f32))
    assert np.all(b16[xb.size:] == POISON * 0x101)
    np.testing.assert_allclose(f32.reshape(rows, cols), _formula(bf16_to_f32(xb)), rtol=2e-5, atol=1e-10)


@pytest.mark.device
@pytest.mark.parametrize("cols", [640, 10000])
def test_in_place_once_tuned(cols, mem, rng):
    x = rng.normal(size=(2, cols)).astype(np.float32)
    ptr, out = mem.upload(x), mem.alloc(x.nbytes)
    qd.softmax_launch(ptr, out, 2, cols)  # tunes the shape
    qd.softmax_launch(ptr, ptr, 2, cols)
    assert same_bits(mem.download(ptr, x.shape, np.float32), mem.download(out, x.shape, np.float32))


@pytest.mark.parametrize("function, prefix", [("launch", "softmax kernel launch: "), ("cudaDeviceSynchronize", "softmax kernel failed: ")])
def test_staged_failure_labels(function, prefix, hd, rng):
    x = rng.normal(size=(2, 50)).astype(np.float32)
    qd.softmax(x)  # tunes the shape, so the next call launches exactly once
    hd.fail_call(function, 1, 9)
    with pytest.raises(RuntimeError) as info:
        qd.softmax(x)
    assert str(info.value).startswith(prefix)


# ------------------------------------------- the online kernel's arithmetic, step by step (slow)

def _libm():
    import ctypes
    import ctypes.util

    lib = ctypes.CDLL(ctypes.util.find_library("m"))
    for name, argc in (("exp2f", 1), ("fmaf", 3)):
        getattr(lib, name).argtypes = [ctypes.c_float] * argc
        getattr(lib, name).restype = ctypes.c_float
    return lib


def online_model(row, block):
    """float32 model of softmax_online_kernel<float, block> on one row, in the kernel's order of
    operations: every thread's running pair over its columns, the warp and block merges, the second
    pass. The host device's hardware exponential is the C library's exp2f."""
    m_lib = _libm()
    f32 = np.float32
    log2e = f32(1.4426950216)

    def fast_exp(d):
        return f32(m_lib.exp2f(f32(f32(d) * log2e)))

    def step(m, s, v):
        if v > m:
            s = f32(s + f32(1)) if m == -INF else f32(m_lib.fmaf(s, fast_exp(f32(m - v)), 1.0))
            return v, s
        if not (v == -INF and m == -INF):
            s = f32(s + fast_exp(f32(v - m)))
        return m, s

    def merge(a, b):
        m = b[0] if np.isnan(a[0]) else a[0] if np.isnan(b[0]) else max(a[0], b[0])
        fa = f32(1) if (a[0] == -INF and m == -INF) else fast_exp(f32(a[0] - m))
        fb = f32(1) if (b[0] == -INF and m == -INF) else fast_exp(f32(b[0] - m))
        return m, f32(m_lib.fmaf(a[1], fa, f32(fb * b[1])))

    def warp_merge(pairs):
        for d in (16, 8, 4, 2, 1):
            pairs = [merge(pairs[l], pairs[l + d] if l + d < 32 else pairs[l]) for l in range(32)]
        return pairs[0]

    row = row.astype(np.float32)
    cols = len(row)
    pairs = []
    for t in range(block):
        m, s = f32(-INF), f32(0)
        for c in range(t, cols, block):
            m, s = step(m, s, row[c])
        pairs.append((m, s))
    warps = [warp_merge(pairs[w * 32:(w + 1) * 32]) for w in range(block // 32)]
    top = warp_merge(warps + [(f32(-INF), f32(0))] * (32 - len(warps)))
    inv = f32(f32(1) / top[1])
    return np.array([f32(inv * fast_exp(f32(v - top[0]))) for v in row], np.float32)


@pytest.mark.device
def test_online_kernel_bits_follow_its_order_of_operations(hd, mem, rng):
    # columns not a multiple of any block or group of loads; the third row holds -inf before any
    # finite value of some threads and a late maximum that rescales every running sum
    cols = 8192 + 7 * 256 + 3
    rows = np.stack([
        rng.normal(0.0, 4.0, cols),
        np.linspace(-30.0, 30.0, cols),
        np.concatenate([np.full(300, -INF), rng.normal(0.0, 1.0, cols - 301), [40.0]]),
    ]).astype(np.float32)
    x, out = mem.upload(rows), mem.alloc(rows.nbytes)
    run_captured(hd, lambda stream: qd.softmax_launch(x, out, 3, cols, stream))  # 256 threads
    captured = mem.download(out, rows.shape, np.float32)
    qd.softmax_launch(x, out, 3, cols)  # tunes, then runs the chosen block size once more
    hd.reset_counters()
    qd.softmax_launch(x, out, 3, cols)
    tuned_block = [b for b, n in instance_launches(hd, "softmax_online_kernel", "float").items() if n]
    tuned = mem.download(out, rows.shape, np.float32)
    for block, got in ((256, captured), (tuned_block[0], tuned)):
        for r in range(3):
            assert same_bits(got[r], online_model(rows[r], block)), (block, r)
