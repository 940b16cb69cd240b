"""What every single-row device sampler shares: the draw, the attempt loop with its growing window
(seen through the host device's counters), capture, and the texts of runtime failures."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import _quandrel as qd

import cudart
import device_sampler_model as model
import sampler_oracle
from sampler_rows import level_row, raw

pytestmark = pytest.mark.device

SEED_DRAWING_ZERO = sampler_oracle.SEED_DRAW_ZERO
SEED_DRAWING_ONE = sampler_oracle.SEED_DRAW_ONE


def test_the_seeds_found_by_the_formula_draw_exactly_zero_and_one():
    assert model.splitmix_uniform(SEED_DRAWING_ZERO) == 0.0
    assert model.splitmix_uniform(SEED_DRAWING_ONE) == 1.0
    # known first outputs of SplitMix64 from state 0 and 1
    assert model.splitmix_uniform(0) == np.float32(0xE220A8397B1DCDAF >> 11) * np.float32(2.0**-53)
    assert model.splitmix_uniform(1) == np.float32((0x910A2DEC89025CC1 >> 11) * 2.0**-53)


@pytest.mark.parametrize("seed", [0, 1, 2, 99, 2**40 + 3, SEED_DRAWING_ZERO, SEED_DRAWING_ONE])
def test_equal_logits_turn_the_draw_into_a_position(seed):
    # with n equal weights the drawn position is the first j with j + 1 >= n * u (float32)
    n = 1000
    x = np.full(n, 0.25, np.float32)
    target = np.float32(n) * model.splitmix_uniform(seed)
    want = max(int(np.ceil(target)) - 1, 0)
    assert qd.sample_minp(x, 1.0, seed=seed) == want
    assert qd.sample_topp(x, 1.0, seed=seed) == want


def test_a_draw_of_one_reaches_the_last_kept_position_and_zero_the_first():
    x = level_row([(0, 4), (1, 6), (3, 10)], seed=3)
    order = model.Row(x).order
    assert qd.sample_minp(x, 0.5, seed=SEED_DRAWING_ONE) == order[9]
    assert qd.sample_minp(x, 0.5, seed=SEED_DRAWING_ZERO) == order[0]


@pytest.mark.parametrize(
    "call",
    [
        lambda x: qd.sample_topk(x, 3, seed=5),
        lambda x: qd.sample_topp(x, 0.3, seed=5),
        lambda x: qd.sample_minp(x, 0.2, seed=5),
        lambda x: qd.sample_topa(x, 0.5, seed=5),
        lambda x: qd.sample_mirostat(x, 3.0, seed=5)[0],
        lambda x: qd.sample_nsigma(x, 1.0, seed=5),
        lambda x: qd.sample_eta(x, 0.2, seed=5),
        lambda x: qd.sample_typical(x, 0.5, seed=5),
        lambda x: qd.sample_tfs(x, 0.5, seed=5),
        lambda x: qd.sample_xtc(x, 1, 1.0, seed=5),
    ],
)
def test_every_strategy_returns_zero_for_a_single_logit(call):
    assert call(np.array([-3.5], np.float32)) == 0


def count(hd, *names):
    return {name: hd.counter(name) for name in names}


def attempt_counters(hd, tail):
    return {
        "attempts": hd.launch_count(tail),
        "rounds": hd.launch_count("select_round_kernel"),
        "stream_syncs": hd.counter("stream_syncs"),
        "d2h_bytes": hd.counter("d2h_bytes"),
    }


def test_a_kept_set_inside_the_first_window_takes_one_attempt(hd):
    x = level_row([(0, 10), (1, 300), (6, 20000)], seed=1)
    qd.sample_minp(x, 0.5, seed=1)  # warm the workspace
    hd.reset_counters()
    qd.sample_minp(x, 0.5, seed=2)
    got = attempt_counters(hd, "sample_minp_serial_kernel")
    assert got == {"attempts": 1, "rounds": 8, "stream_syncs": 1, "d2h_bytes": 4}
    assert hd.launch_count("exptotal_kernel") == 0  # min-p needs no total while the window fits


def test_a_row_up_to_1024_entries_runs_no_radix_round(hd):
    hd.reset_counters()
    qd.sample_nsigma(level_row([(0, 3), (2, 1021)], seed=2), 1.0, seed=4)
    assert attempt_counters(hd, "sample_nsigma_serial_kernel") == {
        "attempts": 1, "rounds": 0, "stream_syncs": 1, "d2h_bytes": 4}


def test_min_p_growth_computes_the_total_once_and_reads_it_back(hd):
    # 2500 kept entries: the first window of 1024 is open, T and C size the next window
    x = level_row([(0, 1500), (1, 1000), (5, 20000)], seed=3)
    qd.sample_minp(x, 0.5, seed=7)  # warm: a grown workspace waits for its zero fill
    hd.reset_counters()
    token = qd.sample_minp(x, 0.5, seed=8)
    assert x[token] > -1  # a kept entry
    got = attempt_counters(hd, "sample_minp_serial_kernel")
    # attempt, growth wait, attempt; token (4), total (8), covered (8), token (4)
    assert got == {"attempts": 2, "rounds": 16, "stream_syncs": 3, "d2h_bytes": 24}
    assert hd.launch_count("expmax_kernel") == 1
    assert hd.launch_count("exptotal_kernel") == 1


def test_an_estimate_beyond_64_bits_grows_straight_to_the_whole_row(hd):
    # (T - C) / min_p is about 2e33 here: far past any integer window, so the next window is n
    x = np.zeros(3000, np.float32)
    qd.sample_minp(x, 1e-30, seed=1)
    hd.reset_counters()
    assert qd.sample_minp(x, 1e-30, seed=SEED_DRAWING_ONE) == 2999
    assert hd.launch_count("sample_minp_serial_kernel") == 2
    assert hd.launch_count("select_round_kernel") == 8  # only the first window was narrowed


def nan_logit_row():
    """A NaN logit: T is NaN, and so is top-p's estimate E = T p."""
    x = level_row([(0, 3000), (2, 17000)], seed=8)
    x[7] = np.nan
    return x


