"""Prefill attention on the device: both kernels against the float64 oracle for every element type and
the head dims that reach each configuration, grouped-query heads, causal rows against decode, and
which kernel each (element type, dim) launches."""

import numpy as np
import pytest

from device_target import is_host_build
from prefill_support import DTYPES, SUFFIX, inputs, launch_prefill, oracle

pytestmark = pytest.mark.device

# |got - want| <= ATOL + RTOL * |want| against the float64 oracle on the rounded inputs (values in
# [-1, 1]). float32: the fast exponential and float sums. 16-bit: the output rounded to the type
# (half an ulp, RTOL), and on the tensor-core path the probabilities rounded to the type, which moves
# the output by at most that relative error times max |v| (ATOL).
TOLERANCE = {
    "float32": (1e-5, 1e-5),
    "bfloat16": (2.0**-8, 2.0**-8),
    "float16": (2.0**-10, 2.0**-10),
}

TILED = "attn_prefill_kernel<{rows}, {keys}, {tpr}, {t}>"
MMA = "attn_prefill_wmma_kernel<{d}, 32, {bf16}, {t}>"
TYPE_NAMES = {"float32": "float", "bfloat16": "__nv_bfloat16", "float16": "__half"}
CONFIGS = [(64, 16, 4), (32, 8, 8), (16, 4, 16)]


def kernel_name(dtype, dim):
    """The kernel instance the launcher must choose for (element type, dim)."""
    t = TYPE_NAMES[dtype]
    if dtype != "float32" and dim in (32, 64, 128):
        return MMA.format(d=dim, bf16="true" if dtype == "bfloat16" else "false", t=t)
    rows, keys, tpr = CONFIGS[0 if dim <= 128 else 1 if dim <= 256 else 2]
    return TILED.format(rows=rows, keys=keys, tpr=tpr, t=t)


def assert_close(got, want, dtype):
    atol, rtol = TOLERANCE[dtype]
    err = np.abs(got - want) - rtol * np.abs(want)
    worst = np.unravel_index(np.argmax(err), err.shape)
    assert np.all(err <= atol), f"worst at {worst}: got {got[worst]}, want {want[worst]}"


# (dim, seq): dims at and around every configuration boundary and the tensor-core dims, with chunk
# counts that are not multiples of the threads per row and seq leaving partial query blocks and
# partial key tiles.
SHAPES = [
    (4, 19),
    (20, 70),
    (32, 97),
    (64, 100),
    (96, 45),
    (128, 130),
    (132, 41),
    (256, 33),
    (260, 23),
    (512, 37),
]


@pytest.mark.parametrize("causal", [True, False], ids=["causal", "full"])
@pytest.mark.parametrize("dim,seq", SHAPES)
@pytest.mark.parametrize("dtype", list(DTYPES))
def test_matches_float64_oracle(qd, rt, dtype, dim, seq, causal):
    rng = np.random.default_rng(dim * 1000 + seq)
    q, k, v = inputs(rng, dtype, 2, 4, 2, seq, dim)  # G = 2 over two sequences
    host = is_host_build()
    if host:
        rt.reset_counters()
    got = launch_prefill(qd, rt, dtype, q, k, v, causal)
    if host:  # the kernel instance the launcher chose, by name
        assert rt.launch_count(kernel_name(dtype, dim)) == 1
        assert rt.counter("launches") == 1
    assert_close(got, oracle(q, k, v, causal), dtype)


@pytest.mark.parametrize("dtype", list(DTYPES))
def test_grouped_heads_read_their_kv_head(qd, rt, dtype):
    # G = 4: the two kv heads hold very different values, so a head reading the wrong one is far off.
    rng = np.random.default_rng(7)
    q, k, v = inputs(rng, dtype, 1, 8, 2, 50, 64)
    v[:, 1] = (np.asarray(v[:, 1], dtype=np.float32) * 0.25 + 0.5).astype(DTYPES[dtype])
    got = launch_prefill(qd, rt, dtype, q, k, v, causal=False)
    want = oracle(q, k, v, causal=False)
    assert_close(got, want, dtype)
    assert np.all(got[0, :4] < 0.3) and np.all(got[0, 4:] > 0.3)


