#!/usr/bin/env bash
# Builds the host target under a sanitizer and runs the whole suite with it: the C++ tests under
# CTest, then pytest over tests/ (whatever it holds).
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/sanitize.sh thread    ThreadSanitizer
# BUILD_DIR (default build/<mode>), JOBS and PYTHON as for scripts/test.sh; further arguments that
# name test files or folders narrow pytest to them, the others go to pytest. The memory checker
# builds with CXX (default c++); Python is not built with it, so its runtime is preloaded into the
# interpreter. The race checker builds with THREAD_CXX (default
# clang++, whose runtime is many times faster with the thousands of device threads a block has);
# clang's runtime cannot be preloaded, so pytest runs in an interpreter linked with it
# (BUILD_DIR/checked_python). SANITIZE_PYTEST=0 stops after CTest.
set -euo pipefail
MODE=${1:?usage: scripts/sanitize.sh address|thread [pytest arguments]}
shift
PYTHON=${PYTHON:-python3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/$MODE}
JOBS=${JOBS:-$(nproc)}
CXX_COMPILER=${CXX:-c++}

PYTEST_CAPTURE=
CMAKE_MODE_ARGS=()
case "$MODE" in
  address)
    PRELOAD="$("$CXX_COMPILER" -print-file-name=libasan.so) $("$CXX_COMPILER" -print-file-name=libubsan.so)"
    # Leaks are the host device's to report (QDHD_REPORT_LEAKS); Python's own would drown them.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:halt_on_error=0:suppress_equal_pcs=0:allocator_may_return_null=1:detect_stack_use_after_return=0:strict_string_checks=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    # Line tables at -O1: the reports keep their file and line, the build takes less than half the
    # time of -O2 with full debug information, and the suite runs no slower.
    CMAKE_MODE_ARGS=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
    ;;
  thread)
    CXX_COMPILER=${THREAD_CXX:-clang++}
    PRELOAD=
    "$CXX_COMPILER" --version | grep -q clang || PRELOAD="$("$CXX_COMPILER" -print-file-name=libtsan.so)"
    CMAKE_MODE_ARGS=(-DCMAKE_CXX_COMPILER="$CXX_COMPILER")
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:report_signal_unsafe=0:history_size=4}
    # Every device thread is a checker fiber, and each OS thread that runs blocks keeps one per thread
    # index of the largest block it ran; g++'s runtime pays for every synchronisation in proportion
    # to the fibers alive (about 8000 at most). Two block-running OS threads (the stream's and one
    # worker) are the fewest that still show races between blocks.
    export QDHD_WORKERS=${QDHD_WORKERS:-2}
    # The first report ends the process; pytest must not hold it back in its captured output.
    PYTEST_CAPTURE=--capture=sys
    # Line tables are all the reports need, and build much faster than full debug information.
    CMAKE_MODE_ARGS+=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
    ;;
  *)
    echo "scripts/sanitize.sh: mode must be address or thread (got '$MODE')" >&2
    exit 2
    ;;
esac

"$ROOT/scripts/deps.sh"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUANDREL_DEVICE=host \
  -DQUANDREL_SANITIZE="$MODE" -DPython_EXECUTABLE="$(command -v "$PYTHON")" "${CMAKE_MODE_ARGS[@]}" ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j "$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
[ "${SANITIZE_PYTEST:-1}" = 0 ] && exit 0
cd "$ROOT"
# The interpreter itself, not a launcher script in front of it (pyenv's shims are shell scripts, and
# the checker's runtime must not be preloaded into a shell).
if [ -x "$BUILD_DIR/checked_python" ]; then
  INTERPRETER="$BUILD_DIR/checked_python"
else
  INTERPRETER=$("$PYTHON" -c 'import sys; print(sys.executable)')
fi
run_pytest() {
  LD_PRELOAD="$PRELOAD" PYTHONPATH="$BUILD_DIR/python" "$INTERPRETER" -m pytest -q $PYTEST_CAPTURE "$@"
}
# Each test file runs in a process of its own, PYTEST_PROCESSES at a time (default: one per core, at
# most four, as each holds the checker's shadow memory), the largest first, each with its own log,
# shown once all are done. Under the checkers a single process keeps less than two cores busy; and
# under g++'s race checker a process's every synchronisation costs in proportion to the most device
# threads it ever had alive, so one test's 1024-thread blocks would slow every later test of the
# same process.
LOGS="$BUILD_DIR/pytest-logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"
# Test files and folders among the arguments narrow the run to the files they hold; the other
# arguments go to every file's pytest.
SEARCH=()
PYTEST_ARGS=()
for arg in "$@"; do
  if [ -e "$arg" ]; then SEARCH+=("$arg"); else PYTEST_ARGS+=("$arg"); fi
done
[ ${#SEARCH[@]} -gt 0 ] || SEARCH=(tests)
# The fuzzer's file is small, but it drives every function under bad arguments: the longest run of
# all, it goes first rather than last (where it ran alone long after the others were done).
mapfile -t GROUPS_TO_RUN < <(find "${SEARCH[@]}" -name 'test_*.py' -printf '%s %p\n' | sort -rn | cut -d' ' -f2 |
  awk '/robustness\/test_fuzz\.py$/ { print; next } { rest[n++] = $0 } END { for (i = 0; i < n; i++) print rest[i] }')
export -f run_pytest
export PRELOAD BUILD_DIR INTERPRETER PYTEST_CAPTURE LOGS
status=0
printf '%s\n' "${GROUPS_TO_RUN[@]}" | xargs -P "${PYTEST_PROCESSES:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}" -I{} bash -c \
  'log="$LOGS/$(echo "$1" | tr / _).log"; if run_pytest "$@" >"$log" 2>&1; then echo "== $1: passed"; else echo "== $1: FAILED (exit $?), see $log"; exit 1; fi' \
  _ {} "${PYTEST_ARGS[@]}" || status=1
for log in "$LOGS"/*.log; do
  echo "== ${log##*/}"
  cat "$log"
done
exit $status
