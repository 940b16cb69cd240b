"""axpy, the activations, temperature, add, mul and SwiGLU in their three flavours."""

import math

import numpy as np
import pytest

import _quandrel as qd
from device_buffers import POISON
from elementwise_support import bf16_bits, bf16_to_f32, same_bits
from exact_errors import raises_exactly

_erf = np.vectorize(math.erf)


def _silu(x):
    return x / (1.0 + np.exp(-x))


# name -> float64 formula, written from the definitions, not from the module's evaluation order
UNARY = {
    "silu": _silu,
    "gelu": lambda x: 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0))),
    "gelu_tanh": lambda x: 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x**3))),
    "relu": lambda x: np.maximum(x, 0.0),
    "tanh": np.tanh,
    "sigmoid": lambda x: 1.0 / (1.0 + np.exp(-x)),
}
BINARY = {
    "add": lambda a, b: a + b,
    "mul": lambda a, b: a * b,
    "swiglu": lambda g, u: _silu(g) * u,
}


def _inputs(rng, n=1037):
    # a spread that covers the saturated tails of every activation, plus exact small values
    x = np.concatenate([rng.uniform(-12, 12, n - 5), [0.0, 1.0, -1.0, 0.5, -0.5]])
    return x.astype(np.float32)


def _close(got, x64_result):
    np.testing.assert_allclose(got.astype(np.float64), x64_result, rtol=4e-6, atol=1e-6)


def _flavours():
    flavours = [pytest.param("_cpu", id="cpu")]
    flavours.append(pytest.param("", id="staged", marks=pytest.mark.device))
    return flavours


@pytest.mark.parametrize("suffix", _flavours())
@pytest.mark.parametrize("name", sorted(UNARY))
def test_unary_matches_float64_formula(name, suffix, rng):
    x = _inputs(rng).reshape(61, 17)
    got = getattr(qd, name + suffix)(x)
    assert got.dtype == np.float32 and got.shape == x.shape
    _close(got, UNARY[name](x.astype(np.float64)))


@pytest.mark.parametrize("suffix", _flavours())
@pytest.mark.parametrize("name", sorted(BINARY))
def test_binary_matches_float64_formula(name, suffix, rng):
    a, b = _inputs(rng).reshape(61, 17), _inputs(rng)[::-1].copy().reshape(61, 17)
    got = getattr(qd, name + suffix)(a, b)
    assert got.shape == a.shape
    _close(got, BINARY[name](a.astype(np.float64), b.astype(np.float64)))


@pytest.mark.parametrize("suffix", _flavours())
def test_axpy_and_temperature(suffix, rng):
    x = _inputs(rng)
    axpy = getattr(qd, "axpy" + suffix)
    _close(axpy(x, 2.5, -1.25), 2.5 * x.astype(np.float64) - 1.25)
    assert axpy(np.float32(3.0), 2.0, 1.0).shape == ()
    assert float(axpy(np.float32(3.0), 2.0, 1.0)) == 7.0
    temperature = getattr(qd, "temperature" + suffix)
    _close(temperature(x, 0.7), x.astype(np.float64) / 0.7)


@pytest.mark.device
def test_device_fused_axpy_and_temperature_reciprocal(rng):
    x = _inputs(rng)
    # axpy is one fused multiply-add: the float32 product is exact in float64, so rounding the
    # float64 sum once gives the fused result; the reference rounds the product first
    a, b = np.float32(1.1), np.float32(0.3)
    fused = (x.astype(np.float64) * a + b).astype(np.float32)
    assert same_bits(qd.axpy(x, a, b), fused)
    assert not same_bits(qd.axpy_cpu(x, a, b), fused)
    # 1/2 is exact, so the device's product equals the reference's division bit for bit
    assert same_bits(qd.temperature(x, 2.0), qd.temperature_cpu(x, 2.0))
    # 1/3 is rounded: the device multiplies by float32(1/3), the reference divides by 3
    inv3 = np.float32(1.0) / np.float32(3.0)
    assert same_bits(qd.temperature(x, 3.0), x * inv3)
    diff = qd.temperature(x, 3.0).view(np.int32) - qd.temperature_cpu(x, 3.0).view(np.int32)
    assert np.abs(diff).max() <= 1


NAN, INF = float("nan"), float("inf")
TINY = 1e-40  # subnormal float32

