"""Decode and paged decode on the device against float64 attention: every element type through the
raw launchers, the split and single-pass paths, paged equal to contiguous under any block table,
the workspace's capture and allocation rules, and the staged functions' validation."""

import numpy as np
import pytest

from attention_device import BF16, ELEMENT_TYPES, F32, FP16, run_fresh
from attention_oracles import decode_oracle, gather_pages
from device_buffers import POISON
from exact_errors import raises_exactly
from graph_capture import Capture
from test_attention_cpu import (BLOCK_IDS, CAPACITY, DIM, GQA, LENS_COUNT, LENS_DECODE, LENS_PAGED,
                                OPERAND, PAGE, SHAPE)

pytestmark = pytest.mark.device

GROUP_SIZES = "paged decode supports GQA group sizes 1/2/4/8/16 (use the contiguous op for other divisors)"
WARM_UP = ("paged decode workspace must be allocated outside a CUDA graph capture - warm the shape up "
           "once before capturing")


@pytest.fixture
def rng():
    return np.random.default_rng(7)


def split_path_used(hd, before):
    """True when the split kernels ran since `before` (a launch-count snapshot)."""
    return hd.launch_count("attn_split_kernel") > before


def decode_inputs(rng, et, batch, hq, hkv, t_seq, dim):
    q = et.round(rng.standard_normal((batch, hq, dim)))
    k = et.round(rng.standard_normal((batch, hkv, t_seq, dim)))
    v = et.round(rng.standard_normal((batch, hkv, t_seq, dim)))
    return q, k, v


def raw_decode(qd, mem, et, q, k, v, lens, batch, hq, hkv, t_seq, dim, stream=0):
    dq, dk, dv = mem.upload(q), mem.upload(k), mem.upload(v)
    dlens = None if lens is None else mem.upload(np.asarray(lens, np.int32))
    dout = mem.alloc(batch * hq * dim * et.dtype.itemsize)
    et.launcher(qd, "attention_decode_launch")(dq, dk, dv, dlens, dout, batch, hq, hkv, t_seq, dim, stream)
    mem.rt.synchronize()
    return mem.download(dout, (batch, hq, dim), et.dtype)


def assert_attention(et, got, want):
    got = et.widen(got)
    err = np.abs(got - want) - (et.atol + et.rtol * np.abs(want))
    assert np.all(err <= 0), f"{et}: worst excess {err.max():.3g}"


# (batch, hq, hkv, t_seq, dim, lens, split): grouped heads, lengths 0, 1, full and long, one to
# four chunks per lane, chunk counts that leave lanes idle, G = 3 that never splits.
DECODE_CASES = [
    (2, 8, 2, 9, 12, [9, 0], False),
    (1, 4, 1, 1000, 64, [1000], True),
    (3, 2, 2, 700, 20, [1, 700, 0], True),
    (2, 6, 2, 600, 8, None, False),
    (1, 16, 1, 530, 512, [517], True),
    (2, 16, 2, 800, 36, [800, 3], True),
    (1, 2, 1, 511, 4, [511], False),
]


@pytest.mark.parametrize("et", ELEMENT_TYPES, ids=str)
@pytest.mark.parametrize("batch,hq,hkv,t_seq,dim,lens,split", DECODE_CASES)
def test_raw_decode_matches_float64_attention(qd, rt, mem, rng, et, batch, hq, hkv, t_seq, dim, lens, split):
    q, k, v = decode_inputs(rng, et, batch, hq, hkv, t_seq, dim)
    before = rt.launch_count("attn_split_kernel") if rt.host_device else None
    got = raw_decode(qd, mem, et, q, k, v, lens, batch, hq, hkv, t_seq, dim)
    want = decode_oracle(et.widen(q), et.widen(k), et.widen(v), lens, batch, hq, hkv, t_seq, dim)
    assert_attention(et, got, want)
    for b, n in enumerate(lens or []):
        if n == 0:
            assert np.all(et.widen(got[b]) == 0)
    if before is not None:
        assert split_path_used(rt, before) == split


