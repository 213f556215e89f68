#!/usr/bin/env bash
# The Python package beyond its tests (./dev test has run those from an
# installed wheel): the type stubs and a typed usage file under
# mypy --strict, and the licences in the sdist.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
    install -y -qq --no-install-recommends \
    mypy python3-numpy python3-typing-extensions python3-setuptools >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The stubs as the source tree has them (the compiled module is not needed).
(cd python && mypy --strict --no-incremental --cache-dir=/dev/null zor_math/__init__.pyi)
MYPYPATH=python mypy --strict --no-incremental --cache-dir=/dev/null python/typecheck/usage.py

(cd python && /usr/bin/python3 setup.py -q sdist -d "$work" >"$work/sdist.log" 2>&1) ||
  { cat "$work/sdist.log" >&2; exit 1; }
/usr/bin/python3 python/check_wheel.py "$work"/zor_math-*.tar.gz
