"""The attention CPU references against float64 formulas, their validation orders and the KV
appends' in-place updates."""

import json
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

import _quandrel as qd
from attention_oracles import (F32, assert_close, decode_oracle, gather_pages, prefill_oracle,
                               random_decode, random_pool)
from exact_errors import raises_exactly

SHAPE = "attention shapes must satisfy batch>=0, heads>=1, rows>=0, dim>=1"
GQA = "q heads must be a multiple of kv heads (contiguous GQA groups)"
DIM = "dim must be a multiple of 4 and at most 512"
OPERAND = "attention operand size mismatch"
LENS_COUNT = "lens must have batch entries"
LENS_DECODE = "lens entries must be within [0, cache rows]"
LENS_PAGED = "lens entries must be within [0, table width * page]"
PAGE = "page size must be >= 1"
TABLE = "block table must be [batch, tbl_width]"
BLOCK_IDS = "block table entries must be valid pool block ids"
CAPACITY = "table capacity too large"
APPEND_DIM = "dim must be a multiple of 4"
APPEND_OPERAND = "kv append operand size mismatch"
APPEND_LENS = "lens entries must be within [0, cache rows)"
APPEND_LENS_PAGED = "lens entries must be within [0, table width * page)"
APPEND_NEGATIVE = "kv append sizes must not be negative"


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)


# (batch, hq, hkv, t_seq, dim, lens): grouped heads, lengths 0, 1, full and long, odd chunk counts.
DECODE_CASES = [
    (2, 8, 2, 9, 12, [9, 4]),
    (3, 4, 4, 5, 4, None),
    (2, 6, 2, 7, 20, [0, 1]),
    (1, 16, 1, 1200, 64, [1200]),
    (2, 2, 1, 3, 8, [3, 0]),
]


@pytest.mark.parametrize("batch,hq,hkv,t_seq,dim,lens", DECODE_CASES)
def test_decode_matches_float64_attention(rng, batch, hq, hkv, t_seq, dim, lens):
    q, k, v = random_decode(rng, batch, hq, hkv, t_seq, dim)
    got = qd.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, t_seq, dim)
    assert got.shape == (batch, hq, dim) and got.dtype == F32
    assert_close(got, decode_oracle(q, k, v, lens, batch, hq, hkv, t_seq, dim), 2e-5, 2e-6)
    if lens is not None:
        for b, n in enumerate(lens):
            if n == 0:
                assert np.all(got[b] == 0) and not np.any(np.signbit(got[b]))


def test_decode_group_reads_its_kv_head_and_equal_scores_average():
    # hq = 8, hkv = 2: heads 0-3 see kv head 0 (values 1 and 3), heads 4-7 kv head 1 (values 10
    # and 20); a zero query makes every score equal, so each output is the plain average.
    q = np.zeros((1, 8, 4), F32)
    k = np.ones((1, 2, 2, 4), F32)
    v = np.array([[[1.0] * 4, [3.0] * 4], [[10.0] * 4, [20.0] * 4]], F32).reshape(1, 2, 2, 4)
    got = qd.attention_decode_cpu(q, k, v, None, 1, 8, 2, 2, 4)
    assert np.all(got[0, :4] == 2.0) and np.all(got[0, 4:] == 15.0)


