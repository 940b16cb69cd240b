"""Prefill attention's refusals: the staged call's own size rule before any CUDA call, the launcher's
shape rules after the copies (nothing leaks), empty shapes that launch nothing, argument kinds, and
the labels of launch and execution failures."""

import numpy as np
import pytest

from prefill_support import POISON, SUFFIX, inputs

pytestmark = pytest.mark.device

SHAPE = "attention shapes must satisfy batch>=0, heads>=1, rows>=0, dim>=1"
GQA = "q heads must be a multiple of kv heads (contiguous GQA groups)"
DIM = "dim must be a multiple of 4 and at most 512"
SIZE = "attention operand size mismatch"
ERROR_INVALID_CONFIGURATION = 9
ERROR_LAUNCH_FAILURE = 719


def f32(n):
    return np.zeros(max(n, 0), dtype=np.float32)


def staged_args(batch, hq, hkv, seq, dim, dq=0, dk=0, dv=0):
    """Arrays of exactly the counts the sizes name, off by dq, dk, dv elements."""
    return (f32(batch * hq * seq * dim + dq), f32(batch * hkv * seq * dim + dk), f32(batch * hkv * seq * dim + dv),
            batch, hq, hkv, seq, dim)


# (arguments, message, whether the inputs reach the device before the refusal)
STAGED_REFUSALS = [
    (staged_args(1, 2, 1, 3, 8, dq=1), SIZE, False),
    (staged_args(1, 2, 1, 3, 8, dk=-1), SIZE, False),
    (staged_args(1, 2, 1, 3, 8, dv=4), SIZE, False),
    (staged_args(-1, -1, -1, 1, 4), SHAPE, False),  # counts match, extents negative
    (staged_args(1, 6, 4, 3, 8), GQA, True),
    (staged_args(1, 2, 2, 3, 6), DIM, True),
    (staged_args(1, 2, 2, 3, 516), DIM, True),
    (staged_args(1, 2, 2, 3, 0), None, False),  # empty output: returned before any rule of the launcher
]


@pytest.mark.parametrize("args,message,copied", STAGED_REFUSALS)
def test_staged_refusals(qd, hd, args, message, copied):
    live = hd.counter("live_allocations")
    hd.reset_counters()
    if message is None:
        out = qd.attention_prefill(*args, True)
        assert out.shape == (args[3], args[4], args[6], args[7])
    else:
        with pytest.raises(ValueError) as info:
            qd.attention_prefill(*args, True)
        assert str(info.value) == message
    assert hd.counter("launches") == 0
    assert (hd.counter("h2d_bytes") > 0) == copied
    assert hd.counter("live_allocations") == live


@pytest.mark.parametrize("batch,seq", [(0, 5), (2, 0)])
def test_staged_empty_output_without_cuda_call_even_for_bad_groups(qd, hd, batch, seq):
    hd.reset_counters()
    out = qd.attention_prefill(f32(0), f32(0), f32(0), batch, 6, 4, seq, 8, False)
    assert out.shape == (batch, 6, seq, 8) and out.dtype == np.float32
    assert hd.counter("mallocs") == 0 and hd.counter("launches") == 0


# (batch, hq, hkv, seq, dim, message): the validator runs before the empty-size return
RAW_REFUSALS = [
    (1, 2, 1, -1, 8, SHAPE),
    (-1, 2, 1, 4, 8, SHAPE),
    (1, 0, 1, 4, 8, SHAPE),
    (1, 2, 0, 4, 8, SHAPE),
    (0, 6, 4, 4, 8, GQA),
    (1, 2, 1, 0, 6, DIM),
    (1, 2, 1, 4, 516, DIM),
]


@pytest.mark.parametrize("dtype", list(SUFFIX))
@pytest.mark.parametrize("batch,hq,hkv,seq,dim,message", RAW_REFUSALS)
def test_raw_refusals(qd, hd, dtype, batch, hq, hkv, seq, dim, message):
    launcher = getattr(qd, "attention_prefill_launch" + SUFFIX[dtype])
    buf = hd.malloc(64)
    try:
        hd.reset_counters()
        with pytest.raises(ValueError) as info:
            launcher(buf, buf, buf, buf, batch, hq, hkv, seq, dim, False)
        assert str(info.value) == message
        assert hd.counter("launches") == 0
    finally:
        hd.free(buf)