def decode_rows(qd, rt, dtype, q, k, v):
    """Decode of the element type with one sequence per prefill row i, attending the first i + 1
    rows of the same keys and values (lens = i + 1); returned as [hq, seq, dim]."""
    _, hq, seq, dim = q.shape
    hkv = k.shape[1]
    dq = np.ascontiguousarray(np.transpose(q[0], (1, 0, 2)))  # [seq, hq, dim]
    dk = np.ascontiguousarray(np.broadcast_to(k, (seq, hkv, seq, dim)))
    dv = np.ascontiguousarray(np.broadcast_to(v, (seq, hkv, seq, dim)))
    lens = np.arange(1, seq + 1, dtype=np.int32)
    ptrs = [rt.upload(x) for x in (dq, dk, dv, lens)]
    out = rt.malloc(dq.nbytes)
    try:
        decode = getattr(qd, "attention_decode_launch" + SUFFIX[dtype])
        decode(ptrs[0], ptrs[1], ptrs[2], ptrs[3], out, seq, hq, hkv, seq, dim)
        rt.synchronize()
        got = rt.download(out, dq.shape, DTYPES[dtype])
    finally:
        for p in ptrs + [out]:
            rt.free(p)
    return np.transpose(got.astype(np.float64), (1, 0, 2))


@pytest.mark.parametrize("dtype", list(DTYPES))
@pytest.mark.parametrize("dim", [64, 132])
def test_causal_rows_equal_decode_over_their_prefix(qd, rt, dtype, dim):
    rng = np.random.default_rng(dim)
    q, k, v = inputs(rng, dtype, 1, 4, 2, 70, dim)
    prefill = launch_prefill(qd, rt, dtype, q, k, v, causal=True)
    decoded = decode_rows(qd, rt, dtype, q, k, v)
    # Each side is within its type's tolerance of the exact result.
    atol, rtol = TOLERANCE[dtype]
    assert np.all(np.abs(prefill[0] - decoded) <= 2 * (atol + rtol * np.abs(decoded)))


@pytest.mark.parametrize("dtype", ["bfloat16", "float16"])
@pytest.mark.parametrize("dim", [32, 64, 128])
def test_tensor_core_path_agrees_with_the_tiled_kernel(qd, rt, dtype, dim):
    # The float32 tiled kernel on the same rounded inputs: the two paths differ by the 16-bit
    # rounding of the probabilities and of the output only.
    rng = np.random.default_rng(dim + 1)
    q, k, v = inputs(rng, dtype, 1, 2, 1, 83, dim, spread=2.0)
    host = is_host_build()
    if host:
        rt.reset_counters()
    mma = launch_prefill(qd, rt, dtype, q, k, v, causal=True)
    tiled = launch_prefill(qd, rt, "float32", *(x.astype(np.float32) for x in (q, k, v)), causal=True)
    if host:
        assert rt.launch_count("attn_prefill_wmma_kernel") == 1
        assert rt.launch_count("attn_prefill_kernel") == 1
    assert_close(mma, tiled, dtype)


# (k, v and out offsets in elements from their allocations' start, width of the tile copies): 16-byte
# asynchronous copies when k and v are 16-byte aligned, else 4-byte ones; an output aligned to one
# element only is stored an element at a time. The same bits every way.
TILE_COPIES = [((0, 0, 0), 16), ((2, 0, 0), 4), ((0, 6, 0), 4), ((0, 0, 1), 16)]


