"""Helpers of the elementwise and row-wise tests: bfloat16 bits, bit comparison and launch counts
of the row-wise kernel instances."""

import ml_dtypes
import numpy as np


def bf16_bits(values):
    """Round-to-nearest-even of float32 values to bfloat16, as uint16 bit patterns."""
    return np.asarray(values, dtype=np.float32).astype(ml_dtypes.bfloat16).view(np.uint16)


def bf16_to_f32(bits):
    """Exact widening of bfloat16 bit patterns to float32."""
    return (np.asarray(bits, dtype=np.uint16).astype(np.uint32) << 16).view(np.float32)


def same_bits(got, want):
    """Bit-for-bit equality of float32 or bfloat16 (uint16) arrays, any NaN matching any NaN."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape and got.dtype == want.dtype
    widen = bf16_to_f32 if got.dtype == np.uint16 else np.asarray
    uint = np.uint16 if got.dtype.itemsize == 2 else np.uint32
    equal = got.view(uint) == want.view(uint)
    nan = np.isnan(widen(got)) & np.isnan(widen(want))
    return bool(np.all(equal | nan))


def instance_launches(hd, template, element, blocks=(128, 256, 512, 1024)):
    """Launch counts of each block-size instance of a row-wise kernel template."""
    return {b: hd.launch_count(f"{template}<{element}, {b}>") for b in blocks}
