"""Bad arguments for every parameter kind: each case replaces one argument of a valid call.

A case is (description, value, hazard). A hazard is a value that makes a raw launcher touch memory
or a stream that the caller does not own (a bogus address, a size beyond the caller's buffers, a
stream handle that names nothing): the module does not check device memory, so such a call may end
in a device fault, which the host device reports as a sticky error. Hazards run only on the host
device, never on a GPU, and only there is a device fault an acceptable end of a call.
"""

import numpy as np

HUGE_SIZES = [2**31, 2**63 - 1, 2**64, -(2**63) - 1]


class Opaque:
    """An object with no conversion to anything."""

    def __repr__(self):
        return "Opaque()"


def _strided(a):
    """The same values in a non-contiguous view."""
    wide = np.repeat(a[..., None], 2, axis=-1)
    return wide[..., 0]


def _read_only(a):
    b = a.copy()
    b.flags.writeable = False
    return b


def _with_specials(a):
    b = a.copy().reshape(-1)
    specials = [np.nan, np.inf, -np.inf]
    b[: len(specials)] = specials[: b.size]
    return b.reshape(a.shape)


def array_cases(base, kind, breadth):
    a = np.asarray(base)
    cases = [
        ("None", None, False),
        ("a string", "text", False),
        ("an opaque object", Opaque(), False),
        ("an empty array", a.reshape(-1)[:0], False),
        ("a 0-d array", a.reshape(-1)[:1].reshape(()) if a.size else np.zeros((), a.dtype), False),
        ("one more leading dimension", a[None], False),
        ("flattened", a.reshape(-1), False),
        ("one element more", np.concatenate([a.reshape(-1), a.reshape(-1)[:1]]), False),
        ("one element less", a.reshape(-1)[:-1], False),
        ("a non-contiguous view", _strided(a), False),
        ("Fortran order", np.asfortranarray(a), False),
        ("read-only", _read_only(a), False),
        ("float64 values", a.astype(np.float64), False),
        ("uint64 values", a.astype(np.uint64) if kind != "f32" else np.abs(a).astype(np.uint64), False),
        ("complex values", a.astype(np.complex64), False),
        ("a list", a.tolist(), False),
    ]
    if kind == "f32":
        cases.append(("NaN and infinities", _with_specials(a), False))
    if kind in ("i32", "i64"):
        cases += [("negative entries", -np.abs(a) - 1, False), ("huge entries", a.astype(np.int64) + 2**40, False)]
    if breadth > 1:
        cases += [("a bool array", a.astype(bool), False), ("an int16 array", a.astype(np.int16), False),
                  ("a transposed 2-D view", np.atleast_2d(a).T, False)]
    return cases


def sequence_cases(base, breadth):
    cases = [("None", None, False), ("a set", set(base), False), ("a dict", {1: 2}, False),
             ("an empty list", [], False), ("a float item", [1.5], False), ("a string item", ["a"], False),
             ("a negative id", [-1], False), ("an id of 2^32", [2**32], False), ("an id of 2^64", [2**64], False),
             ("a string", "ab", False), ("an empty string", "", False), ("a range", range(3), False),
             ("a numpy array", np.asarray(base, np.int64), False), ("a tuple", tuple(base), False)]
    if breadth > 1:
        cases += [("a nested list", [[1]], False), ("True", [True], False), ("a numpy float", [np.float32(3.7)], False)]
    return cases


def int_cases(name, base, flavour, breadth):
    if name == "stream":
        cases = [("-1", -1, False), ("2^64", 2**64, False), ("1.0", 1.0, False), ("None", None, False),
                 ("'0'", "0", False), ("a bogus handle", 0x5EED0000, True), ("2^64 - 1", 2**64 - 1, True)]
        return cases
    hazard = flavour == "launch"
    cases = [("0", 0, False), ("-1", -1, False), ("1.5", 1.5, False), ("None", None, False), ("'3'", "3", False),
             ("True", True, hazard), ("base + 1", base + 1, hazard)]
    if flavour != "launch":
        # A launcher given 2^31 - 1 rows of memory it does not have has no defined end: the kernel
        # walks whatever the addresses reach. The other flavours must refuse it from the arrays.
        cases.append(("2^31 - 1", 2**31 - 1, False))
    cases += [(_size_text(v), v, hazard and v > 0) for v in HUGE_SIZES]
    if breadth > 1:
        cases += [("-2^31", -(2**31), False), ("2^32", 2**32, hazard), ("np.int64(2)", np.int64(2), hazard),
                  ("2^62", 2**62, hazard)]
    return cases


def _size_text(v):
    return {2**31: "2^31", 2**63 - 1: "2^63 - 1", 2**64: "2^64", -(2**63) - 1: "-2^63 - 1"}.get(v, str(v))


