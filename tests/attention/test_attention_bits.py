"""Decode, split, paged split and tensor-core prefill outputs pinned bit for bit on the host device.

The other attention tests compare against float64 within a tolerance; these catch a change in which
chunks a lane owns, in the order of a sum or in a rounding, which moves bits but stays within that
tolerance. The digests were taken from the kernels as they were before their register bounds and
tile copies changed; a kernel change that is meant to keep every result must keep them.
"""

import pytest

from attention_device import run_fresh
from device_target import is_host_build

pytestmark = [pytest.mark.device,
              pytest.mark.skipif(not is_host_build(), reason="the bits are those of the host device")]


def decode(et, batch, hq, hkv, t_seq, dim, lens, seed):
    return dict(kind="decode", et=et, batch=batch, hq=hq, hkv=hkv, t_seq=t_seq, dim=dim, lens=lens, seed=seed)


def paged(et, batch, hq, hkv, page, tbl_width, dim, lens, seed):
    return dict(kind="paged", et=et, batch=batch, hq=hq, hkv=hkv, page=page, tbl_width=tbl_width, dim=dim,
                lens=lens, seed=seed)


def prefill(et, batch, hq, hkv, seq, dim, causal, seed):
    return dict(kind="prefill", et=et, batch=batch, hq=hq, hkv=hkv, seq=seq, dim=dim, causal=causal, seed=seed)


SINGLE, SPLIT, PAGED, MMA = "attn_decode_kernel", "attn_split_kernel", "attn_split_paged_kernel", \
    "attn_prefill_wmma_kernel"

# (case, kernel that must serve it, digest). Group sizes 1 to 16, dims that give a lane one, two or
# up to four chunks (36, 132 and 260 leave lanes with fewer chunks than their neighbours), lengths that
# end inside a split or a page, a split or a row with no key, 108 multiprocessors.
CASES = [
    (decode("f32", 2, 2, 2, 300, 64, [300, 17], 1), SINGLE, "089655197d21c5fa"),
    (decode("bf16", 1, 8, 2, 200, 128, None, 2), SINGLE, "f9e1d10c10963ce4"),
    (decode("f16", 1, 6, 2, 700, 256, [650], 3), SINGLE, "4c3f543984fae9d7"),
    (decode("bf16", 1, 2, 1, 100, 512, None, 4), SINGLE, "f8dc1c75ff89d95b"),
    (decode("f16", 2, 4, 4, 50, 36, [50, 0], 5), SINGLE, "1c128dbccf18b214"),
    (decode("f32", 1, 3, 3, 120, 260, None, 6), SINGLE, "1afdb485e232152b"),
    (decode("f32", 2, 2, 2, 1000, 128, [1000, 517], 7), SPLIT, "32d490efbe50a11a"),
    (decode("bf16", 1, 4, 2, 800, 64, None, 8), SPLIT, "721096cf4dc2ab96"),
    (decode("f16", 1, 8, 2, 600, 128, [600], 9), SPLIT, "5432ccd1da2fbe88"),
    (decode("bf16", 2, 16, 2, 1100, 128, [1100, 3], 10), SPLIT, "8fb1d2c6946b0de4"),
    (decode("f16", 1, 16, 1, 700, 64, None, 11), SPLIT, "3b0b72171aee7372"),
    (decode("f32", 1, 16, 1, 800, 128, [777], 12), SPLIT, "602a01bccd308ac3"),
    (decode("f32", 1, 16, 2, 600, 256, [599], 13), SPLIT, "4e658003dc2c005d"),
    (decode("bf16", 1, 16, 1, 530, 512, [530], 14), SPLIT, "7ea4565482b368a4"),
    (decode("f32", 1, 4, 1, 520, 512, None, 15), SPLIT, "1e6004ac2df4055c"),
    (decode("bf16", 1, 4, 2, 600, 132, None, 16), SPLIT, "ddbabd53e19513a8"),
    (decode("f16", 1, 1, 1, 900, 260, [899], 17), SPLIT, "ea4a5085e43c9626"),
    (paged("f32", 2, 2, 2, 16, 8, 64, [128, 37], 18), PAGED, "8643f34a5755fa7f"),
    (paged("bf16", 1, 8, 2, 7, 90, 128, [611], 19), PAGED, "b78c829d74f36d8c"),
    (paged("f16", 1, 16, 2, 32, 20, 256, None, 20), PAGED, "dbe137666d0a2f82"),
    (paged("bf16", 2, 16, 1, 16, 40, 128, [640, 5], 21), PAGED, "7d816ddd3e11ef37"),
    (paged("f32", 1, 4, 2, 8, 70, 512, [555], 22), PAGED, "ca68d2a5f9074be0"),
    (paged("f16", 1, 4, 1, 4, 20, 20, [77], 23), PAGED, "0db15c3f2f83314e"),
    (prefill("bf16", 1, 4, 2, 100, 128, True, 24), MMA, "25ab67848eb48ae0"),
    (prefill("f16", 1, 2, 1, 70, 128, False, 25), MMA, "7b04d748ee6f38ca"),
    (prefill("bf16", 1, 2, 2, 45, 64, True, 26), MMA, "bfc41b61a26316ed"),
    (prefill("f16", 1, 1, 1, 33, 32, True, 27), MMA, "178ae43875aa2a7c"),
]

SCRIPT = """
    import attention_bits
    attention_bits.main({path!r})
"""


@pytest.fixture(scope="module")
def digests(tmp_path_factory):
    import json

    path = tmp_path_factory.mktemp("attention_bits") / "cases.json"
    path.write_text(json.dumps([case for case, _, _ in CASES]))
    (line,) = run_fresh(SCRIPT.format(path=str(path)))
    return [tuple(d) for d in json.loads(line)]


def case_id(entry):
    case = entry[0]
    shape = "x".join(str(case[n]) for n in ("batch", "hq", "hkv", "dim"))
    return f"{case['kind']}-{case['et']}-{shape}-{case['seed']}"


@pytest.mark.parametrize("index", range(len(CASES)), ids=[case_id(c) for c in CASES])
def test_outputs_keep_their_bits(digests, index):
    _, kernel, want = CASES[index]
    got, ran = digests[index]
    assert ran == [kernel]
    assert got == want
