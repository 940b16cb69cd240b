"""Top-k (k = 50), top-p (p = 0.9) and argmax over a 128k vocabulary through the raw launchers:
time per call (enqueue and wait), and device launches and synchronisations per call as the host
device counts them.

    PYTHONPATH=<build>/python:tests python bench/selection_bench.py [--calls N]
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import _quandrel as qd  # noqa: E402
import cudart  # noqa: E402

VOCAB = 128 * 1024
COUNTERS = (
    "launches", "graph_launches", "stream_syncs", "device_syncs", "event_syncs", "memcpy_calls"
)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20)
    args = parser.parse_args()
    if not qd.cuda_available():
        print("no CUDA device: nothing to measure")
        return
    rt = cudart.rt if hasattr(cudart, "rt") else cudart.Runtime()
    host_device = getattr(rt, "host_device", False)

    rng = np.random.default_rng(0)
    logits = rng.standard_normal(VOCAB).astype(np.float32) * 3
    probs = np.exp(logits - logits.max())
    probs = (probs / probs.sum()).astype(np.float32)
    x = rt.upload(logits)
    px = rt.upload(probs)
    vals = rt.malloc(4 * VOCAB)
    idxs = rt.malloc(8 * VOCAB)
    count = rt.malloc(4)
    out = rt.malloc(4)
    stream = rt.stream_create(non_blocking=True)

    cases = [
        ("topk k=50", lambda: qd.topk_launch(x, vals, idxs, VOCAB, 50, stream)),
        ("topp p=0.9", lambda: qd.topp_select_launch(px, vals, idxs, VOCAB, 0.9, count, stream)),
        ("argmax", lambda: qd.argmax_launch(x, out, VOCAB, stream)),
    ]
    target = "host device" if host_device else "cuda"
    print(f"vocabulary {VOCAB}, {args.calls} calls each, {target}")
    header = f"{'operation':<12} {'ms/call':>9}" + "".join(f" {c:>15}" for c in COUNTERS)
    print(header)
    for name, call in cases:
        call()  # warm-up: workspace, graph recording
        rt.stream_synchronize(stream)
        if host_device:
            rt.reset_counters()
        start = time.perf_counter()
        for _ in range(args.calls):
            call()
            rt.stream_synchronize(stream)
        elapsed = (time.perf_counter() - start) / args.calls
        line = f"{name:<12} {elapsed * 1e3:>9.3f}"
        if host_device:
            # the benchmark's own stream_synchronize is one of the stream_syncs per call
            line += "".join(f" {rt.counter(c) / args.calls:>15.2f}" for c in COUNTERS)
        print(line)

    for ptr in (x, px, vals, idxs, count, out):
        rt.free(ptr)
    rt.stream_destroy(stream)


if __name__ == "__main__":
    main()
