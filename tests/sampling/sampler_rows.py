"""Rows for the sampler tests whose answers are exact, and the raw-flavour call on device memory.

A level-k logit is the float32 v with v * 1.4426950 == -k exactly, so its window weight relative
to a level-0 top is exactly 2^-k and every running sum of a few levels is exact."""

import numpy as np

from cudart import DeviceArray
from device_sampler_model import LOG2E

f32 = np.float32


def level_logit(k):
    v = f32(-k / float(LOG2E))
    for candidate in (v, np.nextafter(v, f32(0)), np.nextafter(v, f32(-np.inf))):
        if f32(candidate * LOG2E) == f32(-k):
            return f32(candidate)
    raise AssertionError(f"no float32 logit of level {k}")


def level_row(levels, seed=0, masked=0):
    """(level, count) pairs laid out in a shuffled row, plus `masked` -inf entries."""
    parts = [np.full(count, level_logit(k), f32) for k, count in levels]
    parts.append(np.full(masked, -np.inf, f32))
    x = np.concatenate(parts)
    np.random.default_rng(seed).shuffle(x)
    return x


def narrowed_moments_row(seed=9):
    """40 entries of level 0 and 40 of level 1 among 1020 masked ones (n = 1100): the first window
    of 1024 is narrowed by the rounds, already at the top digit (all 1020 masked keys share it).
    Over the 80 unmasked entries n-sigma keeps level 1 for nsigma >= 1; a count of 87 (the digit 7
    added) would need nsigma >= 1.08."""
    return level_row([(0, 40), (1, 40)], seed=seed, masked=1020)


def raw(launch, x, *args, **kwargs):
    """The raw flavour on a device copy of x (device memory from the runtime's own allocator)."""
    x = np.ascontiguousarray(x, f32)
    with DeviceArray(x) as dx:
        return launch(dx.ptr, len(x), *args, **kwargs)


SEEDS = (0, 1, 7, 12345, 2**63 + 5, 2**64 - 1)


def assert_flavours_agree(model, staged, launch, x, *params, t=1.0, seeds=SEEDS):
    """Staged and raw flavours give the model's token for every seed."""
    for seed in seeds:
        want = model(x, *params, t=t, seed=seed)
        assert staged(x, *params, t=t, seed=seed) == want, seed
        assert raw(launch, x, *params, t=t, seed=seed) == want, seed


def assert_matches_cpu(cpu, staged, x, *params, t=1.0, seeds=SEEDS):
    for seed in seeds:
        assert staged(x, *params, t=t, seed=seed) == cpu(x, *params, t=t, seed=seed), seed


def chi_square(counts, probs):
    expected = np.asarray(probs, np.float64) * np.sum(counts)
    return float(np.sum((np.asarray(counts) - expected) ** 2 / expected))
