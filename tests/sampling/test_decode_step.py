"""The decode step: a repetition penalty read from a bitmap of the sampled ids inside the selection
and mass kernels, then top-p. It must draw what top-p draws on logits penalised beforehand, single
row and batched, staged and raw."""

import numpy as np
import pytest

import _quandrel as qd
from exact_errors import raises_exactly

from batched_rows import U64, dyadic_rows, seeds_as_unsigned

pytestmark = pytest.mark.device

IDS_NONE = np.zeros(0, np.int64)


def penalised(logits, ids, penalty):
    """The repetition penalty in float32: positive logits divided, the others multiplied, a zero
    left as it is; each listed id once."""
    out = np.array(logits, dtype=np.float32, copy=True)
    if len(ids) == 0 or penalty == 1.0:
        return out
    p = np.float32(penalty)
    mask = np.zeros(out.shape[-1], bool)
    mask[np.asarray(ids)] = True
    v = out[mask]
    out[mask] = np.where(v > 0, v / p, np.where(v == 0, v, v * p))
    return out


# Rows longer than 1024 sit on the exact levels, which a penalty of 2 keeps exact.
@pytest.mark.parametrize("n,penalty", [(1, 2.0), (300, 1.0), (300, 2.0), (300, 0.5), (1024, 0.5),
                                       (5000, 1.0), (5000, 2.0)])
def test_decode_step_is_top_p_on_the_penalised_logits(n, penalty):
    rng = np.random.default_rng(n)
    if n <= 1024:
        logits = (rng.standard_normal(n) * 3).astype(np.float32)
    else:
        logits = dyadic_rows(rng, 1, n, 6)[0]  # exact totals over many blocks
    ids = rng.integers(0, n, size=min(n, 40))
    for seed in (0, 3, U64, 1 << 63):
        expected = qd.sample_topp(penalised(logits, ids, penalty), 0.9, 0.8, seed)
        assert qd.decode_step(logits, ids, penalty, 0.9, 0.8, seed) == expected


def test_without_ids_or_with_penalty_1_it_is_top_p():
    rng = np.random.default_rng(2)
    logits = rng.standard_normal(3000).astype(np.float32)
    ids = rng.integers(0, 3000, size=50)
    for seed in range(6):
        expected = qd.sample_topp(logits, 0.7, 1.0, seed)
        assert qd.decode_step(logits, IDS_NONE, 3.0, 0.7, 1.0, seed) == expected
        assert qd.decode_step(logits, ids, 1.0, 0.7, 1.0, seed) == expected


def test_a_penalty_of_infinity_leaves_zero_logits_zero_and_masks_the_others():
    """0 x inf would be NaN: the penalised zero stays the row maximum and stays drawable, the
    penalised negative logit becomes -inf and is never drawn."""
    logits = np.array([0.0, -0.25, -0.5, -3.0, 0.0], np.float32)
    ids = np.array([0, 1], np.int64)
    drawn = {qd.decode_step(logits, ids, float("inf"), 1.0, 1.0, seed) for seed in range(64)}
    assert 1 not in drawn and {0, 4} <= drawn
    assert qd.decode_step(logits, ids, float("inf"), 1e-3, 1.0, 5) == 0
    # the same in a batch
    rows = np.stack([logits, logits])
    got = qd.decode_step_batched(rows, 2, 5, ids, np.array([0, 2, 2]), float("inf"), 1e-3, 1.0,
                                 np.array([5, 5]))
    assert got.tolist() == [0, 0]


def test_repeated_ids_penalise_once_and_ids_beyond_n_are_ignored_by_the_raw_form(rt):
    rng = np.random.default_rng(4)
    n = 500
    logits = rng.standard_normal(n).astype(np.float32)
    once = np.array([7, 9], np.int64)
    twice = np.array([7, 9, 7, 7], np.int64)
    with_outside = np.array([7, n, 9, -1, 1 << 40], np.int64)
    dx = rt.upload(logits)
    try:
        for seed in range(8):
            expected = qd.sample_topp(penalised(logits, once, 4.0), 0.95, 1.0, seed)
            assert qd.decode_step(logits, twice, 4.0, 0.95, 1.0, seed) == expected
            for ids in (twice, with_outside):
                dids = rt.upload(ids)
                token = qd.decode_step_launch(dx, dids, n, len(ids), 4.0, 0.95, 1.0, seed)
                assert token == expected
                rt.free(dids)
    finally:
        rt.free(dx)


