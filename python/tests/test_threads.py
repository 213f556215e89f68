"""The threads behind the whole-array functions: the module keeps a pool of
parked threads between calls, shared by every Python thread, and a forked
child must not inherit it."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import zor_math
from conftest import assert_same_bits


def _calls(rng):
    """Whole-array calls that split their work across threads (the
    classifier with per-thread scratch), each run with a thread count."""
    # Large enough that one call is still running when another thread's
    # call starts.
    rgb = rng.integers(0, 256, (3, 301, 257), dtype=np.uint8)
    image = rng.normal(100, 30, (4, 203, 211))
    labels = rng.integers(0, 3, image.shape[1:])
    statistics = zor_math.ClassStatistics.from_image(image, labels)
    kernel = np.array([[1, 2, 1], [2, 4, 2], [1, 2, 1]]) / 16
    x = rng.normal(0, 3, 50000)
    return [
        lambda threads: zor_math.rgb_to_hsi(rgb, threads=threads),
        lambda threads: zor_math.convolve(image[0], kernel, threads=threads),
        lambda threads: zor_math.classify(image, statistics, "maximum_likelihood", threads=threads)[
            1
        ],
        lambda threads: zor_math.normal_cdf(x, threads=threads),
    ]


def test_concurrent_calls_match_one_thread(rng):
    # Eight Python threads call at once with several thread counts, so that
    # calls find the pool busy, grow it while others wait, and take turns
    # in it; every result must be the one-thread result.
    calls = _calls(rng)
    expected = [call(1) for call in calls]
    start = threading.Barrier(8)
    failures = []

    def run(seed):
        order = np.random.default_rng(seed)
        start.wait()
        try:
            for _ in range(40):
                i = int(order.integers(len(calls)))
                threads = [None, 2, 5, 16][int(order.integers(4))]
                assert_same_bits(calls[i](threads), expected[i])
        except AssertionError as error:  # reported by the main thread
            failures.append(error)

    workers = [threading.Thread(target=run, args=(seed,)) for seed in range(8)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert not failures, failures[0]


def _thread_count():
    """The threads of this process, where /proc tells; else None."""
    try:
        return len(os.listdir("/proc/self/task"))
    except OSError:
        return None


def _exit_code(pid, seconds=120):
    """The exit code of child `pid`; a child still running after `seconds`
    (deadlocked) is killed and fails the test."""
    deadline = time.monotonic() + seconds
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the forked child did not finish")
        time.sleep(0.05)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore:.*fork:DeprecationWarning")
def test_forked_child_uses_threads(rng):
    # The parent's pool is started, and another thread is inside a call
    # (holding the pool) when the process forks: the child has none of
    # those threads and must compute with a pool of its own (exit code 2:
    # wrong results, 3: no threads of its own).
    calls = _calls(rng)
    expected = [call(1) for call in calls]
    for call in calls:
        call(None)
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            calls[0](None)

    other = threading.Thread(target=busy)
    other.start()
    try:
        pid = os.fork()
        if pid == 0:  # the child: report through the exit status only
            code = 1
            try:
                before = _thread_count()
                ok = all(
                    np.array_equal(call(threads), want)
                    for threads in (None, 4)
                    for call, want in zip(calls, expected)
                )
                # The child's own pool stays, parked, after its calls.
                started = before is None or os.cpu_count() == 1 or _thread_count() > before
                code = 0 if ok and started else 2 if started else 3
            finally:
                os._exit(code)
    finally:
        stop.set()
        other.join()
    assert _exit_code(pid) == 0


def test_interpreter_exits_with_threads_in_use():
    # After calls on the pool, and while a daemon thread is inside a call,
    # the interpreter must finalise and exit cleanly.
    script = """
import threading, numpy as np, zor_math
image = np.random.default_rng(0).integers(0, 256, (3, 512, 512), dtype=np.uint8)
zor_math.rgb_to_hsi(image, threads=None)
zor_math.rgb_to_hsi(image, threads=3)
def spin():
    while True:
        zor_math.rgb_to_hsi(image)
threading.Thread(target=spin, daemon=True).start()
zor_math.rgb_to_hsi(image)
print("done")
"""
    result = subprocess.run(
        [sys.executable, "-c", script],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ),
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs RLIMIT_AS")
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer's shadow memory exceeds any address-space limit",
)
def test_huge_thread_counts_keep_memory_bounded():
    # Each thread holds scratch of the size of the classes' tables (here
    # 64 KB): 65536 threads would take 4 GB, more than the 3 GB the child
    # may map; the threads are capped well below that.
    script = """
import resource, numpy as np, zor_math
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
rng = np.random.default_rng(0)
statistics = zor_math.ClassStatistics(rng.random((8192, 1)), np.ones((8192, 1, 1)))
image = rng.random((1, 1 << 16))
classes, _ = zor_math.classify(image, statistics, "mahalanobis", threads=1 << 16)
assert np.array_equal(classes, zor_math.classify(image, statistics, "mahalanobis")[0])
print("done")
"""
    result = subprocess.run(
        [sys.executable, "-c", script],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ),
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"