# (function, input, expected); None in the expected column means "same sign of zero not checked"
SPECIAL = [
    ("relu", NAN, 0.0),
    ("relu", -0.0, 0.0),
    ("relu", TINY, TINY),
    ("relu", -INF, 0.0),
    ("silu", -INF, NAN),
    ("silu", -100.0, -0.0),
    ("silu", INF, INF),
    ("silu", NAN, NAN),
    ("silu", TINY, np.float32(TINY) / 2),
    ("sigmoid", -INF, 0.0),
    ("sigmoid", INF, 1.0),
    ("sigmoid", NAN, NAN),
    ("gelu", -INF, NAN),
    ("gelu", INF, INF),
    ("gelu", -0.0, -0.0),
    ("gelu_tanh", -INF, NAN),
    ("gelu_tanh", INF, INF),
    ("tanh", -INF, -1.0),
    ("tanh", INF, 1.0),
    ("tanh", -0.0, -0.0),
    ("tanh", TINY, TINY),
]


@pytest.mark.parametrize("suffix", _flavours())
def test_special_values(suffix):
    x = np.array([case[1] for case in SPECIAL], dtype=np.float32)
    for i, (name, value, want) in enumerate(SPECIAL):
        got = getattr(qd, name + suffix)(x)[i]
        want = np.float32(want)
        if np.isnan(want):
            assert np.isnan(got), (name, value, got)
            continue
        assert got == want, (name, value, got)
        on_device_relu = suffix == "" and name == "relu"  # the device maximum picks the zero's sign
        if want == 0 and not on_device_relu:
            assert np.signbit(got) == np.signbit(want), (name, value, got)


@pytest.mark.parametrize("suffix", _flavours())
def test_special_values_binary(suffix):
    a = np.array([INF, -INF, NAN, 1.0, -INF], dtype=np.float32)
    b = np.array([-INF, 2.0, 1.0, TINY, 0.0], dtype=np.float32)
    add = getattr(qd, "add" + suffix)(a, b)
    assert np.isnan(add[0]) and add[1] == -INF and np.isnan(add[2]) and add[3] == 1.0
    mul = getattr(qd, "mul" + suffix)(a, b)
    assert mul[0] == -INF and mul[1] == -INF and mul[3] == np.float32(TINY) and np.isnan(mul[4])
    swiglu = getattr(qd, "swiglu" + suffix)(a, b)
    assert swiglu[0] == -INF and np.isnan(swiglu[1]) and np.isnan(swiglu[2])


def test_cpu_add_and_mul_combine_equal_counts_in_c_order():
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    b = np.arange(10, 16, dtype=np.float32)
    got = qd.add_cpu(a, b)
    assert got.shape == (2, 3)
    np.testing.assert_array_equal(got.ravel(), a.ravel() + b)
    np.testing.assert_array_equal(qd.mul_cpu(a, b).ravel(), a.ravel() * b)


def test_inputs_are_converted_and_results_are_new_arrays():
    x = np.array([[1, -2], [3, -4]], dtype=np.int64)
    got = qd.relu_cpu(x)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, [[1, 0], [3, 0]])
    x32 = np.array([1.5, -2.0], dtype=np.float32)
    out = qd.relu_cpu(x32)
    out[0] = 99.0
    assert x32[0] == 1.5
    fortran = np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3) - 2)
    np.testing.assert_array_equal(qd.relu_cpu(fortran), np.maximum(fortran, 0))


E = np.zeros((0, 3), dtype=np.float32)
X23 = np.ones((2, 3), dtype=np.float32)
X32 = np.ones((3, 2), dtype=np.float32)
X6 = np.ones(6, dtype=np.float32)

