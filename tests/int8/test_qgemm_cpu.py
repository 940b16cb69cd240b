"""CPU references of the int8 product and the argument rules that need no device."""

import numpy as np
import pytest

from oracles import qgemm, qgemm_perchannel

I8 = np.int8


def test_worked_example(qd):
    y = qd.qgemm_cpu(np.array([1, 2, 3], I8), np.array([1, 1, 1, 2, 0, -1], I8), 1, 2, 3, 0.5, 2.0)
    assert y.dtype == np.float32 and y.shape == (1, 2)
    assert y.tolist() == [[6.0, -1.0]]


@pytest.mark.parametrize("m, n, k", [(3, 5, 7), (1, 9, 33), (4, 1, 1)])
def test_matches_numpy(qd, m, n, k):
    rng = np.random.default_rng(m * 100 + n)
    a = rng.integers(-128, 128, m * k).astype(I8)
    b = rng.integers(-128, 128, n * k).astype(I8)
    sb = rng.uniform(-2, 2, n).astype(np.float32)
    np.testing.assert_array_equal(qd.qgemm_cpu(a, b, m, n, k, 0.37, -1.3), qgemm(a, b, m, n, k, 0.37, -1.3))
    np.testing.assert_array_equal(
        qd.qgemm_perchannel_cpu(a, b, sb, m, n, k, 0.37), qgemm_perchannel(a, b, sb, m, n, k, 0.37)
    )


def test_int32_accumulator_wraps(qd):
    k = 140_000  # 140000 * 16384 exceeds 2^31
    a = np.full(2 * k, -128, I8)
    b = np.concatenate([np.full(k, -128, I8), np.full(k, 127, I8)])
    y = qd.qgemm_cpu(a, b, 2, 2, k, 1.0, 1.0)
    np.testing.assert_array_equal(y, qgemm(a, b, 2, 2, k, 1.0, 1.0))
    assert y[0, 0] < 0  # wrapped


def test_empty_inner_dimension_and_empty_results(qd):
    y = qd.qgemm_cpu(np.zeros(0, I8), np.zeros(0, I8), 2, 3, 0, 1.0, -1.0)
    assert y.shape == (2, 3) and np.all(y == 0) and np.all(np.signbit(y))  # 0 * negative alpha
    assert qd.qgemm_cpu(np.zeros(0, I8), np.zeros(12, I8), 0, 3, 4, 1.0, 1.0).shape == (0, 3)
    assert qd.qgemm_perchannel_cpu(np.zeros(8, I8), np.zeros(0, I8), np.zeros(0), 2, 0, 4, 1.0).shape == (2, 0)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda qd: qd.qgemm_cpu(np.zeros(5, I8), np.zeros(6, I8), 2, 3, 3, 1, 1), "qgemm operand size mismatch"),
        (lambda qd: qd.qgemm_cpu(np.zeros(6, I8), np.zeros(8, I8), 2, 3, 3, 1, 1), "qgemm operand size mismatch"),
        # negative sizes whose products match the (empty) operands reach the reference's own check
        (lambda qd: qd.qgemm_cpu(np.zeros(0, I8), np.zeros(0, I8), -2, -3, 0, 1, 1), "m, n, k must be >= 0"),
        # both wrong: the operand sizes are checked before the scale vector
        (
            lambda qd: qd.qgemm_perchannel_cpu(np.zeros(1, I8), np.zeros(6, I8), np.zeros(2), 2, 3, 2, 1),
            "qgemm operand size mismatch",
        ),
        (
            lambda qd: qd.qgemm_perchannel_cpu(np.zeros(4, I8), np.zeros(6, I8), np.zeros(2), 2, 3, 2, 1),
            "per-channel scale vector must have n entries",
        ),
        # the staged per-channel call checks the scale vector first
        (
            lambda qd: qd.qgemm_perchannel(np.zeros(1, I8), np.zeros(6, I8), np.zeros(2), 2, 3, 2, 1),
            "per-channel scale vector must have n entries",
        ),
        (lambda qd: qd.qgemm(np.zeros(1, I8), np.zeros(6, I8), 2, 3, 2, 1, 1), "qgemm operand size mismatch"),
        (lambda qd: qd.qgemm_launch(0, 0, 0, 1, -1, 1, 1.0, 1.0), "m, n, k must be >= 0"),
        (lambda qd: qd.qgemm_perchannel_launch(0, 0, 0, 0, 0, 4, 4, 1.0), "per-channel scale vector is required"),
    ],
)
def test_argument_errors(qd, call, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(qd)


@pytest.mark.parametrize(
    "m, n, k",
    [
        (2**19, 2**19, 2),  # 2^39
        (2**22, 2**22, 2**22),  # 2^66: wraps to 0 in 64 bits
        (2**21, 2**21, 2**21),  # 2^63: wraps negative
        (2**31 - 1, 2**31 - 1, 2**31 - 1),
        (2**19 + 1, 2**19, 1),
    ],
)
def test_too_large_products_are_refused(qd, m, n, k):
    for call in (
        lambda: qd.qgemm_launch(0, 0, 0, m, n, k, 1.0, 1.0),
        lambda: qd.qgemm_perchannel_launch(0, 0, 0, 0, m, n, k, 1.0),
    ):
        with pytest.raises(ValueError, match="^qgemm operands too large$"):
            call()


def test_product_of_exactly_the_limit_is_accepted(qd):
    # Accepted by the size rule, so the per-channel launcher goes on to its next check.
    for m, n, k in [(2**19, 2**19, 1), (2**13, 2**12, 2**13)]:
        with pytest.raises(ValueError, match="^per-channel scale vector is required$"):
            qd.qgemm_perchannel_launch(0, 0, 0, 0, m, n, k, 1.0)


def test_staged_negative_sizes_fail_at_the_output(qd):
    # Two negative factors pass the operand checks; nothing is launched and the (m, n) output
    # cannot be created.
    with pytest.raises(ValueError, match="negative"):
        qd.qgemm(np.zeros(0, I8), np.zeros(0, I8), -2, -3, 0, 1.0, 1.0)
