"""Order of checks and exact messages of the _cpu sampler functions, one table per family: the
single-row strategies, mirostat, the batched strategies, DRY and the batched decode step."""

import math
import pathlib

import numpy as np
import pytest

import _quandrel as qd
from exact_errors import raises_exactly

NAN = float("nan")
INF = float("inf")
E = np.zeros(0, np.float32)
X = np.array([0.0, 1.0, 2.0], np.float32)
X2 = np.zeros((2, 3), np.float32)

# single-row parameter names, their rule text and a value that breaks it
UNIT = [("topp", "p"), ("minp", "min_p"), ("topa", "top_a"), ("tfs", "z"), ("eta", "eta"),
        ("typical", "typical")]  # fmt: skip


def unit_cases():
    for name, param in UNIT:
        fn = f"sample_{name}_cpu"
        text = f"{param} must be in (0, 1]"
        yield fn, (X2, 0.5), "logits must be 1-D"
        yield fn, (E, 2.0, 0.0), "sample of empty logits"  # empty comes first
        for bad in (0.0, -0.5, 1.0000001, NAN, INF, 1e-50):  # 1e-50 narrows to 0.0f
            yield fn, (X, bad, 0.0), text  # the parameter before t
        for t in (0.0, -1.0, NAN, 1e-50):
            yield fn, (X, 1.0, t), "temperature must be > 0"


SINGLE_ROW = list(unit_cases()) + [
    ("sample_topk_cpu", (X2, 1), "logits must be 1-D"),
    ("sample_topk_cpu", (E, 0, 0.0), "sample of empty logits"),
    ("sample_topk_cpu", (X, 0, 0.0), "k must be >= 1"),
    ("sample_topk_cpu", (X, -7), "k must be >= 1"),
    ("sample_topk_cpu", (X, 1, 0.0), "temperature must be > 0"),
    ("sample_nsigma_cpu", (E, 0.0), "sample of empty logits"),
    ("sample_nsigma_cpu", (X, 0.0, 0.0), "nsigma must be > 0"),
    ("sample_nsigma_cpu", (X, NAN), "nsigma must be > 0"),
    ("sample_nsigma_cpu", (X, -1.0), "nsigma must be > 0"),
    ("sample_nsigma_cpu", (X, 1.0, NAN), "temperature must be > 0"),
    ("sample_xtc_cpu", (X2, 1, 0.5), "logits must be 1-D"),
    ("sample_xtc_cpu", (E, -1, 2.0), "sample of empty logits"),
    ("sample_xtc_cpu", (X, -1, 2.0, 0.0), "top_n must be >= 0"),
    ("sample_xtc_cpu", (X, 0, 1.5, 0.0), "probability must be in [0, 1]"),
    ("sample_xtc_cpu", (X, 0, -1e-9), "probability must be in [0, 1]"),
    ("sample_xtc_cpu", (X, 0, NAN), "probability must be in [0, 1]"),
    ("sample_xtc_cpu", (X, 0, 0.5, -2.0), "temperature must be > 0"),
    ("sample_mirostat_cpu", (X2, 5.0), "logits must be 1-D"),
    ("sample_mirostat_cpu", (E, NAN, 0.0, 0.0, 0.0), "sample of empty logits"),
    ("sample_mirostat_cpu", (X, NAN, 0.0, 0.0, 0.0), "tau must be > 0"),
    ("sample_mirostat_cpu", (X, NAN, NAN), "tau must be > 0"),
    ("sample_mirostat_cpu", (X, NAN, 5.0, 0.0, 0.0), "eta must be > 0"),
    ("sample_mirostat_cpu", (X, NAN, 5.0, 0.1, 0.0), "mu must be finite"),
    ("sample_mirostat_cpu", (X, INF), "mu must be finite"),
    ("sample_mirostat_cpu", (X, 1e300), "mu must be finite"),  # finite, but not as float32
    ("sample_mirostat_cpu", (X, 5.0, 5.0, 0.1, 0.0), "temperature must be > 0"),
]