# (call, exception, message) in each flavour's order of checks
VALIDATION = [
    (lambda: qd.temperature_cpu(X6, 0.0), ValueError, "temperature must be > 0"),
    (lambda: qd.temperature_cpu(E, -1.0), ValueError, "temperature must be > 0"),
    (lambda: qd.temperature_cpu(X6, NAN), ValueError, "temperature must be > 0"),
    (lambda: qd.temperature_cpu(X6, 1e-50), ValueError, "temperature must be > 0"),  # 0 in float32
    (lambda: qd.temperature(E, 0.0), ValueError, "temperature must be > 0"),
    (lambda: qd.temperature(X6, NAN), ValueError, "temperature must be > 0"),
    (lambda: qd.temperature_launch(0, 0, 0, 0.0), ValueError, "temperature must be > 0"),
    (lambda: qd.temperature_launch(-1, 2**64, 5, -1.0), ValueError, "temperature must be > 0"),
    # positive, but its float32 reciprocal is infinite: the device would give NaN for a zero
    (lambda: qd.temperature_cpu(X6, TINY), ValueError, "temperature must be > 0"),
    (lambda: qd.temperature(X6, TINY), ValueError, "temperature must be > 0"),
    (lambda: qd.temperature_launch(0, 0, 4, TINY), ValueError, "temperature must be > 0"),
    (lambda: qd.swiglu_cpu(X23, X32), ValueError, "gate and up must have the same shape"),
    (lambda: qd.swiglu(X23, X32), ValueError, "gate and up must have the same shape"),
    (lambda: qd.swiglu(np.ones((0, 2)), np.ones((2, 0))), ValueError, "gate and up must have the same shape"),
    (lambda: qd.add(X23, X6), ValueError, "inputs must have the same shape"),
    (lambda: qd.mul(np.ones((0, 2)), np.ones(0)), ValueError, "inputs must have the same shape"),
    (lambda: qd.add_cpu(X6, X6[:5]), ValueError, "add: inputs must have the same size"),
    (lambda: qd.mul_cpu(X6, X6[:5]), ValueError, "mul: inputs must have the same size"),
    (lambda: qd.axpy_launch(-1, 0, 4, 1.0, 0.0), OverflowError, None),
    (lambda: qd.silu_launch(0, 2**64, 4), OverflowError, None),
    (lambda: qd.silu_launch(np.int64(0), 0, 4), TypeError, None),
    (lambda: qd.silu_launch(0, 0, 4, stream=-1), TypeError, None),
    (lambda: qd.silu_launch(0, 0, 4, stream=1.0), TypeError, None),
    (lambda: qd.silu(X6, X6), TypeError, None),
    (lambda: qd.relu_cpu(x=X6, y=1), TypeError, None),
    (lambda: qd.relu_cpu(["a"]), TypeError, None),
]


@pytest.mark.parametrize("call, exc, message", VALIDATION)
def test_validation(call, exc, message):
    raises_exactly(call, exc, message)


def test_empty_inputs_need_no_device():
    # staged calls on empty input return before any CUDA call, so they work without a device
    for name in UNARY:
        got = getattr(qd, name)(E)
        assert got.shape == (0, 3) and got.dtype == np.float32
    assert qd.axpy(E, 1.0, 2.0).shape == (0, 3)
    assert qd.temperature(E, 2.0).shape == (0, 3)
    for name in BINARY:
        assert getattr(qd, name)(E, E).shape == (0, 3)
    assert qd.silu_cpu(E).shape == (0, 3)
    # n <= 0 launches nothing, even on null pointers
    for n in (0, -5):
        assert qd.silu_launch(0, 0, n) is None
        assert qd.add_launch_bf16(0, 0, 0, n) is None
        assert qd.axpy_launch(0, 0, n, 1.0, 1.0) is None
        assert qd.temperature_launch(0, 0, n, 2.0) is None


# ---------------------------------------------------------------- raw launchers and vector paths

F32_UNARY = ["silu", "gelu", "gelu_tanh", "relu", "tanh", "sigmoid"]
BF16_OPS = F32_UNARY + ["add", "mul", "swiglu"]


def _offsets(offset, count):
    """One element offset for every pointer (inputs, then out), from an int or a tuple."""
    return (offset,) * count if isinstance(offset, int) else offset


def _run_f32(mem, name, inputs, offset, n, pad=8):
    """Runs a float32 raw launcher on buffers shifted by `offset` elements (one for all pointers,
    or one per pointer: inputs, then out); returns the output region around its n elements as
    (before, result, after)."""
    offsets = _offsets(offset, len(inputs) + 1)
    ptrs = []
    for x, off in zip(inputs, offsets):
        buf = np.full(off + n + pad, np.nan, dtype=np.float32)
        buf[off:off + n] = x
        ptrs.append(mem.upload(buf) + 4 * off)
    off = offsets[-1]
    total = off + n + pad
    out = mem.alloc(4 * total) + 4 * off
    if name == "temperature":
        qd.temperature_launch(ptrs[0], out, n, 3.0)
    elif name == "axpy":
        qd.axpy_launch(ptrs[0], out, n, 0.75, -2.0)
    else:
        getattr(qd, name + "_launch")(*ptrs, out, n)
    got = mem.download(out - 4 * off, total, np.float32)
    return got[:off], got[off:off + n], got[off + n:]


