"""Every registered function as data: its parameters and their kinds read from the generated
signature line, its family, and one valid call built from a small per-family table of shapes.

The fuzz and the fault-injection tests walk the module in registration order with these, so a
function that lands later is covered without a list being edited here (a new parameter name needs
one entry in BASE_SCALARS or in the family's array table).
"""

import math
import re
from dataclasses import dataclass, field

import numpy as np

import _quandrel

STANDARD_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}

ARRAY_KINDS = {"numpy.float32": "f32", "numpy.int32": "i32", "numpy.int64": "i64", "numpy.int8": "i8"}


@dataclass
class Param:
    name: str
    kind: str  # f32, i32, i64, i8 (arrays); address, object, int, float, bool, sequence
    default: object = None
    has_default: bool = False


@dataclass
class Function:
    name: str
    params: list = field(default_factory=list)

    @property
    def flavour(self):
        if self.name.endswith("_cpu"):
            return "cpu"
        if re.search(r"_launch(_bf16|_fp16)?$", self.name):
            return "launch"
        if self.name == "cuda_available":
            return "query"
        return "staged"

    @property
    def family(self):
        return family_of(self.name)

    def param(self, name):
        return next(p for p in self.params if p.name == name)


def _split_top_level(text):
    """Splits a parameter list at the commas that are not inside brackets."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    tail = text[start:].strip()
    if tail:
        parts.append(tail)
    return parts


def _kind(annotation):
    if annotation.startswith("typing.Annotated[numpy.typing.ArrayLike"):
        for dtype, kind in ARRAY_KINDS.items():
            if annotation.endswith(dtype + "]"):
                return kind
        raise ValueError(f"array annotation of an unknown element type: {annotation}")
    if annotation == "int":
        return "address"
    if annotation == "object":
        return "object"
    if annotation == "bool":
        return "bool"
    if "SupportsFloat" in annotation:
        return "float"
    if "SupportsInt" in annotation:
        return "int"
    if "Sequence" in annotation:
        return "sequence"
    raise ValueError(f"unknown parameter annotation: {annotation}")


def parse_signature(name, doc):
    """The parameters of the signature line that the binding library generated."""
    line = doc.strip().splitlines()[0]
    match = re.match(rf"{re.escape(name)}\((.*)\) -> .*$", line)
    if not match:
        raise ValueError(f"unexpected signature line: {line}")
    params = []
    for part in _split_top_level(match.group(1)):
        pname, rest = part.split(":", 1)
        annotation, has_default, default = rest.strip(), False, None
        if " = " in annotation:
            annotation, text = annotation.rsplit(" = ", 1)
            has_default, default = True, eval(text, {"math": math})  # ints, floats, None
        params.append(Param(pname.strip(), _kind(annotation.strip()), default, has_default))
    return params


def registered_functions(module=_quandrel):
    """The module's functions in registration order."""
    return [Function(n, parse_signature(n, getattr(module, n).__doc__))
            for n in vars(module) if n not in STANDARD_ATTRIBUTES]


_FAMILIES = [
    ("query", r"^cuda_available$"),
    ("penalties", r"^(repetition_penalty|logit_penalties)"),
    ("decode_step", r"^decode_step"),
    ("samplers", r"^sample_"),
    ("selection", r"^(argmax|topk|topp)"),
    ("rowwise", r"^(rmsnorm|layernorm|softmax|rope)"),
    ("elementwise", r"^(axpy|silu|gelu|relu|tanh|sigmoid|temperature|add|mul|swiglu)"),
    ("int8", r"^(quantize|dequantize|qadd|qgemm)"),
    ("attention", r"^(attention_|kv_append)"),
]


def family_of(name):
    for family, pattern in _FAMILIES:
        if re.search(pattern, name):
            return family
    raise ValueError(f"{name} belongs to no known family")


FAMILIES = [f for f, _ in _FAMILIES if f != "query"]

# Small, mutually consistent sizes: one problem per family that every flavour of it accepts.
N = 64  # vocabulary / element count
ROWS = 2
COLS = 48
M = 3  # ids of a single row; rows of A in the int8 product
K = 4  # top-k, inner dimension of the int8 product
BATCH, HQ, HKV, DIM = 1, 2, 1, 32
T_SEQ, T_ROWS, SEQ = 8, 8, 4
PAGE, TBL_WIDTH, NUM_BLOCKS = 4, 2, 3

BASE_SCALARS = {
    "n": N, "rows": ROWS, "cols": COLS, "m": M, "k": K, "batch": BATCH, "hq": HQ, "hkv": HKV, "dim": DIM,
    "t_seq": T_SEQ, "t_rows": T_ROWS, "seq": SEQ, "page": PAGE, "tbl_width": TBL_WIDTH,
    "num_blocks": NUM_BLOCKS, "pos_offset": 1, "theta": 10000.0, "eps": 1e-6, "t": 0.9, "seed": 7,
    "stream": 0, "p": 0.9, "min_p": 0.05, "top_a": 0.2, "nsigma": 1.5, "top_n": 2, "probability": 0.5,
    "z": 0.9, "eta": 0.1, "typical": 0.9, "mu": 10.0, "tau": 5.0, "penalty": 1.2, "repetition": 1.2,
    "presence": 0.3, "frequency": 0.2, "allowed_length": 2, "multiplier": 1.75, "base": 1.75,
    "a": 2.0, "b": 0.5, "scale": 0.05, "sa": 0.02, "sb": 0.03, "causal": True, "neox": True,
}


