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


def narrowing_digit(x, k, candidates=1024):
    """The digit (7 high ... 0 low) of the selection keys at which the radix rounds pin the k-th
    largest key of x to at most `candidates` keys sharing its prefix, or None."""
    index = np.arange(len(x), dtype=np.uint64)
    keys = (order_codes(x) << np.uint64(32)) | (~index & np.uint64(0xFFFFFFFF))
    need = k
    for digit in range(7, -1, -1):
        digits = (keys >> np.uint64(8 * digit)) & np.uint64(255)
        hist = np.bincount(digits.astype(np.int64), minlength=256)
        above = np.cumsum(hist[::-1])[::-1] - hist  # keys in the higher bins
        b = max(d for d in range(256) if above[d] + hist[d] >= need)
        if hist[b] <= candidates:
            return digit
        need -= int(above[b])
        keys = keys[digits == b]
    return None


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