def test_paged_decode_matches_the_gathered_cache(rng):
    batch, hq, hkv, page, tbl_width, dim, num_blocks = 3, 8, 2, 4, 5, 12, 17
    k_pool, v_pool = random_pool(rng, num_blocks, hkv, page, dim)
    table = rng.permutation(num_blocks)[: batch * tbl_width].reshape(batch, tbl_width).astype(np.int32)
    lens = np.array([5, 20, 0], np.int32)  # ends inside a block, the full capacity, empty
    q = rng.standard_normal((batch, hq, dim)).astype(F32)
    got = qd.attention_decode_paged_cpu(q, k_pool, v_pool, table, lens, batch, hq, hkv, page,
                                        tbl_width, num_blocks, dim)
    k = gather_pages(k_pool, table, batch, hkv, page, tbl_width, dim)
    v = gather_pages(v_pool, table, batch, hkv, page, tbl_width, dim)
    assert_close(got, decode_oracle(q, k, v, lens, batch, hq, hkv, page * tbl_width, dim), 2e-5, 2e-6)
    assert np.all(got[2] == 0)
    # Absent lens attends every row of every table entry.
    full = qd.attention_decode_paged_cpu(q, k_pool, v_pool, table, None, batch, hq, hkv, page,
                                         tbl_width, num_blocks, dim)
    assert_close(full, decode_oracle(q, k, v, None, batch, hq, hkv, page * tbl_width, dim), 2e-5, 2e-6)


def test_paged_decode_checks_only_the_used_table_entries(rng):
    k_pool, v_pool = random_pool(rng, 2, 1, 2, 4)
    q = rng.standard_normal((1, 1, 4)).astype(F32)
    table = np.array([[1, 0, 99]], np.int32)  # entry 2 is not used by 3 rows of 2-row pages
    got = qd.attention_decode_paged_cpu(q, k_pool, v_pool, table, [3], 1, 1, 1, 2, 3, 2, 4)
    k = gather_pages(k_pool, table[:, :2], 1, 1, 2, 2, 4)
    v = gather_pages(v_pool, table[:, :2], 1, 1, 2, 2, 4)
    assert_close(got, decode_oracle(q, k, v, [3], 1, 1, 1, 4, 4), 2e-5, 2e-6)
    raises_exactly(lambda: qd.attention_decode_paged_cpu(q, k_pool, v_pool, table, [5], 1, 1, 1, 2,
                                                         3, 2, 4), ValueError, BLOCK_IDS)


def test_paged_decode_scratch_follows_the_longest_length(rng):
    # A 2^30-row capacity (page 2^20, 1024 entries) with a 3-row sequence: the scores of one row
    # are as many as the sequence has, not a 4 GiB vector for the whole table.
    page, tbl_width, dim = 1 << 20, 1024, 4
    k_pool, v_pool = random_pool(rng, 1, 1, page, dim)
    q = rng.standard_normal((1, 1, dim)).astype(F32)
    table = np.zeros((1, tbl_width), np.int32)
    got = qd.attention_decode_paged_cpu(q, k_pool, v_pool, table, [3], 1, 1, 1, page, tbl_width, 1, dim)
    want = decode_oracle(q, k_pool[:, :, :3], v_pool[:, :, :3], [3], 1, 1, 1, 3, dim)
    assert_close(got, want, 2e-5, 2e-6)


