#!/usr/bin/env bash
# The Windows DLL, cross-built, and its tests under Wine on a virtual
# display. The tests start and stop a wineserver of the build's own with
# none of their streams attached, so no Wine process outlives the run
# holding its output; the trap stops that server should the run break off.
set -euo pipefail
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  # With its recommended packages: Wine's own fonts come that way.
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    g++-mingw-w64-i686 wine wine32:i386 xvfb xauth >/dev/null
fi
trap '[ -x build-windows/wine-run ] && build-windows/wine-run --stop || true' EXIT
xvfb-run --auto-servernum --server-args='-screen 0 1024x768x24' \
  cmake --workflow --preset windows
