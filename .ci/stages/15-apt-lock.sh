#!/usr/bin/env bash
# ./dev waits for apt's locks, as on a freshly booted machine whose daily
# update holds them, and reads missing package lists without an error.
# Run as root (CI runs it after ./dev test):
#
#  1. dpkg's locks are held for 20 s while `./dev demo` starts and finds a
#     package to install (pkg-config, reported missing by a stand-in
#     dpkg-query; apt-get then finds it installed): the demo must wait,
#     succeed and print no apt error.
#  2. With no package lists (APT_CONFIG points apt at an empty folder) and
#     their lock held for 20 s, `./dev demo` must wait, read the lists
#     and succeed, again without an apt error.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
  echo "15-apt-lock: needs root on Debian; skipped"
  exit 0
fi

work=$(mktemp -d)
holder=
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT

# A dpkg-query that reports pkg-config as not installed.
mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
for argument; do last=$argument; done
[ "$last" = pkg-config ] && { echo "unknown ok not-installed"; exit 0; }
exec /usr/bin/dpkg-query "$@"
EOF
chmod +x "$work/bin/dpkg-query"

# hold SECONDS FILE...: holds apt's fcntl locks on the files, as apt-get does.
hold() {
  local seconds=$1
  shift
  /usr/bin/python3 - "$seconds" "$@" >"$work/held" <<'EOF' &
import fcntl, sys, time
files = [open(path, "a") for path in sys.argv[2:]]
for f in files:
    fcntl.lockf(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(float(sys.argv[1]))
EOF
  holder=$!
  until grep -q held "$work/held" 2>/dev/null; do sleep 0.1; done
}

# run NAME: ./dev demo with the stand-in dpkg-query; must take 15 s or more
# (the lock was held for 20) and print no apt error.
run() {
  local start=$SECONDS status=0
  (cd "$work" && PATH="$work/bin:$PATH" "$root/dev" demo "out-$1") \
    >"$work/$1.log" 2>&1 || status=$?
  wait "$holder" || true
  holder=
  if [ $status -ne 0 ] || grep -q '^E:\|^W:' "$work/$1.log" ||
      [ $((SECONDS - start)) -lt 15 ] || [ ! -f "$work/out-$1/report.html" ]; then
    cat "$work/$1.log" >&2
    echo "15-apt-lock: $1 failed (status $status, $((SECONDS - start)) s)" >&2
    exit 1
  fi
  echo "15-apt-lock: $1: waited $((SECONDS - start)) s, the demo ran"
}

# The demo's build first, so that the timings are the locks'.
cmake --workflow --preset demo >/dev/null

hold 20 /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock
run dpkg-lock

mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
cat >"$work/apt.conf" <<EOF
Dir::State::Lists "$work/lists/";
Dir::Cache "$work/cache/";
EOF
export APT_CONFIG=$work/apt.conf
hold 20 "$work/lists/lock"
run empty-lists