def _arity(name):
    return 2 if name in BINARY else 1


@pytest.mark.device
@pytest.mark.parametrize("name", F32_UNARY + ["temperature", "add", "mul", "swiglu", "axpy"])
def test_f32_launch_paths_agree_bit_for_bit(name, mem, rng):
    for n in (7, 8, 10, 1037):
        inputs = [_inputs(rng, max(n, 6))[:n] for _ in range(_arity(name))]
        results = []
        for offset in (0, 1, 2, 3):  # 16-byte aligned, then 4-, 8- and 4-byte aligned
            before, got, after = _run_f32(mem, name, inputs, offset, n)
            poison = np.full(1, POISON, np.uint8).repeat(4).view(np.float32)[0]
            assert same_bits(before, np.full(offset, poison, np.float32)), (name, n, offset)
            assert same_bits(after, np.full(after.size, poison, np.float32)), (name, n, offset)
            results.append(got)
        for got in results[1:]:
            assert same_bits(got, results[0]), (name, n)
        # and the staged call (aligned buffers) is the same kernel arithmetic
        staged = {
            "temperature": lambda: qd.temperature(inputs[0], 3.0),
            "axpy": lambda: qd.axpy(inputs[0], 0.75, -2.0),
        }.get(name, lambda: getattr(qd, name)(*inputs))()
        assert same_bits(results[0], staged), (name, n)


# (operation, n, element offset of every pointer or of each: inputs, then out) -> launches of each
# kernel template; the alignment of all pointers together picks the path
F32_PLANS = [
    ("silu", 7, 0, {"unary_f1_kernel": 1}),
    ("silu", 8, 0, {"unary_f4_kernel": 1}),
    ("silu", 10, 0, {"unary_f4_kernel": 1, "unary_f1_kernel": 1}),
    ("silu", 1037, 1, {"unary_f1_kernel": 1}),
    ("silu", 1037, 2, {"unary_f1_kernel": 1}),
    ("silu", 1037, (0, 1), {"unary_f1_kernel": 1}),
    ("add", 1037, 0, {"binary_f4_kernel": 1, "binary_f1_kernel": 1}),
    ("add", 1037, (0, 2, 0), {"binary_f1_kernel": 1}),
    ("swiglu", 1037, (0, 0, 3), {"binary_f1_kernel": 1}),
]
F32_KERNELS = ("unary_f4_kernel", "unary_f1_kernel", "binary_f4_kernel", "binary_f1_kernel")


@pytest.mark.parametrize("name, n, offset, launches", F32_PLANS)
def test_f32_kernel_choice(name, n, offset, launches, hd, mem, rng):
    inputs = [_inputs(rng, max(n, 6))[:n] for _ in range(_arity(name))]
    aligned = _run_f32(mem, name, inputs, 0, n)[1]
    hd.reset_counters()
    before, got, after = _run_f32(mem, name, inputs, offset, n)
    for kernel in F32_KERNELS:
        assert hd.launch_count(kernel) == launches.get(kernel, 0), kernel
    assert same_bits(got, aligned)
    assert np.all(before.view(np.uint32) == 0xA5A5A5A5) and np.all(after.view(np.uint32) == 0xA5A5A5A5)


def _run_bf16(mem, name, inputs_bits, offset, n, pad=8):
    offsets = _offsets(offset, len(inputs_bits) + 1)
    ptrs = []
    for bits, off in zip(inputs_bits, offsets):
        buf = np.full(off + n + pad, 0x7FC1, dtype=np.uint16)
        buf[off:off + n] = bits
        ptrs.append(mem.upload(buf) + 2 * off)
    off = offsets[-1]
    total = off + n + pad
    out = mem.alloc(2 * total) + 2 * off
    getattr(qd, name + "_launch_bf16")(*ptrs, out, n)
    got = mem.download(out - 2 * off, total, np.uint16)
    return got[:off], got[off:off + n], got[off + n:]