def test_staged_decode_matches_the_cpu_reference(qd, rng):
    batch, hq, hkv, t_seq, dim = 2, 8, 2, 900, 16
    q, k, v = decode_inputs(rng, F32, batch, hq, hkv, t_seq, dim)
    for lens in ([900, 1], None, np.array([0, 512])):
        got = qd.attention_decode(q, k, v, lens, batch, hq, hkv, t_seq, dim)
        want = qd.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, t_seq, dim)
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


def test_equal_scores_average_in_both_paths(qd, rt, mem):
    # A zero query makes every score equal: each output is the plain average of the attended rows.
    for t_seq in (300, 1024):
        q = np.zeros((1, 1, 8), np.float32)
        k = np.ones((1, 1, t_seq, 8), np.float32)
        v = np.repeat(np.arange(t_seq, dtype=np.float32)[:, None], 8, axis=1).reshape(1, 1, t_seq, 8)
        got = raw_decode(qd, mem, F32, q, k, v, [t_seq - 1], 1, 1, 1, t_seq, 8)
        np.testing.assert_allclose(got, np.full((1, 1, 8), (t_seq - 2) / 2), rtol=1e-6)


SPLIT_VS_SINGLE = """
    import numpy as np, _quandrel as qd
    from cudart import rt
    rt.set_multiprocessor_count({sm})
    data = np.load("{path}")
    q, k, v, lens = data["q"], data["k"], data["v"], data["lens"]
    out = qd.attention_decode(q, k, v, lens, 2, 4, 2, 2000, 32)
    np.save("{path}.{sm}.npy", out)
    print(rt.launch_count("attn_split_kernel"), rt.launch_count("attn_decode_kernel"))
"""


def test_split_and_single_pass_agree(qd, hd, rng, tmp_path):
    # batch * hkv = 4: one multiprocessor plans a single pass (4 * 1 / 4 blocks per head), 108 plan
    # splits. Both agree with the float64 formula and with each other up to summation order.
    q, k, v = decode_inputs(rng, F32, 2, 4, 2, 2000, 32)
    lens = np.array([2000, 777], np.int32)
    path = str(tmp_path / "inputs.npz")
    np.savez(path, q=q, k=k, v=v, lens=lens)
    assert run_fresh(SPLIT_VS_SINGLE.format(sm=1, path=path)) == ["0 1"]
    assert run_fresh(SPLIT_VS_SINGLE.format(sm=108, path=path)) == ["1 0"]
    single, split = np.load(f"{path}.1.npy"), np.load(f"{path}.108.npy")
    want = decode_oracle(q, k, v, lens, 2, 4, 2, 2000, 32)
    assert_attention(F32, single, want)
    assert_attention(F32, split, want)
    np.testing.assert_allclose(single, split, rtol=1e-5, atol=1e-6)


# (dim, the bound on the chunks a lane owns): each kernel is the instance built for its dim's bound,
# so that a lane keeps registers only for the chunks it can own.
LANE_CHUNK_BOUNDS = [(4, 1), (128, 1), (132, 2), (256, 2), (260, 4), (512, 4)]


@pytest.mark.parametrize("dim,bound", LANE_CHUNK_BOUNDS)
def test_kernels_are_built_for_the_chunk_bound_of_dim(qd, hd, mem, rng, dim, bound):
    q, k, v = decode_inputs(rng, F32, 1, 2, 1, 600, dim)
    k_pool, v_pool = k.reshape(6, 1, 100, dim), v.reshape(6, 1, 100, dim)
    table = np.arange(6, dtype=np.int32).reshape(1, 6)
    hd.reset_counters()
    for t_seq in (100, 600):  # single pass, then split
        got = raw_decode(qd, mem, F32, q, k[:, :, :t_seq], v[:, :, :t_seq], None, 1, 2, 1, t_seq, dim)
        assert_attention(F32, got, decode_oracle(q, k[:, :, :t_seq], v[:, :, :t_seq], None, 1, 2, 1, t_seq, dim))
    got = raw_paged(qd, mem, F32, q, k_pool, v_pool, table, None, 1, 2, 1, 100, 6, dim)
    assert_attention(F32, got, decode_oracle(q, k, v, None, 1, 2, 1, 600, dim))
    assert hd.launch_count(f"attn_decode_kernel<float, {bound}>") == 1
    assert hd.launch_count(f"attn_split_kernel<2, float, {bound}>") == 1
    assert hd.launch_count(f"attn_split_paged_kernel<2, float, {bound}>") == 1
    assert hd.launch_count("attn_decode_kernel") + hd.launch_count("attn_split_kernel") == 2