def overflowing_moments_row():
    """Entries at -2e38 below a top of 0: their d is finite, but two of them in one thread's sum
    overflow sum d to -inf and sum d^2 to +inf, so the variance inf - inf and n-sigma's threshold
    are NaN while T (the 10000 entries of weight 1) is not."""
    x = np.zeros(20000, np.float32)
    x[10000:] = np.float32(-2e38)
    return x


@pytest.mark.parametrize(
    "call, row, tail, tails",
    [
        # the first window of top-p is drawn by the emit+finish kernel, the whole row by its tail
        (lambda x, s: qd.sample_topp(x, 0.9, seed=s), nan_logit_row, "sample_serial_kernel", 1),
        (lambda x, s: qd.sample_nsigma(x, 1.0, seed=s), overflowing_moments_row,
         "sample_nsigma_serial_kernel", 2),
        # the decode step grows its window by top-p's rule
        (lambda x, s: qd.decode_step(x, np.array([3, 9], np.int64), 2.0, 0.9, 1.0, s),
         nan_logit_row, "sample_serial_kernel", 1),
    ],
    ids=["top-p NaN total", "n-sigma NaN threshold", "decode step NaN total"],
)
def test_an_estimate_that_is_no_number_grows_straight_to_the_whole_row(hd, call, row, tail, tails):
    # the window of 1024 is open; a NaN estimate must not turn into 8 w (1024 -> 8192 -> n)
    x = row()
    call(x, 1)
    hd.reset_counters()
    call(x, 2)
    assert hd.launch_count("select_round_kernel") == 8  # only the first window was narrowed
    assert hd.launch_count(tail) == tails


def test_top_p_rereads_total_and_covered_in_every_growth(hd):
    # 1024 heavy entries and a long light tail: each estimate from the window seen so far falls
    # short, so the window grows 1024 -> 8192 -> n. (Rows here stay below 32768 entries: larger
    # workspaces would take the growth away from the selection tests that grow it on purpose.)
    x = level_row([(0, 1024), (6, 30000)], seed=5)
    qd.sample_topp(x, 0.9, seed=2)
    hd.reset_counters()
    token = qd.sample_topp(x, 0.9, seed=3)
    assert token == model.topp(x, 0.9, seed=3)
    assert hd.launch_count("emit_finish_kernel") == 1  # the first window of a long row
    assert hd.launch_count("sample_serial_kernel") == 2
    assert hd.counter("stream_syncs") == 3
    assert hd.counter("d2h_bytes") == 3 * 4 + 2 * 16


