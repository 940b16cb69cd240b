"""The selection launch path on the host device: argument ring, graph cache, capture, failures."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import _quandrel as qd

import selection_oracle as oracle
from device_target import checker

# A child interpreter gets this long; under a checker it runs many times slower.
CHILD_TIMEOUT = 1200 if checker() is not None else 120

TESTS = pathlib.Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.device

POISON_F32 = np.float32(-7.25)


class Row:
    """A row on the device with room for a full sort, and its outputs."""

    def __init__(self, rt, x):
        self.rt = rt
        self.x_host = np.ascontiguousarray(x, np.float32)
        n = len(self.x_host)
        self.n = n
        self.x = rt.upload(self.x_host)
        self.vals = rt.upload(np.full(n, POISON_F32, np.float32))
        self.idxs = rt.upload(np.full(n, -1, np.int64))
        self.count = rt.upload(np.full(1, -1, np.int32))

    def results(self, k):
        self.rt.synchronize()
        vals = self.rt.download(self.vals, (k,), np.float32)
        idxs = self.rt.download(self.idxs, (k,), np.int64)
        count = int(self.rt.download(self.count, (1,), np.int32)[0])
        return vals, idxs, count

    def free(self):
        for ptr in (self.x, self.vals, self.idxs, self.count):
            self.rt.free(ptr)


@pytest.fixture
def rows(rt):
    made = []

    def make(x):
        made.append(Row(rt, x))
        return made[-1]

    yield make
    rt.synchronize()
    for row in made:
        row.free()


def test_raw_topk_writes_only_the_outputs_it_is_given(rt, rows):
    descending = np.arange(40, dtype=np.float32)[::-1].copy()
    row = rows(descending)
    qd.topk_launch(row.x, 0, row.idxs, row.n, 5)
    vals, idxs, _ = row.results(5)
    assert idxs.tolist() == [0, 1, 2, 3, 4] and (vals == POISON_F32).all()
    row2 = rows(descending)
    qd.topk_launch(row2.x, row2.vals, 0, row2.n, 5)
    vals, idxs, _ = row2.results(5)
    assert vals.tolist() == [39, 38, 37, 36, 35] and (idxs == -1).all()


def test_raw_argmax_needs_no_clearing_and_skips_empty_input(rt):
    rng = np.random.default_rng(4)
    out = rt.upload(np.full(1, -1, np.int32))
    try:
        for n in (3000, 10):
            x = rng.standard_normal(n).astype(np.float32)
            dx = rt.upload(x)
            qd.argmax_launch(dx, out, n)
            rt.synchronize()
            assert int(rt.download(out, (1,), np.int32)[0]) == int(np.argmax(x))
            rt.free(dx)
        rt.memset(out, 0xFF, 4)
        qd.argmax_launch(0, out, 0)
        rt.synchronize()
        assert int(rt.download(out, (1,), np.int32)[0]) == -1
    finally:
        rt.free(out)


def test_after_warm_up_a_selection_is_one_graph_launch(hd, rows):
    stream = hd.stream_create(non_blocking=True)
    rng = np.random.default_rng(8)
    data = [rng.random(1500).astype(np.float32) / 700 for _ in range(4)]
    table = [rows(x) for x in data]
    warm = table[0]
    qd.topp_select_launch(warm.x, warm.vals, warm.idxs, 1500, 0.25, warm.count, stream)
    hd.stream_synchronize(stream)
    hd.reset_counters()
    ps = [0.25, 0.5, 0.75, 0.9]
    for row, p in zip(table, ps):
        qd.topp_select_launch(row.x, row.vals, row.idxs, 1500, p, row.count, stream)
    assert hd.counter("graph_launches") == 4
    assert hd.counter("captures") == 0
    assert hd.counter("stream_syncs") + hd.counter("device_syncs") + hd.counter("event_syncs") == 0
    hd.stream_synchronize(stream)
    for row, p in zip(table, ps):
        vals, idxs, count = row.results(1500)
        order = oracle.selection_order(row.x_host)
        assert idxs.tolist() == order.tolist()
        running = np.cumsum(row.x_host[order], dtype=np.float32)
        assert count == int(np.nonzero(running >= np.float32(p))[0][0]) + 1
    hd.stream_destroy(stream)


def test_the_33rd_selection_in_flight_waits_for_its_slot(hd, rows):
    stream = hd.stream_create(non_blocking=True)
    row = rows(np.random.default_rng(1).random(600).astype(np.float32))
    qd.topk_launch(row.x, row.vals, row.idxs, 600, 7, stream)  # warm-up: records the graph
    hd.stream_synchronize(stream)
    # a long argmax in front keeps the following 32 selections queued on the stream
    big = hd.upload(np.zeros(1 << 22, np.float32))
    out = hd.upload(np.zeros(1, np.int32))
    hd.reset_counters()
    qd.argmax_launch(big, out, 1 << 22, stream)
    for _ in range(32):
        qd.topk_launch(row.x, row.vals, row.idxs, 600, 7, stream)
    assert hd.counter("event_syncs") == 0
    qd.topk_launch(row.x, row.vals, row.idxs, 600, 7, stream)
    assert hd.counter("event_syncs") == 1
    hd.stream_synchronize(stream)
    vals, idxs, _ = row.results(7)
    assert idxs.tolist() == oracle.selection_order(row.x_host)[:7].tolist()
    hd.free(big)
    hd.free(out)
    hd.stream_destroy(stream)


def test_the_65th_shape_empties_the_graph_cache(hd, rows):
    row = rows(np.random.default_rng(6).random(600).astype(np.float32))
    # (600, k) keys that no other test uses, all of one workspace size (cap 512), so that the
    # workspace address in the keys cannot change under the test
    fresh = iter(range(260, 512))

    def misses(k):
        before = hd.counter("captures")
        qd.topk_launch(row.x, row.vals, row.idxs, 600, k)
        return hd.counter("captures") - before

    # Earlier tests left the cache in an unknown state: add keys until one of them empties it, so
    # that it then holds exactly that key and the first one, re-recorded.
    first = next(fresh)
    assert misses(first) == 1
    for _ in range(64):
        emptier = next(fresh)
        assert misses(emptier) == 1
        if misses(first) == 1:
            break
    else:
        pytest.fail("64 new keys never displaced the first one")
    held = [emptier, first] + [next(fresh) for _ in range(62)]
    for k in held[2:]:
        assert misses(k) == 1
    assert sum(misses(k) for k in held) == 0  # 64 entries, all kept
    last = next(fresh)
    assert misses(last) == 1  # the 65th key: every other entry goes, not only the oldest
    assert misses(last) == 0
    for k in (held[0], held[31], held[-1]):
        assert misses(k) == 1
    vals, idxs, _ = row.results(held[-1])
    assert idxs.tolist() == oracle.selection_order(row.x_host)[: held[-1]].tolist()


@pytest.mark.parametrize("function", ["cudaGraphDestroy", "cudaGraphExecDestroy"])
def test_a_refused_graph_release_leaves_no_error_behind(hd, rows, function):
    # The recorded graph is released after every instantiation, the executable graphs when the
    # cache empties itself: 65 keys that no other test uses reach both.
    row = rows(np.random.default_rng(15).random(701).astype(np.float32))
    order = oracle.selection_order(row.x_host)
    hd.fail_call(function)
    for k in range(1, 66):
        qd.topk_launch(row.x, row.vals, row.idxs, 701, k)
        assert row.results(k)[1].tolist() == order[:k].tolist()
    assert hd.peek_last_error() == 0
    x = np.linspace(-1, 1, 40, dtype=np.float32)
    np.testing.assert_array_equal(qd.relu(x), qd.relu_cpu(x))


@pytest.mark.parametrize("n, k", [(900, 20), (3000, 1500)])
def test_under_the_callers_capture_the_pipeline_is_recorded(hd, rows, n, k):
    stream = hd.stream_create(non_blocking=True)
    rng = np.random.default_rng(n)
    row = rows(rng.random(n).astype(np.float32))
    qd.topk_launch(row.x, row.vals, row.idxs, n, k, stream)  # warm-up sizes the workspace
    hd.stream_synchronize(stream)
    hd.reset_counters()
    hd.begin_capture(stream)
    qd.topk_launch(row.x, row.vals, row.idxs, n, k, stream)
    graph = hd.end_capture(stream)
    assert hd.counter("graph_launches") == 0 and hd.counter("memcpy_calls") == 0
    exec_ = hd.graph_instantiate(graph)
    for _ in range(2):
        fresh = rng.standard_normal(n).astype(np.float32)
        hd.memcpy_h2d(row.x, fresh)
        hd.graph_launch(exec_, stream)
        hd.stream_synchronize(stream)
        vals, idxs, _ = row.results(k)
        assert idxs.tolist() == oracle.selection_order(fresh)[:k].tolist()
    assert hd.launch_count("set_args_kernel") == 2
    hd.graph_exec_destroy(exec_)
    hd.graph_destroy(graph)
    hd.stream_destroy(stream)


def test_a_failure_while_recording_leaves_capture_working(hd, rows):
    row = rows(np.random.default_rng(9).random(777).astype(np.float32))
    hd.fail_call("select_round_kernel", 3)
    with pytest.raises(RuntimeError, match="^selection round launch: "):
        qd.topk_launch(row.x, row.vals, row.idxs, 777, 33)  # a new key: recorded now
    qd.topk_launch(row.x, row.vals, row.idxs, 777, 33)
    vals, idxs, _ = row.results(33)
    assert idxs.tolist() == oracle.selection_order(row.x_host)[:33].tolist()
    # the thread is not left capturing: a staged call (synchronous copies) works
    assert qd.topk(row.x_host, 3)[1].tolist() == oracle.selection_order(row.x_host)[:3].tolist()


def test_a_failed_event_record_waits_before_raising(hd, rows):
    row = rows(np.random.default_rng(10).random(500).astype(np.float32))
    qd.topk_launch(row.x, row.vals, row.idxs, 500, 9)
    hd.synchronize()
    hd.reset_counters()
    hd.fail_call("cudaEventRecord", 1)
    with pytest.raises(RuntimeError, match="^selection args upload failed: "):
        qd.topk_launch(row.x, row.vals, row.idxs, 500, 9)
    assert hd.counter("stream_syncs") == 1


def test_staged_calls_on_empty_input_make_no_device_call(hd):
    hd.reset_counters()
    assert qd.topk(np.arange(5, dtype=np.float32), 0)[0].shape == (0,)
    assert qd.topp(np.zeros(0, np.float32), 0.5)[1].shape == (0,)
    assert qd.argmax_batched(np.zeros((0, 3), np.float32), 0, 3).shape == (0,)
    for name in ("launches", "mallocs", "memcpy_calls", "memset_calls", "graph_launches"):
        assert hd.counter(name) == 0, name


def test_raw_topp_of_an_empty_row_is_refused_before_any_device_call(hd):
    hd.reset_counters()
    with pytest.raises(ValueError, match="^topp of empty input$"):
        qd.topp_select_launch(0, 0, 0, 0, 0.5, 0)
    assert hd.counter("memcpy_calls") == 0


GROWN_WORKSPACE = """
import numpy as np
import _quandrel as qd
import selection_oracle as oracle
from device_target import checker
from cudart import rt
n = 40000
stream = rt.stream_create(non_blocking=True)
x_host = np.random.default_rng(12).standard_normal(n).astype(np.float32)
x, vals, idxs, count = rt.upload(x_host), rt.malloc(4 * n), rt.malloc(8 * n), rt.malloc(4)
rt.reset_counters()
qd.topp_select_launch(x, vals, idxs, n, 1.0, count, stream)
grew = rt.counter("mallocs")
waited = rt.counter("stream_syncs") + rt.counter("device_syncs")
rt.stream_synchronize(stream)
assert rt.download(idxs, (n,), np.int64).tolist() == oracle.selection_order(x_host).tolist()
assert grew == 1 and waited >= 1, (grew, waited)
rt.reset_counters()
qd.topp_select_launch(x, vals, idxs, n, 1.0, count, stream)
assert rt.counter("mallocs") == 0 and rt.counter("stream_syncs") == 0
print("ok")
"""


def test_a_grown_workspace_is_zeroed_before_a_non_blocking_stream_uses_it(hd):
    # A fresh interpreter, so that this call grows the workspace whatever the suite ran before; the
    # fill runs on the legacy stream, which a non-blocking stream does not wait for.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(qd.__file__).parent), str(TESTS), str(TESTS / "sampling"),
         env.get("PYTHONPATH", "")]
    )
    out = subprocess.run([sys.executable, "-c", GROWN_WORKSPACE], capture_output=True, text=True,
                         env=env, timeout=CHILD_TIMEOUT)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


ARGMAX_AFTER_GROWTH = """
import numpy as np
import _quandrel as qd
from cudart import rt
rows = 64
stream = rt.stream_create(non_blocking=True)
x = rt.upload(np.zeros(rows, np.float32))
out = rt.upload(np.zeros(rows, np.int64))
y = rt.upload(np.arange(5000, dtype=np.float32))
index = rt.upload(np.full(1, -1, np.int32))
rt.reset_counters()
qd.argmax_batched_launch(x, rows, 1, out, stream)
assert rt.counter("mallocs") == 1
qd.argmax_launch(y, index, 5000, stream)
rt.stream_synchronize(stream)
print(int(rt.download(index, (1,), np.int32)[0]))
"""


def test_argmax_finds_zero_words_in_a_workspace_grown_by_batched_argmax(hd):
    # The batched argmax clears only its own arrays, so a single-row argmax right after it relies on
    # a new workspace being all zero, on a non-blocking stream too. A fresh interpreter, so that the
    # batched argmax is the call that grows the workspace.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(qd.__file__).parent), str(TESTS), env.get("PYTHONPATH", "")]
    )
    out = subprocess.run([sys.executable, "-c", ARGMAX_AFTER_GROWTH], capture_output=True,
                         text=True, env=env, timeout=CHILD_TIMEOUT)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "4999"


def warm_topk(row, k):
    qd.topk_launch(row.x, row.vals, row.idxs, row.n, k)


def fresh_topk(row, k):
    # shapes no other call uses, so each one misses the graph cache
    fresh_topk.k += 1
    qd.topk_launch(row.x, row.vals, row.idxs, row.n, fresh_topk.k)


fresh_topk.k = 400


@pytest.mark.parametrize(
    "function, call, message",
    [
        ("cudaGraphLaunch", warm_topk, "selection graph launch failed: "),
        ("cudaMemcpyAsync", warm_topk, "selection args upload failed: "),
        ("cudaStreamBeginCapture", fresh_topk, "graph capture begin failed: "),
        ("cudaStreamEndCapture", fresh_topk, "graph capture end failed: "),
        ("cudaGraphInstantiate", fresh_topk, "graph instantiate failed: "),
        ("cudaMemsetAsync", fresh_topk, "workspace memset memset failed: "),
        ("emit_finish_kernel", fresh_topk, "selection emit+finish launch: "),
    ],
)
def test_launch_path_failures_raise_their_label_and_leave_it_usable(
    hd, rows, function, call, message
):
    row = rows(np.random.default_rng(13).random(900).astype(np.float32))
    warm_topk(row, 5)
    hd.synchronize()
    hd.fail_call(function)
    with pytest.raises(RuntimeError) as info:
        call(row, 5)
    assert str(info.value).startswith(message)
    assert str(info.value) != message  # the runtime's error text follows
    hd.synchronize()
    for retry in (warm_topk, fresh_topk):
        retry(row, 5)
        k = fresh_topk.k if retry is fresh_topk else 5
        assert row.results(k)[1].tolist() == oracle.selection_order(row.x_host)[:k].tolist()


@pytest.mark.parametrize(
    "function, call, message",
    [
        ("argmax_kernel", lambda x, o: qd.argmax_launch(x, o, 900), "argmax kernel launch: "),
        ("argmax_b_kernel", lambda x, o: qd.argmax_batched_launch(x, 3, 300, o),
         "batch argmax launch: "),
        ("cudaMemsetAsync", lambda x, o: qd.argmax_batched_launch(x, 3, 300, o),
         "argmax workspace memset memset failed: "),
    ],
)
def test_argmax_launch_failures(hd, function, call, message):
    x = hd.upload(np.arange(900, dtype=np.float32))
    out = hd.upload(np.zeros(3, np.int64))
    try:
        hd.fail_call(function)
        with pytest.raises(RuntimeError, match="^" + message):
            call(x, out)
        # nothing was left half-counted: the next run is right
        qd.argmax_launch(x, out, 900)
        hd.synchronize()
        assert int(hd.download(out, (1,), np.int32)[0]) == 899
    finally:
        hd.free(x)
        hd.free(out)


@pytest.mark.parametrize(
    "call, label",
    [
        (lambda x: qd.topk(x, 10), "topk kernel failed: "),
        (lambda x: qd.topp(x / 5000, 0.5), "topp kernels failed: "),
        (lambda x: qd.argmax(x), "argmax kernel failed: "),
        # copied back before the wait: the copy sees the fault first
        (lambda x: qd.argmax_batched(x.reshape(2, -1), 2, 2500), "D2H copy failed: "),
    ],
)
def test_staged_failures_release_their_buffers(hd, call, label):
    x = np.random.default_rng(14).random(5000).astype(np.float32)
    call(x)  # warm: the workspace and the graph exist
    hd.synchronize()
    live = hd.counter("live_allocations")
    hd.fail_call("cudaMalloc", 2)
    with pytest.raises(RuntimeError, match="^cudaMalloc failed: "):
        call(x)
    assert hd.counter("live_allocations") == live
    hd.inject_fault()  # sticky: the device wait check reports it under the function's label
    with pytest.raises(RuntimeError, match="^" + label):
        call(x)


FIRST_SELECTION = """
import numpy as np, _quandrel as qd, cudart
rt = cudart.runtime()
x = rt.upload(np.arange(100, dtype=np.float32))
vals, idxs = rt.malloc(400), rt.malloc(800)
rt.fail_call({function!r}, {nth})
try:
    qd.topk_launch(x, vals, idxs, 100, 3)
    print("no error")
except RuntimeError as error:
    print(error)
qd.topk_launch(x, vals, idxs, 100, 3)
rt.synchronize()
print(rt.download(idxs, (3,), np.int64).tolist())
"""


@pytest.mark.parametrize(
    "function, nth, message",
    [
        ("cudaHostAlloc", 1, "pinned arg ring alloc failed: "),
        ("cudaEventCreate", 5, "arg ring event create failed"),
        ("cudaStreamCreate", 1, "capture stream create failed: "),
    ],
)
def test_a_failed_first_creation_raises_and_the_next_call_retries(hd, function, nth, message):
    # The ring and the capture stream are created once per process: a fresh interpreter sees their
    # first use.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(qd.__file__).parent), str(TESTS), env.get("PYTHONPATH", "")]
    )
    code = FIRST_SELECTION.format(function=function, nth=nth)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=CHILD_TIMEOUT)
    assert out.returncode == 0, out.stderr
    error, indices = out.stdout.splitlines()
    if message.endswith(": "):
        assert error.startswith(message) and error != message.rstrip()
    else:
        assert error == message
    assert indices == "[99, 98, 97]"