PLANNER = """
    import numpy as np, _quandrel as qd
    from cudart import rt
    {setup}
    def workspace_bytes(batch, hq, hkv, t_seq, dim):
        q = rt.upload(np.zeros(batch * hq * dim, np.float32))
        kv = rt.upload(np.zeros(batch * hkv * t_seq * dim, np.float32))
        out = rt.malloc(batch * hq * dim * 4)
        before = rt.counter("live_bytes")
        qd.attention_decode_launch(q, kv, kv, None, out, batch, hq, hkv, t_seq, dim)
        rt.synchronize()
        return rt.counter("live_bytes") - before
    for shape in {shapes}:
        print(workspace_bytes(*shape))
"""


def test_split_count_follows_the_multiprocessor_count(hd):
    # Workspace bytes = splits * batch * hq * (8 + 4 * dim): the split count made visible.
    shapes = [(1, 8, 8, 511, 4), (1, 8, 8, 512, 4), (1, 8, 8, 4096, 4), (1, 1, 1, 100000, 4)]
    lines = run_fresh(PLANNER.format(setup="rt.set_multiprocessor_count(108)", shapes=shapes))
    assert [int(x) for x in lines] == [0, 2 * 8 * 24, 16 * 8 * 24, 32 * 24]


def test_failed_multiprocessor_query_plans_with_28(hd):
    lines = run_fresh(PLANNER.format(setup='rt.fail_call("cudaDeviceGetAttribute")',
                                     shapes=[(1, 1, 1, 1000, 4)]))
    assert [int(x) for x in lines] == [4 * 24]


# --- paged decode -----------------------------------------------------------------------------------

def paged_inputs(rng, et, batch, hkv, page, tbl_width, dim, seed):
    """A logical cache scattered over a pool through a random permutation of its blocks."""
    rows = page * tbl_width
    k = et.round(rng.standard_normal((batch, hkv, rows, dim)))
    v = et.round(rng.standard_normal((batch, hkv, rows, dim)))
    num_blocks = batch * tbl_width + 3
    table = np.random.default_rng(seed).permutation(num_blocks)[: batch * tbl_width]
    table = table.reshape(batch, tbl_width).astype(np.int32)
    k_pool = et.round(rng.standard_normal((num_blocks, hkv, page, dim)))
    v_pool = et.round(rng.standard_normal((num_blocks, hkv, page, dim)))
    for b in range(batch):
        for e in range(tbl_width):
            k_pool[table[b, e]] = k[b, :, e * page:(e + 1) * page]
            v_pool[table[b, e]] = v[b, :, e * page:(e + 1) * page]
    np.testing.assert_array_equal(gather_pages(k_pool, table, batch, hkv, page, tbl_width, dim), k)
    return k, v, k_pool, v_pool, table


def raw_paged(qd, mem, et, q, k_pool, v_pool, table, lens, batch, hq, hkv, page, tbl_width, dim, stream=0):
    dq, dk, dv, dt = (mem.upload(a) for a in (q, k_pool, v_pool, table))
    dlens = None if lens is None else mem.upload(np.asarray(lens, np.int32))
    dout = mem.alloc(batch * hq * dim * et.dtype.itemsize)
    et.launcher(qd, "attention_decode_paged_launch")(dq, dk, dv, dt, dlens, dout, batch, hq, hkv, page,
                                                     tbl_width, dim, stream)
    mem.rt.synchronize()
    return mem.download(dout, (batch, hq, dim), et.dtype)


