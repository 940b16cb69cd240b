"""An independent numpy model of the selection order: larger value first, lower index first among
equal values, +0 above -0, a sign-clear NaN above +inf and a sign-set NaN below -inf."""

import numpy as np


def order_codes(x):
    bits = np.ascontiguousarray(x, dtype=np.float32).view(np.int32).astype(np.int64)
    flipped = np.where(bits < 0, ~bits & 0xFFFFFFFF, (bits & 0xFFFFFFFF) | 0x80000000)
    return flipped.astype(np.uint64)


def selection_order(x):
    """Indices of x in selection order: descending order code, then ascending index (the codes are
    below 2^32, so their float64 negation is exact)."""
    codes = order_codes(x)
    return np.lexsort((np.arange(len(codes)), -codes.astype(np.float64)))


def topk(x, k):
    order = selection_order(x)[:k]
    return np.asarray(x, dtype=np.float32)[order], order


def nucleus_count(sorted_values, p):
    """Shortest prefix whose float64 running sum reaches p (exact for dyadic values)."""
    sums = np.cumsum(np.asarray(sorted_values, dtype=np.float64))
    hits = np.nonzero(sums >= p)[0]
    return int(hits[0]) + 1 if len(hits) else len(sorted_values)


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)
