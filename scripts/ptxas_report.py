"""Per-kernel ptxas summary (registers, spills, static shared memory) from a build log made with
-DQUANDREL_PTXAS_REPORT=ON, with the resident blocks per multiprocessor of every attention kernel.
Usage: python scripts/ptxas_report.py BUILD_LOG [ARCH ...]"""

import re
import shutil
import subprocess
import sys

ENTRY = re.compile(r"Compiling entry function '([^']+)' for '(sm_\d+)'")
SPILL = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
USED = re.compile(r"Used (\d+) registers(?:.*?, (\d+) bytes smem)?")
KERNEL = re.compile(r"(?:quandrel::)(?:\(anonymous namespace\)::)?(\w+)(?:<([^()]*)>)?\(")

# What ptxas does not know of the attention kernels: threads per block and dynamic shared memory bytes
# as their launchers configure them, from the template arguments. The tiled prefill kernel counts at
# its configuration's largest dim, where each of the three configurations takes 49152 bytes.
ATTENTION_LAUNCHES = {
    "attn_decode_kernel": lambda args: (256, 0),
    "attn_split_kernel": lambda args: (256, 0),
    "attn_split_paged_kernel": lambda args: (256, 0),
    "attn_reduce_kernel": lambda args: (256, 0),
    "kv_append_kernel": lambda args: (256, 0),
    "attn_prefill_kernel": lambda args: (256, 49152),
    "attn_prefill_wmma_kernel": lambda args: (128, (int(args[0]) + 112) * 128),
}

# Per multiprocessor: resident threads, resident blocks, 32-bit registers, shared memory bytes (the
# largest carveout). Registers are allocated per warp in units of 256; shared memory in units of 128
# bytes, with 1 KB per block reserved by the runtime.
SM_LIMITS = {"sm_80": (2048, 32, 65536, 167936), "sm_86": (1536, 16, 65536, 102400)}
REGISTER_UNIT, SHARED_UNIT, SHARED_RESERVED = 256, 128, 1024


def round_up(x, unit):
    return -(-x // unit) * unit


def resident_blocks(arch, regs, threads, shared_bytes):
    """(blocks per multiprocessor, the limit that decides it)."""
    max_threads, max_blocks, registers, shared = SM_LIMITS[arch]
    warps = -(-threads // 32)
    per_warp = round_up(regs * 32, REGISTER_UNIT)
    limits = {
        "threads": max_threads // (warps * 32),
        "blocks": max_blocks,
        "regs": (registers // per_warp) // warps if per_warp else max_blocks,
        "smem": shared // round_up(shared_bytes + SHARED_RESERVED, SHARED_UNIT),
    }
    limit = min(limits, key=limits.get)
    return limits[limit], limit


def demangle(names):
    if not names or shutil.which("c++filt") is None:
        return {n: n for n in names}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout
    return dict(zip(names, out.splitlines()))


def parse(lines):
    kernels = {}  # (arch, mangled) -> dict
    current = None
    for line in lines:
        if m := ENTRY.search(line):
            current = (m.group(2), m.group(1))
            kernels[current] = {"regs": None, "smem": 0, "stack": 0, "spill_st": 0, "spill_ld": 0}
        elif current and (m := SPILL.search(line)):
            k = kernels[current]
            k["stack"], k["spill_st"], k["spill_ld"] = map(int, m.groups())
        elif current and (m := USED.search(line)):
            kernels[current]["regs"] = int(m.group(1))
            kernels[current]["smem"] = int(m.group(2) or 0)
            current = None
    return kernels


def residency(arch, name, k):
    """'BLOCKS x THREADS (limit)' for an attention kernel, '' for any other."""
    m = KERNEL.search(name)
    if not m or m.group(1) not in ATTENTION_LAUNCHES or arch not in SM_LIMITS:
        return ""
    args = [a.strip() for a in (m.group(2) or "").split(",")]
    threads, dynamic = ATTENTION_LAUNCHES[m.group(1)](args)
    blocks, limit = resident_blocks(arch, k["regs"], threads, k["smem"] + dynamic)
    return f"{blocks:2d} x {threads:3d} ({limit})"


def main():
    log, archs = sys.argv[1], sys.argv[2:] or ["sm_80", "sm_86"]
    with open(log, errors="replace") as f:
        kernels = parse(f)
    names = demangle(sorted({name for _, name in kernels}))
    if not kernels:
        raise SystemExit("no ptxas report in " + log)
    for arch in archs:
        rows = sorted((names[n], k) for (a, n), k in kernels.items() if a == arch)
        print(f"\n== ptxas {arch}: {len(rows)} kernels (registers, spill stores/loads bytes, "
              f"stack bytes, static shared bytes; attention kernels: resident blocks per "
              f"multiprocessor x threads, and what limits them)")
        for name, k in rows:
            print(f"{k['regs']:4d} regs  spill {k['spill_st']:4d}/{k['spill_ld']:<4d}  "
                  f"stack {k['stack']:5d}  smem {k['smem']:6d}  {residency(arch, name, k):20s}  {name}")
        spilling = [name for name, k in rows if k["spill_st"] or k["spill_ld"]]
        print(f"-- {arch}: {len(spilling)} kernels spill" + (": " + "; ".join(spilling) if spilling else ""))


if __name__ == "__main__":
    main()
