"""LayerNorm in its flavours: the float64 formula, exact edge rows, validation order, bfloat16
rounding, the tuner and the capture rule."""

import numpy as np
import pytest

import _quandrel as qd
from device_buffers import POISON
from elementwise_support import bf16_bits, bf16_to_f32, instance_launches, same_bits
from exact_errors import raises_exactly
from graph_capture import run_captured


def _formula(x, w, b, eps):
    x = x.astype(np.float64).reshape(-1, x.shape[-1])
    mean = x.mean(axis=1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=1, keepdims=True)
    return (x - mean) / np.sqrt(var + np.float64(np.float32(eps))) * w + b


def _params(rng, cols):
    return (rng.uniform(0.5, 2.0, cols).astype(np.float32), rng.uniform(-1, 1, cols).astype(np.float32))


FLAVOURS = [pytest.param(qd.layernorm_cpu, id="cpu"), pytest.param(qd.layernorm, id="staged", marks=pytest.mark.device)]


@pytest.mark.parametrize("fn", FLAVOURS)
@pytest.mark.parametrize("shape", [(1, 1), (3, 5), (4, 1000), (2, 4097), (777,)])
def test_matches_float64_formula(fn, shape, rng):
    x = rng.normal(0.5, 3.0, shape).astype(np.float32)
    w, b = _params(rng, shape[-1])
    got = fn(x, w, b, 1e-5)
    assert got.shape == x.shape and got.dtype == np.float32
    np.testing.assert_allclose(got.reshape(-1, shape[-1]), _formula(x, w, b, 1e-5), rtol=3e-5, atol=3e-5)


