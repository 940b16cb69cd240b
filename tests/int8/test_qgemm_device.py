"""The int8 product on the device: every tile variant, copy width and path against the numpy oracle.

Raw operands are placed at chosen byte offsets inside one device allocation, which decides the copy
width of the tensor-core kernel (16, 8 or 4 bytes, or the byte path). A tile variant is pinned by
making the first launch of the two other variants fail while the shape is tuned; the checked call
then runs on a poisoned output and launches only the pinned variant.
"""

import numpy as np
import pytest

from oracles import qgemm, qgemm_perchannel

pytestmark = pytest.mark.device

I8, F32 = np.int8, np.float32
ROWS = [
    "qgemm_pipe_kernel<64, 64, 64, 2, 1, 256, {pc}>",
    "qgemm_pipe_kernel<64, 64, 128, 2, 1, 256, {pc}>",
    "qgemm_pipe_kernel<128, 128, 64, 2, 2, 512, {pc}>",
]
CUDA_ERROR_INVALID_CONFIGURATION = 9


def row_name(row, per_channel):
    return ROWS[row].format(pc="true" if per_channel else "false")


def operands(m, n, k, seed):
    rng = np.random.default_rng(seed)
    a = rng.integers(-128, 128, m * k).astype(I8)
    b = rng.integers(-128, 128, n * k).astype(I8)
    sb = rng.uniform(0.25, 4.0, n).astype(F32) * rng.choice([-1, 1], n).astype(F32)
    return a, b, sb


class Placed:
    """Host arrays copied into fresh device allocations at byte offsets; the output poisoned."""

    def __init__(self, rt, arrays, offsets):
        self.rt, self.bases, self.ptrs = rt, [], []
        for arr, off in zip(arrays, offsets):
            base = rt.malloc(arr.nbytes + 32)
            self.bases.append(base)
            if arr.nbytes:
                rt.memcpy_h2d(base + off, arr)
            self.ptrs.append(base + off)

    def free(self):
        for p in self.bases:
            self.rt.free(p)


def launch(qd, ptrs, m, n, k, sa, sb, per_channel, stream=0):
    if per_channel:
        a, b, s, y = ptrs
        qd.qgemm_perchannel_launch(a, b, s, y, m, n, k, sa, stream)
    else:
        a, b, y = ptrs
        qd.qgemm_launch(a, b, y, m, n, k, sa, sb, stream)


def expected(a, b, sb, m, n, k, sa, sb_scalar, per_channel):
    if per_channel:
        return qgemm_perchannel(a, b, sb, m, n, k, sa)
    return qgemm(a, b, m, n, k, sa, sb_scalar)


# (row, m, n, k, offset of a, offset of b, per channel, width of the asynchronous copies of the full
# k-tiles, 0 where no full tile is copied asynchronously): what each case reaches
VARIANT_CASES = [
    (0, 130, 70, 128, 0, 0, False, 16),  # 16-byte copies, two full k-tiles, partial tiles
    (0, 65, 65, 48, 0, 0, True, 0),  # k below one stage: remainder tile only
    (0, 100, 33, 200, 0, 0, False, 8),  # k % 16 = 8: 8-byte copies, remainder of 8
    (0, 2, 3, 5, 0, 0, False, 0),  # k odd: byte path, a single partial tile
    (0, 374, 128, 16, 0, 0, True, 0),  # 6 tile rows: the last group of the grouped order has 2
    (1, 70, 129, 300, 0, 0, False, 4),  # k % 8 = 4: 4-byte copies, remainder of 44
    (1, 64, 64, 256, 8, 0, True, 8),  # a at +8: 8-byte copies
    (1, 40, 90, 256, 0, 2, False, 0),  # b at +2: byte path over two full-width tiles
    (2, 150, 140, 96, 0, 4, True, 4),  # b at +4: 4-byte copies, remainder of 32
    (2, 129, 257, 160, 3, 0, False, 0),  # a at +3: byte path, last tile 32 wide
    (2, 700, 200, 16, 0, 0, False, 0),  # 6 tile rows of 128, last group of 2
]
COPY_WIDTHS = (4, 8, 16)


