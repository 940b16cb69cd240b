"""The decode loop example's model: the device path through the raw launchers against the same model
through the CPU references, teacher-forced over the generated tokens."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))

import decode_loop  # noqa: E402

pytestmark = pytest.mark.device


def test_device_logits_follow_the_cpu_references_across_pages(rt):
    # Pages of 4 rows: the 11 positions below cross two page boundaries of a shuffled block table.
    cfg = decode_loop.Config(page=4, tbl_width=8, num_blocks=11, penalty_window=5)
    lines = []
    result = decode_loop.run(cfg, new_tokens=6, prompt=(3, 1999, 3, 700, 42), seed=7, out=lines.append)

    assert len(result["device_logits"]) == len(result["reference_logits"]) == 6
    compared = 0
    for step, (dev, ref) in enumerate(zip(result["device_logits"], result["reference_logits"])):
        assert dev.shape == ref.shape == (cfg.vocab,)
        assert np.all(np.isfinite(dev)), step
        if np.max(np.abs(dev - ref)) > 1e-3:
            # Only an activation within rounding of an int8 code midpoint may part the paths: one or
            # two codes of one projection, every earlier projection identical. From there on the two
            # KV caches differ, so the comparison ends.
            first = decode_loop.first_code_difference(cfg, decode_loop.Weights(cfg), rt, result["tokens"],
                                                      4 + step)
            assert first is not None and first[1] <= 2, (step, first)
            break
        np.testing.assert_allclose(dev, ref, rtol=0, atol=1e-3, err_msg=f"step {step}")
        compared += 1
    assert compared >= 3
    # The graph replay and the uncaptured warm-up give the same tokens in a second, untouched run.
    assert result["captured"]
    assert result["timed_tokens"] == result["tokens"]
    assert result["cpu_tokens"][:compared] == result["tokens"][5:5 + compared]
    assert any(line.startswith("tokens per second: ") for line in lines)