@pytest.mark.parametrize("et", ELEMENT_TYPES, ids=str)
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_paged_equals_contiguous_under_any_block_table(qd, mem, rng, et, seed):
    # 640 rows split the same way in both ops, so the paged result is the contiguous one bit for bit.
    batch, hq, hkv, page, tbl_width, dim = 3, 8, 2, 16, 40, 20
    k, v, k_pool, v_pool, table = paged_inputs(rng, et, batch, hkv, page, tbl_width, dim, seed)
    q = et.round(rng.standard_normal((batch, hq, dim)))
    lens = [640, 333, 17]  # the capacity, and two lengths that end inside a block
    paged = raw_paged(qd, mem, et, q, k_pool, v_pool, table, lens, batch, hq, hkv, page, tbl_width, dim)
    contiguous = raw_decode(qd, mem, et, q, k, v, lens, batch, hq, hkv, page * tbl_width, dim)
    np.testing.assert_array_equal(paged.view(np.uint8), contiguous.view(np.uint8))
    want = decode_oracle(et.widen(q), et.widen(k), et.widen(v), lens, batch, hq, hkv, page * tbl_width, dim)
    assert_attention(et, paged, want)


@pytest.mark.parametrize("page,tbl_width,lens", [(1, 300, None), (5, 7, [33, 0]), (4, 2, [5, 8])])
def test_short_paged_caches_run_one_split(qd, rt, mem, rng, page, tbl_width, lens):
    # Fewer than 512 rows: one split plus the reduction, against the single-pass contiguous op.
    batch, hq, hkv, dim = 2, 4, 4, 12
    k, v, k_pool, v_pool, table = paged_inputs(rng, F32, batch, hkv, page, tbl_width, dim, 5)
    q = rng.standard_normal((batch, hq, dim)).astype(np.float32)
    got = raw_paged(qd, mem, F32, q, k_pool, v_pool, table, lens, batch, hq, hkv, page, tbl_width, dim)
    want = decode_oracle(k=k, v=v, q=q, lens=lens, batch=batch, hq=hq, hkv=hkv, t_seq=page * tbl_width, dim=dim)
    assert_attention(F32, got, want)
    contiguous = raw_decode(qd, mem, F32, q, k, v, lens, batch, hq, hkv, page * tbl_width, dim)
    np.testing.assert_allclose(got, contiguous, rtol=1e-5, atol=1e-6)


def test_staged_paged_decode_matches_the_cpu_reference(qd, rng):
    batch, hq, hkv, page, tbl_width, dim = 2, 4, 1, 8, 80, 8
    k, v, k_pool, v_pool, table = paged_inputs(rng, F32, batch, hkv, page, tbl_width, dim, 9)
    q = rng.standard_normal((batch, hq, dim)).astype(np.float32)
    n = k_pool.shape[0]
    for lens in ([640, 9], None):
        got = qd.attention_decode_paged(q, k_pool, v_pool, table, lens, batch, hq, hkv, page, tbl_width, n, dim)
        want = qd.attention_decode_paged_cpu(q, k_pool, v_pool, table, lens, batch, hq, hkv, page,
                                             tbl_width, n, dim)
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


# --- capture, workspace and launch failures -----------------------------------------------------------

@pytest.fixture
def capture(rt):
    made = []

    def make():
        made.append(Capture(rt))
        return made[-1]

    yield make
    for c in made:
        c.close()


def decode_device_args(mem, rng, batch, hq, hkv, t_seq, dim, lens):
    q, k, v = decode_inputs(rng, F32, batch, hq, hkv, t_seq, dim)
    ptrs = [mem.upload(q), mem.upload(k), mem.upload(v), mem.upload(np.asarray(lens, np.int32)),
            mem.alloc(batch * hq * dim * 4)]
    return (q, k, v), ptrs