def _f32_on_device(mem, name, inputs):
    return _run_f32(mem, name, inputs, 0, inputs[0].size)[1]


@pytest.mark.device
@pytest.mark.parametrize("name", BF16_OPS)
def test_bf16_launch_is_rounded_float32_result(name, mem, rng):
    poison = np.uint16(POISON * 0x101)
    for n in (15, 16, 31, 32, 40, 45, 1037):
        bits = [bf16_bits(_inputs(rng, max(n, 6))[:n]) for _ in range(_arity(name))]
        want = bf16_bits(_f32_on_device(mem, name, [bf16_to_f32(b) for b in bits]))
        for offset in (0, 4, 1, 2):  # 16-, 8-, 2- and 4-byte aligned
            before, got, after = _run_bf16(mem, name, bits, offset, n)
            assert same_bits(got, want), (name, n, offset)
            assert np.all(before == poison) and np.all(after == poison), (name, n, offset)


# (operation, n, element offset of every pointer or of each) -> launches of each bfloat16 kernel
BF16_PLANS = [
    ("gelu", 15, 0, {"unary_f1_kernel": 1}),
    ("gelu", 31, 0, {"unary_b16x4_kernel": 1, "unary_f1_kernel": 1}),
    ("gelu", 32, 0, {"unary_b16x8_kernel": 1}),
    ("gelu", 45, 0, {"unary_b16x8_kernel": 1, "unary_f1_kernel": 1}),
    ("gelu", 40, 4, {"unary_b16x4_kernel": 1}),
    ("gelu", 40, 2, {"unary_f1_kernel": 1}),
    ("gelu", 1037, 1, {"unary_f1_kernel": 1}),
    ("gelu", 45, (0, 4), {"unary_b16x4_kernel": 1, "unary_f1_kernel": 1}),
    ("mul", 45, 0, {"binary_b16x8_kernel": 1, "binary_f1_kernel": 1}),
    ("mul", 45, (0, 4, 0), {"binary_b16x4_kernel": 1, "binary_f1_kernel": 1}),
    ("swiglu", 45, (1, 0, 0), {"binary_f1_kernel": 1}),
]
BF16_KERNELS = ("unary_b16x8_kernel", "unary_b16x4_kernel", "unary_f1_kernel",
                "binary_b16x8_kernel", "binary_b16x4_kernel", "binary_f1_kernel")


@pytest.mark.parametrize("name, n, offset, launches", BF16_PLANS)
def test_bf16_kernel_choice(name, n, offset, launches, hd, mem, rng):
    bits = [bf16_bits(_inputs(rng, max(n, 6))[:n]) for _ in range(_arity(name))]
    aligned = _run_bf16(mem, name, bits, 0, n)[1]
    hd.reset_counters()
    before, got, after = _run_bf16(mem, name, bits, offset, n)
    for kernel in BF16_KERNELS:
        assert hd.launch_count(kernel) == launches.get(kernel, 0), kernel
    assert same_bits(got, aligned)
    assert np.all(before == POISON * 0x101) and np.all(after == POISON * 0x101)


@pytest.mark.device
def test_in_place_and_axpy_ignores_y(mem, rng):
    x = _inputs(rng)
    ptr = mem.upload(x)
    qd.silu_launch(ptr, ptr, x.size)
    assert same_bits(mem.download(ptr, x.size, np.float32), qd.silu(x))
    y = mem.upload(np.full(4, 123.0, np.float32))
    qd.axpy_launch(mem.upload(np.full(4, 3.0, np.float32)), y, 4, 2.0, 1.0)
    np.testing.assert_array_equal(mem.download(y, 4, np.float32), [7.0] * 4)


LAUNCH_ERRORS = [
    (lambda p: qd.silu_launch(p, p, 64, stream=0xDEAD0), "elementwise kernel launch: "),
    (lambda p: qd.add_launch(p, p, p, 3, stream=0xDEAD0), "elementwise kernel launch: "),
    (lambda p: qd.relu_launch_bf16(p, p, 64, stream=0xDEAD0), "elementwise bf16 kernel launch: "),
    (lambda p: qd.axpy_launch(p, p, 64, 1.0, 0.0, stream=0xDEAD0), "axpy kernel launch: "),
]


