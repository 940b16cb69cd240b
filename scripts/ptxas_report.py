"""Per-kernel ptxas summary (registers, spills, static shared memory) from a build log made with
-DQUANDREL_PTXAS_REPORT=ON. Usage: python scripts/ptxas_report.py BUILD_LOG [ARCH ...]"""

import re
import shutil
import subprocess
import sys

ENTRY = re.compile(r"Compiling entry function '([^']+)' for '(sm_\d+)'")
SPILL = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
USED = re.compile(r"Used (\d+) registers(?:.*?, (\d+) bytes smem)?")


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
              f"stack bytes, static shared bytes)")
        for name, k in rows:
            print(f"{k['regs']:4d} regs  spill {k['spill_st']:4d}/{k['spill_ld']:<4d}  "
                  f"stack {k['stack']:5d}  smem {k['smem']:6d}  {name}")
        spilling = [name for name, k in rows if k["spill_st"] or k["spill_ld"]]
        print(f"-- {arch}: {len(spilling)} kernels spill" + (": " + "; ".join(spilling) if spilling else ""))


if __name__ == "__main__":
    main()