def test_first_captured_contiguous_call_runs_single_pass_without_a_table_entry(qd, hd, mem, rng, capture):
    batch, hq, hkv, t_seq, dim = 1, 2, 2, 600, 44  # a key no other test uses
    (q, k, v), (dq, dk, dv, dl, dout) = decode_device_args(mem, rng, batch, hq, hkv, t_seq, dim, [600])
    want = decode_oracle(q, k, v, [600], batch, hq, hkv, t_seq, dim)
    args = (dq, dk, dv, dl, dout, batch, hq, hkv, t_seq, dim)
    hd.reset_counters()
    with capture() as first:
        qd.attention_decode_launch(*args, first.stream)
    assert hd.counter("mallocs") == 0
    first.replay()
    assert hd.launch_count("attn_decode_kernel") == 1 and hd.launch_count("attn_split_kernel") == 0
    assert_attention(F32, mem.download(dout, (batch, hq, dim), np.float32), want)
    # The table is still empty for the key: the next uncaptured call allocates and splits.
    qd.attention_decode_launch(*args)
    hd.synchronize()
    assert hd.counter("mallocs") == 2 and hd.launch_count("attn_split_kernel") == 1
    with capture() as warm:
        qd.attention_decode_launch(*args, warm.stream)
    mem.rt.memset(dout, POISON, batch * hq * dim * 4)
    warm.replay()
    assert hd.counter("mallocs") == 2 and hd.launch_count("attn_split_kernel") == 2
    assert_attention(F32, mem.download(dout, (batch, hq, dim), np.float32), want)


def test_paged_decode_refuses_capture_until_warmed_up(qd, hd, mem, rng, capture):
    batch, hq, hkv, page, tbl_width, dim = 1, 2, 1, 4, 10, 52  # a key no other test uses
    k, v, k_pool, v_pool, table = paged_inputs(rng, F32, batch, hkv, page, tbl_width, dim, 4)
    q = rng.standard_normal((batch, hq, dim)).astype(np.float32)
    dq, dk, dv, dt = (mem.upload(a) for a in (q, k_pool, v_pool, table))
    dout = mem.alloc(batch * hq * dim * 4)
    args = (dq, dk, dv, dt, None, dout, batch, hq, hkv, page, tbl_width, dim)
    hd.reset_counters()
    with capture() as refused:
        raises_exactly(lambda: qd.attention_decode_paged_launch(*args, refused.stream), RuntimeError, WARM_UP)
        # An empty batch returns before the table, also for a key that was never warmed up.
        qd.attention_decode_paged_launch(dq, dk, dv, dt, None, dout, 0, hq, hkv, page, tbl_width, 12,
                                         refused.stream)
    assert hd.counter("mallocs") == 0
    qd.attention_decode_paged_launch(*args)  # the warm-up
    hd.synchronize()
    assert hd.counter("mallocs") == 2
    mem.rt.memset(dout, POISON, batch * hq * dim * 4)
    with capture() as warm:
        qd.attention_decode_paged_launch(*args, warm.stream)
    warm.replay()
    assert hd.counter("mallocs") == 2
    want = decode_oracle(q, k, v, None, batch, hq, hkv, page * tbl_width, dim)
    assert_attention(F32, mem.download(dout, (batch, hq, dim), np.float32), want)


@pytest.mark.parametrize("paged", [False, True], ids=["contiguous", "paged"])
def test_captured_decode_replayed_after_the_cache_grew(qd, rt, mem, rng, capture, paged):
    # The graph holds the lens address, not its values: appending a row and advancing lens on the
    # device changes what the next replay attends.
    batch, hq, hkv, page, tbl_width, dim = 2, 4, 2, 8, 96, 16
    rows = page * tbl_width
    k, v, k_pool, v_pool, table = paged_inputs(rng, F32, batch, hkv, page, tbl_width, dim, 6)
    q = rng.standard_normal((batch, hq, dim)).astype(np.float32)
    lens = np.array([700, 40], np.int32)
    dq, dl, dt = mem.upload(q), mem.upload(lens), mem.upload(table)
    dk, dv = (mem.upload(a) for a in ((k_pool, v_pool) if paged else (k, v)))
    dout = mem.alloc(batch * hq * dim * 4)
    if paged:
        run = lambda s: qd.attention_decode_paged_launch(dq, dk, dv, dt, dl, dout, batch, hq, hkv, page,
                                                         tbl_width, dim, s)
    else:
        run = lambda s: qd.attention_decode_launch(dq, dk, dv, dl, dout, batch, hq, hkv, rows, dim, s)
    run(0)  # warm the shape up
    rt.synchronize()
    with capture() as graph:
        run(graph.stream)
    graph.replay()
    assert_attention(F32, mem.download(dout, (batch, hq, dim), np.float32),
                     decode_oracle(q, k, v, lens, batch, hq, hkv, rows, dim))
    k_new = rng.standard_normal((batch, hkv, dim)).astype(np.float32) * 3
    v_new = rng.standard_normal((batch, hkv, dim)).astype(np.float32)
    dkn, dvn = mem.upload(k_new), mem.upload(v_new)
    if paged:
        qd.kv_append_paged_launch(dkn, dvn, dt, dl, dk, dv, batch, hkv, dim, page, tbl_width)
    else:
        qd.kv_append_launch(dkn, dvn, dl, dk, dv, batch, hkv, dim, rows)
    for b in range(batch):
        k[b, :, lens[b]], v[b, :, lens[b]] = k_new[b], v_new[b]
    rt.memcpy_h2d(dl, lens + 1)
    graph.replay()
    assert_attention(F32, mem.download(dout, (batch, hq, dim), np.float32),
                     decode_oracle(q, k, v, lens + 1, batch, hq, hkv, rows, dim))


