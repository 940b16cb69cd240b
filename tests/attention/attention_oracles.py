"""Independent float64 attention formulas and the cases of the attention tests.

Layouts: q and out [batch, hq, dim]; contiguous caches [batch, hkv, rows, dim]; paged pools
[num_blocks, hkv, page, dim] with a [batch, tbl_width] int32 block table. Query head h reads kv head
h // (hq // hkv).
"""

import numpy as np

F32 = np.float32


def attend(q, k, v):
    """softmax(q . k_j / sqrt(dim)) weighted sum of v_j in float64; zeros for no keys."""
    q, k, v = (np.asarray(a, np.float64) for a in (q, k, v))
    if k.shape[0] == 0:
        return np.zeros(q.shape[-1])
    s = k @ q / np.sqrt(q.shape[-1])
    w = np.exp(s - s.max())
    return (w / w.sum()) @ v


def decode_oracle(q, k, v, lens, batch, hq, hkv, t_seq, dim):
    q = np.asarray(q).reshape(batch, hq, dim)
    k = np.asarray(k).reshape(batch, hkv, t_seq, dim)
    v = np.asarray(v).reshape(batch, hkv, t_seq, dim)
    group = hq // hkv
    out = np.zeros((batch, hq, dim))
    for b in range(batch):
        n = t_seq if lens is None else int(lens[b])
        for h in range(hq):
            out[b, h] = attend(q[b, h], k[b, h // group, :n], v[b, h // group, :n])
    return out


def gather_pages(pool, table, batch, hkv, page, tbl_width, dim):
    """The logical [batch, hkv, tbl_width * page, dim] cache that a paged pool holds."""
    pool = np.asarray(pool).reshape(-1, hkv, page, dim)
    table = np.asarray(table).reshape(batch, tbl_width)
    rows = pool[table]  # [batch, tbl_width, hkv, page, dim]
    return rows.transpose(0, 2, 1, 3, 4).reshape(batch, hkv, tbl_width * page, dim)


def prefill_oracle(q, k, v, batch, hq, hkv, seq, dim, causal):
    q = np.asarray(q).reshape(batch, hq, seq, dim)
    k = np.asarray(k).reshape(batch, hkv, seq, dim)
    v = np.asarray(v).reshape(batch, hkv, seq, dim)
    group = hq // hkv
    out = np.zeros((batch, hq, seq, dim))
    for b in range(batch):
        for h in range(hq):
            for i in range(seq):
                n = i + 1 if causal else seq
                out[b, h, i] = attend(q[b, h, i], k[b, h // group, :n], v[b, h // group, :n])
    return out


def random_decode(rng, batch, hq, hkv, t_seq, dim, scale=1.0):
    q = (rng.standard_normal((batch, hq, dim)) * scale).astype(F32)
    k = (rng.standard_normal((batch, hkv, t_seq, dim)) * scale).astype(F32)
    v = rng.standard_normal((batch, hkv, t_seq, dim)).astype(F32)
    return q, k, v


def random_pool(rng, num_blocks, hkv, page, dim):
    return (rng.standard_normal((num_blocks, hkv, page, dim)).astype(F32),
            rng.standard_normal((num_blocks, hkv, page, dim)).astype(F32))


def assert_close(got, want, rtol, atol):
    """Every element within tolerance of the float64 formula."""
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    assert got.shape == want.shape
    err = np.abs(got - want) - (atol + rtol * np.abs(want))
    assert np.all(err <= 0), f"worst excess {err.max():.3g} at {np.unravel_index(err.argmax(), err.shape)}"
