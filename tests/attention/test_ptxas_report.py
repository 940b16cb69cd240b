"""The resident blocks per multiprocessor that the CI's ptxas summary shows for the attention kernels,
from registers, threads per block and shared memory under the sm_80 and sm_86 limits."""

import importlib.util
import pathlib

import pytest

_PATH = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "ptxas_report.py"
_SPEC = importlib.util.spec_from_file_location("ptxas_report", _PATH)
report = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(report)

# (arch, registers, threads, shared bytes with the dynamic part, blocks, limit)
RESIDENCY = [
    ("sm_80", 113, 256, 16448, 2, "regs"),   # 4096 registers a warp after rounding: 16 warps
    ("sm_80", 166, 256, 16448, 1, "regs"),
    ("sm_86", 128, 256, 4160, 2, "regs"),
    ("sm_80", 47, 256, 4160, 5, "regs"),     # 1536 a warp: 42 warps
    ("sm_80", 29, 256, 0, 8, "threads"),     # 2048 threads
    ("sm_86", 29, 256, 0, 6, "threads"),     # 1536 threads
    ("sm_86", 64, 128, 18432, 5, "smem"),    # 19456 bytes with the reserved 1 KB, of 100 KB
    ("sm_80", 64, 128, 18432, 8, "regs"),    # 164 KB hold 8 blocks, 64 registers 8 as well
    ("sm_80", 167, 128, 30720, 3, "regs"),   # 5376 a warp: 12 warps
    ("sm_80", 16, 32, 0, 32, "blocks"),
]


@pytest.mark.parametrize("arch,regs,threads,shared,blocks,limit", RESIDENCY)
def test_resident_blocks(arch, regs, threads, shared, blocks, limit):
    assert report.resident_blocks(arch, regs, threads, shared) == (blocks, limit)


# (demangled kernel name, registers, static shared bytes, arch, column): threads and dynamic shared
# memory come from the launch table; kernels outside it get no column.
COLUMNS = [
    ("void quandrel::attn_prefill_wmma_kernel<128, 32, true, __nv_bfloat16>(__nv_bfloat16 const*, "
     "__nv_bfloat16 const*, __nv_bfloat16 const*, __nv_bfloat16*, int, int, int, int)", 164, 0, "sm_86",
     " 3 x 128 (regs)"),
    ("void quandrel::attn_prefill_wmma_kernel<32, 32, false, __half>(__half const*, __half const*, "
     "__half const*, __half*, int, int, int, int)", 64, 0, "sm_86", " 5 x 128 (smem)"),
    ("void quandrel::attn_prefill_kernel<64, 16, 4, float>(float const*, float const*, float const*, "
     "float*, int, int, int, int, int, int)", 64, 0, "sm_80", " 3 x 256 (smem)"),
    ("void quandrel::attn_split_paged_kernel<8, __half, 1>(__half const*, __half const*, __half const*, "
     "int const*, int const*, float2*, float*, int, int, int, int, int, int, int)", 128, 4160, "sm_80",
     " 2 x 256 (regs)"),
    ("void quandrel::(anonymous namespace)::softmax_reg_kernel<float, 1024>(float const*, float*, int)",
     32, 256, "sm_80", ""),
]


@pytest.mark.parametrize("name,regs,smem,arch,column", COLUMNS)
def test_attention_kernels_show_their_residency(name, regs, smem, arch, column):
    assert report.residency(arch, name, {"regs": regs, "smem": smem}) == column