def test_failed_workspace_allocation_falls_back_and_is_retried(qd, hd, mem, rng):
    batch, hq, hkv, t_seq, dim = 1, 4, 4, 800, 60  # a key no other test uses
    (q, k, v), (dq, dk, dv, dl, dout) = decode_device_args(mem, rng, batch, hq, hkv, t_seq, dim, [799])
    args = (dq, dk, dv, dl, dout, batch, hq, hkv, t_seq, dim)
    want = decode_oracle(q, k, v, [799], batch, hq, hkv, t_seq, dim)
    live = hd.counter("live_allocations")
    hd.fail_call("cudaMalloc", 2)  # the accumulator buffer; the pair buffer is released again
    qd.attention_decode_launch(*args)
    hd.synchronize()
    assert hd.counter("live_allocations") == live and hd.get_last_error() == 0
    assert hd.launch_count("attn_decode_kernel") == 1
    assert_attention(F32, mem.download(dout, (batch, hq, dim), np.float32), want)
    qd.attention_decode_launch(*args)
    hd.synchronize()
    assert hd.counter("live_allocations") == live + 2 and hd.launch_count("attn_split_kernel") == 1


def test_failed_paged_workspace_allocation_raises_and_is_retried(qd, hd, mem, rng):
    batch, hq, hkv, page, tbl_width, dim = 1, 1, 1, 2, 3, 68  # a key no other test uses
    k, v, k_pool, v_pool, table = paged_inputs(rng, F32, batch, hkv, page, tbl_width, dim, 8)
    q = rng.standard_normal((batch, hq, dim)).astype(np.float32)
    dq, dk, dv, dt = (mem.upload(a) for a in (q, k_pool, v_pool, table))
    dout = mem.alloc(batch * hq * dim * 4)
    args = (dq, dk, dv, dt, None, dout, batch, hq, hkv, page, tbl_width, dim)
    live = hd.counter("live_allocations")
    for nth in (1, 2):
        hd.fail_call("cudaMalloc", nth)
        raises_exactly(lambda: qd.attention_decode_paged_launch(*args), RuntimeError,
                       "paged decode workspace allocation failed")
        assert hd.counter("live_allocations") == live and hd.get_last_error() == 0
    qd.attention_decode_paged_launch(*args)
    hd.synchronize()
    assert_attention(F32, mem.download(dout, (batch, hq, dim), np.float32),
                     decode_oracle(q, k, v, None, batch, hq, hkv, page * tbl_width, dim))


# (kernel whose launch fails, paged, t_seq, label): every step reports its own label.
LAUNCH_FAILURES = [
    ("attn_decode_kernel", False, 100, "attention decode kernel launch"),
    ("attn_split_kernel", False, 1000, "attention split kernel launch"),
    ("attn_reduce_kernel", False, 1000, "attention reduce kernel launch"),
    ("attn_split_paged_kernel", True, 100, "attention split paged kernel launch"),
    ("attn_reduce_kernel", True, 100, "attention reduce kernel launch"),
]


