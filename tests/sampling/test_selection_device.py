"""Argmax, top-k and top-p on the device, checked against the numpy order oracle."""

import numpy as np
import pytest

import _quandrel as qd

import selection_oracle as oracle

pytestmark = pytest.mark.device

NAN_POS = np.frombuffer(np.uint32(0x7FC00001).tobytes(), np.float32)[0]
NAN_NEG = np.frombuffer(np.uint32(0xFFC00002).tobytes(), np.float32)[0]
# signalling NaNs: any arithmetic on them (even a product with 1) would change their bits
SNAN_POS = np.frombuffer(np.uint32(0x7F800001).tobytes(), np.float32)[0]
SNAN_NEG = np.frombuffer(np.uint32(0xFF800005).tobytes(), np.float32)[0]


def tricky_row(n, seed):
    """Few distinct values (many ties), both zeros, both NaN signs and both infinities."""
    rng = np.random.default_rng(seed)
    x = rng.integers(-3, 4, size=n).astype(np.float32) * np.float32(0.5)
    specials = [0.0, -0.0, np.inf, -np.inf, NAN_POS, NAN_NEG, SNAN_POS, SNAN_NEG, -0.0, 0.0]
    where = rng.choice(n, size=min(n, 40), replace=False)
    x[where] = np.resize(np.array(specials, np.float32), len(where))
    return x


def assert_selected(x, k, vals, idxs):
    ref_vals, ref_idxs = oracle.topk(x, k)
    assert idxs.tolist() == ref_idxs.tolist()
    assert oracle.bits(vals).tolist() == oracle.bits(ref_vals).tolist()  # NaN payloads and -0 too


def test_oracle_orders_signed_zeros_and_nans():
    x = np.array([-0.0, 0.0, NAN_NEG, -np.inf, np.inf, NAN_POS, 1.0, 1.0], np.float32)
    assert oracle.selection_order(x).tolist() == [5, 4, 6, 7, 1, 0, 3, 2]


@pytest.mark.parametrize("k", [1, 2, 1023, 1024, 1025, 2048, 2049, 3001])
def test_topk_matches_the_key_order_on_rows_with_ties(k):
    x = tricky_row(3001, seed=k)
    vals, idxs = qd.topk(x, k)
    assert_selected(x, k, vals, idxs)


@pytest.mark.parametrize("n, k", [(1, 1), (77, 30), (2047, 1030), (5001, 4500), (6000, 999)])
def test_topk_on_random_bit_patterns(n, k):
    # every float32 class at once: subnormals, both zeros, infinities, quiet and signalling NaNs
    rng = np.random.default_rng(n + k)
    x = rng.integers(0, 2**32, size=n, dtype=np.uint64).astype(np.uint32).view(np.float32)
    assert_selected(x, k, *qd.topk(x, k))
    assert qd.argmax(x) == oracle.selection_order(x)[0]


@pytest.mark.parametrize("n, k", [(1, 1), (5, 5), (1024, 1024), (1025, 1025), (4096, 4096)])
def test_topk_of_identical_values_returns_the_first_indices(n, k):
    vals, idxs = qd.topk(np.full(n, 2.5, np.float32), k)
    assert idxs.tolist() == list(range(k))
    assert (vals == 2.5).all()


@pytest.mark.parametrize("k", [1, 50, 1024, 1025])
def test_topk_on_a_long_row_uses_many_blocks(k):
    rng = np.random.default_rng(11)
    x = rng.standard_normal(70000).astype(np.float32)
    x[rng.choice(70000, 500, replace=False)] = x[123]  # ties at an arbitrary value
    vals, idxs = qd.topk(x, k)
    assert_selected(x, k, vals, idxs)


def test_topk_repeats_bit_identically():
    x = tricky_row(2500, seed=5)
    first = qd.topk(x, 1500)
    second = qd.topk(x, 1500)
    assert oracle.bits(first[0]).tolist() == oracle.bits(second[0]).tolist()
    assert first[1].tolist() == second[1].tolist()


