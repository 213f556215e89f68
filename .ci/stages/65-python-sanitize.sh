#!/usr/bin/env bash
# The Python package's tests against a module built with AddressSanitizer
# and UndefinedBehaviorSanitizer (the library's code and the module's
# loops alike). The interpreter is not sanitized, so the sanitizer's run
# time is preloaded to come first; any report aborts the run. Leak checks
# are off: the interpreter keeps much of what it allocates until exit.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest \
    python3-hypothesis python3-dask python3-distributed \
    cmake ninja-build g++ >/dev/null
fi

# The sanitizer build that 20-sanitize.sh made, with the
# module added: the library's sanitized objects are reused, and only the
# module's own sources are compiled here.
build=build-sanitize
cmake --preset sanitize -DZOR_MATH_SANITIZE_PYTHON=ON -DZOR_MATH_BUILD_PYTHON=ON \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build --preset sanitize --target zor_math_python

# The C++ run time is preloaded too: AddressSanitizer finds the exception
# machinery it intercepts (__cxa_throw) only in libraries loaded before it
# starts, and the interpreter itself does not link libstdc++.
runtime="$(g++ -print-file-name=libasan.so)"
cxx="$(g++ -print-file-name=libstdc++.so)"
for library in "$runtime" "$cxx"; do
  [ -e "$library" ] || { echo "no run time library at $library"; exit 1; }
done
# The module must really be sanitized, or the run would prove nothing.
if ! ldd "$build"/python/zor_math/_core*.so | grep -q libasan; then
  echo "the module in $build is not linked with AddressSanitizer"
  exit 1
fi
export LD_PRELOAD="$runtime $cxx"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
PYTHONPATH="$build/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests
