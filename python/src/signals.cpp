// Signal checks for long calls that run without the GIL (see SignalWatch
// in core.h).
#include <chrono>

#include "core.h"

namespace zorpy {
namespace detail {
namespace {

// The interpreter's main thread, the only one that runs Python's signal
// handlers; 0 until the module is imported.
std::atomic<unsigned long> main_thread{0};

// How often the calling thread takes the GIL back to look for a signal: a
// Ctrl-C is seen within this (plus one block of work), and a call pays a
// GIL round trip at most this often.
constexpr std::chrono::milliseconds kSignalInterval{20};

}  // namespace

void RememberMainThread() {
  const py::object thread =
      py::module_::import("threading").attr("main_thread")();
  main_thread.store(thread.attr("ident").cast<unsigned long>(),
                    std::memory_order_relaxed);
}

SignalWatch::SignalWatch(PyThreadState* state) noexcept
    : state_(state),
      watching_(PyThread_get_thread_ident() ==
                main_thread.load(std::memory_order_relaxed)),
      next_(watching_ ? std::chrono::steady_clock::now() + kSignalInterval
                      : std::chrono::steady_clock::time_point{}) {}

bool SignalWatch::Stopped() noexcept {
  if (!watching_ || raised_) return raised_;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return false;
  PyEval_RestoreThread(state_);
  raised_ = PyErr_CheckSignals() != 0;
  state_ = PyEval_SaveThread();
  next_ = std::chrono::steady_clock::now() + kSignalInterval;
  return raised_;
}

void BlockClock::Adapt() noexcept {
  const auto took = std::chrono::steady_clock::now() - start_;
  if (took < std::chrono::microseconds(500)) {
    size_ = std::min(largest_, size_ * 2);
  } else if (took > std::chrono::milliseconds(4) && size_ > 1) {
    size_ /= 2;
  }
}

}  // namespace detail
}  // namespace zorpy