def batched_cases():
    """check_logits, then the parameters on float64, t, the seeds count -- for every batched
    function; each case breaks every later rule too, so only the order can pass it."""
    strategies = [(f"sample_{name}_batched_cpu", (0.5,), (NAN,), f"{p} must be in (0, 1]")
                  for name, p in UNIT]  # fmt: skip
    strategies += [
        ("sample_nsigma_batched_cpu", (0.5,), (0.0,), "nsigma must be > 0"),
        ("sample_topk_batched_cpu", (2,), (0,), "k must be >= 1"),
        ("sample_xtc_batched_cpu", (1, 0.5), (-1, 2.0), "top_n must be >= 0"),
        ("sample_xtc_batched_cpu", (1, 0.5), (1, 2.0), "probability must be in [0, 1]"),
        ("sample_mirostat_batched_cpu", (np.ones(2, np.float32), 5.0, 0.1),
         (np.ones(2, np.float32), 0.0, 0.1), "tau must be > 0"),
        ("sample_mirostat_batched_cpu", (np.ones(2, np.float32), 5.0, 0.1),
         (np.ones(2, np.float32), 5.0, NAN), "eta must be > 0"),
    ]  # fmt: skip
    for fn, good, bad, text in strategies:
        yield fn, (X, 2, 3, *bad, 0.0, [1]), "logits must be 2-D"
        yield fn, (X2, -1, 3, *bad, 0.0, [1]), "rows must be >= 0"
        yield fn, (X2, 2, 0, *bad, 0.0, [1]), "sample of empty logits"
        yield fn, (X2, 2, 4, *bad, 0.0, [1]), "logits shape must be [rows, n]"
        yield fn, (X2, 3, 3, *bad, 0.0, [1]), "logits shape must be [rows, n]"
        yield fn, (X2, 2, 3, *bad, 0.0, [1]), text
        yield fn, (X2, 2, 3, *good, 0.0, [1]), "temperature must be > 0"
        yield fn, (X2, 2, 3, *good, 1.0, [1]), "seeds must have one entry per row"
        yield fn, (X2, 2, 3, *good, 1.0, [[1, 2], [3, 4]]), "seeds must have one entry per row"


MIROSTAT_BATCHED = [
    (
        "sample_mirostat_batched_cpu",
        (X2, 2, 3, np.ones(3, np.float32), 5.0, 0.1, 1.0, [1, 2]),
        "mus must be 1-D with one entry per row",
    ),
    (
        "sample_mirostat_batched_cpu",
        (X2, 2, 3, np.ones((2, 1), np.float32), 5.0, 0.1, 1.0, [1]),
        "mus must be 1-D with one entry per row",
    ),
    (
        "sample_mirostat_batched_cpu",
        (X2, 2, 3, np.ones(2, np.float32), 5.0, 0.1, 1.0, [1]),
        "seeds must have one entry per row",
    ),
    # every mu is checked after the seeds, by the reference, as float32
    (
        "sample_mirostat_batched_cpu",
        (X2, 2, 3, np.array([1.0, NAN], np.float32), 5.0, 0.1, 1.0, [1, 2]),
        "mu must be finite",
    ),
    (
        "sample_mirostat_batched_cpu",
        (X2, 2, 3, np.array([1.0, np.inf], np.float32), 5.0, 0.1, 1.0, [1, 2]),
        "mu must be finite",
    ),
    # tau of 1e-50 passes in double and is refused after the narrowing
    (
        "sample_mirostat_batched_cpu",
        (X2, 2, 3, np.ones(2, np.float32), 1e-50, 0.1, 1.0, [1, 2]),
        "tau must be > 0",
    ),
]

