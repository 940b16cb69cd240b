"""RMSNorm in its three flavours against an independent float64 formula, and its edge rules."""

import ml_dtypes
import numpy as np
import pytest

import _quandrel as qd
import cudart

BF16 = ml_dtypes.bfloat16
EPS = np.float32(1e-6)


def formula(x, weight, residual=None, eps=EPS):
    """float64 RMSNorm of x (+ residual) along the last axis."""
    v = np.asarray(x, np.float64)
    if residual is not None:
        v = v + np.asarray(residual, np.float64)
    ms = np.mean(v * v, axis=-1, keepdims=True)
    return v / np.sqrt(ms + np.float64(eps)) * np.asarray(weight, np.float64)


def case(shape, seed=0, with_residual=False, scale=1.0):
    rng = np.random.default_rng(seed)
    x = (rng.standard_normal(shape) * scale).astype(np.float32)
    w = rng.uniform(0.5, 1.5, shape[-1]).astype(np.float32)
    r = rng.standard_normal(shape).astype(np.float32) if with_residual else None
    return x, w, r


# Widths that are not multiples of the warp or of any block size, one row and many.
SHAPES = [(1,), (37,), (3, 37), (5, 129), (2, 1000), (4, 4096), (1, 5000)]


def assert_close(got, want, rtol=5e-6, atol=2e-6):
    assert got.dtype == np.float32 and got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=rtol, atol=atol)


# ---------------------------------------------------------------------------------------------
# CPU reference


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("with_residual", [False, True])
def test_cpu_matches_float64_formula(shape, with_residual):
    x, w, r = case(shape, with_residual=with_residual)
    assert_close(qd.rmsnorm_cpu(x, w, r), formula(x, w, r))


@pytest.mark.parametrize("with_residual", [False, True])
def test_cpu_rounds_each_float32_step_in_the_fixed_order(with_residual):
    # The reference's own order: squares summed in column order with multiply and add rounded
    # separately, mean + eps, a correctly rounded root, its reciprocal, (v * inv) * weight. Large
    # and mixed magnitudes make a fused, reordered or double-precision sum differ in the last bits.
    x, w, r = case((3, 257), seed=9, with_residual=with_residual, scale=1e3)
    x[:, ::7] *= np.float32(1e-3)
    v = x + (r if with_residual else np.float32(0))
    acc = np.zeros(3, np.float32)
    for c in range(v.shape[1]):
        acc = acc + v[:, c] * v[:, c]
    inv = np.float32(1) / np.sqrt(acc / np.float32(v.shape[1]) + EPS)
    want = (v * inv[:, None]) * w
    got = qd.rmsnorm_cpu(x, w, r)
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))


def test_cpu_converts_inputs_and_returns_a_new_array():
    x = np.arange(1, 7, dtype=np.float64).reshape(2, 3)
    w = [1, 2, 3]
    out = qd.rmsnorm_cpu(x, w, x.tolist(), eps=0.25)
    assert_close(out, formula(x, w, x, eps=np.float32(0.25)))
    out[:] = 0
    assert x[0, 0] == 1.0


# (x, weight, residual) -> ValueError text; rows in the order the checks are made
CPU_ERRORS = [
    (np.ones((2, 2, 2)), np.ones(2), None, "expected a 1-D or 2-D array"),
    (np.ones((2, 2, 2)), np.ones(3), np.ones(1), "expected a 1-D or 2-D array"),
    (np.ones((2, 3)), np.ones(2), None, "weight must be 1-D with length cols"),
    (np.ones((2, 3)), np.ones((1, 3)), np.ones(1), "weight must be 1-D with length cols"),
    (np.ones((2, 3)), np.ones(3), np.ones((3, 2)), "residual must have the same shape as x"),
    (np.ones((2, 3)), np.ones(3), np.ones(6), "residual must have the same shape as x"),
    # no early return for empty input: the residual is checked, then the reference refuses cols 0
    (np.ones(0), np.ones(0), np.ones(1), "residual must have the same shape as x"),
    (np.ones(0), np.ones(0), None, "rows must be >= 0 and cols must be > 0"),
    (np.ones((3, 0)), np.ones(0), None, "rows must be >= 0 and cols must be > 0"),
]


