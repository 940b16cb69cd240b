"""Independent numpy formulas of the int8 family, written from the stated rules, not from the code."""

import numpy as np

F32 = np.float32


def quantize(x, nan_value):
    """Absmax quantization in float32; ``nan_value`` is what a NaN product becomes (0 CPU, 127 GPU)."""
    x = np.asarray(x, dtype=F32).ravel()
    finite_or_inf = x[~np.isnan(x)]
    absmax = F32(np.max(np.abs(finite_or_inf))) if finite_or_inf.size else F32(0)
    scale = absmax / F32(127) if absmax > 0 else F32(1)
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        inv = F32(1) / scale
        if np.isinf(inv):
            v = x / absmax * F32(127)
        else:
            v = x * inv
        r = np.clip(np.rint(v), -127, 127)
    r[np.isnan(v)] = nan_value
    return r.astype(np.int8), F32(scale)


def wrap_i32(acc):
    acc = np.asarray(acc, dtype=np.int64)
    return ((acc + 2**31) % 2**32 - 2**31).astype(np.int32)


def qgemm(a, b, m, n, k, sa, sb):
    """Per tensor: float32(acc) * float32(sa * sb); acc the int64 product wrapped to int32."""
    acc = np.asarray(a, np.int64).reshape(m, k) @ np.asarray(b, np.int64).reshape(n, k).T
    return wrap_i32(acc).astype(F32) * (F32(sa) * F32(sb))


def qgemm_perchannel(a, b, sb, m, n, k, sa):
    """Per column: (float32(sa) * sb[j]) * float32(acc)."""
    acc = np.asarray(a, np.int64).reshape(m, k) @ np.asarray(b, np.int64).reshape(n, k).T
    return (F32(sa) * np.asarray(sb, F32))[None, :] * wrap_i32(acc).astype(F32)
