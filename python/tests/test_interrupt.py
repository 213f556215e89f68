"""Ctrl-C during a long call: every thread stops at its next block of rows,
the call raises KeyboardInterrupt within a fraction of a second, and the
threads serve the next call as before."""

import _thread
import os
import signal
import threading
import time

import numpy as np
import pytest

import zor_math

from conftest import assert_same_bits

# Seconds from the signal to the exception: the checks come every 20 ms
# and a block of work takes a few; the bound leaves room for a loaded or
# sanitized machine.
LATENCY = 0.5


@pytest.fixture(scope="module")
def slow_classification():
    """A maximum-likelihood run of many classes and bands: about 3 s on
    one core of a fast machine, far longer than the signal's delay."""
    rng = np.random.default_rng(5)
    bands, classes = 120, 40
    stats = zor_math.ClassStatistics(
        rng.normal(0, 1, (classes, bands)), np.stack([np.eye(bands)] * classes)
    )
    image = rng.integers(0, 255, (bands, 20000), dtype=np.uint8)
    return image, stats


# Ways to send Ctrl-C from another thread: to the main thread, to the
# process (the kernel picks a thread that does not block it), or Python's
# own simulated SIGINT.
SENDERS = {
    "pthread_kill": lambda main: signal.pthread_kill(main, signal.SIGINT),
    "kill": lambda main: os.kill(os.getpid(), signal.SIGINT),
    "interrupt_main": lambda main: _thread.interrupt_main(),
}


def _interrupted(call, delay=0.2, send="pthread_kill"):
    """Runs call() with SIGINT sent after delay seconds from a timer
    thread; returns the seconds from the signal to KeyboardInterrupt."""
    main = threading.get_ident()
    sent = []

    def fire():
        sent.append(time.perf_counter())
        SENDERS[send](main)

    timer = threading.Timer(delay, fire)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
        return time.perf_counter() - sent[0]
    finally:
        timer.cancel()
        timer.join()


@pytest.mark.parametrize("threads,send", [(1, "pthread_kill"), (2, "kill"), (4, "interrupt_main")])
def test_ctrl_c_stops_a_long_classification(slow_classification, threads, send):
    image, stats = slow_classification
    latency = _interrupted(lambda: zor_math.classify(image, stats, threads=threads), send=send)
    assert latency < LATENCY
    # The pool serves the next calls, with the same results.
    small = image[:, :300]
    expected = zor_math.classify(small, stats, threads=1)
    for t in (threads, None):
        for got, want in zip(zor_math.classify(small, stats, threads=t), expected):
            assert_same_bits(got, want)


def test_ctrl_c_stops_in_place_filtering_and_training():
    image = np.zeros((4000, 64, 64), dtype=np.float64)
    kernel = np.ones((31, 31))
    assert _interrupted(lambda: zor_math.convolve(image, kernel, out=image)) < LATENCY
    net = zor_math.NeuralNetwork(50, 400, 10, seed=1)
    samples = np.zeros((2000, 50))
    labels = np.zeros(2000, dtype=int)
    assert _interrupted(lambda: net.train(samples, labels, epochs=1000)) < LATENCY


def test_a_handler_that_does_not_raise_lets_the_call_finish(slow_classification):
    image, stats = slow_classification
    small = image[:, :2000]
    expected = zor_math.classify(small, stats, threads=1)
    seen = []
    previous = signal.signal(signal.SIGUSR1, lambda *_: seen.append(1))
    try:
        timer = threading.Timer(0.05, signal.pthread_kill, (threading.get_ident(), signal.SIGUSR1))
        timer.start()
        got = zor_math.classify(small, stats, threads=2)
        timer.join()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    for a, b in zip(got, expected):
        assert_same_bits(a, b)
