"""Child of test_shared_overruns.py: after `import _quandrel` and a staged call, loads a kernel
library and launches its kernel (four blocks, thread t writing a[t * stride] of a 64-entry static
shared array) with each stride and block size of CASES once per seed, printing one JSON line per
launch, then one saying whether a staged call still gives its result.

Usage: strided_overrun_child.py LIBRARY SEED...
"""

import ctypes
import json
import sys

import numpy as np

import _quandrel as qd
import cudart

# (stride, threads per block): 128 threads writing up to 32 KiB past the array, and a second
# thread's one write 12 KiB past it.
CASES = [(64, 128), (3072, 2)]


def main(library, seeds):
    rt = cudart.runtime()
    rng = np.random.default_rng(3)
    x = rng.standard_normal((8, 256)).astype(np.float32)
    w = rng.standard_normal(256).astype(np.float32)
    expected = qd.rmsnorm(x, w)
    launch = ctypes.CDLL(library).qdhd_test_strided_overrun
    launch.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
    launch.restype = None
    sink = rt.malloc(4 * 4)
    for seed in seeds:
        for stride, threads in CASES:
            rt.set_schedule_seed(seed)
            launch(stride, threads, sink)
            try:
                rt.synchronize()
                outcome = ""
            except RuntimeError as e:
                outcome = str(e)
            rt.device_reset()
            print(json.dumps({"seed": seed, "stride": stride, "outcome": outcome}), flush=True)
    rt.free(sink)
    print(json.dumps({"staged_ok": bool(np.array_equal(qd.rmsnorm(x, w), expected))}), flush=True)


if __name__ == "__main__":
    main(sys.argv[1], [int(s) for s in sys.argv[2:]])
