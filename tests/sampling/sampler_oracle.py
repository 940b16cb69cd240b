"""An independent numpy model of the sampling strategies: the draw, the order, each strategy's kept
set, and the walk that turns a draw into a token.

Float32 steps are done in float32 (running sums with np.cumsum, which adds in order), double steps
in float64. A strategy function returns a `Kept`: the tokens that may be drawn, in walk order, with
their weights and the kept mass; `token_for_seed` walks it for one seed and `probabilities` gives
the distribution a good sampler must follow.
"""

from dataclasses import dataclass

import numpy as np

MASK64 = (1 << 64) - 1
GOLDEN_GAMMA = 0x9E3779B97F4A7C15
MIX1 = 0xBF58476D1CE4E5B9
MIX2 = 0x94D049BB133111EB
XTC_TAG = 0x58544300  # "XTC\0"

f32 = np.float32


# ---- the draw -------------------------------------------------------------------------------


def mix64(seed):
    """The first SplitMix64 output for state `seed` (before scaling)."""
    z = (seed + GOLDEN_GAMMA) & MASK64
    z = ((z ^ (z >> 30)) * MIX1) & MASK64
    z = ((z ^ (z >> 27)) * MIX2) & MASK64
    return z ^ (z >> 31)


def splitmix_uniform(seed):
    """(z >> 11) * 2^-53 exactly in double (both factors are exact), rounded to float32."""
    return f32((mix64(seed & MASK64) >> 11) * 2.0**-53)


