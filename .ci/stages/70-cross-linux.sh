#!/usr/bin/env bash
# The library and its whole test suite cross-built for 64-bit ARM and for
# 32-bit x86 Linux and run under qemu user-mode emulation, including the
# cross-check against the results that the native x86-64 build recorded in
# build/ (the README's test command, run before the stages). The 32-bit
# build is where the vector paths' 32-bit variants (eight vector registers,
# realigned stacks) are held to the plain loops, every instruction set
# forced in turn; the Windows DLL shares that code.
#
# qemu-i386 (7.2) now and then hangs a program that starts threads, so the
# i686 test preset leaves out the two tests that do (the per-thread module
# state and the 16-thread test); they run natively, under ThreadSanitizer
# and in the aarch64 run.
set -euo pipefail
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  # googletest: the sources, compiled for each target by the build.
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    g++-aarch64-linux-gnu g++-i686-linux-gnu qemu-user googletest >/dev/null
fi
cmake --workflow --preset aarch64
cmake --workflow --preset i686