def test_typical_grows_eightfold_without_reading_anything_back(hd):
    # the most typical entries (level 1) lie past the first 1024 candidates
    x = level_row([(0, 1100), (1, 10000), (3, 2000), (5, 37), (200, 900)], seed=6)
    qd.sample_typical(x, 0.05, seed=1)
    hd.reset_counters()
    qd.sample_typical(x, 0.05, seed=2)
    assert hd.launch_count("sample_typical_serial_kernel") == 2  # 1024, then 8192
    assert hd.counter("stream_syncs") == 2
    assert hd.counter("d2h_bytes") == 8


def test_xtc_and_topk_take_a_single_attempt(hd):
    x = level_row([(0, 5), (2, 3000)], seed=7)
    hd.reset_counters()
    qd.sample_xtc(x, 2, 1.0, seed=1)
    assert hd.launch_count("sample_xtc_serial_kernel") == 1
    assert hd.launch_count("select_round_kernel") == 0  # w = n
    assert hd.counter("stream_syncs") == 1
    hd.reset_counters()
    qd.sample_topk(x, 3000, seed=1)
    assert hd.launch_count("sample_topk_serial_kernel") == 1
    assert hd.launch_count("select_round_kernel") == 8  # always, also for k' = n
    assert hd.counter("stream_syncs") == 1


def test_a_sampler_refuses_to_run_inside_the_callers_capture(rt):
    x = np.linspace(-2, 2, 300).astype(np.float32)
    stream = rt.stream_create(non_blocking=True)
    with cudart.DeviceArray(x) as dx:
        try:
            qd.sample_minp_launch(dx.ptr, 300, 0.1, stream=stream)  # warm the workspace
            rt.begin_capture(stream, "thread_local")
            with pytest.raises(RuntimeError) as failure:
                qd.sample_minp_launch(dx.ptr, 300, 0.1, seed=1, stream=stream)
            assert str(failure.value).startswith(
                ("token preset upload failed", "min-p kernel failed: ", "min-p readback failed"))
            try:
                graph = rt.end_capture(stream)
            except RuntimeError:
                graph = None
            if graph:
                rt.graph_destroy(graph)
            rt.get_last_error()  # the failed end of the capture is the caller's error to clear
            assert rt.capture_status(stream) == cudart.CAPTURE_NONE
            # nothing of the failed call survives: the next call on the same stream draws
            want = qd.sample_minp(x, 0.1, seed=1)
            assert qd.sample_minp_launch(dx.ptr, 300, 0.1, seed=1, stream=stream) == want
        finally:
            rt.stream_destroy(stream)


RUNTIME_FAILURES = [
    # (call, kernel whose run faults, text)
    (lambda x: qd.sample_minp(x, 0.5), "sample_minp_serial_kernel", "min-p kernel failed: "),
    (lambda x: qd.sample_topk(x, 3), "sample_topk_serial_kernel", "sample topk kernel failed: "),
    (lambda x: qd.sample_topp(x, 0.5), "sample_serial_kernel", "sample kernel failed: "),
    (lambda x: qd.sample_xtc(x, 1, 1.0), "sample_xtc_serial_kernel", "xtc kernel failed: "),
    (lambda x: qd.sample_mirostat(x, 3.0), "sample_mirostat_serial_kernel",
     "mirostat kernel failed: "),
]


@pytest.mark.parametrize("call, kernel, text", RUNTIME_FAILURES)
def test_a_faulting_tail_raises_the_strategys_kernel_failure(hd, call, kernel, text):
    x = np.linspace(-1, 1, 200).astype(np.float32)
    hd.inject_fault(kernel)
    with pytest.raises(RuntimeError, match="^" + text + ".+"):
        call(x)


