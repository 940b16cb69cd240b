"""Child of test_far_accesses.py: runs raw launchers whose accesses reach far past their 1 MiB device
buffers, each followed by cudaDeviceReset and a staged call, and prints one JSON line per launcher.

Usage: far_access_child.py NAME... (the names of CASES)
"""

import json
import sys

import numpy as np

import _quandrel as qd
import cudart

MIB = 1 << 20

# Each takes four zeroed 1 MiB device buffers.
CASES = {
    "rope": lambda d: qd.rope_launch_bf16(d[0], d[1], 4, 300000, 10000.0, 0, 0),
    "qgemm": lambda d: qd.qgemm_launch(d[0], d[1], d[1], 300000, 8, 16, 0.1, 0.2, 0),
    "attention_batch": lambda d: qd.attention_decode_launch(d[0], d[1], d[2], None, d[3], 300000, 4, 4, 16, 64, 0),
    "attention_hq": lambda d: qd.attention_decode_launch(d[0], d[1], d[2], None, d[3], 2, 300000, 1, 16, 64, 0),
    "kv_append_paged": lambda d: qd.kv_append_paged_launch_fp16(d[0], d[1], d[2], d[3], d[0], d[1], 1, 300000, 64,
                                                                16, 4, 0),
    "layernorm": lambda d: qd.layernorm_launch_bf16(d[0], d[1], d[2], d[3], 300000, 256, 1e-5, 0),
    "rmsnorm": lambda d: qd.rmsnorm_launch(d[0], d[1], None, d[2], 2**31 - 1, 256, 1e-6, 0),
}


def main(names):
    rt = cudart.runtime()
    rng = np.random.default_rng(5)
    x = rng.standard_normal((8, 256)).astype(np.float32)
    w = rng.standard_normal(256).astype(np.float32)
    expected = qd.rmsnorm(x, w)
    for name in names:
        buffers = [rt.malloc(MIB) for _ in range(4)]
        for b in buffers:
            rt.memset(b, 0, MIB)
        try:
            CASES[name](buffers)
            rt.synchronize()
            outcome = ""
        except RuntimeError as e:
            outcome = str(e)
        rt.reset_device()  # frees the buffers too
        again = qd.rmsnorm(x, w)
        print(json.dumps({
            "case": name,
            "outcome": outcome,
            "live_after_reset": rt.counter("live_allocations"),
            "staged_ok": bool(np.array_equal(again, expected)),
        }), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