@pytest.mark.parametrize("row, m, n, k, off_a, off_b, per_channel, width", VARIANT_CASES)
def test_variant_matches_oracle(qd, rt, hd, row, m, n, k, off_a, off_b, per_channel, width):
    a, b, sb = operands(m, n, k, seed=m * 7 + n)
    sa, sb_scalar = F32(0.0123), F32(-1.75)
    y = np.zeros(m * n, F32)
    arrays = [a, b, sb, y] if per_channel else [a, b, y]
    offsets = [off_a, off_b, 0, 0] if per_channel else [off_a, off_b, 0]
    placed = Placed(rt, arrays, offsets)
    try:
        for other in {0, 1, 2} - {row}:
            hd.fail_call(row_name(other, per_channel), 1, CUDA_ERROR_INVALID_CONFIGURATION)
        launch(qd, placed.ptrs, m, n, k, sa, sb_scalar, per_channel)  # tunes the shape
        rt.synchronize()
        rt.memset(placed.ptrs[-1], 0xFF, y.nbytes)  # NaN everywhere
        hd.reset_counters()
        launch(qd, placed.ptrs, m, n, k, sa, sb_scalar, per_channel)
        rt.synchronize()
        assert hd.launch_count("qgemm_pipe_kernel") == 1
        assert hd.launch_count(row_name(row, per_channel)) == 1
        copies = {w: hd.counter(f"async_copies_{w}") for w in COPY_WIDTHS}
        assert {w for w, c in copies.items() if c} == ({width} if width else set()), copies
        got = rt.download(placed.ptrs[-1], (m, n), F32)
    finally:
        placed.free()
    np.testing.assert_array_equal(got, expected(a, b, sb, m, n, k, sa, sb_scalar, per_channel))


@pytest.mark.parametrize(
    "n, k, off_a, off_b",
    [
        (1, 1, 0, 0),
        (9, 3, 0, 0),
        (17, 4, 0, 0),
        (8, 7, 0, 0),
        (33, 64, 0, 0),
        (5, 130, 0, 0),
        (40, 1000, 0, 0),
        (6, 64, 0, 2),  # misaligned B rows: bytes only
        (3, 8, 0, 1),
        (4, 36, 1, 0),  # misaligned A: bytes only
    ],
)
@pytest.mark.parametrize("per_channel", [False, True])
def test_single_row_product(qd, rt, hd, n, k, off_a, off_b, per_channel):
    a, b, sb = operands(1, n, k, seed=n * 31 + k)
    y = np.zeros(n, F32)
    arrays = [a, b, sb, y] if per_channel else [a, b, y]
    placed = Placed(rt, arrays, [off_a, off_b, 0, 0][: len(arrays)])
    try:
        rt.memset(placed.ptrs[-1], 0xFF, y.nbytes)
        hd.reset_counters()
        launch(qd, placed.ptrs, 1, n, k, 0.5, 3.0, per_channel)
        rt.synchronize()
        assert hd.launch_count("qgemv_kernel") == 1 and hd.launch_count("qgemm_pipe_kernel") == 0
        got = rt.download(placed.ptrs[-1], (1, n), F32)
    finally:
        placed.free()
    np.testing.assert_array_equal(got, expected(a, b, sb, 1, n, k, 0.5, 3.0, per_channel))


def test_single_row_accumulator_wraps(qd):
    k = 140_000
    a = np.full(k, -128, I8)
    b = np.concatenate([np.full(k, -128, I8), np.full(k, 127, I8)])
    y = qd.qgemm(a, b, 1, 2, k, 1.0, 1.0)
    np.testing.assert_array_equal(y, qgemm(a, b, 1, 2, k, 1.0, 1.0))
    assert y[0, 0] < 0