LAUNCH_FAILURES = [
    (lambda x: qd.sample_minp(x, 0.5), "emit_kernel", "minp selection launch: "),
    (lambda x: qd.sample_minp(x, 0.5), "sample_minp_serial_kernel", "minp tail launch: "),
    (lambda x: qd.sample_topa(x, 0.5), "exptotal_kernel", "top-a mass launch: "),
    (lambda x: qd.sample_eta(x, 0.5), "mass_stats_kernel", "eta mass launch: "),
    (lambda x: qd.sample_nsigma(x, 0.5), "sample_nsigma_serial_kernel", "nsigma tail launch: "),
    (lambda x: qd.sample_typical(x, 0.5), "expmax_kernel", "typical mass launch: "),
    (lambda x: qd.sample_tfs(x, 0.5), "emit_kernel", "tfs selection launch: "),
    (lambda x: qd.sample_xtc(x, 1, 1.0), "sample_xtc_serial_kernel", "xtc tail launch: "),
    (lambda x: qd.sample_mirostat(x, 3.0), "emit_kernel", "mirostat selection launch: "),
    (lambda x: qd.sample_topk(x, 2), "select_round_kernel", "sample topk round launch: "),
    (lambda x: qd.sample_topk(x, 2), "sample_topk_serial_kernel", "sample topk tail launch: "),
    (lambda x: qd.sample_topp(x, 0.5), "exptotal_kernel", "sample round launch: "),
    (lambda x: qd.sample_topp(x, 0.5), "sample_serial_kernel", "sample tail launch: "),
    (lambda x: qd.sample_topp(np.zeros(3000, np.float32), 0.5), "emit_finish_kernel",
     "sample emit\\+finish launch: "),
]


@pytest.mark.parametrize("call, kernel, text", LAUNCH_FAILURES)
def test_a_refused_launch_raises_its_steps_label(hd, call, kernel, text):
    hd.fail_call(kernel, 1, cudart.ERROR_LAUNCH_OUT_OF_RESOURCES)
    with pytest.raises(RuntimeError, match="^" + text + ".+"):
        call(np.linspace(-1, 1, 200).astype(np.float32))


GROWTH_FAILURES = [
    # the first growth's extra wait and read-backs of the lazily read strategies (a staged call's
    # first cudaMemcpy uploads the logits)
    (lambda x: qd.sample_minp(x, 0.5), "cudaMemcpy", 3, "min-p total readback failed"),
    (lambda x: qd.sample_minp(x, 0.5), "cudaMemcpy", 4, "min-p mass readback failed"),
    (lambda x: qd.sample_minp(x, 0.5), "cudaStreamSynchronize", 2, "min-p mass failed: .+"),
    (lambda x: qd.sample_minp(x, 0.5), "cudaMemcpy", 2, "min-p readback failed"),
    (lambda x: qd.sample_topa(x, 0.001), "cudaMemcpy", 3, "top-a total readback failed"),
    (lambda x: qd.sample_topa(x, 0.001), "cudaStreamSynchronize", 2, "top-a mass failed: .+"),
    (lambda x: qd.sample_topa(x, 0.001), "cudaMemcpy", 4, "top-a mass readback failed"),
    (lambda x: qd.sample_nsigma(x, 3.0), "cudaMemcpy", 4, "nsigma mass readback failed"),
    (lambda x: qd.sample_nsigma(x, 3.0), "cudaStreamSynchronize", 2, "nsigma mass failed: .+"),
    (lambda x: qd.sample_eta(x, 0.001), "cudaMemcpy", 3, "eta mass readback failed"),
    (lambda x: qd.sample_mirostat(x, 30.0), "cudaStreamSynchronize", 2,
     "mirostat kernel failed: .+"),
    (lambda x: qd.sample_mirostat(x, 30.0), "cudaMemcpy", 3, "mirostat mass readback failed"),
    (lambda x: qd.sample_mirostat(x, 30.0), "cudaMemcpy", 2, "mirostat readback failed"),
    (lambda x: qd.sample_topp(x, 0.999), "cudaMemcpy", 3, "sample mass readback failed"),
    (lambda x: qd.sample_topp(x, 0.999), "cudaMemcpy", 2, "sample result readback failed"),
    (lambda x: qd.sample_typical(x, 0.999), "cudaMemcpy", 2, "typical readback failed"),
    (lambda x: qd.sample_tfs(x, 0.5), "cudaMemcpyAsync", 1, "token preset upload failed"),
]