@pytest.mark.parametrize("dtype", ["bfloat16", "float16"])
@pytest.mark.parametrize("dim", [32, 128])
def test_tile_copy_and_store_widths_follow_the_alignment(qd, hd, dtype, dim):
    seq, hq = 70, 2
    rng = np.random.default_rng(dim + 3)
    q, k, v = inputs(rng, dtype, 1, hq, 1, seq, dim)
    # Non-causal: each of the 2 * hq blocks copies all seq key and value rows (the rest of the last
    # tile is zero-filled, not copied).
    row_bytes = dim * 2
    results = []
    for (k_offset, v_offset, out_offset), width in TILE_COPIES:
        hd.reset_counters()
        results.append(launch_prefill(qd, hd, dtype, q, k, v, False, offsets=(0, k_offset, v_offset),
                                      out_offset=out_offset))
        copies = {w: hd.counter(f"async_copies_{w}") for w in (4, 8, 16)}
        assert copies == {w: (2 * hq * 2 * seq * row_bytes // width if w == width else 0) for w in (4, 8, 16)}
    assert_close(results[0], oracle(q, k, v, False), dtype)
    for got in results[1:]:
        np.testing.assert_array_equal(got, results[0])


@pytest.mark.parametrize("dtype", list(DTYPES))
def test_causal_single_row_is_the_value_row(qd, rt, dtype):
    # p = 1 and l = 1: the output is v's row exactly, for every query head of the group.
    rng = np.random.default_rng(3)
    q, k, v = inputs(rng, dtype, 1, 4, 2, 1, 64, spread=3.0)
    got = launch_prefill(qd, rt, dtype, q, k, v, causal=True)
    want = np.repeat(np.asarray(v, dtype=np.float64), 2, axis=1)
    np.testing.assert_array_equal(got, want)


def test_staged_float_matches_oracle_and_repeats_bit_for_bit(qd):
    rng = np.random.default_rng(11)
    q, k, v = inputs(rng, "float32", 2, 6, 3, 77, 48)
    first = qd.attention_prefill(q, k, v, 2, 6, 3, 77, 48, True)
    assert first.shape == (2, 6, 77, 48) and first.dtype == np.float32
    assert_close(first.astype(np.float64), oracle(q, k, v, True), "float32")
    again = qd.attention_prefill(q, k, v, 2, 6, 3, 77, 48, True)
    assert np.array_equal(first.view(np.uint32), again.view(np.uint32))
    cpu = qd.attention_prefill_cpu(q, k, v, 2, 6, 3, 77, 48, True)
    assert_close(first.astype(np.float64), cpu.astype(np.float64), "float32")


def test_raw_launch_enqueues_on_the_callers_stream(qd, rt):
    rng = np.random.default_rng(5)
    q, k, v = inputs(rng, "bfloat16", 1, 2, 2, 40, 64)
    stream = rt.stream_create(non_blocking=True)
    try:
        got = launch_prefill(qd, rt, "bfloat16", q, k, v, False, stream=stream)
    finally:
        rt.stream_destroy(stream)
    assert_close(got, oracle(q, k, v, False), "bfloat16")


def test_captured_launches_run_at_replay(qd, rt):
    # No workspace, tuner or wait: both kernels record into a graph and compute when it is replayed.
    rng = np.random.default_rng(9)
    cases = [("float32", inputs(rng, "float32", 1, 2, 1, 33, 20)),
             ("float16", inputs(rng, "float16", 1, 4, 4, 70, 128))]
    ptrs, outs = [], []
    stream = rt.stream_create()
    try:
        for dtype, (q, k, v) in cases:
            ptrs += [rt.upload(x) for x in (q, k, v)]
            outs.append(rt.malloc(q.nbytes))
            rt.memset(outs[-1], 0xFF, q.nbytes)
        host = is_host_build()
        if host:
            rt.reset_counters()
        rt.begin_capture(stream)
        try:
            for i, (dtype, (q, k, v)) in enumerate(cases):
                launcher = getattr(qd, "attention_prefill_launch" + SUFFIX[dtype])
                launcher(*ptrs[3 * i:3 * i + 3], outs[i], *q.shape[:2], k.shape[1], *q.shape[2:], True, stream)
        finally:
            graph = rt.end_capture(stream)
        if host:
            assert rt.counter("launches") == 0
        graph_exec = rt.graph_instantiate(graph)
        rt.graph_launch(graph_exec, stream)
        rt.stream_synchronize(stream)
        rt.graph_exec_destroy(graph_exec)
        rt.graph_destroy(graph)
        if host:
            assert rt.launch_count("attn_prefill_kernel") == 1 and rt.launch_count("attn_prefill_wmma_kernel") == 1
        for i, (dtype, (q, k, v)) in enumerate(cases):
            got = rt.download(outs[i], q.shape, DTYPES[dtype]).astype(np.float64)
            assert_close(got, oracle(q, k, v, True), dtype)
    finally:
        rt.stream_destroy(stream)
        for p in ptrs + outs:
            rt.free(p)
