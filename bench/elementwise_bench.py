"""Staged calls against the CPU references for two representative shapes: row softmax over
64 x 32000 (a batch of vocabulary rows) and SiLU over 1M elements.

Run with the module on PYTHONPATH, e.g.
    PYTHONPATH=/path/to/build/python python bench/elementwise_bench.py [--repeat N]
On the host-device build the staged call runs the kernels on the CPU implementation of the runtime,
so the ratio shows what the device path costs there; on a GPU it shows the staging overhead plus the
kernels. The first staged call of a softmax shape tunes its block size and is timed separately.
"""

import argparse
import time

import numpy as np

import _quandrel as qd
from timing import median_seconds




def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    if not qd.cuda_available():
        raise SystemExit("no CUDA device: cuda_available() is False")

    rng = np.random.default_rng(0)
    logits = rng.normal(0.0, 4.0, (64, 32000)).astype(np.float32)
    values = rng.normal(0.0, 3.0, 1 << 20).astype(np.float32)

    start = time.perf_counter()
    qd.softmax(logits)
    first = time.perf_counter() - start

    cases = [
        ("softmax 64 x 32000", lambda: qd.softmax_cpu(logits), lambda: qd.softmax(logits)),
        ("silu 1M", lambda: qd.silu_cpu(values), lambda: qd.silu(values)),
    ]
    print(f"{'case':<22}{'cpu ms':>10}{'staged ms':>12}{'staged/cpu':>12}")
    for name, cpu, staged in cases:
        staged()  # warm
        t_cpu = median_seconds(cpu, args.repeat)
        t_staged = median_seconds(staged, args.repeat)
        print(f"{name:<22}{t_cpu * 1e3:>10.2f}{t_staged * 1e3:>12.2f}{t_staged / t_cpu:>12.2f}")
    print(f"first staged softmax 64 x 32000 (includes tuning): {first * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
