"""Rows for the batched samplers whose masses do not depend on the order of float additions.

Every logit sits on a level L_j with float32(L_j * log2(e)) == -j, so its weight is exactly 2^-j and
every total, running sum and kept mass over a few thousand entries is exact: a row summed by many
blocks in any order gives the same numbers as the single-row sampler, and the tokens agree bit for
bit also on rows longer than 1024.
"""

import numpy as np

LOG2E = np.float32(1.4426950)
U64 = (1 << 64) - 1


def level(j):
    """The float32 nearest -j / log2(e) whose product with log2(e) rounds to exactly -j."""
    guess = np.float32(-j / float(LOG2E))
    up, down = np.nextafter(guess, np.float32(0)), np.nextafter(guess, np.float32(-np.inf))
    for candidate in (guess, up, down):
        if np.float32(candidate * LOG2E) == np.float32(-j):
            return candidate
    raise AssertionError(f"no float32 level for {j}")


LEVELS = np.array([level(j) for j in range(12)], dtype=np.float32)


def dyadic_rows(rng, rows, n, depth):
    """rows x n logits on levels 0 .. depth - 1, each row holding level 0."""
    picks = rng.integers(0, depth, size=(rows, n))
    picks[:, 0] = 0
    return LEVELS[picks]


def seeds_as_unsigned(seeds):
    return [int(s) & U64 for s in np.asarray(seeds).reshape(-1)]
