#!/usr/bin/env bash
# The documentation site: built with every warning an error, its internal
# links checked, and two pages loaded in headless Chromium (the front page
# and a gallery page with its picture): no console error, no failed load,
# a screenshot that is not blank.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
    install -y -qq --no-install-recommends \
    cmake ninja-build g++ python3-dev pybind11-dev python3-pybind11 python3-numpy \
    python3-gdal python3-sphinx python3-numpydoc python3-sphinx-gallery \
    python3-sphinx-rtd-theme python3-myst-parser python3-matplotlib \
    doxygen python3-breathe chromium >/dev/null
fi

docs/build --check
/usr/bin/python3 docs/browser_check.py build-docs/html index.html \
  auto_examples/plot_classification.html=1
