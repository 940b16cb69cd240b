"""Prefill attention: the tiled kernel against the tensor-core kernel and against attention_prefill_cpu.

Usage: PYTHONPATH=<build>/python:tests python bench/attention_prefill_bench.py [--seq 512] [--heads 32]
       [--dim 128] [--full] [--repeats 3]
Times raw launches on device memory (launch to device idle, no copies): the float32 launcher runs
the tiled kernel, the bfloat16 and float16 launchers the tensor-core kernel at dim 32, 64 or 128.
Prints the median of each and the ratios. On the host-device build this measures the host device
(a CPU running the GPU kernels), so the ratios say what the emulation costs, not what a GPU does.
"""

import argparse
import time

import ml_dtypes
import numpy as np

import _quandrel as qd
from cudart import runtime
from timing import median_seconds

LAUNCHERS = {
    "tiled (float32)": ("attention_prefill_launch", np.float32),
    "tensor-core (bfloat16)": ("attention_prefill_launch_bf16", ml_dtypes.bfloat16),
    "tensor-core (float16)": ("attention_prefill_launch_fp16", np.float16),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seq", type=int, default=512)
    parser.add_argument("--heads", type=int, default=32)
    parser.add_argument("--kv-heads", type=int, default=None, help="default: --heads")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--full", action="store_true", help="no causal mask")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    if not qd.cuda_available():
        raise SystemExit("no CUDA device (cuda_available() is False)")
    rt = runtime()
    causal = not args.full
    seq, hq, dim = args.seq, args.heads, args.dim
    hkv = args.kv_heads or hq
    rng = np.random.default_rng(0)
    q = rng.uniform(-1, 1, (1, hq, seq, dim)).astype(np.float32)
    k = rng.uniform(-1, 1, (1, hkv, seq, dim)).astype(np.float32)
    v = rng.uniform(-1, 1, (1, hkv, seq, dim)).astype(np.float32)

    cpu_out = qd.attention_prefill_cpu(q, k, v, 1, hq, hkv, seq, dim, causal)
    cpu = median_seconds(lambda: qd.attention_prefill_cpu(q, k, v, 1, hq, hkv, seq, dim, causal), args.repeats)

    times = {}
    for label, (name, dtype) in LAUNCHERS.items():
        launcher = getattr(qd, name)
        ptrs = [rt.upload(x.astype(dtype)) for x in (q, k, v)]
        out = rt.malloc(q.size * np.dtype(dtype).itemsize)
        try:
            def run():
                launcher(*ptrs, out, 1, hq, hkv, seq, dim, causal)
                rt.synchronize()

            run()
            got = rt.download(out, q.shape, dtype).astype(np.float32)
            worst = float(np.max(np.abs(got - cpu_out)))
            times[label] = median_seconds(run, args.repeats)
        finally:
            for p in ptrs + [out]:
                rt.free(p)
        print(f"{label:24s} {times[label] * 1e3:10.1f} ms   max |out - cpu| = {worst:.2e}")

    print(f"{'attention_prefill_cpu':24s} {cpu * 1e3:10.1f} ms")
    print(f"prefill {seq} tokens, {hq} q heads / {hkv} kv heads, dim {dim}, "
          f"{'causal' if causal else 'full'}, median of {args.repeats}")
    tiled = times["tiled (float32)"]
    for label in ("tensor-core (bfloat16)", "tensor-core (float16)"):
        print(f"  tiled / {label:24s} = {tiled / times[label]:.2f}")
    for label, t in times.items():
        print(f"  {label:24s} / cpu   = {t / cpu:.2f}")


if __name__ == "__main__":
    start = time.perf_counter()
    main()
    print(f"total {time.perf_counter() - start:.1f} s")
