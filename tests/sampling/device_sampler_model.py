"""An independent numpy model of the device samplers: each strategy's kept set judged on the whole
sorted row (the answer every grown window must agree with), with the device's float32 steps.

Masses are summed in float64 and rounded once; the device adds them in another order, so the model
is used on rows whose decisions sit far from any rounding boundary."""

import numpy as np

from sampler_oracle import XTC_TAG, scaled, splitmix_uniform  # the draw and the scale are shared
from selection_oracle import selection_order

LOG2E = np.float32(1.4426950)
f32 = np.float32


class Row:
    """A row in selection order with its float32 window weights and row masses."""

    def __init__(self, x, t=1.0):
        self.s = scaled(x, t)
        self.n = len(self.s)
        self.order = selection_order(self.s)
        v = self.s[self.order]
        with np.errstate(invalid="ignore", over="ignore"):
            self.w = np.exp2(((v - v[0]) * LOG2E).astype(f32)).astype(f32)
            d = (self.s - v[0]).astype(np.float64)
            e = np.exp2((d.astype(f32) * LOG2E).astype(f32)).astype(np.float64)
            weighty = e != 0  # a zero weight adds nothing to T or S
            self.total = f32(e[weighty].sum())
            self.sum_wd = f32((e * d)[weighty].sum())
            unmasked = d != -np.inf  # masked entries are no part of the moments
            self.live = int(unmasked.sum())
            self.sum_d = d[unmasked].sum()
            self.sum_d2 = (d * d)[unmasked].sum()

    def token(self, position):
        return int(self.order[position])

    def draw(self, first, last, mass, seed):
        """The first position of [first, last] whose float32 running sum reaches mass * u."""
        target = f32(mass) * splitmix_uniform(seed)
        acc = np.cumsum(self.w[first:last + 1], dtype=f32)
        hits = np.nonzero(acc >= target)[0]
        return first + int(hits[0]) if len(hits) else last

    def prefix_draw(self, kept, seed, top_mass_when_empty=False):
        if kept == 0:
            mass = self.w[0] if top_mass_when_empty else f32(0)
            return self.draw(0, 0, mass, seed)
        mass = np.cumsum(self.w[:kept], dtype=f32)[-1]
        return self.draw(0, kept - 1, mass, seed)

    def kept_while(self, threshold):
        """Leading positions with not (w < threshold): a NaN weight is kept."""
        fails = np.nonzero(self.w < f32(threshold))[0]
        return int(fails[0]) if len(fails) else self.n


def topk(x, k, t=1.0, seed=0):
    r = Row(x, t)
    return r.token(r.prefix_draw(min(k, r.n), seed))


def topp(x, p, t=1.0, seed=0):
    r = Row(x, t)
    goal = r.total * f32(p)
    hits = np.nonzero(np.cumsum(r.w, dtype=f32) >= goal)[0]
    return r.token(r.prefix_draw(int(hits[0]) + 1 if len(hits) else r.n, seed))


def minp(x, min_p, t=1.0, seed=0):
    r = Row(x, t)
    return r.token(r.prefix_draw(max(r.kept_while(f32(min_p)), 1), seed))


def topa(x, top_a, t=1.0, seed=0):
    r = Row(x, t)
    return r.token(r.prefix_draw(r.kept_while(f32(top_a) / r.total), seed))


def mirostat(x, mu, tau=5.0, eta=0.1, t=1.0, seed=0):
    r = Row(x, t)
    mu, tau, eta = f32(mu), f32(tau), f32(eta)
    kept = r.kept_while(r.total * np.exp2(-mu))
    pos = r.prefix_draw(kept, seed, top_mass_when_empty=True)
    with np.errstate(divide="ignore"):
        new_mu = mu - eta * ((np.log2(r.total) - np.log2(r.w[pos])) - tau)
    return r.token(pos), float(f32(new_mu))


def nsigma(x, nsigma, t=1.0, seed=0):
    r = Row(x, t)
    mean = r.sum_d / r.live
    var = max(r.sum_d2 / r.live - mean * mean, 0.0)
    threshold = np.exp(f32(mean) - f32(np.sqrt(var)) * f32(nsigma), dtype=f32)
    return r.token(r.prefix_draw(r.kept_while(threshold), seed))


def eta(x, eta, t=1.0, seed=0):
    r = Row(x, t)
    entropy = np.log(r.total) - r.sum_wd / r.total
    threshold = r.total * (min(f32(1), np.exp(-entropy)) * f32(eta))
    return r.token(r.prefix_draw(r.kept_while(threshold), seed))


def typical(x, typical, t=1.0, seed=0):
    r = Row(x, t)
    o = r.sum_wd / r.total
    with np.errstate(divide="ignore"):
        dev = np.abs(np.log(r.w) - o).astype(f32)
    start = int(np.argmin(dev))  # first of the smallest
    lo = hi = start
    mass = r.w[start]
    goal = r.total * f32(typical)
    while mass < goal:
        if lo == 0 and hi == r.n - 1:
            break
        if lo == 0:
            right = True
        elif hi == r.n - 1:
            right = False
        else:
            right = dev[lo - 1] > dev[hi + 1]
        if right:
            hi += 1
            mass = f32(mass + r.w[hi])
        else:
            lo -= 1
            mass = f32(mass + r.w[lo])
    return r.token(r.draw(lo, hi, mass, seed))


def tfs(x, z, t=1.0, seed=0):
    r = Row(x, t)
    w = r.w
    d = np.abs(((w[1:-1] + w[1:-1]) - w[:-2]) - w[2:]).astype(f32) if r.n >= 3 else np.zeros(0, f32)
    largest = f32(d.max()) if len(d) and d.max() > 0 else f32(0)
    cut = r.n
    if largest > 0:
        below = np.nonzero(d < (f32(1) - f32(z)) * largest)[0]
        if len(below):
            cut = int(below[0]) + 2
    return r.token(r.prefix_draw(max(cut, 1), seed))


def xtc(x, top_n, probability, t=1.0, seed=0):
    if top_n == 0 or probability == 0:
        return minp(x, 1e-9, t, seed)
    r = Row(x, t)
    skip = 0
    if splitmix_uniform(seed ^ XTC_TAG) < f32(probability):
        skip = min(r.n - 1, top_n)
        while skip > 0 and not r.w[skip] > 0:
            skip -= 1
    mass = np.cumsum(r.w[skip:], dtype=f32)[-1]
    return r.token(r.draw(skip, r.n - 1, mass, seed))
