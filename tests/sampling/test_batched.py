"""The batched samplers: every row of a batch draws what the single-row sampler draws with that
row's seed, groups of 32 rows share one window that grows for the rows that need it, and the
staged and raw flavours check their arguments in the fixed order."""

import numpy as np
import pytest

import _quandrel as qd

from batched_rows import LEVELS, U64, dyadic_rows, seeds_as_unsigned
from sampler_rows import narrowed_moments_row

pytestmark = pytest.mark.device

# (strategy, parameters in call order); the single-row sampler takes the same parameters.
STRATEGIES = [
    ("topp", (0.95,)),
    ("minp", (0.05,)),
    ("eta", (0.02,)),
    ("typical", (0.6,)),
    ("topa", (0.3,)),
    ("nsigma", (1.5,)),
    ("tfs", (0.9,)),
    ("xtc", (2, 0.5)),
    ("topk", (40,)),
]
SEEDS = [0, 1, -1, (1 << 63) - 1, -(1 << 63), 12345, 2**40 + 7]


def batched(name):
    return getattr(qd, f"sample_{name}_batched")


def single(name):
    return getattr(qd, f"sample_{name}")


def raw(name):
    return getattr(qd, f"sample_{name}_batched_launch")


def seed_list(rows):
    base = np.array(SEEDS * (rows // len(SEEDS) + 1), dtype=np.int64)[:rows]
    return base ^ np.arange(rows, dtype=np.int64) * 0x9E3779B9


def single_row_tokens(name, params, logits, seeds, t=1.0):
    unsigned = seeds_as_unsigned(seeds)
    return [single(name)(row, *params, t, seed) for row, seed in zip(logits, unsigned)]


@pytest.mark.parametrize("name,params", STRATEGIES, ids=[s for s, _ in STRATEGIES])
def test_rows_of_one_block_draw_the_single_row_tokens(name, params):
    """n <= 1024: both take the whole row as their one window, over two groups (32 + 1 rows)."""
    rng = np.random.default_rng(len(name))
    rows, n = 33, 700
    logits = (rng.standard_normal((rows, n)) * 2).astype(np.float32)
    logits[3] = logits[4]  # equal rows with different seeds, then with equal seeds
    seeds = seed_list(rows)
    seeds[6] = seeds[5]
    logits[6] = logits[5]
    logits[7, ::2] = -np.inf  # masked entries
    logits[8, 1:] = -np.inf
    logits[9] = 1.5  # a flat row
    got = batched(name)(logits, rows, n, *params, 0.7, seeds)
    assert got.dtype == np.int64 and got.shape == (rows,)
    assert got.tolist() == single_row_tokens(name, params, logits, seeds, 0.7)
    assert got[6] == got[5]
    assert got[7] % 2 == 1 and got[8] == 0


@pytest.mark.parametrize("name,params", STRATEGIES, ids=[s for s, _ in STRATEGIES])
def test_the_three_flavours_agree_on_exact_rows(rt, name, params):
    """On the exact levels the CPU reference's weights differ from the device's by a rounding at
    most, far from any draw target of these seeds: all three flavours give the same tokens."""
    rng = np.random.default_rng(20 + len(name))
    rows, n = 33, 900
    logits = dyadic_rows(rng, rows, n, 7)
    seeds = seed_list(rows)
    staged = batched(name)(logits, rows, n, *params, 1.0, seeds)
    cpu = getattr(qd, f"sample_{name}_batched_cpu")(logits, rows, n, *params, 1.0, seeds)
    dx = rt.upload(logits)
    try:
        launched = raw(name)(dx, rows, n, *params, 1.0, seeds)
    finally:
        rt.free(dx)
    assert staged.tolist() == launched.tolist() == cpu.tolist()


@pytest.mark.parametrize("rows", [32, 33, 65])
def test_groups_of_32_rows_come_back_in_row_order(rows):
    rng = np.random.default_rng(rows)
    n = 1500
    logits = dyadic_rows(rng, rows, n, 6)
    seeds = seed_list(rows)
    got = qd.sample_topp_batched(logits, rows, n, 0.5, seeds=seeds)
    assert got.tolist() == single_row_tokens("topp", (0.5,), logits, seeds)


# Strategies whose kept set reaches past the first 1024 candidates of a flat row, so that the
# group's window grows; tail-free judges each window by itself and grows only when the whole
# window passes, which its flat rows do as well.
GROWING = [s for s in STRATEGIES if s[0] not in ("xtc", "topk")]


@pytest.mark.parametrize("name,params", GROWING, ids=[s for s, _ in GROWING])
def test_long_rows_that_grow_the_window_draw_the_single_row_tokens(name, params):
    """Rows of 5000 over many blocks: a peaked row decided in the first window next to flat rows
    whose kept set needs the whole row; each equals its single-row draw."""
    rng = np.random.default_rng(7 + len(name))
    rows, n = 4, 5000
    logits = dyadic_rows(rng, rows, n, 3)  # flat: weights 1, 1/2, 1/4
    logits[1] = dyadic_rows(rng, 1, n, 12)[0]
    logits[1, :40] = 0.0
    logits[1, 40:] = np.float32(-30.0)  # peaked: 40 entries of weight 1 hold all the mass
    seeds = seed_list(rows)
    got = batched(name)(logits, rows, n, *params, 1.0, seeds)
    expected = single_row_tokens(name, params, logits, seeds)
    assert got.tolist() == expected
    assert 0 <= got[1] < 40 or name in ("tfs",)


def test_typical_is_not_decided_by_a_window_a_larger_one_would_change():
    """1100 entries of weight 1 fill the first window, yet over the whole row the most typical
    entries are those of weight 1/2 further down: the first window must not close the interval."""
    n = 1100 + 10000 + 2000 + 37 + 900
    row = np.concatenate([np.full(1100, LEVELS[0]), np.full(10000, LEVELS[1]),
                          np.full(2000, LEVELS[3]), np.full(37, LEVELS[5]),
                          np.full(900, -200.0)]).astype(np.float32)
    peaked = np.full(n, -40.0, np.float32)
    peaked[3] = 0.0
    logits = np.stack([row, peaked, row])
    seeds = np.array([5, 6, 7], np.int64)
    got = qd.sample_typical_batched(logits, 3, n, 0.05, 1.0, seeds)
    assert got.tolist() == single_row_tokens("typical", (0.05,), logits, seeds)
    assert got.tolist() == qd.sample_typical_batched_cpu(logits, 3, n, 0.05, 1.0, seeds).tolist()
    assert 1100 <= got[0] < 11100 and got[1] == 3


def test_xtc_without_exclusion_draws_from_the_whole_row_not_min_p():
    """top_n = 0 or probability = 0: no top entry is skipped and the draw runs over all n weights,
    which is the single-row XTC with its trigger never firing (probability 0 is its min-p switch,
    so compare against top_n = n - 1 with a trigger that never fires instead)."""
    rng = np.random.default_rng(3)
    rows, n = 6, 900
    logits = rng.standard_normal((rows, n)).astype(np.float32)
    seeds = seed_list(rows)
    whole = qd.sample_topk_batched(logits, rows, n, n, 1.0, seeds)
    for top_n, probability in ((0, 1.0), (5, 0.0)):
        got = qd.sample_xtc_batched(logits, rows, n, top_n, probability, 1.0, seeds)
        assert got.tolist() == whole.tolist()


def test_top_k_beyond_n_samples_the_whole_row():
    rng = np.random.default_rng(5)
    logits = rng.standard_normal((3, 50)).astype(np.float32)
    seeds = seed_list(3)
    assert (qd.sample_topk_batched(logits, 3, 50, 500, 1.0, seeds).tolist()
            == qd.sample_topk_batched(logits, 3, 50, 50, 1.0, seeds).tolist())


def test_seed_shapes_and_extreme_seeds():
    rng = np.random.default_rng(9)
    rows, n = 4, 300
    logits = rng.standard_normal((rows, n)).astype(np.float32)
    seeds = np.array([[-1], [(1 << 63) - 1], [-(1 << 63)], [0]], dtype=np.int64)
    got = qd.sample_minp_batched(logits, rows, n, 0.01, 1.0, seeds)
    assert got.tolist() == [qd.sample_minp(logits[i], 0.01, 1.0, s)
                            for i, s in enumerate([U64, (1 << 63) - 1, 1 << 63, 0])]


def test_raw_flavour_reads_device_logits_on_the_callers_stream(rt):
    rng = np.random.default_rng(11)
    rows, n = 33, 2100
    logits = dyadic_rows(rng, rows, n, 5)
    seeds = seed_list(rows)
    stream = rt.stream_create(non_blocking=True)
    dx = rt.upload(logits)
    try:
        for name, params in STRATEGIES:
            got = raw(name)(dx, rows, n, *params, 1.0, seeds, stream)
            staged = batched(name)(logits, rows, n, *params, 1.0, seeds)
            assert got.tolist() == staged.tolist(), name
        assert (rt.download(dx, logits.shape, np.float32) == logits).all()
    finally:
        rt.free(dx)
        rt.stream_destroy(stream)


def test_empty_batches_return_empty_arrays_without_device_work(hd):
    logits = np.zeros((0, 7), np.float32)
    empty = np.zeros(0, np.int64)
    hd.reset_counters()
    for name, params in STRATEGIES:
        staged = batched(name)(logits, 0, 7, *params, 1.0, empty)
        raw_empty = raw(name)(0, 0, 7, *params, 1.0, empty)
        assert staged.dtype == raw_empty.dtype == np.int64
        assert staged.shape == raw_empty.shape == (0,)
    assert hd.counter("launches") == hd.counter("mallocs") == hd.counter("memcpy_calls") == 0


def test_nsigma_rows_count_their_own_unmasked_entries():
    """Rows of 80 unmasked entries narrowed at the top digit: each row's count of unmasked entries
    is its own, so every row keeps both levels as the CPU reference does."""
    rows, n = 32, 1100
    logits = np.stack([narrowed_moments_row(seed=r) for r in range(rows)])
    seeds = seed_list(rows)
    got = qd.sample_nsigma_batched(logits, rows, n, 1.04, 1.0, seeds)
    assert got.tolist() == qd.sample_nsigma_batched_cpu(logits, rows, n, 1.04, 1.0, seeds).tolist()
    assert set(logits[np.arange(rows), got].tolist()) == {float(LEVELS[0]), float(LEVELS[1])}


def counted(hd, call):
    """The call's result after a first run that leaves the selection workspace grown to its size
    (a replacement buffer is zeroed and the old one freed, which waits too)."""
    call()
    hd.reset_counters()
    return call()


def growth_rows(rows, n, flat_rows):
    """Peaked rows (one entry holds almost all the mass) and flat rows (equal logits)."""
    logits = np.full((rows, n), -40.0, np.float32)
    logits[:, 0] = 0.0
    for r in flat_rows:
        logits[r] = 0.0
    return logits


def test_one_row_grows_the_shared_window_and_the_others_sit_out(hd):
    """Top-p over 20000: the first attempt draws every peaked row through the emit+finish kernel;
    the flat row's demand E = w p T / C = 1024 * 0.5 * 20000 / 1024 = 10000 gives a second window
    of 16384 (radix rounds again), which only the flat row's blocks work on."""
    rows, n = 3, 20000
    logits = growth_rows(rows, n, [1])
    seeds = seed_list(rows)
    got = counted(hd, lambda: qd.sample_topp_batched(logits, rows, n, 0.5, 1.0, seeds))
    assert hd.counter("stream_syncs") == 2
    assert hd.launch_count("emit_finish_b_kernel") == 1
    assert hd.launch_count("sample_serial_b_kernel") == 1
    assert hd.launch_count("select_round_b_kernel") == 16
    assert hd.launch_count("exptotal_b_kernel") == 2
    assert got[0] == got[2] == 0
    assert got.tolist() == single_row_tokens("topp", (0.5,), logits, seeds)


def test_min_p_reads_the_totals_once_and_its_demand_reaches_the_row(hd):
    """Min-p: the first growth runs the mass kernels and waits a second time; the flat row's demand
    w + (T - C) / min_p + 1 is beyond n, so the second attempt takes the whole row (no rounds)."""
    rows, n = 2, 5000
    logits = growth_rows(rows, n, [0])
    seeds = seed_list(rows)
    got = counted(hd, lambda: qd.sample_minp_batched(logits, rows, n, 0.5, 1.0, seeds))
    assert hd.counter("stream_syncs") == 3
    assert hd.launch_count("exptotal_b_kernel") == 1
    assert hd.launch_count("select_round_b_kernel") == 8
    assert hd.launch_count("sample_minp_serial_b_kernel") == 2
    assert got.tolist() == single_row_tokens("minp", (0.5,), logits, seeds)


def test_top_p_reads_the_totals_once_over_several_growths(hd):
    """1024 entries of weight 1 and a long tail of weight 1/20: the estimate w p T / C falls short
    twice, so the windows run 1024, 8192, 32768 and the whole row. Every attempt reads the tokens
    back, every growth the covered masses, and only the first growth the totals."""
    rows, n = 2, 1024 + 100000
    logits = np.full((rows, n), np.log(np.float32(0.05)), np.float32)
    logits[:, :1024] = 0.0
    logits[0, 1:] = -40.0  # decided at once
    seeds = seed_list(rows)
    dx = hd.upload(logits)
    try:
        got = counted(hd, lambda: qd.sample_topp_batched_launch(dx, rows, n, 0.9, 1.0, seeds))
        assert hd.counter("stream_syncs") == 4
        assert hd.launch_count("select_round_b_kernel") == 24
        assert hd.counter("d2h_bytes") == 4 * rows * 8 + 3 * rows * 4 + rows * 4
    finally:
        hd.free(dx)
    assert got.tolist() == single_row_tokens("topp", (0.9,), logits, seeds)


def test_typical_grows_eight_fold_per_attempt_reading_nothing_back(hd):
    """A flat row of 70000 whose interval needs 0.99 of it: windows 1024, 8192, 65536 (each with
    radix rounds) and then the whole row (none), one wait each."""
    rows, n = 2, 70000
    logits = growth_rows(rows, n, [1])
    seeds = seed_list(rows)
    got = counted(hd, lambda: qd.sample_typical_batched(logits, rows, n, 0.99, 1.0, seeds))
    assert hd.counter("stream_syncs") == 4
    assert hd.launch_count("select_round_b_kernel") == 24
    assert hd.launch_count("sample_typical_serial_b_kernel") == 4
    assert got.tolist() == single_row_tokens("typical", (0.99,), logits, seeds)


def test_xtc_and_top_k_take_a_single_attempt(hd):
    rows, n = 3, 3000
    logits = growth_rows(rows, n, [1])
    seeds = seed_list(rows)
    counted(hd, lambda: (qd.sample_xtc_batched(logits, rows, n, 3, 1.0, 1.0, seeds),
                         qd.sample_topk_batched(logits, rows, n, n, 1.0, seeds)))
    assert hd.counter("stream_syncs") == 2
    assert hd.launch_count("select_round_b_kernel") == 0


LOGITS = np.zeros((2, 5), np.float32)
SEEDS2 = np.zeros(2, np.int64)
topp_b = qd.sample_topp_batched
ONE_SEED_EACH = "seeds must have one entry per row"


STAGED_AND_RAW_ERRORS = [
    # (call, message) for the staged flavour; shape errors come first, then the parameters in
    # order, then t, then the seed count
    (lambda: topp_b(LOGITS[0], 2, 5, 0.5, 1.0, SEEDS2), "logits must be 2-D"),
    (lambda: topp_b(LOGITS, -1, 5, 0.5, 1.0, SEEDS2), "rows must be >= 0"),
    (lambda: topp_b(LOGITS, 2, 0, 0.5, 1.0, SEEDS2), "sample of empty logits"),
    (lambda: topp_b(LOGITS, 2, 4, 0.5, 1.0, SEEDS2), "logits shape must be [rows, n]"),
    (lambda: topp_b(LOGITS, 2, 5, 0.0, 0.0, SEEDS2[:1]), "p must be in (0, 1]"),
    (lambda: topp_b(LOGITS, 2, 5, 1.5, 1.0, SEEDS2), "p must be in (0, 1]"),
    (lambda: topp_b(LOGITS, 2, 5, float("nan"), 1.0, SEEDS2), "p must be in (0, 1]"),
    (lambda: topp_b(LOGITS, 2, 5, 1e-46, 1.0, SEEDS2), "p must be in (0, 1]"),
    (lambda: qd.sample_minp_batched(LOGITS, 2, 5, 0.0, 1.0, SEEDS2), "min_p must be in (0, 1]"),
    (lambda: qd.sample_eta_batched(LOGITS, 2, 5, 2.0, 1.0, SEEDS2), "eta must be in (0, 1]"),
    (lambda: batched("typical")(LOGITS, 2, 5, -1.0, 1.0, SEEDS2), "typical must be in (0, 1]"),
    (lambda: qd.sample_topa_batched(LOGITS, 2, 5, 0.0, 1.0, SEEDS2), "top_a must be in (0, 1]"),
    (lambda: qd.sample_nsigma_batched(LOGITS, 2, 5, 0.0, 1.0, SEEDS2), "nsigma must be > 0"),
    (lambda: qd.sample_tfs_batched(LOGITS, 2, 5, 1.01, 1.0, SEEDS2), "z must be in (0, 1]"),
    (lambda: qd.sample_xtc_batched(LOGITS, 2, 5, -1, 2.0, 1.0, SEEDS2), "top_n must be >= 0"),
    (lambda: batched("xtc")(LOGITS, 2, 5, 0, 1.5, 1.0, SEEDS2), "probability must be in [0, 1]"),
    (lambda: qd.sample_topk_batched(LOGITS, 2, 5, 0, 0.0, SEEDS2), "k must be >= 1"),
    (lambda: topp_b(LOGITS, 2, 5, 0.5, 0.0, SEEDS2[:1]), "temperature must be > 0"),
    (lambda: batched("topk")(LOGITS, 2, 5, 3, float("nan"), SEEDS2), "temperature must be > 0"),
    (lambda: topp_b(LOGITS, 2, 5, 0.5, 1.0, SEEDS2[:1]), ONE_SEED_EACH),
    # the raw flavour: rows, then n, then the same rules
    (lambda: raw("topp")(0, -1, 0, 0.0, 0.0, SEEDS2), "rows must be >= 0"),
    (lambda: raw("topp")(0, 2, 0, 0.0, 0.0, SEEDS2), "sample of empty logits"),
    (lambda: raw("nsigma")(0, 2, 5, float("nan"), 0.0, SEEDS2), "nsigma must be > 0"),
    (lambda: raw("xtc")(0, 2, 5, 0, -0.5, 1.0, SEEDS2), "probability must be in [0, 1]"),
    (lambda: raw("topk")(0, 2, 5, 1, -1.0, SEEDS2), "temperature must be > 0"),
    (lambda: raw("tfs")(0, 2, 5, 0.5, 1.0, np.zeros(3, np.int64)), ONE_SEED_EACH),
]


@pytest.mark.parametrize("call,message", STAGED_AND_RAW_ERRORS,
                         ids=[m for _, m in STAGED_AND_RAW_ERRORS])
def test_validation_order_and_messages(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


def test_accepted_edges_of_the_parameters():
    logits = np.zeros((2, 5), np.float32)
    seeds = np.zeros((2, 1), np.int64)
    for call in (
        lambda: qd.sample_topp_batched(logits, 2, 5, 1.0, 1.0, seeds),
        lambda: qd.sample_nsigma_batched(logits, 2, 5, 1e30, 1.0, seeds),
        lambda: qd.sample_xtc_batched(logits, 2, 5, 0, 0.0, 1.0, seeds),
        lambda: qd.sample_xtc_batched(logits, 2, 5, 100, 1.0, 1.0, seeds),
        lambda: qd.sample_topp_batched(logits, 2, 5, 0.5, seeds=seeds),
    ):
        assert 0 <= call().min() and call().max() < 5


def test_a_seed_argument_must_be_given():
    with pytest.raises(TypeError):
        qd.sample_topp_batched(np.zeros((1, 3), np.float32), 1, 3, 0.5)
