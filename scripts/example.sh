#!/usr/bin/env bash
# Installs the module with pip (GPU build when an NVIDIA GPU and nvcc are present, host device
# otherwise) and runs the examples.
set -euo pipefail
PYTHON=${PYTHON:-python3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/deps.sh"
"$PYTHON" -m pip install -q "$ROOT" ${PIP_ARGS:-}
cd "$ROOT/examples"  # outside the source tree's build folders
"$PYTHON" rmsnorm_example.py
"$PYTHON" decode_loop.py
