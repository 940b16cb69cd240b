"""Staged RMSNorm against rmsnorm_cpu for 64 x 4096, as a ratio, and the tuner's first-call cost.

Run with the module on PYTHONPATH: python bench/rmsnorm_bench.py [--repeat N]. On the host-device
build this measures the host device itself (a CPU running the GPU kernels); on a GPU it measures the
staged call with its allocations and synchronous copies.
"""

import argparse

import numpy as np

import _quandrel as qd
from timing import best_seconds




def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=20)
    parser.add_argument("--rows", type=int, default=64)
    parser.add_argument("--cols", type=int, default=4096)
    args = parser.parse_args()
    if not qd.cuda_available():
        raise SystemExit("no CUDA device (cuda_available() is False)")

    rng = np.random.default_rng(0)
    x = rng.standard_normal((args.rows, args.cols)).astype(np.float32)
    w = np.ones(args.cols, np.float32)

    # First call of a fresh shape: tuning (3 + 8 runs of each of four block sizes) plus the call.
    first = best_seconds(lambda: qd.rmsnorm(x, w), 1)
    staged = best_seconds(lambda: qd.rmsnorm(x, w), args.repeat)
    cpu = best_seconds(lambda: qd.rmsnorm_cpu(x, w), args.repeat)

    print(f"shape {args.rows} x {args.cols}, best of {args.repeat}")
    print(f"rmsnorm_cpu          {cpu * 1e3:9.3f} ms")
    print(f"rmsnorm (staged)     {staged * 1e3:9.3f} ms   staged / cpu = {staged / cpu:.2f}")
    print(f"first call (tuning)  {first * 1e3:9.3f} ms   tuner cost = {(first - staged) * 1e3:.3f} ms")


if __name__ == "__main__":
    main()