@pytest.mark.parametrize("call, prefix", LAUNCH_ERRORS)
def test_refused_launch_reports_its_label(call, prefix, hd, mem):
    ptr = mem.alloc(1024)
    with pytest.raises(RuntimeError) as info:
        call(ptr)
    assert str(info.value).startswith(prefix) and len(str(info.value)) > len(prefix)


@pytest.mark.device
def test_smallest_temperature_with_a_finite_reciprocal_agrees_on_zero():
    t = 3e-39  # 1/t is just below the largest float32
    x = np.array([0.0, -0.0, 1e-38], np.float32)
    np.testing.assert_array_equal(qd.temperature_cpu(x, t)[:2], [0.0, -0.0])
    np.testing.assert_array_equal(qd.temperature(x, t)[:2], [0.0, -0.0])


# 2^40 + 256 elements need 2^32 + 1 blocks: narrowed to 32 bits that is one block, which would write
# 256 elements and report success.
PAST_THE_GRID = 2**40 + 256
LIMIT = (2**31 - 1) * 256
TOO_MANY = f"too many elements for one launch: {{}} (at most {LIMIT})"


@pytest.mark.parametrize(
    "launch",
    [
        lambda p, n: qd.axpy_launch(p, p, n, 2.0, 1.0),
        lambda p, n: qd.silu_launch(p, p, n),
        lambda p, n: qd.temperature_launch(p, p, n, 2.0),
        lambda p, n: qd.add_launch(p, p, p, n),
        lambda p, n: qd.relu_launch_bf16(p, p, n),
        lambda p, n: qd.swiglu_launch_bf16(p, p, p, n),
    ],
    ids=["axpy", "silu", "temperature", "add", "relu_bf16", "swiglu_bf16"],
)
@pytest.mark.parametrize("n", [PAST_THE_GRID, LIMIT + 1, 2**63 - 1])
def test_a_count_beyond_the_grid_is_refused_before_anything_runs(launch, n, hd, mem):
    ptr = mem.alloc(4096)
    hd.reset_counters()
    raises_exactly(lambda: launch(ptr, n), ValueError, TOO_MANY.format(n))
    hd.synchronize()
    assert hd.counter("launches") == 0
    assert (mem.download(ptr, 4096, np.uint8) == POISON).all()


def test_the_largest_count_the_grid_covers_is_accepted(hd, mem):
    # n = LIMIT is not refused: the launch itself is refused here, as the device fails it
    ptr = mem.alloc(64)
    hd.fail_call("axpy_kernel", 1, 9)
    with pytest.raises(RuntimeError, match="^axpy kernel launch: "):
        qd.axpy_launch(ptr, ptr, LIMIT, 1.0, 0.0)


X_STAGED = np.linspace(-3, 3, 40, dtype=np.float32)

# (runtime call made to fail, its nth call from now, staged call, message prefix)
STAGED_FAILURES = [
    ("cudaMalloc", 1, lambda: qd.silu(X_STAGED), "cudaMalloc failed: "),
    ("cudaMalloc", 3, lambda: qd.swiglu(X_STAGED, X_STAGED), "cudaMalloc failed: "),
    ("cudaMemcpy", 2, lambda: qd.add(X_STAGED, X_STAGED), "H2D copy failed: "),
    ("cudaMemcpy", 2, lambda: qd.temperature(X_STAGED, 2.0), "D2H copy failed: "),
    ("launch", 1, lambda: qd.gelu(X_STAGED), "elementwise kernel launch: "),
    ("launch", 1, lambda: qd.axpy(X_STAGED, 1.0, 2.0), "axpy kernel launch: "),
    ("cudaDeviceSynchronize", 1, lambda: qd.axpy(X_STAGED, 1.0, 2.0), "elementwise kernel failed: "),
]


@pytest.mark.parametrize("function, nth, call, prefix", STAGED_FAILURES)
def test_staged_failures_release_their_buffers(function, nth, call, prefix, hd):
    live = hd.counter("live_allocations")
    hd.fail_call(function, nth, 2 if function == "cudaMalloc" else 9)
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value).startswith(prefix) and len(str(info.value)) > len(prefix)
    assert hd.counter("live_allocations") == live


def test_kernel_fault_surfaces_at_the_copy_back(hd):
    hd.inject_fault("unary_f4_kernel")
    with pytest.raises(RuntimeError) as info:
        qd.sigmoid(X_STAGED)
    assert str(info.value).startswith("D2H copy failed: ")
