#!/usr/bin/env bash
# The Python package: installed by pip from the source tree into a fresh
# virtual environment without any package index (the build drives the
# project's CMake), then its tests run against the installed copy.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends \
    python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest \
    python3-dask python3-distributed \
    python3-hypothesis python3-rasterio \
    python3-setuptools python3-wheel python3-pip python3-venv \
    cmake ninja-build g++ >/dev/null
fi

# The system interpreter: a python3 earlier on PATH may lack its modules.
python=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install -q --no-build-isolation --no-index \
  --disable-pip-version-check python/

# From the top of the tree, where no zor_math folder can shadow the
# installed package. Any failure fails the stage, including pytest's exit
# status 5 (no tests collected).
"$work/venv/bin/python" -m pytest -q -p no:cacheprovider python/tests