def test_a_penalty_below_1_makes_a_token_more_likely():
    logits = np.array([1.0, -1.0, -0.5, -2.0], np.float32)
    ids = np.array([1], np.int64)
    # -1 x 0.1 = -0.1 moves entry 1 ahead of entry 2 into the nucleus of 0.75
    drawn = {qd.decode_step(logits, ids, 0.1, 0.75, 1.0, seed) for seed in range(64)}
    assert drawn == {0, 1}
    assert {qd.decode_step(logits, IDS_NONE, 0.1, 0.75, 1.0, seed) for seed in range(64)} == {0, 2}


def test_decode_step_after_the_callers_graph_replay_reads_the_new_logits(rt):
    """A caller's graph writes fresh logits into its buffer; a decode step after each replay draws
    from those logits (the kernels read the address from the argument ring at run time)."""
    rng = np.random.default_rng(6)
    n = 2500
    stream = rt.stream_create(non_blocking=True)
    source = rt.malloc(n * 4)
    dx = rt.malloc(n * 4)
    ids = np.array([3, 4], np.int64)
    dids = rt.upload(ids)
    try:
        rt.begin_capture(stream, "thread_local")
        rt.memcpy_async(dx, source, n * 4, stream)
        graph = rt.end_capture(stream)
        exec_ = rt.graph_instantiate(graph)
        for step in range(3):
            logits = dyadic_rows(rng, 1, n, 5)[0]
            rt.memcpy_h2d(source, logits)
            rt.graph_launch(exec_, stream)
            token = qd.decode_step_launch(dx, dids, n, 2, 2.0, 0.9, 1.0, step, stream)
            assert token == qd.sample_topp(penalised(logits, ids, 2.0), 0.9, 1.0, step)
        rt.graph_exec_destroy(exec_)
        rt.graph_destroy(graph)
    finally:
        rt.stream_synchronize(stream)
        for ptr in (source, dx, dids):
            rt.free(ptr)
        rt.stream_destroy(stream)


def test_a_decode_step_inside_the_callers_capture_fails_and_the_next_one_works(rt):
    """The decode step copies from host memory and waits for its stream, which a capture forbids:
    the call fails with the text of its first such step (the token preset), and after the caller
    ends the capture the same stream and buffers draw normally."""
    rng = np.random.default_rng(8)
    n = 1500
    logits = rng.standard_normal(n).astype(np.float32)
    stream = rt.stream_create(non_blocking=True)
    dx = rt.upload(logits)
    try:
        qd.decode_step_launch(dx, 0, n, 0, 1.0, 0.9, 1.0, 1, stream)  # warm the workspace
        rt.begin_capture(stream, "thread_local")
        with pytest.raises(RuntimeError, match="^token preset upload failed$"):
            qd.decode_step_launch(dx, 0, n, 0, 1.0, 0.9, 1.0, 1, stream)
        try:
            rt.graph_destroy(rt.end_capture(stream))
        except RuntimeError:
            pass
        rt.get_last_error()
        for seed in range(3):
            assert (qd.decode_step_launch(dx, 0, n, 0, 1.0, 0.9, 1.0, seed, stream)
                    == qd.sample_topp(logits, 0.9, 1.0, seed))
    finally:
        rt.free(dx)
        rt.stream_destroy(stream)


def csr(lists):
    offs = np.zeros(len(lists) + 1, np.int64)
    offs[1:] = np.cumsum([len(x) for x in lists])
    flat = np.concatenate([np.asarray(x, np.int64) for x in lists]) if lists else IDS_NONE
    return flat.astype(np.int64), offs