@pytest.mark.parametrize("x,w,r,message", CPU_ERRORS)
def test_cpu_argument_errors(x, w, r, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        qd.rmsnorm_cpu(x, w, r)


def test_residual_that_numpy_cannot_convert_raises_numpys_error():
    for fn in (qd.rmsnorm_cpu, qd.rmsnorm):
        with pytest.raises(ValueError, match="could not convert"):
            fn(np.ones(3), np.ones(3), "abc")


def test_cpu_empty_rows_give_an_empty_result():
    out = qd.rmsnorm_cpu(np.ones((0, 4)), np.ones(4))
    assert out.shape == (0, 4) and out.dtype == np.float32


def test_zero_rows_and_zero_eps_cpu():
    x = np.zeros((2, 5), np.float32)
    np.testing.assert_array_equal(qd.rmsnorm_cpu(x, np.ones(5)), np.zeros((2, 5)))
    assert np.isnan(qd.rmsnorm_cpu(x, np.ones(5), eps=0.0)).all()


# ---------------------------------------------------------------------------------------------
# Staged


def test_staged_empty_input_returns_at_once_without_checking_the_residual():
    # Needs no device: nothing is allocated for an empty x.
    for shape in [(0, 4), (0,), (3, 0)]:
        out = qd.rmsnorm(np.ones(shape), np.ones(shape[-1]), np.ones((7, 7)))
        assert out.shape == shape and out.dtype == np.float32


def test_staged_validation_before_any_device_work():
    for x, w, r, message in CPU_ERRORS[:6]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            qd.rmsnorm(x, w, r)


@pytest.mark.device
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("with_residual", [False, True])
def test_staged_matches_formula_and_cpu(shape, with_residual):
    x, w, r = case(shape, seed=1, with_residual=with_residual)
    got = qd.rmsnorm(x, w, r)
    # approximate reciprocal square root and a different summation order than the reference
    assert_close(got, formula(x, w, r), rtol=1e-5, atol=1e-6)
    assert_close(got, qd.rmsnorm_cpu(x, w, r), rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(qd.rmsnorm(x, w, r), got)  # same block size: bit-identical


@pytest.mark.parametrize("fn", [qd.rmsnorm_cpu, pytest.param(qd.rmsnorm, marks=pytest.mark.device)],
                         ids=["cpu", "staged"])
def test_eps_is_added_to_the_mean_inside_the_root(fn):
    # Small values and a large eps, so that eps placed anywhere else changes the result.
    x, w, r = case((3, 150), seed=8, with_residual=True, scale=0.1)
    eps = np.float32(0.05)
    assert_close(fn(x, w, r, eps), formula(x, w, r, eps), rtol=1e-5, atol=1e-7)


@pytest.mark.device
def test_residual_of_zeros_equals_no_residual():
    # Bit for bit, signed zeros included: without a residual v is x + 0.0, so -0.0 gives +0.0.
    x, w, _ = case((3, 300), seed=2)
    x[:, 5] = -0.0
    zeros = np.zeros_like(x)
    for fn in (qd.rmsnorm, qd.rmsnorm_cpu):
        none, zero = fn(x, w), fn(x, w, zeros)
        np.testing.assert_array_equal(none.view(np.uint32), zero.view(np.uint32))
        assert not np.signbit(none[:, 5]).any()


@pytest.mark.device
def test_zero_rows_and_zero_eps_staged():
    x = np.zeros((2, 40), np.float32)
    np.testing.assert_array_equal(qd.rmsnorm(x, np.ones(40)), np.zeros((2, 40)))
    assert np.isnan(qd.rmsnorm(x, np.ones(40), eps=0.0)).all()


# ---------------------------------------------------------------------------------------------
# Raw launchers


def test_raw_address_errors_come_before_any_launch():
    with pytest.raises(OverflowError):
        qd.rmsnorm_launch(-1, 0, None, 0, 1, 1, 1e-6)
    with pytest.raises(OverflowError):
        qd.rmsnorm_launch_bf16(0, 0, 2**64, 0, 1, 1, 1e-6)
    with pytest.raises(ValueError):
        qd.rmsnorm_launch(0, 0, "x", 0, 1, 1, 1e-6)
    with pytest.raises(TypeError):
        qd.rmsnorm_launch(0, 0, None, 0, 1, 1, 1e-6, -1)


@pytest.mark.parametrize("rows,cols", [(0, 8), (8, 0), (-1, 8), (8, -5)])
def test_raw_empty_sizes_do_nothing(rows, cols):
    # No CUDA call at all, so bogus addresses are never touched, with or without a device.
    assert qd.rmsnorm_launch(16, 32, 48, 64, rows, cols, 1e-6) is None
    assert qd.rmsnorm_launch_bf16(16, 32, None, 64, rows, cols, 1e-6) is None


def upload(rt, a):
    return rt.upload(np.ascontiguousarray(a))


@pytest.mark.device
@pytest.mark.parametrize("shape", [(1, 37), (3, 129), (4, 4096)])
@pytest.mark.parametrize("with_residual", [False, True])
def test_raw_f32_matches_formula(rt, shape, with_residual):
    x, w, r = case(shape, seed=3, with_residual=with_residual)
    rows, cols = shape
    dx, dw, dout = upload(rt, x), upload(rt, w), upload(rt, np.full(shape, np.nan, np.float32))
    dr = upload(rt, r) if with_residual else None
    try:
        assert qd.rmsnorm_launch(dx, dw, dr, dout, rows, cols, EPS) is None
        rt.synchronize()
        assert_close(rt.download(dout, shape, np.float32), formula(x, w, r), rtol=1e-5, atol=1e-6)
    finally:
        for p in (dx, dw, dout, dr):
            if p is not None:
                rt.free(p)


@pytest.mark.device
@pytest.mark.parametrize("with_residual", [False, True])
def test_raw_bf16_is_nearest_even_of_the_float32_result(rt, with_residual):
    # cols <= 128: each thread owns at most one column whatever the block size, so every instance
    # sums in the same order and the float32 launcher on the widened inputs gives the exact
    # float32 result that the bfloat16 launcher rounds.
    shape = (6, 100)
    x, w, r = case(shape, seed=4, with_residual=with_residual, scale=3.0)
    xb = x.astype(BF16)
    rb = r.astype(BF16) if with_residual else None
    ptrs = []

    def up(a):
        ptrs.append(upload(rt, a))
        return ptrs[-1]

    try:
        dw = up(w)
        out32, out16 = up(np.zeros(shape, np.float32)), up(np.zeros(shape, BF16))
        qd.rmsnorm_launch(up(xb.astype(np.float32)), dw,
                          up(rb.astype(np.float32)) if with_residual else None, out32, 6, 100, EPS)
        qd.rmsnorm_launch_bf16(up(xb), dw, up(rb) if with_residual else None, out16, 6, 100, EPS)
        rt.synchronize()
        f32 = rt.download(out32, shape, np.float32)
        b16 = rt.download(out16, shape, BF16)
        np.testing.assert_array_equal(b16.view(np.uint16), f32.astype(BF16).view(np.uint16))
        # and the weight was not rounded to bfloat16 on the way
        assert_close(f32, formula(xb.astype(np.float32), w,
                                  rb.astype(np.float32) if with_residual else None),
                     rtol=1e-5, atol=1e-6)
    finally:
        for p in ptrs:
            rt.free(p)


@pytest.mark.device
def test_raw_bf16_ties_round_to_even(rt):
    # Rows of +1 and of -1 with eps 0 make the root exactly 1, so out = +-weight exactly in float32,
    # and weights halfway between two bfloat16 values show the tie rule (truncation or rounding
    # half away from zero give other bits).
    ties = np.array([1 + 2**-8, 1 + 3 * 2**-8, 1 + 5 * 2**-8, 1.5 + 2**-8, 1 + 2**-8 + 2**-20],
                    np.float32)
    want = np.array([0x3F80, 0x3F82, 0x3F82, 0x3FC0, 0x3F81], np.uint16)
    cols = ties.size
    x = np.array([[1.0] * cols, [-1.0] * cols], BF16)
    ptrs = [upload(rt, a) for a in (x, ties, np.zeros(x.shape, BF16))]
    try:
        qd.rmsnorm_launch_bf16(ptrs[0], ptrs[1], None, ptrs[2], 2, cols, 0.0)
        rt.synchronize()
        got = rt.download(ptrs[2], x.shape, BF16).view(np.uint16)
        np.testing.assert_array_equal(got, np.stack([want, want | 0x8000]))
    finally:
        for p in ptrs:
            rt.free(p)


@pytest.mark.device
def test_raw_bf16_long_rows_match_formula(rt):
    shape = (3, 3000)
    x, w, r = case(shape, seed=5, with_residual=True)
    xb, rb = x.astype(BF16), r.astype(BF16)
    ptrs = [upload(rt, a) for a in (xb, w, rb, np.zeros(shape, BF16))]
    try:
        qd.rmsnorm_launch_bf16(ptrs[0], ptrs[1], ptrs[2], ptrs[3], 3, 3000, EPS)
        rt.synchronize()
        got = rt.download(ptrs[3], shape, BF16).astype(np.float32)
        want = formula(xb.astype(np.float32), w, rb.astype(np.float32))
        np.testing.assert_allclose(got, want, rtol=2**-8, atol=1e-6)
    finally:
        for p in ptrs:
            rt.free(p)


@pytest.mark.device
def test_raw_in_place_on_a_tuned_shape(rt):
    shape = (4, 333)
    x, w, r = case(shape, seed=6, with_residual=True)
    dx, dw, dr, dout = (upload(rt, a) for a in (x, w, r, np.zeros(shape, np.float32)))
    try:
        qd.rmsnorm_launch(dx, dw, dr, dout, 4, 333, EPS)  # tunes the shape
        rt.synchronize()
        expected = rt.download(dout, shape, np.float32)
        qd.rmsnorm_launch(dx, dw, dr, dx, 4, 333, EPS)  # out = x
        rt.synchronize()
        np.testing.assert_array_equal(rt.download(dx, shape, np.float32), expected)
    finally:
        for p in (dx, dw, dr, dout):
            rt.free(p)


# ---------------------------------------------------------------------------------------------
# Block-size tuning, seen through the host device's launch counters


@pytest.mark.parametrize("launch,key_dtype", [(qd.rmsnorm_launch, np.float32),
                                              (qd.rmsnorm_launch_bf16, BF16)])
def test_first_call_of_a_shape_tunes_then_later_calls_launch_once(hd, launch, key_dtype):
    rows, cols = 3, 211 if key_dtype is np.float32 else 213
    x = np.ones((rows, cols), key_dtype)
    dx, dw, dout = (upload(hd, a) for a in (x, np.ones(cols, np.float32), np.zeros_like(x)))
    try:
        hd.reset_counters()
        launch(dx, dw, None, dout, rows, cols, EPS)
        hd.synchronize()
        assert hd.launch_count("rmsnorm_kernel") == 4 * (3 + 8) + 1
        hd.reset_counters()
        launch(dx, dw, None, dout, rows, cols, EPS)
        hd.synchronize()
        assert hd.launch_count("rmsnorm_kernel") == 1
    finally:
        for p in (dx, dw, dout):
            hd.free(p)


def launches_of_other_instances_than_256(hd):
    return hd.launch_count("rmsnorm_kernel") - hd.launch_count("rmsnorm_kernel<float, 256>")


@pytest.mark.parametrize("tuned_first", [False, True], ids=["untuned", "tuned-to-other-than-256"])
def test_captured_launch_uses_256_threads_and_leaves_the_table_alone(hd, tuned_first):
    rows, cols = 2, 217 if not tuned_first else 219
    x, w, r = case((rows, cols), seed=7, with_residual=True)
    dx, dw, dr, dout = (upload(hd, a) for a in (x, w, r, np.zeros_like(x)))
    stream = hd.stream_create()
    try:
        if tuned_first:
            # The 256 candidate's first warm-up launch is refused, so a size other than 256 is stored.
            hd.fail_call("rmsnorm_kernel<float, 256>", 1, cudart.ERROR_INVALID_CONFIGURATION)
            qd.rmsnorm_launch(dx, dw, dr, dout, rows, cols, EPS, stream)
            hd.stream_synchronize(stream)
            hd.reset_counters()
            qd.rmsnorm_launch(dx, dw, dr, dout, rows, cols, EPS, stream)
            hd.stream_synchronize(stream)
            assert launches_of_other_instances_than_256(hd) == hd.launch_count("rmsnorm_kernel") == 1
        hd.reset_counters()
        hd.begin_capture(stream)
        qd.rmsnorm_launch(dx, dw, dr, dout, rows, cols, EPS, stream)
        graph = hd.end_capture(stream)
        graph_exec = hd.graph_instantiate(graph)
        hd.graph_launch(graph_exec, stream)
        hd.stream_synchronize(stream)
        assert hd.launch_count("rmsnorm_kernel<float, 256>") == hd.launch_count("rmsnorm_kernel") >= 1
        assert_close(hd.download(dout, (rows, cols), np.float32), qd.rmsnorm_cpu(x, w, r),
                     rtol=1e-5, atol=1e-6)
        hd.graph_exec_destroy(graph_exec)
        hd.graph_destroy(graph)
        # The table is as before the capture: still untuned (the first uncaptured call tunes), or
        # still the stored size.
        hd.reset_counters()
        qd.rmsnorm_launch(dx, dw, dr, dout, rows, cols, EPS, stream)
        hd.stream_synchronize(stream)
        if tuned_first:
            assert launches_of_other_instances_than_256(hd) == hd.launch_count("rmsnorm_kernel") == 1
        else:
            assert hd.launch_count("rmsnorm_kernel") == 45
    finally:
        hd.stream_destroy(stream)
        for p in (dx, dw, dr, dout):
            hd.free(p)


def test_error_pending_from_earlier_work_is_reported_by_the_launch_check(hd):
    # An unchecked failure of the caller's own runtime call stays pending; the tuner must neither
    # blame it on a candidate nor clear it, and must not store a size measured meanwhile.
    rows, cols = 2, 223
    x = np.ones((rows, cols), np.float32)
    dx, dw, dout = (upload(hd, a) for a in (x, np.ones(cols, np.float32), np.zeros_like(x)))
    try:
        hd.fail_call("cudaMemset", 1, cudart.ERROR_INVALID_VALUE)
        with pytest.raises(RuntimeError):
            hd.memset(dout, 0, 4)
        assert hd.peek_last_error() == cudart.ERROR_INVALID_VALUE
        hd.reset_counters()
        with pytest.raises(RuntimeError) as info:
            qd.rmsnorm_launch(dx, dw, None, dout, rows, cols, EPS)
        assert str(info.value) == "rmsnorm kernel launch: " + hd.error_string(cudart.ERROR_INVALID_VALUE)
        assert hd.launch_count("rmsnorm_kernel") == 1  # the launch itself, no timing runs
        hd.synchronize()
        hd.reset_counters()
        qd.rmsnorm_launch(dx, dw, None, dout, rows, cols, EPS)  # clean now: the shape is tuned
        hd.synchronize()
        assert hd.launch_count("rmsnorm_kernel") == 45
        assert hd.get_last_error() == cudart.SUCCESS
    finally:
        for p in (dx, dw, dout):
            hd.free(p)


def test_raw_empty_sizes_make_no_cuda_call(hd):
    # The capture query is the launchers' first runtime call; its armed failure stays armed.
    hd.fail_call("cudaStreamIsCapturing", 1, cudart.ERROR_INVALID_VALUE)
    hd.reset_counters()
    for launch in (qd.rmsnorm_launch, qd.rmsnorm_launch_bf16):
        launch(16, 32, None, 64, 0, 8, 1e-6)
        launch(16, 32, None, 64, 8, -1, 1e-6)
    assert hd.counter("launches") == 0
    with pytest.raises(RuntimeError):
        hd.capture_status(0)
    hd.get_last_error()
