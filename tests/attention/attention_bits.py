"""Digests of decode, split, paged split and tensor-core prefill outputs for test_attention_bits.

Run in a fresh interpreter (`main`): the split plan depends on the multiprocessor count, which the
module reads once per process. Inputs come from an integer hash, not a numpy generator, so they are
the same under every numpy; every value is a multiple of 1/128 in [-1, 1], exact in all three
element types.
"""

import hashlib
import json

import ml_dtypes
import numpy as np

from cudart import rt

DTYPES = {"f32": np.float32, "bf16": ml_dtypes.bfloat16, "f16": np.float16}
SUFFIX = {"f32": "", "bf16": "_bf16", "f16": "_fp16"}
POISON = 0xA5
MULTIPROCESSORS = 108


def hashed_values(seed, shape, et):
    """Multiples of 1/128 in [-1, 1] from a splitmix64 hash of (seed, index)."""
    x = np.arange(int(np.prod(shape)), dtype=np.uint64) + np.uint64(seed * 0x9E3779B97F4A7C15 % 2**64)
    x ^= x >> np.uint64(30)
    x *= np.uint64(0xBF58476D1CE4E5B9)
    x ^= x >> np.uint64(27)
    x *= np.uint64(0x94D049BB133111EB)
    x ^= x >> np.uint64(31)
    steps = (x % np.uint64(257)).astype(np.int64) - 128
    return (steps.astype(np.float32) / 128).reshape(shape).astype(DTYPES[et])


class Buffers:
    def __init__(self):
        self.ptrs = []

    def upload(self, array):
        ptr = rt.upload(np.ascontiguousarray(array))
        self.ptrs.append(ptr)
        return ptr

    def output(self, nbytes):
        ptr = rt.malloc(nbytes)
        self.ptrs.append(ptr)
        rt.memset(ptr, POISON, nbytes)
        return ptr

    def free(self):
        for p in self.ptrs:
            rt.free(p)


def run_case(qd, case):
    """The output of one case as an array of its element type."""
    et, kind = case["et"], case["kind"]
    dt, seed = DTYPES[et], case["seed"]
    bufs = Buffers()
    try:
        if kind == "prefill":
            batch, hq, hkv, seq, dim = (case[n] for n in ("batch", "hq", "hkv", "seq", "dim"))
            q = hashed_values(seed, (batch, hq, seq, dim), et)
            k = hashed_values(seed + 1, (batch, hkv, seq, dim), et)
            v = hashed_values(seed + 2, (batch, hkv, seq, dim), et)
            out = bufs.output(q.nbytes)
            getattr(qd, "attention_prefill_launch" + SUFFIX[et])(
                bufs.upload(q), bufs.upload(k), bufs.upload(v), out, batch, hq, hkv, seq, dim, case["causal"], 0)
            rt.synchronize()
            return rt.download(out, q.shape, dt)
        batch, hq, hkv, dim = (case[n] for n in ("batch", "hq", "hkv", "dim"))
        q = hashed_values(seed, (batch, hq, dim), et)
        lens = None if case["lens"] is None else bufs.upload(np.asarray(case["lens"], np.int32))
        out = bufs.output(q.nbytes)
        if kind == "paged":
            page, width = case["page"], case["tbl_width"]
            num_blocks = batch * width + 2
            k = hashed_values(seed + 1, (num_blocks, hkv, page, dim), et)
            v = hashed_values(seed + 2, (num_blocks, hkv, page, dim), et)
            # Blocks in reverse order, so logical order and pool order differ.
            table = (num_blocks - 1 - np.arange(batch * width, dtype=np.int32)).reshape(batch, width)
            getattr(qd, "attention_decode_paged_launch" + SUFFIX[et])(
                bufs.upload(q), bufs.upload(k), bufs.upload(v), bufs.upload(table), lens, out, batch, hq, hkv,
                page, width, dim, 0)
        else:
            t_seq = case["t_seq"]
            k = hashed_values(seed + 1, (batch, hkv, t_seq, dim), et)
            v = hashed_values(seed + 2, (batch, hkv, t_seq, dim), et)
            getattr(qd, "attention_decode_launch" + SUFFIX[et])(
                bufs.upload(q), bufs.upload(k), bufs.upload(v), lens, out, batch, hq, hkv, t_seq, dim, 0)
        rt.synchronize()
        return rt.download(out, q.shape, dt)
    finally:
        rt.synchronize()
        bufs.free()


KERNELS = ("attn_decode_kernel", "attn_split_kernel", "attn_split_paged_kernel", "attn_prefill_wmma_kernel")


def digest(qd, case):
    """(sha256 of the output bytes, first 16 hex digits; the kernels that ran, by base name)."""
    rt.reset_counters()
    out = run_case(qd, case)
    ran = [k for k in KERNELS if rt.launch_count(k) > 0]
    return hashlib.sha256(np.ascontiguousarray(out).tobytes()).hexdigest()[:16], ran


def main(cases_path):
    """Prints, as JSON, the digest of every case of the JSON list in `cases_path`."""
    import _quandrel as qd

    rt.set_multiprocessor_count(MULTIPROCESSORS)
    with open(cases_path) as f:
        cases = json.load(f)
    print(json.dumps([digest(qd, c) for c in cases]))