@pytest.mark.parametrize("rows,n", [(33, 700), (5, 3000)])
def test_batched_decode_step_is_the_penalty_then_top_p_per_row(rt, rows, n):
    """Staged and raw against top-p over rows penalised in numpy; two groups (32 + 1), a row with
    no ids among rows with ids, a row listing an id twice."""
    rng = np.random.default_rng(rows)
    logits = (dyadic_rows(rng, rows, n, 6) if n > 1024
              else (rng.standard_normal((rows, n)) * 2).astype(np.float32))
    lists = [rng.integers(0, n, size=int(rng.integers(0, 30))) for _ in range(rows)]
    lists[1] = []
    lists[2] = [5, 5, 6]
    ids, offs = csr(lists)
    seeds = np.arange(rows, dtype=np.int64) * 977 - 3
    seeds[0] = -1
    want = np.stack([penalised(logits[r], lists[r], 2.0) for r in range(rows)])
    expected = qd.sample_topp_batched(want, rows, n, 0.9, 1.0, seeds).tolist()
    assert expected == [qd.sample_topp(want[r], 0.9, 1.0, s)
                        for r, s in enumerate(seeds_as_unsigned(seeds))]
    staged = qd.decode_step_batched(logits, rows, n, ids, offs, 2.0, 0.9, 1.0, seeds)
    assert staged.tolist() == expected
    dx = rt.upload(logits)
    try:
        raw = qd.decode_step_batched_launch(dx, rows, n, ids, offs, 2.0, 0.9, 1.0, seeds)
        assert raw.tolist() == expected
    finally:
        rt.free(dx)
    if hasattr(qd, "decode_step_batched_cpu") and n <= 1024:
        cpu = qd.decode_step_batched_cpu(logits, rows, n, ids, offs, 2.0, 0.9, 1.0, seeds)
        assert cpu.tolist() == qd.sample_topp_batched_cpu(want, rows, n, 0.9, 1.0, seeds).tolist()


def test_a_batch_without_ids_applies_no_penalty(hd):
    rng = np.random.default_rng(12)
    rows, n = 4, 2000
    logits = dyadic_rows(rng, rows, n, 4)
    seeds = np.arange(rows, dtype=np.int64)
    ids, offs = csr([[], [], [], []])
    hd.reset_counters()
    got = qd.decode_step_batched(logits, rows, n, ids, offs, 5.0, 0.8, 1.0, seeds)
    assert hd.launch_count("penalty_bitmap_b_kernel") == 0
    assert got.tolist() == qd.sample_topp_batched(logits, rows, n, 0.8, 1.0, seeds).tolist()
    empty = qd.decode_step_batched(logits[:0], 0, n, IDS_NONE, np.zeros(1, np.int64),
                                   seeds=seeds[:0])
    assert empty.dtype == np.int64 and empty.shape == (0,)


def test_the_batched_window_grows_for_a_flat_penalised_row(hd):
    """Row 1 is flat and needs a second window; the peaked rows keep their zero peak (a penalised
    zero stays zero) and are drawn in the first attempt. Two attempts, the bitmaps rebuilt in
    each."""
    rows, n = 3, 20000
    logits = np.full((rows, n), -40.0, np.float32)
    logits[:, 0] = 0.0
    logits[1] = 0.0
    lists = [[0], [7], [0, 1]]
    ids, offs = csr(lists)
    seeds = np.array([1, 2, 3], np.int64)
    qd.decode_step_batched(logits, rows, n, ids, offs, 2.0, 0.5, 1.0, seeds)
    hd.reset_counters()
    got = qd.decode_step_batched(logits, rows, n, ids, offs, 2.0, 0.5, 1.0, seeds)
    assert hd.counter("stream_syncs") == 2
    assert hd.launch_count("penalty_bitmap_b_kernel") == 2  # rebuilt in every attempt
    assert hd.launch_count("emit_finish_b_kernel") == hd.launch_count("sample_serial_b_kernel") == 1
    want = np.stack([penalised(logits[r], lists[r], 2.0) for r in range(rows)])
    assert got.tolist() == qd.sample_topp_batched(want, rows, n, 0.5, 1.0, seeds).tolist()


I1 = np.zeros(1, np.int64)
L2 = np.zeros((2, 4), np.float32)
S2 = np.zeros(2, np.int64)
O3 = np.array([0, 0, 0], np.int64)

X4 = np.zeros(4, np.float32)
NONE = IDS_NONE
ds, dsl = qd.decode_step, qd.decode_step_launch
dsb, dsbl = qd.decode_step_batched, qd.decode_step_batched_launch
OFFSETS_COUNT = "sampled_ids offsets must have rows + 1 entries"

