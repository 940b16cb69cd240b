"""Batched top-p and the batched decode step for 32 rows of a 128k vocabulary through the raw
launchers, against 32 single-row calls of the same rows: time per call, and launches and
synchronisations per group as the host device counts them.

    PYTHONPATH=<build>/python:tests python bench/batched_bench.py [--calls N]
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _quandrel as qd  # noqa: E402
import cudart  # noqa: E402
from timing import median_seconds  # noqa: E402

VOCAB = 128 * 1024
ROWS = 32
COUNTERS = ("launches", "stream_syncs", "memcpy_calls")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=3)
    args = parser.parse_args()
    if not qd.cuda_available():
        print("no CUDA device: nothing to measure")
        return
    rt = cudart.rt if hasattr(cudart, "rt") else cudart.Runtime()
    host_device = getattr(rt, "host_device", False)

    rng = np.random.default_rng(0)
    logits = (rng.standard_normal((ROWS, VOCAB)) * 3).astype(np.float32)
    seeds = np.arange(ROWS, dtype=np.int64) * 7919 + 1
    history = [rng.integers(0, VOCAB, size=64) for _ in range(ROWS)]
    offs = np.zeros(ROWS + 1, np.int64)
    offs[1:] = np.cumsum([len(h) for h in history])
    ids = np.concatenate(history).astype(np.int64)
    x = rt.upload(logits)
    row_ids = [rt.upload(h.astype(np.int64)) for h in history]
    stream = rt.stream_create(non_blocking=True)
    row_bytes = 4 * VOCAB

    def single_topp():
        for r in range(ROWS):
            qd.sample_topp_launch(x + r * row_bytes, VOCAB, 0.9, 1.0, int(seeds[r]), stream)

    def single_decode():
        for r in range(ROWS):
            qd.decode_step_launch(x + r * row_bytes, row_ids[r], VOCAB, len(history[r]), 1.3, 0.9,
                                  1.0, int(seeds[r]), stream)

    def batched_topp():
        return qd.sample_topp_batched_launch(x, ROWS, VOCAB, 0.9, 1.0, seeds, stream)

    def batched_decode():
        return qd.decode_step_batched_launch(x, ROWS, VOCAB, ids, offs, 1.3, 0.9, 1.0, seeds,
                                             stream)

    cases = [
        ("topp batched", batched_topp),
        ("topp 32 single", single_topp),
        ("decode batched", batched_decode),
        ("decode 32 single", single_decode),
    ]
    target = "host device" if host_device else "cuda"
    print(f"{ROWS} rows x vocabulary {VOCAB}, median of {args.calls} calls, {target}")
    print(f"{'operation':<17} {'ms/call':>10}" + "".join(f" {c:>13}" for c in COUNTERS))
    for name, call in cases:
        call()  # warm-up: workspace growth, argument ring
        if host_device:
            rt.reset_counters()
            call()
            counts = [rt.counter(c) for c in COUNTERS]
        seconds = median_seconds(call, args.calls)
        line = f"{name:<17} {seconds * 1e3:>10.2f}"
        if host_device:
            line += "".join(f" {c:>13}" for c in counts)
        print(line)

    rt.free(x)
    for ptr in row_ids:
        rt.free(ptr)
    rt.stream_destroy(stream)


if __name__ == "__main__":
    main()
