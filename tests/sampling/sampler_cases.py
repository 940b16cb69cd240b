"""The single-row strategies as cases: how to call each flavour, and the oracle's kept set for the
same parameters. Rows whose answer is exact (equal logits, dyadic weights, well separated values)
and random rows for the statistical checks."""

from dataclasses import dataclass

import numpy as np

import sampler_oracle as oracle

LN2 = np.log(2.0)


@dataclass
class Strategy:
    name: str  # sample_<name>_cpu, sample_<name>, sample_<name>_launch
    params: tuple  # the strategy's parameters, in call order
    model: object  # model(logits, t, seed) -> oracle.Kept

    @property
    def id(self):
        return f"{self.name}{self.params}"

    def call(self, module, logits, t, seed, suffix="_cpu"):
        fn = getattr(module, f"sample_{self.name}{suffix}")
        token = fn(np.asarray(logits, np.float32), *self.params, t, seed)
        return token[0] if isinstance(token, tuple) else token

    def expected(self, logits, t, seed):
        return self.model(logits, t, seed).token_for_seed(seed)

    def distribution(self, logits, t):
        """Token probabilities over all seeds (XTC mixes the fired and the quiet kept sets)."""
        if self.name == "xtc":
            top_n, probability = self.params
            fired = oracle.xtc(logits, top_n, probability, t, fired=True).probabilities()
            quiet = oracle.xtc(logits, top_n, probability, t, fired=False).probabilities()
            p = float(np.float32(probability))
            return {
                k: p * fired.get(k, 0.0) + (1 - p) * quiet.get(k, 0.0)
                for k in set(fired) | set(quiet)
            }
        return self.model(logits, t, 0).probabilities()


def _s(name, params, model):
    return Strategy(name, params, model)


def mirostat_kept(mu):
    return lambda x, t, seed: oracle.mirostat(x, mu, t)[0]


STRATEGIES = [
    _s("topk", (1,), lambda x, t, s: oracle.topk(x, 1, t)),
    _s("topk", (3,), lambda x, t, s: oracle.topk(x, 3, t)),
    _s("topk", (100000,), lambda x, t, s: oracle.topk(x, 100000, t)),
    _s("topp", (0.3,), lambda x, t, s: oracle.topp(x, 0.3, t)),
    _s("topp", (0.7,), lambda x, t, s: oracle.topp(x, 0.7, t)),
    _s("topp", (1.0,), lambda x, t, s: oracle.topp(x, 1.0, t)),
    _s("minp", (0.3,), lambda x, t, s: oracle.minp(x, 0.3, t)),
    _s("minp", (0.5,), lambda x, t, s: oracle.minp(x, 0.5, t)),
    _s("minp", (1.0,), lambda x, t, s: oracle.minp(x, 1.0, t)),
    _s("topa", (0.2,), lambda x, t, s: oracle.topa(x, 0.2, t)),
    _s("topa", (0.9,), lambda x, t, s: oracle.topa(x, 0.9, t)),
    _s("eta", (0.05,), lambda x, t, s: oracle.eta(x, 0.05, t)),
    _s("eta", (0.6,), lambda x, t, s: oracle.eta(x, 0.6, t)),
    _s("nsigma", (0.5,), lambda x, t, s: oracle.nsigma(x, 0.5, t)),
    _s("nsigma", (1.5,), lambda x, t, s: oracle.nsigma(x, 1.5, t)),
    _s("tfs", (0.5,), lambda x, t, s: oracle.tfs(x, 0.5, t)),
    _s("tfs", (0.95,), lambda x, t, s: oracle.tfs(x, 0.95, t)),
    _s("typical", (0.2,), lambda x, t, s: oracle.typical(x, 0.2, t)),
    _s("typical", (0.6,), lambda x, t, s: oracle.typical(x, 0.6, t)),
    _s("typical", (1.0,), lambda x, t, s: oracle.typical(x, 1.0, t)),
    _s("xtc", (2, 0.5), lambda x, t, s: oracle.xtc(x, 2, 0.5, t, s)),
    _s("xtc", (1, 1.0), lambda x, t, s: oracle.xtc(x, 1, 1.0, t, s)),
    _s("xtc", (0, 0.5), lambda x, t, s: oracle.xtc(x, 0, 0.5, t, s)),
    _s("xtc", (100000, 1.0), lambda x, t, s: oracle.xtc(x, 100000, 1.0, t, s)),
    _s("mirostat", (3.0, 5.0, 0.1), mirostat_kept(3.0)),
    _s("mirostat", (1.0, 2.0, 0.5), mirostat_kept(1.0)),
]


def by_name(name):
    return [s for s in STRATEGIES if s.name == name]


def _shuffled(values, seed):
    values = np.asarray(values, np.float32)
    return values[np.random.default_rng(seed).permutation(len(values))]


def dyadic(counts, seed=1):
    """counts[k] entries of weight 2^-k (logit -k ln 2), shuffled: every sum is exact."""
    return _shuffled(np.concatenate([np.full(c, -k * LN2) for k, c in enumerate(counts)]), seed)


# (name, logits, t): rows whose every kept set and running sum is exact in float32 and double.
EXACT_ROWS = [
    ("equal7", np.zeros(7, np.float32), 1.0),
    ("equal1500", np.zeros(1500, np.float32), 1.0),
    ("dyadic", dyadic([1, 2, 1, 2, 1, 1, 1]), 1.0),
    ("dyadic_t_half", dyadic([1, 2, 1, 2, 1, 1, 1]) / np.float32(2), 0.5),  # scale 2 is exact
    # longer than 1024 with the kept set reaching past the first 1024 best; a masked-like tail
    ("long", _shuffled(np.concatenate([dyadic([1100, 2000, 0, 3000]), np.full(900, -200)]), 2),
     1.0),
    ("separated", _shuffled([12.0, 0.0, -12.0, 24.0, -24.0, 36.0, -36.0], 3), 1.0),
]


def random_row(n=40, seed=7, spread=2.0):
    return np.random.default_rng(seed).normal(0.0, spread, n).astype(np.float32)


CHI_SEEDS = [s * 0x9E3779B1 + 17 for s in range(4000)]
