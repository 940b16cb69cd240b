#!/usr/bin/env bash
# Installs what building and testing need: the C++ toolchain pieces from Debian (when run as root on
# a Debian-like system and something is missing) and the Python packages named in pyproject.toml.
set -euo pipefail
PYTHON=${PYTHON:-python3}
cd "$(dirname "$0")/.."

need_apt=()
command -v cmake >/dev/null || need_apt+=(cmake)
command -v ninja >/dev/null || need_apt+=(ninja-build)
command -v c++ >/dev/null || need_apt+=(g++)
[ -e /usr/include/boost/context/fiber.hpp ] || need_apt+=(libboost-context-dev)
[ -e /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
if [ ${#need_apt[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}"
  else
    echo "missing system packages: ${need_apt[*]} (install them, e.g. with apt-get)" >&2
    exit 1
  fi
fi

# Build requirements, run-time dependencies and the test extra, read from pyproject.toml.
mapfile -t reqs < <("$PYTHON" - <<'PY'
import tomllib
with open("pyproject.toml", "rb") as f:
    p = tomllib.load(f)
for r in p["build-system"]["requires"] + p["project"]["dependencies"] + p["project"]["optional-dependencies"]["test"]:
    print(r)
PY
)
"$PYTHON" -m pip install -q "${reqs[@]}"
