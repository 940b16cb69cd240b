"""Runtime failures of the batched engine and the decode step, injected on the host device: each
step reports its own text, and the next call on the same buffers works."""

import numpy as np
import pytest

import _quandrel as qd
from cudart import ERROR_LAUNCH_FAILURE, ERROR_MEMORY_ALLOCATION
from cudart import ERROR_LAUNCH_OUT_OF_RESOURCES as NO_RESOURCES

pytestmark = pytest.mark.device

N = 3000
SEEDS = np.array([1, 2, 3], np.int64)


def rows():
    """Row 1 is flat, so every group grows once: the first attempt draws rows 0 and 2."""
    x = np.full((3, N), -40.0, np.float32)
    x[:, 0] = 0.0
    x[1] = 0.0
    return x


IDS = np.array([5, 6], np.int64)
OFFS = np.array([0, 1, 1, 2], np.int64)

CALLS = {
    "topp": lambda dx: qd.sample_topp_batched_launch(dx, 3, N, 0.5, 1.0, SEEDS),
    "minp": lambda dx: qd.sample_minp_batched_launch(dx, 3, N, 0.5, 1.0, SEEDS),
    "eta": lambda dx: qd.sample_eta_batched_launch(dx, 3, N, 0.001, 1.0, SEEDS),
    "nsigma": lambda dx: qd.sample_nsigma_batched_launch(dx, 3, N, 100.0, 1.0, SEEDS),
    "topk": lambda dx: qd.sample_topk_batched_launch(dx, 3, N, 50, 1.0, SEEDS),
    "decode": lambda dx: qd.decode_step_batched_launch(dx, 3, N, IDS, OFFS, 2.0, 0.5, 1.0, SEEDS),
}

# (call, function that fails, its nth call from the start of the call, error, text)
FAILURES = [
    ("topp", "cudaMemcpyAsync", 1, ERROR_MEMORY_ALLOCATION, "batch args upload failed: "),
    ("topp", "cudaMemcpyAsync", 2, ERROR_MEMORY_ALLOCATION, "batch args upload failed: "),
    ("topp", "cudaMemsetAsync", 1, ERROR_MEMORY_ALLOCATION, "workspace memset memset failed: "),
    ("topp", "select_round_b_kernel", 3, NO_RESOURCES, "batch selection launch: "),
    ("topp", "exptotal_b_kernel", 1, NO_RESOURCES, "batch mass launch: "),
    ("topp", "emit_finish_b_kernel", 1, NO_RESOURCES, "batch emit+finish launch: "),
    ("topp", "chunk_sort_b_kernel", 1, NO_RESOURCES, "batch tail launch: "),
    ("topp", "sample_serial_b_kernel", 1, NO_RESOURCES, "batch tail launch: "),
    ("topp", "cudaStreamSynchronize", 1, ERROR_LAUNCH_FAILURE, "batch sampling failed: "),
    ("topp", "cudaMemcpy", 1, ERROR_LAUNCH_FAILURE, "batch token readback failed"),
    ("topp", "cudaMemcpy", 2, ERROR_LAUNCH_FAILURE, "batch cum readback failed"),
    ("topp", "cudaMemcpy", 3, ERROR_LAUNCH_FAILURE, "batch total readback failed"),
    ("minp", "exptotal_b_kernel", 1, NO_RESOURCES, "batch mass launch: "),
    ("minp", "cudaStreamSynchronize", 2, ERROR_LAUNCH_FAILURE, "batch mass failed: "),
    ("eta", "cudaMemcpy", 4, ERROR_LAUNCH_FAILURE, "batch svals readback failed"),
    ("nsigma", "cudaMemcpy", 4, ERROR_LAUNCH_FAILURE, "batch nvals readback failed"),
    ("nsigma", "cudaMemcpy", 5, ERROR_LAUNCH_FAILURE, "batch nvals readback failed"),
    ("topk", "sample_topk_serial_b_kernel", 1, NO_RESOURCES, "batch tail launch: "),
    ("topk", "cudaStreamSynchronize", 1, ERROR_LAUNCH_FAILURE, "batch top-k failed: "),
    ("topk", "cudaMemcpy", 1, ERROR_LAUNCH_FAILURE, "batch token readback failed"),
    ("decode", "cudaMemcpyAsync", 3, ERROR_MEMORY_ALLOCATION, "batch decode args upload failed: "),
    ("decode", "cudaMemcpyAsync", 4, ERROR_MEMORY_ALLOCATION, "batch decode args upload failed: "),
    ("decode", "select_round_b_kernel", 1, NO_RESOURCES, "batch decode selection launch: "),
    ("decode", "expmax_b_kernel", 1, NO_RESOURCES, "batch decode mass launch: "),
    ("decode", "emit_finish_b_kernel", 1, NO_RESOURCES, "batch decode emit+finish launch: "),
    ("decode", "sample_serial_b_kernel", 1, NO_RESOURCES, "batch decode tail launch: "),
    ("decode", "cudaStreamSynchronize", 2, ERROR_LAUNCH_FAILURE, "batch decode failed: "),
    ("decode", "cudaMemcpy", 1, ERROR_LAUNCH_FAILURE, "batch decode readback failed"),
    ("decode", "cudaMemcpy", 2, ERROR_LAUNCH_FAILURE, "batch decode cum readback failed"),
    ("decode", "cudaMemcpy", 3, ERROR_LAUNCH_FAILURE, "batch decode total readback failed"),
]