def address_cases(breadth):
    cases = [("-1", -1, False), ("2^64", 2**64, False), ("None", None, False), ("1.5", 1.5, False),
             ("np.uint64(16)", np.uint64(16), False), ("0 (null)", 0, True), ("1", 1, True),
             ("2^63", 2**63, True), ("2^64 - 1", 2**64 - 1, True)]
    if breadth > 1:
        cases += [("a freed-looking address", 0x7F0000000000, True), ("True", True, True)]
    return cases


def object_cases(flavour, base, breadth):
    if flavour == "launch":
        cases = [("-1", -1, False), ("2^64", 2**64, False), ("'x'", "x", False), ("an opaque object", Opaque(), False),
                 ("3.9", 3.9, True), ("'16'", "16", True), ("1", 1, True)]
    else:
        cases = [("'x'", "x", False), ("an opaque object", Opaque(), False), ("[[1]]", [[1.0]], False),
                 ("3.9", 3.9, False)]
        if base is not None:
            cases += [(d, v, h) for d, v, h in array_cases(base, "f32" if np.asarray(base).dtype == np.float32 else "i32",
                                                               breadth) if d not in ("None",)]
    return cases


def float_cases(breadth):
    cases = [("NaN", float("nan"), False), ("inf", float("inf"), False), ("-inf", float("-inf"), False),
             ("0.0", 0.0, False), ("-1.0", -1.0, False), ("1e39", 1e39, False), ("5e-324", 5e-324, False),
             ("'x'", "x", False), ("None", None, False)]
    if breadth > 1:
        cases += [("-0.0", -0.0, False), ("1e-45", 1e-45, False), ("2.0", 2.0, False), ("1e300", 1e300, False)]
    return cases


def bool_cases(breadth):
    return [("'x'", "x", False), ("None", None, False), ("[]", [], False), ("2", 2, False)]


def cases_for(fn, param, base_value, breadth):
    kind = param.kind
    if kind in ("f32", "i32", "i64", "i8"):
        if fn.flavour == "launch" and base_value is None:
            return []
        return array_cases(base_value, kind, breadth)
    if kind == "sequence":
        return sequence_cases(base_value, breadth)
    if kind == "int":
        return int_cases(param.name, base_value if isinstance(base_value, int) else 0, fn.flavour, breadth)
    if kind == "address":
        return address_cases(breadth)
    if kind == "object":
        return object_cases(fn.flavour, base_value, breadth)
    if kind == "float":
        return float_cases(breadth)
    if kind == "bool":
        return bool_cases(breadth)
    raise ValueError(kind)


def describe(value):
    if isinstance(value, np.ndarray):
        flags = []
        if not value.flags.c_contiguous:
            flags.append("F-order" if value.flags.f_contiguous else "strided")
        if not value.flags.writeable:
            flags.append("read-only")
        return f"array({value.dtype}, shape={value.shape}{', ' + ', '.join(flags) if flags else ''})"
    if isinstance(value, (list, tuple)) and len(value) > 6:
        return f"{type(value).__name__} of {len(value)}"
    text = repr(value)
    return text if len(text) < 40 else text[:37] + "..."


# Bad values whose end the argument kinds fix whatever the family: the binding refuses them with
# TypeError, and a device address outside 0 to 2^64 - 1 with OverflowError before anything runs.
_KIND_ERRORS = {
    "array": {"a string": TypeError, "an opaque object": TypeError},
    "sequence": {"None": TypeError, "a set": TypeError, "a dict": TypeError},
    "stream": {"-1": TypeError, "2^64": TypeError, "1.0": TypeError, "None": TypeError},
    "int": {"2^64": TypeError, "-2^63 - 1": TypeError, "1.5": TypeError, "None": TypeError},
    "address": {"-1": OverflowError, "2^64": OverflowError, "None": TypeError, "1.5": TypeError,
                "np.uint64(16)": TypeError},
    "launch_object": {"-1": OverflowError, "2^64": OverflowError},
    "float": {"'x'": TypeError, "None": TypeError},
    "bool": {"'x'": TypeError, "[]": TypeError},
}


IN_PLACE = {"k_cache", "v_cache", "k_pool", "v_pool"}  # the KV appends write these arrays back


def expected_error(fn, param, description):
    """The exception a bad value must end in whatever the family's rules (a class, or a class and
    its message), or None when the family decides."""
    if description == "read-only" and fn.name.startswith("kv_append") and param.name in IN_PLACE:
        return ValueError, "array is not writeable"
    kind = param.kind
    if kind in ("f32", "i32", "i64", "i8"):
        kind = "array"
    elif kind == "int" and param.name == "stream":
        kind = "stream"
    elif kind == "object":
        if fn.flavour != "launch":
            return None
        kind = "launch_object"
    return _KIND_ERRORS.get(kind, {}).get(description)