OFFS = np.array([0, 1, 2])
DRY = [
    ("sample_dry_cpu", (X2, []), "logits must be 1-D"),
    # the history before the empty row, the parameters and t
    ("sample_dry_cpu", (E, [0], 0, NAN, 0.0), "token_ids values must be in [0, vocab)"),
    ("sample_dry_cpu", (X, [0, 3], 0), "token_ids values must be in [0, vocab)"),
    ("sample_dry_cpu", (X, [-1]), "token_ids values must be in [0, vocab)"),
    ("sample_dry_cpu", (E, [], 0, NAN, 0.0), "sample of empty logits"),
    ("sample_dry_cpu", (X, [0], 0, NAN, 0.0), "allowed_length must be in [1, 64]"),
    ("sample_dry_cpu", (X, [0], 65), "allowed_length must be in [1, 64]"),
    ("sample_dry_cpu", (X, [0], 2, 0.999, 0.0), "multiplier must be >= 1"),
    ("sample_dry_cpu", (X, [0], 2, NAN, 0.0), "multiplier must be >= 1"),
    ("sample_dry_cpu", (X, [0], 2, -INF), "multiplier must be >= 1"),
    ("sample_dry_cpu", (X, [0], 2, 1.0, 0.0), "temperature must be > 0"),
    ("sample_dry_batched_cpu", (X, 2, 3, [0, 1], OFFS, 0, NAN, 0.0, [1]), "logits must be 2-D"),
    ("sample_dry_batched_cpu", (X2, 2, 3, [0], OFFS, 0, NAN, 0.0, [1]),
     "sampled_ids offsets must start at 0 and end at its length"),
    ("sample_dry_batched_cpu", (X2, 2, 3, [0, 1], [0, 1], 0, NAN, 0.0, [1]),
     "sampled_ids offsets must have rows + 1 entries"),
    ("sample_dry_batched_cpu", (X2, 2, 3, [0, 1], [1, 1, 2], 0, NAN, 0.0, [1]),
     "sampled_ids offsets must start at 0 and end at its length"),
    ("sample_dry_batched_cpu", (X2, 2, 3, [0, 1], [0, 3, 2], 0, NAN, 0.0, [1]),
     "sampled_ids offsets must be non-decreasing"),
    ("sample_dry_batched_cpu", (X2, 2, 3, [0, 3], OFFS, 0, NAN, 0.0, [1]),
     "sampled_ids entries must be in [0, vocab)"),
    ("sample_dry_batched_cpu", (X2, 2, 3, [0, 1], OFFS, 0, NAN, 0.0, [1]),
     "temperature must be > 0"),
    ("sample_dry_batched_cpu", (X2, 2, 3, [0, 1], OFFS, 0, NAN, 1.0, [1]),
     "seeds must have one entry per row"),
    # allowed_length and multiplier are the reference's, after the seeds
    ("sample_dry_batched_cpu", (X2, 2, 3, [0, 1], OFFS, 0, NAN, 1.0, [1, 2]),
     "allowed_length must be in [1, 64]"),
    ("sample_dry_batched_cpu", (X2, 2, 3, [0, 1], OFFS, 2, NAN, 1.0, [1, 2]),
     "multiplier must be >= 1"),
]  # fmt: skip

DECODE = [
    ("decode_step_batched_cpu", (X, 2, 3, [0, 1], OFFS, 0.0, 2.0, 0.0, [1]), "logits must be 2-D"),
    ("decode_step_batched_cpu", (X2, -1, 3, [0, 1], OFFS, 0.0, 2.0, 0.0, [1]),
     "rows must be >= 0"),
    ("decode_step_batched_cpu", (X2, 2, 3, [0, 1], [0, 2], 0.0, 2.0, 0.0, [1]),
     "sampled_ids offsets must have rows + 1 entries"),
    ("decode_step_batched_cpu", (X2, 2, 3, [0, 9], OFFS, 0.0, 2.0, 0.0, [1]),
     "sampled_ids entries must be in [0, vocab)"),
    ("decode_step_batched_cpu", (X2, 2, 3, [0, 1], OFFS, 0.0, 2.0, 0.0, [1]),
     "penalty must be > 0"),
    ("decode_step_batched_cpu", (X2, 2, 3, [0, 1], OFFS, NAN, 2.0, 0.0, [1]),
     "penalty must be > 0"),
    ("decode_step_batched_cpu", (X2, 2, 3, [0, 1], OFFS, 1.0, 2.0, 0.0, [1]),
     "p must be in (0, 1]"),
    ("decode_step_batched_cpu", (X2, 2, 3, [0, 1], OFFS, 1.0, 0.0, 0.0, [1]),
     "p must be in (0, 1]"),
    ("decode_step_batched_cpu", (X2, 2, 3, [0, 1], OFFS, 1.0, 1.0, 0.0, [1]),
     "temperature must be > 0"),
    ("decode_step_batched_cpu", (X2, 2, 3, [0, 1], OFFS, 1.0, 1.0, 1.0, [1]),
     "seeds must have one entry per row"),
    # narrowed to float32 and refused by the reference
    ("decode_step_batched_cpu", (X2, 2, 3, [0, 1], OFFS, 1e-50, 1.0, 1.0, [1, 2]),
     "penalty must be > 0"),
    ("decode_step_batched_cpu", (X2, 2, 3, [0, 1], OFFS, 1.0, 1e-50, 1.0, [1, 2]),
     "p must be in (0, 1]"),
]  # fmt: skip


def check(fn, args, message):
    raises_exactly(lambda: getattr(qd, fn)(*args), ValueError, message)


@pytest.mark.parametrize("fn, args, message", SINGLE_ROW)
def test_single_row_messages(fn, args, message):
    check(fn, args, message)


@pytest.mark.parametrize("fn, args, message", list(batched_cases()) + MIROSTAT_BATCHED)
def test_batched_messages(fn, args, message):
    check(fn, args, message)


@pytest.mark.parametrize("fn, args, message", DRY)
def test_dry_messages(fn, args, message):
    check(fn, args, message)


