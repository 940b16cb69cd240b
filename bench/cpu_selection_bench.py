"""CPU references of top-k and top-p over a 128k float32 row, against numpy doing the same work
(argpartition then sort for top-k, argsort and cumsum for top-p), as ratios measured in one run.

    PYTHONPATH=<build>/python python bench/cpu_selection_bench.py [--repeats N]
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _quandrel as qd  # noqa: E402
from timing import best_seconds  # noqa: E402

VOCAB = 128 * 1024
K = 50
P = 0.9


def numpy_topk(x, k):
    part = np.argpartition(-x, k - 1)[:k]
    order = part[np.lexsort((part, -x[part]))]
    return x[order], order


def numpy_topp(probs, p):
    order = np.argsort(-probs, kind="stable")
    sums = np.cumsum(probs[order], dtype=np.float32)
    count = min(int(np.searchsorted(sums, np.float32(p))) + 1, len(order))
    return probs[order[:count]], order[:count]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=20)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    logits = (rng.standard_normal(VOCAB) * 3).astype(np.float32)
    probs = np.exp(logits - logits.max())
    probs = (probs / probs.sum()).astype(np.float32)

    # the two agree on these rows (no NaN, no ties that numpy would order otherwise)
    assert qd.topk_cpu(logits, K)[1].tolist() == numpy_topk(logits, K)[1].tolist()
    assert qd.topp_cpu(probs, P)[1].tolist() == numpy_topp(probs, P)[1].tolist()

    rows = [
        (f"topk_cpu(x, {K})", lambda: qd.topk_cpu(logits, K), lambda: numpy_topk(logits, K),
         "argpartition, then sort"),
        (f"topp_cpu(p, {P})", lambda: qd.topp_cpu(probs, P), lambda: numpy_topp(probs, P),
         "argsort and cumsum"),
    ]
    print(f"128k float32 row, best of {args.repeats} calls")
    print(f"| call | this module | numpy doing the same | ratio |")
    print(f"|---|---|---|---|")
    for name, ours, theirs, how in rows:
        t_ours = best_seconds(ours, args.repeats)
        t_numpy = best_seconds(theirs, args.repeats)
        print(f"| `{name}` | {t_ours * 1e3:.2f} ms | {t_numpy * 1e3:.2f} ms ({how}) | "
              f"{t_ours / t_numpy:.2f} |")


if __name__ == "__main__":
    main()
