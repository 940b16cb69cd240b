"""Rotary embedding in both layouts: the float64 formula with position offsets, with and without k,
raw launchers in place, the unchecked bfloat16 launchers, validation order and large positions."""

import numpy as np
import pytest

import _quandrel as qd
from device_buffers import POISON
from elementwise_support import bf16_bits, bf16_to_f32, same_bits
from exact_errors import raises_exactly


def _formula(x, neox, theta=10000.0, pos_offset=0):
    x = x.astype(np.float64)
    seq, dim = x.shape
    half = dim // 2
    theta = np.float64(np.float32(theta))
    angle = (np.arange(seq)[:, None] + pos_offset) * theta ** (-2.0 * np.arange(half)[None, :] / dim)
    if neox:
        first, second = np.arange(half), np.arange(half) + half
    else:
        first, second = 2 * np.arange(half), 2 * np.arange(half) + 1
    out = x.copy()
    x0, x1 = x[:, first], x[:, second]
    out[:, first] = x0 * np.cos(angle) - x1 * np.sin(angle)
    out[:, second] = x0 * np.sin(angle) + x1 * np.cos(angle)
    return out


FLAVOURS = [
    pytest.param(qd.rope_cpu, 1e-6, id="cpu"),
    pytest.param(qd.rope, 5e-5, id="staged", marks=pytest.mark.device),
]


@pytest.mark.parametrize("fn, tol", FLAVOURS)
@pytest.mark.parametrize("neox", [False, True])
@pytest.mark.parametrize("shape, theta, pos_offset", [((5, 8), 10000.0, 0), ((3, 64), 500000.0, 7), ((1, 2), 10.0, 3)])
def test_matches_float64_formula(fn, tol, neox, shape, theta, pos_offset, rng):
    q = rng.normal(size=shape).astype(np.float32)
    k = rng.normal(size=shape).astype(np.float32)
    q_out, k_out = fn(neox, q, k, theta, pos_offset)
    np.testing.assert_allclose(q_out, _formula(q, neox, theta, pos_offset), rtol=tol, atol=tol)
    np.testing.assert_allclose(k_out, _formula(k, neox, theta, pos_offset), rtol=tol, atol=tol)
    q_only, none = fn(neox, q, None)
    assert none is None
    assert q_only.shape == shape and q_only.dtype == np.float32
    np.testing.assert_allclose(q_only, _formula(q, neox), rtol=tol, atol=tol)


@pytest.mark.parametrize("fn, tol", FLAVOURS)
def test_layouts_pair_different_elements(fn, tol):
    # row 1 with only element 0 set: pair 0 has frequency 1, so its angle is exactly 1
    q = np.zeros((2, 4), np.float32)
    q[:, 0] = 1.0
    inter, _ = fn(False, q, None)
    neox, _ = fn(True, q, None)
    c, s = np.cos(1.0), np.sin(1.0)
    np.testing.assert_allclose(inter[1], [c, s, 0, 0], atol=tol)
    np.testing.assert_allclose(neox[1], [c, 0, s, 0], atol=tol)
    # position 0 keeps its values exactly
    np.testing.assert_array_equal(inter[0], q[0])
    np.testing.assert_array_equal(neox[0], q[0])


@pytest.mark.parametrize("fn, tol", FLAVOURS)
def test_large_position_keeps_single_precision(fn, tol):
    # pair 0 at position 10^6: the angle is exactly 10^6, so only the argument reduction matters
    q = np.tile(np.float32([0.6, -0.8]), (1, 1))
    got, _ = fn(False, q, None, 10000.0, 1_000_000)
    np.testing.assert_allclose(got[0], _formula(q, False, 10000.0, 1_000_000)[0], atol=1e-6)


def _pair0(x, positions):
    """Pair 0 (frequency 1) of a [seq, 2] tensor rotated by the given float64 positions."""
    c, sn = np.cos(positions), np.sin(positions)
    return np.stack([x[:, 0] * c - x[:, 1] * sn, x[:, 0] * sn + x[:, 1] * c], axis=1)


LAST_OFFSET = 2**31 - 1  # the rows after the first lie past the 32-bit range


def test_positions_past_32_bits_do_not_wrap_on_the_cpu():
    q = np.tile(np.float32([0.6, -0.8]), (3, 1))
    got, _ = qd.rope_cpu(False, q, None, 10000.0, LAST_OFFSET)
    positions = np.arange(3, dtype=np.float64) + LAST_OFFSET
    np.testing.assert_allclose(got, _pair0(q.astype(np.float64), positions), atol=1e-6)