@pytest.mark.parametrize("call, function, nth, text", GROWTH_FAILURES)
def test_growth_failures_raise_the_strategys_growth_texts(hd, call, function, nth, text):
    # every entry kept by the loose parameters above: the first window of 1024 is open
    x = np.zeros(3000, np.float32)
    call(x)  # warm: the workspace and argument ring exist, so the counted calls are the sampler's
    hd.fail_call(function, nth, cudart.ERROR_LAUNCH_FAILURE)
    with pytest.raises(RuntimeError, match="^" + text + "$"):
        call(x)


def test_mirostat_mu_readback_failure(hd):
    x = np.linspace(-1, 1, 100).astype(np.float32)
    qd.sample_mirostat(x, 3.0)
    hd.fail_call("cudaMemcpy", 3, cudart.ERROR_LAUNCH_FAILURE)
    with pytest.raises(RuntimeError, match="^mirostat mu readback failed$"):
        qd.sample_mirostat(x, 3.0)


def test_top_k_does_not_check_its_token_preset(hd):
    x = np.linspace(-1, 1, 100).astype(np.float32)
    qd.sample_topk(x, 5)
    hd.fail_call("cudaMemcpyAsync", 1, cudart.ERROR_LAUNCH_FAILURE)
    # the token stays as the tail wrote it: a failed preset alone does not fail the call
    assert 0 <= qd.sample_topk(x, 5, seed=3) < 100


RANDOM_ROW_CALLS = [
    ("topk", lambda f, x, t, s: f(x, 50, t=t, seed=s)),
    ("topp", lambda f, x, t, s: f(x, 0.8, t=t, seed=s)),
    ("minp", lambda f, x, t, s: f(x, 0.05, t=t, seed=s)),
    ("topa", lambda f, x, t, s: f(x, 0.1, t=t, seed=s)),
    ("nsigma", lambda f, x, t, s: f(x, 1.5, t=t, seed=s)),
    ("eta", lambda f, x, t, s: f(x, 0.05, t=t, seed=s)),
    ("typical", lambda f, x, t, s: f(x, 0.7, t=t, seed=s)),
    ("tfs", lambda f, x, t, s: f(x, 0.9, t=t, seed=s)),
    ("xtc", lambda f, x, t, s: f(x, 3, 0.6, t=t, seed=s)),
    ("mirostat", lambda f, x, t, s: f(x, 6.0, t=t, seed=s)[0]),
]


@pytest.mark.parametrize("name, call", RANDOM_ROW_CALLS, ids=[c[0] for c in RANDOM_ROW_CALLS])
def test_random_rows_draw_the_cpu_references_tokens(name, call):
    # fast and accurate exponentials and the two summation orders agree on these rows and seeds;
    # a token could only differ where a weight or a sum sits within rounding of a boundary
    staged = getattr(qd, f"sample_{name}")
    cpu = getattr(qd, f"sample_{name}_cpu")
    rng = np.random.default_rng(len(name))
    for n, t in ((700, 0.8), (5000, 1.3)):
        x = (rng.standard_normal(n) * 2).astype(np.float32)
        for seed in range(12):
            assert call(staged, x, t, seed) == call(cpu, x, t, seed), (n, seed)


WIDE_WINDOW_SCRIPT = """
import numpy as np, _quandrel as qd
import device_sampler_model as model
import sampler_oracle
from sampler_rows import level_row
# 280000 kept entries: the window reaches the whole row, with two groups per checkpoint
# (T = 240000 exactly; T * p = 239762.4 lies between two running sums)
x = level_row([(0, 200000), (1, 80000)], seed=11, masked=20000)
for seed in (3, 2**64 - 1):
    assert qd.sample_minp(x, 0.5, seed=seed) == model.minp(x, 0.5, seed=seed), seed
    assert qd.sample_topp(x, 0.99901, seed=seed) == model.topp(x, 0.99901, seed=seed), seed
print("ok")
"""


def test_a_window_past_262144_entries_spaces_its_checkpoints():
    # In a process of its own: the workspace it grows would take the growth away from the tests
    # that grow it on purpose.
    env = dict(os.environ)
    here = pathlib.Path(__file__).resolve().parent
    env["PYTHONPATH"] = os.pathsep.join([env.get("PYTHONPATH", ""), str(here), str(here.parent)])
    done = subprocess.run([sys.executable, "-c", WIDE_WINDOW_SCRIPT], env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
