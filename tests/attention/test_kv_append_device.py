"""KV append on the device: rows land bit for bit at the lengths (contiguous and paged, every
element type), nothing else changes, the launchers' rules and labels, and the staged appends'
validation and write-back order."""

import numpy as np
import pytest

from attention_device import ELEMENT_TYPES
from exact_errors import raises_exactly
from test_attention_cpu import (APPEND_DIM, APPEND_LENS, APPEND_LENS_PAGED, APPEND_NEGATIVE,
                                APPEND_OPERAND, BLOCK_IDS, CAPACITY, PAGE)

pytestmark = pytest.mark.device


@pytest.fixture
def rng():
    return np.random.default_rng(11)


def random_bits(rng, et, shape):
    """Random non-NaN bit patterns of the type, led by infinities, a negative zero and the smallest
    subnormals."""
    uint = np.uint32 if et.dtype.itemsize == 4 else np.uint16
    width = 8 * et.dtype.itemsize
    bits = rng.integers(0, np.iinfo(uint).max, size=shape, dtype=uint, endpoint=True)
    nan = np.isnan(bits.view(et.dtype).astype(np.float32))
    bits[nan] &= uint(np.iinfo(uint).max ^ (1 << (width - 2)))  # clear the top exponent bit
    specials = np.array([np.inf, -np.inf, -0.0], np.float32).astype(et.dtype).view(uint)
    specials = np.concatenate([specials, np.array([1, (1 << (width - 1)) | 1], uint)])
    flat = bits.reshape(-1)
    flat[: min(flat.size, specials.size)] = specials[: flat.size]
    return bits.view(et.dtype)


def same_bits(a, b):
    return np.array_equal(np.ascontiguousarray(a).view(np.uint8), np.ascontiguousarray(b).view(np.uint8))


# (batch, hkv, dim, t_rows, lens): one chunk row, more chunks than a block (grid y of 4), chunk
# counts that leave threads idle.
CONTIGUOUS_CASES = [
    (2, 3, 12, 5, [0, 3]),
    (1, 32, 128, 2, [1]),
    (3, 1, 4, 4, [3, 0, 2]),
]


@pytest.mark.parametrize("et", ELEMENT_TYPES, ids=str)
@pytest.mark.parametrize("batch,hkv,dim,t_rows,lens", CONTIGUOUS_CASES)
def test_raw_append_copies_bits_at_the_lengths(qd, mem, rng, et, batch, hkv, dim, t_rows, lens):
    k_new, v_new = random_bits(rng, et, (batch, hkv, dim)), random_bits(rng, et, (batch, hkv, dim))
    k_cache = random_bits(rng, et, (batch, hkv, t_rows, dim))
    v_cache = random_bits(rng, et, (batch, hkv, t_rows, dim))
    dk, dv = mem.upload(k_cache), mem.upload(v_cache)
    dl = mem.upload(np.array(lens, np.int32))
    et.launcher(qd, "kv_append_launch")(mem.upload(k_new), mem.upload(v_new), dl, dk, dv, batch, hkv, dim, t_rows)
    mem.rt.synchronize()
    for b, r in enumerate(lens):
        k_cache[b, :, r], v_cache[b, :, r] = k_new[b], v_new[b]
    assert same_bits(mem.download(dk, k_cache.shape, et.dtype), k_cache)
    assert same_bits(mem.download(dv, v_cache.shape, et.dtype), v_cache)
    assert same_bits(mem.download(dl, (batch,), np.int32), np.array(lens, np.int32))  # lens unchanged