@pytest.mark.device
def test_positions_past_32_bits_do_not_wrap_on_the_device(mem):
    # the device rounds each position to float32 before the product with the frequency (1 here)
    q = np.tile(np.float32([0.6, -0.8]), (3, 1))
    positions = (np.arange(3, dtype=np.float64) + LAST_OFFSET).astype(np.float32).astype(np.float64)
    want = _pair0(q.astype(np.float64), positions)
    staged, _ = qd.rope(False, q, None, 10000.0, LAST_OFFSET)
    np.testing.assert_allclose(staged, want, atol=1e-6)
    out = mem.alloc(q.nbytes)
    qd.rope_launch(True, mem.upload(q), out, 3, 2, 10000.0, LAST_OFFSET)
    np.testing.assert_allclose(mem.download(out, q.shape, np.float32), want, atol=1e-6)
    xb = bf16_bits(q)
    qd.rope_launch_bf16(mem.upload(xb), out, 3, 2, 10000.0, LAST_OFFSET)
    np.testing.assert_allclose(bf16_to_f32(mem.download(out, xb.shape, np.uint16)), want, atol=1e-2)


Q23 = np.ones((2, 3), np.float32)
Q24 = np.ones((2, 4), np.float32)

# (call, exception, message), each flavour in its order of checks
VALIDATION = [
    (lambda: qd.rope_cpu(False, np.ones(4), None), ValueError, "q must be 2-D [seq, dim]"),
    (lambda: qd.rope(True, np.ones((1, 2, 2)), None), ValueError, "q must be 2-D [seq, dim]"),
    (lambda: qd.rope_cpu(False, Q23, None, 10000.0, -1), ValueError, "dim must be even (RoPE pairs elements)"),
    (lambda: qd.rope(False, Q23, "not checked yet"), ValueError, "dim must be even (RoPE pairs elements)"),
    (lambda: qd.rope_cpu(False, Q24, "x", 10000.0, -1), ValueError, "pos_offset must be >= 0"),
    (lambda: qd.rope(False, Q24, None, 10000.0, -1), ValueError, "pos_offset must be >= 0"),
    # offsets that 32 bits cannot hold (2^32 would act as 0, 2^31 as a negative offset)
    (lambda: qd.rope_cpu(False, Q24, None, 10000.0, 2**31), ValueError, "pos_offset must be < 2^31"),
    (lambda: qd.rope_cpu(True, Q24, None, 10000.0, 2**32), ValueError, "pos_offset must be < 2^31"),
    (lambda: qd.rope(False, Q24, None, 10000.0, 2**31), ValueError, "pos_offset must be < 2^31"),
    (lambda: qd.rope(True, Q24, None, 10000.0, 2**32), ValueError, "pos_offset must be < 2^31"),
    (lambda: qd.rope_launch(False, 0, 0, 2, 4, 10000.0, 2**31), TypeError, None),  # an int32 size
    (lambda: qd.rope_cpu(False, Q24, "x"), ValueError, None),  # numpy's own conversion error
    (lambda: qd.rope_cpu(False, Q24, np.ones((4, 2))), ValueError, "k must have the same shape as q"),
    (lambda: qd.rope(True, Q24, np.ones(8)), ValueError, "k must have the same shape as q"),
    (lambda: qd.rope_cpu(False, np.ones((3, 0)), None), ValueError, "seq must be >= 0 and dim must be > 0"),
    (lambda: qd.rope_launch(False, 0, 0, 0, 3, 10000.0, 0), ValueError, "dim must be even (RoPE pairs elements)"),
    (lambda: qd.rope_launch(True, -1, -1, 2, 3, 10000.0, -1), ValueError, "dim must be even (RoPE pairs elements)"),
    (lambda: qd.rope_launch(False, -1, 0, 2, 4, 10000.0, -1), ValueError, "pos_offset must be >= 0"),
    (lambda: qd.rope_launch(False, -1, 0, 2, 4, 10000.0, 0), OverflowError, None),
    (lambda: qd.rope_launch_bf16(0, 0, 1, 2, 10000.0, 0, -1), TypeError, None),
    (lambda: qd.rope_cpu(False, Q24), TypeError, None),  # k has no default
]


@pytest.mark.parametrize("call, exc, message", VALIDATION)
def test_validation(call, exc, message):
    raises_exactly(call, exc, message)


