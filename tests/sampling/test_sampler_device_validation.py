"""Argument checks of the staged and raw samplers: which rule speaks first and with which text.
Staged: parameters, temperature, then the row. Raw: the row length, parameters, temperature, all
before the address is converted. Mirostat's staged flavour looks at the row first; its raw flavour
converts the address first and leaves every check to the launcher."""

import math

import numpy as np
import pytest

import _quandrel as qd
from exact_errors import raises_exactly

pytestmark = pytest.mark.device

ROW = np.zeros(4, np.float32)
EMPTY = np.zeros(0, np.float32)
GRID = np.zeros((2, 2), np.float32)
NAN = math.nan

ONE_PARAMETER = [
    # staged, raw, text, values that fail, whether the range is (0, 1]
    (qd.sample_topp, qd.sample_topp_launch, "p must be in (0, 1]", True),
    (qd.sample_minp, qd.sample_minp_launch, "min_p must be in (0, 1]", True),
    (qd.sample_topa, qd.sample_topa_launch, "top_a must be in (0, 1]", True),
    (qd.sample_nsigma, qd.sample_nsigma_launch, "nsigma must be > 0", False),
    (qd.sample_tfs, qd.sample_tfs_launch, "z must be in (0, 1]", True),
    (qd.sample_eta, qd.sample_eta_launch, "eta must be in (0, 1]", True),
    (qd.sample_typical, qd.sample_typical_launch, "typical must be in (0, 1]", True),
]
IDS = [case[0].__name__ for case in ONE_PARAMETER]


def raises(text, call, kind=ValueError):
    raises_exactly(call, kind, text)


@pytest.mark.parametrize("staged, launch, text, unit", ONE_PARAMETER, ids=IDS)
def test_one_parameter_strategies_check_in_their_order(staged, launch, text, unit):
    bad = [0.0, -0.5, NAN] + ([1.0 + 1e-12, 2.0] if unit else [])
    for value in bad:
        raises(text, lambda: staged(EMPTY, value, t=0.0))  # the parameter first
        raises(text, lambda: launch(-1, 0 + 5, value))  # before the address is converted
    good = 1.0 if unit else 3.0
    raises("temperature must be > 0", lambda: staged(GRID, good, t=0.0))
    raises("temperature must be > 0", lambda: staged(ROW, good, t=NAN))
    raises("logits must be 1-D", lambda: staged(GRID, good))
    raises("sample of empty logits", lambda: staged(EMPTY, good))
    raises("sample of empty logits", lambda: launch(-1, 0, 2.0, t=0.0))  # the row length first
    raises("temperature must be > 0", lambda: launch(-1, 5, good, t=-1.0))
    with pytest.raises(OverflowError):
        launch(-1, 5, good)
    # a value that passes in float64 but rounds to 0 in float32 fails in the launcher
    raises(text, lambda: staged(ROW, 1e-50))


def test_topk_checks():
    raises("k must be >= 1", lambda: qd.sample_topk(EMPTY, 0, t=0.0))
    raises("temperature must be > 0", lambda: qd.sample_topk(GRID, 2, t=0.0))
    raises("logits must be 1-D", lambda: qd.sample_topk(GRID, 2))
    raises("sample of empty logits", lambda: qd.sample_topk(EMPTY, 2))
    raises("sample of empty logits", lambda: qd.sample_topk_launch(-1, 0, 0))
    raises("k must be >= 1", lambda: qd.sample_topk_launch(-1, 3, -4, t=0.0))
    raises("temperature must be > 0", lambda: qd.sample_topk_launch(-1, 3, 1, t=0.0))
    with pytest.raises(TypeError):
        qd.sample_topk(ROW, 1, seed=-1)  # a seed is an unsigned 64-bit integer


def test_xtc_checks():
    for staged in (lambda *a, **k: qd.sample_xtc(EMPTY, *a, **k),
                   lambda *a, **k: qd.sample_xtc_launch(-1, 3, *a, **k)):
        raises("top_n must be >= 0", lambda: staged(-1, 2.0, t=0.0))
        for probability in (-0.01, 1.01, NAN):
            raises("probability must be in [0, 1]", lambda: staged(0, probability, t=0.0))
        raises("temperature must be > 0", lambda: staged(0, 1.0, t=0.0))
    raises("logits must be 1-D", lambda: qd.sample_xtc(GRID, 0, 0.0))
    raises("sample of empty logits", lambda: qd.sample_xtc(EMPTY, 0, 0.0))
    raises("sample of empty logits", lambda: qd.sample_xtc_launch(-1, 0, -1, 2.0))


def test_mirostat_checks():
    m = qd.sample_mirostat
    raises("logits must be 1-D", lambda: m(GRID, NAN, tau=0.0))
    raises("tau must be > 0", lambda: m(EMPTY, NAN, tau=0.0, eta=0.0))
    raises("eta must be > 0", lambda: m(EMPTY, NAN, eta=-1.0, t=0.0))
    raises("mu must be finite", lambda: m(EMPTY, math.inf, t=0.0))
    raises("mu must be finite", lambda: m(ROW, NAN))
    raises("temperature must be > 0", lambda: m(EMPTY, 1.0, t=0.0))
    raises("sample of empty logits", lambda: m(EMPTY, 1.0))
    # finite as float64, infinite as float32: refused after the row is on the device
    raises("mu must be finite", lambda: m(ROW, 1e300))
    with pytest.raises(OverflowError):  # the raw flavour converts its address first
        qd.sample_mirostat_launch(-1, 0, NAN)
    launch = qd.sample_mirostat_launch
    raises("sample of empty logits", lambda: launch(0, 0, NAN, tau=0.0))
    raises("tau must be > 0", lambda: launch(0, 3, NAN, tau=0.0))
    raises("eta must be > 0", lambda: launch(0, 3, NAN, eta=0.0))
    raises("mu must be finite", lambda: launch(0, 3, 1e300, t=0.0))
    raises("temperature must be > 0", lambda: launch(0, 3, 1.0, t=0.0))


