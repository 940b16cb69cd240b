"""Decode attention for batch 8, 32 query heads, 8 KV heads, dim 128 and 4096 cached rows (float32):
the raw launcher and the staged call on the device in use, against attention_decode_cpu and a numpy
float32 formula, as ratios. Then an estimate, from the ptxas figures of the split kernel instance the
shape runs and the bytes it moves, of the fraction of an A100's and an RTX 3090's memory bandwidth
the split kernel could reach at this shape.

Run with the module on PYTHONPATH: python bench/attention_decode_bench.py [--repeat N]
[--ptxas-log build/cuda.log] (a cuda build log made with -DQUANDREL_PTXAS_REPORT=ON). On the
host-device build the device times are those of the host device (a CPU running the GPU kernels); the
GPU figures are a model, never a measurement.
"""

import argparse
import os
import sys

import numpy as np

import _quandrel as qd
from timing import best_seconds

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import ptxas_report  # noqa: E402

GPUS = {
    "A100 40GB": dict(arch="sm_80", sms=108, clock_hz=1.41e9, bandwidth=1.555e12),
    "RTX 3090": dict(arch="sm_86", sms=82, clock_hz=1.695e9, bandwidth=0.936e12),
}
THREADS = 256


def lane_chunk_bound(dim):
    """The chunks a lane owns at most, which picks the kernel instance (as the launcher does)."""
    return 1 if dim <= 128 else 2 if dim <= 256 else 4


