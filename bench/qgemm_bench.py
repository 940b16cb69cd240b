"""Times the int8 product qgemm (staged: upload, tuned kernel, download) against qgemm_cpu.

Usage: PYTHONPATH=<build>/python python bench/qgemm_bench.py [--size 256] [--repeats 5]
Prints the median wall time of each and their ratio (staged time / CPU reference time). The first
staged call of the shape tunes the tile variant and is left out of the timing.
"""

import argparse
import time

import numpy as np

import _quandrel as qd
from timing import median_seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=256, help="m = n = k")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    if not qd.cuda_available():
        raise SystemExit("no CUDA device (cuda_available() is False)")
    s = args.size
    rng = np.random.default_rng(0)
    a = rng.integers(-127, 128, s * s).astype(np.int8)
    b = rng.integers(-127, 128, s * s).astype(np.int8)

    start = time.perf_counter()
    first = qd.qgemm(a, b, s, s, s, 0.01, 0.02)
    tuning = time.perf_counter() - start
    if not np.array_equal(first, qd.qgemm_cpu(a, b, s, s, s, 0.01, 0.02)):
        raise SystemExit("qgemm and qgemm_cpu disagree")

    staged = median_seconds(lambda: qd.qgemm(a, b, s, s, s, 0.01, 0.02), args.repeats)
    cpu = median_seconds(lambda: qd.qgemm_cpu(a, b, s, s, s, 0.01, 0.02), args.repeats)
    print(f"qgemm {s} x {s} x {s}: first call (tuning) {tuning * 1e3:.1f} ms")
    print(f"  qgemm      {staged * 1e3:9.2f} ms (median of {args.repeats})")
    print(f"  qgemm_cpu  {cpu * 1e3:9.2f} ms (median of {args.repeats})")
    print(f"  ratio qgemm / qgemm_cpu = {staged / cpu:.2f}")


if __name__ == "__main__":
    main()
