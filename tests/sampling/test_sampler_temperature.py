"""The temperature rule of every single-row, CPU-batched and DRY sampler flavour: the samplers
multiply by the float32 reciprocal 1/t, so a positive t whose reciprocal overflows is refused with
the temperature text, like t <= 0. A subnormal float32 (1e-40) and a float64 that rounds to a
float32 zero (1e-50) are refused; the smallest t with a finite reciprocal still samples."""

import numpy as np
import pytest

import _quandrel as qd
from cudart import DeviceArray
from exact_errors import raises_exactly

N = 5
ROW = np.zeros(N, np.float32)  # equal logits: every scaled value is 0 whatever the scale
ROWS = np.zeros((2, N), np.float32)
SEEDS = np.array([3, 4], np.int64)
HISTORY = np.array([1, 2, 1], np.int64)
IDS = np.array([1, 2], np.int64)
OFFS = np.array([0, 1, 2], np.int64)
MUS = np.array([3.0, 3.0], np.float32)

ONE_PARAMETER = {"topp": 0.9, "minp": 0.1, "topa": 0.5, "nsigma": 1.0, "tfs": 0.9, "eta": 0.5,
                 "typical": 0.9}

# name -> call(t) returning a token, a token array or a (token(s), mu) pair
HOST_CALLS = {
    "sample_topk_cpu": lambda t: qd.sample_topk_cpu(ROW, 2, t=t),
    "sample_xtc_cpu": lambda t: qd.sample_xtc_cpu(ROW, 1, 0.5, t=t),
    "sample_mirostat_cpu": lambda t: qd.sample_mirostat_cpu(ROW, 3.0, t=t),
    "sample_dry_cpu": lambda t: qd.sample_dry_cpu(ROW, HISTORY, t=t),
    "sample_topk_batched_cpu": lambda t: qd.sample_topk_batched_cpu(ROWS, 2, N, 2, t=t, seeds=SEEDS),
    "sample_xtc_batched_cpu":
        lambda t: qd.sample_xtc_batched_cpu(ROWS, 2, N, 1, 0.5, t=t, seeds=SEEDS),
    "sample_mirostat_batched_cpu":
        lambda t: qd.sample_mirostat_batched_cpu(ROWS, 2, N, MUS, t=t, seeds=SEEDS),
    "sample_dry_batched_cpu":
        lambda t: qd.sample_dry_batched_cpu(ROWS, 2, N, IDS, OFFS, t=t, seeds=SEEDS),
    "decode_step_batched_cpu":
        lambda t: qd.decode_step_batched_cpu(ROWS, 2, N, IDS, OFFS, t=t, seeds=SEEDS),
}
for _name, _value in ONE_PARAMETER.items():
    HOST_CALLS[f"sample_{_name}_cpu"] = lambda t, f=f"sample_{_name}_cpu", v=_value: getattr(
        qd, f)(ROW, v, t=t)
    HOST_CALLS[f"sample_{_name}_batched_cpu"] = (
        lambda t, f=f"sample_{_name}_batched_cpu", v=_value: getattr(qd, f)(ROWS, 2, N, v, t=t,
                                                                           seeds=SEEDS))

STAGED_CALLS = {
    "sample_topk": lambda t: qd.sample_topk(ROW, 2, t=t),
    "sample_xtc": lambda t: qd.sample_xtc(ROW, 1, 0.5, t=t),
    "sample_mirostat": lambda t: qd.sample_mirostat(ROW, 3.0, t=t),
    "sample_mirostat_batched": lambda t: qd.sample_mirostat_batched(ROWS, 2, N, MUS, t=t,
                                                                    seeds=SEEDS),
    "sample_dry": lambda t: qd.sample_dry(ROW, HISTORY, t=t),
    "sample_dry_batched": lambda t: qd.sample_dry_batched(ROWS, 2, N, IDS, OFFS, t=t, seeds=SEEDS),
}
for _name, _value in ONE_PARAMETER.items():
    STAGED_CALLS[f"sample_{_name}"] = lambda t, f=f"sample_{_name}", v=_value: getattr(qd, f)(
        ROW, v, t=t)

# name -> call(t, address of ROWS, address of HISTORY)
RAW_CALLS = {
    "sample_topk_launch": lambda t, x, h: qd.sample_topk_launch(x, N, 2, t=t),
    "sample_xtc_launch": lambda t, x, h: qd.sample_xtc_launch(x, N, 1, 0.5, t=t),
    "sample_mirostat_launch": lambda t, x, h: qd.sample_mirostat_launch(x, N, 3.0, t=t),
    "sample_mirostat_batched_launch":
        lambda t, x, h: qd.sample_mirostat_batched_launch(x, 2, N, MUS, t=t, seeds=SEEDS),
    "sample_dry_launch": lambda t, x, h: qd.sample_dry_launch(x, N, h, len(HISTORY), t=t),
    "sample_dry_batched_launch":
        lambda t, x, h: qd.sample_dry_batched_launch(x, 2, N, IDS, OFFS, t=t, seeds=SEEDS),
}
for _name, _value in ONE_PARAMETER.items():
    RAW_CALLS[f"sample_{_name}_launch"] = lambda t, x, h, f=f"sample_{_name}_launch", v=_value: (
        getattr(qd, f)(x, N, v, t=t))

REFUSED = [1e-40, 1e-50]
SMALLEST_ACCEPTED = 2.95e-39  # 1 / 2.95e-39 is just below the largest float32


def tokens_of(result):
    """The token(s) of a result, as a flat array."""
    if isinstance(result, tuple):
        result = result[0]
    return np.atleast_1d(np.asarray(result))


def assert_refused(call):
    raises_exactly(call, ValueError, "temperature must be > 0")


def assert_samples(result):
    tokens = tokens_of(result)
    assert tokens.size >= 1 and ((tokens >= 0) & (tokens < N)).all()


@pytest.mark.parametrize("name", sorted(HOST_CALLS))
def test_cpu_flavours_refuse_a_temperature_without_a_finite_reciprocal(name):
    for t in REFUSED:
        assert_refused(lambda: HOST_CALLS[name](t))
    assert_samples(HOST_CALLS[name](SMALLEST_ACCEPTED))


@pytest.mark.device
@pytest.mark.parametrize("name", sorted(STAGED_CALLS))
def test_staged_flavours_refuse_a_temperature_without_a_finite_reciprocal(name):
    for t in REFUSED:
        assert_refused(lambda: STAGED_CALLS[name](t))
    assert_samples(STAGED_CALLS[name](SMALLEST_ACCEPTED))


@pytest.mark.device
@pytest.mark.parametrize("name", sorted(RAW_CALLS))
def test_raw_flavours_refuse_a_temperature_without_a_finite_reciprocal(rt, name):
    with DeviceArray(ROWS) as dx, DeviceArray(HISTORY) as dh:
        for t in REFUSED:
            assert_refused(lambda: RAW_CALLS[name](t, dx.ptr, dh.ptr))
        assert_samples(RAW_CALLS[name](SMALLEST_ACCEPTED, dx.ptr, dh.ptr))
