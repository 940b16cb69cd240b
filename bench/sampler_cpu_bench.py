"""The CPU reference samplers at a 128k vocabulary against numpy implementations of the same rules:
best time per call of each, and their ratio (reference / numpy; below 1 means the reference is
faster). Both sides order the whole row, compute the strategy's kept set and draw one token; the
numpy side is the test oracle (tests/sampling/sampler_oracle.py) with a vectorised typical interval.
The two must agree on the token, which the script checks.

    PYTHONPATH=<build>/python python bench/sampler_cpu_bench.py [--repeats N] [--rows R]
"""

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "sampling"))
sys.path.insert(0, HERE)

import _quandrel as qd  # noqa: E402
import sampler_oracle as oracle  # noqa: E402
from timing import best_seconds  # noqa: E402

VOCAB = 128 * 1024
SEED = 12345


def typical_numpy(x, typical, t, seed):
    """The interval grows towards the closer neighbour; deviations never decrease away from the
    start on either side, so the growth order is a stable merge of the two sides (ties left)."""
    o, ss, w = oracle.ordered(x, t)
    S, E = oracle.entropy_sums(ss, w)
    dev = np.abs((ss.astype(np.float64) - float(ss[0])) - E / S)
    start = int(np.argmin(dev))
    left = np.arange(start - 1, -1, -1)
    right = np.arange(start + 1, len(o))
    pos = np.concatenate([left, right])
    grow = pos[np.lexsort((np.r_[np.zeros(len(left)), np.ones(len(right))], dev[pos]))]
    mass = float(w[start]) + np.cumsum(w[grow].astype(np.float64))
    wanted = float(np.float32(typical)) * S
    steps = len(grow) if float(w[start]) < wanted else 0
    if steps:
        reached = np.nonzero(mass >= wanted)[0]
        steps = int(reached[0]) + 1 if len(reached) else len(grow)
    taken = np.r_[start, grow[:steps]]
    lo, hi = int(taken.min()), int(taken.max())
    total = float(w[start]) + (float(mass[steps - 1] - float(w[start])) if steps else 0.0)
    kept = oracle.Kept(o[lo : hi + 1], w[lo : hi + 1].astype(np.float64), total, double=True)
    return kept.token_for_seed(seed)


def single_row_cases(x, history):
    t = 0.8
    return [
        ("topk k=50", lambda: qd.sample_topk_cpu(x, 50, t, SEED),
         lambda: oracle.topk(x, 50, t).token_for_seed(SEED)),
        ("topp p=0.9", lambda: qd.sample_topp_cpu(x, 0.9, t, SEED),
         lambda: oracle.topp(x, 0.9, t).token_for_seed(SEED)),
        ("minp 0.05", lambda: qd.sample_minp_cpu(x, 0.05, t, SEED),
         lambda: oracle.minp(x, 0.05, t).token_for_seed(SEED)),
        ("topa 0.2", lambda: qd.sample_topa_cpu(x, 0.2, t, SEED),
         lambda: oracle.topa(x, 0.2, t).token_for_seed(SEED)),
        ("eta 0.1", lambda: qd.sample_eta_cpu(x, 0.1, t, SEED),
         lambda: oracle.eta(x, 0.1, t).token_for_seed(SEED)),
        ("nsigma 1.0", lambda: qd.sample_nsigma_cpu(x, 1.0, t, SEED),
         lambda: oracle.nsigma(x, 1.0, t).token_for_seed(SEED)),
        ("tfs z=0.95", lambda: qd.sample_tfs_cpu(x, 0.95, t, SEED),
         lambda: oracle.tfs(x, 0.95, t).token_for_seed(SEED)),
        ("typical 0.9", lambda: qd.sample_typical_cpu(x, 0.9, t, SEED),
         lambda: typical_numpy(x, 0.9, t, SEED)),
        ("xtc 2, 0.5", lambda: qd.sample_xtc_cpu(x, 2, 0.5, t, SEED),
         lambda: oracle.xtc(x, 2, 0.5, t, SEED).token_for_seed(SEED)),
        ("mirostat mu=5", lambda: qd.sample_mirostat_cpu(x, 5.0, 5.0, 0.1, t, SEED)[0],
         lambda: oracle.mirostat(x, 5.0, t)[0].token_for_seed(SEED)),
        ("dry 256 ids", lambda: qd.sample_dry_cpu(x, history, 2, 1.75, t, SEED),
         lambda: oracle.minp(oracle.dry_penalty(x, history.tolist(), 2, 1.75), 1e-9, t)
         .token_for_seed(SEED)),
    ]  # fmt: skip


def batched_cases(batch, rows, history):
    t = 0.8
    seeds = np.arange(rows, dtype=np.int64) + SEED
    offs = np.arange(rows + 1, dtype=np.int64) * len(history)
    ids = np.tile(history, rows)

    def decode_numpy():
        out = []
        for r in range(rows):
            row = batch[r].copy()
            for i in set(history.tolist()):
                v = batch[r, i]
                row[i] = v / np.float32(1.3) if v > 0 else v * np.float32(1.3)
            out.append(oracle.topp(row, 0.9, t).token_for_seed(int(seeds[r])))
        return np.array(out)

    return [
        (f"topp batched x{rows}",
         lambda: qd.sample_topp_batched_cpu(batch, rows, VOCAB, 0.9, t, seeds),
         lambda: np.array([oracle.topp(batch[r], 0.9, t).token_for_seed(int(seeds[r]))
                           for r in range(rows)])),
        (f"decode step x{rows}",
         lambda: qd.decode_step_batched_cpu(batch, rows, VOCAB, ids, offs, 1.3, 0.9, t, seeds),
         decode_numpy),
    ]  # fmt: skip


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--rows", type=int, default=8)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    x = (rng.standard_normal(VOCAB) * 3).astype(np.float32)
    x[rng.choice(VOCAB, VOCAB // 16, replace=False)] = -np.inf  # masked tokens, as in real use
    batch = (rng.standard_normal((args.rows, VOCAB)) * 3).astype(np.float32)
    history = rng.integers(0, 6, 256).astype(np.int64)  # a small alphabet: runs repeat

    print(f"vocabulary {VOCAB}, best of {args.repeats} calls")
    print(f"{'sampler':<18} {'reference ms':>13} {'numpy ms':>10} {'ratio':>7}")
    for name, reference, numpy_rule in single_row_cases(x, history) + batched_cases(
        batch, args.rows, history
    ):
        got, want = reference(), numpy_rule()
        agree = np.array_equal(np.asarray(got), np.asarray(want))
        ref_s = best_seconds(reference, args.repeats)
        np_s = best_seconds(numpy_rule, args.repeats)
        note = "" if agree else f"  (tokens differ: {got} vs {want})"
        print(f"{name:<18} {ref_s * 1e3:>13.2f} {np_s * 1e3:>10.2f} {ref_s / np_s:>7.2f}{note}")


if __name__ == "__main__":
    main()
