"""Each single-row sampler's staged call at a 128k vocabulary, on whatever device the module was
built for (the host device's CPU runtime on a machine without a GPU).

Run with the module on PYTHONPATH, e.g.
    PYTHONPATH=/path/to/build/python python bench/sampler_bench.py [--repeat N] [--vocab N]
Two rows: a peaked one (a few dozen likely tokens, the common decode case: one attempt) and a flat
one whose kept sets reach past the first window of 1024 candidates (growth: several attempts). The
attempt count of each call is printed from the host device's counters when they are available. Where
the CPU flavour of a strategy is built, its time is printed too, with the staged/cpu ratio.
"""

import argparse

import numpy as np

import _quandrel as qd
from timing import median_seconds

SAMPLERS = [
    # name, staged call, tail kernel
    ("top-k 40", lambda x: qd.sample_topk(x, 40, seed=1), "sample_topk_serial_kernel",
     lambda x: qd.sample_topk_cpu(x, 40, seed=1)),
    ("top-p 0.9", lambda x: qd.sample_topp(x, 0.9, seed=1), "sample_serial_kernel",
     lambda x: qd.sample_topp_cpu(x, 0.9, seed=1)),
    ("min-p 0.05", lambda x: qd.sample_minp(x, 0.05, seed=1), "sample_minp_serial_kernel",
     lambda x: qd.sample_minp_cpu(x, 0.05, seed=1)),
    ("top-a 0.2", lambda x: qd.sample_topa(x, 0.2, seed=1), "sample_topa_serial_kernel",
     lambda x: qd.sample_topa_cpu(x, 0.2, seed=1)),
    ("mirostat mu 10", lambda x: qd.sample_mirostat(x, 10.0, seed=1),
     "sample_mirostat_serial_kernel", lambda x: qd.sample_mirostat_cpu(x, 10.0, seed=1)),
    ("n-sigma 1", lambda x: qd.sample_nsigma(x, 1.0, seed=1), "sample_nsigma_serial_kernel",
     lambda x: qd.sample_nsigma_cpu(x, 1.0, seed=1)),
    ("eta 0.1", lambda x: qd.sample_eta(x, 0.1, seed=1), "sample_eta_serial_kernel",
     lambda x: qd.sample_eta_cpu(x, 0.1, seed=1)),
    ("typical 0.9", lambda x: qd.sample_typical(x, 0.9, seed=1), "sample_typical_serial_kernel",
     lambda x: qd.sample_typical_cpu(x, 0.9, seed=1)),
    ("tail-free 0.95", lambda x: qd.sample_tfs(x, 0.95, seed=1), "sample_tfs_serial_kernel",
     lambda x: qd.sample_tfs_cpu(x, 0.95, seed=1)),
    ("xtc 2 / 0.5", lambda x: qd.sample_xtc(x, 2, 0.5, seed=1), "sample_xtc_serial_kernel",
     lambda x: qd.sample_xtc_cpu(x, 2, 0.5, seed=1)),
]


def host_device_counters():
    try:
        from cudart import runtime

        rt = runtime()
        return rt if rt.host_device else None
    except Exception:  # no runtime library reachable: run without attempt counts
        return None


def attempts(rt, call, x, tail):
    if rt is None:
        return "-"
    rt.reset_counters()
    call(x)
    count = rt.launch_count(tail)
    if tail == "sample_serial_kernel":  # top-p samples a long row's first window while emitting it
        count += rt.launch_count("emit_finish_kernel")
    return str(count)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--vocab", type=int, default=131072)
    args = parser.parse_args()
    if not qd.cuda_available():
        raise SystemExit("no CUDA device: cuda_available() is False")
    rng = np.random.default_rng(0)
    peaked = rng.normal(0.0, 1.0, args.vocab).astype(np.float32)
    peaked[rng.choice(args.vocab, 30, replace=False)] += 12.0
    flat = rng.normal(0.0, 0.3, args.vocab).astype(np.float32)
    rt = host_device_counters()
    print(f"vocabulary {args.vocab}, median of {args.repeat}")
    header = f"{'sampler':<16}{'row':<8}{'attempts':>9}{'staged ms':>11}{'cpu ms':>9}"
    print(header + f"{'staged/cpu':>12}")
    for name, staged, tail, cpu in SAMPLERS:
        for row_name, x in (("peaked", peaked), ("flat", flat)):
            staged(x)  # warm: workspace, argument ring
            tries = attempts(rt, staged, x, tail)
            t_staged = median_seconds(lambda: staged(x), args.repeat)
            try:
                t_cpu = median_seconds(lambda: cpu(x), args.repeat)
                cpu_ms, ratio = f"{t_cpu * 1e3:.2f}", f"{t_staged / t_cpu:.2f}"
            except AttributeError:  # the CPU flavour is not built
                cpu_ms, ratio = "-", "-"
            print(f"{name:<16}{row_name:<8}{tries:>9}{t_staged * 1e3:>11.2f}{cpu_ms:>9}{ratio:>12}")


if __name__ == "__main__":
    main()
