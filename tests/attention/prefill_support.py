"""Helpers of the prefill tests: inputs in each element type, the float64 oracle, and raw launches on
poisoned device memory with a guard region after the output."""

import ml_dtypes
import numpy as np

BF16 = ml_dtypes.bfloat16
DTYPES = {"float32": np.float32, "bfloat16": BF16, "float16": np.float16}
SUFFIX = {"float32": "", "bfloat16": "_bf16", "float16": "_fp16"}
GUARD = 256  # bytes after the output that no launch may touch
POISON = 0xFF  # every element type reads this as NaN


def inputs(rng, dtype, batch, hq, hkv, seq, dim, spread=1.0):
    """q, k, v in the element type: uniform in [-spread, spread] (scores up to spread^2 * sqrt(dim))."""
    t = DTYPES[dtype]

    def make(heads):
        return rng.uniform(-spread, spread, (batch, heads, seq, dim)).astype(np.float32).astype(t)

    return make(hq), make(hkv), make(hkv)


def oracle(q, k, v, causal):
    """Prefill attention in float64 on the (already rounded) inputs; query head h reads kv head h // G."""
    q, k, v = (np.asarray(x, dtype=np.float64) for x in (q, k, v))
    group = q.shape[1] // k.shape[1]
    k = np.repeat(k, group, axis=1)
    v = np.repeat(v, group, axis=1)
    seq, dim = q.shape[2], q.shape[3]
    s = np.einsum("bhid,bhjd->bhij", q, k) / np.sqrt(dim)
    if causal:
        s = np.where(np.tril(np.ones((seq, seq), dtype=bool)), s, -np.inf)
    w = np.exp(s - s.max(axis=-1, keepdims=True))
    w /= w.sum(axis=-1, keepdims=True)
    return np.einsum("bhij,bhjd->bhid", w, v)


def launch_prefill(qd, rt, dtype, q, k, v, causal, stream=0, offsets=(0, 0, 0), out_offset=0):
    """Raw launch of the element type's launcher; returns the output as float64 after checking that
    the guard bytes behind it are untouched. q, k and v start `offsets` elements after the start of
    their allocations, out `out_offset` elements."""
    batch, hq, seq, dim = q.shape
    hkv = k.shape[1]
    out_bytes = q.nbytes
    ptrs, operands = [], []
    try:
        for x, offset in zip((q, k, v), offsets):
            x = np.ascontiguousarray(x)
            ptrs.append(rt.malloc(x.nbytes + offset * x.itemsize))
            operands.append(ptrs[-1] + offset * x.itemsize)
            rt.memcpy_h2d(operands[-1], x)
        out_start = rt.malloc(out_offset * q.itemsize + out_bytes + GUARD)
        ptrs.append(out_start)
        out = out_start + out_offset * q.itemsize
        # On the launch's stream: a fill on the legacy stream is not ordered before a non-blocking one.
        rt.memset_async(out_start, POISON, out_offset * q.itemsize + out_bytes + GUARD, stream)
        launcher = getattr(qd, "attention_prefill_launch" + SUFFIX[dtype])
        launcher(*operands, out, batch, hq, hkv, seq, dim, causal, stream)
        rt.synchronize()
        got = rt.download(out, q.shape, DTYPES[dtype])
        guard = rt.download(out + out_bytes, (GUARD,), np.uint8)
    finally:
        for p in ptrs:
            rt.free(p)
    assert np.all(guard == POISON), "a launch wrote past the output"
    return got.astype(np.float64)