@pytest.mark.parametrize("m, n, k", [(1, 300, 77), (3, 5, 16), (67, 45, 40), (16, 16, 31)])
def test_staged_matches_cpu_reference(qd, m, n, k):
    a, b, sb = operands(m, n, k, seed=k)
    np.testing.assert_array_equal(qd.qgemm(a, b, m, n, k, 0.5, -0.3), qd.qgemm_cpu(a, b, m, n, k, 0.5, -0.3))
    np.testing.assert_array_equal(
        qd.qgemm_perchannel(a, b, sb, m, n, k, 1.5), qd.qgemm_perchannel_cpu(a, b, sb, m, n, k, 1.5)
    )


def test_empty_inner_dimension_zero_fills(qd, rt, hd):
    y = rt.malloc(6 * 4)
    try:
        rt.memset(y, 0xFF, 6 * 4)
        hd.reset_counters()
        qd.qgemm_launch(0, 0, y, 2, 3, 0, 1.0, -1.0)
        rt.synchronize()
        got = rt.download(y, (2, 3), F32)
        assert hd.counter("launches") == 0
    finally:
        rt.free(y)
    assert np.all(got == 0) and not np.any(np.signbit(got))  # +0.0 whatever the sign of alpha
    staged = qd.qgemm_perchannel(np.zeros(0, I8), np.zeros(0, I8), np.ones(3, F32), 2, 3, 0, -1.0)
    assert staged.shape == (2, 3) and np.all(staged == 0) and not np.any(np.signbit(staged))


def test_empty_results_launch_nothing(qd, hd):
    hd.reset_counters()
    assert qd.qgemm(np.zeros(0, I8), np.zeros(12, I8), 0, 3, 4, 1.0, 1.0).shape == (0, 3)
    assert qd.qgemm_perchannel(np.zeros(8, I8), np.zeros(0, I8), np.zeros(0, F32), 2, 0, 4, 1.0).shape == (2, 0)
    qd.qgemm_launch(0, 0, 0, 0, 5, 5, 1.0, 1.0)
    assert hd.counter("launches") == 0 and hd.counter("memset_calls") == 0
    assert hd.counter("device_syncs") == 2  # the staged calls still wait for the device


def test_tuner_times_once_per_shape_and_flavour(qd, hd):
    m, n, k = 5, 7, 48
    a, b, sb = operands(m, n, k, seed=99)
    counts = []
    for call in (
        lambda: qd.qgemm(a, b, m, n, k, 1.0, 1.0),
        lambda: qd.qgemm(a, b, m, n, k, 2.0, 1.0),
        lambda: qd.qgemm_perchannel(a, b, sb, m, n, k, 1.0),
        lambda: qd.qgemm_perchannel(a, b, sb, m, n, k, 1.0),
    ):
        hd.reset_counters()
        call()
        counts.append(hd.launch_count("qgemm_pipe_kernel"))
    # 3 variants x (3 warm-up + 8 timed) + the chosen one; afterwards the stored choice only
    assert counts == [34, 1, 34, 1]


@pytest.mark.parametrize(
    "failures, first_launches, chosen, stored",
    [
        # no timing events: the first variant, nothing stored, so the next call tunes
        ([("cudaEventCreate", 2)], 1, 0, False),
        # a failed elapsed-time read skips its own row only; the last row fails, so row 1 wins
        ([("cudaEventElapsedTime", 1), (row_name(2, False), 1)], 11 + 11 + 10 + 1, 1, True),
        # no row timed (each loses one warm-up launch): the first variant is stored
        ([(row_name(r, False), 1) for r in range(3)], 3 * 10 + 1, 0, True),
    ],
    ids=["no-events", "elapsed-time", "no-row-timed"],
)
def test_tuner_failures(qd, hd, failures, first_launches, chosen, stored):
    m, n, k = 9, 4, 16 + len(failures)  # a shape of its own per case
    a, b, _ = operands(m, n, k, seed=3)
    for function, nth in failures:
        hd.fail_call(function, nth, CUDA_ERROR_INVALID_CONFIGURATION)
    hd.reset_counters()
    y = qd.qgemm(a, b, m, n, k, 1.0, 1.0)
    assert hd.launch_count("qgemm_pipe_kernel") == first_launches
    np.testing.assert_array_equal(y, qgemm(a, b, m, n, k, 1.0, 1.0))
    hd.reset_counters()
    qd.qgemm(a, b, m, n, k, 1.0, 1.0)
    if stored:
        assert hd.launch_count("qgemm_pipe_kernel") == 1 and hd.launch_count(row_name(chosen, False)) == 1
    else:
        assert hd.launch_count("qgemm_pipe_kernel") == 34