DECODE_ERRORS = [
    (lambda: ds(np.zeros((2, 2), np.float32), NONE), ValueError, "logits must be 1-D"),
    (lambda: ds(np.zeros(0, np.float32), NONE), ValueError, "decode_step of empty logits"),
    (lambda: ds(X4, np.array([4])), ValueError, "token id out of range"),
    (lambda: ds(X4, np.array([-1])), ValueError, "token id out of range"),
    (lambda: ds(X4, I1, 0.0, 0.0), ValueError, "penalty must be > 0"),
    (lambda: ds(X4, I1, 1.0, 1.5), ValueError, "p must be in (0, 1]"),
    (lambda: ds(X4, I1, 1.0, 0.5, 0.0), ValueError, "temperature must be > 0"),
    (lambda: dsl(0, 0, 0, 0), ValueError, "decode_step of empty logits"),
    (lambda: dsl(0, 0, 4, -1), ValueError, "sampled_ids size must be >= 0"),
    (lambda: dsl(0, 0, 4, 0, float("nan")), ValueError, "penalty must be > 0"),
    (lambda: dsl(0, 0, 4, 0, 1.0, 0.0), ValueError, "p must be in (0, 1]"),
    (lambda: dsl(0, 0, 4, 0, 1.0, 0.5, -1.0), ValueError, "temperature must be > 0"),
    # batched staged: shape, id lists, penalty, p, t, seeds
    (lambda: dsb(L2[0], 2, 4, NONE, O3, seeds=S2), ValueError, "logits must be 2-D"),
    (lambda: dsb(L2, 2, 3, NONE, O3, seeds=S2), ValueError, "logits shape must be [rows, n]"),
    (lambda: dsb(L2, 2, 4, NONE, O3[:2], 0.0, seeds=S2), ValueError, OFFSETS_COUNT),
    (lambda: dsb(L2, 2, 4, NONE, O3.reshape(3, 1), seeds=S2), IndexError, None),
    (lambda: dsb(L2, 2, 4, I1, O3, seeds=S2), ValueError,
     "sampled_ids offsets must start at 0 and end at its length"),
    (lambda: dsb(L2, 2, 4, I1, np.array([0, 2, 1]), seeds=S2), ValueError,
     "sampled_ids offsets must be non-decreasing"),
    (lambda: dsb(L2, 2, 4, np.array([4]), np.array([0, 1, 1]), seeds=S2), ValueError,
     "sampled_ids entries must be in [0, vocab)"),
    (lambda: dsb(L2, 2, 4, NONE, O3, -1.0, 0.0, seeds=S2), ValueError, "penalty must be > 0"),
    (lambda: dsb(L2, 2, 4, NONE, O3, 1.0, 0.0, 0.0, S2[:1]), ValueError, "p must be in (0, 1]"),
    (lambda: dsb(L2, 2, 4, NONE, O3, 1.0, 1.0, 0.0, S2[:1]), ValueError,
     "temperature must be > 0"),
    (lambda: dsb(L2, 2, 4, NONE, O3, seeds=S2[:1]), ValueError,
     "seeds must have one entry per row"),
    # batched raw: rows and n first, with the text of the samplers for an empty row
    (lambda: dsbl(0, -1, 0, NONE, O3, seeds=S2), ValueError, "rows must be >= 0"),
    (lambda: dsbl(0, 2, 0, NONE, O3, seeds=S2), ValueError, "sample of empty logits"),
    (lambda: dsbl(0, 2, 4, NONE, O3[:1], seeds=S2), ValueError, OFFSETS_COUNT),
    (lambda: dsbl(0, 2, 4, NONE, O3, 1.0, 2.0, seeds=S2), ValueError, "p must be in (0, 1]"),
    (lambda: dsbl(0, 2, 4, NONE, O3, seeds=S2[:1]), ValueError,
     "seeds must have one entry per row"),
]


@pytest.mark.parametrize("call,kind,message", DECODE_ERRORS,
                         ids=[f"{i}-{m}" for i, (_, _, m) in enumerate(DECODE_ERRORS)])
def test_validation_order_and_messages(call, kind, message):
    raises_exactly(call, kind, message)


def test_the_staged_checks_of_penalty_p_and_t_release_the_buffers(hd):
    before = hd.counter("live_allocations")
    with pytest.raises(ValueError, match="^p must be in"):
        qd.decode_step(np.zeros(8, np.float32), np.array([1, 2]), 1.0, 1e-46)
    assert hd.counter("live_allocations") == before
