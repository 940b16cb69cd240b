"""An independent numpy model of the logit penalties: float32 arithmetic, one rounding per operation
(numpy never fuses), ids outside [0, n) ignored as the device kernels ignore them."""

import numpy as np

F32 = np.float32


def _factor(v, f):
    """v / f for positive v, v * f otherwise, a zero kept (0 * inf would be NaN)."""
    with np.errstate(all="ignore"):
        divided = v / f
        multiplied = v * f
    return np.where(v > 0, divided, np.where(v == 0, v, multiplied)).astype(F32)


def _valid(ids, n):
    ids = np.asarray(ids, dtype=np.int64).reshape(-1)
    return ids[(ids >= 0) & (ids < n)]


def repetition_penalty(logits, ids, penalty):
    x = np.array(logits, dtype=F32)
    hit = np.unique(_valid(ids, len(x)))
    x[hit] = _factor(x[hit], F32(penalty))
    return x


def logit_penalties(logits, ids, repetition, presence, frequency):
    x = np.array(logits, dtype=F32)
    counts = np.bincount(_valid(ids, len(x)), minlength=len(x))
    hit = counts > 0
    v = x[hit]
    rep, pres, freq = F32(repetition), F32(presence), F32(frequency)
    with np.errstate(all="ignore"):
        if rep != F32(1) or np.isnan(rep):
            v = _factor(v, rep)
        if pres != F32(0) or np.isnan(pres):
            v = (v - pres).astype(F32)
        if freq != F32(0) or np.isnan(freq):
            term = (counts[hit].astype(F32) * freq).astype(F32)
            v = (v - term).astype(F32)
    x[hit] = v
    return x


def logit_penalties_batched(logits, ids, offsets, repetition, presence, frequency, base=0):
    """Row r uses ids[offsets[r] - base : offsets[r + 1] - base]."""
    x = np.array(logits, dtype=F32)
    for r in range(x.shape[0]):
        row_ids = ids[offsets[r] - base:offsets[r + 1] - base]
        x[r] = logit_penalties(x[r], row_ids, repetition, presence, frequency)
    return x


def assert_same_bits(actual, expected):
    """Equal float32 bit patterns, except that any NaN matches any NaN."""
    a = np.asarray(actual, dtype=F32)
    e = np.asarray(expected, dtype=F32)
    assert a.shape == e.shape
    nan_a, nan_e = np.isnan(a), np.isnan(e)
    assert (nan_a == nan_e).all(), f"NaN positions differ: {np.nonzero(nan_a != nan_e)[0][:10]}"
    diff = np.nonzero(a.view(np.uint32)[~nan_a] != e.view(np.uint32)[~nan_e])[0]
    assert diff.size == 0, f"{diff.size} elements differ, first {a[~nan_a][diff[:5]]} vs {e[~nan_e][diff[:5]]}"