@pytest.mark.parametrize("causal", [True, False])
def test_prefill_matches_float64_attention(rng, causal):
    batch, hq, hkv, seq, dim = 2, 6, 3, 9, 8
    q = rng.standard_normal((batch, hq, seq, dim)).astype(F32)
    k = rng.standard_normal((batch, hkv, seq, dim)).astype(F32)
    v = rng.standard_normal((batch, hkv, seq, dim)).astype(F32)
    got = qd.attention_prefill_cpu(q, k, v, batch, hq, hkv, seq, dim, causal)
    assert got.shape == (batch, hq, seq, dim)
    assert_close(got, prefill_oracle(q, k, v, batch, hq, hkv, seq, dim, causal), 2e-5, 2e-6)
    if causal:  # row 0 attends key 0 only: exactly v row 0 of the head's kv head
        for h in range(hq):
            np.testing.assert_array_equal(got[:, h, 0], v[:, h // 2, 0])


def decode_args(**change):
    args = dict(q=np.zeros(2 * 4 * 8, F32), k=np.zeros(2 * 2 * 5 * 8, F32),
                v=np.zeros(2 * 2 * 5 * 8, F32), lens=None, batch=2, hq=4, hkv=2, t_seq=5, dim=8)
    args.update(change)
    return args


def sized(batch, hq, hkv, t_seq, dim, **change):
    """Arguments whose arrays match the sizes, so that the sizes' own rules are reached."""
    n_q, n_kv = max(batch * hq * dim, 0), max(batch * hkv * t_seq * dim, 0)
    return decode_args(q=np.zeros(n_q, F32), k=np.zeros(n_kv, F32), v=np.zeros(n_kv, F32),
                       batch=batch, hq=hq, hkv=hkv, t_seq=t_seq, dim=dim, **change)


# Each case breaks its rule and every later one, so the first rule in order is the one reported.
DECODE_ORDER = [
    (decode_args(q=np.zeros(3, F32), hq=6, hkv=4, lens=[1]), OPERAND),
    (decode_args(k=np.zeros(79, F32)), OPERAND),
    (decode_args(v=np.zeros(81, F32)), OPERAND),
    (sized(2, 6, 4, 5, 8, lens=[1, 2, 3]), LENS_COUNT),
    (sized(-1, -2, -1, 5, 8), SHAPE),
    (sized(2, 6, 4, 5, 6, lens=[9, 9]), GQA),
    (sized(2, 4, 2, 5, 6, lens=[9, 9]), DIM),
    (sized(1, 4, 2, 5, 516), DIM),
    (sized(2, 4, 2, 5, 8, lens=[5, 6]), LENS_DECODE),
    (sized(2, 4, 2, 5, 8, lens=[-1, 0]), LENS_DECODE),
]


@pytest.mark.parametrize("args,message", DECODE_ORDER)
def test_decode_validation_order(args, message):
    raises_exactly(lambda: qd.attention_decode_cpu(**args), ValueError, message)


def test_decode_accepts_the_full_length_and_empty_batch():
    assert qd.attention_decode_cpu(**sized(2, 4, 2, 5, 8, lens=[5, 0])).shape == (2, 4, 8)
    assert qd.attention_decode_cpu(**sized(0, 4, 2, 5, 8)).shape == (0, 4, 8)
    raises_exactly(lambda: qd.attention_decode_cpu(**sized(0, 6, 4, 5, 8)), ValueError, GQA)


def paged_args(**change):
    args = dict(q=np.zeros(1 * 2 * 4, F32), k_pool=np.zeros(3 * 1 * 2 * 4, F32),
                v_pool=np.zeros(3 * 1 * 2 * 4, F32), table=np.zeros(2, np.int32), lens=None,
                batch=1, hq=2, hkv=1, page=2, tbl_width=2, num_blocks=3, dim=4)
    args.update(change)
    return args


PAGED_ORDER = [
    (paged_args(lens=[1, 2], page=1 << 16, tbl_width=1 << 16), LENS_COUNT),
    (paged_args(page=1 << 16, tbl_width=1 << 16, hq=3), CAPACITY),  # would wrap to 0 in 32 bits
    (paged_args(page=16, tbl_width=(1 << 26) + 1), CAPACITY),
    (paged_args(page=-(1 << 16), tbl_width=1 << 16), SHAPE),  # -2^32 must not wrap to 0
    (paged_args(page=-1, tbl_width=4), SHAPE),
    (paged_args(hq=3, hkv=2, page=0), GQA),
    (paged_args(dim=6, page=0), DIM),
    (paged_args(page=0, k_pool=np.zeros(1, F32)), PAGE),
    (paged_args(k_pool=np.zeros(1, F32), table=np.zeros(1, np.int32)), OPERAND),
    (paged_args(q=np.zeros(7, F32)), OPERAND),
    (paged_args(table=np.zeros(1, np.int32), lens=[9]), TABLE),
    (paged_args(lens=[5], table=np.array([7, 7], np.int32)), LENS_PAGED),
    (paged_args(lens=[-1]), LENS_PAGED),
    (paged_args(table=np.array([0, 3], np.int32)), BLOCK_IDS),
    (paged_args(table=np.array([-1, 0], np.int32), lens=[1]), BLOCK_IDS),
]


@pytest.mark.parametrize("args,message", PAGED_ORDER)
def test_paged_decode_validation_order(args, message):
    raises_exactly(lambda: qd.attention_decode_paged_cpu(**args), ValueError, message)


def test_paged_decode_accepts_the_capacity_and_group_three():
    # A length of tbl_width * page is valid for decode; the CPU flavour accepts G = 3.
    assert qd.attention_decode_paged_cpu(**paged_args(lens=[4])).shape == (1, 2, 4)
    args = paged_args(q=np.zeros(6 * 4, F32), k_pool=np.zeros(3 * 2 * 2 * 4, F32),
                      v_pool=np.zeros(3 * 2 * 2 * 4, F32), hq=6, hkv=2)
    assert qd.attention_decode_paged_cpu(**args).shape == (1, 6, 4)


PREFILL_ORDER = [
    (dict(q=np.zeros(3, F32), hq=6, hkv=4), OPERAND),
    (dict(k=np.zeros(3, F32)), OPERAND),
    (dict(hq=6, hkv=4, q=np.zeros(6 * 3 * 4, F32), k=np.zeros(4 * 3 * 4, F32),
          v=np.zeros(4 * 3 * 4, F32)), GQA),
    (dict(dim=516, q=np.zeros(2 * 3 * 516, F32), k=np.zeros(3 * 516, F32),
          v=np.zeros(3 * 516, F32)), DIM),
]


@pytest.mark.parametrize("change,message", PREFILL_ORDER)
def test_prefill_validation_order(change, message):
    args = dict(q=np.zeros(2 * 3 * 4, F32), k=np.zeros(3 * 4, F32), v=np.zeros(3 * 4, F32),
                batch=1, hq=2, hkv=1, seq=3, dim=4, causal=True)
    args.update(change)
    raises_exactly(lambda: qd.attention_prefill_cpu(**args), ValueError, message)


# --- KV append --------------------------------------------------------------------------------------

def append_case(rng, batch=2, hkv=3, dim=8, t_rows=6):
    k_new = rng.standard_normal((batch, hkv, dim)).astype(F32)
    v_new = rng.standard_normal((batch, hkv, dim)).astype(F32)
    k_cache = rng.standard_normal((batch, hkv, t_rows, dim)).astype(F32)
    v_cache = rng.standard_normal((batch, hkv, t_rows, dim)).astype(F32)
    return k_new, v_new, k_cache, v_cache


def test_kv_append_writes_exactly_the_rows_at_the_lengths(rng):
    k_new, v_new, k_cache, v_cache = append_case(rng)
    want_k, want_v = k_cache.copy(), v_cache.copy()
    want_k[0, :, 0], want_v[0, :, 0] = k_new[0], v_new[0]
    want_k[1, :, 3], want_v[1, :, 3] = k_new[1], v_new[1]
    assert qd.kv_append_cpu(k_new, v_new, [0, 3], k_cache, v_cache, 2, 3, 8, 6) is None
    np.testing.assert_array_equal(k_cache, want_k)
    np.testing.assert_array_equal(v_cache, want_v)


def test_kv_append_paged_writes_through_the_table(rng):
    batch, hkv, dim, page, tbl_width, num_blocks = 2, 2, 4, 4, 3, 7
    k_new, v_new = (rng.standard_normal((batch, hkv, dim)).astype(F32) for _ in range(2))
    k_pool, v_pool = random_pool(rng, num_blocks, hkv, page, dim)
    table = np.array([[6, 2, 0], [5, 4, 1]], np.int32)
    want_k, want_v = k_pool.copy(), v_pool.copy()
    want_k[2, :, 1], want_v[2, :, 1] = k_new[0], v_new[0]  # lens 5 with page 4: row 1 of entry 1
    want_k[1, :, 3], want_v[1, :, 3] = k_new[1], v_new[1]  # lens 11: the last row of the capacity
    qd.kv_append_paged_cpu(k_new, v_new, table, [5, 11], k_pool, v_pool, batch, hkv, dim, page,
                           tbl_width, num_blocks)
    np.testing.assert_array_equal(k_pool, want_k)
    np.testing.assert_array_equal(v_pool, want_v)


def test_kv_append_in_place_only_into_float32_c_arrays(rng):
    k_new, v_new, k_cache, v_cache = append_case(rng)
    k64, before = k_cache.astype(np.float64), k_cache.astype(np.float64)
    qd.kv_append_cpu(k_new, v_new, [1, 1], k64, v_cache, 2, 3, 8, 6)
    np.testing.assert_array_equal(k64, before)  # landed in the converted copy
    np.testing.assert_array_equal(v_cache[:, :, 1], v_new)


def test_kv_append_read_only_v_cache_fails_after_k_cache(rng):
    k_new, v_new, k_cache, v_cache = append_case(rng)
    v_cache.flags.writeable = False
    raises_exactly(lambda: qd.kv_append_cpu(k_new, v_new, [2, 0], k_cache, v_cache, 2, 3, 8, 6),
                   ValueError, "array is not writeable")
    np.testing.assert_array_equal(k_cache[:, :, 2][0], k_new[0])


def test_kv_append_failure_leaves_both_caches(rng):
    k_new, v_new, k_cache, v_cache = append_case(rng)
    k0, v0 = k_cache.copy(), v_cache.copy()
    raises_exactly(lambda: qd.kv_append_cpu(k_new, v_new, [2, 6], k_cache, v_cache, 2, 3, 8, 6),
                   ValueError, APPEND_LENS)
    np.testing.assert_array_equal(k_cache, k0)
    np.testing.assert_array_equal(v_cache, v0)
    assert qd.kv_append_cpu(k_new, v_new, [], k_cache, v_cache, 0, 3, 8, 6) is None
    np.testing.assert_array_equal(k_cache, k0)


def contiguous_append_args(**change):
    args = dict(k_new=np.zeros(2 * 2 * 4, F32), v_new=np.zeros(2 * 2 * 4, F32), lens=[0, 1],
                k_cache=np.zeros(2 * 2 * 3 * 4, F32), v_cache=np.zeros(2 * 2 * 3 * 4, F32),
                batch=2, hkv=2, dim=4, t_rows=3)
    args.update(change)
    return args


APPEND_ORDER = [
    (contiguous_append_args(dim=6, hkv=-2, lens=[]), APPEND_DIM),
    # hkv and dim negative with a positive product match every size: refused before any write.
    (contiguous_append_args(hkv=-2, dim=-4, t_rows=3), APPEND_NEGATIVE),
    (contiguous_append_args(t_rows=-3, lens=[]), APPEND_NEGATIVE),
    (contiguous_append_args(lens=[0]), APPEND_OPERAND),
    (contiguous_append_args(v_new=np.zeros(15, F32)), APPEND_OPERAND),
    (contiguous_append_args(k_cache=np.zeros(47, F32), lens=[3, 3]), APPEND_OPERAND),
    (contiguous_append_args(lens=[0, 3]), APPEND_LENS),
    (contiguous_append_args(lens=[-1, 0]), APPEND_LENS),
]


@pytest.mark.parametrize("args,message", APPEND_ORDER)
def test_kv_append_validation_order(args, message):
    caches = (args["k_cache"].copy(), args["v_cache"].copy())
    raises_exactly(lambda: qd.kv_append_cpu(**args), ValueError, message)
    np.testing.assert_array_equal(args["k_cache"], caches[0])
    np.testing.assert_array_equal(args["v_cache"], caches[1])


def paged_append_args(**change):
    args = dict(k_new=np.zeros(2 * 2 * 4, F32), v_new=np.zeros(2 * 2 * 4, F32),
                table=np.array([0, 1, 2, 0], np.int32), lens=[0, 3], k_pool=np.zeros(3 * 2 * 2 * 4, F32),
                v_pool=np.zeros(3 * 2 * 2 * 4, F32), batch=2, hkv=2, dim=4, page=2, tbl_width=2,
                num_blocks=3)
    args.update(change)
    return args


PAGED_APPEND_ORDER = [
    (paged_append_args(dim=6, page=0), APPEND_DIM),
    (paged_append_args(hkv=-2, dim=-4, page=0), APPEND_NEGATIVE),
    (paged_append_args(tbl_width=-2, page=0), APPEND_NEGATIVE),
    (paged_append_args(page=0, lens=[]), PAGE),
    (paged_append_args(lens=[0]), APPEND_OPERAND),
    (paged_append_args(table=np.zeros(3, np.int32)), APPEND_OPERAND),
    (paged_append_args(k_new=np.zeros(15, F32)), APPEND_OPERAND),
    (paged_append_args(v_pool=np.zeros(47, F32), lens=[9, 9]), APPEND_OPERAND),
    # A pool count past 2^63 (2^30 blocks of 2^30 rows) must not wrap to a count the pool satisfies.
    (paged_append_args(k_new=np.zeros(32, F32), v_new=np.zeros(32, F32), table=np.array([2, 0], np.int32),
                       lens=[5], batch=1, hkv=1, dim=32, page=2**30, num_blocks=2**30), APPEND_OPERAND),
    (paged_append_args(lens=[0, 4]), APPEND_LENS_PAGED),  # tbl_width * page: valid for decode only
    (paged_append_args(lens=[-1, 0]), APPEND_LENS_PAGED),
    (paged_append_args(table=np.array([0, 1, 2, 3], np.int32)), BLOCK_IDS),
    (paged_append_args(table=np.array([-1, 1, 2, 0], np.int32)), BLOCK_IDS),
]


@pytest.mark.parametrize("args,message", PAGED_APPEND_ORDER)
def test_kv_append_paged_validation_order(args, message):
    pools = (args["k_pool"].copy(), args["v_pool"].copy())
    raises_exactly(lambda: qd.kv_append_paged_cpu(**args), ValueError, message)
    np.testing.assert_array_equal(args["k_pool"], pools[0])
    np.testing.assert_array_equal(args["v_pool"], pools[1])


# With dim 0 no operand size bounds hkv (k_new has batch * hkv * 0 elements): 2^31 - 1 heads of
# nothing must cost nothing, and the lengths and table entries are still checked. The calls run in
# a child whose CPU time is capped at a few seconds, so a walk over the heads kills the child.
EMPTY_HEADS_CHILD = """
import json, resource, sys
import numpy as np
import _quandrel as qd

used = resource.getrusage(resource.RUSAGE_SELF)
soft, hard = int(used.ru_utime + used.ru_stime) + 5, resource.getrlimit(resource.RLIMIT_CPU)[1]
resource.setrlimit(resource.RLIMIT_CPU, (soft, hard))
empty, heads = np.zeros(0, np.float32), 2**31 - 1
table = np.array([0, 1, 2, 0], np.int32)
calls = [
    lambda lens: qd.kv_append_cpu(empty, empty, lens, empty, empty, 2, heads, 0, 3),
    lambda lens: qd.kv_append_paged_cpu(empty, empty, table, lens, empty, empty, 2, heads, 0, 2, 2, 3),
]
outcomes = []
for call, lens in zip(calls * 2, [[0, 2], [0, 3], [0, 3], [0, 4]]):
    try:
        outcomes.append(repr(call(np.array(lens, np.int32))))
    except ValueError as e:
        outcomes.append(str(e))
print(json.dumps(outcomes))
"""


def test_kv_appends_of_empty_rows_do_not_walk_the_heads():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(qd.__file__))] +
                                        [p for p in [env.get("PYTHONPATH")] if p])
    done = subprocess.run([sys.executable, "-c", EMPTY_HEADS_CHILD], env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode != -signal.SIGXCPU, "a call spent its CPU time walking the heads"
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout.splitlines()[-1]) == ["None", "None", APPEND_LENS, APPEND_LENS_PAGED]