def numpy_decode(q, k, v, lens):
    """The attention rule vectorised in float32 (grouped heads by reshaping q to [b, hkv, G, d])."""
    batch, hq, dim = q.shape
    hkv, t_seq = k.shape[1], k.shape[2]
    qg = q.reshape(batch, hkv, hq // hkv, dim)
    s = np.einsum("bhgd,bhtd->bhgt", qg, k) * np.float32(1.0 / np.sqrt(np.float32(dim)))
    mask = np.arange(t_seq)[None, :] >= lens[:, None]
    s = np.where(mask[:, None, None, :], np.float32(-np.inf), s)
    w = np.exp(s - s.max(axis=-1, keepdims=True))
    w /= w.sum(axis=-1, keepdims=True)
    return np.einsum("bhgt,bhtd->bhgd", w, v).reshape(batch, hq, dim)


def split_plan(batch, hkv, rows, sm):
    """The launcher's split planner: (splits, rows per split)."""
    if rows < 512:
        return 1, rows
    target = (4 * sm) // max(batch * hkv, 1)
    if target <= 1:
        return 1, rows
    chunk = max(-(-rows // target), 256)
    splits = min(-(-rows // chunk), 32)
    return splits, -(-rows // splits)


def ptxas_figures(log, group, chunks, arch):
    """(registers, static shared bytes) of the float split kernel instance for (G, C), or None."""
    if not log or not os.path.exists(log):
        return None
    with open(log, errors="replace") as f:
        kernels = ptxas_report.parse(f)
    mangled = f"attn_split_kernelILi{group}EfLi{chunks}EE"
    for (a, name), k in kernels.items():
        if a == arch and mangled in name:
            return k["regs"], k["smem"]
    return None


def bandwidth_estimate(args, gpu, regs, smem):
    """A latency model: each resident warp moves one key and one value row per loop iteration."""
    splits, chunk = split_plan(args.batch, args.hkv, args.t_seq, gpu["sms"])
    group = args.hq // args.hkv
    chunks = lane_chunk_bound(args.dim)
    blocks = args.batch * args.hkv * splits
    blocks_per_sm, limit = ptxas_report.resident_blocks(gpu["arch"], regs, THREADS, smem)
    warps_per_sm = blocks_per_sm * THREADS // 32
    waves = -(-blocks // (blocks_per_sm * gpu["sms"]))
    wave_efficiency = blocks / (waves * blocks_per_sm * gpu["sms"])
    row_bytes = 2 * args.dim * 4  # one key and one value row, float32
    # Cycles per key and warp: a dependent global load under load (~900 cycles, ~640 ns) and, per
    # query head of the group, the five-step shuffle reduction, the broadcast, two accurate
    # exponentials and the rescale (~230 cycles of dependent latency, ~100 more per further head as
    # the heads' chains overlap). Kernels whose heads leave room (G * C <= 16) load the next key
    # before processing the current one, so the load hides behind the work: max instead of sum.
    load_cycles, work_cycles = 900, 230 + 100 * (group - 1)
    prefetch = group * chunks <= 16
    cycles_per_key = max(load_cycles, work_cycles) if prefetch else load_cycles + work_cycles
    per_sm = warps_per_sm * row_bytes / cycles_per_key * gpu["clock_hz"]
    reachable = min(per_sm * gpu["sms"] * wave_efficiency, 0.9 * gpu["bandwidth"])
    moved = 2 * args.batch * args.hkv * args.t_seq * args.dim * 4
    workspace = splits * args.batch * args.hq * (8 + 4 * args.dim) * 2  # written, then read back
    print(f"  plan on {gpu['sms']} SMs: {splits} splits of {chunk} rows, {blocks} blocks of {THREADS} threads")
    print(f"  ptxas {gpu['arch']}: {regs} registers -> {blocks_per_sm} block(s) ({limit}), {warps_per_sm} warps "
          f"per SM; {waves} wave(s) filled to {wave_efficiency:.0%}")
    print(f"  bytes: {moved / 1e6:.1f} MB of K and V read once, {workspace / 1e6:.2f} MB of workspace")
    print(f"  model: {cycles_per_key} cycles per key and warp ({'next key prefetched' if prefetch else 'no prefetch'}), "
          f"{row_bytes} bytes per key")
    print(f"  ~{reachable / 1e9:.0f} GB/s of {gpu['bandwidth'] / 1e9:.0f} GB/s = ~{reachable / gpu['bandwidth']:.0%} "
          f"(kernel ~{moved / reachable * 1e6:.0f} us if it reached it)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--hq", type=int, default=32)
    parser.add_argument("--hkv", type=int, default=8)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--t-seq", type=int, default=4096)
    parser.add_argument("--ptxas-log", default=os.path.join("build", "cuda.log"))
    args = parser.parse_args()
    if not qd.cuda_available():
        raise SystemExit("no CUDA device (cuda_available() is False)")
    from cudart import rt

    batch, hq, hkv, t_seq, dim = args.batch, args.hq, args.hkv, args.t_seq, args.dim
    rng = np.random.default_rng(0)
    q = rng.standard_normal((batch, hq, dim)).astype(np.float32)
    k = rng.standard_normal((batch, hkv, t_seq, dim)).astype(np.float32)
    v = rng.standard_normal((batch, hkv, t_seq, dim)).astype(np.float32)
    lens = np.full(batch, t_seq, np.int32)

    ptrs = [rt.upload(a) for a in (q, k, v, lens)] + [rt.malloc(q.nbytes)]
    dq, dk, dv, dl, dout = ptrs

    def raw():
        qd.attention_decode_launch(dq, dk, dv, dl, dout, batch, hq, hkv, t_seq, dim)
        rt.synchronize()

    try:
        raw()  # allocates the workspace of the shape once
        device = best_seconds(raw, args.repeat)
        got = rt.download(dout, q.shape, np.float32)
    finally:
        for p in ptrs:
            rt.free(p)
    staged = best_seconds(lambda: qd.attention_decode(q, k, v, lens, batch, hq, hkv, t_seq, dim), args.repeat)
    cpu = best_seconds(lambda: qd.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, t_seq, dim), args.repeat)
    formula = best_seconds(lambda: numpy_decode(q, k, v, lens), args.repeat)
    worst = np.abs(got - numpy_decode(q, k, v, lens)).max()

    print(f"decode: batch {batch}, {hq} query heads, {hkv} kv heads, dim {dim}, {t_seq} rows; "
          f"best of {args.repeat}; device max |diff| vs numpy {worst:.2e}")
    print(f"raw launcher + sync   {device * 1e3:10.2f} ms")
    print(f"staged                {staged * 1e3:10.2f} ms   staged / raw = {staged / device:.2f}")
    print(f"attention_decode_cpu  {cpu * 1e3:10.2f} ms   cpu / raw = {cpu / device:.2f}")
    print(f"numpy float32         {formula * 1e3:10.2f} ms   numpy / raw = {formula / device:.2f}")

    group, chunks = hq // hkv, lane_chunk_bound(dim)
    kernel = f"attn_split_kernel<{group}, float, {chunks}>"
    for name, gpu in GPUS.items():
        figures = ptxas_figures(args.ptxas_log, group, chunks, gpu["arch"])
        if figures is None:
            print(f"\n{name}: no ptxas figures of {kernel} in {args.ptxas_log}; no estimate")
            continue
        print(f"\n{name} estimate (a model, not a measurement) for {kernel}:")
        bandwidth_estimate(args, gpu, *figures)


if __name__ == "__main__":
    main()
