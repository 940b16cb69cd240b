"""RMSNorm in the three flavours: the CPU reference, the staged call and the raw launcher.

Prints the largest difference of each device flavour from the CPU reference. The raw launcher takes
device addresses and a stream handle as integers; here they come from the CUDA runtime through
ctypes (the small helper the tests use). With PyTorch they would be ``t.data_ptr()`` and
``torch.cuda.current_stream().cuda_stream``; with CuPy ``a.data.ptr`` and
``cupy.cuda.get_current_stream().ptr``.
"""

import os
import sys

import numpy as np

import _quandrel as qd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))


def main():
    rng = np.random.default_rng(0)
    rows, cols = 8, 4096
    x = rng.standard_normal((rows, cols)).astype(np.float32)
    residual = rng.standard_normal((rows, cols)).astype(np.float32)
    weight = rng.uniform(0.5, 1.5, cols).astype(np.float32)

    reference = qd.rmsnorm_cpu(x, weight, residual)
    print(f"rmsnorm_cpu       {reference.shape} float32")

    if not qd.cuda_available():
        print("no CUDA device: the staged and raw flavours need one (or the host-device build)")
        return

    staged = qd.rmsnorm(x, weight, residual)
    print(f"rmsnorm           max |staged - cpu| = {np.max(np.abs(staged - reference)):.3g}")

    from cudart import runtime  # device memory for the raw launcher

    rt = runtime()
    stream = rt.stream_create()
    buffers = [rt.upload(a) for a in (x, weight, residual)]
    out = rt.malloc(x.nbytes)
    try:
        qd.rmsnorm_launch(buffers[0], buffers[1], buffers[2], out, rows, cols, 1e-6, stream)
        rt.stream_synchronize(stream)  # the launcher only enqueues
        raw = rt.download(out, x.shape, np.float32)
        print(f"rmsnorm_launch    max |raw - cpu|    = {np.max(np.abs(raw - reference)):.3g}")
    finally:
        for p in buffers + [out]:
            rt.free(p)
        rt.stream_destroy(stream)


if __name__ == "__main__":
    main()
