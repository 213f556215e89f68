#!/usr/bin/env bash
# The QGIS plugin (qgis/): the package installed by pip into a virtual
# environment that sees Debian's QGIS, then the plugin's headless tests:
# every algorithm through processing.run, the plugin zip built and run by
# qgis_process in a fresh profile, cancellation.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    qgis python3-qgis python3-gdal \
    python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest \
    python3-setuptools python3-wheel python3-pip python3-venv \
    cmake ninja-build g++ binutils >/dev/null
fi

python=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install -q --no-build-isolation --no-index \
  --disable-pip-version-check python/

# No display: Qt's offscreen platform. The tests skip without QGIS's
# Python bindings; here their absence is a failure.
export QT_QPA_PLATFORM=offscreen
"$work/venv/bin/python" -c "import qgis.core, osgeo.gdal"
"$work/venv/bin/python" -m pytest -q -p no:cacheprovider qgis/tests
