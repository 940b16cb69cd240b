"""Accepted and refused cases of every argument kind, through a test-only module that binds one
function per kind and returns what the kind made of its argument."""

import numpy as np
import pytest

probe = pytest.importorskip("quandrel_kinds_probe")

U64 = 2**64


class IntSub(int):
    pass


class HasIndex:
    def __index__(self):
        return 7


def f32_arr(*a):
    return np.array(a, dtype=np.float32)


# (kind, argument, expected result or the exception type it raises)
CASES = [
    # float32 array: anything numpy can force-cast
    ("f32_array", np.array([1.5, 2**30 + 1], dtype=np.float64), f32_arr(1.5, 2**30)),
    ("f32_array", [[1, 2], [3, 4]], np.array([[1, 2], [3, 4]], np.float32)),
    ("f32_array", 2, np.array(2, np.float32)),
    ("f32_array", "abc", TypeError),
    ("f32_array", object(), TypeError),
    # int32 array: force-cast as well
    ("i32_array", np.array([1.9, -2.9]), np.array([1, -2], np.int32)),
    # int64 array: safe casts only
    ("i64_array", np.array([1, 2], np.int32), np.array([1, 2], np.int64)),
    ("i64_array", np.array([1, 0], np.uint32), np.array([1, 0], np.int64)),
    ("i64_array", np.array([True, False]), np.array([1, 0], np.int64)),
    ("i64_array", [3, 4], np.array([3, 4], np.int64)),
    ("i64_array", np.array([1.0]), TypeError),
    ("i64_array", np.array([1], np.uint64), TypeError),
    # int8 array: int8, bool and Python sequences
    ("i8_array", [1, -2, 3], np.array([1, -2, 3], np.int8)),
    ("i8_array", np.array([True]), np.array([1], np.int8)),
    ("i8_array", np.array([1], np.int16), TypeError),
    ("i8_array", np.array([1.0], np.float32), TypeError),
    # device address: Python int only, 0 .. 2^64-1
    ("device_address", U64 - 1, U64 - 1),
    ("device_address", True, 1),
    ("device_address", IntSub(5), 5),
    ("device_address", -1, OverflowError),
    ("device_address", U64, OverflowError),
    ("device_address", np.int64(4), TypeError),
    ("device_address", 4.0, TypeError),
    ("device_address", None, TypeError),
    # optional address: None, or whatever int() makes of the object
    ("optional_address", None, 0),
    ("optional_address", 3.9, 3),
    ("optional_address", "16", 16),
    ("optional_address", np.uint64(U64 - 1), U64 - 1),
    ("optional_address", "x", ValueError),
    ("optional_address", [1], TypeError),
    ("optional_address", -1, OverflowError),
    ("optional_address", float(U64), OverflowError),
    # optional array: None, or numpy's own conversion (its exception, not TypeError)
    ("optional_f32_array", None, None),
    ("optional_f32_array", [1, 2], f32_arr(1, 2)),
    ("optional_f32_array", "x", ValueError),
    # stream handle: unsigned 64-bit, no floats, no negatives
    ("stream_handle", 0, 0),
    ("stream_handle", U64 - 1, U64 - 1),
    ("stream_handle", np.uint64(U64 - 1), U64 - 1),
    ("stream_handle", True, 1),
    ("stream_handle", HasIndex(), 7),
    ("stream_handle", -1, TypeError),
    ("stream_handle", U64, TypeError),
    ("stream_handle", 1.0, TypeError),
    ("stream_handle", "1", TypeError),
    # sizes: signed 32 and 64 bits
    ("int32_size", -2**31, -2**31),
    ("int32_size", np.int64(5), 5),
    ("int32_size", 2**31, TypeError),
    ("int32_size", 1.0, TypeError),
    ("int64_size", 2**63 - 1, 2**63 - 1),
    ("int64_size", 2**63, TypeError),
    # scalars
    ("float32_scalar", 0.1, float(np.float32(0.1))),
    ("float32_scalar", 3, 3.0),
    ("float32_scalar", np.float64(2.5), 2.5),
    ("float32_scalar", "1.0", TypeError),
    ("float32_scalar", None, TypeError),
    ("float64_scalar", 0.1, 0.1),
    ("float64_scalar", None, TypeError),
    # boolean: with conversion, None is False and numbers give their truth value
    ("boolean", True, True),
    ("boolean", np.bool_(True), True),
    ("boolean", None, False),
    ("boolean", 0, False),
    ("boolean", 2.5, True),
    ("boolean", "yes", TypeError),
    ("boolean", [1], TypeError),
    # sequence: lists, tuples, ranges, arrays; not sets, dicts or None
    ("sequence", [1, 2], 2),
    ("sequence", (1,), 1),
    ("sequence", range(3), 3),
    ("sequence", np.arange(4), 4),
    ("sequence", {1, 2}, TypeError),
    ("sequence", {1: 2}, TypeError),
    ("sequence", None, TypeError),
]


@pytest.mark.parametrize("kind,arg,expected", CASES,
                         ids=[f"{k}-{i}" for i, (k, _, _) in enumerate(CASES)])
def test_argument_kind(kind, arg, expected):
    fn = getattr(probe, kind)
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected) as info:
            fn(arg)
        if expected is not TypeError:  # the kind's own refusals are TypeError; others pass through
            assert info.type is expected
        return
    got = fn(arg)
    if isinstance(expected, np.ndarray):
        assert got.dtype == expected.dtype and got.flags.c_contiguous
        np.testing.assert_array_equal(got, expected)
    else:
        assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("kind,dtype", [("f32_array", np.float32), ("i32_array", np.int32),
                                        ("i64_array", np.int64), ("i8_array", np.int8)])
def test_exact_c_contiguous_arrays_are_used_without_a_copy(kind, dtype):
    a = np.arange(6, dtype=dtype).reshape(2, 3)
    assert getattr(probe, kind)(a) is a
    fortran = np.asfortranarray(a)
    converted = getattr(probe, kind)(fortran)
    assert converted is not fortran and converted.flags.c_contiguous
    np.testing.assert_array_equal(converted, a)


def test_same_shape():
    z = np.zeros
    assert not probe.same_shape(z((2, 3)), z((3, 2)))
    assert not probe.same_shape(z(6), z((1, 6)))
    assert probe.same_shape(z(0), z(0))
    assert probe.same_shape(z((2, 3)), z((2, 3), np.int8))


def test_read_only_array_is_not_writeable():
    a = np.zeros(3, np.float32)
    a.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        probe.writable_data(a)