def test_capture_records_the_first_variant_without_tuning(qd, rt, hd):
    m, n, k = 6, 10, 32
    a, b, sb = operands(m, n, k, seed=5)
    placed = Placed(rt, [a, b, np.zeros(m * n, F32)], [0, 0, 0])
    # the per-channel product of the same shape is tuned to the last variant before the capture
    tuned = Placed(rt, [a, b, sb, np.zeros(m * n, F32)], [0, 0, 0, 0])
    zero = Placed(rt, [np.zeros(4, F32)], [0])
    stream = rt.stream_create()
    try:
        for other in (0, 1):
            hd.fail_call(row_name(other, True), 1, CUDA_ERROR_INVALID_CONFIGURATION)
        launch(qd, tuned.ptrs, m, n, k, 0.5, None, True, stream)
        rt.stream_synchronize(stream)
        for p in (placed.ptrs[-1], tuned.ptrs[-1]):
            rt.memset(p, 0xFF, m * n * 4)
        rt.memset(zero.ptrs[0], 0xFF, 16)
        hd.reset_counters()
        rt.begin_capture(stream)
        qd.qgemm_launch(*placed.ptrs, m, n, k, 0.5, 0.5, stream)
        launch(qd, tuned.ptrs, m, n, k, 0.5, None, True, stream)
        qd.qgemm_launch(0, 0, zero.ptrs[0], 2, 2, 0, 1.0, 1.0, stream)  # k = 0: the zero fill
        graph = rt.end_capture(stream)
        exe = rt.graph_instantiate(graph)
        rt.graph_launch(exe, stream)
        rt.stream_synchronize(stream)
        assert hd.launch_count("qgemm_pipe_kernel") == 2
        assert hd.launch_count(row_name(0, False)) == 1 and hd.launch_count(row_name(0, True)) == 1
        np.testing.assert_array_equal(rt.download(placed.ptrs[-1], (m, n), F32), qgemm(a, b, m, n, k, 0.5, 0.5))
        np.testing.assert_array_equal(
            rt.download(tuned.ptrs[-1], (m, n), F32), qgemm_perchannel(a, b, sb, m, n, k, 0.5)
        )
        assert rt.download(zero.ptrs[0], (4,), F32).tolist() == [0.0] * 4
        rt.graph_exec_destroy(exe)
        rt.graph_destroy(graph)
        # the capture neither asked nor filled the tuner: the first uncaptured call times, and the
        # tuned flavour keeps its stored variant
        hd.reset_counters()
        qd.qgemm_launch(*placed.ptrs, m, n, k, 0.5, 0.5, stream)
        launch(qd, tuned.ptrs, m, n, k, 0.5, None, True, stream)
        rt.stream_synchronize(stream)
        assert hd.launch_count("qgemm_pipe_kernel") == 34 + 1 and hd.launch_count(row_name(2, True)) == 1
    finally:
        rt.stream_destroy(stream)
        for p in (placed, tuned, zero):
            p.free()


