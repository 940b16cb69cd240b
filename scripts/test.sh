#!/usr/bin/env bash
# Builds the module and its C++ tests, then runs every test: the C++ tests under CTest, then pytest.
# QUANDREL_DEVICE (auto, cuda or host; default auto) picks the device target, BUILD_DIR the build.
set -euo pipefail
PYTHON=${PYTHON:-python3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEVICE=${QUANDREL_DEVICE:-auto}
BUILD_DIR=${BUILD_DIR:-$ROOT/build/test-$DEVICE}
JOBS=${JOBS:-$(nproc)}

"$ROOT/scripts/deps.sh"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUANDREL_DEVICE="$DEVICE" \
  -DPython_EXECUTABLE="$(command -v "$PYTHON")" ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j "$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
# pytest exits 5 when it collected no test; that is a failure here like any other non-zero exit.
cd "$ROOT"
PYTHONPATH="$BUILD_DIR/python" "$PYTHON" -m pytest tests -q