@pytest.mark.parametrize("kernel,paged,rows,label", LAUNCH_FAILURES)
def test_launch_failures_raise_the_step_label(qd, hd, mem, kernel, paged, rows, label):
    dq, dk, dout = mem.alloc(16 * 4), mem.alloc(rows * 16 * 4), mem.alloc(16 * 4)
    dt = mem.upload(np.zeros(rows, np.int32))
    if paged:
        run = lambda: qd.attention_decode_paged_launch(dq, dk, dk, dt, None, dout, 1, 1, 1, 1, rows, 16)
    else:
        run = lambda: qd.attention_decode_launch(dq, dk, dk, None, dout, 1, 1, 1, rows, 16)
    run()  # warm: the workspace exists, so the failure is the launch's own
    hd.synchronize()
    hd.fail_call(kernel, 1, 9)  # cudaErrorInvalidConfiguration
    raises_exactly(run, RuntimeError, f"{label}: {hd.error_string(9)}")
    run()  # the mutex was released and the error cleared


def test_decode_of_an_empty_batch_launches_nothing(qd, hd, capture):
    hd.reset_counters()
    qd.attention_decode_launch(1, 2, 3, 4, 5, 0, 6, 2, 9, 8)  # invalid pointers, never used
    with capture() as c:
        qd.attention_decode_paged_launch(1, 2, 3, 4, None, 5, 0, 4, 2, 1 << 10, 64, 8, c.stream)
    assert hd.counter("launches") == 0 and hd.counter("mallocs") == 0


def test_raw_lens_zero_is_the_null_address(qd, mem, rng):
    q, k, v = decode_inputs(rng, F32, 1, 2, 1, 30, 8)
    dq, dk, dv, dout = mem.upload(q), mem.upload(k), mem.upload(v), mem.alloc(2 * 8 * 4)
    qd.attention_decode_launch(dq, dk, dv, 0, dout, 1, 2, 1, 30, 8)
    mem.rt.synchronize()
    assert_attention(F32, mem.download(dout, (1, 2, 8), np.float32), decode_oracle(q, k, v, None, 1, 2, 1, 30, 8))


RAW_RULES = [
    (dict(hq=6, hkv=4), GQA),
    (dict(dim=6), DIM),
    (dict(batch=-1), SHAPE),
    (dict(t_seq=-1), SHAPE),
]
PAGED_RAW_RULES = [
    (dict(page=16, tbl_width=(1 << 26) + 1, dim=6), CAPACITY),
    (dict(page=1 << 16, tbl_width=1 << 16, dim=6), CAPACITY),
    (dict(page=-(1 << 16), tbl_width=1 << 16), SHAPE),
    (dict(page=-1, tbl_width=8, hq=3), SHAPE),
    (dict(hq=3, hkv=2, page=0), GQA),
    (dict(page=0, hq=6, hkv=2), PAGE),
    (dict(hq=6, hkv=2), GROUP_SIZES),
]


@pytest.mark.parametrize("et", ELEMENT_TYPES, ids=str)
def test_raw_launcher_rules(qd, hd, et):
    base = dict(q=1, k=2, v=3, lens=None, out=4, batch=1, hq=2, hkv=1, t_seq=8, dim=8)
    for change, message in RAW_RULES:
        raises_exactly(lambda: et.launcher(qd, "attention_decode_launch")(**{**base, **change}),
                       ValueError, message)
    paged = dict(q=1, k_pool=2, v_pool=3, table=4, lens=None, out=5, batch=1, hq=2, hkv=1, page=4,
                 tbl_width=2, dim=8)
    for change, message in PAGED_RAW_RULES:
        raises_exactly(lambda: et.launcher(qd, "attention_decode_paged_launch")(**{**paged, **change}),
                       ValueError, message)
    assert hd.counter("launches") == 0


# --- staged validation ------------------------------------------------------------------------------

def staged_decode(batch, hq, hkv, t_seq, dim, lens=None, **arrays):
    n_q, n_kv = max(batch * hq * dim, 0), max(batch * hkv * t_seq * dim, 0)
    args = dict(q=np.zeros(n_q, np.float32), k=np.zeros(n_kv, np.float32), v=np.zeros(n_kv, np.float32),
                lens=lens, batch=batch, hq=hq, hkv=hkv, t_seq=t_seq, dim=dim)
    args.update(arrays)
    return args