@pytest.mark.parametrize("call,function,nth,error,text", FAILURES,
                         ids=[f"{c}-{f}-{n}" for c, f, n, _, _ in FAILURES])
def test_each_step_reports_its_own_failure(hd, call, function, nth, error, text):
    dx = hd.upload(rows())
    try:
        expected = CALLS[call](dx)
        hd.fail_call(function, nth, error)
        with pytest.raises(RuntimeError) as e:
            CALLS[call](dx)
        message = str(e.value)
        if text.endswith(": "):
            assert message.startswith(text) and message != text.rstrip()
        else:
            assert message == text
        hd.device_reset()
        assert CALLS[call](dx).tolist() == expected.tolist()
    finally:
        hd.free(dx)


def test_a_fault_while_the_kernels_run_reaches_the_wait(hd):
    dx = hd.upload(rows())
    try:
        hd.inject_fault("sample_serial_b_kernel")
        with pytest.raises(RuntimeError, match="^batch sampling failed: "):
            CALLS["topp"](dx)
    finally:
        hd.device_reset()
        hd.free(dx)


# The single-row decode step over a row whose nucleus needs a second window.
ROW = np.zeros(N, np.float32)
ROW_IDS = np.array([0, 1], np.int64)

SINGLE_FAILURES = [
    ("cudaMemsetAsync", 1, ERROR_MEMORY_ALLOCATION, "workspace memset memset failed: "),
    ("cudaMemcpyAsync", 1, ERROR_MEMORY_ALLOCATION, "token preset upload failed"),
    ("cudaMemcpyAsync", 2, ERROR_MEMORY_ALLOCATION, "selection args upload failed: "),
    ("exptotal_kernel", 1, NO_RESOURCES, "decode step round launch: "),
    ("emit_finish_kernel", 1, NO_RESOURCES, "decode step finish launch: "),
    ("chunk_sort_kernel", 1, NO_RESOURCES, "selection chunk sort launch: "),
    ("sample_serial_kernel", 1, NO_RESOURCES, "decode step tail launch: "),
    ("cudaStreamSynchronize", 1, ERROR_LAUNCH_FAILURE, "decode step kernel failed: "),
    ("cudaMemcpy", 1, ERROR_LAUNCH_FAILURE, "decode step readback failed"),
    ("cudaMemcpy", 2, ERROR_LAUNCH_FAILURE, "sample mass readback failed"),
]


@pytest.mark.parametrize("function,nth,error,text", SINGLE_FAILURES,
                         ids=[f"{f}-{n}" for f, n, _, _ in SINGLE_FAILURES])
def test_each_step_of_the_single_row_decode_step_reports_its_own_failure(hd, function, nth, error,
                                                                         text):
    dx = hd.upload(ROW)
    dids = hd.upload(ROW_IDS)
    try:
        expected = qd.decode_step_launch(dx, dids, N, 2, 2.0, 0.9, 1.0, 4)
        hd.fail_call(function, nth, error)
        with pytest.raises(RuntimeError) as e:
            qd.decode_step_launch(dx, dids, N, 2, 2.0, 0.9, 1.0, 4)
        message = str(e.value)
        if text.endswith(": "):
            assert message.startswith(text) and message != text.rstrip()
        else:
            assert message == text
        hd.device_reset()
        assert qd.decode_step_launch(dx, dids, N, 2, 2.0, 0.9, 1.0, 4) == expected
    finally:
        hd.free(dx)
        hd.free(dids)