def dyadic_probs(n, seed, total_units=None):
    """Probabilities that are multiples of 2^-20: every float32 sum of them is exact."""
    rng = np.random.default_rng(seed)
    units = rng.integers(0, 2**20 // n * 2, size=n)
    units[rng.choice(n, size=n // 10, replace=False)] = units[0]  # ties
    return (units.astype(np.float64) / 2**20).astype(np.float32)


@pytest.mark.parametrize("n", [700, 1024, 3000])
@pytest.mark.parametrize("p", [1e-6, 0.3, 0.5, 0.9, 1.0])
def test_topp_counts_match_a_cumulative_sum(n, p):
    probs = dyadic_probs(n, seed=n)
    order = oracle.selection_order(probs)
    expected = oracle.nucleus_count(probs[order], np.float32(p))
    vals, idxs = qd.topp(probs, p)
    assert idxs.tolist() == order[:expected].tolist()
    assert oracle.bits(vals).tolist() == oracle.bits(probs[order[:expected]]).tolist()


@pytest.mark.parametrize("p, count", [(0.5, 1), (0.9, 2), (1.0, 3)])
def test_topp_compares_the_float32_sum_with_the_narrowed_p(p, count):
    # 0.5f + 0.4f is the float32 value of 0.9 but below the float64 one
    vals, idxs = qd.topp(np.array([0.1, 0.5, 0.4], np.float32), p)
    assert idxs.tolist() == [1, 2, 0][:count]
    assert vals.tolist() == np.array([0.5, 0.4, 0.1], np.float32)[:count].tolist()


def test_topp_scans_past_the_crossing_chunk():
    # The chunk sums cross p in the first chunk, but the running sum reaches it only just inside the
    # second one; the count must be that position, not the whole row.
    n = 1283
    probs = (np.sort(np.random.default_rng(0).random(n).astype(np.float32))[::-1] / 512).astype(
        np.float32
    )
    running = np.cumsum(probs, dtype=np.float32)  # sequential float32 additions
    chunk = -(-n // -(-n // 256))
    p = np.float32(running[chunk - 1] + np.spacing(running[chunk - 1]))
    expected = int(np.nonzero(running >= p)[0][0]) + 1
    assert expected > chunk
    vals, idxs = qd.topp(probs, float(p))
    assert len(idxs) == expected


@pytest.mark.parametrize("n", [300, 1500])
def test_topp_count_is_n_when_the_sum_never_reaches_p(n):
    probs = np.full(n, 2.0**-12, np.float32)
    assert qd.topp(probs, 1.0)[1].tolist() == list(range(n))
    probs[n // 3] = NAN_POS  # sorts first: every running sum is NaN
    vals, idxs = qd.topp(probs, 0.01)
    assert len(idxs) == n and idxs[0] == n // 3
    probs[n // 3] = np.inf  # the first entry alone reaches any p
    assert qd.topp(probs, 1.0)[1].tolist() == [n // 3]


def test_argmax_staged_and_its_ties():
    assert qd.argmax(np.array([1, 3, 3, 2], np.float32)) == 1
    assert qd.argmax(np.array([-0.0, 0.0, -1.0], np.float32)) == 1
    assert qd.argmax(np.array([np.inf, NAN_POS, 1.0], np.float32)) == 1
    assert qd.argmax(np.array([NAN_NEG, -np.inf], np.float32)) == 1
    for n in (1, 255, 257, 100_003):
        x = tricky_row(n, seed=n)
        assert qd.argmax(x) == oracle.selection_order(x)[0]


def test_argmax_words_reset_between_runs_and_after_selections():
    rng = np.random.default_rng(2)
    rows = [rng.standard_normal(n).astype(np.float32) for n in (5000, 300, 5000, 17)]
    for x in rows:
        assert qd.argmax(x) == int(np.argmax(x))
        # a selection and a top-p run in between use the same workspace
        qd.topk(x, min(len(x), 1100))
        qd.topp(np.abs(x) / np.abs(x).sum(), 0.5)
    # a smaller maximum after a larger one: a stale running maximum would win
    assert qd.argmax(np.array([9.0, 1.0], np.float32)) == 0
    assert qd.argmax(np.array([1.0, 2.0], np.float32)) == 1


@pytest.mark.parametrize("rows, n", [(1, 1), (3, 257), (2, 300_000), (5, 1000)])
def test_argmax_batched(rows, n):
    # n = 300000 needs 1172 blocks per row: the grid clamps to 1024 and strides
    rng = np.random.default_rng(rows * n)
    x = rng.integers(-5, 5, size=(rows, n)).astype(np.float32)
    x[:, -1] = 100.0  # the maximum in the last element, reached only by the grid stride
    x[0, n // 2] = 100.0 if n > 1 else x[0, 0]
    out = qd.argmax_batched(x, rows, n)
    assert out.dtype == np.int64
    assert out.tolist() == [int(oracle.selection_order(r)[0]) for r in x]
    assert qd.argmax_batched(x, rows, n).tolist() == out.tolist()  # words are clean again


@pytest.mark.parametrize("seed, workers", [(1, 1), (2, 3), (3, 0), (4, 0)])
def test_cross_block_steps_hold_under_other_block_and_thread_orders(hd, seed, workers):
    # The rounds, finalisation, emission and argmax finish through the last block to arrive; other
    # block and thread orders must not change any result.
    hd.set_schedule_seed(seed)
    hd.set_worker_threads(workers)
    x = tricky_row(20000, seed=seed)
    for k in (7, 1025):
        assert_selected(x, k, *qd.topk(x, k))
    assert qd.argmax(x) == oracle.selection_order(x)[0]
    probs = dyadic_probs(2500, seed=seed)
    order = oracle.selection_order(probs)
    expected = oracle.nucleus_count(probs[order], 0.6)
    assert qd.topp(probs, 0.6)[1].tolist() == order[:expected].tolist()