def test_empty_inputs():
    for shape in ((0, 8), (3, 0)):
        q, k = qd.rope(False, np.ones(shape), np.ones(shape))  # no device work
        assert q.shape == k.shape == shape
    q, k = qd.rope_cpu(True, np.ones((0, 8)), None)
    assert q.shape == (0, 8) and k is None
    for seq, dim in ((0, 4), (4, 0), (-1, 4)):
        assert qd.rope_launch(False, 0, 0, seq, dim, 10000.0, 0) is None
    for seq, dim in ((0, 3), (4, 0), (3, -2)):
        assert qd.rope_launch_bf16(0, 0, seq, dim, 10000.0, -5) is None
        assert qd.rope_neox_launch_bf16(0, 0, seq, dim, 10000.0, -5) is None


@pytest.mark.device
@pytest.mark.parametrize("neox", [False, True])
def test_raw_launch_in_place(neox, mem, rng):
    q = rng.normal(size=(6, 32)).astype(np.float32)
    ptr = mem.upload(q)
    qd.rope_launch(neox, ptr, ptr, 6, 32, 10000.0, 11)
    want, _ = qd.rope(neox, q, None, 10000.0, 11)
    assert same_bits(mem.download(ptr, q.shape, np.float32), want)


BF16_LAUNCHERS = [(qd.rope_launch_bf16, False), (qd.rope_neox_launch_bf16, True)]


@pytest.mark.device
@pytest.mark.parametrize("launcher, neox", BF16_LAUNCHERS)
@pytest.mark.parametrize("dim, pos_offset", [(32, 4), (32, -9), (5, 2)])
def test_bf16_launchers(launcher, neox, dim, pos_offset, mem, rng):
    seq = 7
    xb = bf16_bits(rng.normal(size=(seq, dim)))
    x = bf16_to_f32(xb)
    out = mem.alloc(xb.nbytes + 16)
    launcher(mem.upload(xb), out, seq, dim, 10000.0, pos_offset)
    got = mem.download(out, xb.size + 8, np.uint16)
    assert np.all(got[xb.size:] == POISON * 0x101)
    got = got[:xb.size].reshape(seq, dim)
    written = dim - dim % 2  # with an odd dim the last element belongs to no pair
    assert np.all(got[:, written:] == POISON * 0x101)
    want = _formula(x, neox, 10000.0, pos_offset)  # negative positions rotate backwards
    np.testing.assert_allclose(bf16_to_f32(got)[:, :written], want[:, :written], rtol=1e-2, atol=1e-2)
    if dim % 2 == 0 and pos_offset >= 0:
        # the float32 kernel on the widened input, rounded to nearest even, gives the same bits
        f32_out = mem.alloc(4 * x.size)
        qd.rope_launch(neox, mem.upload(x), f32_out, seq, dim, 10000.0, pos_offset)
        assert same_bits(got, bf16_bits(mem.download(f32_out, x.shape, np.float32)))


@pytest.mark.device
def test_bf16_dim_one_is_an_empty_grid(mem):
    ptr = mem.alloc(64)
    with pytest.raises(RuntimeError) as info:
        qd.rope_launch_bf16(ptr, ptr, 4, 1, 10000.0, 0)
    assert str(info.value).startswith("rope bf16 kernel launch: ")


@pytest.mark.device
def test_pairs_beyond_the_grid_are_refused_before_anything_runs(hd, mem):
    # 164096 rows of 6700417 pairs are 2^40 + 256 pairs: a grid narrowed to 32 bits would be one
    # block, rotating the first 256 pairs and reporting success
    ptr = mem.alloc(4096)
    hd.reset_counters()
    limit = (2**31 - 1) * 256
    for launch in (qd.rope_launch, lambda *a: qd.rope_neox_launch_bf16(*a[1:])):
        raises_exactly(lambda: launch(False, ptr, ptr, 164096, 13400834, 10000.0, 0), ValueError,
                       f"too many pairs for one launch: {2**40 + 256} (at most {limit})")
    hd.synchronize()
    assert hd.counter("launches") == 0
    assert (mem.download(ptr, 4096, np.uint8) == POISON).all()


@pytest.mark.parametrize(
    "function, neox, prefix",
    [
        ("launch", False, "rope kernel launch: "),
        ("launch", True, "rope_neox kernel launch: "),
        ("cudaDeviceSynchronize", True, "rope kernel failed: "),
    ],
)
def test_staged_failure_labels(function, neox, prefix, hd):
    hd.fail_call(function, 1, 9)
    with pytest.raises(RuntimeError) as info:
        qd.rope(neox, np.ones((2, 4), np.float32), None)
    assert str(info.value).startswith(prefix)