def _undo_xorshift(z, shift):
    x = z
    for _ in range(64 // shift + 1):
        x = z ^ (x >> shift)
    return x & MASK64


def seed_mixing_to(z):
    """The seed whose mixed value is z: the mixing steps run backwards."""
    z = _undo_xorshift(z, 31)
    z = (z * pow(MIX2, -1, 1 << 64)) & MASK64
    z = _undo_xorshift(z, 27)
    z = (z * pow(MIX1, -1, 1 << 64)) & MASK64
    z = _undo_xorshift(z, 30)
    return (z - GOLDEN_GAMMA) & MASK64


# z >> 11 == 0 draws exactly 0.0; z >> 11 == 2^53 - 1 lies 2^-53 below 1 and rounds to 1.0f.
SEED_DRAW_ZERO = seed_mixing_to(0)
SEED_DRAW_ONE = seed_mixing_to(MASK64)


def as_signed(seed):
    """The int64 whose bit pattern is the unsigned seed (the batched functions take int64)."""
    return seed - (1 << 64) if seed >= 1 << 63 else seed


# ---- the order and the weights ------------------------------------------------------------------


def scaled(logits, t=1.0):
    """s_i = (1/t as float32) * logit_i, one float32 product each."""
    scale = f32(1.0) / f32(t)
    return np.asarray(logits, f32) * scale


def order(s):
    """Descending scaled value, ascending index among equal values (-0 equals +0). No NaN."""
    s = np.asarray(s, f32)
    assert not np.isnan(s).any(), "the oracle orders rows without NaN only"
    return np.argsort(-s, kind="stable")  # -0 == +0 compare equal and keep their index order


def ordered(logits, t=1.0):
    """(order, scaled values in order, float32 weights exp(s_j - s_top) in order)."""
    s = scaled(logits, t)
    o = order(s)
    ss = s[o]
    with np.errstate(invalid="ignore", over="ignore"):
        w = np.exp((ss - ss[0]).astype(f32)).astype(f32)
    return o, ss, w


def running(w):
    """Sequential float32 running sums."""
    return np.cumsum(np.asarray(w, f32), dtype=f32)


def leading_count(mask):
    """How many leading entries of a boolean mask are True."""
    bad = np.nonzero(~np.asarray(mask, bool))[0]
    return int(bad[0]) if len(bad) else len(mask)


@dataclass
class Kept:
    tokens: np.ndarray  # vocabulary indices in walk order
    weights: np.ndarray  # their weights (float32, or float64 for a double walk)
    mass: float  # the kept mass the draw scales
    double: bool = False  # typical walks in double precision

    def token_for_seed(self, seed):
        u = splitmix_uniform(seed)
        if self.double:
            target = float(u) * float(self.mass)
            sums = np.cumsum(self.weights.astype(np.float64))
        else:
            target = f32(u) * f32(self.mass)
            sums = running(self.weights)
        hits = np.nonzero(sums >= target)[0]
        return int(self.tokens[hits[0]] if len(hits) else self.tokens[-1])

    def probabilities(self):
        total = float(np.sum(self.weights, dtype=np.float64))
        return {int(t): float(w) / total for t, w in zip(self.tokens, self.weights) if w > 0}


def _prefix(o, w, count, mass=None):
    count = max(count, 1)
    kept_w = w[:count]
    return Kept(o[:count], kept_w, running(kept_w)[-1] if mass is None else mass)


# ---- the strategies -------------------------------------------------------------------------------


def topk(logits, k, t=1.0):
    o, _, w = ordered(logits, t)
    return _prefix(o, w, min(k, len(o)))


def topp(logits, p, t=1.0):
    o, _, w = ordered(logits, t)
    sums = running(w)
    nucleus = sums[-1] * f32(p)
    reached = np.nonzero(sums >= nucleus)[0]
    if not len(reached):
        return Kept(o, w, f32(0.0))
    return _prefix(o, w, int(reached[0]) + 1)


def minp(logits, min_p, t=1.0):
    o, _, w = ordered(logits, t)
    return _prefix(o, w, leading_count(~(f32(min_p) > w)))


def _prefix_or_top(o, w, count):
    return _prefix(o, w, count) if count else Kept(o[:1], w[:1], f32(0.0))


def topa(logits, top_a, t=1.0):
    o, _, w = ordered(logits, t)
    total = np.cumsum(w.astype(np.float64))[-1]
    threshold = float(f32(top_a)) / (total * total)
    return _prefix_or_top(o, w, leading_count(~(threshold > w.astype(np.float64) / total)))


def entropy_sums(ss, w):
    """S and E of eta and typical; entries of zero weight (masked tokens) add nothing."""
    live = w > 0
    w64 = w[live].astype(np.float64)
    d = ss[live].astype(np.float64) - float(ss[0])
    return float(np.cumsum(w64)[-1]), float(np.cumsum(d * w64)[-1])


def eta(logits, eta_value, t=1.0):
    o, ss, w = ordered(logits, t)
    S, E = entropy_sums(ss, w)
    entropy = np.log(S) - E / S
    threshold = min(1.0, np.exp(-entropy)) * float(f32(eta_value))
    return _prefix_or_top(o, w, leading_count(~(threshold > w.astype(np.float64) / S)))


def nsigma(logits, nsigma_value, t=1.0):
    """Mean and population deviation over the unmasked scaled logits."""
    o, ss, w = ordered(logits, t)
    top = float(ss[0])
    d = ss.astype(np.float64) - top
    d = d[np.isfinite(d)]
    mean = np.cumsum(d)[-1] / len(d)
    var = max(np.cumsum(d * d)[-1] / len(d) - mean * mean, 0.0)
    threshold = (top + mean) - np.sqrt(var) * float(f32(nsigma_value))
    return _prefix_or_top(o, w, leading_count(~(threshold > ss.astype(np.float64))))


def tfs(logits, z, t=1.0):
    o, _, w = ordered(logits, t)
    n = len(o)
    if n < 3:
        return _prefix(o, w, n)
    S = np.cumsum(w.astype(np.float64))[-1]
    p = (w.astype(np.float64) / S).astype(f32)
    d = np.abs(((p[1:-1] + p[1:-1]) - p[:-2]) - p[2:]).astype(f32)
    largest = f32(max(0.0, np.nanmax(d)))
    count = n
    if largest > 0:
        threshold = f32((1.0 - float(f32(z))) * float(largest))
        below = np.nonzero(d < threshold)[0]
        if len(below):
            count = int(below[0]) + 2
    return _prefix(o, w, count)


def typical(logits, typical_value, t=1.0):
    o, ss, w = ordered(logits, t)
    n = len(o)
    S, E = entropy_sums(ss, w)
    dev = np.abs((ss.astype(np.float64) - float(ss[0])) - E / S)
    start = int(np.argmin(dev))  # the first of equal minima
    lo = hi = start
    mass = float(w[start])
    wanted = float(f32(typical_value)) * S
    while wanted > mass and not (lo == 0 and hi == n - 1):
        if lo == 0:
            right = True
        elif hi == n - 1:
            right = False
        else:
            right = dev[hi + 1] < dev[lo - 1]  # ties grow to the left
        if right:
            hi += 1
            mass += float(w[hi])
        else:
            lo -= 1
            mass += float(w[lo])
    return Kept(o[lo : hi + 1], w[lo : hi + 1].astype(np.float64), mass, double=True)


def xtc_fires(probability, seed):
    return f32(probability) > splitmix_uniform(seed ^ XTC_TAG)


def xtc(logits, top_n, probability, t=1.0, seed=0, fired=None):
    """The kept tail for one seed (or for a given trigger outcome): never skips past the last
    token of positive weight."""
    o, _, w = ordered(logits, t)
    fired = xtc_fires(probability, seed) if fired is None else fired
    skip = 0
    if fired:
        skip = min(len(o) - 1, top_n)
        positive = np.nonzero(w > 0)[0]
        if len(positive):
            skip = min(skip, int(positive[-1]))
    return Kept(o[skip:], w[skip:], running(w[skip:])[-1])


def mirostat(logits, mu, t=1.0):
    """The kept prefix and the float32 total S (for the mu update)."""
    o, _, w = ordered(logits, t)
    total = running(w)[-1]
    threshold = np.exp2(f32(-f32(mu))) * total
    count = leading_count(w >= threshold)
    if count == 0:
        return Kept(o[:1], w[:1], w[0]), total
    return _prefix(o, w, count), total


def mirostat_update(mu, tau, eta_value, total, drawn_weight):
    surprise = np.log2(f32(total)) - np.log2(f32(drawn_weight))
    return f32(f32(mu) - (f32(surprise) - f32(tau)) * f32(eta_value))


# ---- statistics ---------------------------------------------------------------------------------


def chi_square_agrees(tokens, probabilities, z=3.72):
    """Pearson's statistic of the drawn tokens against the expected distribution, bins with an
    expected count below 5 pooled, under the Wilson-Hilferty quantile at z (3.72: p = 1e-4).
    Tokens outside the distribution fail outright."""
    tokens = np.asarray(tokens)
    n = len(tokens)
    assert set(tokens.tolist()) <= set(probabilities), "a token outside the kept set was drawn"
    observed, expected = [], []
    pool_o = pool_e = 0.0
    for token, prob in sorted(probabilities.items(), key=lambda kv: -kv[1]):
        count = float(np.count_nonzero(tokens == token))
        if prob * n >= 5:
            observed.append(count)
            expected.append(prob * n)
        else:
            pool_o += count
            pool_e += prob * n
    if pool_e > 0:
        observed.append(pool_o)
        expected.append(pool_e)
    df = len(expected) - 1
    if df < 1:
        return True
    stat = sum((o - e) ** 2 / e for o, e in zip(observed, expected))
    limit = df * (1 - 2 / (9 * df) + z * np.sqrt(2 / (9 * df))) ** 3
    return stat < limit