def test_widest_output_row_is_a_valid_grid(qd, rt):
    # n = 2^31 - 1 is within the size limit for k = 1; its grid (n + 7) / 8 or (n + 63) / 64 must
    # not overflow. Captured, so the launches are checked and recorded but never run.
    p = rt.malloc(64)
    stream = rt.stream_create()
    try:
        for m in (1, 2):
            rt.begin_capture(stream)
            qd.qgemm_launch(p, p, p, m, 2**31 - 1, 1, 1.0, 1.0, stream)
            qd.qgemm_perchannel_launch(p, p, p, p, m, 2**31 - 1, 1, 1.0, stream)
            rt.graph_destroy(rt.end_capture(stream))
    finally:
        rt.stream_destroy(stream)
        rt.free(p)


Z = np.zeros
TOO_TALL = 128 * 65535 + 1
ERROR_MEMORY_ALLOCATION = 2


@pytest.mark.parametrize(
    "function, call, message",
    [
        # more than 65535 tile rows for every variant: the runtime refuses the launch itself
        (None, lambda qd, p: qd.qgemm_launch(p, p, p, TOO_TALL, 1, 1, 1.0, 1.0), "qgemm pipe kernel launch: "),
        (
            None,
            lambda qd, p: qd.qgemm_perchannel_launch(p, p, p, p, TOO_TALL, 1, 1, 1.0),
            "qgemm pipe per-channel kernel launch: ",
        ),
        ("cudaMemsetAsync", lambda qd, p: qd.qgemm_launch(p, p, p, 2, 3, 0, 1.0, 1.0), "qgemm zero-fill failed: "),
        ("qgemv_kernel", lambda qd, p: qd.qgemm_launch(p, p, p, 1, 3, 4, 1.0, 1.0), "qgemv kernel launch: "),
        (
            "qgemv_kernel",
            lambda qd, p: qd.qgemm_perchannel_launch(p, p, p, p, 1, 3, 4, 1.0),
            "qgemv per-channel kernel launch: ",
        ),
        # the device wait check runs also for an empty result
        ("cudaDeviceSynchronize", lambda qd, p: qd.qgemm(Z(0, I8), Z(12, I8), 0, 3, 4, 1, 1), "qgemm kernel failed: "),
        (
            "cudaDeviceSynchronize",
            lambda qd, p: qd.qgemm_perchannel(Z(8, I8), Z(12, I8), Z(3), 2, 3, 4, 1),
            "qgemm per-channel kernel failed: ",
        ),
    ],
)
def test_failures_carry_the_path_label(qd, rt, request, function, call, message):
    p = rt.malloc(64)
    try:
        if function is not None:  # an injected failure needs the host device
            request.getfixturevalue("hd").fail_call(function, 1, ERROR_MEMORY_ALLOCATION)
        with pytest.raises(RuntimeError) as err:
            call(qd, p)
        code = ERROR_MEMORY_ALLOCATION if function is not None else CUDA_ERROR_INVALID_CONFIGURATION
        assert str(err.value) == message + rt.error_string(code)
    finally:
        rt.free(p)


def test_tile_accumulator_wraps(qd, rt):
    # k * 16384 passes 2^31 only for k > 131072; a captured launch runs the first variant once.
    m, n, k = 2, 2, 131_136
    a = np.full(m * k, -128, I8)
    b = np.concatenate([np.full(k, -128, I8), np.full(k, 127, I8)])
    placed = Placed(rt, [a, b, np.zeros(m * n, F32)], [0, 0, 0])
    stream = rt.stream_create()
    try:
        rt.begin_capture(stream)
        qd.qgemm_launch(*placed.ptrs, m, n, k, 1.0, 1.0, stream)
        graph = rt.end_capture(stream)
        exe = rt.graph_instantiate(graph)
        rt.graph_launch(exe, stream)
        rt.stream_synchronize(stream)
        got = rt.download(placed.ptrs[-1], (m, n), F32)
        rt.graph_exec_destroy(exe)
        rt.graph_destroy(graph)
    finally:
        rt.stream_destroy(stream)
        placed.free()
    np.testing.assert_array_equal(got, qgemm(a, b, m, n, k, 1.0, 1.0))
    assert got[0, 0] < 0