@pytest.mark.parametrize("dtype", list(SUFFIX))
@pytest.mark.parametrize("batch,seq", [(0, 8), (3, 0)])
def test_raw_empty_launches_nothing(qd, hd, dtype, batch, seq):
    launcher = getattr(qd, "attention_prefill_launch" + SUFFIX[dtype])
    out = hd.malloc(64)
    try:
        hd.memset(out, POISON, 64)
        hd.reset_counters()
        launcher(out, out, out, out, batch, 4, 2, seq, 64, True)
        hd.synchronize()
        assert hd.counter("launches") == 0
        assert np.all(hd.download(out, (64,), np.uint8) == POISON)
    finally:
        hd.free(out)


@pytest.mark.parametrize("field,value,exc", [
    ("q", 2**64, OverflowError),
    ("out", -1, OverflowError),
    ("stream", -1, TypeError),
    ("seq", 1.5, TypeError),
])
def test_raw_argument_kinds(qd, hd, field, value, exc):
    args = dict(q=0, k=0, v=0, out=0, batch=1, hq=1, hkv=1, seq=4, dim=8, causal=False, stream=0)
    args[field] = value
    hd.reset_counters()
    with pytest.raises(exc):
        qd.attention_prefill_launch(**args)
    assert hd.counter("launches") == 0


@pytest.mark.parametrize("dtype,dim,kernel,label", [
    ("float32", 64, "attn_prefill_kernel", "attention prefill kernel launch: "),
    ("bfloat16", 96, "attn_prefill_kernel", "attention prefill kernel launch: "),
    ("float16", 64, "attn_prefill_wmma_kernel", "attention prefill wmma launch: "),
])
def test_launch_failure_labels(qd, hd, dtype, dim, kernel, label):
    rng = np.random.default_rng(0)
    q, k, v = inputs(rng, dtype, 1, 2, 1, 20, dim)
    ptrs = [hd.upload(x) for x in (q, k, v)] + [hd.malloc(q.nbytes)]
    try:
        hd.fail_call(kernel, 1, ERROR_INVALID_CONFIGURATION)
        launcher = getattr(qd, "attention_prefill_launch" + SUFFIX[dtype])
        with pytest.raises(RuntimeError) as info:
            launcher(*ptrs, 1, 2, 1, 20, dim, True)
        assert str(info.value) == label + hd.error_string(ERROR_INVALID_CONFIGURATION)
    finally:
        for p in ptrs:
            hd.free(p)


def test_staged_execution_failure_label(qd, hd):
    rng = np.random.default_rng(0)
    q, k, v = inputs(rng, "float32", 1, 2, 1, 20, 16)
    live = hd.counter("live_allocations")
    hd.fail_call("cudaDeviceSynchronize", 1, ERROR_LAUNCH_FAILURE)
    with pytest.raises(RuntimeError) as info:
        qd.attention_prefill(q, k, v, 1, 2, 1, 20, 16, False)
    assert str(info.value) == "attention prefill kernel failed: " + hd.error_string(ERROR_LAUNCH_FAILURE)
    assert hd.counter("live_allocations") == live


@pytest.mark.parametrize("dtype,dim,label", [
    ("float32", 64, "attention prefill kernel launch: "),
    ("float16", 64, "attention prefill wmma launch: "),
])
def test_grid_beyond_the_x_limit_is_refused_not_wrapped(qd, hd, dtype, dim, label):
    # 2^16 sequences of 2^16 heads, one query block each: 2^32 blocks would wrap to an empty grid.
    launcher = getattr(qd, "attention_prefill_launch" + SUFFIX[dtype])
    buf = hd.malloc(64)
    try:
        hd.reset_counters()
        with pytest.raises(RuntimeError) as info:
            launcher(buf, buf, buf, buf, 1 << 16, 1 << 16, 1, 64, dim, False)
        assert str(info.value) == label + hd.error_string(ERROR_INVALID_CONFIGURATION)
        assert hd.counter("launches") == 0
    finally:
        hd.free(buf)