# (arguments, message, reaches the device): the function's own rules make no CUDA call.
STAGED_DECODE_ORDER = [
    (staged_decode(2, 6, 4, 5, 8, lens=[9], q=np.zeros(3, np.float32)), OPERAND, False),
    (staged_decode(2, 6, 4, 5, 8, lens=[9]), LENS_COUNT, False),
    (staged_decode(2, 6, 4, 5, 8, lens=[5, 6]), LENS_DECODE, False),
    (staged_decode(2, 6, 4, 5, 8, lens=[-1, 0]), LENS_DECODE, False),
    (staged_decode(-1, -1, -1, 5, 8), SHAPE, False),  # numpy's own error before the mend
    (staged_decode(2, 6, 4, 5, 8, lens=[5, 0]), GQA, True),
    (staged_decode(2, 4, 2, 5, 6), DIM, True),
]


@pytest.mark.parametrize("args,message,device", STAGED_DECODE_ORDER)
def test_staged_decode_validation_order(qd, hd, args, message, device):
    live = hd.counter("live_allocations")
    raises_exactly(lambda: qd.attention_decode(**args), ValueError, message)
    assert (hd.counter("mallocs") > 0) == device
    assert hd.counter("live_allocations") == live


def test_staged_decode_of_nothing_makes_no_cuda_call(qd, hd):
    out = qd.attention_decode(**staged_decode(0, 6, 4, 5, 8, lens=[]))
    assert out.shape == (0, 6, 8) and hd.counter("mallocs") == 0 and hd.counter("launches") == 0
    assert qd.attention_decode(**staged_decode(2, 0, 1, 5, 8)).shape == (2, 0, 8)


def staged_paged(**change):
    args = dict(q=np.zeros(1 * 2 * 4, np.float32), k_pool=np.zeros(3 * 1 * 2 * 4, np.float32),
                v_pool=np.zeros(3 * 1 * 2 * 4, np.float32), table=np.zeros(2, np.int32), lens=None,
                batch=1, hq=2, hkv=1, page=2, tbl_width=2, num_blocks=3, dim=4)
    args.update(change)
    return args


STAGED_PAGED_ORDER = [
    (staged_paged(q=np.zeros(7, np.float32), lens=[1, 2]), OPERAND, False),
    (staged_paged(k_pool=np.zeros(23, np.float32)), OPERAND, False),
    (staged_paged(v_pool=np.zeros(25, np.float32)), OPERAND, False),
    (staged_paged(table=np.zeros(3, np.int32)), OPERAND, False),
    (staged_paged(lens=[1, 2], table=np.array([7, 7], np.int32)), LENS_COUNT, False),
    (staged_paged(page=0, k_pool=np.zeros(0, np.float32), v_pool=np.zeros(0, np.float32),
                  table=np.array([7, 7], np.int32)), PAGE, False),
    (staged_paged(table=np.array([0, 3], np.int32), lens=[1]), BLOCK_IDS, False),  # unused entry
    (staged_paged(lens=[5]), LENS_PAGED, False),
    (staged_paged(batch=-1, hq=-2, table=np.zeros(0, np.int32), tbl_width=0), SHAPE, False),
    (staged_paged(hq=3, hkv=2, q=np.zeros(12, np.float32), k_pool=np.zeros(48, np.float32),
                  v_pool=np.zeros(48, np.float32)), GQA, True),
    (staged_paged(hq=6, hkv=2, q=np.zeros(24, np.float32), k_pool=np.zeros(48, np.float32),
                  v_pool=np.zeros(48, np.float32)), GROUP_SIZES, True),
    (staged_paged(page=1 << 16, tbl_width=1 << 16, table=np.zeros(1 << 16, np.int32), num_blocks=1,
                  k_pool=np.zeros(1 << 18, np.float32), v_pool=np.zeros(1 << 18, np.float32)),
     CAPACITY, True),
]


@pytest.mark.parametrize("args,message,device", STAGED_PAGED_ORDER)
def test_staged_paged_decode_validation_order(qd, hd, args, message, device):
    live = hd.counter("live_allocations")
    raises_exactly(lambda: qd.attention_decode_paged(**args), ValueError, message)
    assert (hd.counter("mallocs") > 0) == device
    assert hd.counter("live_allocations") == live