@pytest.mark.parametrize("fn, args, message", DECODE)
def test_decode_step_messages(fn, args, message):
    check(fn, args, message)


@pytest.mark.parametrize(
    "fn, args",
    [
        ("sample_dry_cpu", (X, np.zeros((1, 1), np.int64))),  # a history of another rank
        ("sample_dry_cpu", (X, np.array(0))),
        ("sample_dry_batched_cpu", (X2, 2, 3, [0, 1], OFFS.reshape(3, 1))),
        ("decode_step_batched_cpu", (X2, 2, 3, [0, 1], OFFS.reshape(3, 1))),
    ],
)
def test_history_and_offsets_of_another_rank_raise_index_error(fn, args):
    with pytest.raises(IndexError) as info:
        getattr(qd, fn)(*args, seeds=[1, 2]) if "batched" in fn else getattr(qd, fn)(*args)
    rank = np.asarray(args[-1]).ndim
    assert str(info.value) == f"index dimension mismatch: 1 (ndim = {rank})"


@pytest.mark.parametrize(
    "call",
    [
        lambda: qd.sample_topk_cpu(X, 1.5),
        lambda: qd.sample_topk_cpu(X, 2**31),
        lambda: qd.sample_topp_cpu(X, "0.5"),
        lambda: qd.sample_topp_cpu(X, 0.5, 1.0, -1),
        lambda: qd.sample_topp_cpu(X, 0.5, 1.0, 2**64),
        lambda: qd.sample_topp_cpu(X, 0.5, 1.0, 1.0),
        lambda: qd.sample_topp_cpu(["a", "b"], 0.5),
        lambda: qd.sample_topp_batched_cpu(X2, 2, 3, 0.5, 1.0),  # seeds has no default
        lambda: qd.sample_topp_batched_cpu(X2, 2, 3, 0.5, 1.0, np.array([1.0, 2.0])),
        lambda: qd.sample_mirostat_batched_cpu(X2, 2, 3, np.ones(2, np.float32)),
        lambda: qd.sample_dry_batched_cpu(X2, 2, 3, [0, 1], OFFS),
        lambda: qd.decode_step_batched_cpu(X2, 2, 3, np.array([0.0, 1.0]), OFFS, seeds=[1, 2]),
    ],
)
def test_argument_kinds_refused(call):
    with pytest.raises(TypeError):
        call()


def test_boundary_values_accepted():
    x = np.array([0.0, -1.0, 0.5], np.float32)
    for call in [
        lambda: qd.sample_topp_cpu(x, 1.0),
        lambda: qd.sample_minp_cpu(x, 1.0),
        lambda: qd.sample_topk_cpu(x, 2**31 - 1),
        lambda: qd.sample_xtc_cpu(x, 0, 0.0),
        lambda: qd.sample_xtc_cpu(x, 2**31 - 1, 1.0),
        lambda: qd.sample_nsigma_cpu(x, 1e30),
        lambda: qd.sample_typical_cpu(x, 1.0, 1e-30, 2**64 - 1),
        lambda: qd.sample_topp_cpu(x, 0.5, 1.0, np.uint64(2**64 - 1)),
        lambda: qd.sample_mirostat_cpu(x, -1e30, 1e-30, 1e30),
        lambda: qd.sample_dry_cpu(x, [2, 1], 64, 1.0),
        lambda: qd.sample_dry_cpu(x, np.zeros((0, 4), np.int64)),  # empty: no rank test
        lambda: qd.sample_tfs_batched_cpu(np.zeros((0, 3), np.float32), 0, 3, 1.0, seeds=[]),
    ]:
        token = call()
        token = token[0] if isinstance(token, tuple) else token
        assert 0 <= token < 3 if not isinstance(token, np.ndarray) else token.shape == (0,)


def test_mirostat_returns_a_python_float_holding_the_float32_mu():
    token, mu = qd.sample_mirostat_cpu(np.array([0.0, -1.0], np.float32), 5.0, 3.0, 0.3)
    assert type(token) is int and type(mu) is float
    assert mu == float(np.float32(mu)) and not math.isnan(mu)


def test_every_cpu_sampler_is_registered():
    # the single-row, mirostat, batched, DRY and decode-step CPU flavours (the frame's tests
    # check their places in the fixed order)
    order = (pathlib.Path(__file__).parents[1] / "frame" / "registration_order.txt").read_text()
    names = [n for n in order.split() if n.endswith("_cpu") and n.startswith(("sample_", "decode"))]
    assert len(names) == 23  # 10 single-row, 9 batched, batched mirostat, 2 DRY, decode step
    assert [n for n in names if not hasattr(qd, n)] == []