@pytest.mark.parametrize("fn", FLAVOURS)
def test_variance_from_deviations_survives_a_large_mean(fn):
    # float32 sums of these rows are exact, so the mean is exact; E[x^2] - mean^2 would lose it all
    k = np.arange(-32, 32, dtype=np.float32) / 8
    x = np.stack([4096 + k, -8192 + k[::-1]])
    w, b = np.ones(64, np.float32), np.zeros(64, np.float32)
    np.testing.assert_allclose(fn(x, w, b, 0.0), _formula(x, w, b, 0.0), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("fn", FLAVOURS)
def test_exact_rows(fn, rng):
    w, b = _params(rng, 6)
    # a zero row and a constant row give the bias exactly
    rows = np.array([[0.0] * 6, [2.5] * 6], dtype=np.float32)
    np.testing.assert_array_equal(fn(rows, w, b), np.stack([b, b]))
    # one column: x - mean is 0 for every finite row
    col = np.array([[3.0], [-7.0], [1e30]], dtype=np.float32)
    np.testing.assert_array_equal(fn(col, w[:1], b[:1]), np.full((3, 1), b[0], np.float32))
    # population variance: (1, 3) -> (-1, 1)
    np.testing.assert_allclose(fn(np.array([1.0, 3.0], np.float32), np.ones(2), np.zeros(2), 0.0), [-1.0, 1.0], atol=1e-5)
    # eps is added to the variance inside the root: (0, 1e-3) with eps 1e-2 gives about -+0.005
    tiny = fn(np.array([0.0, 1e-3], np.float32), np.ones(2), np.zeros(2), 1e-2)
    np.testing.assert_allclose(tiny, _formula(np.array([0.0, 1e-3]), 1.0, 0.0, 1e-2)[0], rtol=1e-4)


@pytest.mark.device
def test_repeat_call_is_bit_identical(rng):
    x = rng.normal(size=(5, 333)).astype(np.float32)
    w, b = _params(rng, 333)
    assert same_bits(qd.layernorm(x, w, b), qd.layernorm(x, w, b))


THREE_D = np.ones((2, 2, 2), np.float32)
W4 = np.ones(4, np.float32)

VALIDATION = [
    (lambda: qd.layernorm_cpu(THREE_D, W4, W4), ValueError, "expected a 1-D or 2-D array"),
    (lambda: qd.layernorm(THREE_D, W4, W4), ValueError, "expected a 1-D or 2-D array"),
    (lambda: qd.layernorm_cpu(np.ones((2, 4)), np.ones(3), W4), ValueError, "weight/bias must be 1-D with length cols"),
    (lambda: qd.layernorm_cpu(np.ones((2, 4)), W4, np.ones((1, 4))), ValueError, "weight/bias must be 1-D with length cols"),
    (lambda: qd.layernorm(np.ones((0, 4)), W4, np.ones(5)), ValueError, "weight/bias must be 1-D with length cols"),
    (lambda: qd.layernorm_cpu(np.ones(0), np.ones(0), np.ones(0)), ValueError, "rows must be >= 0 and cols must be > 0"),
    (lambda: qd.layernorm_launch(-1, 0, 0, 0, 1, 1, 1e-5), OverflowError, None),
    (lambda: qd.layernorm_launch(0, 0, 0, 0, 2**31, 1, 1e-5), TypeError, None),
    (lambda: qd.layernorm_launch_bf16(0, 0, 0, 0, 1, 1, 1e-5, -1), TypeError, None),
]


@pytest.mark.parametrize("call, exc, message", VALIDATION)
def test_validation(call, exc, message):
    raises_exactly(call, exc, message)


def test_empty_inputs():
    assert qd.layernorm_cpu(np.ones((0, 4)), W4, W4).shape == (0, 4)
    assert qd.layernorm(np.ones((0, 4)), W4, W4).shape == (0, 4)  # no device work
    assert qd.layernorm(np.ones(0), np.ones(0), np.ones(0)).shape == (0,)
    for rows, cols in ((0, 4), (4, 0), (-1, 4), (4, -3)):
        assert qd.layernorm_launch(0, 0, 0, 0, rows, cols, 1e-5) is None
        assert qd.layernorm_launch_bf16(0, 0, 0, 0, rows, cols, 1e-5) is None
    assert "9.999999974752427e-07" in qd.layernorm.__doc__


def _raw(mem, launcher, x_ptr, w, b, out, rows, cols, eps=1e-5, stream=0):
    launcher(x_ptr, mem.upload(w), mem.upload(b), out, rows, cols, eps, stream)


@pytest.mark.device
def test_raw_launchers_match_staged_and_round_bf16(rt, mem, rng):
    rows, cols = 3, 300
    x = rng.normal(size=(rows, cols)).astype(np.float32)
    w, b = _params(rng, cols)
    xb = bf16_bits(x)
    out_f, out_b = mem.alloc(4 * x.size + 64), mem.alloc(2 * x.size + 64)
    xf_ptr, xb_ptr = mem.upload(bf16_to_f32(xb)), mem.upload(xb)
    w_ptr, b_ptr = mem.upload(w), mem.upload(b)

    def both(stream):
        qd.layernorm_launch(xf_ptr, w_ptr, b_ptr, out_f, rows, cols, 1e-5, stream)
        qd.layernorm_launch_bf16(xb_ptr, w_ptr, b_ptr, out_b, rows, cols, 1e-5, stream)

    run_captured(rt, both)  # both on the 256-thread instance, so the float32 sums agree
    f32 = mem.download(out_f, x.size + 16, np.float32)
    b16 = mem.download(out_b, x.size + 32, np.uint16)
    assert same_bits(b16[:x.size], bf16_bits(f32[:x.size]))
    assert np.all(b16[x.size:] == POISON * 0x101) and np.all(f32[x.size:].view(np.uint32) == 0xA5A5A5A5)
    np.testing.assert_allclose(f32[:x.size].reshape(rows, cols), _formula(bf16_to_f32(xb), w, b, 1e-5), rtol=3e-5, atol=3e-5)

    # outside capture the tuned launch gives the staged result; once tuned, in place works too
    x_ptr = mem.upload(x)
    out = mem.alloc(4 * x.size)
    qd.layernorm_launch(x_ptr, w_ptr, b_ptr, out, rows, cols, 1e-5)
    staged = qd.layernorm(x, w, b, 1e-5)
    assert same_bits(mem.download(out, (rows, cols), np.float32), staged)
    qd.layernorm_launch(x_ptr, w_ptr, b_ptr, x_ptr, rows, cols, 1e-5)
    assert same_bits(mem.download(x_ptr, (rows, cols), np.float32), staged)


def test_tuner_times_each_shape_once_and_capture_skips_it(hd, mem, rng):
    rows, cols = 2, 77
    x = mem.upload(rng.normal(size=(rows, cols)).astype(np.float32))
    w, b = _params(rng, cols)
    w_ptr, b_ptr, out = mem.upload(w), mem.upload(b), mem.alloc(4 * rows * cols)

    def launch(stream=0):
        qd.layernorm_launch(x, w_ptr, b_ptr, out, rows, cols, 1e-5, stream)

    # while capturing: the 256 instance, and the table is neither read nor written
    hd.reset_counters()
    run_captured(hd, launch)
    counts = instance_launches(hd, "layernorm_kernel", "float")
    assert counts[256] >= 1 and counts[128] == counts[512] == counts[1024] == 0
    # first call outside capture: 3 warm-up + 8 timed runs of each of the four candidates, then one
    hd.reset_counters()
    launch()
    hd.synchronize()
    assert hd.launch_count("layernorm_kernel") == 4 * 11 + 1
    assert all(c >= 11 for c in instance_launches(hd, "layernorm_kernel", "float").values())
    hd.reset_counters()
    launch()
    assert hd.launch_count("layernorm_kernel") == 1
    # the bfloat16 key is tuned on its own
    xb = mem.upload(bf16_bits(np.zeros(rows * cols)))
    hd.reset_counters()
    qd.layernorm_launch_bf16(xb, w_ptr, b_ptr, mem.alloc(2 * rows * cols), rows, cols, 1e-5)
    assert hd.launch_count("layernorm_kernel") == 45


@pytest.mark.parametrize("function, prefix", [("launch", "layernorm kernel launch: "), ("cudaDeviceSynchronize", "layernorm kernel failed: ")])
def test_staged_failure_labels(function, prefix, hd, rng):
    x = rng.normal(size=(2, 50)).astype(np.float32)
    w, b = _params(rng, 50)
    qd.layernorm(x, w, b)  # tunes the shape, so the next call launches exactly once
    hd.fail_call(function, 1, 9)
    with pytest.raises(RuntimeError) as info:
        qd.layernorm(x, w, b)
    assert str(info.value).startswith(prefix)