def _logits(shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def _id_lists():
    """CSR id lists of ROWS rows: ids and offsets."""
    return np.array([1, 2, 2, 5], np.int64), np.array([0, 3, 4], np.int64)


def base_arrays(fn):
    """The array (and optional-array) arguments of a valid CPU or staged call of fn."""
    name, family = fn.name, fn.family
    if family == "elementwise":
        return {p.name: _logits(N, i) for i, p in enumerate(fn.params) if p.kind == "f32"}
    if family == "rowwise":
        if name.startswith("rope"):
            return {"q": _logits((SEQ, DIM)), "k": _logits((SEQ, DIM), 1)}
        arrays = {"x": _logits((ROWS, COLS)), "weight": np.linspace(0.5, 1.5, COLS, dtype=np.float32),
                  "bias": np.linspace(-0.1, 0.1, COLS, dtype=np.float32)}
        if name.startswith("rmsnorm"):
            arrays["residual"] = _logits((ROWS, COLS), 2)
        return arrays
    if family == "selection":
        if "batched" in name:
            return {"x": _logits((ROWS, N))}
        probs = np.random.default_rng(3).dirichlet(np.ones(N)).astype(np.float32)
        return {"x": _logits(N), "probs": probs}
    if family == "int8":
        rng = np.random.default_rng(4)
        return {"x": _logits(N), "q": rng.integers(-127, 128, N).astype(np.int8),
                "a": rng.integers(-127, 128, M * K).astype(np.int8),
                "b": rng.integers(-127, 128, N * K).astype(np.int8),
                "sb": np.full(N, 0.03, np.float32)}
    if family in ("penalties", "samplers", "decode_step"):
        ids, offs = _id_lists()
        batched = "batched" in name
        arrays = {"logits": _logits((ROWS, N) if batched else N),
                  "ids": ids, "offs": offs, "seeds": np.array([11, 12], np.int64),
                  "mus": np.full(ROWS, 10.0, np.float32), "sampled_ids": np.array([1, 2, 2], np.int64)}
        if family == "penalties" or name.startswith("sample_dry"):
            arrays["token_ids"] = [1, 2, 2, 5, 1, 2]
        return arrays
    if family == "attention":
        rng = np.random.default_rng(5)
        if name.startswith("attention_prefill"):
            return {"q": _logits((BATCH, HQ, SEQ, DIM)), "k": _logits((BATCH, HKV, SEQ, DIM), 1),
                    "v": _logits((BATCH, HKV, SEQ, DIM), 2)}
        table = np.array([[2, 0]], np.int32)
        pool = (NUM_BLOCKS, HKV, PAGE, DIM)
        if name.startswith("attention_decode_paged"):
            return {"q": _logits((BATCH, HQ, DIM)), "k_pool": _logits(pool, 1), "v_pool": _logits(pool, 2),
                    "table": table, "lens": np.array([PAGE + 1], np.int32)}
        if name.startswith("attention_decode"):
            return {"q": _logits((BATCH, HQ, DIM)), "k": _logits((BATCH, HKV, T_SEQ, DIM), 1),
                    "v": _logits((BATCH, HKV, T_SEQ, DIM), 2), "lens": np.array([T_SEQ - 2], np.int32)}
        new = {"k_new": _logits((BATCH, HKV, DIM)), "v_new": _logits((BATCH, HKV, DIM), 1)}
        if name.startswith("kv_append_paged"):
            return {**new, "table": table, "lens": np.array([PAGE + 1], np.int32),
                    "k_pool": rng.standard_normal(pool).astype(np.float32),
                    "v_pool": rng.standard_normal(pool).astype(np.float32)}
        return {**new, "lens": np.array([3], np.int32),
                "k_cache": rng.standard_normal((BATCH, HKV, T_ROWS, DIM)).astype(np.float32),
                "v_cache": rng.standard_normal((BATCH, HKV, T_ROWS, DIM)).astype(np.float32)}
    return {}


# Device bytes behind every address argument of a launcher: room for the largest base problem.
DEVICE_BUFFER_BYTES = 1 << 16


def base_call(fn, device_buffers=None):
    """A dict of valid arguments for fn. Launchers get one zero-filled device buffer per address
    (`device_buffers(param)` returns its address); host arrays of launchers (the batched samplers'
    seeds and id lists) come from the family table like those of the other flavours."""
    arrays = base_arrays(fn)
    args = {}
    for p in fn.params:
        if p.kind == "address" or (p.kind == "object" and fn.flavour == "launch"):
            if p.kind == "object" and p.name == "residual":
                args[p.name] = None
            else:
                args[p.name] = device_buffers(p.name) if device_buffers else 0
        elif p.kind in ARRAY_KINDS.values() or p.kind in ("object", "sequence"):
            if p.name not in arrays:
                if p.kind == "object":
                    args[p.name] = None
                    continue
                raise KeyError(f"{fn.name}: no base value for array parameter {p.name}")
            args[p.name] = arrays[p.name]
        elif p.name in BASE_SCALARS:
            args[p.name] = BASE_SCALARS[p.name]
        elif p.has_default:
            args[p.name] = p.default
        else:
            raise KeyError(f"{fn.name}: no base value for parameter {p.name}")
    return args
