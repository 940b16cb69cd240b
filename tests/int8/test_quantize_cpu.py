"""CPU reference of the absmax quantization and dequantization against the numpy formulas."""

import numpy as np
import pytest

from oracles import quantize

NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "x, values, scale",
    [
        ([], [], 1.0),
        ([0.0, -0.0, 0.0], [0, 0, 0], 1.0),
        # 63.5 and 31.75: ties and near-ties go to the even neighbour / nearest
        ([1.0, -2.0, 0.5], [64, -127, 32], np.float32(2) / np.float32(127)),
        # 2.5 * inv with absmax 127: the tie rounds to even (2), -2.5 to -2
        ([127.0, 2.5, -2.5, 3.5], [127, 2, -2, 4], 1.0),
        # NaN is ignored by the absmax and quantizes to 0 in the reference
        ([NAN, 4.0, -1.0], [0, 127, -32], np.float32(4) / np.float32(127)),
        # an infinite absmax makes the inverse 0: finite elements become 0, inf * 0 is NaN -> 0
        ([INF, 5.0, -7.0], [0, 0, 0], INF),
        # a NaN-only input has absmax 0
        ([NAN, NAN], [0, 0], 1.0),
    ],
)
def test_quantize_cases(qd, x, values, scale):
    q, s = qd.quantize_int8_cpu(np.array(x, dtype=np.float32))
    assert q.dtype == np.int8 and q.ndim == 1
    assert q.tolist() == values
    assert s == scale or (np.isinf(scale) and np.isinf(s))


@pytest.mark.parametrize("n", [1, 7, 1000])
def test_quantize_matches_numpy(qd, n):
    rng = np.random.default_rng(n)
    x = (rng.standard_normal(n) * rng.choice([1e-3, 1.0, 1e4], n)).astype(np.float32)
    q, s = qd.quantize_int8_cpu(x)
    want_q, want_s = quantize(x, nan_value=0)
    np.testing.assert_array_equal(q, want_q)
    assert np.float32(s) == want_s


def test_shape_is_flattened_and_restored(qd):
    x = np.arange(12, dtype=np.float32).reshape(3, 4) - 6
    q, s = qd.quantize_int8_cpu(x)
    assert q.shape == (12,)
    back = qd.dequantize_int8_cpu(q.reshape(3, 4), s)
    assert back.shape == (3, 4) and back.dtype == np.float32
    np.testing.assert_array_equal(back, q.reshape(3, 4).astype(np.float32) * np.float32(s))


@pytest.mark.parametrize(
    "x",
    [
        # the inverse of absmax / 127 overflows float32 below about 3.7e-37
        [3e-38, -1.5e-38, 0.0, 1e-39, -3e-38],
        [2e-37, 0.0, -1e-37],
        # subnormal absmax: the scale itself rounds to 0
        [1e-44, -5e-45, 0.0],
    ],
)
def test_tiny_absmax_quantizes_like_its_ratio(qd, x):
    x = np.array(x, dtype=np.float32)
    q, _ = qd.quantize_int8_cpu(x)
    absmax = np.abs(x).max()
    np.testing.assert_array_equal(q, np.rint(x / absmax * np.float32(127)).astype(np.int8))
    assert q[x == 0].tolist() == [0] * int((x == 0).sum())
    assert np.abs(q).max() == 127


@np.errstate(over="ignore")
def test_smallest_absmax_with_finite_inverse_keeps_the_product_rule(qd):
    # The smallest absmax whose float32 inverse scale is still finite, and its neighbour above.
    absmax = np.float32(127) * np.float32(2.0**-128)
    while np.isinf(np.float32(1) / (absmax / np.float32(127))):
        absmax = np.nextafter(absmax, np.float32(1))
    below = np.nextafter(absmax, np.float32(0))
    assert np.isinf(np.float32(1) / (below / np.float32(127)))
    for a in (absmax, np.nextafter(absmax, np.float32(1))):
        x = np.array([a, a * np.float32(0.3), -a * np.float32(0.71), 0.0], dtype=np.float32)
        q, s = qd.quantize_int8_cpu(x)
        inv = np.float32(1) / (a / np.float32(127))
        assert np.isfinite(inv) and np.float32(s) == a / np.float32(127)
        np.testing.assert_array_equal(q, np.clip(np.rint(x * inv), -127, 127).astype(np.int8))


def test_dequantize(qd):
    q = np.array([[-127, -1, 0], [1, 64, 127]], dtype=np.int8)
    x = qd.dequantize_int8_cpu(q, 0.5)
    np.testing.assert_array_equal(x, q.astype(np.float32) * np.float32(0.5))
    assert qd.dequantize_int8_cpu(np.zeros((0, 3), np.int8), 2.0).shape == (0, 3)