@pytest.mark.parametrize("et", ELEMENT_TYPES, ids=str)
def test_raw_paged_append_writes_through_the_table(qd, mem, rng, et):
    batch, hkv, dim, page, tbl_width, num_blocks = 3, 2, 20, 4, 3, 11
    k_new, v_new = random_bits(rng, et, (batch, hkv, dim)), random_bits(rng, et, (batch, hkv, dim))
    k_pool = random_bits(rng, et, (num_blocks, hkv, page, dim))
    v_pool = random_bits(rng, et, (num_blocks, hkv, page, dim))
    table = rng.permutation(num_blocks)[: batch * tbl_width].reshape(batch, tbl_width).astype(np.int32)
    lens = np.array([5, 0, 11], np.int32)  # row 1 of entry 1, row 0 of entry 0, the last row
    dk, dv = mem.upload(k_pool), mem.upload(v_pool)
    et.launcher(qd, "kv_append_paged_launch")(mem.upload(k_new), mem.upload(v_new), mem.upload(table),
                                              mem.upload(lens), dk, dv, batch, hkv, dim, page, tbl_width)
    mem.rt.synchronize()
    for b, r in enumerate(lens):
        k_pool[table[b, r // page], :, r % page] = k_new[b]
        v_pool[table[b, r // page], :, r % page] = v_new[b]
    assert same_bits(mem.download(dk, k_pool.shape, et.dtype), k_pool)
    assert same_bits(mem.download(dv, v_pool.shape, et.dtype), v_pool)


# (launcher arguments changed from a valid call, exception, message or label)
RAW_APPEND_RULES = [
    (dict(batch=0, dim=6), None, None),
    (dict(batch=-3, dim=6, page=0), None, None),
    (dict(dim=6, page=0), ValueError, APPEND_DIM),
    (dict(hkv=-2, dim=-4), ValueError, APPEND_NEGATIVE),  # a positive product of negative sizes
    (dict(rows=-1, page=0), ValueError, APPEND_NEGATIVE),
    (dict(page=0), ValueError, PAGE),
    (dict(hkv=0), RuntimeError, "launch"),
    (dict(dim=0), RuntimeError, "launch"),
]


@pytest.mark.parametrize("et", ELEMENT_TYPES, ids=str)
@pytest.mark.parametrize("change,exc,message", RAW_APPEND_RULES)
def test_raw_append_rules(qd, hd, et, change, exc, message):
    for paged in (False, True):
        if message == PAGE and not paged:
            continue  # the contiguous form has no page: the call would be a valid launch
        args = dict(batch=2, hkv=2, dim=8, rows=4, page=2)
        args.update(change)
        if paged:
            call = lambda: et.launcher(qd, "kv_append_paged_launch")(1, 2, 3, 4, 5, 6, args["batch"], args["hkv"],
                                                                     args["dim"], args["page"], args["rows"])
            label = "kv append paged kernel launch"
        else:
            call = lambda: et.launcher(qd, "kv_append_launch")(1, 2, 3, 4, 5, args["batch"], args["hkv"],
                                                               args["dim"], args["rows"])
            label = "kv append kernel launch"
        if exc is None:
            call()
        elif message == "launch":
            raises_exactly(call, exc, f"{label}: {hd.error_string(9)}")
        else:
            raises_exactly(call, exc, message)
    assert hd.counter("launches") == 0


# --- staged appends -----------------------------------------------------------------------------------

def test_staged_appends_match_the_cpu_references(qd, rng):
    batch, hkv, dim, t_rows = 2, 3, 8, 6
    k_new, v_new = (rng.standard_normal((batch, hkv, dim)).astype(np.float32) for _ in range(2))
    caches = [rng.standard_normal((batch, hkv, t_rows, dim)).astype(np.float32) for _ in range(2)]
    device, host = [c.copy() for c in caches], [c.copy() for c in caches]
    assert qd.kv_append(k_new, v_new, [5, 0], *device, batch, hkv, dim, t_rows) is None
    qd.kv_append_cpu(k_new, v_new, [5, 0], *host, batch, hkv, dim, t_rows)
    assert same_bits(device[0], host[0]) and same_bits(device[1], host[1])
    assert not same_bits(device[0], caches[0])

    page, tbl_width, num_blocks = 2, 3, 7
    table = np.array([[6, 1, 3], [0, 2, 5]], np.int32)
    pools = [rng.standard_normal((num_blocks, hkv, page, dim)).astype(np.float32) for _ in range(2)]
    device, host = [p.copy() for p in pools], [p.copy() for p in pools]
    assert qd.kv_append_paged(k_new, v_new, table, [3, 5], *device, batch, hkv, dim, page, tbl_width,
                              num_blocks) is None
    qd.kv_append_paged_cpu(k_new, v_new, table, [3, 5], *host, batch, hkv, dim, page, tbl_width, num_blocks)
    assert same_bits(device[0], host[0]) and same_bits(device[1], host[1])
    assert not same_bits(device[1], pools[1])


def test_staged_append_lands_in_the_converted_copy_of_a_float64_cache(qd, rng):
    k_new, v_new = np.ones((1, 1, 4), np.float32), np.ones((1, 1, 4), np.float32)
    k64, v32 = np.zeros((1, 1, 2, 4)), np.zeros((1, 1, 2, 4), np.float32)
    qd.kv_append(k_new, v_new, [1], k64, v32, 1, 1, 4, 2)
    assert not k64.any() and np.all(v32[0, 0, 1] == 1) and not v32[0, 0, 0].any()


@pytest.mark.parametrize("read_only,k_updated", [("v", True), ("k", False)])
def test_staged_appends_write_back_k_then_v(qd, hd, read_only, k_updated):
    # Each cache's writeable test comes just before its own copy back: a read-only v_cache fails
    # after k_cache was updated, a read-only k_cache before anything was copied back.
    k_new, v_new = np.ones((1, 1, 4), np.float32), np.full((1, 1, 4), 2, np.float32)
    for paged in (False, True):
        k_cache, v_cache = np.zeros((1, 1, 2, 4), np.float32), np.zeros((1, 1, 2, 4), np.float32)
        (v_cache if read_only == "v" else k_cache).flags.writeable = False
        hd.reset_counters()
        if paged:
            call = lambda: qd.kv_append_paged(k_new, v_new, [0], [1], k_cache, v_cache, 1, 1, 4, 2, 1, 1)
        else:
            call = lambda: qd.kv_append(k_new, v_new, [1], k_cache, v_cache, 1, 1, 4, 2)
        live = hd.counter("live_allocations")
        raises_exactly(call, ValueError, "array is not writeable")
        assert hd.counter("live_allocations") == live
        assert hd.counter("d2h_bytes") == (k_cache.nbytes if k_updated else 0)
        assert np.all(k_cache[0, 0, 1] == 1) == k_updated and not v_cache.any()


def staged_append(**change):
    args = dict(k_new=np.zeros(2 * 2 * 4, np.float32), v_new=np.zeros(2 * 2 * 4, np.float32), lens=[0, 1],
                k_cache=np.zeros(2 * 2 * 3 * 4, np.float32), v_cache=np.zeros(2 * 2 * 3 * 4, np.float32),
                batch=2, hkv=2, dim=4, t_rows=3)
    args.update(change)
    return args


# (arguments, message, reaches the device)
STAGED_APPEND_ORDER = [
    (staged_append(k_new=np.zeros(15, np.float32), lens=[9]), APPEND_OPERAND, False),
    (staged_append(v_new=np.zeros(17, np.float32)), APPEND_OPERAND, False),
    (staged_append(lens=[0]), APPEND_OPERAND, False),
    (staged_append(k_cache=np.zeros(47, np.float32)), APPEND_OPERAND, False),
    (staged_append(v_cache=np.zeros(49, np.float32), lens=[3, 3]), APPEND_OPERAND, False),
    (staged_append(lens=[0, 3], dim=6, k_new=np.zeros(24, np.float32), v_new=np.zeros(24, np.float32),
                   k_cache=np.zeros(72, np.float32), v_cache=np.zeros(72, np.float32)), APPEND_LENS, False),
    (staged_append(lens=[-1, 0]), APPEND_LENS, False),
    (staged_append(dim=6, k_new=np.zeros(24, np.float32), v_new=np.zeros(24, np.float32),
                   k_cache=np.zeros(72, np.float32), v_cache=np.zeros(72, np.float32)), APPEND_DIM, True),
    (staged_append(hkv=-2, dim=-4), APPEND_NEGATIVE, True),
]


@pytest.mark.parametrize("args,message,device", STAGED_APPEND_ORDER)
def test_staged_append_validation_order(qd, hd, args, message, device):
    caches = (args["k_cache"].copy(), args["v_cache"].copy())
    live = hd.counter("live_allocations")
    raises_exactly(lambda: qd.kv_append(**args), ValueError, message)
    assert (hd.counter("mallocs") > 0) == device and hd.counter("live_allocations") == live
    assert same_bits(args["k_cache"], caches[0]) and same_bits(args["v_cache"], caches[1])


def staged_paged_append(**change):
    args = dict(k_new=np.zeros(2 * 2 * 4, np.float32), v_new=np.zeros(2 * 2 * 4, np.float32),
                table=np.array([0, 1, 2, 0], np.int32), lens=[0, 3],
                k_pool=np.zeros(3 * 2 * 2 * 4, np.float32), v_pool=np.zeros(3 * 2 * 2 * 4, np.float32),
                batch=2, hkv=2, dim=4, page=2, tbl_width=2, num_blocks=3)
    args.update(change)
    return args


STAGED_PAGED_APPEND_ORDER = [
    (staged_paged_append(k_new=np.zeros(15, np.float32), page=0), APPEND_OPERAND, False),
    (staged_paged_append(v_new=np.zeros(15, np.float32)), APPEND_OPERAND, False),
    (staged_paged_append(table=np.zeros(3, np.int32)), APPEND_OPERAND, False),
    (staged_paged_append(lens=[0]), APPEND_OPERAND, False),
    (staged_paged_append(k_pool=np.zeros(47, np.float32)), APPEND_OPERAND, False),
    (staged_paged_append(v_pool=np.zeros(49, np.float32)), APPEND_OPERAND, False),
    (staged_paged_append(page=0, k_pool=np.zeros(0, np.float32), v_pool=np.zeros(0, np.float32),
                         tbl_width=1 << 30, table=np.zeros(0, np.int32), batch=0, lens=[],
                         k_new=np.zeros(0, np.float32), v_new=np.zeros(0, np.float32)), PAGE, False),
    (staged_paged_append(page=1 << 15, tbl_width=(1 << 15) + 1, table=np.zeros(0, np.int32), batch=0,
                         lens=[], k_new=np.zeros(0, np.float32), v_new=np.zeros(0, np.float32),
                         num_blocks=0, k_pool=np.zeros(0, np.float32), v_pool=np.zeros(0, np.float32)),
     CAPACITY, False),
    (staged_paged_append(lens=[0, 4], table=np.array([0, 1, 7, 7], np.int32)), APPEND_LENS_PAGED, False),
    (staged_paged_append(lens=[-1, 0]), APPEND_LENS_PAGED, False),
    (staged_paged_append(table=np.array([0, 1, 2, 3], np.int32)), BLOCK_IDS, False),
    (staged_paged_append(table=np.array([0, 1, -1, 0], np.int32), lens=[0, 1]), BLOCK_IDS, False),
    (staged_paged_append(hkv=-2, dim=-4), APPEND_NEGATIVE, True),
]


@pytest.mark.parametrize("args,message,device", STAGED_PAGED_APPEND_ORDER)
def test_staged_paged_append_validation_order(qd, hd, args, message, device):
    pools = (args["k_pool"].copy(), args["v_pool"].copy())
    live = hd.counter("live_allocations")
    raises_exactly(lambda: qd.kv_append_paged(**args), ValueError, message)
    assert (hd.counter("mallocs") > 0) == device and hd.counter("live_allocations") == live
    assert same_bits(args["k_pool"], pools[0]) and same_bits(args["v_pool"], pools[1])


def test_staged_paged_append_of_an_empty_batch_still_stages_the_pools(qd, hd):
    # No early return: the pools (sized by num_blocks, not batch) go to the device and back.
    k_pool, v_pool = np.arange(8, dtype=np.float32), np.arange(8, dtype=np.float32) + 8
    empty = np.zeros(0, np.float32)
    qd.kv_append_paged(empty, empty, np.zeros(0, np.int32), [], k_pool, v_pool, 0, 1, 4, 2, 3, 1)
    assert hd.counter("h2d_bytes") == 64 and hd.counter("d2h_bytes") == 64 and hd.counter("launches") == 0
    assert np.array_equal(k_pool, np.arange(8, dtype=np.float32))