def test_batched_mirostat_checks():
    mus1, seeds1 = np.zeros(1, np.float32), np.zeros(1, np.int64)
    x = np.zeros((1, 3), np.float32)
    b = qd.sample_mirostat_batched
    raises("logits must be 2-D", lambda: b(ROW, -1, 0, mus1, tau=0.0, seeds=seeds1))
    raises("rows must be >= 0", lambda: b(x, -1, 0, mus1, tau=0.0, seeds=seeds1))
    raises("sample of empty logits", lambda: b(x, 1, 0, mus1, tau=0.0, seeds=seeds1))
    raises("logits shape must be [rows, n]", lambda: b(x, 1, 4, mus1, tau=0.0, seeds=seeds1))
    raises("tau must be > 0", lambda: b(x, 1, 3, mus1, tau=0.0, eta=0.0, seeds=seeds1))
    raises("eta must be > 0", lambda: b(x, 1, 3, mus1, eta=0.0, t=0.0, seeds=seeds1))
    raises("temperature must be > 0", lambda: b(x, 1, 3, GRID, t=0.0, seeds=seeds1))
    raises("mus must be 1-D with one entry per row", lambda: b(x, 1, 3, GRID, seeds=seeds1))
    seeds2 = np.zeros(2, np.int64)
    raises("seeds must have one entry per row", lambda: b(x, 1, 3, mus1, seeds=seeds2))
    raises("mu must be finite", lambda: b(x, 1, 3, np.full(1, np.nan, np.float32), seeds=seeds1))
    raises("sample of empty logits",
           lambda: b(np.zeros((0, 0), np.float32), 0, 0, EMPTY, seeds=np.zeros(0, np.int64)))
    launch = qd.sample_mirostat_batched_launch
    raises("rows must be >= 0", lambda: launch(-1, -1, 0, GRID, tau=0.0, seeds=seeds1))
    raises("sample of empty logits", lambda: launch(-1, 1, 0, GRID, tau=0.0, seeds=seeds1))
    raises("tau must be > 0", lambda: launch(-1, 1, 3, GRID, tau=0.0, seeds=seeds1))
    raises("eta must be > 0", lambda: launch(-1, 1, 3, GRID, eta=0.0, seeds=seeds1))
    raises("temperature must be > 0", lambda: launch(-1, 1, 3, GRID, t=0.0, seeds=seeds1))
    raises("mus must be 1-D with one entry per row", lambda: launch(-1, 1, 3, GRID, seeds=seeds1))
    raises("seeds must have one entry per row", lambda: launch(-1, 1, 3, mus1, seeds=seeds1[:0]))
    with pytest.raises(OverflowError):
        launch(-1, 1, 3, mus1, seeds=seeds1)


SIGNATURES = {
    "sample_topk": "logits k t=1.0 seed=0",
    "sample_topk_launch": "x n k t=1.0 seed=0 stream=0",
    "sample_topp": "logits p t=1.0 seed=0",
    "sample_topp_launch": "logits n p t=1.0 seed=0 stream=0",
    "sample_minp": "logits min_p t=1.0 seed=0",
    "sample_minp_launch": "x n min_p t=1.0 seed=0 stream=0",
    "sample_topa": "logits top_a t=1.0 seed=0",
    "sample_topa_launch": "x n top_a t=1.0 seed=0 stream=0",
    "sample_nsigma": "logits nsigma t=1.0 seed=0",
    "sample_nsigma_launch": "x n nsigma t=1.0 seed=0 stream=0",
    "sample_xtc": "logits top_n probability t=1.0 seed=0",
    "sample_xtc_launch": "x n top_n probability t=1.0 seed=0 stream=0",
    "sample_tfs": "logits z t=1.0 seed=0",
    "sample_tfs_launch": "x n z t=1.0 seed=0 stream=0",
    "sample_eta": "logits eta t=1.0 seed=0",
    "sample_eta_launch": "x n eta t=1.0 seed=0 stream=0",
    "sample_typical": "logits typical t=1.0 seed=0",
    "sample_typical_launch": "x n typical t=1.0 seed=0 stream=0",
    "sample_mirostat": "logits mu tau=5.0 eta=0.1 t=1.0 seed=0",
    "sample_mirostat_launch": "logits n mu tau=5.0 eta=0.1 t=1.0 seed=0 stream=0",
    "sample_mirostat_batched": "logits rows n mus tau=5.0 eta=0.1 t=1.0 seeds",
    "sample_mirostat_batched_launch": "logits rows n mus tau=5.0 eta=0.1 t=1.0 seeds stream=0",
}


def parameters(function):
    """'name' or 'name=default' for each parameter of a pybind11 signature line."""
    line = function.__doc__.splitlines()[0]
    inner = line[line.index("(") + 1:line.rindex(") ->")]
    parts, depth, current = [], 0, ""
    for ch in inner:
        depth += ch == "["
        depth -= ch == "]"
        if ch == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += ch
    parts.append(current)
    out = []
    for part in parts:
        name = part.split(":")[0].strip()
        default = part.split(" = ")[1].strip() if " = " in part else None
        out.append(name if default is None else f"{name}={default}")
    return " ".join(out)


@pytest.mark.parametrize("name", SIGNATURES)
def test_parameters_and_defaults(name):
    assert parameters(getattr(qd, name)) == SIGNATURES[name]
